#pragma once

#include "OrvikCore/Foundation/Json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <string_view>

namespace orvik {

// The small text rules that the records plugins declare and return share. Sizes are UTF-8 bytes.
namespace pluginItemRules {

// An identifier a plugin gives one of its items: "^[a-z][a-z0-9-]{0,79}$" over the whole text.
bool isItemIdentifier(const QString& text);

// The length of `text` in UTF-8 bytes.
qsizetype utf8Size(QStringView text);

// Empty once white space and line breaks are trimmed from both ends.
bool isBlank(QStringView text);

// A title a plugin gives an item: not blank, and at most `maxBytes` bytes of UTF-8 as given.
bool isTitle(const QString& text, qsizetype maxBytes);

// Exactly the decimal text a signed 64-bit integer prints as: an optional "-", no "+", no leading
// zeros, "0" for zero (never "-0").
bool isCanonicalInt64(QStringView text);

// The compact JSON of one record written by its own writeJson.
template <typename Record>
QByteArray compactJson(const Record& record) {
    CompactJsonWriter writer;
    record.writeJson(writer);
    return writer.take();
}

// The length of that compact JSON, counted without writing it.
template <typename Record>
qsizetype compactJsonSize(const Record& record) {
    CompactJsonWriter writer(CompactJsonWriter::Output::lengthOnly);
    record.writeJson(writer);
    return writer.size();
}

// Writes a key given as text (the writer takes UTF-8 keys).
void writeKey(CompactJsonWriter& writer, const QString& key);

// Writes a map with text keys (QMap<QString, …>) as a JSON object, in the map's order: each key
// as writeKey writes it, each value as CompactJsonWriter::value does.
template <typename Map>
void writeObject(CompactJsonWriter& writer, const Map& map) {
    writer.beginObject();
    for (auto it = map.begin(); it != map.end(); ++it) {
        writeKey(writer, it.key());
        writer.value(it.value());
    }
    writer.endObject();
}

} // namespace pluginItemRules

} // namespace orvik
