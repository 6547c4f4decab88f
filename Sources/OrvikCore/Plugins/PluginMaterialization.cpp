/*
 * Converts a materialization request to compact JSON and back. Each direction has one routine that
 * does the work on a writer or reader, so a request can also sit inside a larger document; the
 * byte-array forms only add the writer or the parse around it. Column and parameter counts are not
 * compared here, nor is the SQL examined.
 */
#include "OrvikCore/Plugins/PluginMaterialization.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/PluginJSON.h"
#include "OrvikCore/Plugins/PluginMutation.h"

namespace orvik {

void PluginMaterialization::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("app");
    writer.string(QStringView(app));
    writer.key("table");
    writer.string(QStringView(table));
    writer.key("columns");
    writer.beginArray();
    for (const QString& column : columns)
        writer.string(QStringView(column));
    writer.endArray();
    writer.key("sql");
    writer.string(QStringView(sql));
    writer.key("parameters");
    writePluginValues(writer, parameters);
    writer.endObject();
}

QByteArray PluginMaterialization::toJson() const {
    CompactJsonWriter writer;
    writeJson(writer);
    return writer.take();
}

PluginMaterialization PluginMaterialization::fromJson(const JsonReader& reader) {
    PluginMaterialization request;
    // Members are looked up by name, so their order in the text is free; a throw discards the
    // half-filled request.
    request.app = reader.string(u"app");
    request.table = reader.string(u"table");
    request.columns = stringListMember(reader, u"columns");
    request.sql = reader.string(u"sql");
    request.parameters = recordListMember<PluginSQLValue>(reader, u"parameters");
    return request;
}

PluginMaterialization PluginMaterialization::fromJson(QByteArrayView text) {
    return fromJson(JsonReader::parse(text));
}

} // namespace orvik
