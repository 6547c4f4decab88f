/*
 * Translates an edit-history entry into one compact JSON object and back, checking neither lengths
 * nor jsonLimit. The two functions must agree on key names and on which members may be absent, so
 * a field added to one needs its counterpart in the other.
 */
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"

#include "OrvikCore/Foundation/Json.h"

namespace orvik {

QByteArray PluginHistoryEntry::toJson() const {
    CompactJsonWriter writer;
    writer.beginObject();
    writer.member("id", canonicalUuid(id));
    writer.member("plugin", plugin);
    writer.member("operation", operation);
    writer.member("sourcePath", sourcePath);
    writer.optionalMember("sourceIdentity", sourceIdentity);
    writer.member("started", secondsSinceReferenceDate(started));
    // Without a finish time the key is left out, and fromJson() then leaves `finished` empty.
    if (finished)
        writer.member("finished", secondsSinceReferenceDate(*finished));
    writer.member("outcome", outcome);
    writer.optionalMember("changedRows", changedRows);
    writer.optionalMember("snapshot", snapshot);
    writer.member("sequence", sequence);
    writer.endObject();
    return writer.take();
}

PluginHistoryEntry PluginHistoryEntry::fromJson(QByteArrayView json) {
    const JsonReader reader = JsonReader::parse(json);
    PluginHistoryEntry entry;
    entry.id = uuidFromCanonicalText(reader.string(u"id"), "id");
    entry.plugin = reader.string(u"plugin");
    entry.operation = reader.string(u"operation");
    entry.sourcePath = reader.string(u"sourcePath");
    entry.sourceIdentity = reader.optionalString(u"sourceIdentity");
    // The number counts seconds from the start of 2001 in UTC, so 86400 reads back as 2001-01-02
    // 00:00 UTC.
    entry.started = dateFromReferenceSeconds(reader.number(u"started"), "started");
    if (const std::optional<double> finished = reader.optionalNumber(u"finished"))
        entry.finished = dateFromReferenceSeconds(*finished, "finished");
    entry.outcome = reader.string(u"outcome");
    entry.changedRows = reader.optionalInteger(u"changedRows");
    // An entry written without a snapshot has no such key and keeps the empty optional.
    if (const std::optional<JsonReader> snapshot = reader.optionalObject(u"snapshot"))
        entry.snapshot = Snapshot::fromJson(*snapshot);
    entry.sequence = reader.integer(u"sequence");
    return entry;
}

} // namespace orvik
