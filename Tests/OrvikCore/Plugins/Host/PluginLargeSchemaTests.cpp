// A file whose own CREATE texts exceed the 1 MiB bound of plugin strings and cells: every plugin
// connection reads its schema, while the bound still holds for what a plugin's statements make
// and read.

#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"
#include "OrvikCore/Plugins/Package/PluginMaterialization.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Support/BulkWriteTest.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "OrvikCore/Plugins/Support/ScriptedAppMigrations.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

using namespace orvik;
using namespace orvik::test;

namespace {

// Over SQLite's 1 MiB bound of a plugin connection's strings and blobs.
constexpr qsizetype largeText = 1100000;
// Part of SQLite's own message for a value over its length limit, so the tests look for it inside
// the failure and don't compare the whole sentence.
const QString tooBig = QStringLiteral("string or blob too big");

// Wraps 1,100,000 copies of `fill` in single quotes to form an SQL literal. The fill character
// must not be a quote itself, since nothing is escaped.
QByteArray literal(char fill) { return '\'' + QByteArray(largeText, fill) + '\''; }

// Takes no parameters: any large value has to come from the SQL itself or from the file.
PluginMutation mutation(const char* sql, std::int64_t expected) {
    return PluginMutation{QString::fromUtf8(sql), {}, expected};
}

// Offers two files to choose from, a plain one and an App's, so there is no SetUp here: each test
// calls openPlain or openApp before anything else.
class PluginLargeSchemaTest : public BulkWriteTest {
protected:
    // A plain file: t, a table whose CHECK holds a large literal, a view of a large literal and a
    // row of 600,000 bytes, which doubled is over the bound.
    void openPlain() {
        // hex() writes two digits per byte, so 300,000 zero bytes become 600,000 characters. That
        // is within the 1,048,576 bytes of the bound, while the doubled text of 1,200,000 is not.
        path = databases.create(QStringLiteral("large.sqlite"), R"(
            CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
            INSERT INTO t(id, v) VALUES (1, 'one');
            CREATE TABLE halves(id INTEGER PRIMARY KEY, v TEXT);
            INSERT INTO halves(id, v) VALUES (1, replace(hex(zeroblob(300000)), '0', 'h'));
            CREATE TABLE big(v TEXT);
        )");
        {
            // The large texts are written through a connection outside the plugin session. The
            // inner scope closes it before the session opens the file.
            const auto connection = openWritable(path);
            // SQLite keeps the text of CREATE statements in its schema table and parses it again
            // on each connection that loads the schema. A table or view that no statement names
            // can therefore still get in the way of all the others.
            connection->execute("CREATE TABLE checked(v TEXT CHECK (v <> " + literal('c') + "))");
            connection->execute("CREATE VIEW wide AS SELECT " + literal('w') + " AS w");
            // This value is a cell and not part of the schema, so it stays out of reach for a
            // plugin's query although the file holds it.
            connection->execute("INSERT INTO big(v) VALUES (" + literal('b') + ")");
        }
        openSession(QStringLiteral("com.example.large"), QStringLiteral("Command: large"));
    }

    // An App file whose own table "notes" has a default over the bound (the scripted App rules do
    // not bound defaults): its source, summary and notes tables.
    void openApp() {
        app.pluginID = QStringLiteral("com.example.ledger");
        app.pluginName = QStringLiteral("Ledger");
        app.app.id = QStringLiteral("ledger");
        app.app.title = QStringLiteral("Ledger");
        // The last field is the column's default. Leaving `initial` out gives a column without
        // one.
        const auto column = [](const char* name, const char* type, std::optional<PluginSQLValue> initial = {}) {
            return PluginAppColumn{QString::fromUtf8(name), QString::fromUtf8(type), std::nullopt, std::nullopt,
                                   std::move(initial)};
        };
        // Version 1 creates all three tables. The default of `notes` ends up in its CREATE text
        // and takes that over the bound, while `source` and `summary` stay small.
        app.app.migrations = {
            {1,
             {{QStringLiteral("source"), {column("name", "TEXT"), column("qty", "INTEGER")}},
              {QStringLiteral("summary"), {column("name", "TEXT"), column("total", "INTEGER")}},
              {QStringLiteral("notes"),
               {column("body", "TEXT", PluginSQLValue{QStringLiteral("text"), QByteArray(largeText, 'd')})}}},
             std::nullopt}};
        // Starts from an empty file, because the App's tables have to come from its migration and
        // not from a script.
        path = databases.create(QStringLiteral("ledger.sqlite"), "");
        {
            const auto connection = openWritable(path);
            PluginAppMigrations::Apply create;
            // Marks this as the first setup of the file. The rows can go into `source` only after
            // apply() has created it.
            create.initialize = true;
            migrations->apply(app.app, app.pluginID, *connection, create);
            runScript(connection, "INSERT INTO source VALUES ('a', 1), ('a', 2), ('b', 5);");
        }
        // The session gets the same migrations object that built the file.
        openSession(app.pluginID, QStringLiteral("Materialize: summary"), migrations);
    }

    // Sends a query the way a plugin would, through handle() and with the read permission alone.
    // No write ticket or receipt is needed for it.
    PluginQueryResult read(const char* sql) {
        PluginDatabaseCall call;
        call.method = QStringLiteral("query");
        call.sql = QString::fromUtf8(sql);
        return finishedResult(database->handle(call, {QStringLiteral("database.read")}, std::nullopt, nullptr, now + 10));
    }
    // A write needs more than the permission: a current ticket of the write policy and a receipt
    // go with the call.
    PluginQueryResult write(QList<PluginMutation> statements) {
        PluginDatabaseCall call;
        call.method = QStringLiteral("transaction");
        call.statements = std::move(statements);
        return finishedResult(database->handle(call, {QStringLiteral("database.write")},
                                               database->writePolicy()->ticket(),
                                               std::make_shared<PluginWriteReceipt>(), now + 10));
    }
    PluginJobCommit commit(PluginJobPlan plan, std::shared_ptr<PluginJobRevision> pinned) {
        return finishedResult(database->commitJob(std::move(plan), std::move(pinned), database->writePolicy()->ticket(),
                                                  lease, snapshots, {}, {}, history));
    }
    // Reads through a connection of its own, so it shows what was committed. "(no row)" keeps a
    // missing row apart from an empty text.
    QString text(const char* sql) {
        const auto connection = SQLiteConnection::open(path, {});
        SQLiteStatement statement = connection->prepare(QByteArray(sql));
        return statement.step() ? statement.value(0).textValue() : QStringLiteral("(no row)");
    }

    InstalledApp app;
    std::shared_ptr<ScriptedAppMigrations> migrations = std::make_shared<ScriptedAppMigrations>();
    PluginStreaming streaming{databases.path(QStringLiteral("transfers"))};
};

} // namespace

// Takes one file through the three ways a plugin reaches it: a query, a transaction and a job
// commit. None of them names the tables with the large texts, yet each has to load the whole
// schema first.
TEST_F(PluginLargeSchemaTest, PluginReadsWritesAndJobCommitsOfOtherTablesPassLargeCreateTexts) {
    openPlain();
    const PluginQueryResult rows = read("SELECT v FROM t");
    ASSERT_EQ(rows.rows.size(), 1);
    EXPECT_EQ(rows.rows.at(0).at(0).value, QByteArray("one"));

    write({mutation("UPDATE t SET v = 'written' WHERE id = 1", 1)});
    EXPECT_EQ(text("SELECT v FROM t WHERE id = 1"), QStringLiteral("written"));

    PluginJobPlan plan;
    plan.statements = {mutation("INSERT INTO t(id, v) VALUES (2, 'committed')", 1)};
    // Taken after the transaction above, since a revision from before it would no longer match the
    // file.
    const std::shared_ptr<PluginJobRevision> pinned = finishedResult(database->jobRevision());
    EXPECT_EQ(commit(std::move(plan), pinned).changedRows, 1);
    EXPECT_EQ(text("SELECT v FROM t WHERE id = 2"), QStringLiteral("committed"));
    EXPECT_EQ(text("PRAGMA integrity_check"), QStringLiteral("ok"));
}

// Staging runs the SELECT and keeps its rows aside, then the commit puts them in place of the
// contents of `summary`. The large default belongs to `notes`, which neither step touches.
TEST_F(PluginLargeSchemaTest, AMaterializationOfOtherTablesPassesTheAppsLargeCreateText) {
    openApp();
    const PluginMaterialization request{QStringLiteral("ledger"), QStringLiteral("summary"),
                                        {QStringLiteral("name"), QStringLiteral("total")},
                                        QStringLiteral("SELECT name, sum(qty) AS total FROM source GROUP BY name ORDER BY name"),
                                        {}};
    const std::shared_ptr<PluginJobRevision> pinned = finishedResult(database->jobRevision());
    PluginJobPlan plan;
    plan.bulk = finishedResult(
        database->stageMaterialization(request, app, pinned, lease, streaming.reserve().takeResult(), {}));
    // `summary` starts empty, so nothing is removed and the commit's count equals the two rows
    // inserted: a = 1 + 2 and b = 5.
    EXPECT_EQ(plan.bulk->review.insertedRows, 2);
    EXPECT_EQ(commit(std::move(plan), pinned).changedRows, 2);
    EXPECT_EQ(text("SELECT group_concat(name || '=' || total, ',') FROM summary"), QStringLiteral("a=3,b=5"));
}

// The counterpart of the tests above: the schema may exceed the bound, but values a plugin's
// statement reads or builds may not. The first query would return a small number and still fails,
// because the cell must be read to measure it.
TEST_F(PluginLargeSchemaTest, ThePluginsOwnStringsAndCellsStayWithinTheBound) {
    openPlain();
    const struct {
        const char* name;
        std::function<void()> call;
    } calls[] = {
        {"a read of a large cell", [&] { read("SELECT length(v) FROM big"); }},
        {"a read that makes a large string",
         [&] {
             // The string doubles in each round: 1, 2, 4 and so on. Twenty rounds reach 1,048,576
             // characters, the bound itself, and the condition of 2,000,000 would allow one more
             // doubling, so the query can't finish within it.
             read("WITH RECURSIVE s(x) AS (SELECT 'x' UNION ALL SELECT x || x FROM s WHERE length(x) < 2000000) "
                  "SELECT max(length(x)) FROM s");
         }},
        {"a write that makes a large string", [&] { write({mutation("UPDATE halves SET v = v || v WHERE id = 1", 1)}); }},
    };
    // The call after `<<` runs only if the expectation failed, to show the message.
    for (const auto& call : calls)
        EXPECT_TRUE(failureOf(call.call).contains(tooBig)) << call.name << ": " << qPrintable(failureOf(call.call));
    // The refused UPDATE must leave the row at its old length. The cast is there because text()
    // returns a text value.
    EXPECT_EQ(text("SELECT CAST(length(v) AS TEXT) FROM halves"), QStringLiteral("600000"));
}
