/*
 * Converts SQLite values to and from JSON, with one table of case names serving both directions.
 * `writeJson` looks up the key for the value's kind and nests the payload under it; `toJson` wraps
 * that in a writer of its own. `fromJson` finds the case key first, then reads the payload as that
 * case requires. Both directions must be given the same `NonFiniteReals` mode for infinities and
 * NaN to survive the trip.
 */
#include "OrvikCore/Database/SQLiteValue.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Utf8.h"

#include <array>
#include <cmath>
#include <limits>

namespace orvik {

namespace {

constexpr std::string_view payloadKey = "_0";

struct CaseName {
    SQLiteValue::Kind kind;
    std::string_view key;
};

// These keys are the stored format, so renaming one makes JSON written earlier unreadable. The
// order differs from the enum's, so rows are found by searching, never by using the kind as an
// index.
constexpr std::array<CaseName, 7> caseNames{{
    {SQLiteValue::Kind::Null, "null"},
    {SQLiteValue::Kind::Integer, "integer"},
    {SQLiteValue::Kind::Real, "real"},
    {SQLiteValue::Kind::Text, "text"},
    {SQLiteValue::Kind::Blob, "blob"},
    {SQLiteValue::Kind::LargeText, "largeText"},
    {SQLiteValue::Kind::LargeBlob, "largeBlob"},
}};

std::string_view caseKey(SQLiteValue::Kind kind) {
    for (const auto& name : caseNames)
        if (name.kind == kind)
            return name.key;
    // Reached only if a kind has no row in `caseNames`, which would be undefined behaviour: a new
    // `Kind` needs its row there as well.
    Q_UNREACHABLE();
    return {};
}

QString keyText(std::string_view key) {
    return QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
}

// The three words are matched exactly, case included, and only in `AsStrings` mode. Whatever else
// the payload holds goes to the plain number reader.
double readReal(const JsonReader& payload, SQLiteValue::NonFiniteReals nonFinite) {
    const QString key = keyText(payloadKey);
    if (nonFinite == SQLiteValue::NonFiniteReals::AsStrings) {
        const QJsonValue value = payload.value(key);
        if (value.isString()) {
            const QString word = value.toString();
            if (word == u"Infinity")
                return std::numeric_limits<double>::infinity();
            if (word == u"-Infinity")
                return -std::numeric_limits<double>::infinity();
            if (word == u"NaN")
                return std::numeric_limits<double>::quiet_NaN();
        }
    }
    return payload.number(key);
}

} // namespace

void SQLiteValue::writeJson(CompactJsonWriter& writer, NonFiniteReals nonFinite) const {
    const bool finite = kind_ != Kind::Real || std::isfinite(number_.real);
    // Refused before anything is written, so the writer never holds half a value.
    if (!finite && nonFinite == NonFiniteReals::Refuse)
        throw JsonError(QStringLiteral("Cannot encode a non-finite real number."));

    writer.beginObject();
    writer.key(caseKey(kind_));
    writer.beginObject();
    switch (kind_) {
    // NULL has no payload, so its inner object stays empty: {"null":{}}. Integer 5 becomes
    // {"integer":{"_0":5}}.
    case Kind::Null:
        break;
    case Kind::Integer:
    case Kind::LargeText:
    case Kind::LargeBlob:
        writer.member(payloadKey, number_.integer);
        break;
    case Kind::Real:
        writer.key(payloadKey);
        // NaN has to be tested before the sign: `NaN < 0` is false, so it would otherwise be
        // written as "Infinity".
        if (finite)
            writer.real(number_.real);
        else if (std::isnan(number_.real))
            writer.string(QByteArrayView("NaN"));
        else
            writer.string(QByteArrayView(number_.real < 0 ? "-Infinity" : "Infinity"));
        break;
    case Kind::Text:
        // Text with invalid sequences does not survive a round trip: `fromJson` returns the bytes
        // of U+FFFD in their place, so the result no longer equals the stored value.
        writer.key(payloadKey);
        // JSON text must be UTF-8: each invalid sequence of the stored text is written as U+FFFD.
        if (QByteArrayView(bytes_).isValidUtf8())
            writer.string(QByteArrayView(bytes_));
        else
            writer.string(QStringView(textFromUtf8(bytes_)));
        break;
    case Kind::Blob:
        writer.member(payloadKey, bytes_.toBase64());
        break;
    }
    writer.endObject();
    writer.endObject();
}

QByteArray SQLiteValue::toJson(NonFiniteReals nonFinite) const {
    CompactJsonWriter writer;
    writeJson(writer, nonFinite);
    return writer.take();
}

SQLiteValue SQLiteValue::fromJson(const QJsonValue& json, NonFiniteReals nonFinite) {
    if (!json.isObject())
        throw JsonError(QStringLiteral("Expected an object for a SQLite value."));
    const JsonReader reader(json.toObject());

    // Exactly one known case key; a key holding null still counts as present.
    const CaseName* found = nullptr;
    int count = 0;
    // The loop runs through the whole table instead of stopping at the first hit, so that an
    // object with both "integer" and "text" is counted as 2 and refused. Keys outside the table
    // are not counted.
    for (const auto& name : caseNames) {
        if (reader.has(keyText(name.key))) {
            found = &name;
            ++count;
        }
    }
    if (count != 1)
        throw JsonError(QStringLiteral("Invalid number of keys found, expected one."));

    // Read before the switch, so the NULL case also goes through `objectMember`, in line with the
    // empty object that `writeJson` puts there.
    const JsonReader payload = reader.objectMember(keyText(found->key));
    const QString key = keyText(payloadKey);
    switch (found->kind) {
    case Kind::Null:
        return null();
    case Kind::Integer:
        return integer(payload.integer(key));
    case Kind::Real:
        return real(readReal(payload, nonFinite));
    case Kind::Text:
        return text(payload.string(key).toUtf8());
    case Kind::Blob: {
        // Characters outside Latin-1 become '?', which strict decoding refuses like any other.
        // Qt also accepts unpadded text; standard Base64 needs the padding.
        const QByteArray encoded = payload.string(key).toLatin1();
        // Without the abort option Qt skips characters outside the Base64 alphabet and decodes the
        // rest, so damaged input would yield a different blob instead of an error.
        auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        // The length test catches missing padding: "QQ==" has 4 characters and decodes to one
        // byte, while "QQ" has 2 and is refused.
        if (!decoded || encoded.size() % 4 != 0)
            throw JsonError(QStringLiteral("Expected Base64 data at \"blob._0\"."));
        return blob(std::move(*decoded));
    }
    case Kind::LargeText:
        return largeText(payload.integer(key));
    case Kind::LargeBlob:
        return largeBlob(payload.integer(key));
    }
    Q_UNREACHABLE();
    return {};
}

} // namespace orvik
