/*
 * Reads and writes a job's result as JSON and checks its size limits. Parsing accepts any lengths,
 * so validate has to be called before the result is relied on to be within bounds. All lengths are
 * taken from the UTF-8 form, and every failure ends in the same error.
 */
#include "OrvikCore/Plugins/Package/PluginJobResult.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

namespace orvik {

namespace {

constexpr qsizetype maxTitleBytes = 640;
constexpr qsizetype maxTextBytes = 65536;
constexpr qsizetype maxPairs = 16;
constexpr qsizetype maxKeyBytes = 80;
constexpr qsizetype maxValueBytes = 512;
constexpr qsizetype maxMetadataBytes = 4096;

} // namespace

void PluginJobResult::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("title", title);
    writer.member("text", text);
    writer.key("metadata");
    pluginItemRules::writeObject(writer, metadata);
    writer.endObject();
}

QByteArray PluginJobResult::toJson() const { return pluginItemRules::compactJson(*this); }

PluginJobResult PluginJobResult::fromJson(const JsonReader& reader) {
    PluginJobResult result;
    result.title = reader.string(u"title");
    result.text = reader.string(u"text");
    const JsonReader metadata = reader.objectMember(u"metadata");
    const QStringList keys = metadata.object().keys();
    for (const QString& key : keys) {
        // A null member is an absent optional, which a map of texts cannot hold.
        result.metadata.insert(key, metadata.string(key));
    }
    return result;
}

PluginJobResult PluginJobResult::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

void PluginJobResult::validate() const {
    // Trimming serves only to detect a blank title; the size limit counts the surrounding white
    // space too.
    bool valid = !title.trimmed().isEmpty() && title.toUtf8().size() <= maxTitleBytes
        && text.toUtf8().size() <= maxTextBytes && metadata.size() <= maxPairs;
    // Stops at the first bad pair. An empty value is allowed, an empty key is not.
    for (auto it = metadata.begin(); valid && it != metadata.end(); ++it) {
        const qsizetype keyBytes = it.key().toUtf8().size();
        valid = keyBytes >= 1 && keyBytes <= maxKeyBytes && it.value().toUtf8().size() <= maxValueBytes;
    }
    // The total needs its own limit: 16 pairs of 80 and 512 bytes pass one by one yet hold 9,472
    // bytes, well above 4,096. Quotes, separators and escapes count as well, which is why the JSON
    // form is measured.
    if (valid) {
        try {
            CompactJsonWriter writer(CompactJsonWriter::Output::lengthOnly);
            pluginItemRules::writeObject(writer, metadata);
            valid = writer.size() <= maxMetadataBytes;
        } catch (const JsonError&) {
            valid = false; // text without a JSON form
        }
    }
    if (!valid)
        throw DatabaseError(QStringLiteral("Invalid or oversized job result."), 1);
}

} // namespace orvik
