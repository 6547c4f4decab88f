#include "OrvikCore/Foundation/Json.h"

#include "OrvikCore/Foundation/Numbers.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace orvik {

namespace {

QString nonFiniteMessage() { return QStringLiteral("Cannot encode a non-finite real number."); }

void appendEscaped(QByteArray& out, QByteArrayView utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + utf8.size() + 2);
    out.append('"');
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '/':
            out.append("\\/");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.append(hex[byte >> 4]);
                out.append(hex[byte & 0xF]);
            } else {
                out.append(c); // UTF-8 sequences pass through unchanged
            }
        }
    }
    out.append('"');
}

void appendReal(QByteArray& out, double value) {
    if (!std::isfinite(value))
        throw JsonError(nonFiniteMessage());
    const std::string text = formatReal(value);
    out.append(text.data(), static_cast<qsizetype>(text.size()));
}

// Qt stores every number that is a whole value within 64 bits as an integer, so toInteger
// answers both "is it whole" and "does it fit".
std::optional<std::int64_t> exactInteger(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const qint64 first = value.toInteger(0);
    if (first == 0 && value.toInteger(1) != 0)
        return std::nullopt;
    return first;
}

void appendNumber(QByteArray& out, const QJsonValue& value) {
    if (auto integer = exactInteger(value))
        out.append(QByteArray::number(static_cast<qlonglong>(*integer)));
    else
        appendReal(out, value.toDouble());
}

void appendPretty(QByteArray& out, const QJsonValue& value, int depth) {
    const auto indent = [&out](int level) { out.append(QByteArray(2 * level, ' ')); };
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out.append("null");
        break;
    case QJsonValue::Bool:
        out.append(value.toBool() ? "true" : "false");
        break;
    case QJsonValue::Double:
        appendNumber(out, value);
        break;
    case QJsonValue::String:
        appendEscaped(out, value.toString().toUtf8());
        break;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        if (array.isEmpty()) {
            out.append("[]");
            break;
        }
        out.append("[\n");
        for (qsizetype i = 0; i < array.size(); ++i) {
            indent(depth + 1);
            appendPretty(out, array.at(i), depth + 1);
            out.append(i + 1 < array.size() ? ",\n" : "\n");
        }
        indent(depth);
        out.append(']');
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        if (object.isEmpty()) {
            out.append("{}");
            break;
        }
        // Sorted by UTF-8 bytes, which is also code point order.
        std::vector<std::pair<QByteArray, QJsonValue>> members;
        members.reserve(static_cast<std::size_t>(object.size()));
        for (auto it = object.begin(); it != object.end(); ++it)
            members.emplace_back(it.key().toUtf8(), it.value());
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out.append("{\n");
        for (std::size_t i = 0; i < members.size(); ++i) {
            indent(depth + 1);
            appendEscaped(out, members[i].first);
            out.append(" : ");
            appendPretty(out, members[i].second, depth + 1);
            out.append(i + 1 < members.size() ? ",\n" : "\n");
        }
        indent(depth);
        out.append('}');
        break;
    }
    }
}

QString quoted(QStringView path) { return u'"' + path.toString() + u'"'; }

QString located(const QString& sentence, const QString& path) {
    if (path.isEmpty())
        return sentence + u'.';
    return sentence + QStringLiteral(" at ") + quoted(path) + u'.';
}

// Qt parses an integer literal that fits 64 bits exactly, keeps larger ones as doubles, and then
// stores every double that is whole and within 64 bits as an integer. A negative literal just
// below the 64-bit minimum rounds to exactly -2^63 and would silently read back as the minimum,
// so such a literal is refused while the raw text is still at hand.
void refuseCollapsingIntegers(QByteArrayView text) {
    bool inString = false;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        // A whole number token: the exponent's sign belongs to it.
        qsizetype end = i + 1;
        bool plain = c == '-';
        while (end < n) {
            const char d = text[end];
            if (d >= '0' && d <= '9') {
                ++end;
            } else if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
                plain = false;
                ++end;
            } else {
                break;
            }
        }
        const QByteArrayView token = text.sliced(i, end - i);
        i = end;
        if (!plain)
            continue;
        std::int64_t exact = 0;
        const auto fits = std::from_chars(token.data(), token.data() + token.size(), exact);
        if (fits.ec == std::errc() && fits.ptr == token.data() + token.size())
            continue;
        double rounded = 0;
        std::from_chars(token.data(), token.data() + token.size(), rounded);
        if (rounded == static_cast<double>(std::numeric_limits<std::int64_t>::min()))
            throw JsonError(QStringLiteral("The integer %1 does not fit in 64 bits.")
                                .arg(QString::fromLatin1(token)));
    }
}

} // namespace

// MARK: - JsonError

JsonError::JsonError(QString description)
    : description_(std::move(description)), whatText_(description_.toUtf8()) {}

const char* JsonError::what() const noexcept { return whatText_.constData(); }

// MARK: - CompactJsonWriter

void CompactJsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_.append(',');
        first_.back() = false;
    }
}

void CompactJsonWriter::beginObject() {
    beforeValue();
    out_.append('{');
    first_.push_back(true);
}

void CompactJsonWriter::endObject() {
    Q_ASSERT(!first_.empty() && !afterKey_);
    first_.pop_back();
    out_.append('}');
}

void CompactJsonWriter::beginArray() {
    beforeValue();
    out_.append('[');
    first_.push_back(true);
}

void CompactJsonWriter::endArray() {
    Q_ASSERT(!first_.empty() && !afterKey_);
    first_.pop_back();
    out_.append(']');
}

void CompactJsonWriter::key(std::string_view name) {
    Q_ASSERT(!first_.empty() && !afterKey_);
    beforeValue();
    appendEscaped(out_, QByteArrayView(name.data(), static_cast<qsizetype>(name.size())));
    out_.append(':');
    afterKey_ = true;
}

void CompactJsonWriter::string(QByteArrayView utf8) {
    beforeValue();
    appendEscaped(out_, utf8);
}

void CompactJsonWriter::string(QStringView text) { string(QByteArrayView(text.toUtf8())); }

void CompactJsonWriter::integer(std::int64_t value) {
    beforeValue();
    out_.append(QByteArray::number(static_cast<qlonglong>(value)));
}

void CompactJsonWriter::real(double value) {
    if (!std::isfinite(value))
        throw JsonError(nonFiniteMessage()); // before any byte, so the output stays well formed
    beforeValue();
    appendReal(out_, value);
}

void CompactJsonWriter::boolean(bool value) {
    beforeValue();
    out_.append(value ? "true" : "false");
}

void CompactJsonWriter::null() {
    beforeValue();
    out_.append("null");
}

QByteArray CompactJsonWriter::take() {
    QByteArray result = std::exchange(out_, QByteArray());
    first_.clear();
    afterKey_ = false;
    return result;
}

// MARK: - Pretty output

QByteArray prettySortedJson(const QJsonValue& value) {
    QByteArray out;
    appendPretty(out, value, 0);
    return out;
}

// MARK: - JsonReader

JsonReader::JsonReader(QJsonObject object, QString path) : object_(std::move(object)), path_(std::move(path)) {}

JsonReader JsonReader::parse(QByteArrayView text) {
    QJsonParseError error;
    const QByteArray data = text.toByteArray();
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        throw JsonError(QStringLiteral("The data is not valid JSON: %1 at offset %2.")
                            .arg(error.errorString())
                            .arg(error.offset));
    if (!document.isObject())
        throw JsonError(QStringLiteral("The JSON data does not hold an object at the top level."));
    refuseCollapsingIntegers(data);
    return JsonReader(document.object());
}

bool JsonReader::contains(QStringView key) const {
    const auto it = object_.constFind(key);
    return it != object_.constEnd() && !it->isNull();
}

QString JsonReader::pathOf(QStringView key) const {
    if (path_.isEmpty())
        return key.toString();
    return path_ + u'.' + key.toString();
}

QJsonValue JsonReader::required(QStringView key) const {
    const auto it = object_.constFind(key);
    if (it == object_.constEnd())
        throw JsonError(QStringLiteral("Missing the key %1.").arg(quoted(pathOf(key))));
    return *it;
}

QJsonValue JsonReader::optional(QStringView key) const {
    const auto it = object_.constFind(key);
    if (it == object_.constEnd() || it->isNull())
        return QJsonValue(QJsonValue::Undefined);
    return *it;
}

namespace {

QString stringValue(const QJsonValue& value, const QString& path) {
    if (!value.isString())
        throw JsonError(located(QStringLiteral("Expected a string"), path));
    return value.toString();
}

double numberValue(const QJsonValue& value, const QString& path) {
    if (!value.isDouble())
        throw JsonError(located(QStringLiteral("Expected a number"), path));
    return value.toDouble();
}

bool booleanValue(const QJsonValue& value, const QString& path) {
    if (!value.isBool())
        throw JsonError(located(QStringLiteral("Expected a Boolean value"), path));
    return value.toBool();
}

QJsonObject objectValue(const QJsonValue& value, const QString& path) {
    if (!value.isObject())
        throw JsonError(located(QStringLiteral("Expected an object"), path));
    return value.toObject();
}

QJsonArray arrayValue(const QJsonValue& value, const QString& path) {
    if (!value.isArray())
        throw JsonError(located(QStringLiteral("Expected an array"), path));
    return value.toArray();
}

} // namespace

std::int64_t JsonReader::integerValue(const QJsonValue& value, const QString& path) {
    if (!value.isDouble())
        throw JsonError(located(QStringLiteral("Expected an integer"), path));
    if (auto integer = exactInteger(value))
        return *integer;
    throw JsonError(located(QStringLiteral("Expected an integer that fits in 64 bits"), path));
}

QString JsonReader::string(QStringView key) const { return stringValue(required(key), pathOf(key)); }

std::optional<QString> JsonReader::optionalString(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    return stringValue(value, pathOf(key));
}

std::int64_t JsonReader::integer(QStringView key) const { return integerValue(required(key), pathOf(key)); }

std::optional<std::int64_t> JsonReader::optionalInteger(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    return integerValue(value, pathOf(key));
}

double JsonReader::number(QStringView key) const { return numberValue(required(key), pathOf(key)); }

std::optional<double> JsonReader::optionalNumber(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    return numberValue(value, pathOf(key));
}

bool JsonReader::boolean(QStringView key) const { return booleanValue(required(key), pathOf(key)); }

std::optional<bool> JsonReader::optionalBoolean(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    return booleanValue(value, pathOf(key));
}

JsonReader JsonReader::objectMember(QStringView key) const {
    QString path = pathOf(key);
    QJsonObject object = objectValue(required(key), path);
    return JsonReader(std::move(object), std::move(path));
}

std::optional<JsonReader> JsonReader::optionalObject(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    QString path = pathOf(key);
    QJsonObject object = objectValue(value, path);
    return JsonReader(std::move(object), std::move(path));
}

QJsonArray JsonReader::array(QStringView key) const { return arrayValue(required(key), pathOf(key)); }

std::optional<QJsonArray> JsonReader::optionalArray(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    return arrayValue(value, pathOf(key));
}

} // namespace orvik
