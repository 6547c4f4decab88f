#pragma once

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace orvik {

// Shared pieces of the records that cross between the application and plugin code: the fixed
// refusal sentences, the one base64 form, the one UTF-8 check and typed reading of JSON members
// beyond what JsonReader offers. Records are read with JsonReader and written with
// CompactJsonWriter.

namespace pluginSentence {
// A plugin value that cannot become an SQLite value.
inline constexpr QStringView invalidTypedParameter = u"Invalid typed query parameter.";
// A "null" value that carries a payload where none is allowed.
inline constexpr QStringView nullWithPayload = u"NULL must omit its payload.";
// A materialization request outside its limits.
inline constexpr QStringView invalidMaterialization = u"Invalid or oversized materialization plan.";
} // namespace pluginSentence

// The program's own refusal (code 1) with one of the sentences above, or another sentence of
// the plugin platform (UTF-8).
DatabaseError pluginRefusal(QStringView sentence);
DatabaseError pluginRefusal(const char* sentence);

// Standard base64 with padding and no line breaks. Decoding is strict: the length is a multiple
// of four, every character is from the standard alphabet, "=" appears only as the last one or
// two characters, and the bits that padding leaves over are zero, so the text is exactly what
// encodePluginBase64 writes for the decoded bytes. The empty text decodes to no bytes.
QByteArray encodePluginBase64(QByteArrayView bytes);
std::optional<QByteArray> decodePluginBase64(QByteArrayView text);

// True when every byte belongs to a strict UTF-8 sequence (no overlong forms, surrogates or
// values above U+10FFFF).
bool isStrictUtf8(QByteArrayView bytes);

// An array member of records, each element an object read by `Record::fromJson(const JsonReader&)`.
template <typename Record>
QList<Record> recordListMember(const JsonReader& reader, QStringView key) {
    QList<Record> records;
    const std::vector<JsonReader> elements = reader.objects(key);
    records.reserve(static_cast<qsizetype>(elements.size()));
    for (const JsonReader& element : elements)
        records.append(Record::fromJson(element));
    return records;
}

template <typename Record>
std::optional<QList<Record>> optionalRecordListMember(const JsonReader& reader, QStringView key) {
    if (!reader.contains(key))
        return std::nullopt;
    return recordListMember<Record>(reader, key);
}

} // namespace orvik
