#include "OrvikCore/Plugins/Package/PluginMessages.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

namespace orvik {

namespace {

void writeOptionalString(CompactJsonWriter& writer, const char* key, const std::optional<QString>& text) {
    if (!text)
        return;
    writer.key(key);
    writer.string(QStringView(*text));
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

} // namespace

QString firstCharacters(const QString& text, qsizetype count) { return firstGraphemes(text, count); }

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
    if (fields) {
        writer.key("fields");
        writeInspectorValues(writer, *fields);
    }
    writer.endObject();
}

QByteArray PluginRequest::toJson() const { return pluginItemRules::compactJson(*this); }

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
    if (const std::optional<JsonReader> fields = reader.optionalObject(u"fields"))
        request.fields = inspectorValuesFromJson(*fields);
    return request;
}

PluginRequest PluginRequest::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Reply

void PluginReply::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writeOptionalList(writer, "jobs", jobs);
    writeOptionalList(writer, "jobMutations", jobMutations);
    writeOptionalRecord(writer, "jobMaterialization", jobMaterialization);
    writeOptionalRecord(writer, "jobResult", jobResult);
    writeOptionalList(writer, "commands", commands);
    writeOptionalList(writer, "previewers", previewers);
    writeOptionalList(writer, "exporters", exporters);
    writeOptionalString(writer, "exportedText", exportedText);
    writeOptionalList(writer, "importers", importers);
    writeOptionalRecord(writer, "imported", imported);
    writeOptionalList(writer, "databaseActions", databaseActions);
    writeOptionalList(writer, "tableActions", tableActions);
    writeOptionalList(writer, "templates", templates);
    writeOptionalList(writer, "apps", apps);
    writeOptionalList(writer, "workspaces", workspaces);
    writeOptionalList(writer, "inspectors", inspectors);
    writeOptionalRecord(writer, "inspection", inspection);
    writeOptionalRecord(writer, "output", output);
    writeOptionalString(writer, "error", error);
    writer.endObject();
}

QByteArray PluginReply::toJson() const { return pluginItemRules::compactJson(*this); }

PluginReply PluginReply::fromJson(const JsonReader& reader) {
    PluginReply reply;
    reply.jobs = optionalRecordListMember<PluginJob>(reader, u"jobs");
    reply.jobMutations = optionalRecordListMember<PluginMutation>(reader, u"jobMutations");
    if (const std::optional<JsonReader> materialization = reader.optionalObject(u"jobMaterialization"))
        reply.jobMaterialization = PluginMaterialization::fromJson(*materialization);
    if (const std::optional<JsonReader> result = reader.optionalObject(u"jobResult"))
        reply.jobResult = PluginJobResult::fromJson(*result);
    reply.commands = optionalRecordListMember<PluginCommand>(reader, u"commands");
    reply.previewers = optionalRecordListMember<PluginPreviewer>(reader, u"previewers");
    reply.exporters = optionalRecordListMember<PluginExporter>(reader, u"exporters");
    reply.exportedText = reader.optionalString(u"exportedText");
    reply.importers = optionalRecordListMember<PluginImporter>(reader, u"importers");
    if (const std::optional<JsonReader> imported = reader.optionalObject(u"imported"))
        reply.imported = PluginQueryResult::fromJson(*imported);
    reply.databaseActions = optionalRecordListMember<PluginCommand>(reader, u"databaseActions");
    reply.tableActions = optionalRecordListMember<PluginCommand>(reader, u"tableActions");
    reply.templates = optionalRecordListMember<PluginTemplate>(reader, u"templates");
    reply.apps = optionalRecordListMember<PluginApp>(reader, u"apps");
    reply.workspaces = optionalRecordListMember<PluginWorkspace>(reader, u"workspaces");
    reply.inspectors = optionalRecordListMember<PluginInspector>(reader, u"inspectors");
    if (const std::optional<JsonReader> inspection = reader.optionalObject(u"inspection"))
        reply.inspection = PluginInspection::fromJson(*inspection);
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

QByteArray PluginDatabaseResponse::toJson() const { return pluginItemRules::compactJson(*this); }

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
