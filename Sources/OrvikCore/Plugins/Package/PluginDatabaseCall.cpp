#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

namespace orvik {

namespace {

void optionalString(CompactJsonWriter& writer, std::string_view key, const std::optional<QString>& text) {
    if (!text)
        return;
    writer.key(key);
    writer.string(QStringView(*text));
}

} // namespace

void PluginDatabaseCall::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("method");
    writer.string(QStringView(method));
    optionalString(writer, "sql", sql);
    if (parameters) {
        writer.key("parameters");
        writePluginValues(writer, *parameters);
    }
    if (statements) {
        writer.key("statements");
        writer.beginArray();
        for (const PluginMutation& statement : *statements)
            statement.writeJson(writer);
        writer.endArray();
    }
    optionalString(writer, "key", key);
    optionalString(writer, "json", json);
    writer.endObject();
}

QByteArray PluginDatabaseCall::toJson() const { return pluginItemRules::compactJson(*this); }

PluginDatabaseCall PluginDatabaseCall::fromJson(const JsonReader& reader) {
    PluginDatabaseCall call;
    call.method = reader.string(u"method");
    call.sql = reader.optionalString(u"sql");
    call.parameters = optionalRecordListMember<PluginSQLValue>(reader, u"parameters");
    call.statements = optionalRecordListMember<PluginMutation>(reader, u"statements");
    call.key = reader.optionalString(u"key");
    call.json = reader.optionalString(u"json");
    return call;
}

PluginDatabaseCall PluginDatabaseCall::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
