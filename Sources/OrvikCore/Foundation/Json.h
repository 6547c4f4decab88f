#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QException>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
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

    const QByteArray& bytes() const noexcept { return out_; }
    QByteArray take();

private:
    void beforeValue();
    QByteArray out_;
    std::vector<bool> first_; // per open container: nothing written in it yet
    bool afterKey_ = false;
};

// Pretty JSON with keys sorted, two-space indentation and " : " between key and value.
QByteArray prettySortedJson(const QJsonValue& value);

// One pass over JSON text that checks only its brackets: how deep they nest (strings and their
// escapes skipped) and whether each closes one that is open, with none left open at the end.
// Stops at the first bracket past `limit` levels or the first one closing nothing.
enum class JsonNesting { balanced, tooDeep, malformed };
JsonNesting scanJsonNesting(QByteArrayView json, int limit);

// The members of a parsed object that hold whole real literals, which Qt may store as integers.
struct JsonRealLiterals;

// Strict typed reading of a JSON object: a member of the wrong type fails; absent and null
// optional members read as absent; unknown keys are ignored; integers are exact in 64 bits.
// Through a parsed reader and the readers of its object members, an integer is read only from an
// integer literal: a real literal such as 2.0 or 1e3 is not an integer. Values handed out as Qt
// values (object(), array()) keep only what Qt keeps, which may store a whole real as the integer
// it equals; integerValue then reads it as that integer.
class JsonReader {
public:
    explicit JsonReader(QJsonObject object, QString path = {});
    // Parses strict JSON whose top level must be an object. Refused: anything outside the JSON
    // grammar (".5", "01", "1.", NaN, trailing text), invalid UTF-8, a raw control character or a
    // lone surrogate in a string, a key that appears twice in one object, a leading byte-order
    // mark, nesting deeper than 1,024 levels, and reals beyond the range of a double. An integer
    // literal outside 64 bits is read only as a real.
    static JsonReader parse(QByteArrayView text);

    const QJsonObject& object() const noexcept { return object_; }
    bool contains(QStringView key) const; // present and not null

    QString string(QStringView key) const;
    std::optional<QString> optionalString(QStringView key) const;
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
    // An array whose elements must all be objects, each read as a member object is: an integer in
    // them is read only from an integer literal. Element paths read "key[index]".
    std::vector<JsonReader> objects(QStringView key) const;
    std::optional<std::vector<JsonReader>> optionalObjects(QStringView key) const;
    // The path that errors name for the member `key` of this object.
    QString pathOf(QStringView key) const;

    // Exact 64-bit reading of one JSON value that Qt stores as an integer; fails on fractions,
    // out-of-range numbers and other values Qt keeps as doubles.
    static std::int64_t integerValue(const QJsonValue& value, const QString& path);

private:
    JsonReader(QJsonObject object, QString path, std::shared_ptr<const JsonRealLiterals> reals);
    QJsonValue required(QStringView key) const;
    QJsonValue optional(QStringView key) const; // Undefined when absent or null
    std::vector<JsonReader> objectsIn(QStringView key, const QJsonArray& array) const;
    std::int64_t integerMember(QStringView key, const QJsonValue& value) const;
    std::shared_ptr<const JsonRealLiterals> realsOf(QStringView key) const;

    QJsonObject object_;
    QString path_;
    std::shared_ptr<const JsonRealLiterals> reals_; // null unless parsed with whole real literals
};

} // namespace orvik
