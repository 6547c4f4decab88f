/*
 * Checks how RowIdentityResolver::resolve turns a table name in a given schema into a
 * ComparisonIdentity (key columns, their collations, all columns) or refuses it with a fixed
 * sentence. A list of scripts carries one expected outcome each, and a single loop writes every
 * script to its own file and resolves it under three schema names. The custom collation must be
 * registered on a connection before a script that names it runs there. The remaining tests cover
 * equality of identities, a schema that does not exist and a cancelled task.
 */
#include "OrvikCore/Database/RowIdentity.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <string>
#include <variant>

using namespace orvik;
using test::expectThrow;

namespace {

// A collation SQLite does not know by itself; keys declared with it are never compared.
int reverseCompare(void*, int aSize, const void* a, int bSize, const void* b) {
    // SQLite passes sizes because the bytes are not NUL-terminated. fromRawData wraps them without
    // a copy, which is enough for the length of the call. The minus sign turns the order round:
    // "a" against "b" gives a positive result.
    return -QByteArray::fromRawData(static_cast<const char*>(a), aSize)
                .compare(QByteArray::fromRawData(static_cast<const char*>(b), bSize));
}

// A collation belongs to the connection and is not stored in the file, so the writer and each
// later reader register it for themselves. A failed ASSERT leaves only this helper; the calling
// test goes on.
void registerReverse(const std::shared_ptr<SQLiteConnection>& connection) {
    ASSERT_EQ(sqlite3_create_collation(connection->db(), "reverse", SQLITE_UTF8, nullptr, reverseCompare), SQLITE_OK);
}

// Counts from 1 to match the names wideTable gives: numbered("c", 3) is c1, c2, c3.
QStringList numbered(const char* prefix, int count) {
    QStringList names;
    for (int i = 1; i <= count; ++i)
        names.append(QString::fromLatin1(prefix) + QString::number(i));
    return names;
}

// CREATE TABLE t with `columns` columns c1..cN, the first `keyColumns` of them the NOT NULL key.
std::string wideTable(int columns, int keyColumns) {
    // wideTable(3, 2) gives CREATE TABLE t(c1 NOT NULL,c2 NOT NULL,c3,PRIMARY KEY(c1,c2)); and
    // every column can end in a comma because the key clause follows. keyColumns must lie between
    // 1 and columns: 0 would leave an empty key clause, and more would name columns that do not
    // exist.
    std::string sql = "CREATE TABLE t(";
    for (int i = 1; i <= columns; ++i)
        sql += "c" + std::to_string(i) + (i <= keyColumns ? " NOT NULL" : "") + ",";
    sql += "PRIMARY KEY(";
    for (int i = 1; i <= keyColumns; ++i)
        sql += (i > 1 ? ",c" : "c") + std::to_string(i);
    return sql + "));";
}

// A script, the table to look up in it and the outcome. The table is not always t: the shadow
// table and the quoted name have their own.
struct ResolveCase {
    const char* name;
    std::string script;
    QString table;
    // The alternative held decides which branch of the test runs, so a case cannot expect both an
    // identity and a refusal.
    std::variant<ComparisonIdentity, const char*> expected; // the identity or the refusal sentence
};

// Asked of the SQLite library in use, since FTS5 is a build option. The shadow table looked up
// below depends on it too: FTS5 creates f_content, R*Tree creates f_node.
const bool fts5 = sqlite3_compileoption_used("ENABLE_FTS5") != 0;

std::string virtualTable(const std::string& name) {
    return "CREATE VIRTUAL TABLE " + name + (fts5 ? " USING fts5(x);" : " USING rtree(id, x0, x1);");
}

QList<ResolveCase> resolveCases() {
    using Id = ComparisonIdentity;
    // Collations stand one per key column, in key order, and a column without COLLATE counts as
    // BINARY. Built-in names are expected in capitals however they were declared: nocase gives
    // NOCASE, and rtrim in the key clause gives RTRIM.
    const QStringList binary = {QStringLiteral("BINARY")};
    const QStringList idV = {QStringLiteral("id"), QStringLiteral("v")};
    const QStringList id = {QStringLiteral("id")};
    // All columns in the order of the declaration, whatever the key's order: PRIMARY KEY(b, a)
    // gives the key b, a but still a, b, c here. Generated columns are expected in this list as
    // well.
    const QStringList abc = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    const QStringList ab = {QStringLiteral("a"), QStringLiteral("b")};
    const QStringList kV = {QStringLiteral("k"), QStringLiteral("v")};
    const QStringList k = {QStringLiteral("k")};
    // The nullable cases follow SQLite's own rules. An INTEGER PRIMARY KEY is the rowid and cannot
    // be NULL, while INT PRIMARY KEY, or INTEGER PRIMARY KEY DESC, is an ordinary key that allows
    // NULL unless declared NOT NULL. WITHOUT ROWID and STRICT tables imply NOT NULL for key
    // columns. The wide tables test both limits from each side: 200 columns and 16 key columns
    // resolve, 201 and 17 are refused.
    return {
        {"view", "CREATE TABLE base(id INTEGER PRIMARY KEY); CREATE VIEW t AS SELECT * FROM base;", "t",
         RowIdentityResolver::notATable},
        {"virtual table", virtualTable("t"), "t", RowIdentityResolver::notATable},
        {"shadow table", virtualTable("f"), fts5 ? "f_content" : "f_node", RowIdentityResolver::notATable},
        {"missing table", "CREATE TABLE other(id INTEGER PRIMARY KEY);", "t", RowIdentityResolver::notATable},
        {"no key", "CREATE TABLE t(a, b);", "t", RowIdentityResolver::noPrimaryKey},
        {"nullable INT key", "CREATE TABLE t(id INT PRIMARY KEY, v);", "t", RowIdentityResolver::nullableKey},
        {"nullable composite key", "CREATE TABLE t(a NOT NULL, b, PRIMARY KEY(a, b));", "t",
         RowIdentityResolver::nullableKey},
        {"INT key NOT NULL", "CREATE TABLE t(id INT NOT NULL PRIMARY KEY, v);", "t", Id{id, binary, idV}},
        {"INTEGER PRIMARY KEY", "CREATE TABLE t(id INTEGER PRIMARY KEY, v);", "t", Id{id, binary, idV}},
        {"integer primary key", "create table t(id integer primary key, v);", "t", Id{id, binary, idV}},
        {"INTEGER PRIMARY KEY DESC", "CREATE TABLE t(id INTEGER PRIMARY KEY DESC, v);", "t",
         RowIdentityResolver::nullableKey},
        {"INTEGER PRIMARY KEY DESC NOT NULL", "CREATE TABLE t(id INTEGER NOT NULL PRIMARY KEY DESC, v);", "t",
         Id{id, binary, idV}},
        {"WITHOUT ROWID composite", "CREATE TABLE t(a TEXT, b INT, c, PRIMARY KEY(a, b)) WITHOUT ROWID;", "t",
         Id{ab, {"BINARY", "BINARY"}, abc}},
        {"STRICT composite", "CREATE TABLE t(a TEXT, b INTEGER, c ANY, PRIMARY KEY(a, b)) STRICT;", "t",
         Id{ab, {"BINARY", "BINARY"}, abc}},
        {"key order (b, a)", "CREATE TABLE t(a NOT NULL, b NOT NULL, c, PRIMARY KEY(b, a));", "t",
         Id{{"b", "a"}, {"BINARY", "BINARY"}, abc}},
        {"NOCASE", "CREATE TABLE t(k TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, v);", "t", Id{k, {"NOCASE"}, kV}},
        {"nocase", "CREATE TABLE t(k TEXT NOT NULL PRIMARY KEY COLLATE nocase, v);", "t", Id{k, {"NOCASE"}, kV}},
        {"collations in the key clause", "CREATE TABLE t(a NOT NULL, b NOT NULL, c, PRIMARY KEY(b COLLATE rtrim, a));",
         "t", Id{{"b", "a"}, {"RTRIM", "BINARY"}, abc}},
        {"unsupported collation", "CREATE TABLE t(k TEXT NOT NULL PRIMARY KEY COLLATE reverse, v);", "t",
         RowIdentityResolver::unsupportedCollation},
        {"unsupported collation, WITHOUT ROWID", "CREATE TABLE t(k TEXT PRIMARY KEY COLLATE reverse, v) WITHOUT ROWID;",
         "t", RowIdentityResolver::unsupportedCollation},
        {"200 columns", wideTable(200, 1), "t", Id{{"c1"}, binary, numbered("c", 200)}},
        {"201 columns", wideTable(201, 1), "t", RowIdentityResolver::tooManyColumns},
        {"16 key columns", wideTable(20, 16), "t",
         Id{numbered("c", 16), QStringList(16, QStringLiteral("BINARY")), numbered("c", 20)}},
        {"17 key columns", wideTable(20, 17), "t", RowIdentityResolver::tooManyKeyColumns},
        {"generated columns", "CREATE TABLE t(id INTEGER PRIMARY KEY, a, g AS (a * 2), s AS (a + 1) STORED);", "t",
         Id{id, binary, {"id", "a", "g", "s"}}},
        {"quoted name", "CREATE TABLE \"we\"\"ird t\"(\"k\"\"ey\" TEXT NOT NULL PRIMARY KEY COLLATE NOCASE);",
         "we\"ird t", Id{{"k\"ey"}, {"NOCASE"}, {"k\"ey"}}},
    };
}

} // namespace

// Every case in "main" of the case's own file and in an attached copy ("older" or "newer") whose
// main database holds a view of the same name, so the schema named is the one read.
TEST(RowIdentityResolverTest, ResolvesOrRefusesInEachSchema) {
    test::TemporaryDatabases dbs;
    // Attached under whichever of "older" and "newer" is not being tested. It has no table from
    // the cases, so looking in the wrong attached schema cannot find the expected one.
    const QString empty = dbs.create(QStringLiteral("empty.sqlite"), "CREATE TABLE unrelated(x);");
    int index = 0;
    for (const ResolveCase& c : resolveCases()) {
        const QString path = dbs.path(QStringLiteral("case%1.sqlite").arg(index++));
        {
            // The block closes the writer before the file is opened or attached again.
            // Registration comes before the script because SQLite rejects a COLLATE name it does
            // not know.
            auto writer = test::openWritable(path);
            registerReverse(writer);
            test::runScript(writer, c.script.c_str());
        }
        for (const QString& schema : {QStringLiteral("main"), QStringLiteral("older"), QStringLiteral("newer")}) {
            SCOPED_TRACE(std::string(c.name) + " in " + schema.toStdString());
            std::shared_ptr<SQLiteConnection> connection;
            if (schema == u"main") {
                connection = test::openWritable(path);
            } else {
                // The schema is part of the name, so the two attached passes of a case get
                // separate hosts, such as host1older.sqlite and host1newer.sqlite, and each can
                // create its view t afresh.
                const QString host = dbs.path(QStringLiteral("host%1%2.sqlite").arg(index).arg(schema));
                connection = test::openWritable(host);
                test::runScript(connection, "CREATE VIEW t AS SELECT 1 AS x;");
                connection->execute(QByteArrayLiteral("ATTACH ? AS older"),
                                    {SQLiteValue::text(schema == u"older" ? path : empty)});
                connection->execute(QByteArrayLiteral("ATTACH ? AS newer"),
                                    {SQLiteValue::text(schema == u"newer" ? path : empty)});
            }
            registerReverse(connection);
            // get_if gives null when the case holds a refusal sentence, which sends it to the
            // other branch.
            if (const auto* identity = std::get_if<ComparisonIdentity>(&c.expected)) {
                const ComparisonIdentity resolved = RowIdentityResolver::resolve(*connection, schema, c.table);
                // The lists are compared one by one so that a failure prints the one that differs.
                // The whole comparison after them checks that operator== agrees.
                EXPECT_EQ(resolved.columns, identity->columns);
                EXPECT_EQ(resolved.collations, identity->collations);
                EXPECT_EQ(resolved.allColumns, identity->allColumns);
                EXPECT_TRUE(resolved == *identity);
            } else {
                const auto error = expectThrow<DatabaseError>(
                    [&] { RowIdentityResolver::resolve(*connection, schema, c.table); });
                EXPECT_EQ(error.code(), 1);
                EXPECT_EQ(error.detail(), QString::fromUtf8(std::get<const char*>(c.expected)));
            }
        }
    }
}

// Each unequal identity differs from base in a single list: the order of the key, one collation,
// one extra column. An operator== that left out a list would fail exactly one of these lines.
TEST(RowIdentityResolverTest, IdentitiesCompareEveryList) {
    const ComparisonIdentity base{{"a", "b"}, {"BINARY", "NOCASE"}, {"a", "b", "c"}};
    EXPECT_EQ(base, (ComparisonIdentity{{"a", "b"}, {"BINARY", "NOCASE"}, {"a", "b", "c"}}));
    EXPECT_NE(base, (ComparisonIdentity{{"b", "a"}, {"BINARY", "NOCASE"}, {"a", "b", "c"}}));
    EXPECT_NE(base, (ComparisonIdentity{{"a", "b"}, {"BINARY", "BINARY"}, {"a", "b", "c"}}));
    EXPECT_NE(base, (ComparisonIdentity{{"a", "b"}, {"BINARY", "NOCASE"}, {"a", "b", "c", "d"}}));
}

TEST(RowIdentityResolverTest, UnknownSchemaFailsWithSQLiteError) {
    test::TemporaryDatabases dbs;
    auto connection = test::openWritable(dbs.create(QStringLiteral("t.sqlite"), "CREATE TABLE t(id INTEGER PRIMARY KEY);"));
    const auto error = expectThrow<DatabaseError>(
        [&] { RowIdentityResolver::resolve(*connection, QStringLiteral("older"), QStringLiteral("t")); });
    // Refusals carry the same number, 1, so the schema name in the detail is what shows that
    // SQLite's own message came through instead of a sentence such as notATable.
    EXPECT_EQ(error.code(), SQLITE_ERROR);
    EXPECT_TRUE(error.detail().contains(u"older")) << error.detail().toStdString();
}

TEST(RowIdentityResolverTest, CancelledTaskStopsBeforeColumns) {
    test::TemporaryDatabases dbs;
    // An ordinary table that would resolve, so the exception can only come from the cancellation.
    auto connection = test::openWritable(dbs.create(QStringLiteral("t.sqlite"), "CREATE TABLE t(id INTEGER PRIMARY KEY);"));
    CancellationToken token;
    token.cancel();
    // resolve takes no token as an argument, so this scope is what makes the cancelled one reach
    // it. It must be alive during the call, and being declared after the token it also ends before
    // it.
    CancellationToken::Scope scope(token);
    expectThrow<Cancelled>([&] { RowIdentityResolver::resolve(*connection, QStringLiteral("main"), QStringLiteral("t")); });
}
