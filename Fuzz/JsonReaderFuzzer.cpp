// Feeds arbitrary bytes to JsonReader::parse. A parsed document must be read by every typed
// accessor without anything but JsonError escaping, the same as a reader of the Qt object it
// converts to (integers aside), must hold what Qt's own parser makes of the same bytes whenever
// Qt accepts them too, and must read back the same from its pretty form.

#include "FuzzSupport.h"

#include "OrvikCore/Foundation/Json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaType>
#include <QVariant>

#include <cstddef>
#include <cstdint>

using namespace orvik;
using orvik::fuzz::require;

namespace {

bool storedAsInteger(const QJsonValue& value) { return value.toVariant().metaType().id() == QMetaType::LongLong; }

// The same JSON value. Qt compares objects and arrays by how numbers are stored, and stores a
// whole real as an integer or a double depending on how it was made; numbers compare by value.
bool same(const QJsonValue& a, const QJsonValue& b) {
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case QJsonValue::Double:
        if (storedAsInteger(a) && storedAsInteger(b))
            return a.toInteger() == b.toInteger();
        return a.toDouble() == b.toDouble();
    case QJsonValue::Array: {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i]))
                return false;
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        if (x.size() != y.size())
            return false;
        for (auto it = x.begin(); it != x.end(); ++it) {
            const auto other = y.constFind(it.key());
            if (other == y.constEnd() || !same(it.value(), other.value()))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

// Qt's parser drops a U+FEFF that starts a key or a string; such documents are not compared.
bool holdsFeff(const QJsonValue& value) {
    constexpr QChar feff(0xFEFF);
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().contains(feff);
    case QJsonValue::Array:
        for (const QJsonValue item : value.toArray())
            if (holdsFeff(item))
                return true;
        return false;
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            if (it.key().contains(feff) || holdsFeff(it.value()))
                return true;
        return false;
    }
    default:
        return false;
    }
}

template <typename F>
void tolerate(F&& read) {
    try {
        read();
    } catch (const JsonError&) {
    }
}

// What one accessor gives: its value spelled out, or its error.
template <typename F>
QString outcome(F&& read) {
    try {
        return read();
    } catch (const JsonError& error) {
        return QStringLiteral("error: ") + error.description();
    }
}

// A parsed reader reads each member as a reader made from the Qt object it converts to, except
// for integers: there a whole real literal is refused, which Qt keeps as an integer.
void compareWithQtObject(const JsonReader& parsed, const QString& key) {
    const JsonReader qt(parsed.object());
    const auto both = [&](auto read, const char* what) {
        require(outcome([&] { return read(parsed); }) == outcome([&] { return read(qt); }),
                what);
    };
    both([&](const JsonReader& r) { return r.string(key); }, "string() reads otherwise from Qt's object");
    both([&](const JsonReader& r) { return QString::fromUtf8(r.optionalUtf8(key).value_or("(absent)")); },
         "optionalUtf8() reads otherwise from Qt's object");
    both([&](const JsonReader& r) { return QString::number(r.number(key), 'g', 17); },
         "number() reads otherwise from Qt's object");
    both([&](const JsonReader& r) { return r.boolean(key) ? QStringLiteral("true") : QStringLiteral("false"); },
         "boolean() reads otherwise from Qt's object");
    both([&](const JsonReader& r) { return QString::fromUtf8(prettySortedJson(r.array(key))); },
         "array() reads otherwise from Qt's object");
    both([&](const JsonReader& r) { return r.strings(key).join(u'\n'); }, "strings() reads otherwise from Qt's object");
    both([&](const JsonReader& r) { return QString::number(r.objects(key).size()); },
         "objects() reads otherwise from Qt's object");
    both([&](const JsonReader& r) { return QString::number(r.objectRows(key).size()); },
         "objectRows() reads otherwise from Qt's object");
    both([&](const JsonReader& r) { return r.value(key).isUndefined() ? QStringLiteral("undefined") : QString(); },
         "value() finds otherwise in Qt's object");
    require(parsed.has(key) == qt.has(key) && parsed.size() == qt.size(), "has() or size() differ from Qt's object");
    tolerate([&] {
        const std::int64_t value = parsed.integer(key);
        require(qt.integer(key) == value, "an integer reads otherwise from Qt's object");
    });
}

// Error paths name where a reader lies, so only the top level is compared with a Qt object.
void readAll(const JsonReader& reader, bool topLevel) {
    const QJsonObject& object = reader.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        require(reader.contains(key) == !it.value().isNull(), "contains() disagrees with the object");
        if (topLevel)
            compareWithQtObject(reader, key);
        tolerate([&] { reader.string(key); });
        tolerate([&] { reader.optionalString(key); });
        tolerate([&] { reader.number(key); });
        tolerate([&] { reader.optionalNumber(key); });
        tolerate([&] { reader.boolean(key); });
        tolerate([&] { reader.optionalBoolean(key); });
        tolerate([&] { reader.array(key); });
        tolerate([&] { reader.optionalArray(key); });
        tolerate([&] {
            const std::int64_t value = reader.integer(key);
            require(reader.optionalInteger(key) == value, "integer() and optionalInteger() differ");
            require(JsonReader::integerValue(it.value(), key) == value, "an integer member reads otherwise as a value");
            require(reader.number(key) == static_cast<double>(value), "an integer reads as another number");
        });
        tolerate([&] {
            if (std::optional<JsonReader> inner = reader.optionalObject(key))
                readAll(*inner, false);
        });
        tolerate([&] {
            for (const std::vector<JsonReader>& row : reader.objectRows(key))
                for (const JsonReader& cell : row)
                    readAll(cell, false);
        });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::optional<JsonReader> reader;
    try {
        reader.emplace(JsonReader::parse(text));
    } catch (const JsonError&) {
        return 0;
    }
    readAll(*reader, true);

    QJsonParseError error{};
    const QJsonDocument qt = QJsonDocument::fromJson(text.toByteArray(), &error);
    if (error.error == QJsonParseError::NoError && !holdsFeff(reader->object()))
        require(qt.isObject() && same(qt.object(), reader->object()), "Qt reads the same text otherwise");

    const QByteArray pretty = prettySortedJson(reader->object());
    try {
        require(same(JsonReader::parse(pretty).object(), reader->object()), "the pretty form reads back otherwise");
    } catch (const JsonError&) {
        require(false, "the pretty form of a parsed document is refused");
    }
    return 0;
}
