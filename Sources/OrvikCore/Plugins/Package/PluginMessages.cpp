#include "OrvikCore/Plugins/Package/PluginMessages.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

namespace orvik {

namespace {

template <typename Record>
QByteArray compact(const Record& record) {
    CompactJsonWriter writer;
    record.writeJson(writer);
    return writer.take();
}

void writeOptionalString(CompactJsonWriter& writer, const char* key, const std::optional<QString>& text) {
    if (!text)
        return;
    writer.key(key);
    writer.string(QStringView(*text));
}

template <typename Value>
void writeOptionalJson(CompactJsonWriter& writer, const char* key, const std::optional<Value>& value) {
    if (!value)
        return;
    writer.key(key);
    writeJsonValue(writer, *value);
}

template <typename Record>
void writeOptionalRecord(CompactJsonWriter& writer, const char* key, const std::optional<Record>& record) {
    if (!record)
        return;
    writer.key(key);
    record->writeJson(writer);
}

template <typename Record>
void writeOptionalList(CompactJsonWriter& writer, const char* key, const std::optional<QList<Record>>& records) {
    if (!records)
        return;
    writer.key(key);
    writer.beginArray();
    for (const Record& record : *records)
        record.writeJson(writer);
    writer.endArray();
}

void writeBoolean(CompactJsonWriter& writer, const char* key, bool value) {
    writer.key(key);
    writer.boolean(value);
}

std::optional<QJsonObject> optionalRawObject(const JsonReader& reader, QStringView key) {
    if (const std::optional<JsonReader> member = reader.optionalObject(key))
        return member->object();
    return std::nullopt;
}

} // namespace

QString firstCharacters(const QString& text, qsizetype count) { return firstGraphemes(text, count); }

// MARK: - Job result

void PluginJobResult::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("title");
    writer.string(QStringView(title));
    writer.key("text");
    writer.string(QStringView(text));
    writer.key("metadata");
    writer.beginObject();
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
        const QByteArray key = it.key().toUtf8();
        writer.key(std::string_view(key.constData(), static_cast<std::size_t>(key.size())));
        writer.string(QStringView(it.value()));
    }
    writer.endObject();
    writer.endObject();
}

QByteArray PluginJobResult::toJson() const { return compact(*this); }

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

// MARK: - Request

void PluginRequest::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writeBoolean(writer, "requiresIsolation", requiresIsolation);
    writeBoolean(writer, "eventsAvailable", eventsAvailable);
    writeBoolean(writer, "storageAvailable", storageAvailable);
    writeOptionalString(writer, "job", job);
    writer.key("source");
    writer.string(QStringView(source));
    writeOptionalString(writer, "command", command);
    writer.key("context");
    context.writeJson(writer);
    writeBoolean(writer, "databaseAvailable", databaseAvailable);
    writeOptionalString(writer, "previewer", previewer);
    writeOptionalRecord(writer, "preview", preview);
    writeOptionalString(writer, "exporter", exporter);
    writeOptionalRecord(writer, "exportData", exportData);
    writeOptionalString(writer, "importer", importer);
    writeOptionalString(writer, "importText", importText);
    writeOptionalString(writer, "databaseAction", databaseAction);
    writeOptionalString(writer, "tableAction", tableAction);
    writeOptionalString(writer, "tableName", tableName);
    writeOptionalString(writer, "inspector", inspector);
    writeOptionalJson(writer, "fields", fields);
    writer.endObject();
}

QByteArray PluginRequest::toJson() const { return compact(*this); }

PluginRequest PluginRequest::fromJson(const JsonReader& reader) {
    PluginRequest request;
    request.requiresIsolation = reader.boolean(u"requiresIsolation");
    request.eventsAvailable = reader.boolean(u"eventsAvailable");
    request.storageAvailable = reader.boolean(u"storageAvailable");
    request.job = reader.optionalString(u"job");
    request.source = reader.string(u"source");
    request.command = reader.optionalString(u"command");
    request.context = PluginContext::fromJson(reader.objectMember(u"context"));
    request.databaseAvailable = reader.boolean(u"databaseAvailable");
    request.previewer = reader.optionalString(u"previewer");
    if (const std::optional<JsonReader> preview = reader.optionalObject(u"preview"))
        request.preview = PluginPreviewInput::fromJson(*preview);
    request.exporter = reader.optionalString(u"exporter");
    if (const std::optional<JsonReader> data = reader.optionalObject(u"exportData"))
        request.exportData = PluginQueryResult::fromJson(*data);
    request.importer = reader.optionalString(u"importer");
    request.importText = reader.optionalString(u"importText");
    request.databaseAction = reader.optionalString(u"databaseAction");
    request.tableAction = reader.optionalString(u"tableAction");
    request.tableName = reader.optionalString(u"tableName");
    request.inspector = reader.optionalString(u"inspector");
    request.fields = optionalRawObject(reader, u"fields");
    return request;
}

PluginRequest PluginRequest::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Reply

void PluginReply::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writeOptionalJson(writer, "jobs", jobs);
    writeOptionalList(writer, "jobMutations", jobMutations);
    writeOptionalRecord(writer, "jobMaterialization", jobMaterialization);
    writeOptionalRecord(writer, "jobResult", jobResult);
    writeOptionalList(writer, "commands", commands);
    writeOptionalList(writer, "previewers", previewers);
    writeOptionalJson(writer, "exporters", exporters);
    writeOptionalString(writer, "exportedText", exportedText);
    writeOptionalJson(writer, "importers", importers);
    writeOptionalRecord(writer, "imported", imported);
    writeOptionalList(writer, "databaseActions", databaseActions);
    writeOptionalList(writer, "tableActions", tableActions);
    writeOptionalJson(writer, "templates", templates);
    writeOptionalJson(writer, "apps", apps);
    writeOptionalJson(writer, "workspaces", workspaces);
    writeOptionalJson(writer, "inspectors", inspectors);
    writeOptionalJson(writer, "inspection", inspection);
    writeOptionalRecord(writer, "output", output);
    writeOptionalString(writer, "error", error);
    writer.endObject();
}

QByteArray PluginReply::toJson() const { return compact(*this); }

PluginReply PluginReply::fromJson(const JsonReader& reader) {
    PluginReply reply;
    reply.jobs = reader.optionalArray(u"jobs");
    reply.jobMutations = optionalRecordListMember<PluginMutation>(reader, u"jobMutations");
    if (const std::optional<JsonReader> materialization = reader.optionalObject(u"jobMaterialization"))
        reply.jobMaterialization = PluginMaterialization::fromJson(*materialization);
    if (const std::optional<JsonReader> result = reader.optionalObject(u"jobResult"))
        reply.jobResult = PluginJobResult::fromJson(*result);
    reply.commands = optionalRecordListMember<PluginCommand>(reader, u"commands");
    reply.previewers = optionalRecordListMember<PluginPreviewer>(reader, u"previewers");
    reply.exporters = reader.optionalArray(u"exporters");
    reply.exportedText = reader.optionalString(u"exportedText");
    reply.importers = reader.optionalArray(u"importers");
    if (const std::optional<JsonReader> imported = reader.optionalObject(u"imported"))
        reply.imported = PluginQueryResult::fromJson(*imported);
    reply.databaseActions = optionalRecordListMember<PluginCommand>(reader, u"databaseActions");
    reply.tableActions = optionalRecordListMember<PluginCommand>(reader, u"tableActions");
    reply.templates = reader.optionalArray(u"templates");
    reply.apps = reader.optionalArray(u"apps");
    reply.workspaces = reader.optionalArray(u"workspaces");
    reply.inspectors = reader.optionalArray(u"inspectors");
    reply.inspection = optionalRawObject(reader, u"inspection");
    if (const std::optional<JsonReader> output = reader.optionalObject(u"output"))
        reply.output = PluginOutput::fromJson(*output);
    reply.error = reader.optionalString(u"error");
    return reply;
}

PluginReply PluginReply::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Database response

PluginDatabaseResponse PluginDatabaseResponse::success(PluginQueryResult result) {
    PluginDatabaseResponse response;
    response.result = std::move(result);
    return response;
}

PluginDatabaseResponse PluginDatabaseResponse::failure(const QString& description) {
    PluginDatabaseResponse response;
    response.error = firstCharacters(description, errorCharacterLimit);
    return response;
}

void PluginDatabaseResponse::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writeOptionalRecord(writer, "result", result);
    writeOptionalString(writer, "error", error);
    writer.endObject();
}

QByteArray PluginDatabaseResponse::toJson() const { return compact(*this); }

PluginDatabaseResponse PluginDatabaseResponse::fromJson(const JsonReader& reader) {
    PluginDatabaseResponse response;
    if (const std::optional<JsonReader> result = reader.optionalObject(u"result"))
        response.result = PluginQueryResult::fromJson(*result);
    response.error = reader.optionalString(u"error");
    return response;
}

PluginDatabaseResponse PluginDatabaseResponse::fromJson(QByteArrayView text) {
    return fromJson(JsonReader::parse(text));
}

} // namespace orvik
