/*
 * Exercises PluginAppRules on real SQLite files: creating an App's database, upgrading it,
 * adopting a file that already has the declared tables, and refusing or rolling back. A test
 * describes an App in memory, hands it to apply with a request carrying the write policy, its
 * ticket and the read lease, then reads the file back and compares schema, history, rows or the
 * refusal's sentence. The fixture holds the shared state; table-driven tests point its path at a
 * new file for each row before calling helpers that read it. An adoption needs BEGIN IMMEDIATE on
 * its connection before apply.
 */
#include "OrvikCore/Plugins/Host/PluginAppRules.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/HeldClock.h"
#include "Support/TestDatabase.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

using namespace orvik;
using namespace orvik::test;

namespace {

namespace messages = pluginAppRuleMessages;

// Recorded as the owner when a file is created or adopted and compared when it is read later, so
// both steps must be given the same value.
const QString notesPlugin = QStringLiteral("com.example.notes");

// The two flags are, in order, required and primary key: column("id", "INTEGER", false, true) is a
// key not declared required. A false flag is passed as nullopt, as if the description had left the
// field out.
PluginAppColumn column(const char* name, const char* type, bool required = false, bool key = false,
                       std::optional<PluginSQLValue> defaultValue = std::nullopt) {
    return {QString::fromUtf8(name), QString::fromUtf8(type), required ? std::optional(true) : std::nullopt,
            key ? std::optional(true) : std::nullopt, std::move(defaultValue)};
}

// Numbers too are given as text beside their type name: typed("integer", "0") is the default that
// later reads as 0 in the pinned column.
PluginSQLValue typed(const char* type, const char* value) { return {QString::fromUtf8(type), QByteArray(value)}; }

// Sets the kind and leaves the other six members empty; the caller fills those its kind uses, such
// as table, name and columns for createIndex.
PluginMigrationOperation operation(const char* kind) { return {QString::fromUtf8(kind), {}, {}, {}, {}, {}, {}}; }

// The "Notes" App: notes (v1); tags with a TEXT key and an index on its colour (v2); a required
// "pinned" flag added to notes (v3).
PluginApp notesApp(int versions = 3) {
    PluginApp app;
    app.id = QStringLiteral("notes");
    app.title = QStringLiteral("Notes");
    PluginMigrationOperation colourIndex = operation("createIndex");
    colourIndex.table = QStringLiteral("tags");
    colourIndex.name = QStringLiteral("tags_color");
    colourIndex.columns = QStringList{QStringLiteral("color")};
    // Required, so it needs a default: SQLite refuses to add a NOT NULL column without one to a
    // table that has rows. Notes written before version 3 then read as 0.
    PluginMigrationOperation pinned = operation("addColumn");
    pinned.table = QStringLiteral("notes");
    pinned.column = column("pinned", "INTEGER", true, false, typed("integer", "0"));
    const PluginAppMigration all[] = {
        {1,
         {{QStringLiteral("notes"),
           {column("id", "INTEGER", false, true), column("title", "TEXT", true), column("body", "TEXT")}}},
         std::nullopt},
        {2,
         {{QStringLiteral("tags"), {column("name", "TEXT", false, true), column("color", "TEXT", false, false,
                                                                                typed("text", "grey"))}}},
         QList<PluginMigrationOperation>{colourIndex}},
        {3, {}, QList<PluginMigrationOperation>{pinned}},
    };
    // Takes a prefix of one list, so notesApp(1) and notesApp(3) share version 1 and its digest,
    // and a file made with the shorter App can be upgraded with the longer. Versions count from 1,
    // hence the index version - 1; more than 3 would read past the array.
    for (int version = 1; version <= versions; ++version)
        app.migrations.append(all[version - 1]);
    return app;
}

// The statements that give a file the declared schema of `app` at `version`, without ownership.
QStringList declaredStatements(const PluginApp& app, std::int64_t version) {
    QStringList statements;
    for (const PluginAppMigration& migration : app.migrations) {
        // Stopping here instead of skipping relies on the migrations standing in ascending order:
        // for version 2 the result is the statements of migrations 1 and 2.
        if (migration.version > version)
            break;
        statements.append(PluginAppRules::migrationStatements(migration));
    }
    return statements;
}

// The Notes App with a fourth migration: an index over the notes' titles, which runs long enough
// over a few thousand notes for SQLite to check the run inside it.
PluginApp indexedNotesApp() {
    PluginApp indexed = notesApp();
    PluginMigrationOperation titleIndex = operation("createIndex");
    titleIndex.table = QStringLiteral("notes");
    titleIndex.name = QStringLiteral("notes_title");
    titleIndex.columns = QStringList{QStringLiteral("title")};
    // Version 4 is the single migration left to run on a file made by create(3), so the index
    // build is the long statement of such an upgrade.
    indexed.migrations.append({4, {}, QList<PluginMigrationOperation>{titleIndex}});
    return indexed;
}

// A recursive counter from 1 to 3000 gives the titles 'note 1' to 'note 3000'. With far fewer rows
// the index build could end before SQLite calls the progress handler, and the tests that wait for
// a check inside the statement would fail.
constexpr char threeThousandNotes[] = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                                      "INSERT INTO notes(title) SELECT 'note ' || i FROM n";

// The text of the statement SQLite is running on `connection`; none between statements.
const char* runningStatement(SQLiteConnection& connection) {
    const char* running = nullptr;
    // Walks the connection's prepared statements; a busy one has been stepped and has neither
    // finished nor been reset. If several are busy, the last one met wins. The returned text
    // belongs to its statement and must be used before that is finalized.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(connection.db(), nullptr); statement;
         statement = sqlite3_next_stmt(connection.db(), statement))
        if (sqlite3_stmt_busy(statement))
            running = sqlite3_sql(statement);
    return running;
}

// Public: the tables of cases arrange the fixture from lambdas.
class PluginAppRulesTest : public ::testing::Test {
public:
    // Gives tests with a single file their path and switches writes on; a run under a policy that
    // is off is refused with editingRevoked.
    void SetUp() override {
        path = databases.path(QStringLiteral("notes.sqlite"));
        policy->update(true);
    }

    // The ticket is taken at this call, so switching the policy off, even if it is switched on
    // again, makes the request stale. With initialize false the run is an upgrade, or an adoption
    // once the caller sets adoptingVersion and reserves the transaction.
    PluginAppMigrations::Apply request(bool initialize = false) {
        PluginAppMigrations::Apply run;
        run.initialize = initialize;
        run.policy = policy;
        run.ticket = policy->ticket();
        run.lease = lease;
        return run;
    }

    // A new file at `path` created by the App's first `versions` migrations.
    void create(int versions) {
        // With initialize set, apply writes the ownership tables and runs the migrations from
        // version 1. It refuses a file that already holds objects, so path must name a new or
        // empty one.
        rules.apply(notesApp(versions), notesPlugin, *openWritable(path), request(true));
    }

    // The connection is let go when the run returns or throws, so what the tests read afterwards
    // through another connection is what was committed.
    void upgrade(const PluginApp& app) { rules.apply(app, notesPlugin, *openWritable(path), request()); }

    // The App must cover the file's history: the default, with three versions, reads a file at
    // version 2 as 2, but an entry it does not declare, such as version 4, is refused.
    std::int64_t appliedVersion(const PluginApp& app = notesApp()) {
        return rules.appliedVersion(app, notesPlugin, *SQLiteConnection::open(path, {}));
    }

    // The first column of the first row `sql` reads, as text ("" for NULL or no row).
    QString text(const QString& sql) {
        // The pointer to the connection is gone at the end of this line while the statement is
        // stepped on the next, so the helper relies on a statement keeping its connection usable.
        SQLiteStatement statement = SQLiteConnection::open(path, {})->prepare(sql);
        return statement.step() ? statement.value(0).display() : QString();
    }

    // The schema and every row of every table of the file.
    QString contents() {
        // The ownership and history tables are included, so a history entry left behind by a
        // failed run would show. The result is meant for comparing a file with its own earlier
        // state.
        const auto connection = SQLiteConnection::open(path, {});
        QStringList lines{schema()};
        SQLiteStatement tables = connection->prepare(
            QByteArrayLiteral("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"));
        while (tables.step()) {
            // A table name cannot be bound as a parameter, so it is quoted into the statement's
            // text.
            SQLiteStatement rows = connection->prepare(QStringLiteral("SELECT * FROM ") +
                                                       quoteIdentifier(tables.value(0).display()));
            while (rows.step()) {
                QStringList values;
                for (const SQLiteValue& value : rows.row())
                    values.append(value.display());
                lines.append(values.join(u'|'));
            }
        }
        return lines.join(u'\n');
    }

    // Every schema object of the file: type, name and CREATE text.
    QString schema() {
        // The inner ORDER BY makes the text independent of the order in which objects were
        // created. Automatic indexes have no CREATE text; coalesce keeps them as type and name,
        // where a NULL would make group_concat leave them out.
        return text(QStringLiteral("SELECT group_concat(type || ' ' || name || ' ' || coalesce(sql, ''), char(10)) "
                                   "FROM (SELECT * FROM sqlite_schema ORDER BY name)"));
    }

    // Gives "1:digest 2:digest" in version order, the form digests() builds from an App, so the
    // two compare directly. The applied_at times differ between runs and are left out.
    QString history() {
        return text(QStringLiteral("SELECT group_concat(version || ':' || digest, ' ') FROM "
                                   "(SELECT * FROM _orvik_migrations ORDER BY version)"));
    }

    // Each digest is taken over one migration alone, so adding version 3 to an App leaves the
    // entries of versions 1 and 2 valid in files made earlier.
    static QString digests(const PluginApp& app, int versions) {
        QStringList parts;
        for (int version = 1; version <= versions; ++version)
            parts.append(QString::number(version) + u':' + PluginApp::digest(app.migrations.at(version - 1)));
        return parts.join(u' ');
    }

    TemporaryDatabases databases;
    QString path;
    // Tests move it with advance; going forward by runSeconds during a run is what ends that run
    // with timedOut.
    HeldClock clock;
    // Must stay declared after clock: members are constructed in the order of their declaration,
    // and this one takes its clock from the member above.
    PluginAppRules rules{clock.clock()};
    // The request holds this same object, so switching it off from inside a check reaches the run
    // that is under way.
    std::shared_ptr<PluginWritePolicy> policy = std::make_shared<PluginWritePolicy>();
    // Tests with rows that revoke the lease put a new one here before the next row, so a
    // revocation does not carry over.
    std::shared_ptr<PluginReadLifetime> lease = std::make_shared<PluginReadLifetime>();
};

} // namespace

TEST_F(PluginAppRulesTest, ANewDatabaseHoldsTheOwnershipTablesTheHistoryAndEveryMigration) {
    create(3);

    // Names sort by bytes, which puts the underscore first. sqlite_autoindex_tags_1 is the index
    // SQLite makes for the TEXT primary key of tags; the INTEGER PRIMARY KEY of notes is the row
    // id itself and needs none.
    EXPECT_EQ(text(QStringLiteral("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema ORDER BY name)")),
              QStringLiteral("_orvik_app,_orvik_migrations,notes,sqlite_autoindex_tags_1,tags,tags_color"));
    // The stored text has to equal the constant character for character. A history table with one
    // extra blank is refused as missingMetadata, so rewording these constants would lock out files
    // that exist already.
    EXPECT_EQ(text(QStringLiteral("SELECT sql FROM sqlite_schema WHERE name = '_orvik_app'")),
              QString::fromUtf8(PluginAppRules::appTableSQL));
    EXPECT_EQ(text(QStringLiteral("SELECT sql FROM sqlite_schema WHERE name = '_orvik_migrations'")),
              QString::fromUtf8(PluginAppRules::migrationsTableSQL));
    // Putting typeof before the value tells an integer from a text: the integer 1 gives
    // "integer1", the text '1' would give "text1".
    EXPECT_EQ(text(QStringLiteral("SELECT singleton || '|' || plugin_id || '|' || app_id || '|' || typeof(format) || "
                                  "format FROM _orvik_app")),
              QStringLiteral("1|com.example.notes|notes|integer1"));
    EXPECT_EQ(history(), digests(notesApp(), 3));
    // The time must be in UTC with three decimals of a second and a closing Z; the pattern checks
    // the form, not the moment.
    const QRegularExpression utc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    EXPECT_TRUE(utc.match(text(QStringLiteral("SELECT applied_at FROM _orvik_migrations WHERE version = 3"))).hasMatch());
    EXPECT_EQ(text(QStringLiteral("SELECT group_concat(name) FROM pragma_table_info('notes')")),
              QStringLiteral("id,title,body,pinned"));
    EXPECT_EQ(appliedVersion(), 3);

    // The file is exactly the declared schema, once the ownership tables are passed over.
    const auto reader = SQLiteConnection::open(path, {});
    // The last argument says whether the ownership tables are passed over. With true the file
    // matches version 3; with false the same tables count as undeclared objects. Against version 2
    // the pinned column is one too many.
    EXPECT_NO_THROW(rules.validateAdoption(notesApp(), 3, *reader, true));
    EXPECT_EQ(refusalOutcome([&] { rules.validateAdoption(notesApp(), 3, *reader, false); }),
              QString::fromUtf8(messages::notExactMatch));
    EXPECT_EQ(refusalOutcome([&] { rules.validateAdoption(notesApp(), 2, *reader, true); }),
              QString::fromUtf8(messages::notExactMatch));
    // 0 and 4 lie just outside the App's versions 1 to 3 and get a message of their own instead of
    // a schema mismatch.
    EXPECT_EQ(refusalOutcome([&] { rules.validateAdoption(notesApp(), 0, *reader, true); }),
              QString::fromUtf8(messages::chooseVersion));
    EXPECT_EQ(refusalOutcome([&] { rules.validateAdoption(notesApp(), 4, *reader, true); }),
              QString::fromUtf8(messages::chooseVersion));
}

TEST_F(PluginAppRulesTest, UpgradesRunThePendingMigrationsStepByStepAndKeepTheRows) {
    create(1);
    // Analyzed: the statistics tables are no part of the declared schema the operations require.
    runScript(openWritable(path), "INSERT INTO notes(title, body) VALUES ('first', 'kept'); ANALYZE");

    // Two runs instead of one jump from 1 to 3, so the second starts from the history the first
    // wrote.
    upgrade(notesApp(2));
    EXPECT_EQ(appliedVersion(), 2);
    EXPECT_EQ(history(), digests(notesApp(), 2));
    upgrade(notesApp(3));
    EXPECT_EQ(appliedVersion(), 3);
    // The row written at version 1 has come through both upgrades; its 0 is the default of the
    // column that version 3 added.
    EXPECT_EQ(text(QStringLiteral("SELECT title || '|' || body || '|' || pinned FROM notes")),
              QStringLiteral("first|kept|0"));

    // At the latest version an upgrade commits nothing new.
    const QString before = schema() + history();
    upgrade(notesApp(3));
    EXPECT_EQ(schema() + history(), before);
}

TEST_F(PluginAppRulesTest, EachKindOfOperationChangesTheFileAsDeclared) {
    // Version 1: items (id, name, note) with an index on name; version 2: the operation.
    const auto itemsApp = [](std::optional<PluginMigrationOperation> change) {
        PluginApp app;
        app.id = QStringLiteral("items");
        app.title = QStringLiteral("Items");
        PluginMigrationOperation nameIndex = operation("createIndex");
        nameIndex.table = QStringLiteral("items");
        nameIndex.name = QStringLiteral("items_name");
        nameIndex.columns = QStringList{QStringLiteral("name")};
        app.migrations.append({1,
                               {{QStringLiteral("items"),
                                 {column("id", "INTEGER", false, true), column("name", "TEXT"), column("note", "TEXT")}}},
                               QList<PluginMigrationOperation>{nameIndex}});
        // With or without a change the first migration is the same, so the history of a file made
        // from the short App still matches the long one.
        if (change)
            app.migrations.append({2, {}, QList<PluginMigrationOperation>{*change}});
        return app;
    };
    // Lets a table row build its operation in one expression: the callback receives an operation
    // of the given kind and sets the members that kind needs.
    const auto make = [](const char* kind, std::function<void(PluginMigrationOperation&)> fill) {
        PluginMigrationOperation made = operation(kind);
        fill(made);
        return made;
    };
    const QString items = QStringLiteral("items");
    struct Case {
        const char* name;
        PluginMigrationOperation change;
        const char* objects; // each object with its columns (tables) or its table (indexes)
    };
    // Objects are listed in name order, which is why items_name comes before the renamed table
    // things. An index shows its table in brackets, so items_name(things) proves that it followed
    // the rename. Dropping the table takes its index along and leaves an empty list.
    const Case cases[] = {
        {"addColumn", make("addColumn", [&](auto& o) {
             o.table = items;
             o.column = column("done", "INTEGER", true, false, typed("integer", "0"));
         }), "items(id,name,note,done) items_name(items)"},
        {"renameColumn", make("renameColumn", [&](auto& o) {
             o.table = items;
             o.from = QStringLiteral("note");
             o.name = QStringLiteral("memo");
         }), "items(id,name,memo) items_name(items)"},
        {"renameColumn of an indexed column", make("renameColumn", [&](auto& o) {
             o.table = items;
             o.from = QStringLiteral("name");
             o.name = QStringLiteral("label");
         }), "items(id,label,note) items_name(items)"},
        {"dropColumn", make("dropColumn", [&](auto& o) {
             o.table = items;
             o.name = QStringLiteral("note");
         }), "items(id,name) items_name(items)"},
        {"renameTable", make("renameTable", [&](auto& o) {
             o.table = items;
             o.name = QStringLiteral("things");
         }), "items_name(things) things(id,name,note)"},
        {"dropTable", make("dropTable", [&](auto& o) { o.table = items; }), ""},
        {"createIndex", make("createIndex", [&](auto& o) {
             o.table = items;
             o.name = QStringLiteral("items_pair");
             o.columns = QStringList{QStringLiteral("note"), QStringLiteral("name")};
             o.unique = true;
         }), "items(id,name,note) items_name(items) items_pair(items)"},
        {"dropIndex", make("dropIndex", [&](auto& o) { o.name = QStringLiteral("items_name"); }), "items(id,name,note)"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The row's name becomes the file's name, so names in the table must differ; a second row
        // on the same file would find it owned and its creation would be refused.
        path = databases.path(QString::fromUtf8(test.name) + QStringLiteral(".sqlite"));
        rules.apply(itemsApp(std::nullopt), notesPlugin, *openWritable(path), request(true));
        runScript(openWritable(path), "INSERT INTO items(name, note) VALUES ('a', 'b')");

        const PluginApp app = itemsApp(test.change);
        upgrade(app);
        EXPECT_EQ(text(QStringLiteral(
                      "SELECT coalesce(group_concat(entry, ' '), '') FROM (SELECT s.name || '(' || coalesce((SELECT group_concat(p.name) "
                      "FROM pragma_table_info(s.name) p), s.tbl_name) || ')' AS entry FROM sqlite_schema s "
                      "WHERE s.name NOT LIKE '\\_orvik%' ESCAPE '\\' ORDER BY s.name)")),
                  QString::fromUtf8(test.objects));
        EXPECT_EQ(appliedVersion(app), 2);
        // Goes further than the list of names and columns: the CREATE texts left by the operation
        // must match the declared ones as well.
        EXPECT_NO_THROW(rules.validateAdoption(app, 2, *SQLiteConnection::open(path, {}), true));
        EXPECT_EQ(text(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    }
}

TEST_F(PluginAppRulesTest, AdoptionRecordsTheDeclaredHistoryWithoutChangingUserTables) {
    const auto connection = openWritable(path);
    for (const QString& statement : declaredStatements(notesApp(), 2))
        connection->execute(statement);
    runScript(connection, "INSERT INTO notes(title) VALUES ('mine'); INSERT INTO tags(name) VALUES ('home')");
    const QString userSchema = schema();

    // Adoption runs in a write transaction that its caller has begun, which keeps other writers
    // out between the checks and the commit.
    connection->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    PluginAppMigrations::Apply adopt = request();
    // Both members are needed: without a reserved transaction the adoption is refused, and
    // adoptingVersion names the version the file already matches. Migrations 1 and 2 are entered
    // in the history, while the user's tables stay as they are.
    adopt.reservedTransaction = true;
    adopt.adoptingVersion = 2;
    rules.apply(notesApp(), notesPlugin, *connection, adopt);

    // Autocommit is on when no transaction is open, so this shows that apply has ended the one
    // begun above.
    EXPECT_TRUE(sqlite3_get_autocommit(connection->db()));
    EXPECT_EQ(history(), digests(notesApp(), 2));
    EXPECT_EQ(appliedVersion(), 2);
    // The ownership tables are the one addition adoption makes, so they are left out here and the
    // rest must equal the schema read before.
    EXPECT_EQ(text(QStringLiteral("SELECT group_concat(type || ' ' || name || ' ' || coalesce(sql, ''), char(10)) FROM "
                                  "(SELECT * FROM sqlite_schema WHERE name NOT LIKE '\\_orvik%' ESCAPE '\\' ORDER BY name)")),
              userSchema);
    // The tag was inserted with a name alone, so its color is the default grey and the joined text
    // reads homegrey.
    EXPECT_EQ(text(QStringLiteral("SELECT (SELECT title FROM notes) || '|' || (SELECT name || color FROM tags)")),
              QStringLiteral("mine|homegrey"));

    // A later upgrade runs the rest.
    upgrade(notesApp());
    EXPECT_EQ(appliedVersion(), 3);
    EXPECT_EQ(text(QStringLiteral("SELECT pinned FROM notes")), QStringLiteral("0"));
}

TEST_F(PluginAppRulesTest, AdoptionRefusesAFileThatIsNotExactlyTheDeclaredSchema) {
    const QStringList declared = declaredStatements(notesApp(), 2);
    QString respaced = declared.first();
    // A blank after each comma describes the same table but gives another stored text. Adoption
    // compares the wording, so even this file is refused.
    respaced.replace(u',', QStringLiteral(", "));
    struct Case {
        const char* name;
        QString script;
        const char* outcome;
    };
    const Case cases[] = {
        {"exact", {}, "accepted"},
        {"analyzed", QStringLiteral("ANALYZE"), "accepted"},
        {"optimized", QStringLiteral("PRAGMA optimize=0x10002"), "accepted"},
        {"extra table", QStringLiteral("CREATE TABLE extra(x)"), messages::notExactMatch},
        {"extra view", QStringLiteral("CREATE VIEW recent AS SELECT 1"), messages::notExactMatch},
        {"extra index", QStringLiteral("CREATE INDEX notes_title ON notes(title)"), messages::notExactMatch},
        {"extra trigger", QStringLiteral("CREATE TRIGGER t AFTER INSERT ON notes BEGIN SELECT 1; END"),
         messages::notExactMatch},
        {"missing column", QStringLiteral("DROP TABLE notes; CREATE TABLE \"notes\" (\"id\" INTEGER PRIMARY KEY,"
                                          "\"title\" TEXT NOT NULL)"),
         messages::notExactMatch},
        {"wrong type", QStringLiteral("DROP TABLE notes; CREATE TABLE \"notes\" (\"id\" INTEGER PRIMARY KEY,"
                                      "\"title\" TEXT NOT NULL,\"body\" BLOB)"),
         messages::notExactMatch},
        {"other spacing", QStringLiteral("DROP TABLE notes; ") + respaced, messages::notExactMatch},
        {"missing table", QStringLiteral("DROP TABLE tags"), messages::missingTables},
        {"missing index", QStringLiteral("DROP INDEX tags_color"), messages::missingTables},
        {"ownership tables present", QString::fromUtf8(PluginAppRules::appTableSQL), messages::notExactMatch},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        path = databases.path(QString::fromUtf8(test.name) + QStringLiteral(".sqlite"));
        const auto connection = openWritable(path);
        for (const QString& statement : declared)
            connection->execute(statement);
        if (!test.script.isEmpty())
            runScript(connection, test.script.toUtf8().constData());
        const QString before = schema();

        connection->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
        PluginAppMigrations::Apply adopt = request();
        adopt.reservedTransaction = true;
        adopt.adoptingVersion = 2;
        EXPECT_EQ(refusalOutcome([&] { rules.apply(notesApp(), notesPlugin, *connection, adopt); }),
                  QString::fromUtf8(test.outcome));
        // These refusals come after apply has taken over the transaction, so it is closed here
        // whether the file was adopted or refused.
        EXPECT_TRUE(sqlite3_get_autocommit(connection->db()));
        // An accepted adoption adds the ownership tables, so an unchanged schema can be asked of
        // the refused rows alone.
        if (QString::fromUtf8(test.outcome) != u"accepted")
            EXPECT_EQ(schema(), before);
    }
}

// A schema name longer than 64 KiB is beyond what the adoption check reads.
TEST_F(PluginAppRulesTest, ANameOver64KiBExceedsTheAdoptionLimits) {
    // The lengths straddle the limit. A name of 65536 one-byte letters is still read, and its
    // table counts as an undeclared object; one letter more ends the check with schemaTooLarge.
    for (const int length : {65536, 65537}) {
        SCOPED_TRACE(length);
        path = databases.path(QStringLiteral("named-%1.sqlite").arg(length));
        const auto connection = openWritable(path);
        for (const QString& statement : declaredStatements(notesApp(), 2))
            connection->execute(statement);
        connection->execute(QStringLiteral("CREATE TABLE ") + QString(length, u'n') + QStringLiteral("(x)"));
        EXPECT_EQ(refusalOutcome([&] { rules.validateAdoption(notesApp(), 2, *SQLiteConnection::open(path, {}), false); })
                      .toStdString(),
                  length > 65536 ? messages::schemaTooLarge : messages::notExactMatch);
    }
}

// SQLite lets a writable schema define a table named "sqlite_stat1" as it likes, and relabel the
// automatic indexes of its unique columns to a declared table: that is no statistics table, and
// no number of such indexes makes the file the declared schema.
TEST_F(PluginAppRulesTest, AStatisticsTableOfAnotherDefinitionIsNotAdopted) {
    for (const int uniques : {2, 140}) {
        SCOPED_TRACE(uniques);
        path = databases.path(QStringLiteral("statistics-%1.sqlite").arg(uniques));
        {
            // Kept in a block so that this connection is let go before the raw handle below
            // changes the schema table.
            const auto connection = openWritable(path);
            for (const QString& statement : declaredStatements(notesApp(), 2))
                connection->execute(statement);
        }
        QString columns = QStringLiteral("tbl,idx,stat");
        // Each UNIQUE column gives the table one automatic index, so uniques sets how many indexes
        // the script relabels to notes.
        for (int i = 0; i < uniques; ++i)
            columns += QStringLiteral(",u%1 UNIQUE").arg(i);
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // With writable_schema on, SQLite accepts a table under its reserved sqlite_ prefix and an
        // UPDATE of sqlite_schema. The UPDATE sets tbl_name of the automatic indexes to notes, so
        // a check going by that column alone would count them as part of a declared table.
        const QByteArray script = "PRAGMA writable_schema=ON; CREATE TABLE sqlite_stat1(" + columns.toUtf8() +
                                  "); UPDATE sqlite_schema SET tbl_name='notes' WHERE name GLOB "
                                  "'sqlite_autoindex_sqlite_stat1_*'; PRAGMA writable_schema=OFF;";
        EXPECT_EQ(sqlite3_exec(raw, script.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
        // SQLite itself finds nothing wrong with the file, so the refusal below rests on the
        // table's definition and not on a damaged file.
        EXPECT_EQ(text(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        EXPECT_EQ(refusalOutcome([&] { rules.validateAdoption(notesApp(), 2, *SQLiteConnection::open(path, {}), false); })
                      .toStdString(),
                  messages::notExactMatch);
    }
}

TEST_F(PluginAppRulesTest, TamperedOwnershipTablesAreRefused) {
    struct Case {
        const char* name;
        const char* script;
        const char* outcome; // the sentence, or the applied version
    };
    // The outcomes fall into groups. A metadata table that is absent, reworded or replaced by a
    // view is missing; an index or trigger on one is an extra object; wrong values in the
    // ownership row mean another owner; a gap, an unknown version or a changed digest breaks the
    // history. A history that is merely shorter is valid: without entry 3 the file is at version
    // 2, without entries at 0.
    const Case cases[] = {
        {"intact", "", "3"},
        {"history 1 and 2 of 3", "DELETE FROM _orvik_migrations WHERE version = 3", "2"},
        {"empty history", "DELETE FROM _orvik_migrations", "0"},
        {"ownership table missing", "DROP TABLE _orvik_app", messages::missingMetadata},
        {"history table respaced",
         "ALTER TABLE _orvik_migrations RENAME TO old; CREATE TABLE _orvik_migrations (version INTEGER PRIMARY KEY,  "
         "digest TEXT NOT NULL, applied_at TEXT NOT NULL); INSERT INTO _orvik_migrations SELECT * FROM old; DROP TABLE old",
         messages::missingMetadata},
        {"ownership table is a view",
         "ALTER TABLE _orvik_app RENAME TO old; CREATE VIEW _orvik_app AS SELECT * FROM old",
         messages::missingMetadata},
        {"index on ownership", "CREATE INDEX owner ON _orvik_app(app_id)", messages::extraMetadataObjects},
        {"trigger on history", "CREATE TRIGGER t AFTER INSERT ON _orvik_migrations BEGIN SELECT 1; END",
         messages::extraMetadataObjects},
        {"other plugin", "UPDATE _orvik_app SET plugin_id = 'com.example.other'", messages::incompatibleOwner},
        {"other app", "UPDATE _orvik_app SET app_id = 'todo'", messages::incompatibleOwner},
        {"format as text", "UPDATE _orvik_app SET format = 'one'", messages::incompatibleOwner},
        {"format 2", "UPDATE _orvik_app SET format = 2", messages::incompatibleOwner},
        {"no ownership row", "DELETE FROM _orvik_app", messages::incompatibleOwner},
        {"history 1 and 3", "DELETE FROM _orvik_migrations WHERE version = 2", messages::incompatibleHistory},
        {"history newer than the app", "INSERT INTO _orvik_migrations VALUES (4, 'x', 'now')",
         messages::incompatibleHistory},
        {"digest in capitals", "UPDATE _orvik_migrations SET digest = upper(digest) WHERE version = 2",
         messages::incompatibleHistory},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        path = databases.path(QString::fromUtf8(test.name) + QStringLiteral(".sqlite"));
        create(3);
        runScript(openWritable(path), test.script);
        const QString before = schema();
        std::int64_t version = -1;
        const QString outcome = refusalOutcome([&] { version = appliedVersion(); });
        // Where the reading succeeds, the version takes the place of "accepted", so one column can
        // hold either a number such as "2" or a refusal's sentence.
        EXPECT_EQ(outcome == u"accepted" ? QString::number(version) : outcome, QString::fromUtf8(test.outcome));
        // Reading the version must leave the file alone, even where its metadata is found broken.
        EXPECT_EQ(schema(), before);
    }
}

// The history is read one entry past the most migrations an App may declare (16): a file of an
// App of sixteen is at version 16, and a seventeenth entry makes it newer than the App.
TEST_F(PluginAppRulesTest, AHistoryEntryPastTheSixteenthMigrationIsRefused) {
    PluginApp ledger;
    ledger.id = QStringLiteral("ledger");
    ledger.title = QStringLiteral("Ledger");
    // One small table for each version, t1 to t16, brings the App to the limit on the number of
    // migrations.
    for (int version = 1; version <= 16; ++version)
        ledger.migrations.append(
            {version, {{QStringLiteral("t%1").arg(version), {column("id", "INTEGER", false, true)}}}, std::nullopt});
    rules.apply(ledger, notesPlugin, *openWritable(path), request(true));
    EXPECT_EQ(appliedVersion(ledger), 16);
    // The App has no migration 17 to compare this digest with; the entry's presence is enough to
    // make the history incompatible.
    runScript(openWritable(path), "INSERT INTO _orvik_migrations VALUES (17, 'x', 'now')");
    EXPECT_EQ(refusalOutcome([&] { appliedVersion(ledger); }).toStdString(), messages::incompatibleHistory);
}

TEST_F(PluginAppRulesTest, AFailureAtAnyCheckOfCreationAdoptionOrUpgradeRollsTheWholeRunBack) {
    // Adoption and upgradeReserved run in a transaction the caller has begun; create and upgrade
    // leave it to apply to open one.
    enum class Mode { create, adopt, upgrade, upgradeReserved };
    const struct {
        const char* name;
        Mode mode;
    } modes[] = {{"create", Mode::create},
                 {"adopt", Mode::adopt},
                 {"upgrade", Mode::upgrade},
                 {"upgrade in a reserved transaction", Mode::upgradeReserved}};
    const QString refusal = QStringLiteral("The database path changed during upgrade.");
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        path = databases.path(QString::fromUtf8(mode.name) + QStringLiteral(".sqlite"));
        // True for adopt and upgradeReserved, the modes in which the loop below begins the
        // transaction before it calls apply.
        const bool reserved = mode.mode != Mode::create && mode.mode != Mode::upgrade;
        if (mode.mode == Mode::create) {
            // The empty file is made beforehand so that contents() has a state to read now and to
            // compare with after each failed creation.
            makeDatabase(path, "");
        } else if (mode.mode == Mode::adopt) {
            const auto connection = openWritable(path);
            for (const QString& statement : declaredStatements(notesApp(), 2))
                connection->execute(statement);
            runScript(connection, "INSERT INTO notes(title) VALUES ('kept'); INSERT INTO tags(name) VALUES ('home')");
        } else {
            create(1);
            runScript(openWritable(path), "INSERT INTO notes(title) VALUES ('kept')");
        }
        // Read once for all attempts of a mode: each failed run must lead back to this state,
        // which is also where the next attempt starts.
        const QString before = contents();

        // The source check refuses at its n-th call, so every check of the run fails once, the
        // ones SQLite runs inside statements and at the commit among them, until a run gets
        // through all of its checks.
        bool completed = false;
        int failures = 0;
        // Attempt n lets n - 1 checks pass and fails at the n-th, so the failure moves one check
        // further each time. The bound merely ends the loop if no run ever gets through.
        for (int failingCall = 1; !completed && failingCall < 10000; ++failingCall) {
            const auto connection = openWritable(path);
            PluginAppMigrations::Apply run = request(mode.mode == Mode::create);
            // Samples are allowed for a new database alone. They add an insert step to the
            // creation, so its rows have to be rolled back too when a later check fails.
            if (mode.mode == Mode::create)
                run.seeds = {{QStringLiteral("notes"), {QStringLiteral("title")}, {{typed("text", "sample")}}}};
            if (mode.mode == Mode::adopt)
                run.adoptingVersion = 2;
            int calls = 0;
            // The comparison is for equality, so a check made after the failing one, for instance
            // while the run is being undone, passes again.
            run.validateSource = [&] {
                if (++calls == failingCall)
                    throw DatabaseError(refusal, 1);
            };
            if (reserved) {
                run.reservedTransaction = true;
                connection->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
            }
            const QString outcome = refusalOutcome([&] { rules.apply(notesApp(), notesPlugin, *connection, run); });
            if (outcome == u"accepted") {
                completed = true;
                break;
            }
            ++failures;
            EXPECT_EQ(outcome, refusal) << "failing call " << failingCall;
            // Only a refusal before the run begins leaves the caller's transaction to the caller.
            EXPECT_EQ(sqlite3_get_autocommit(connection->db()) == 0, reserved && failingCall == 1)
                << "failing call " << failingCall;
            // Ends the transaction that the first refusal of a reserved mode leaves open, before
            // the file is read back through another connection.
            connection->rollbackQuietly();
            ASSERT_EQ(contents(), before) << "failing call " << failingCall;
        }
        ASSERT_TRUE(completed);
        // At least one check before the run, one inside it and one at the commit.
        EXPECT_GE(failures, 3);
        // The attempt that got through leaves an adopted file at the version it was adopted at, 2,
        // and the others at the App's latest, 3.
        EXPECT_EQ(appliedVersion(), mode.mode == Mode::adopt ? 2 : 3);
        EXPECT_EQ(text(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    }
}

TEST_F(PluginAppRulesTest, RunsThatMayNotStartChangeNothing) {
    // What a row may alter before the run. The members are references to the loop's own variables;
    // the last refers to the shared pointer itself, so a row can put another connection in its
    // place.
    struct Context {
        PluginAppMigrations::Apply& run;
        PluginApp& app;
        std::shared_ptr<SQLiteConnection>& connection;
    };
    // What the file holds before the run: nothing, a view that belongs to no App, or the Notes App
    // at version 1.
    enum class File { empty, withView, atVersion1 };
    struct Case {
        const char* name;
        File file;
        bool initialize;
        std::function<void(PluginAppRulesTest&, Context&)> arrange;
        const char* outcome;
        // Set for the row that begins a transaction itself and is refused before apply takes it
        // over.
        bool transactionLeftOpen = false;
    };
    const auto seed = [](const char* table, const char* columnName) {
        return PluginTemplateSeed{QString::fromUtf8(table), {QString::fromUtf8(columnName)}, {{typed("text", "x")}}};
    };
    const Case cases[] = {
        {"writes switched off", File::empty, true, [](auto& self, auto&) { self.policy->update(false); },
         messages::editingRevoked},
        {"new unlock epoch", File::empty, true,
         [](auto& self, auto&) {
             // Writes are on again when the run starts, but its ticket dates from before the
             // switch, so the run counts as revoked.
             self.policy->update(false);
             self.policy->update(true);
         },
         messages::editingRevoked},
        {"no write policy", File::empty, true, [](auto&, Context& c) { c.run.policy = nullptr; },
         messages::editingRevoked},
        {"lease revoked", File::empty, true, [](auto& self, auto&) { self.lease->revoke(); },
         "The database session is closed or replaced."},
        {"no lease", File::empty, true, [](auto&, Context& c) { c.run.lease = nullptr; },
         "The database session is closed or replaced."},
        {"source refused", File::empty, true,
         [](auto&, Context& c) {
             c.run.validateSource = [] { throw DatabaseError(QStringLiteral("The database path changed during upgrade."), 1); };
         },
         "The database path changed during upgrade."},
        {"deadline passed", File::empty, true,
         [](auto& self, Context& c) { c.run.validateSource = [&self] { self.clock.advance(PluginAppRules::runSeconds); }; },
         messages::timedOut},
        {"read-only connection", File::empty, true,
         [](auto& self, Context& c) {
             // Replaces the writable connection by one that can only read the same file; the
             // assignment lets go of the former one.
             SQLiteConnection::Options options;
             options.readOnly = true;
             c.connection = SQLiteConnection::open(self.path, options);
         },
         messages::needsWriteAccess},
        {"adoption in its own transaction", File::atVersion1, false, [](auto&, Context& c) { c.run.adoptingVersion = 1; },
         messages::adoptionNeedsReservation},
        {"adoption of a new file", File::empty, true,
         [](auto&, Context& c) {
             // The transaction is declared reserved but never begun, and the answer is still
             // adoptionNeedsReservation: joining adoption with a new file is refused before the
             // run looks for an open transaction.
             c.run.adoptingVersion = 1;
             c.run.reservedTransaction = true;
         },
         messages::adoptionNeedsReservation},
        {"samples in an upgrade", File::atVersion1, false, [&](auto&, Context& c) { c.run.seeds = {seed("notes", "title")}; },
         messages::samplesOnlyNew},
        {"samples for an undeclared table", File::empty, true,
         [&](auto&, Context& c) { c.run.seeds = {seed("other", "title")}; }, "Sample data must target declared app columns."},
        {"reserved transaction not begun", File::atVersion1, false, [](auto&, Context& c) { c.run.reservedTransaction = true; },
         messages::missingReservation},
        {"reserved transaction for a new file", File::empty, true,
         [](auto&, Context& c) {
             // This transaction has really been begun, yet the run is refused: a new database is
             // created in a transaction that apply opens itself. The one begun here stays open for
             // the caller.
             c.run.reservedTransaction = true;
             c.connection->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
         },
         messages::missingReservation, true},
        {"new file that holds a view", File::withView, true, [](auto&, auto&) {}, messages::notEmpty},
        {"new file that is owned", File::atVersion1, true, [](auto&, auto&) {}, messages::notEmpty},
        {"invalid App", File::empty, true, [](auto&, Context& c) { c.app.id = QStringLiteral("Notes"); },
         "Invalid app metadata or ordered migration versions."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // An earlier row may have switched writes off or revoked the lease, so both start afresh
        // for this one.
        policy->update(true);
        lease = std::make_shared<PluginReadLifetime>();
        path = databases.path(QString::fromUtf8(test.name) + QStringLiteral(".sqlite"));
        if (test.file == File::atVersion1)
            create(1);
        else
            makeDatabase(path, test.file == File::withView ? "CREATE VIEW v AS SELECT 1" : "");
        const QString before = schema();

        PluginApp app = notesApp();
        PluginAppMigrations::Apply run = request(test.initialize);
        auto connection = openWritable(path);
        Context context{run, app, connection};
        // Must stand between request() and apply: the ticket has been taken by now, which is why a
        // row that switches the policy makes it stale.
        test.arrange(*this, context);
        EXPECT_EQ(refusalOutcome([&] { rules.apply(app, notesPlugin, *connection, run); }),
                  QString::fromUtf8(test.outcome));
        EXPECT_EQ(sqlite3_get_autocommit(connection->db()) == 0, test.transactionLeftOpen);
        connection->rollbackQuietly();
        EXPECT_EQ(schema(), before);
    }
}

TEST_F(PluginAppRulesTest, SamplesAreInsertedAfterEveryMigrationOfANewDatabase) {
    PluginAppMigrations::Apply run = request(true);
    // The pinned column exists from version 3 on, so these rows can go in only once the last
    // migration has run. The apostrophe in "it's" shows that a value arrives unchanged in the
    // table.
    run.seeds = {{QStringLiteral("notes"),
                  {QStringLiteral("title"), QStringLiteral("pinned")},
                  {{typed("text", "it's"), typed("integer", "1")}, {typed("text", "second"), typed("integer", "0")}}},
                 {QStringLiteral("tags"), {QStringLiteral("name")}, {{typed("text", "home")}}}};
    rules.apply(notesApp(), notesPlugin, *openWritable(path), run);

    // The samples name neither id nor color: the ids 1 and 2 are the row ids SQLite assigns in
    // order of insertion, and grey on the tag is the column's default.
    EXPECT_EQ(text(QStringLiteral("SELECT group_concat(id || ':' || title || ':' || pinned, ' ') FROM notes")),
              QStringLiteral("1:it's:1 2:second:0"));
    EXPECT_EQ(text(QStringLiteral("SELECT name || ':' || color FROM tags")), QStringLiteral("home:grey"));
    EXPECT_EQ(appliedVersion(), 3);
}

TEST_F(PluginAppRulesTest, ASessionsPluginDatabaseUpgradesAppDatabases) {
    create(1);
    DatabaseSession session(path);
    const std::shared_ptr<PluginDatabase>& database = session.pluginDatabase();
    database->prepare().waitForFinished();
    // The session's database has a write policy apart from the fixture's, so this one has to be
    // switched on and the ticket below must come from it.
    database->writePolicy()->update(true);

    InstalledApp installed{notesPlugin, QStringLiteral("Notes"), notesApp(2)};
    // The plan reads the version found in the file, 1, before anything changes, and is then handed
    // to the upgrade.
    const PluginAppUpgradePlan plan = finishedResult(database->appUpgradePlan(installed));
    EXPECT_EQ(plan.currentVersion, 1);
    // The snapshot taken for the upgrade is stored in this directory, which is deleted along with
    // the object, so it has to outlive the run.
    QTemporaryDir store;
    const PluginAppUpgradeResult result =
        finishedResult(database->upgradeApp(plan, database->writePolicy()->ticket(), lease,
                                            std::make_shared<SnapshotService>(store.filePath(QStringLiteral("store")))));
    EXPECT_EQ(result.version, 2);
    EXPECT_TRUE(result.snapshot);
    EXPECT_EQ(appliedVersion(notesApp(2)), 2);
    session.close().waitForFinished();
}

TEST_F(PluginAppRulesTest, AGuardStoppingAStatementOrTheCommitReportsItsOwnError) {
    // Where SQLite runs the check: inside a long statement (the index over many rows) through the
    // progress handler, or at COMMIT through the commit hook.
    enum class Place { statement, commit };
    // What the check meets there; "cancelled" for a cancellation.
    struct Failure {
        const char* name;
        std::function<void(PluginAppRulesTest&)> raise;
        const char* outcome;
    };
    // Three rows change what the run looks at, the clock, the policy or the lease, and return
    // normally; the cancellation is thrown from inside the check. Either way the caller must get
    // this reason and not SQLite's report of an interrupted statement or a refused commit.
    const Failure failures[] = {
        {"deadline passed", [](auto& self) { self.clock.advance(PluginAppRules::runSeconds); }, messages::timedOut},
        {"writes switched off", [](auto& self) { self.policy->update(false); }, messages::editingRevoked},
        {"lease revoked", [](auto& self) { self.lease->revoke(); }, "The database session is closed or replaced."},
        {"cancelled", [](auto&) { throw Cancelled(); }, "cancelled"},
    };
    const PluginApp indexed = indexedNotesApp();

    for (const Place place : {Place::statement, Place::commit}) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(std::string(place == Place::statement ? "statement, " : "commit, ") + failure.name);
            policy->update(true);
            lease = std::make_shared<PluginReadLifetime>();
            // The suffixes keep the files of the two places apart, since each failure's name is
            // used once for each place.
            path = databases.path(QString::fromUtf8(failure.name) + (place == Place::statement ? QStringLiteral("-s") : QStringLiteral("-c")) +
                                  QStringLiteral(".sqlite"));
            create(3);
            runScript(openWritable(path), threeThousandNotes);
            const QString before = schema() + history();

            const auto connection = openWritable(path);
            PluginAppMigrations::Apply run = request();
            // Lets the failure happen once, and shows afterwards that the wanted place was
            // reached; a run without a check there fails the test.
            bool raised = false;
            // No validateSourceWhileRunning is given here, so this check is the one called inside
            // statements as well as between them and at the commit.
            run.validateSource = [&] {
                const char* running = runningStatement(*connection);
                if (!running || raised)
                    return;
                // The text is compared whole, so this relies on the run ending its transaction
                // with exactly the statement COMMIT.
                const bool atCommit = qstrcmp(running, "COMMIT") == 0;
                // Both sides must agree: for Place::commit the running statement has to be COMMIT,
                // for Place::statement it has to be a different one.
                if (atCommit == (place == Place::commit)) {
                    raised = true;
                    failure.raise(*this);
                }
            };
            QString outcome;
            // A cancellation is to come through as an exception, not as a refusal with a sentence;
            // it gets a word here so that it fits the table's outcome column.
            try {
                outcome = refusalOutcome([&] { rules.apply(indexed, notesPlugin, *connection, run); });
            } catch (const Cancelled&) {
                outcome = QStringLiteral("cancelled");
            }
            EXPECT_TRUE(raised);
            EXPECT_EQ(outcome, QString::fromUtf8(failure.outcome));
            EXPECT_TRUE(sqlite3_get_autocommit(connection->db()));
            // An index notes_title or a history entry for version 4 left by the stopped run would
            // make this differ.
            EXPECT_EQ(schema() + history(), before);
        }
    }
}

TEST_F(PluginAppRulesTest, InsideStatementsTheCallersRunningCheckStandsInForTheSourceCheck) {
    for (const bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "the running check refuses" : "the running check passes");
        path = databases.path(refuses ? QStringLiteral("refused.sqlite") : QStringLiteral("passed.sqlite"));
        create(3);
        runScript(openWritable(path), threeThousandNotes);
        const QString before = schema() + history();

        const auto connection = openWritable(path);
        PluginAppMigrations::Apply run = request();
        // Source checks are counted by where they happen: inside COMMIT, inside another statement,
        // or, uncounted, with no statement running.
        int sourceChecksInStatements = 0;
        int sourceChecksAtCommit = 0;
        int runningChecks = 0;
        int runningChecksBetweenStatements = 0;
        run.validateSource = [&] {
            const char* running = runningStatement(*connection);
            if (running)
                ++(qstrcmp(running, "COMMIT") == 0 ? sourceChecksAtCommit : sourceChecksInStatements);
        };
        run.validateSourceWhileRunning = [&] {
            ++runningChecks;
            if (!runningStatement(*connection))
                ++runningChecksBetweenStatements;
            // In the refusing round the first call throws, so the run ends inside that statement
            // and does not reach COMMIT.
            if (refuses)
                throw DatabaseError(QStringLiteral("The database path changed during upgrade."), 1);
        };
        EXPECT_EQ(refusalOutcome([&] { rules.apply(indexedNotesApp(), notesPlugin, *connection, run); }),
                  refuses ? QStringLiteral("The database path changed during upgrade.") : QStringLiteral("accepted"));
        EXPECT_EQ(sourceChecksInStatements, 0);
        // The commit is the exception to the replacement: there the source check itself runs,
        // once, although a running check was given. The refused run stops before it.
        EXPECT_EQ(sourceChecksAtCommit, refuses ? 0 : 1);
        // A refusal ends the run at the first call, so the count stays 1; a passing run over the
        // 3,000 notes is checked more than once.
        EXPECT_EQ(runningChecks > 1, !refuses);
        EXPECT_GE(runningChecks, 1);
        EXPECT_EQ(runningChecksBetweenStatements, 0);
        EXPECT_TRUE(sqlite3_get_autocommit(connection->db()));
        // Reads as (state == before) == refuses: the refused run must leave schema and history
        // alone, and the passing one must change them.
        EXPECT_EQ(schema() + history() == before, refuses);
        EXPECT_EQ(appliedVersion(indexedNotesApp()), refuses ? 3 : 4);
    }
}

// The App rules, replacing the database file (moved away, a copy put in its place) before the first
// check inside a running statement, and noting whether that check stopped the run.
class ReplacingAppRules final : public PluginAppMigrations {
public:
    ReplacingAppRules(QString path, MonotonicClock clock) : path_(std::move(path)), rules_(std::move(clock)) {}

    // This and the adoption check go straight to the wrapped rules; apply is the method that
    // interferes.
    std::int64_t appliedVersion(const PluginApp& app, const QString& pluginID,
                                SQLiteConnection& connection) const override {
        return rules_.appliedVersion(app, pluginID, connection);
    }
    void validateAdoption(const PluginApp& app, std::int64_t version, SQLiteConnection& connection,
                          bool owned) const override {
        rules_.validateAdoption(app, version, connection, owned);
    }
    void apply(const PluginApp& app, const QString& pluginID, SQLiteConnection& connection,
               const Apply& request) const override {
        // The request comes in as const, so its running check is wrapped in a copy. The flag next
        // to it keeps whether the caller had given a check at all.
        Apply run = request;
        givenRunningCheck = static_cast<bool>(request.validateSourceWhileRunning);
        // The caller's check is copied into the lambda and called after the swap, so what it looks
        // at is the file already replaced.
        run.validateSourceWhileRunning = [this, check = request.validateSourceWhileRunning] {
            if (!replaced) {
                // Set before the swap, so that it is tried once even if an assertion below fails
                // and returns from the lambda.
                replaced = true;
                // On a POSIX system the open connection stays with the moved file, while the path
                // now names a copy: the same content, but another file.
                ASSERT_TRUE(QFile::rename(path_, moved()));
                ASSERT_TRUE(QFile::copy(moved(), path_));
            }
            try {
                if (check)
                    check();
            } catch (...) {
                // Noted and thrown on; if the exception ended here, the statement would go on to
                // its end.
                stoppedInStatement = true;
                throw;
            }
        };
        rules_.apply(app, pluginID, connection, run);
    }

    QString moved() const { return path_ + QStringLiteral(".moved"); }

    // These are mutable because apply is const in the interface; the test reads them once the run
    // is over.
    mutable bool givenRunningCheck = false;
    mutable bool replaced = false;
    mutable bool stoppedInStatement = false;

private:
    QString path_;
    PluginAppRules rules_;
};

TEST_F(PluginAppRulesTest, AnUpgradeStopsInsideItsStatementOnceTheFileIsReplaced) {
    create(3);
    runScript(openWritable(path), threeThousandNotes);
    // The test keeps the pointer it gives to the database, so it can read the flags after the
    // upgrade.
    const auto replacing = std::make_shared<ReplacingAppRules>(path, clock.clock());
    const auto database = std::make_shared<PluginDatabase>(path, clock.clock(), replacing);
    database->prepare().waitForFinished();
    database->writePolicy()->update(true);
    const InstalledApp installed{notesPlugin, QStringLiteral("Notes"), indexedNotesApp()};
    // Made while the path still names the file that was prepared, at version 3; the swap comes
    // later, when migration 4 is running.
    const PluginAppUpgradePlan plan = finishedResult(database->appUpgradePlan(installed));
    QTemporaryDir store;

    EXPECT_EQ(refusalOutcome([&] {
                  finishedResult(database->upgradeApp(
                      plan, database->writePolicy()->ticket(), lease,
                      std::make_shared<SnapshotService>(store.filePath(QStringLiteral("store")))));
              }),
              QStringLiteral("The database path changed during upgrade."));
    // The same sentence could come from a source check between statements. The three flags show
    // that the database supplied a running check, that the swap took place and that the stop came
    // from inside a statement.
    EXPECT_TRUE(replacing->givenRunningCheck);
    EXPECT_TRUE(replacing->replaced);
    EXPECT_TRUE(replacing->stoppedInStatement);
    // The original and the copy put in its place are both read: version 3 in each means that
    // migration 4 was committed to neither.
    for (const QString& file : {replacing->moved(), path}) {
        const auto reader = SQLiteConnection::open(file, {});
        EXPECT_EQ(rules.appliedVersion(indexedNotesApp(), notesPlugin, *reader), 3) << qPrintable(file);
    }
}

TEST_F(PluginAppRulesTest, TheConnectionsOwnHandlerAndHookAreBackAfterARun) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed run" : "committed run");
        path = databases.path(fails ? QStringLiteral("failed.sqlite") : QStringLiteral("committed.sqlite"));
        create(1);
        const auto connection = openWritable(path);
        int progressCalls = 0;
        int commits = 0;
        // Serves as progress handler and as commit hook. In both roles 0 lets SQLite go on;
        // another value would interrupt the statement or turn the commit into a rollback. It
        // captures nothing, as a C callback requires, so the counter comes in as the context.
        const auto count = [](void* context) {
            ++*static_cast<int*>(context);
            return 0;
        };
        // Installed before the run as the connection's own, so that apply has a handler and a hook
        // to set aside and give back.
        connection->exchangeProgressHandler({count, &progressCalls, 100});
        connection->exchangeCommitHook({count, &commits});

        PluginAppMigrations::Apply run = request();
        if (fails)
            run.validateSource = [&] {
                // Passes while no transaction is open and refuses inside one, so the failure comes
                // after the run has begun and the restoring on the way out of an error is tried
                // too.
                if (sqlite3_get_autocommit(connection->db()) == 0)
                    throw DatabaseError(QStringLiteral("The database path changed during upgrade."), 1);
            };
        EXPECT_EQ(refusalOutcome([&] { rules.apply(notesApp(), notesPlugin, *connection, run); }),
                  fails ? QStringLiteral("The database path changed during upgrade.") : QStringLiteral("accepted"));
        EXPECT_EQ(appliedVersion(), fails ? 1 : 3);
        // While the run lasts, the guard's hook stands in for the connection's.
        EXPECT_EQ(commits, 0);

        // Counting starts again here, so the calls checked below come from the script and not from
        // the run before it.
        progressCalls = 0;
        runScript(connection, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                              "INSERT INTO notes(title) SELECT 'n' FROM n");
        EXPECT_GT(progressCalls, 0);
        // A single INSERT outside a transaction commits once, and the restored hook has to see it.
        EXPECT_EQ(commits, 1);
        // Exchanging in an empty handler returns the one in place, whose context must be this
        // test's counter. It also detaches both callbacks before the counters go out of scope,
        // which happens before the connection does.
        EXPECT_EQ(connection->exchangeProgressHandler({}).context, &progressCalls);
        EXPECT_EQ(connection->exchangeCommitHook({}).context, &commits);
    }
}

namespace {

// An App whose tables take every kind of default literal, and whose later versions add, rename
// and drop columns, so that SQLite rewrites the stored CREATE texts.
PluginApp ledgerApp() {
    // Several defaults are written in a form other than the stored one: -0042 becomes DEFAULT -42,
    // 1.50 becomes 1.5, the real -2 becomes -2.0, it's gets its quote doubled, and the blob AP8=
    // becomes X'00ff'. The texts expected in the next test spell these out.
    return PluginApp::fromJson(QByteArrayLiteral(R"({"id":"ledger","title":"Ledger","description":"","migrations":[
        {"version":1,"tables":[
            {"name":"items","columns":[
                {"name":"id","type":"INTEGER","primaryKey":true},
                {"name":"name","type":"TEXT","required":true,"defaultValue":{"type":"text","value":"it's"}},
                {"name":"price","type":"REAL","defaultValue":{"type":"real","value":"1.50"}},
                {"name":"count","type":"INTEGER","defaultValue":{"type":"integer","value":"-0042"}},
                {"name":"data","type":"BLOB","defaultValue":{"type":"blob","value":"AP8="}}]},
            {"name":"tags","columns":[{"name":"name","type":"TEXT","primaryKey":true}]}]},
        {"version":2,"tables":[],"operations":[
            {"kind":"createIndex","table":"items","name":"items_name","columns":["name"],"unique":true},
            {"kind":"addColumn","table":"items","column":{"name":"rate","type":"REAL","required":true,
                "defaultValue":{"type":"real","value":"-2"}}}]},
        {"version":3,"tables":[],"operations":[
            {"kind":"renameColumn","table":"items","from":"count","name":"quantity"},
            {"kind":"dropColumn","table":"items","name":"data"},
            {"kind":"addColumn","table":"tags","column":{"name":"weight","type":"REAL","defaultValue":{"type":"real","value":"0.1"}}}]}]})"));
}

} // namespace

TEST_F(PluginAppRulesTest, StoredCreateTextsStayAsTheyWere) {
    // Adoption compares these texts verbatim: a change here strands every file made before it.
    const struct {
        int version;
        // One line for each object in name order; an automatic index has no text, so its line ends
        // after the name. The blank before "rate" at version 2 comes from SQLite appending the
        // added column to the stored text, and dropping "data" at version 3 takes it away again.
        const char* schema;
    } cases[] = {
        {2, "table items CREATE TABLE \"items\" (\"id\" INTEGER PRIMARY KEY,\"name\" TEXT NOT NULL DEFAULT 'it''s',"
            "\"price\" REAL DEFAULT 1.5,\"count\" INTEGER DEFAULT -42,\"data\" BLOB DEFAULT X'00ff', \"rate\" REAL NOT NULL "
            "DEFAULT -2.0)\n"
            "index items_name CREATE UNIQUE INDEX \"items_name\" ON \"items\" (\"name\")\n"
            "index sqlite_autoindex_tags_1 \n"
            "table tags CREATE TABLE \"tags\" (\"name\" TEXT PRIMARY KEY)"},
        {3, "table items CREATE TABLE \"items\" (\"id\" INTEGER PRIMARY KEY,\"name\" TEXT NOT NULL DEFAULT 'it''s',"
            "\"price\" REAL DEFAULT 1.5,\"quantity\" INTEGER DEFAULT -42,\"rate\" REAL NOT NULL DEFAULT -2.0)\n"
            "index items_name CREATE UNIQUE INDEX \"items_name\" ON \"items\" (\"name\")\n"
            "index sqlite_autoindex_tags_1 \n"
            "table tags CREATE TABLE \"tags\" (\"name\" TEXT PRIMARY KEY, \"weight\" REAL DEFAULT 0.1)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.version);
        path = databases.path(QStringLiteral("ledger-%1.sqlite").arg(test.version));
        PluginApp app = ledgerApp();
        // Cuts the App down to its first migrations, so the file stops at version 2 or 3 and the
        // text of each stage is checked separately.
        app.migrations.resize(test.version);
        rules.apply(app, notesPlugin, *openWritable(path), request(true));
        EXPECT_EQ(text(QStringLiteral("SELECT group_concat(type || ' ' || name || ' ' || coalesce(sql, ''), char(10)) "
                                      "FROM (SELECT * FROM sqlite_schema WHERE name NOT LIKE '\\_orvik%' ESCAPE '\\' "
                                      "ORDER BY name)"))
                      .toStdString(),
                  test.schema);
    }
}

TEST_F(PluginAppRulesTest, AnAppDatabaseMadeByAnEarlierBuildKeepsAdoptingAndUpgrading) {
    // Made once at version 2 of the ledger App, with rows; never rewritten.
    const QString fixture = QStringLiteral(ORVIK_APP_DATABASE_FIXTURES "/ledger-v2.sqlite");
    ASSERT_TRUE(QFileInfo(fixture).isFile());
    for (const bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "owned" : "ownership removed");
        path = databases.path(owned ? QStringLiteral("owned.sqlite") : QStringLiteral("unowned.sqlite"));
        // The test works on a copy, so the fixture itself is never written to.
        ASSERT_TRUE(QFile::copy(fixture, path));
        // QFile::copy carries the source's permissions over, and a fixture may be read-only; the
        // upgrade needs a file its owner can write.
        QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (owned) {
            // The App declares three versions and the file holds two, so the reading gives 2 and
            // one migration is left.
            EXPECT_EQ(appliedVersion(ledgerApp()), 2);
            EXPECT_NO_THROW(rules.validateAdoption(ledgerApp(), 2, *SQLiteConnection::open(path, {}), true));
        } else {
            // Without these tables the file is an unowned one with the declared schema. Left in
            // place, they would make the adoption fail as undeclared objects.
            runScript(openWritable(path), "DROP TABLE _orvik_app; DROP TABLE _orvik_migrations");
            const auto connection = openWritable(path);
            connection->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
            PluginAppMigrations::Apply adopt = request();
            adopt.reservedTransaction = true;
            adopt.adoptingVersion = 2;
            rules.apply(ledgerApp(), notesPlugin, *connection, adopt);
            EXPECT_EQ(appliedVersion(ledgerApp()), 2);
        }
        // Both rounds meet here: whether the history was kept or written anew by the adoption,
        // version 3 must run as an ordinary upgrade.
        rules.apply(ledgerApp(), notesPlugin, *openWritable(path), request());
        EXPECT_EQ(appliedVersion(ledgerApp()), 3);
        // Reading quantity works because version 3 has renamed count. The cup's 1.5, -42 and -2.0
        // equal the declared defaults, and a REAL joined into text keeps its decimal point, hence
        // 3.0 for the pen.
        EXPECT_EQ(text(QStringLiteral("SELECT group_concat(name || ':' || price || ':' || quantity || ':' || rate, ' ') "
                                      "FROM items")),
                  QStringLiteral("cup:1.5:-42:-2.0 pen:0.25:7:3.0"));
    }
}
