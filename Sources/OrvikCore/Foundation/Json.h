#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QException>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvik {

// A JSON value that could not be written or read as expected.
class JsonError : public QException {
public:
    explicit JsonError(QString description);
    const QString& description() const noexcept { return description_; }
    const char* what() const noexcept override;
    void raise() const override { throw *this; }
    JsonError* clone() const override { return new JsonError(*this); }

private:
    QString description_;
    QByteArray whatText_;
};

// Streams compact JSON in the order it is written. Used wherever a byte budget or a digest
// depends on the exact bytes: no white space, "/" escaped as "\/", reals in the shortest
// round-trip form.
class CompactJsonWriter {
public:
    // `lengthOnly` counts the bytes that would be written and keeps none: a budget is measured
    // without building the text.
    enum class Output { bytes, lengthOnly };
    explicit CompactJsonWriter(Output output = Output::bytes);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);
    void string(QByteArrayView utf8);
    void string(QStringView text);
    void integer(std::int64_t value);
    void real(double value); // throws JsonError for a non-finite value
    void boolean(bool value);
    void null();

    // One member: its key, then `value` as value() writes it.
    template <typename Value>
    void member(std::string_view name, const Value& value) {
        key(name);
        this->value(value);
    }
    // The member when `value` holds one; nothing at all (not even the key) when it holds none.
    template <typename Value>
    void optionalMember(std::string_view name, const std::optional<Value>& value) {
        if (value)
            member(name, *value);
    }
    // A value by its type: text (QString, QStringView) and UTF-8 bytes (QByteArray) as a string,
    // bool as a boolean, other integers as an integer, floating point as a real; a record writes
    // itself (`writeJson(CompactJsonWriter&)`); any other list (QStringList among them) is an
    // array of its elements, each written so (a map is not: its members are written one by one).
    template <typename Value>
    void value(const Value& value);

    const QByteArray& bytes() const noexcept { return out_; }
    qsizetype size() const noexcept; // bytes written or counted so far
    QByteArray take();

private:
    void beforeValue();
    void put(char c);
    void put(std::string_view text);
    void putEscaped(QByteArrayView utf8);
    bool lengthOnly_ = false;
    qsizetype length_ = 0;
    QByteArray out_;
    std::vector<bool> first_; // per open container: nothing written in it yet
    bool afterKey_ = false;
};

template <typename Value>
void CompactJsonWriter::value(const Value& value) {
    if constexpr (std::is_same_v<Value, QString> || std::is_same_v<Value, QStringView>) {
        string(QStringView(value));
    } else if constexpr (std::is_same_v<Value, QByteArray>) {
        string(QByteArrayView(value));
    } else if constexpr (std::is_same_v<Value, bool>) {
        boolean(value);
    } else if constexpr (std::is_integral_v<Value>) {
        static_assert(std::is_signed_v<Value> || sizeof(Value) < sizeof(std::int64_t), "beyond a 64-bit integer");
        integer(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<Value>) {
        real(static_cast<double>(value));
    } else if constexpr (requires(CompactJsonWriter& writer) { value.writeJson(writer); }) {
        value.writeJson(*this);
    } else {
        static_assert(!requires { typename Value::key_type; }, "a map is written member by member");
        using Element = std::remove_cvref_t<decltype(*std::begin(value))>;
        static_assert(!std::is_same_v<Element, char> && !std::is_same_v<Element, QChar> &&
                          !std::is_same_v<Element, char16_t>,
                      "text of this type is written with string()");
        beginArray();
        for (const auto& element : value)
            this->value(element);
        endArray();
    }
}

// Pretty JSON with keys sorted, two-space indentation and " : " between key and value.
QByteArray prettySortedJson(const QJsonValue& value);

// One pass over JSON text that checks only its brackets: how deep they nest (strings and their
// escapes skipped) and whether each closes one that is open, with none left open at the end.
// Stops at the first bracket past `limit` levels or the first one closing nothing.
enum class JsonNesting { balanced, tooDeep, malformed };
JsonNesting scanJsonNesting(QByteArrayView json, int limit);

// Strict typed reading of a JSON object: a member of the wrong type fails; absent and null optional
// members read as absent; unknown keys are ignored; integers are exact in 64 bits. A reader of a
// parsed document reads straight from the parsed text, and an integer there is read only from an
// integer literal: a real literal such as 2.0 or 1e3 is not an integer. Values handed out as Qt
// values (object(), value(), array()) keep only what Qt keeps, which may store a whole real as the
// integer it equals; a reader made from a Qt object, and integerValue, then read it as that
// integer. Error sentences name the path of the member, built only when one fails.
class JsonReader {
public:
    explicit JsonReader(QJsonObject object, QString path = {});
    // Parses strict JSON whose top level must be an object. Refused: anything outside the JSON
    // grammar (".5", "01", "1.", NaN, trailing text), invalid UTF-8, a raw control character or a
    // lone surrogate in a string, a key that appears twice in one object, a leading byte-order
    // mark, nesting deeper than 1,024 levels, and reals beyond the range of a double. An integer
    // literal outside 64 bits is read only as a real.
    static JsonReader parse(QByteArrayView text);
    // Parses strict JSON, as `parse` does, whose top level must be an array of objects: one reader
    // per element, in order, each naming its place "[index]".
    static std::vector<JsonReader> parseObjects(QByteArrayView text);

    QJsonObject object() const;
    qsizetype size() const;                  // members, null ones included
    bool has(QStringView key) const;         // present, even when null
    bool contains(QStringView key) const;    // present and not null
    QJsonValue value(QStringView key) const; // Undefined when absent

    QString string(QStringView key) const;
    std::optional<QString> optionalString(QStringView key) const;
    // A string member as its UTF-8 bytes.
    std::optional<QByteArray> optionalUtf8(QStringView key) const;
    std::int64_t integer(QStringView key) const;
    std::optional<std::int64_t> optionalInteger(QStringView key) const;
    double number(QStringView key) const;
    std::optional<double> optionalNumber(QStringView key) const;
    bool boolean(QStringView key) const;
    std::optional<bool> optionalBoolean(QStringView key) const;
    JsonReader objectMember(QStringView key) const;
    std::optional<JsonReader> optionalObject(QStringView key) const;
    QJsonArray array(QStringView key) const;
    std::optional<QJsonArray> optionalArray(QStringView key) const;
    // An array whose elements must all be objects, each read as a member object is. Element paths
    // read "key[index]".
    std::vector<JsonReader> objects(QStringView key) const;
    std::optional<std::vector<JsonReader>> optionalObjects(QStringView key) const;
    // An array whose elements must all be strings.
    QStringList strings(QStringView key) const;
    // An array of arrays of objects (rows of records); cell paths read "key[row][cell]".
    std::vector<std::vector<JsonReader>> objectRows(QStringView key) const;
    // The path that errors name for the member `key` of this object.
    QString pathOf(QStringView key) const;

    // Exact 64-bit reading of one JSON value that Qt stores as an integer; fails on fractions,
    // out-of-range numbers and other values Qt keeps as doubles.
    static std::int64_t integerValue(const QJsonValue& value, const QString& path);

private:
    struct Document;
    struct Member;
    static std::shared_ptr<Document> parsedDocument(QByteArrayView text);
    JsonReader inDocument(const void* node, QString path, qsizetype index, qsizetype innerIndex) const;
    QString path() const;
    Member member(QStringView key) const;
    Member required(QStringView key) const;
    std::optional<Member> optional(QStringView key) const; // nothing when absent or null
    template <typename Value>
    std::optional<Value> optionalOf(QStringView key, Value (JsonReader::*read)(const Member&, QStringView) const) const;
    QString stringOf(const Member& found, QStringView key) const;
    double numberOf(const Member& found, QStringView key) const;
    std::int64_t integerOf(const Member& found, QStringView key) const;
    bool booleanOf(const Member& found, QStringView key) const;
    JsonReader objectOf(const Member& found, QStringView key) const;
    QJsonArray arrayOf(const Member& found, QStringView key) const;
    std::vector<JsonReader> objectsOf(const Member& found, QStringView key) const;
    // Visits each element of an array member; `path` names the member when it is no array.
    void forEachElement(const Member& found, const QString& path,
                        const std::function<void(const Member&, qsizetype)>& visit) const;
    // The reader of an object element (at [index], or [index][innerIndex] in a row).
    JsonReader elementReader(const Member& item, const QString& arrayPath, qsizetype index, qsizetype innerIndex) const;

    QJsonObject object_;                       // a reader made from a Qt object
    std::shared_ptr<const Document> document_; // a reader of a parsed document
    alignas(8) unsigned char node_[16] = {};   // where its object lies in the document
    QString path_;
    qsizetype index_ = -1;      // element index after the path, if any
    qsizetype innerIndex_ = -1; // and a second one, for a cell of a row
};

} // namespace orvik
