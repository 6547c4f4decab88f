/*
 * Carries one write statement to and from compact JSON, with writeJson and fromJson naming the
 * same three keys and checking types but no limits.
 */
#include "OrvikCore/Plugins/Package/PluginMutation.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

namespace orvik {

void PluginMutation::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("sql", sql);
    writer.member("parameters", parameters);
    writer.member("expectedChanges", expectedChanges);
    writer.endObject();
}

QByteArray PluginMutation::toJson() const { return pluginItemRules::compactJson(*this); }

PluginMutation PluginMutation::fromJson(const JsonReader& reader) {
    PluginMutation mutation;
    mutation.sql = reader.string(u"sql");
    mutation.parameters = recordListMember<PluginSQLValue>(reader, u"parameters");
    // No range is applied: 0 and -1 decode like any other count, so code that needs a sensible
    // number must test for it.
    mutation.expectedChanges = reader.integer(u"expectedChanges");
    return mutation;
}

PluginMutation PluginMutation::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
