/*
 * Reads and writes JSON over two representations, a document parsed by simdjson and Qt's own JSON
 * values. Text passes through parsedDocument, which refuses malformed text and repeated keys; the
 * readers made from it share the document and keep only the position of their object in it. A
 * lookup wraps what it finds in a Member, and the typed getters check its type and throw JsonError
 * with the path of the value. For output, CompactJsonWriter writes or merely measures compact text
 * from properly nested calls, while prettySortedJson walks a Qt value recursively.
 */
#include "OrvikCore/Foundation/Json.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/JsonString.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Sentences.h"
#include "OrvikCore/Foundation/Utf8.h"

#include <QAnyStringView>
#include <QMetaType>
#include <QScopeGuard>
#include <QUtf8StringView>
#include <QVariant>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace orvik {

namespace {

QString nonFiniteMessage() { return QStringLiteral("Cannot encode a non-finite real number."); }

// Appends `utf8` as a JSON string with the compact writer's escapes ("/" as "\/" among them).
void appendEscaped(QByteArray& out, QByteArrayView utf8) {
    // The two extra bytes are the quotes. Escapes can still make the buffer grow beyond this.
    out.reserve(out.size() + utf8.size() + 2);
    appendJsonString(out, utf8);
}

// How many bytes appendEscaped adds to an ASCII character beyond the character itself.
int escapeExtra(char16_t c) {
    // The narrowing keeps the value only below 0x80, so the caller has to check for ASCII first. A
    // "/" is written as two bytes, which makes one extra.
    const auto byte = static_cast<unsigned char>(c);
    return jsonStringEscapes(byte, {}) ? jsonEscape(byte, {}).size - 1 : 0;
}

void appendReal(QByteArray& out, double value) {
    // JSON has no spelling for NaN or the infinities, so they are refused before anything is
    // appended.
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
    // toInteger hands back its argument when the value is no 64-bit integer, so a 0 is ambiguous
    // and a second call with another default settles it. 1.5 answers 0 and then 1, and is no
    // integer; a real 0 answers 0 both times.
    const qint64 first = value.toInteger(0);
    if (first == 0 && value.toInteger(1) != 0)
        return std::nullopt;
    return first;
}

void appendNumber(QByteArray& out, const QJsonValue& value) {
    // Trying the integer first keeps 64-bit values exact, where a detour through double would
    // round those beyond 2^53.
    if (auto integer = exactInteger(value))
        out.append(QByteArray::number(static_cast<qlonglong>(*integer)));
    else
        appendReal(out, value.toDouble());
}

// `depth` is the level of the line on which the value starts. The caller has already written that
// line's indentation, so only the inner lines and the closing bracket are indented here, by two
// spaces a level: members of the top object get two spaces, members of an object inside it four.
void appendPretty(QByteArray& out, const QJsonValue& value, int depth) {
    const auto indent = [&out](int level) { out.append(QByteArray(2 * level, ' ')); };
    switch (value.type()) {
    case QJsonValue::Null:
    // An undefined value has no JSON spelling and becomes null, so the output stays well formed.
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
        // UTF-16 order would differ for characters above U+FFFF: U+1F600 starts with the unit D83D
        // and would sort before U+FF01, while its first UTF-8 byte F0 sorts after EF.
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
    // An empty path means the value has no key or index to name, so the sentence simply ends. With
    // the path a.b it ends in: at "a.b".
    if (path.isEmpty())
        return sentence + u'.';
    return sentence + QStringLiteral(" at ") + quoted(path) + u'.';
}

QString fitsMessage(const QString& path) {
    return located(QStringLiteral("Expected an integer that fits in 64 bits"), path);
}

} // namespace

// MARK: - Parsing

namespace {

namespace dom = simdjson::dom;

// 1,048,576 bytes. A parser that grew beyond this for one large document is dropped after the
// parse, so its buffers do not stay with the thread.
constexpr std::size_t retainedParserCapacity = 1 << 20;

// A reader of a parsed document keeps the position of its object in the document's tape, which
// simdjson hands out as a small trivially copyable value.
static_assert(std::is_trivially_copyable_v<dom::object> && sizeof(dom::object) <= 16 && alignof(dom::object) <= 8);

QString invalidJson(const QString& reason) {
    return sentenceWithMessage(QStringLiteral("The data is not valid JSON"), reason);
}

bool isAscii(std::string_view text) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and pass
    // the comparison. Empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A leading U+FEFF in a JSON string is a character like any other. ASCII text goes in as Latin-1,
// which spares Qt a conversion.
QString textOf(std::string_view text) {
    if (isAscii(text))
        return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    return textFromUtf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

// Whether a key as parsed (UTF-8) is the key asked for.
bool sameKey(std::string_view utf8, QStringView key) {
    // Every UTF-16 unit takes at least one byte in UTF-8.
    if (utf8.size() < static_cast<std::size_t>(key.size()))
        return false;
    // ASCII on both sides is compared where it stands, up to the first other character.
    for (qsizetype i = 0; i < key.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[static_cast<std::size_t>(i)]);
        const char16_t unit = key[i].unicode();
        // From the first non-ASCII character on, bytes and units no longer line up: "é" is two
        // bytes but one unit. The whole strings are then compared by a routine that decodes both.
        if (byte >= 0x80 || unit >= 0x80)
            return QAnyStringView::equal(QUtf8StringView(utf8.data(), static_cast<qsizetype>(utf8.size())), key);
        if (byte != unit)
            return false;
    }
    // The loop has only shown that `key` is a prefix. Without this check a member "name2" would
    // answer to "name".
    return utf8.size() == static_cast<std::size_t>(key.size());
}

QString duplicateKey(std::string_view key) {
    return invalidJson(QStringLiteral("the key %1 appears twice in one object").arg(quoted(textOf(key))));
}

// Objects up to this size are checked key against key; larger ones are sorted first.
constexpr std::size_t directlyCheckedMembers = 32;

// Refuses a key that appears twice in any object of the document.
void refuseDuplicateKeys(dom::element element) {
    if (element.is_array()) {
        // value_unsafe skips the error check, which is fine only because the type was tested just
        // before. The same holds for the other value_unsafe calls that follow a type test.
        const dom::array items = element.get_array().value_unsafe();
        for (const dom::element item : items)
            refuseDuplicateKeys(item);
        return;
    }
    if (!element.is_object())
        return;
    const dom::object object = element.get_object().value_unsafe();
    if (object.size() <= directlyCheckedMembers) {
        // The views point into the document's own strings, so nothing is copied. A full object of
        // 32 members costs at most 0 + 1 + ... + 31 = 496 comparisons.
        std::array<std::string_view, directlyCheckedMembers> seen;
        std::size_t count = 0;
        for (const dom::key_value_pair pair : object) {
            // The search stops at `count`, because the unused slots are empty views and would
            // match an empty key, which JSON allows.
            if (std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count), pair.key)
                != seen.begin() + static_cast<std::ptrdiff_t>(count))
                throw JsonError(duplicateKey(pair.key));
            seen[count++] = pair.key;
            refuseDuplicateKeys(pair.value);
        }
        return;
    }
    std::vector<std::string_view> keys;
    keys.reserve(object.size());
    for (const dom::key_value_pair pair : object) {
        keys.push_back(pair.key);
        // Nested objects are checked while the keys are collected, so a repetition inside a member
        // is reported before one in this object.
        refuseDuplicateKeys(pair.value);
    }
    // Sorting puts equal keys next to each other, so a single pass over neighbours finds a
    // repetition without comparing every pair.
    std::sort(keys.begin(), keys.end());
    if (const auto twice = std::adjacent_find(keys.begin(), keys.end()); twice != keys.end())
        throw JsonError(duplicateKey(*twice));
}

QJsonValue toValue(dom::element element);

// Objects up to this size are filled key by key; larger ones are sorted first, because Qt keeps
// the keys of an object sorted and would move the later keys for every key inserted among them.
constexpr std::size_t directlyFilledMembers = 32;

QJsonObject toObject(dom::object source) {
    QJsonObject object;
    if (source.size() <= directlyFilledMembers) {
        for (const dom::key_value_pair pair : source) {
            // An ASCII key is passed as a Latin-1 view, which spares building a QString for it
            // first.
            if (isAscii(pair.key))
                object.insert(QLatin1StringView(pair.key.data(), static_cast<qsizetype>(pair.key.size())),
                              toValue(pair.value));
            else
                object.insert(textOf(pair.key), toValue(pair.value));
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
        members.push_back({textOf(pair.key), toValue(pair.value)});
    // QString compares by UTF-16 units, as Qt orders the keys of an object, so the inserts below
    // land at the end. Sorting by UTF-8 bytes would put some keys above U+FFFF out of that order.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    for (Member& member : members)
        object.insert(member.key, std::move(member.value));
    return object;
}

// Converts the whole subtree under `element`, copying its strings, so the result no longer depends
// on the document.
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
        return toObject(element.get_object().value_unsafe());
    case dom::element_type::INT64:
        return QJsonValue(static_cast<qint64>(element.get_int64().value_unsafe()));
    case dom::element_type::UINT64: // above the 64-bit signed range: a real
        // The conversion rounds: 18446744073709551615 becomes 18446744073709551616, the nearest
        // double.
        return QJsonValue(static_cast<double>(element.get_uint64().value_unsafe()));
    case dom::element_type::DOUBLE:
        return QJsonValue(element.get_double().value_unsafe());
    case dom::element_type::STRING: {
        const std::string_view text = element.get_string().value_unsafe();
        if (isAscii(text))
            return QJsonValue(QLatin1StringView(text.data(), static_cast<qsizetype>(text.size())));
        return QJsonValue(textOf(text));
    }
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
    // The scan judges nothing: malformed tokens are copied as they stand, and the parse that
    // follows refuses them. For example [18446744073709551616], one above the unsigned maximum,
    // comes out as [18446744073709551616e0].
    std::string out;
    bool changed = false;
    bool inString = false;
    // End of the input already copied to `out`. Text moves over in whole runs, each up to the end
    // of a wide literal, and the "e0" goes in between.
    qsizetype copied = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const char c = text[i];
        if (inString) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. Without tracking strings, digits inside one would be respelled and the text
            // changed. After a trailing backslash the index passes the end, which the loop
            // condition handles.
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
        // `plain` turns false at a fraction, an exponent or a second sign; such a token is either
        // a real already or malformed. `digits` is false for a lone minus, which is no number.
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
        // Both ranges are tried: 9223372036854775808 fits only the unsigned one, -5 only the
        // signed one, and -9223372036854775809 neither, so only the last is respelled. Comparing
        // the end pointer makes sure the whole token was read.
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
    // The rest after the last respelled literal.
    out.append(text.data() + copied, static_cast<std::size_t>(n - copied));
    return out;
}

} // namespace

// MARK: - JsonError

JsonError::JsonError(QString description)
    : description_(std::move(description)), whatText_(description_.toUtf8()) {}

// The bytes belong to the error and were converted in the constructor, so the pointer stays valid
// as long as the error does and nothing is allocated here.
const char* JsonError::what() const noexcept { return whatText_.constData(); }

// MARK: - CompactJsonWriter

CompactJsonWriter::CompactJsonWriter(Output output) : lengthOnly_(output == Output::lengthOnly) {}

void CompactJsonWriter::put(char c) {
    // In length-only mode bytes are counted, not stored. Both branches have to stay in step, here
    // and in the functions below, or size() would depend on the mode.
    if (lengthOnly_)
        ++length_;
    else
        out_.append(c);
}

void CompactJsonWriter::put(std::string_view text) {
    if (lengthOnly_)
        length_ += static_cast<qsizetype>(text.size());
    else
        out_.append(text.data(), static_cast<qsizetype>(text.size()));
}

void CompactJsonWriter::putEscaped(QByteArrayView utf8) {
    if (lengthOnly_)
        length_ += jsonStringSize(utf8);
    else
        appendEscaped(out_, utf8);
}

void CompactJsonWriter::beforeValue() {
    // A value right after its key takes no comma, as key() has already dealt with the separator.
    // Otherwise the flag of the innermost open container decides: in {"a":1,"b":2} the key "a"
    // finds it true and clears it, the value 1 only consumes afterKey_, and the key "b" writes the
    // comma. At the top level no container is open and nothing is written.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            put(',');
        first_.back() = false;
    }
}

void CompactJsonWriter::beginObject() {
    // This settles the comma in the enclosing container, so it has to run before the new
    // container's flag is pushed.
    beforeValue();
    put('{');
    first_.push_back(true);
}

void CompactJsonWriter::endObject() {
    // A container has to be open, and the last key must have received its value. Debug builds
    // check this; the kind of container is not recorded, so pairing begin and end calls is up to
    // the caller.
    Q_ASSERT(!first_.empty() && !afterKey_);
    first_.pop_back();
    put('}');
}

void CompactJsonWriter::beginArray() {
    beforeValue();
    put('[');
    first_.push_back(true);
}

void CompactJsonWriter::endArray() {
    Q_ASSERT(!first_.empty() && !afterKey_);
    first_.pop_back();
    put(']');
}

void CompactJsonWriter::key(std::string_view name) {
    Q_ASSERT(!first_.empty() && !afterKey_);
    // The comma between members is written here, before the name. Setting afterKey_ at the end
    // then keeps the value from adding another.
    beforeValue();
    putEscaped(QByteArrayView(name.data(), static_cast<qsizetype>(name.size())));
    put(':');
    afterKey_ = true;
}

void CompactJsonWriter::string(QByteArrayView utf8) {
    beforeValue();
    putEscaped(utf8);
}

void CompactJsonWriter::string(QStringView text) {
    // ASCII text is measured where it stands; anything else is converted first.
    if (lengthOnly_ && std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; })) {
        beforeValue();
        // Two quotes, one byte per character and the extra bytes of the escapes: a/b gives 2 + 3 +
        // 1 = 6, the length of "a\/b" with its quotes.
        length_ += 2 + text.size();
        for (const QChar c : text)
            length_ += escapeExtra(c.unicode());
        return;
    }
    string(QByteArrayView(text.toUtf8()));
}

void CompactJsonWriter::integer(std::int64_t value) {
    beforeValue();
    // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no terminating
    // zero, so the length comes from the end pointer.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    put(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

void CompactJsonWriter::real(double value) {
    if (!std::isfinite(value))
        throw JsonError(nonFiniteMessage()); // before any byte, so the output stays well formed
    beforeValue();
    put(formatReal(value));
}

void CompactJsonWriter::boolean(bool value) {
    beforeValue();
    put(value ? std::string_view("true") : std::string_view("false"));
}

void CompactJsonWriter::null() {
    beforeValue();
    put(std::string_view("null"));
}

qsizetype CompactJsonWriter::size() const noexcept { return lengthOnly_ ? length_ : out_.size(); }

QByteArray CompactJsonWriter::take() {
    // Leaves the writer ready for another document in the same mode. In length-only mode the
    // result is empty and the count is reset, so size() has to be read before this call.
    QByteArray result = std::exchange(out_, QByteArray());
    first_.clear();
    afterKey_ = false;
    length_ = 0;
    return result;
}

// MARK: - Pretty output

QByteArray prettySortedJson(const QJsonValue& value) {
    QByteArray out;
    appendPretty(out, value, 0);
    return out;
}

// MARK: - JsonReader

struct JsonReader::Document {
    // Owns the tape and the strings. Elements, objects and string views point into it, so it sits
    // behind a shared pointer and is not moved while readers exist.
    dom::document dom;
};

// One member as looked up, in a parsed document or in a Qt object.
struct JsonReader::Member {
    // Has to be asked separately from isNull(): a default `qt` value is Null, so an absent member
    // looks like a null one.
    bool present = false;
    // Its presence tells which source the member came from, and the getters branch on it. It must
    // stay empty for a member of a Qt object.
    std::optional<dom::element> element; // in a parsed document
    QJsonValue qt;                       // in a Qt object

    bool isNull() const { return element ? element->is_null() : qt.isNull(); }
    bool isString() const { return element ? element->is_string() : qt.isString(); }
    // To be called only after isString(): for a parsed element the type is not checked again.
    QString text() const { return element ? textOf(element->get_string().value_unsafe()) : qt.toString(); }
};

namespace {

dom::object nodeOf(const unsigned char* storage) {
    dom::object object;
    // Copying the bytes out, instead of casting the pointer, respects the alignment and aliasing
    // rules. The object is usable only while its document lives.
    std::memcpy(static_cast<void*>(&object), storage, sizeof object);
    return object;
}

} // namespace

// document_ stays empty here, which makes object(), size() and member() work on object_.
JsonReader::JsonReader(QJsonObject object, QString path) : object_(std::move(object)), path_(std::move(path)) {}

JsonReader JsonReader::inDocument(const void* node, QString path, qsizetype index, qsizetype innerIndex) const {
    JsonReader reader(QJsonObject(), std::move(path));
    // Sharing the pointer keeps the document alive for the new reader even after the one it came
    // from is gone.
    reader.document_ = document_;
    // `node` has to point to a dom::object; the void pointer carries no check of that.
    std::memcpy(reader.node_, node, sizeof(dom::object));
    reader.index_ = index;
    reader.innerIndex_ = innerIndex;
    return reader;
}

// The strict parse of `text`, every object in it free of repeated keys.
std::shared_ptr<JsonReader::Document> JsonReader::parsedDocument(QByteArrayView text) {
    if (text.startsWith("\xEF\xBB\xBF"))
        throw JsonError(invalidJson(QStringLiteral("it starts with a byte-order mark")));
    // simdjson reads a little past the end of the text: it parses a padded copy.
    simdjson::padded_string padded(text.data(), static_cast<std::size_t>(text.size()));
    // One parser per thread keeps its buffers between documents, up to a size worth keeping; the
    // document itself lives as long as its readers.
    thread_local dom::parser parser;
    // Runs on every way out, including the throws below. Dropping the parser does not touch the
    // result, because the parse writes into `document` and not into the parser's own document.
    const auto trim = qScopeGuard([] {
        if (parser.capacity() > retainedParserCapacity)
            parser = dom::parser();
    });
    auto document = std::make_shared<Document>();
    dom::element root;
    // The final false tells simdjson not to copy the text once more, since `padded` already has
    // the slack after its end. Strings are unescaped into the document, so `padded` may go when
    // this function returns.
    simdjson::error_code error
        = parser.parse_into_document(document->dom, padded.data(), padded.size(), false).get(root);
    // Only a refused number leads to the extra scan, so other documents do not pay for it. When
    // nothing was respelled the first error stands; otherwise the second parse replaces the
    // contents of the document and its outcome counts.
    if (error == simdjson::NUMBER_ERROR) {
        if (std::optional<std::string> respelled = respellWideIntegers(text)) {
            padded = simdjson::padded_string(*respelled);
            error = parser.parse_into_document(document->dom, padded.data(), padded.size(), false).get(root);
        }
    }
    if (error != simdjson::SUCCESS)
        throw JsonError(invalidJson(QString::fromUtf8(simdjson::error_message(error))));
    // simdjson accepts repeated keys. Refusing them keeps the two ways of reading in agreement:
    // member() stops at the first match, while inserting into a QJsonObject would keep the last.
    refuseDuplicateKeys(root);
    return document;
}

JsonReader JsonReader::parse(QByteArrayView text) {
    std::shared_ptr<Document> document = parsedDocument(text);
    const dom::element root = document->dom.root();
    if (!root.is_object())
        throw JsonError(QStringLiteral("The JSON data does not hold an object at the top level."));
    JsonReader reader{QJsonObject()};
    // `root` stays valid across this move: only the pointer changes hands, the document stays
    // where it is on the heap.
    reader.document_ = std::move(document);
    const dom::object object = root.get_object().value_unsafe();
    std::memcpy(reader.node_, static_cast<const void*>(&object), sizeof object);
    return reader;
}

std::vector<JsonReader> JsonReader::parseObjects(QByteArrayView text) {
    std::shared_ptr<Document> document = parsedDocument(text);
    const dom::element root = document->dom.root();
    if (!root.is_array())
        throw JsonError(QStringLiteral("The JSON data does not hold an array at the top level."));
    // Serves only to lend its document to the element readers. They have an empty path and an
    // index, so a missing "id" in the third element is reported as "[2].id".
    JsonReader top{QJsonObject()};
    top.document_ = std::move(document);
    std::vector<JsonReader> readers;
    qsizetype index = 0;
    const dom::array items = root.get_array().value_unsafe();
    for (const dom::element item : items) {
        Member element;
        element.present = true;
        element.element = item;
        readers.push_back(top.elementReader(element, QString(), index++, -1));
    }
    return readers;
}

// For a parsed document the whole object is converted anew on every call, so a caller that needs
// it repeatedly should keep the result.
QJsonObject JsonReader::object() const { return document_ ? toObject(nodeOf(node_)) : object_; }

qsizetype JsonReader::size() const { return document_ ? static_cast<qsizetype>(nodeOf(node_).size()) : object_.size(); }

JsonReader::Member JsonReader::member(QStringView key) const {
    Member found;
    if (document_) {
        // A linear search over the members, so a lookup costs more the later the key stands. The
        // first match is the only one, as repeated keys were refused at the parse.
        for (const dom::key_value_pair pair : nodeOf(node_)) {
            if (sameKey(pair.key, key)) {
                found.present = true;
                found.element = pair.value;
                break;
            }
        }
    } else if (const auto it = object_.constFind(key); it != object_.constEnd()) {
        found.present = true;
        found.qt = *it;
    }
    return found;
}

// True also for a member whose value is null, for which contains() answers false.
bool JsonReader::has(QStringView key) const { return member(key).present; }

bool JsonReader::contains(QStringView key) const {
    const Member found = member(key);
    return found.present && !found.isNull();
}

QJsonValue JsonReader::value(QStringView key) const {
    const Member found = member(key);
    // Undefined marks an absent key and is distinct from Null, which a member holding null
    // returns.
    if (!found.present)
        return QJsonValue(QJsonValue::Undefined);
    return found.element ? toValue(*found.element) : found.qt;
}

QString JsonReader::path() const {
    QString full = path_;
    // An index of -1 adds nothing. With the path "rows", index 2 and inner index 0 the result is
    // rows[2][0]. Keeping the indexes as numbers until here lets the elements of an array share
    // one path text.
    for (const qsizetype index : {index_, innerIndex_})
        if (index >= 0)
            full += u'[' + QString::number(index) + u']';
    return full;
}

QString JsonReader::pathOf(QStringView key) const {
    QString full = path();
    // At the top level the key stands alone, without a leading dot.
    if (full.isEmpty())
        return key.toString();
    return full + u'.' + key.toString();
}

JsonReader::Member JsonReader::required(QStringView key) const {
    Member found = member(key);
    // Only an absent key counts as missing. A null value passes, and the typed getter then refuses
    // it as the wrong type.
    if (!found.present)
        throw JsonError(QStringLiteral("Missing the key %1.").arg(quoted(pathOf(key))));
    return found;
}

std::optional<JsonReader::Member> JsonReader::optional(QStringView key) const {
    Member found = member(key);
    // Null counts as absent here. A value of the wrong type does not: it is returned, and the
    // typed getter throws.
    if (!found.present || found.isNull())
        return std::nullopt;
    return found;
}

std::int64_t JsonReader::integerValue(const QJsonValue& value, const QString& path) {
    // Separates a value that is no number at all from a number that cannot be taken as an integer,
    // since the two get different messages.
    if (!value.isDouble())
        throw JsonError(located(QStringLiteral("Expected an integer"), path));
    // Only what Qt stores as an integer: a value it keeps as a double is a fraction, out of range
    // (-2^63 included, which a literal just below the minimum rounds to) or was made as a real.
    if (value.toVariant().metaType().id() != QMetaType::LongLong)
        throw JsonError(fitsMessage(path));
    return value.toInteger();
}

QString JsonReader::stringOf(const Member& found, QStringView key) const {
    if (found.isString())
        return found.text();
    throw JsonError(located(QStringLiteral("Expected a string"), pathOf(key)));
}

double JsonReader::numberOf(const Member& found, QStringView key) const {
    // Any number is accepted, integers included. What is not a number falls through both branches
    // to the common throw at the end.
    if (!found.element) {
        if (found.qt.isDouble())
            return found.qt.toDouble();
    } else {
        switch (found.element->type()) {
        case dom::element_type::INT64:
            // Beyond 2^53 a double cannot hold every integer: 9007199254740993 is returned as
            // 9007199254740992.
            return static_cast<double>(found.element->get_int64().value_unsafe());
        case dom::element_type::UINT64:
            return static_cast<double>(found.element->get_uint64().value_unsafe());
        case dom::element_type::DOUBLE:
            return found.element->get_double().value_unsafe();
        default:
            break;
        }
    }
    throw JsonError(located(QStringLiteral("Expected a number"), pathOf(key)));
}

// In a parsed document an integer is read only from an integer literal of 64 bits.
std::int64_t JsonReader::integerOf(const Member& found, QStringView key) const {
    if (!found.element)
        return integerValue(found.qt, pathOf(key));
    switch (found.element->type()) {
    case dom::element_type::INT64:
        return found.element->get_int64().value_unsafe();
    // simdjson reports an unsigned value only when it exceeds the signed range, so
    // 9223372036854775808 ends here. So does any literal written as a real, 3.0 as well as 3e0,
    // and with them the wide integers respelled during the parse.
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
        throw JsonError(fitsMessage(pathOf(key)));
    default:
        throw JsonError(located(QStringLiteral("Expected an integer"), pathOf(key)));
    }
}

bool JsonReader::booleanOf(const Member& found, QStringView key) const {
    if (found.element ? found.element->is_bool() : found.qt.isBool())
        return found.element ? found.element->get_bool().value_unsafe() : found.qt.toBool();
    throw JsonError(located(QStringLiteral("Expected a Boolean value"), pathOf(key)));
}

JsonReader JsonReader::objectOf(const Member& found, QStringView key) const {
    if (found.element ? found.element->is_object() : found.qt.isObject()) {
        if (!found.element)
            return JsonReader(found.qt.toObject(), pathOf(key));
        const dom::object object = found.element->get_object().value_unsafe();
        // The path already ends in the key, so neither index applies. The child reads the same
        // document in place and nothing is converted.
        return inDocument(&object, pathOf(key), -1, -1);
    }
    throw JsonError(located(QStringLiteral("Expected an object"), pathOf(key)));
}

QJsonArray JsonReader::arrayOf(const Member& found, QStringView key) const {
    // A parsed array is converted as a whole, nested values included. objects(), strings() and
    // objectRows() visit the elements of a parsed array where they stand instead.
    if (found.element ? found.element->is_array() : found.qt.isArray())
        return found.element ? toValue(*found.element).toArray() : found.qt.toArray();
    throw JsonError(located(QStringLiteral("Expected an array"), pathOf(key)));
}

template <typename Value>
std::optional<Value> JsonReader::optionalOf(QStringView key,
                                            Value (JsonReader::*read)(const Member&, QStringView) const) const {
    // An absent or null member gives nothing, while one of the wrong type still throws from
    // `read`, so a caller can tell "not given" from "given wrongly".
    if (const std::optional<Member> found = optional(key))
        return (this->*read)(*found, key);
    return std::nullopt;
}

QString JsonReader::string(QStringView key) const { return stringOf(required(key), key); }

std::optional<QString> JsonReader::optionalString(QStringView key) const {
    return optionalOf(key, &JsonReader::stringOf);
}

std::optional<QByteArray> JsonReader::optionalUtf8(QStringView key) const {
    const std::optional<Member> found = optional(key);
    if (!found)
        return std::nullopt;
    // A string in a parsed document is UTF-8 already, so its bytes are copied without a detour
    // through UTF-16. The copy does not depend on the document. Other members go through stringOf,
    // which throws when they are no strings.
    if (found->element && found->element->is_string()) {
        const std::string_view text = found->element->get_string().value_unsafe();
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    }
    return stringOf(*found, key).toUtf8();
}

std::int64_t JsonReader::integer(QStringView key) const { return integerOf(required(key), key); }

std::optional<std::int64_t> JsonReader::optionalInteger(QStringView key) const {
    return optionalOf(key, &JsonReader::integerOf);
}

double JsonReader::number(QStringView key) const { return numberOf(required(key), key); }

std::optional<double> JsonReader::optionalNumber(QStringView key) const {
    return optionalOf(key, &JsonReader::numberOf);
}

bool JsonReader::boolean(QStringView key) const { return booleanOf(required(key), key); }

std::optional<bool> JsonReader::optionalBoolean(QStringView key) const {
    return optionalOf(key, &JsonReader::booleanOf);
}

JsonReader JsonReader::objectMember(QStringView key) const { return objectOf(required(key), key); }

std::optional<JsonReader> JsonReader::optionalObject(QStringView key) const {
    return optionalOf(key, &JsonReader::objectOf);
}

QJsonArray JsonReader::array(QStringView key) const { return arrayOf(required(key), key); }

std::optional<QJsonArray> JsonReader::optionalArray(QStringView key) const {
    return optionalOf(key, &JsonReader::arrayOf);
}

void JsonReader::forEachElement(const Member& found, const QString& path,
                                const std::function<void(const Member&, qsizetype)>& visit) const {
    // One Member is reused for all elements, so `visit` must not keep a reference to it after it
    // returns. An empty array leads to no visit, and a value that is no array throws before the
    // first one.
    Member item;
    item.present = true;
    qsizetype index = 0;
    if (found.element && found.element->is_array()) {
        const dom::array items = found.element->get_array().value_unsafe();
        for (const dom::element element : items) {
            item.element = element;
            visit(item, index++);
        }
    } else if (!found.element && found.qt.isArray()) {
        const QJsonArray items = found.qt.toArray();
        for (; index < items.size(); ++index) {
            item.qt = items.at(index);
            visit(item, index);
        }
    } else {
        throw JsonError(located(QStringLiteral("Expected an array"), path));
    }
}

JsonReader JsonReader::elementReader(const Member& item, const QString& arrayPath, qsizetype index,
                                     qsizetype innerIndex) const {
    if (!item.element && item.qt.isObject()) {
        // `arrayPath` is the path of the array itself; the position goes into the indexes, and
        // path() joins the two when a message needs them.
        JsonReader reader(item.qt.toObject(), arrayPath);
        reader.index_ = index;
        reader.innerIndex_ = innerIndex;
        return reader;
    }
    if (item.element && item.element->is_object()) {
        const dom::object object = item.element->get_object().value_unsafe();
        return inDocument(&object, arrayPath, index, innerIndex);
    }
    // This reader exists only to spell the position for the message. A number as the third element
    // of "rows" is reported as: Expected an object at "rows[2]".
    JsonReader place(QJsonObject(), arrayPath);
    place.index_ = index;
    place.innerIndex_ = innerIndex;
    throw JsonError(located(QStringLiteral("Expected an object"), place.path()));
}

std::vector<JsonReader> JsonReader::objectsOf(const Member& found, QStringView key) const {
    const QString path = pathOf(key);
    std::vector<JsonReader> readers;
    // The first element that is no object throws and the readers collected so far are discarded,
    // so a caller gets the whole array or an error. The -1 stands for no inner index.
    forEachElement(found, path, [&](const Member& item, qsizetype index) {
        readers.push_back(elementReader(item, path, index, -1));
    });
    return readers;
}

std::vector<JsonReader> JsonReader::objects(QStringView key) const { return objectsOf(required(key), key); }

std::optional<std::vector<JsonReader>> JsonReader::optionalObjects(QStringView key) const {
    return optionalOf(key, &JsonReader::objectsOf);
}

QStringList JsonReader::strings(QStringView key) const {
    const QString path = pathOf(key);
    QStringList texts;
    forEachElement(required(key), path, [&](const Member& item, qsizetype index) {
        // A null element is refused like any other value that is no string; it is not skipped, so
        // the positions in the result match those in the array.
        if (!item.isString())
            throw JsonError(
                located(QStringLiteral("Expected a string"), QStringLiteral("%1[%2]").arg(path).arg(index)));
        texts.append(item.text());
    });
    return texts;
}

std::vector<std::vector<JsonReader>> JsonReader::objectRows(QStringView key) const {
    const QString path = pathOf(key);
    std::vector<std::vector<JsonReader>> rows;
    forEachElement(required(key), path, [&](const Member& row, qsizetype rowIndex) {
        // The reference stays valid while the cells are added, because `rows` grows only with the
        // next row. An empty row leaves an empty vector, so row numbers match the document. A row
        // that is no array throws from the inner forEachElement.
        std::vector<JsonReader>& cells = rows.emplace_back();
        forEachElement(row, QStringLiteral("%1[%2]").arg(path).arg(rowIndex), [&](const Member& cell, qsizetype index) {
            cells.push_back(elementReader(cell, path, rowIndex, index));
        });
    });
    return rows;
}

JsonNesting scanJsonNesting(QByteArrayView json, int limit) {
    // Counts brackets outside strings in one pass, without recursion, so deep nesting costs no
    // stack. Looking at single bytes is enough, since UTF-8 uses no ASCII byte inside a longer
    // character. "Balanced" says only that the counts even out, not that the text is valid JSON;
    // empty text is balanced too.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char byte : json) {
        if (inString) {
            // The character after a backslash is passed over whatever it is, so in "a\\" the
            // second backslash is spent and the quote ends the string.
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
            // A depth equal to `limit` is still accepted: with a limit of 2, "[[" goes on and the
            // third bracket of "[[[" ends the scan.
            if (++depth > limit)
                return JsonNesting::tooDeep;
            break;
        case ']':
        case '}':
            // A closing bracket without an opening one ends the scan at once. Otherwise "][" would
            // come back to zero and pass as balanced.
            if (--depth < 0)
                return JsonNesting::malformed;
            break;
        default:
            break;
        }
    }
    // An unterminated string is malformed even at depth zero, since brackets after its opening
    // quote were not counted.
    return depth == 0 && !inString ? JsonNesting::balanced : JsonNesting::malformed;
}

} // namespace orvik
