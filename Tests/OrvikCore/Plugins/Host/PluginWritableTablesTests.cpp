/*
 * Checks which tables a plugin may write to, from the text tests on names and SQL up to the
 * answers given to SQLite's authorizer. The fixture builds a database with tables of many kinds,
 * and scanWritableTables turns it into a writable set and a linked set that may only be read. The
 * authorizer test fills the same structure by hand and needs no database. Both sets hold names
 * with only their ASCII letters lowercased, and scan and authorizer must agree on that form for a
 * lookup to succeed.
 */
#include "OrvikCore/Plugins/Host/PluginWritableTables.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace orvik;
using namespace orvik::test;

namespace {

// Expected names must be given already lowercased in ASCII, as the scan returns them. Comparing
// sets leaves the order of the tables out of the result.
QSet<QString> names(std::initializer_list<const char16_t*> list) {
    QSet<QString> set;
    for (const char16_t* name : list)
        set.insert(QString::fromUtf16(name));
    return set;
}

// Of these only Items, counters, stamps and Kelvin are expected as writable. The word replace
// rules a table out even as a quoted column name or inside a comment, while replaced_at in stamps
// is a different word. The view, the full-text table with its helper tables, the temporary table
// and _Orvik_Meta drop out as well.
constexpr const char* schemaScript = R"(
    CREATE TABLE Items(id INTEGER PRIMARY KEY, name TEXT);
    CREATE TABLE "_Orvik_Meta"(k TEXT);
    CREATE TABLE counters(id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER);
    CREATE TABLE with_replace_column(id INTEGER PRIMARY KEY, "replace" TEXT);
    CREATE TABLE conflicting(id INTEGER PRIMARY KEY, code TEXT UNIQUE ON CONFLICT Replace);
    CREATE TABLE stamps(id INTEGER PRIMARY KEY, replaced_at TEXT);
    CREATE TABLE commented(id INTEGER PRIMARY KEY /* replace me */);
    CREATE TABLE "Kelvin"(id INTEGER PRIMARY KEY);
    CREATE VIEW item_names AS SELECT name FROM Items;
    CREATE VIRTUAL TABLE notes USING fts5(body);
    CREATE TEMP TABLE scratch(x);
)";

class PluginWritableTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection = openWritable(databases.path(QStringLiteral("tables.sqlite")));
        runScript(connection, schemaScript);
        // U+212A KELVIN SIGN folds to "k" under Unicode rules, but never in SQLite's name comparison.
        runScript(connection, "CREATE TABLE \"\xE2\x84\xAA" "ey\"(id INTEGER PRIMARY KEY);");
    }

    // Without an allowed name the scan considers the whole schema. The empty last argument means
    // no row check is called.
    PluginWriteTables scan(std::optional<QString> allowed = std::nullopt) {
        return scanWritableTables(connection->db(), allowed, {});
    }

    // Declared before the connection, so the connection is released first when the fixture is
    // destroyed.
    TemporaryDatabases databases;
    std::shared_ptr<SQLiteConnection> connection;
};

} // namespace

// The word is searched in the raw text without parsing, so one inside a string or comment counts
// too. Letters, digits, underscores and multi-byte characters next to it make it part of a longer
// name. The last case needs the search to go on after "replaced" has failed.
TEST(PluginWritableTablesWordTest, FindsReplaceOnlyAsAWholeWord) {
    const struct {
        const char* text;
        bool found;
    } cases[] = {
        {"INSERT OR REPLACE INTO t VALUES(1)", true},
        {"REPLACE INTO t VALUES(1)", true},
        {"INSERT INTO t VALUES('please replace me')", true},
        {"UPDATE t SET a=1 -- rEpLaCe", true},
        {"x(replace)", true},
        {"replace", true},
        {"UPDATE t SET replaced_at=1", false},
        {"UPDATE t SET do_replace=1", false},
        {"UPDATE t SET replace2=1", false},
        {"UPDATE t SET xreplace=1", false},
        {"replac", false},
        {"", false},
        // SQLite reads bytes of multi-byte characters as identifier characters, so no keyword.
        {"\xC3\xA9replace", false},
        {"later: replaced, then replace", true},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(containsReplaceWord(QByteArrayView(testCase.text)), testCase.found) << testCase.text;
}

TEST(PluginWritableTablesWordTest, LowercasesAsciiLettersOnly) {
    EXPECT_EQ(asciiLowercased(u"ItEMS_9"), QStringLiteral("items_9"));
    // The Kelvin sign and the capital A with diaeresis stay as they are, and only E and Y change.
    // Full Unicode lowercasing would merge the first with a plain k.
    EXPECT_EQ(asciiLowercased(u"\u212AEY\u00C4"), QString::fromUtf16(u"\u212Aey\u00C4"));
}

TEST_F(PluginWritableTablesTest, KeepsOnlyOrdinaryUserTablesWithoutReplace) {
    const PluginWriteTables tables = scan();
    // The last name and a plain "key" are different tables to SQLite, so the sign must survive the
    // scan.
    EXPECT_EQ(tables.writable, names({u"items", u"counters", u"stamps", u"kelvin", u"\u212Aey"}));
    // The fixture's schema declares no foreign keys.
    EXPECT_TRUE(tables.linked.isEmpty());
}

// The allowed name is compared without regard to ASCII case, and it can only narrow the set.
// Naming a table that the scan rules out, a view or a missing table gives an empty set, not an
// error.
TEST_F(PluginWritableTablesTest, AnAllowedTableNarrowsTheSetOrEmptiesIt) {
    EXPECT_EQ(scan(QStringLiteral("ITEMS")).writable, names({u"items"}));
    EXPECT_EQ(scan(QStringLiteral("\u212AEY")).writable, names({u"\u212Aey"}));
    EXPECT_TRUE(scan(QStringLiteral("with_replace_column")).writable.isEmpty());
    EXPECT_TRUE(scan(QStringLiteral("item_names")).writable.isEmpty());
    EXPECT_TRUE(scan(QStringLiteral("missing")).writable.isEmpty());
}

// Links run both ways from a writable table, to the parents it references and to the children that
// reference it, but for one step only.
TEST_F(PluginWritableTablesTest, LinksTablesOfDeclaredForeignKeysForReadingOnly) {
    // The reference to Parent differs in case from the table parent, and the link must still be
    // found. locked_parent is ruled out for writing by nothing more than its default text.
    runScript(connection, R"(
        CREATE TABLE parent(id INTEGER PRIMARY KEY);
        CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES Parent(id));
        CREATE TABLE grandchild(id INTEGER PRIMARY KEY, child_id INTEGER REFERENCES child(id));
        CREATE TABLE locked_parent(id INTEGER PRIMARY KEY, note TEXT DEFAULT 'replace');
        CREATE TABLE orphan(id INTEGER PRIMARY KEY, ref INTEGER REFERENCES locked_parent(id));
    )");
    const PluginWriteTables child = scan(QStringLiteral("child"));
    EXPECT_EQ(child.writable, names({u"child"}));
    // SQLite reads the parent when a child row is written, and the grandchild when a child row is
    // deleted or its key changes.
    EXPECT_EQ(child.linked, names({u"parent", u"grandchild"}));

    const PluginWriteTables parent = scan(QStringLiteral("Parent"));
    // The grandchild is two steps away from parent and is not linked.
    EXPECT_EQ(parent.linked, names({u"child"}));

    // A parent that is not writable itself may still be read for the check of its children.
    EXPECT_EQ(scan(QStringLiteral("orphan")).linked, names({u"locked_parent"}));
    // Nothing writable, nothing linked.
    EXPECT_TRUE(scan(QStringLiteral("locked_parent")).linked.isEmpty());
}

TEST_F(PluginWritableTablesTest, StopsAtTheInspectionLimitAndOnTheRowCheck) {
    // The table list also names the schema table, the view and the full-text tables: fill it up
    // to exactly 2,000 rows.
    int listed = 0;
    {
        // The inner block ends the statement before the schema is changed below.
        SQLiteStatement list = connection->prepare(QByteArrayLiteral("PRAGMA main.table_list"));
        while (list.step())
            ++listed;
    }
    // One transaction for all the new tables avoids a separate commit for each.
    runScript(connection, "BEGIN");
    // If the list already has 30 rows, 1,970 tables are added, which makes exactly 2,000.
    for (int index = 0; index < 2000 - listed; ++index)
        connection->execute(QStringLiteral("CREATE TABLE filler_%1(x)").arg(index));
    runScript(connection, "COMMIT");
    EXPECT_NO_THROW(scan());

    runScript(connection, "CREATE TABLE one_too_many(x)");
    // A try block is used instead of a plain throw check because the code and the detail text
    // matter too.
    try {
        scan();
        FAIL() << "the 2,001st row passed";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), QStringLiteral("Schema exceeds the plugin write inspection limit."));
    }

    // The exception from the third call must leave the scan unchanged. The schema still has 2,001
    // rows here, so the detail "stop" also shows that the check ran before the limit was reached.
    int calls = 0;
    const auto failing = [&] {
        if (++calls == 3)
            throw DatabaseError(QStringLiteral("stop"), 1);
    };
    try {
        scanWritableTables(connection->db(), std::nullopt, failing);
        FAIL() << "the row check was ignored";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.detail(), QStringLiteral("stop"));
    }
    // No further row is checked after the exception.
    EXPECT_EQ(calls, 3);
}

// Write actions need a writable table in main, while reading is also open to linked tables. Any
// inner trigger or view name leads to a denial, even for a plain SELECT, and actions outside these
// few are refused.
TEST(PluginWriteAuthorizerTest, AnswersEachActionInOrder) {
    PluginWriteTables tables;
    tables.writable = names({u"items", u"\u212Aey"});
    tables.linked = names({u"parent"});
    const struct {
        int action;
        const char* table;
        const char* database;
        // SQLite passes the innermost trigger or view that causes the access here, and null when
        // the statement itself does.
        const char* inner;
        int answer;
    } cases[] = {
        {SQLITE_INSERT, "items", "main", nullptr, SQLITE_OK},
        {SQLITE_UPDATE, "ITEMS", "main", nullptr, SQLITE_OK},
        {SQLITE_DELETE, "Items", "main", nullptr, SQLITE_OK},
        {SQLITE_READ, "items", "main", nullptr, SQLITE_OK},
        {SQLITE_INSERT, "\xE2\x84\xAA" "EY", "main", nullptr, SQLITE_OK},
        {SQLITE_INSERT, "key", "main", nullptr, SQLITE_DENY},
        {SQLITE_INSERT, "items", "temp", nullptr, SQLITE_DENY},
        {SQLITE_INSERT, "items", nullptr, nullptr, SQLITE_DENY},
        {SQLITE_INSERT, nullptr, "main", nullptr, SQLITE_DENY},
        {SQLITE_INSERT, "items", "main", "audit_trigger", SQLITE_DENY},
        {SQLITE_READ, "items", "main", "item_view", SQLITE_DENY},
        {SQLITE_READ, "parent", "main", nullptr, SQLITE_OK},
        {SQLITE_READ, "PARENT", "main", nullptr, SQLITE_OK},
        {SQLITE_INSERT, "parent", "main", nullptr, SQLITE_DENY},
        {SQLITE_UPDATE, "parent", "main", nullptr, SQLITE_DENY},
        {SQLITE_DELETE, "parent", "main", nullptr, SQLITE_DENY},
        {SQLITE_READ, "parent", "aux", nullptr, SQLITE_DENY},
        {SQLITE_READ, "sqlite_schema", "main", nullptr, SQLITE_DENY},
        {SQLITE_SELECT, nullptr, nullptr, nullptr, SQLITE_OK},
        {SQLITE_SELECT, nullptr, nullptr, "item_view", SQLITE_DENY},
        {SQLITE_FUNCTION, nullptr, "lower", nullptr, SQLITE_DENY},
        {SQLITE_RECURSIVE, nullptr, nullptr, nullptr, SQLITE_DENY},
        {SQLITE_ATTACH, "x.sqlite", nullptr, nullptr, SQLITE_DENY},
        {SQLITE_PRAGMA, "foreign_keys", nullptr, nullptr, SQLITE_DENY},
        {SQLITE_TRANSACTION, "BEGIN", nullptr, nullptr, SQLITE_DENY},
        {SQLITE_CREATE_TABLE, "items2", "main", nullptr, SQLITE_DENY},
        {SQLITE_DROP_TABLE, "items", "main", nullptr, SQLITE_DENY},
        {SQLITE_CREATE_TEMP_TRIGGER, "t", "temp", nullptr, SQLITE_DENY},
    };
    for (const auto& testCase : cases) {
        // The table sets travel as the untyped user pointer of the callback. The column argument
        // stays null throughout.
        EXPECT_EQ(pluginWriteAuthorizer(&tables, testCase.action, testCase.table, nullptr, testCase.database,
                                        testCase.inner),
                  testCase.answer)
            << testCase.action << " " << (testCase.table ? testCase.table : "-");
    }
    // Without table sets even SELECT is denied, though it is allowed in the cases above.
    EXPECT_EQ(pluginWriteAuthorizer(nullptr, SQLITE_SELECT, nullptr, nullptr, nullptr, nullptr), SQLITE_DENY);
}
