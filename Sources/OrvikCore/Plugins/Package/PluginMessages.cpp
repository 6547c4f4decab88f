/*
 * Converts the three message bodies exchanged with the plugin runner, the request, the final reply
 * and the database response, between records and compact JSON. Writing goes from toJson() through
 * the shared compactJson helper to writeJson; reading parses the text once and hands the reader to
 * the other fromJson overload, which passes nested objects on to their own record's reader. An
 * error thrown by a nested reader leaves fromJson before anything is returned, so a caller never
 * gets a half-filled record. Each writeJson and its fromJson must name the same keys, or a member
 * is lost on the way.
 */
#include "OrvikCore/Plugins/Package/PluginMessages.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

namespace orvik {

// Counts grapheme clusters rather than UTF-16 units: "e" followed by a combining accent is one
// character here, so both are kept or both dropped.
QString firstCharacters(const QString& text, qsizetype count) { return firstGraphemes(text, count); }

// MARK: - Request

void PluginRequest::writeJson(CompactJsonWriter& writer) const {
    // The order of these calls is the order of the keys in the output, so moving one changes the
    // bytes. A new member needs a line here and one in fromJson.
    writer.beginObject();
    writer.member("requiresIsolation", requiresIsolation);
    writer.member("eventsAvailable", eventsAvailable);
    writer.member("storageAvailable", storageAvailable);
    writer.optionalMember("job", job);
    writer.member("source", source);
    writer.optionalMember("command", command);
    writer.member("context", context);
    writer.member("databaseAvailable", databaseAvailable);
    writer.optionalMember("previewer", previewer);
    writer.optionalMember("preview", preview);
    writer.optionalMember("exporter", exporter);
    writer.optionalMember("exportData", exportData);
    writer.optionalMember("importer", importer);
    writer.optionalMember("importText", importText);
    writer.optionalMember("databaseAction", databaseAction);
    writer.optionalMember("tableAction", tableAction);
    writer.optionalMember("tableName", tableName);
    writer.optionalMember("inspector", inspector);
    // The values have a writer of their own, so the key is written by hand just before it. A
    // present but empty set of values still gets its key, which keeps it distinct from an absent
    // one.
    if (fields) {
        writer.key("fields");
        writeInspectorValues(writer, *fields);
    }
    writer.endObject();
}

QByteArray PluginRequest::toJson() const { return pluginItemRules::compactJson(*this); }

PluginRequest PluginRequest::fromJson(const JsonReader& reader) {
    PluginRequest request;
    // A missing Boolean throws instead of falling back to the false the record starts with, so a
    // sender cannot leave out a capability flag unnoticed.
    request.requiresIsolation = reader.boolean(u"requiresIsolation");
    request.eventsAvailable = reader.boolean(u"eventsAvailable");
    request.storageAvailable = reader.boolean(u"storageAvailable");
    request.job = reader.optionalString(u"job");
    request.source = reader.string(u"source");
    request.command = reader.optionalString(u"command");
    request.context = PluginContext::fromJson(reader.objectMember(u"context"));
    request.databaseAvailable = reader.boolean(u"databaseAvailable");
    request.previewer = reader.optionalString(u"previewer");
    // The member is assigned only when the key holds an object; otherwise it stays absent. Once
    // the object is there, its own required members apply, so a bad preview fails the whole
    // request.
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

// Text that is not JSON fails in parse, before any member is looked at.
PluginRequest PluginRequest::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Reply

void PluginReply::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.optionalMember("jobs", jobs);
    writer.optionalMember("jobMutations", jobMutations);
    writer.optionalMember("jobMaterialization", jobMaterialization);
    writer.optionalMember("jobResult", jobResult);
    writer.optionalMember("commands", commands);
    writer.optionalMember("previewers", previewers);
    writer.optionalMember("exporters", exporters);
    writer.optionalMember("exportedText", exportedText);
    writer.optionalMember("importers", importers);
    writer.optionalMember("imported", imported);
    writer.optionalMember("databaseActions", databaseActions);
    writer.optionalMember("tableActions", tableActions);
    writer.optionalMember("templates", templates);
    writer.optionalMember("apps", apps);
    writer.optionalMember("workspaces", workspaces);
    writer.optionalMember("inspectors", inspectors);
    writer.optionalMember("inspection", inspection);
    writer.optionalMember("output", output);
    writer.optionalMember("error", error);
    writer.endObject();
}

QByteArray PluginReply::toJson() const { return pluginItemRules::compactJson(*this); }

PluginReply PluginReply::fromJson(const JsonReader& reader) {
    PluginReply reply;
    // An absent list and an empty one stay different: without "jobs" the member is unset, while
    // "jobs": [] gives a present list of no elements.
    reply.jobs = optionalRecordListMember<PluginJob>(reader, u"jobs");
    reply.jobMutations = optionalRecordListMember<PluginMutation>(reader, u"jobMutations");
    // Only the shape is checked here. A plan with 200 columns gets through this reader and is
    // refused later by PluginMaterialization::validate(), which allows 64.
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
    // Database and table actions share the PluginCommand record with "commands"; the key alone
    // tells the three lists apart, so a mixed-up key would still decode.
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
    // Read whatever else the reply holds: a reply with both an error and results decodes with both
    // set, and the caller has to decide which counts.
    reply.error = reader.optionalString(u"error");
    return reply;
}

PluginReply PluginReply::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Database response

PluginDatabaseResponse PluginDatabaseResponse::success(PluginQueryResult result) {
    // Sets the result alone and leaves the error absent. The result is taken by value and moved,
    // so a caller that gives up its rows does not pay for a copy.
    PluginDatabaseResponse response;
    response.result = std::move(result);
    return response;
}

PluginDatabaseResponse PluginDatabaseResponse::failure(const QString& description) {
    PluginDatabaseResponse response;
    // A description of 700 characters is cut to the first 500. An empty one still sets the member,
    // so the response keeps its "error" key and remains a failure.
    response.error = firstCharacters(description, errorCharacterLimit);
    return response;
}

void PluginDatabaseResponse::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    // A success is written with "result" alone, a failure with "error" alone, and a default
    // response as {}.
    writer.optionalMember("result", result);
    writer.optionalMember("error", error);
    writer.endObject();
}

QByteArray PluginDatabaseResponse::toJson() const { return pluginItemRules::compactJson(*this); }

PluginDatabaseResponse PluginDatabaseResponse::fromJson(const JsonReader& reader) {
    PluginDatabaseResponse response;
    // Nothing here demands exactly one of the two members: {} decodes with neither and an object
    // with both keys sets both, so the caller has to look at each.
    if (const std::optional<JsonReader> result = reader.optionalObject(u"result"))
        response.result = PluginQueryResult::fromJson(*result);
    response.error = reader.optionalString(u"error");
    return response;
}

PluginDatabaseResponse PluginDatabaseResponse::fromJson(QByteArrayView text) {
    return fromJson(JsonReader::parse(text));
}

} // namespace orvik
