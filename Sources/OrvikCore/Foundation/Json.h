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

// Strict typed reading of a JSON object: a member of the wrong type fails; absent and null
// optional members read as absent; unknown keys are ignored; integers are exact in 64 bits.
class JsonReader {
public:
    explicit JsonReader(QJsonObject object, QString path = {});
    // Parses text whose top level must be an object.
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

    // Exact 64-bit reading of one JSON value; fails on fractions and out-of-range numbers.
    static std::int64_t integerValue(const QJsonValue& value, const QString& path);

private:
    QJsonValue required(QStringView key) const;
    QJsonValue optional(QStringView key) const; // Undefined when absent or null
    QString pathOf(QStringView key) const;

    QJsonObject object_;
    QString path_;
};

} // namespace orvik
