#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"

#include "OrvikCore/Foundation/Json.h"

namespace orvik {

QByteArray PluginHistoryEntry::toJson() const {
    CompactJsonWriter writer;
    writer.beginObject();
    writer.key("id");
    writer.string(canonicalUuid(id));
    writer.key("plugin");
    writer.string(plugin);
    writer.key("operation");
    writer.string(operation);
    writer.key("sourcePath");
    writer.string(sourcePath);
    if (sourceIdentity) {
        writer.key("sourceIdentity");
        writer.string(*sourceIdentity);
    }
    writer.key("started");
    writer.real(secondsSinceReferenceDate(started));
    if (finished) {
        writer.key("finished");
        writer.real(secondsSinceReferenceDate(*finished));
    }
    writer.key("outcome");
    writer.string(outcome);
    if (changedRows) {
        writer.key("changedRows");
        writer.integer(*changedRows);
    }
    if (snapshot) {
        writer.key("snapshot");
        snapshot->writeJson(writer);
    }
    writer.key("sequence");
    writer.integer(sequence);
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
    entry.started = dateFromReferenceSeconds(reader.number(u"started"), "started");
    if (const std::optional<double> finished = reader.optionalNumber(u"finished"))
        entry.finished = dateFromReferenceSeconds(*finished, "finished");
    entry.outcome = reader.string(u"outcome");
    entry.changedRows = reader.optionalInteger(u"changedRows");
    if (const std::optional<JsonReader> snapshot = reader.optionalObject(u"snapshot"))
        entry.snapshot = Snapshot::fromJson(*snapshot);
    entry.sequence = reader.integer(u"sequence");
    return entry;
}

} // namespace orvik
