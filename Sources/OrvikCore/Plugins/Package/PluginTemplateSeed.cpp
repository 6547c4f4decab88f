/*
 * Reads and writes the rows a template puts into an App table, as an object with a table name,
 * column names and an array of value arrays. Only the JSON shape is checked here; row widths,
 * names and limits are left to PluginTemplate::validateSeeds.
 */
#include "OrvikCore/Plugins/Package/PluginTemplateSeed.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QJsonArray>

namespace orvik {

void PluginTemplateSeed::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("table", table);
    writer.member("columns", columns);
    writer.member("rows", rows);
    writer.endObject();
}

PluginTemplateSeed PluginTemplateSeed::fromJson(const JsonReader& reader) {
    PluginTemplateSeed seed;
    seed.table = reader.string(u"table");
    seed.columns = reader.strings(u"columns");
    const QJsonArray rows = reader.array(u"rows");
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Extends the reader's path by index, so an error in the first value of the third row
        // points to a path ending in [2][0].
        const QString path = reader.pathOf(u"rows") + QStringLiteral("[%1]").arg(i);
        if (!rows.at(i).isArray())
            throw JsonError(QStringLiteral("Expected an array at %1.").arg(quotedForSentence(path)));
        QList<PluginSQLValue> row;
        const QJsonArray values = rows.at(i).toArray();
        for (qsizetype j = 0; j < values.size(); ++j)
            row.append(PluginSQLValue::fromJson(values.at(j), path + QStringLiteral("[%1]").arg(j)));
        seed.rows.append(row);
    }
    return seed;
}

} // namespace orvik
