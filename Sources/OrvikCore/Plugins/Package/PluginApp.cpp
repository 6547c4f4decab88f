/*
 * Decides whether a plugin's App declaration is acceptable, turns it to and from JSON, and
 * computes the digest of each migration. Validation moves from cheap to costly: metadata and total
 * size, then each migration and its tables, and last a replay through schema(), which finds
 * conflicts between migrations. Decoding applies none of these limits, so a declaration read with
 * fromJson still has to pass validate(). Digests go through the same writer as the ordinary JSON
 * but with sorted keys.
 */
#include "OrvikCore/Plugins/Package/PluginApp.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QCryptographicHash>
#include <QSet>

namespace orvik {

namespace {

constexpr qsizetype maxTitleBytes = 160;
constexpr qsizetype maxDescriptionBytes = 1024;
constexpr qsizetype maxMigrations = 16;
constexpr qsizetype maxTables = 32;
constexpr qsizetype maxJsonBytes = 32768;
constexpr qsizetype maxDefinitionsPerMigration = 8;
constexpr qsizetype maxColumns = 32;

// Identifier, texts, numbering and overall size.
bool validMetadata(const PluginApp& app) {
    // The description limit counts UTF-8 bytes, not characters: 1024 ASCII letters fit, but only
    // 512 letters of two bytes each.
    if (!pluginItemRules::isItemIdentifier(app.id) || !pluginItemRules::isTitle(app.title, maxTitleBytes) ||
        app.description.toUtf8().size() > maxDescriptionBytes)
        return false;
    if (app.migrations.isEmpty() || app.migrations.size() > maxMigrations)
        return false;
    qsizetype tables = 0;
    for (qsizetype i = 0; i < app.migrations.size(); ++i) {
        // A gap, a repeat or a start at 0 fails here. schema() relies on this numbering when it
        // uses a version as the number of migrations to replay.
        if (app.migrations.at(i).version != i + 1)
            return false;
        // Counts each table ever created, including those a later operation drops.
        tables += app.migrations.at(i).tables.size();
    }
    if (tables > maxTables)
        return false;
    try {
        return app.toJson().size() <= maxJsonBytes;
    } catch (const JsonError&) {
        return false; // what cannot be written cannot be measured, nor stored
    }
}

// Column rules run first, so a bad column reports its own sentence and not the general one below.
void validateTable(const PluginAppTable& table) {
    for (const PluginAppColumn& column : table.columns)
        column.validate();
    bool valid = isPluginSQLName(table.name) && !table.columns.isEmpty() && table.columns.size() <= maxColumns;
    QSet<QString> names;
    int keys = 0;
    for (const PluginAppColumn& column : table.columns) {
        // Folding case makes the set smaller than the column list on a clash: "Id" and "ID" give
        // one entry for two columns.
        names.insert(column.name.toLower());
        keys += column.primaryKey.value_or(false) ? 1 : 0;
    }
    valid = valid && names.size() == table.columns.size() && keys <= 1;
    if (!valid)
        throw pluginRefusal(u"Invalid app table or column definition.");
}

} // namespace

void PluginApp::validate() const {
    if (!validMetadata(*this))
        throw pluginRefusal(u"Invalid app metadata or ordered migration versions.");
    for (const PluginAppMigration& migration : migrations) {
        // Tables and operations share one allowance: 2 tables and 7 operations make 9 and are
        // refused, as is a migration with neither.
        const qsizetype definitions = migration.tables.size() + (migration.operations ? migration.operations->size() : 0);
        if (definitions < 1 || definitions > maxDefinitionsPerMigration)
            throw pluginRefusal(u"Each migration needs 1–8 table definitions or schema operations.");
        for (const PluginAppTable& table : migration.tables)
            validateTable(table);
    }
    // The returned tables are dropped; the replay runs for what it throws. It is also where the
    // operations get validated, since the loop above only counts them.
    schema();
}

// Only object members are sorted; tables, columns and operations keep their list order, so
// reordering them changes the digest. An absent operations list also differs from an empty one,
// which is written as an empty array.
QByteArray PluginApp::digestText(const PluginAppMigration& migration) {
    CompactJsonWriter writer;
    migration.writeJson(writer, PluginJsonOrder::sorted);
    return writer.take();
}

QString PluginApp::digest(const PluginAppMigration& migration) {
    return QString::fromLatin1(QCryptographicHash::hash(digestText(migration), QCryptographicHash::Sha256).toHex());
}

// MARK: - JSON

void PluginAppMigration::writeJson(CompactJsonWriter& writer, PluginJsonOrder order) const {
    // The lambdas capture locals by reference, so they must run before this function returns,
    // which writePluginJsonObject does.
    std::vector<PluginJsonMember> members{
        {"version", [&](CompactJsonWriter& w) { w.integer(version); }},
        {"tables",
         [&](CompactJsonWriter& w) {
             w.beginArray();
             for (const PluginAppTable& table : tables)
                 table.writeJson(w, order);
             w.endArray();
         }},
    };
    if (operations)
        members.push_back({"operations", [&](CompactJsonWriter& w) {
                               w.beginArray();
                               for (const PluginMigrationOperation& operation : *operations)
                                   operation.writeJson(w, order);
                               w.endArray();
                           }});
    writePluginJsonObject(writer, std::move(members), order);
}

PluginAppMigration PluginAppMigration::fromJson(const JsonReader& reader) {
    PluginAppMigration migration;
    migration.version = reader.integer(u"version");
    migration.tables = recordListMember<PluginAppTable>(reader, u"tables");
    migration.operations = optionalRecordListMember<PluginMigrationOperation>(reader, u"operations");
    return migration;
}

void PluginApp::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.member("description", description);
    writer.member("migrations", migrations);
    writer.endObject();
}

QByteArray PluginApp::toJson() const { return pluginItemRules::compactJson(*this); }

PluginApp PluginApp::fromJson(const JsonReader& reader) {
    PluginApp app;
    app.id = reader.string(u"id");
    app.title = reader.string(u"title");
    app.description = reader.string(u"description");
    app.migrations = recordListMember<PluginAppMigration>(reader, u"migrations");
    return app;
}

PluginApp PluginApp::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
