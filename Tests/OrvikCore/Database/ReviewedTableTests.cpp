/*
 * Runs ReviewedTable against real SQLite files in two halves. The first calls validate on scripted
 * tables, expecting either the identity that RowIdentityResolver finds or a DatabaseError with one
 * exact refusal sentence. The second passes a prepared statement to values and compares the cells
 * it reads from the current row, mostly through readValues, which prepares a SELECT and steps to
 * its first row. Refusal sentences come from constants of ReviewedTable or the resolver, so
 * rewording one there needs no change here.
 */
#include "OrvikCore/Database/ReviewedTable.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <string>

using namespace orvik;
using test::expectThrow;

namespace {

// CREATE TABLE t(id INTEGER PRIMARY KEY, c2, ..., cN): N columns in all.
std::string tableOfColumns(int columns) {
    std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY";
    // Starts at 2 because id is already the first column: 64 adds c2 to c64, 63 names beside the
    // key, and 1 leaves the key alone.
    for (int i = 2; i <= columns; ++i)
        sql += ", c" + std::to_string(i);
    return sql + ");";
}

// One script and the answer validate owes for one table in it. The refusal is compared as text
// after conversion to QString, so the pointer itself does not matter.
struct ValidateCase {
    const char* name;
    // Owned rather than a pointer, since tableOfColumns builds some scripts at run time.
    std::string script;
    // Passed to validate as it stands, and it may differ in letter case from the declaration: TAB
    // must find the table declared as Tab.
    QString table;
    const char* refusal; // nullptr: accepted
};

QList<ValidateCase> validateCases() {
    // Expected even when the trigger belongs to table o or to view w: a trigger elsewhere in the
    // same schema is enough to refuse t.
    const char* triggers = ReviewedTable::triggersRefusal;
    // Both ends of a key count. A table that declares one, one that another table points at and
    // one that points at itself are all refused, and names match in any letter case (pARENT
    // reaches Parent). A key between p and c leaves t accepted.
    const char* foreignKeys = ReviewedTable::foreignKeysRefusal;
    // The word counts in any letter case within the table's own declaration, even as the replace()
    // function in a CHECK, where there is no conflict clause. Longer names such as replaced and
    // replace_me pass, and so does the word in another table's declaration.
    const char* replace = ReviewedTable::replaceRefusal;
    const char* generated = ReviewedTable::generatedRefusal;
    // Two cases also fix which refusal wins: a view, and a keyless table that has a trigger, get
    // the resolver's sentence. The last two rows stand on either side of the column limit, 64
    // accepted and 65 refused.
    return {
        {"plain table", "CREATE TABLE t(id INTEGER PRIMARY KEY, v);", "t", nullptr},
        {"view (resolver refusal)", "CREATE TABLE b(id INTEGER PRIMARY KEY); CREATE VIEW t AS SELECT * FROM b;", "t",
         RowIdentityResolver::notATable},
        {"no key (resolver refusal) before the trigger",
         "CREATE TABLE t(v); CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;", "t",
         RowIdentityResolver::noPrimaryKey},
        {"trigger on another table",
         "CREATE TABLE t(id INTEGER PRIMARY KEY); CREATE TABLE o(x);"
         "CREATE TRIGGER tr AFTER INSERT ON o BEGIN SELECT 1; END;",
         "t", triggers},
        {"trigger on a view",
         "CREATE TABLE t(id INTEGER PRIMARY KEY); CREATE VIEW w AS SELECT 1;"
         "CREATE TRIGGER tr INSTEAD OF INSERT ON w BEGIN SELECT 1; END;",
         "t", triggers},
        {"declares a foreign key",
         "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE t(id INTEGER PRIMARY KEY, p REFERENCES p(id));", "t",
         foreignKeys},
        {"declares a foreign key, named in another case",
         "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE Tab(id INTEGER PRIMARY KEY, p REFERENCES p(id));",
         "TAB", foreignKeys},
        {"referenced by another table",
         "CREATE TABLE t(id INTEGER PRIMARY KEY); CREATE TABLE c(id INTEGER PRIMARY KEY, t REFERENCES t(id));", "t",
         foreignKeys},
        {"referenced in another letter case",
         "CREATE TABLE Parent(id INTEGER PRIMARY KEY); CREATE TABLE c(id INTEGER PRIMARY KEY, p REFERENCES pARENT);",
         "Parent", foreignKeys},
        {"references itself", "CREATE TABLE t(id INTEGER PRIMARY KEY, up REFERENCES t(id));", "t", foreignKeys},
        {"foreign key between other tables",
         "CREATE TABLE t(id INTEGER PRIMARY KEY); CREATE TABLE p(id INTEGER PRIMARY KEY);"
         "CREATE TABLE c(id INTEGER PRIMARY KEY, p REFERENCES p(id));",
         "t", nullptr},
        {"ON CONFLICT REPLACE", "CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT replace, v);", "t", replace},
        {"UNIQUE ON CONFLICT REPLACE", "CREATE TABLE t(id INTEGER PRIMARY KEY, v UNIQUE ON CONFLICT Replace);", "t",
         replace},
        {"replace() in a CHECK", "CREATE TABLE t(id INTEGER PRIMARY KEY, v CHECK (REPLACE(v, 'a', 'b') <> ''));", "t",
         replace},
        {"column named replaced", "CREATE TABLE t(id INTEGER PRIMARY KEY, replaced, replace_me);", "t", nullptr},
        {"REPLACE in another table",
         "CREATE TABLE t(id INTEGER PRIMARY KEY); CREATE TABLE o(id INTEGER PRIMARY KEY ON CONFLICT REPLACE);", "t",
         nullptr},
        {"virtual generated column", "CREATE TABLE t(id INTEGER PRIMARY KEY, a, g AS (a * 2));", "t", generated},
        {"stored generated column", "CREATE TABLE t(id INTEGER PRIMARY KEY, a, g AS (a * 2) STORED);", "t",
         generated},
        {"64 columns", tableOfColumns(64), "t", nullptr},
        {"65 columns", tableOfColumns(65), "t", ReviewedTable::columnsRefusal},
    };
}

} // namespace

// Each case in "main" and in the same file attached as "newer" (whose main holds an acceptable
// table of the same name, so the schema named is the one checked).
TEST(ReviewedTableTest, ValidateRefusesTablesWithHiddenSideEffects) {
    test::TemporaryDatabases dbs;
    int index = 0;
    for (const ValidateCase& c : validateCases()) {
        // The file is made once per case and serves both passes. The increment happens here, so
        // the host file below carries the next number: case0.sqlite goes with host1.sqlite.
        const QString path = dbs.create(QStringLiteral("case%1.sqlite").arg(index++), c.script.c_str());
        for (const QString& schema : {QStringLiteral("main"), QStringLiteral("newer")}) {
            SCOPED_TRACE(std::string(c.name) + " in " + schema.toStdString());
            // Local to the pass, so the connection to the case's file is released before the next
            // pass attaches that file to a host.
            std::shared_ptr<SQLiteConnection> connection;
            if (schema == u"main") {
                connection = test::openWritable(path);
            } else {
                connection = test::openWritable(dbs.path(QStringLiteral("host%1.sqlite").arg(index)));
                test::runScript(connection, "CREATE TABLE t(id INTEGER PRIMARY KEY, v);");
                // ATTACH takes its file name as an expression, so the path can be bound and needs
                // no quoting. The schema name is fixed in the SQL.
                connection->execute(QByteArrayLiteral("ATTACH ? AS newer"), {SQLiteValue::text(path)});
            }
            if (!c.refusal) {
                const ComparisonIdentity identity = ReviewedTable::validate(*connection, c.table, schema);
                // Mind the argument order: validate takes the table before the schema, resolve the
                // schema before the table. Both are QStrings, so a swap would still compile.
                EXPECT_EQ(identity, RowIdentityResolver::resolve(*connection, schema, c.table));
                continue;
            }
            const auto error =
                expectThrow<DatabaseError>([&] { ReviewedTable::validate(*connection, c.table, schema); });
            // SQLITE_ERROR is also 1, so the code alone cannot tell a refusal from an ordinary SQL
            // error. The exact sentence on the next line does.
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.detail(), QString::fromUtf8(c.refusal));
        }
    }
}

// Leaves out the schema argument. The key is declared as (b, a) while the columns stand as a, b,
// so a result that mixed up key order and table order would show. Both columns are NOT NULL
// because the resolver refuses a nullable key.
TEST(ReviewedTableTest, ValidateLooksInMainByDefault) {
    test::TemporaryDatabases dbs;
    auto connection = test::openWritable(
        dbs.create(QStringLiteral("t.sqlite"), "CREATE TABLE t(a TEXT NOT NULL, b NOT NULL, PRIMARY KEY(b, a));"));
    const ComparisonIdentity identity = ReviewedTable::validate(*connection, QStringLiteral("t"));
    EXPECT_EQ(identity.columns, (QStringList{"b", "a"}));
    EXPECT_EQ(identity.allColumns, (QStringList{"a", "b"}));
}

// MARK: - values

namespace {

// Steps once and reads the first `count` cells of that row. EXPECT is used because gtest's ASSERT
// macros need a function returning void. The statement ends with this call, so the returned values
// must not depend on it.
QList<SQLiteValue> readValues(const std::shared_ptr<SQLiteConnection>& connection, const char* select, int count) {
    SQLiteStatement statement = connection->prepare(QByteArray(select));
    EXPECT_TRUE(statement.step());
    return ReviewedTable::values(statement, count);
}

} // namespace

TEST(ReviewedTableTest, ValuesReadEveryStorageClassComplete) {
    test::TemporaryDatabases dbs;
    auto connection = test::openWritable(dbs.path(QStringLiteral("t.sqlite")));
    // The zeroblob cast to TEXT is a text made of 65,536 NUL bytes: a reader that measured it as a
    // C string would find length 0. The printf form repeats 'a' 65,536 times.
    const QList<SQLiteValue> row = readValues(connection,
                                              "SELECT 42, -0.5, 'caf\xC3\xA9 \xF0\x9F\x98\x80', x'00FF', x'', '', NULL,"
                                              " CAST(zeroblob(65536) AS TEXT) || '', zeroblob(65536),"
                                              " printf('%.65536c', 'a')",
                                              10);
    // Stops the test here on a shorter list, since the lines below index up to row[9].
    ASSERT_EQ(row.size(), 10);
    EXPECT_EQ(row[0], SQLiteValue::integer(42));
    EXPECT_EQ(row[1], SQLiteValue::real(-0.5));
    EXPECT_EQ(row[2], SQLiteValue::text("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    // The size is given because the bytes begin with NUL. Without it QByteArray would stop there
    // and come out empty.
    EXPECT_EQ(row[3], SQLiteValue::blob(QByteArray("\x00\xFF", 2)));
    EXPECT_EQ(row[4], SQLiteValue::blob(QByteArray()));
    // SQLite hands back a null pointer for a blob of no bytes, so the kind is checked on its own:
    // an empty blob must not turn into NULL.
    EXPECT_EQ(row[4].kind(), SQLiteValue::Kind::Blob);
    EXPECT_EQ(row[5], SQLiteValue::text(""));
    EXPECT_TRUE(row[6].isNull());
    // 65,536 bytes is the largest cell taken, whole and never deferred.
    EXPECT_EQ(row[7], SQLiteValue::text(QByteArray(65536, '\0')));
    EXPECT_EQ(row[8], SQLiteValue::blob(QByteArray(65536, '\0')));
    EXPECT_EQ(row[9], SQLiteValue::text(QByteArray(65536, 'a')));

    EXPECT_TRUE(readValues(connection, "SELECT 1, 2", 0).isEmpty());
    // Only the first `count` cells are read: a refused cell after them does not matter.
    EXPECT_EQ(readValues(connection, "SELECT 7, zeroblob(65537)", 1), QList<SQLiteValue>{SQLiteValue::integer(7)});
}

TEST(ReviewedTableTest, ValuesRefuseLargeCellsAndInvalidUTF8) {
    test::TemporaryDatabases dbs;
    auto connection = test::openWritable(dbs.path(QStringLiteral("t.sqlite")));
    struct Case {
        const char* select;
        const char* refusal;
    };
    // Each bad cell stands second, after a good 1, so one refused cell fails the whole read. The
    // sizes are one byte over the limit, as blob and as text. CAST relabels a blob's bytes as text
    // without checking them, which is how malformed UTF-8 gets in: F4908080, for example, would be
    // U+110000, one past the last code point.
    const Case cases[] = {
        {"SELECT 1, zeroblob(65537)", ReviewedTable::cellSizeRefusal},
        {"SELECT 1, printf('%.65537c', 'a')", ReviewedTable::cellSizeRefusal},
        {"SELECT 1, CAST(x'C328' AS TEXT)", ReviewedTable::invalidUTF8Refusal},        // truncated sequence
        {"SELECT 1, CAST(x'61FF' AS TEXT)", ReviewedTable::invalidUTF8Refusal},        // never a UTF-8 byte
        {"SELECT 1, CAST(x'C0AF' AS TEXT)", ReviewedTable::invalidUTF8Refusal},        // overlong
        {"SELECT 1, CAST(x'E081BF' AS TEXT)", ReviewedTable::invalidUTF8Refusal},      // overlong
        {"SELECT 1, CAST(x'F08FBFBF' AS TEXT)", ReviewedTable::invalidUTF8Refusal},    // overlong
        {"SELECT 1, CAST(x'61E282' AS TEXT)", ReviewedTable::invalidUTF8Refusal},      // ends inside a character
        {"SELECT 1, CAST(x'EDA080' AS TEXT)", ReviewedTable::invalidUTF8Refusal},      // surrogate
        {"SELECT 1, CAST(x'F4908080' AS TEXT)", ReviewedTable::invalidUTF8Refusal},    // above U+10FFFF
        {"SELECT 1, CAST(x'E282' AS TEXT) || 'x'", ReviewedTable::invalidUTF8Refusal}, // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        // The step inside readValues is expected to succeed, so the error has to come from values
        // and not from SQLite running the query.
        const auto error = expectThrow<DatabaseError>([&] { readValues(connection, c.select, 2); });
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), QString::fromUtf8(c.refusal));
    }
    // The same bytes as a blob are just bytes.
    EXPECT_EQ(readValues(connection, "SELECT x'C328'", 1), QList<SQLiteValue>{SQLiteValue::blob("\xC3\x28")});
}

TEST(ReviewedTableTest, ValuesReadTextOfUTF16DatabasesAsUTF8) {
    test::TemporaryDatabases dbs;
    auto connection = test::openWritable(dbs.create(
        QStringLiteral("t.sqlite"),
        "PRAGMA encoding='UTF-16le'; CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES(1, 'caf\xC3\xA9');"));
    EXPECT_EQ(readValues(connection, "SELECT v FROM t", 1), QList<SQLiteValue>{SQLiteValue::text("caf\xC3\xA9")});
}

TEST(ReviewedTableTest, ValuesRefuseCountsBeyondTheRow) {
    test::TemporaryDatabases dbs;
    auto connection = test::openWritable(dbs.path(QStringLiteral("t.sqlite")));
    // Prepared here instead of through readValues, which steps at once: the first check needs a
    // statement that has no current row.
    SQLiteStatement statement = connection->prepare(QByteArrayLiteral("SELECT 1, 2"));
    // Not positioned on a row yet.
    expectThrow<DatabaseError>([&] { ReviewedTable::values(statement, 1); });
    ASSERT_TRUE(statement.step());
    expectThrow<DatabaseError>([&] { ReviewedTable::values(statement, 3); });
    expectThrow<DatabaseError>([&] { ReviewedTable::values(statement, -1); });
    // A count equal to the number of columns is the largest accepted. The refusals above must also
    // leave the statement on its row, or this read would fail.
    EXPECT_EQ(ReviewedTable::values(statement, 2).size(), 2);
}
