/*
 * Converts the body of a plugin's database call to and from JSON. One flat record serves all
 * methods, so neither direction checks whether the fields present suit the method.
 */
#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

namespace orvik {

void PluginDatabaseCall::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("method", method);
    writer.optionalMember("sql", sql);
    writer.optionalMember("parameters", parameters);
    writer.optionalMember("statements", statements);
    writer.optionalMember("key", key);
    writer.optionalMember("json", json);
    writer.endObject();
}

QByteArray PluginDatabaseCall::toJson() const { return pluginItemRules::compactJson(*this); }

PluginDatabaseCall PluginDatabaseCall::fromJson(const JsonReader& reader) {
    PluginDatabaseCall call;
    // Any string is accepted as the method; an unknown name is not refused at this point.
    call.method = reader.string(u"method");
    call.sql = reader.optionalString(u"sql");
    // The lists stay optional so that toJson can leave out a key that was absent instead of
    // writing an empty list.
    call.parameters = optionalRecordListMember<PluginSQLValue>(reader, u"parameters");
    call.statements = optionalRecordListMember<PluginMutation>(reader, u"statements");
    call.key = reader.optionalString(u"key");
    call.json = reader.optionalString(u"json");
    return call;
}

PluginDatabaseCall PluginDatabaseCall::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
