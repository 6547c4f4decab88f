/*
 * Turns a materialization request into compact JSON and back, and checks it against its limits.
 * Reading and checking are separate steps: fromJson takes a record whose members have the right
 * JSON types, whatever their size, so validate() has to run before the limits can be relied on.
 * validate() encodes the request again through toJson(), so the JSON size it judges is that of the
 * compact form, not of the text the request was read from.
 */
#include "OrvikCore/Plugins/Package/PluginMaterialization.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginMutation.h"

#include <QSet>

namespace orvik {

void PluginMaterialization::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("app", app);
    writer.member("table", table);
    writer.member("columns", columns);
    writer.member("sql", sql);
    writer.member("parameters", parameters);
    writer.endObject();
}

QByteArray PluginMaterialization::toJson() const { return pluginItemRules::compactJson(*this); }

PluginMaterialization PluginMaterialization::fromJson(const JsonReader& reader) {
    PluginMaterialization request;
    request.app = reader.string(u"app");
    request.table = reader.string(u"table");
    request.columns = reader.strings(u"columns");
    request.sql = reader.string(u"sql");
    request.parameters = recordListMember<PluginSQLValue>(reader, u"parameters");
    return request;
}

PluginMaterialization PluginMaterialization::fromJson(QByteArrayView text) {
    return fromJson(JsonReader::parse(text));
}

void PluginMaterialization::validate() const {
    const auto invalid = [] { return DatabaseError(QStringLiteral("Invalid or oversized materialization plan."), 1); };
    const auto within = [](const QByteArray& bytes, qsizetype limit) {
        return !bytes.isEmpty() && bytes.size() <= limit;
    };
    // Limits count UTF-8 bytes, not QString units: an app id of 50 "é" has size 50 but takes 100
    // bytes and is refused at 80.
    if (!within(app.toUtf8(), maxAppBytes) || !within(table.toUtf8(), maxNameBytes))
        throw invalid();
    if (columns.isEmpty() || columns.size() > maxColumns)
        throw invalid();
    // The set drops repeats, so ["id", "name", "id"] gives 2 against 3 and is refused. The
    // comparison is exact: "id" and "ID" count as two columns.
    if (QSet<QString>(columns.cbegin(), columns.cend()).size() != columns.size())
        throw invalid();
    for (const QString& column : columns) {
        const QByteArray name = column.toUtf8();
        if (!within(name, maxNameBytes) || name.contains('\0'))
            throw invalid();
    }
    const QByteArray text = sql.toUtf8();
    if (!within(text, maxSQLBytes) || text.contains('\0'))
        throw invalid();
    if (parameters.size() > maxParameters)
        throw invalid();
    qsizetype jsonBytes = 0;
    try {
        // Needed on top of the single limits: 64 columns of 512 bytes and 32,768 bytes of SQL each
        // pass, yet reach 65,536 bytes before any key or quote is added.
        jsonBytes = toJson().size();
    } catch (const JsonError&) {
        // A value that cannot be written cannot travel either.
        throw invalid();
    }
    if (jsonBytes > maxJsonBytes)
        throw invalid();
    for (const PluginSQLValue& parameter : parameters) {
        if (parameter.type == u"null" && parameter.value)
            throw DatabaseError(QStringLiteral("NULL must omit its payload."), 1);
        // The converted value is dropped; the call is made for the error it throws.
        parameter.sqlite();
    }
}

} // namespace orvik
