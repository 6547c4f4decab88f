#include "OrvikCore/Foundation/Json.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Utf8.h"

#include <QHash>
#include <QMetaType>
#include <QScopeGuard>
#include <QSet>
#include <QVariant>

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace orvik {

namespace {

QString nonFiniteMessage() { return QStringLiteral("Cannot encode a non-finite real number."); }

void appendEscaped(QByteArray& out, QByteArrayView utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + utf8.size() + 2);
    out.append('"');
    // Runs of bytes that need no escape (UTF-8 sequences among them) are copied whole.
    const char* const data = utf8.data();
    const qsizetype size = utf8.size();
    qsizetype run = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '/')
            continue;
        out.append(data + run, i - run);
        run = i + 1;
        switch (byte) {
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
            out.append("\\u00");
            out.append(hex[byte >> 4]);
            out.append(hex[byte & 0xF]);
        }
    }
    out.append(data + run, size - run);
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

// A path holds keys the document's writer chose.
QString quoted(QStringView path) { return quotedForSentence(path); }

QString located(const QString& sentence, const QString& path) {
    if (path.isEmpty())
        return sentence + u'.';
    return sentence + QStringLiteral(" at ") + quoted(path) + u'.';
}

QString fitsMessage(const QString& path) {
    return located(QStringLiteral("Expected an integer that fits in 64 bits"), path);
}

} // namespace

// MARK: - Parsing

struct JsonRealLiterals {
    QSet<QString> keys;                                              // members holding such a literal
    QHash<QString, std::shared_ptr<const JsonRealLiterals>> objects; // object members holding some
    // Array members whose object elements hold some, by element index.
    QHash<QString, QHash<qsizetype, std::shared_ptr<const JsonRealLiterals>>> arrays;
};

namespace {

namespace dom = simdjson::dom;

constexpr std::size_t retainedParserCapacity = 1 << 20;

QString invalidJson(const QString& reason) { return QStringLiteral("The data is not valid JSON: %1.").arg(reason); }

// Qt may store a whole double as an integer (QJsonValue(2.0) is the integer 2), so a real
// literal with a whole value is remembered apart. Noting one that Qt keeps as a double is harmless.
bool mayBeStoredAsInteger(double value) { return std::trunc(value) == value; }

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

QLatin1StringView latin1(std::string_view ascii) {
    return QLatin1StringView(ascii.data(), static_cast<qsizetype>(ascii.size()));
}

// A leading U+FEFF in a JSON string is a character like any other.
QString utf8Text(std::string_view text) {
    return textFromUtf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

// ASCII text goes in as Latin-1, which spares Qt a conversion and an allocation.
QJsonValue stringValue(std::string_view text) {
    if (isAscii(text))
        return QJsonValue(latin1(text));
    return QJsonValue(utf8Text(text));
}

QJsonValue toValue(dom::element element);

// Objects up to this size are filled key by key; larger ones are sorted first, because Qt keeps
// the keys of an object sorted and would move the later keys for every key inserted among them.
constexpr std::size_t directlyFilledMembers = 32;

QString duplicateKey(std::string_view key) {
    return invalidJson(QStringLiteral("the key %1 appears twice in one object").arg(quoted(utf8Text(key))));
}

// Converts one object, refusing a key that appears twice. With `reals`, also records which
// members (and members of object members) hold whole real literals.
QJsonObject toObject(dom::object source, std::shared_ptr<JsonRealLiterals>* reals) {
    const auto record = [reals]() -> JsonRealLiterals& {
        if (!*reals)
            *reals = std::make_shared<JsonRealLiterals>();
        return **reals;
    };
    const auto memberValue = [&](std::string_view key, dom::element element) -> QJsonValue {
        if (!reals)
            return toValue(element);
        if (element.is_object()) {
            std::shared_ptr<JsonRealLiterals> inner;
            QJsonObject object = toObject(element.get_object().value_unsafe(), &inner);
            if (inner)
                record().objects.insert(utf8Text(key), std::move(inner));
            return object;
        }
        if (element.is_array()) {
            QJsonArray array;
            qsizetype index = 0;
            const dom::array items = element.get_array().value_unsafe();
            for (const dom::element item : items) {
                if (item.is_object()) {
                    std::shared_ptr<JsonRealLiterals> inner;
                    array.append(toObject(item.get_object().value_unsafe(), &inner));
                    if (inner)
                        record().arrays[utf8Text(key)].insert(index, std::move(inner));
                } else {
                    array.append(toValue(item));
                }
                ++index;
            }
            return array;
        }
        if (element.type() == dom::element_type::DOUBLE && mayBeStoredAsInteger(element.get_double().value_unsafe()))
            record().keys.insert(utf8Text(key));
        return toValue(element);
    };

    QJsonObject object;
    if (source.size() <= directlyFilledMembers) {
        qsizetype count = 0;
        for (const dom::key_value_pair pair : source) {
            const QJsonValue value = memberValue(pair.key, pair.value);
            if (isAscii(pair.key))
                object.insert(latin1(pair.key), value);
            else
                object.insert(utf8Text(pair.key), value);
            if (object.size() != ++count)
                throw JsonError(duplicateKey(pair.key));
        }
        return object;
    }

    struct Member {
        QString key;
        QJsonValue value;
    };
    std::vector<Member> members;
    members.reserve(source.size());
    for (const dom::key_value_pair pair : source)
        members.push_back({utf8Text(pair.key), memberValue(pair.key, pair.value)});
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    const auto twice = std::adjacent_find(members.begin(), members.end(),
                                          [](const Member& a, const Member& b) { return a.key == b.key; });
    if (twice != members.end())
        throw JsonError(duplicateKey(twice->key.toStdString()));
    for (Member& member : members)
        object.insert(member.key, std::move(member.value));
    return object;
}

QJsonValue toValue(dom::element element) {
    switch (element.type()) {
    case dom::element_type::ARRAY: {
        QJsonArray array;
        const dom::array items = element.get_array().value_unsafe();
        for (const dom::element item : items)
            array.append(toValue(item));
        return array;
    }
    case dom::element_type::OBJECT:
        return toObject(element.get_object().value_unsafe(), nullptr);
    case dom::element_type::INT64:
        return QJsonValue(static_cast<qint64>(element.get_int64().value_unsafe()));
    case dom::element_type::UINT64: // above the 64-bit signed range: a real
        return QJsonValue(static_cast<double>(element.get_uint64().value_unsafe()));
    case dom::element_type::DOUBLE:
        return QJsonValue(element.get_double().value_unsafe());
    case dom::element_type::STRING:
        return stringValue(element.get_string().value_unsafe());
    case dom::element_type::BOOL:
        return QJsonValue(element.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
        return QJsonValue(QJsonValue::Null);
    }
    Q_UNREACHABLE();
    return {};
}

// simdjson refuses integer literals outside the 64-bit signed and unsigned ranges. Such a literal
// is a valid number, so the text is spelled again with an exponent after each of them ("e0"),
// which makes it a real literal of the same value. Returns nothing when no literal needed it.
std::optional<std::string> respellWideIntegers(QByteArrayView text) {
    std::string out;
    bool changed = false;
    bool inString = false;
    qsizetype copied = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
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
        // A number token: digits with an optional leading minus, or anything with a fraction or
        // an exponent, whose sign belongs to it.
        qsizetype end = i + 1;
        bool plain = true;
        bool digits = c != '-';
        while (end < n) {
            const char d = text[end];
            if (d >= '0' && d <= '9') {
                digits = true;
                ++end;
            } else if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
                plain = false;
                ++end;
            } else {
                break;
            }
        }
        const char* first = text.data() + i;
        const char* last = text.data() + end;
        i = end;
        if (!plain || !digits)
            continue;
        std::int64_t signedValue = 0;
        std::uint64_t unsignedValue = 0;
        const auto asSigned = std::from_chars(first, last, signedValue);
        const auto asUnsigned = std::from_chars(first, last, unsignedValue);
        if ((asSigned.ec == std::errc() && asSigned.ptr == last)
            || (asUnsigned.ec == std::errc() && asUnsigned.ptr == last))
            continue;
        out.append(text.data() + copied, static_cast<std::size_t>(last - text.data() - copied));
        out.append("e0");
        copied = last - text.data();
        changed = true;
    }
    if (!changed)
        return std::nullopt;
    out.append(text.data() + copied, static_cast<std::size_t>(n - copied));
    return out;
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

JsonReader::JsonReader(QJsonObject object, QString path, std::shared_ptr<const JsonRealLiterals> reals)
    : object_(std::move(object)), path_(std::move(path)), reals_(std::move(reals)) {}

JsonReader JsonReader::parse(QByteArrayView text) {
    if (text.startsWith("\xEF\xBB\xBF"))
        throw JsonError(invalidJson(QStringLiteral("it starts with a byte-order mark")));
    // simdjson reads a little past the end of the text: it parses a padded copy.
    simdjson::padded_string padded(text.data(), static_cast<std::size_t>(text.size()));
    // One parser per thread keeps its buffers between documents, up to a size worth keeping.
    thread_local dom::parser parser;
    const auto trim = qScopeGuard([] {
        if (parser.capacity() > retainedParserCapacity)
            parser = dom::parser();
    });
    dom::element root;
    simdjson::error_code error = parser.parse(padded).get(root);
    if (error == simdjson::NUMBER_ERROR) {
        if (std::optional<std::string> respelled = respellWideIntegers(text)) {
            padded = simdjson::padded_string(*respelled);
            error = parser.parse(padded).get(root);
        }
    }
    if (error != simdjson::SUCCESS)
        throw JsonError(invalidJson(QString::fromUtf8(simdjson::error_message(error))));
    if (!root.is_object())
        throw JsonError(QStringLiteral("The JSON data does not hold an object at the top level."));
    std::shared_ptr<JsonRealLiterals> reals;
    QJsonObject object = toObject(root.get_object().value_unsafe(), &reals);
    return JsonReader(std::move(object), QString(), std::move(reals));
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
    // Only what Qt stores as an integer: a value it keeps as a double is a fraction, out of range
    // (-2^63 included, which a literal just below the minimum rounds to) or was made as a real.
    if (value.toVariant().metaType().id() != QMetaType::LongLong)
        throw JsonError(fitsMessage(path));
    return value.toInteger();
}

std::int64_t JsonReader::integerMember(QStringView key, const QJsonValue& value) const {
    if (value.isDouble() && reals_ && reals_->keys.contains(key.toString()))
        throw JsonError(fitsMessage(pathOf(key)));
    return integerValue(value, pathOf(key));
}

std::shared_ptr<const JsonRealLiterals> JsonReader::realsOf(QStringView key) const {
    return reals_ ? reals_->objects.value(key.toString()) : nullptr;
}

QString JsonReader::string(QStringView key) const { return stringValue(required(key), pathOf(key)); }

std::optional<QString> JsonReader::optionalString(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    return stringValue(value, pathOf(key));
}

std::int64_t JsonReader::integer(QStringView key) const { return integerMember(key, required(key)); }

std::optional<std::int64_t> JsonReader::optionalInteger(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    return integerMember(key, value);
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
    return JsonReader(std::move(object), std::move(path), realsOf(key));
}

std::optional<JsonReader> JsonReader::optionalObject(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    QString path = pathOf(key);
    QJsonObject object = objectValue(value, path);
    return JsonReader(std::move(object), std::move(path), realsOf(key));
}

QJsonArray JsonReader::array(QStringView key) const { return arrayValue(required(key), pathOf(key)); }

std::vector<JsonReader> JsonReader::objectsIn(QStringView key, const QJsonArray& array) const {
    using ElementReals = QHash<qsizetype, std::shared_ptr<const JsonRealLiterals>>;
    const ElementReals elements = reals_ ? reals_->arrays.value(key.toString()) : ElementReals();
    const QString path = pathOf(key);
    std::vector<JsonReader> readers;
    readers.reserve(static_cast<std::size_t>(array.size()));
    for (qsizetype index = 0; index < array.size(); ++index) {
        QString elementPath = QStringLiteral("%1[%2]").arg(path).arg(index);
        QJsonObject object = objectValue(array.at(index), elementPath);
        readers.push_back(JsonReader(std::move(object), std::move(elementPath), elements.value(index)));
    }
    return readers;
}

std::vector<JsonReader> JsonReader::objects(QStringView key) const { return objectsIn(key, array(key)); }

std::optional<std::vector<JsonReader>> JsonReader::optionalObjects(QStringView key) const {
    const std::optional<QJsonArray> elements = optionalArray(key);
    if (!elements)
        return std::nullopt;
    return objectsIn(key, *elements);
}

std::optional<QJsonArray> JsonReader::optionalArray(QStringView key) const {
    const QJsonValue value = optional(key);
    if (value.isUndefined())
        return std::nullopt;
    return arrayValue(value, pathOf(key));
}

JsonNesting scanJsonNesting(QByteArrayView json, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char byte : json) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (byte == '\\')
                escaped = true;
            else if (byte == '"')
                inString = false;
            continue;
        }
        switch (byte) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return JsonNesting::tooDeep;
            break;
        case ']':
        case '}':
            if (--depth < 0)
                return JsonNesting::malformed;
            break;
        default:
            break;
        }
    }
    return depth == 0 && !inString ? JsonNesting::balanced : JsonNesting::malformed;
}

} // namespace orvik
