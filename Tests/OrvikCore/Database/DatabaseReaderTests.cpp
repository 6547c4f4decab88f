/*
 * Checks DatabaseReader against real SQLite files that the tests build from short SQL scripts in a
 * temporary folder. Reads are asynchronous: a call returns a future, and finishedResult waits for
 * it and hands back the value or rethrows the failure, which expectThrow then catches for closer
 * checks. The usual path is to open a file, fetch a TableSchema for one object, then pass that
 * schema to the page, count, row, selection and structure calls, so the schema must be read while
 * the database is open. The summary tests take another path: a static function that describes a
 * file by its path, with no open reader. The last groups check that files which are not regular,
 * as databases or as companions, are refused without waiting on them or creating anything.
 */
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include "Support/FifoGuard.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace orvik;
using test::expectThrow;

namespace {

// Both texts are compared whole with an error's detail(), so a change of wording in the reader
// must be repeated here.
const QString noDatabase = QStringLiteral("No database is open.");
const QString disappeared = QStringLiteral("Selected rows changed or disappeared. Refresh and select them again.");

// Google Test builds a new fixture for each test, so a test starts with a closed reader and shares
// no file or cached schema with another.
class DatabaseReaderTest : public ::testing::Test {
protected:
    // Opens `script`'s database in the reader and returns the schema of `name`.
    TableSchema openSchema(const char* script, const QString& name, const QString& kind = QStringLiteral("table")) {
        // Waiting here makes a broken script or a failed open stop the test before the schema is
        // asked for.
        finishedResult(reader.open(dbs.create(QStringLiteral("t.sqlite"), script)));
        // The kind comes from the caller and the SQL is left empty, so a test on a view has to
        // pass "view" itself.
        return finishedResult(reader.schema(DatabaseObject{name, kind, {}}));
    }

    // Takes the first column as the row's number, so it fits tables and views whose first column
    // is an integer.
    static QList<std::int64_t> ids(const QList<DatabaseRow>& rows) {
        QList<std::int64_t> result;
        for (const DatabaseRow& row : rows)
            result.append(row.values.first().integerValue());
        return result;
    }

    // Both ends are included: range(71, 100) gives 30 numbers.
    static QList<std::int64_t> range(std::int64_t from, std::int64_t to) {
        QList<std::int64_t> result;
        for (std::int64_t value = from; value <= to; ++value)
            result.append(value);
        return result;
    }

    // Members are destroyed in reverse order, so with the folder declared first the reader goes
    // away before the files it may still have open.
    test::TemporaryDatabases dbs;
    DatabaseReader reader;
};

// 1,000 rows 1...1000 of t(id INTEGER PRIMARY KEY, v TEXT), v = 'v' || id.
constexpr const char* thousandRows =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000)"
    " INSERT INTO t SELECT x, 'v' || x FROM c;";

} // namespace

// MARK: - Objects and schemas

TEST_F(DatabaseReaderTest, ListsTablesAndViewsInNocaseOrder) {
    // beta is created before Alpha, so a list in creation order would fail. AUTOINCREMENT makes
    // SQLite add its own sqlite_sequence table, which gives the list something to leave out.
    const QString path = dbs.create(QStringLiteral("o.sqlite"),
                                    "CREATE TABLE beta(x); CREATE TABLE Alpha(id INTEGER PRIMARY KEY AUTOINCREMENT);"
                                    "CREATE VIEW gamma AS SELECT 1; CREATE INDEX i ON beta(x);"
                                    "INSERT INTO Alpha DEFAULT VALUES;");
    // The SQL is expected as SQLite stores it in the schema, without the semicolon that ended the
    // statement in the script.
    const QList<DatabaseObject> expected{
        {QStringLiteral("Alpha"), QStringLiteral("table"),
         QStringLiteral("CREATE TABLE Alpha(id INTEGER PRIMARY KEY AUTOINCREMENT)")},
        {QStringLiteral("beta"), QStringLiteral("table"), QStringLiteral("CREATE TABLE beta(x)")},
        {QStringLiteral("gamma"), QStringLiteral("view"), QStringLiteral("CREATE VIEW gamma AS SELECT 1")},
    };
    // No index, no sqlite_sequence, and no table-valued function such as json_each.
    EXPECT_EQ(finishedResult(reader.open(path)), expected);
    // Reading the list again gives the same result as the one open() returned.
    EXPECT_EQ(finishedResult(reader.objects()), expected);
}

TEST_F(DatabaseReaderTest, FailedOpenLeavesTheReaderClosed) {
    // A good database is opened first, so that the failed open below has something to displace.
    finishedResult(reader.open(dbs.create(QStringLiteral("good.sqlite"), "CREATE TABLE t(x);")));

    QFile junk(dbs.path(QStringLiteral("junk.sqlite")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // 4,096 bytes without SQLite's header string: enough for a whole page, so the file is refused
    // for its content and not for being short.
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    // 26 is SQLITE_NOTADB.
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(reader.open(junk.fileName())); }).primaryCode(), 26);
    // The earlier database is gone too: a failed open does not fall back to the file that was open
    // before.
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(reader.objects()); }).detail(), noDatabase);

    const auto missing = expectThrow<DatabaseError>([&] { finishedResult(reader.open(dbs.path(QStringLiteral("none")))); });
    // 14 is SQLITE_CANTOPEN: a missing file is an error and is not created as a new database.
    EXPECT_EQ(missing.primaryCode(), 14);

    // The file named below is a good one, so the token cancelled beforehand is the sole reason for
    // the failure, and it arrives as Cancelled instead of a DatabaseError.
    CancellationToken cancelled;
    cancelled.cancel();
    expectThrow<Cancelled>([&] { finishedResult(reader.open(dbs.path(QStringLiteral("good.sqlite")), cancelled)); });
}

TEST_F(DatabaseReaderTest, RowIdentityRules) {
    // An empty identity means that rows cannot be addressed one by one, which also makes the
    // schema not editable.
    struct Case {
        const char* script;
        const char* kind;
        QStringList identity;
        bool withoutRowID;
    };
    // INTEGER PRIMARY KEY, in any case, is an alias of the rowid, but INT, a DESC key and a
    // composite key are not, so those tables use the hidden rowid. A column named rowid hides that
    // name, so the next of rowid, _rowid_ and oid is taken, and with all three used up no identity
    // is left. A WITHOUT ROWID table uses its key columns in key order, hence b before a. A view
    // has none, while a table that is missing still reports rowid and raises no error.
    const Case cases[] = {
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v)", "table", {QStringLiteral("id")}, false},
        {"CREATE TABLE t(id integer primary key, v)", "table", {QStringLiteral("id")}, false},
        {"CREATE TABLE t(id INT PRIMARY KEY, v)", "table", {QStringLiteral("rowid")}, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY DESC, v)", "table", {QStringLiteral("rowid")}, false},
        {"CREATE TABLE t(a INTEGER, b INTEGER, PRIMARY KEY(a, b))", "table", {QStringLiteral("rowid")}, false},
        {"CREATE TABLE t(rowid TEXT, v)", "table", {QStringLiteral("_rowid_")}, false},
        {"CREATE TABLE t(RowID, _ROWID_, v)", "table", {QStringLiteral("oid")}, false},
        {"CREATE TABLE t(rowid, _rowid_, OID)", "table", {}, false},
        {"CREATE TABLE t(a, b, c, PRIMARY KEY(b, a)) WITHOUT ROWID", "table", {QStringLiteral("b"), QStringLiteral("a")},
         true},
        {"CREATE TABLE x(id INTEGER PRIMARY KEY); CREATE VIEW t AS SELECT id FROM x", "view", {}, false},
        {"CREATE TABLE x(a)", "table", {QStringLiteral("rowid")}, false}, // t does not exist
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets its own file, yet the object is named t each time. A schema kept by name
        // across open() would therefore give the second case the first one's identity.
        const QString file = QStringLiteral("id%1.sqlite").arg(index++);
        finishedResult(reader.open(dbs.create(file, c.script)));
        const TableSchema schema =
            finishedResult(reader.schema(DatabaseObject{QStringLiteral("t"), QString::fromLatin1(c.kind), {}}));
        EXPECT_EQ(schema.identity, c.identity) << c.script;
        EXPECT_EQ(schema.withoutRowID, c.withoutRowID) << c.script;
        EXPECT_EQ(schema.editable(), !c.identity.isEmpty()) << c.script;
    }
}

TEST_F(DatabaseReaderTest, ReadsColumnsAndFlags) {
    // The SQL is deliberately not the real statement: the schema must hand back the object it was
    // given and not look the text up again.
    const DatabaseObject object{QStringLiteral("g"), QStringLiteral("table"), QStringLiteral("as passed")};
    finishedResult(reader
        .open(dbs.create(QStringLiteral("g.sqlite"),
                         "CREATE TABLE g(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x',"
                         " twice INTEGER GENERATED ALWAYS AS (id * 2) VIRTUAL,"
                         " shout TEXT AS (name || '!') STORED) STRICT")));
    const TableSchema schema = finishedResult(reader.schema(object));
    // After name and type come NOT NULL, the place in the primary key counted from 1 with 0 for
    // none, the default, and whether the column is generated. The default is SQL text, so 'x'
    // keeps its quotes. VIRTUAL and STORED columns are both marked as generated, and id is not
    // marked NOT NULL because the table does not declare it so.
    const QList<DatabaseColumn> expected{
        {QStringLiteral("id"), QStringLiteral("INTEGER"), false, 1, std::nullopt, false},
        {QStringLiteral("name"), QStringLiteral("TEXT"), true, 0, QStringLiteral("'x'"), false},
        {QStringLiteral("twice"), QStringLiteral("INTEGER"), false, 0, std::nullopt, true},
        {QStringLiteral("shout"), QStringLiteral("TEXT"), false, 0, std::nullopt, true},
    };
    EXPECT_EQ(schema.columns, expected);
    EXPECT_EQ(schema.object, object);
    EXPECT_TRUE(schema.strict);
    EXPECT_FALSE(schema.withoutRowID);

    // Served from the cache by name until the object list is read again.
    DatabaseObject changed = object;
    // Same name but other SQL, so the returned object shows whether the answer came from the cache
    // or from a new read.
    changed.sql = QStringLiteral("changed");
    EXPECT_EQ(finishedResult(reader.schema(changed)).object, object);
    finishedResult(reader.objects());
    EXPECT_EQ(finishedResult(reader.schema(changed)).object, changed);
}

TEST_F(DatabaseReaderTest, HiddenColumnsOfVirtualTablesAreNotListed) {
    const QString path = dbs.path(QStringLiteral("f.sqlite"));
    {
        // The inner block ends the writing connection before the reader opens the file.
        auto connection = test::openWritable(path);
        try {
            // SQLite can be built without FTS5. The statement then fails, and the test is skipped
            // instead of failing.
            connection->execute(QByteArrayLiteral("CREATE VIRTUAL TABLE f USING fts5(body, note)"));
        } catch (const DatabaseError&) {
            GTEST_SKIP() << "this SQLite has no fts5";
        }
    }
    finishedResult(reader.open(path));
    const TableSchema schema = finishedResult(reader.schema(DatabaseObject{QStringLiteral("f"), QStringLiteral("table"), {}}));
    // An FTS5 table also has hidden columns, one named like the table and one named rank, so a
    // list that kept them would hold four entries. The count is asserted because the next lines
    // index into the list.
    ASSERT_EQ(schema.columns.size(), 2);
    EXPECT_EQ(schema.columns[0].name, u"body");
    EXPECT_EQ(schema.columns[1].name, u"note");
    // A virtual table still has a rowid, so its rows can be addressed.
    EXPECT_EQ(schema.identity, QStringList{QStringLiteral("rowid")});
}

// MARK: - Pages

TEST_F(DatabaseReaderTest, KeysetPagesWalkTheWholeTable) {
    const TableSchema schema = openSchema(thousandRows, QStringLiteral("t"));
    QList<std::int64_t> seen;
    // No token asks for the first page; after that, each page supplies the token for the next.
    std::optional<PageToken> token;
    QList<qsizetype> sizes;
    while (true) {
        const RowPage page = finishedResult(reader.page(schema, {}, token));
        // The end shows as an empty page, not as a short one. The 1,000 rows come as two full
        // pages, the second still with a token, and the third call returns nothing and no token.
        if (page.rows.isEmpty()) {
            EXPECT_FALSE(page.next);
            break;
        }
        // Asserted because the lines below dereference the token, and because a lost token would
        // start the walk again from the first page.
        ASSERT_TRUE(page.next);
        // The token carries the last row's identity, the key after which the next page starts.
        EXPECT_EQ(page.next->identity, page.rows.last().identity);
        // The offset counts the rows handed out so far: 500 after the first page, 1,000 after the
        // second.
        EXPECT_EQ(page.next->offset, (token ? token->offset : 0) + page.rows.size());
        sizes.append(page.rows.size());
        seen += ids(page.rows);
        token = page.next;
    }
    // The loop ends before the empty page is recorded, so two sizes are expected and not three.
    EXPECT_EQ(sizes, (QList<qsizetype>{500, 500}));
    EXPECT_EQ(seen, range(1, 1000));
}

TEST_F(DatabaseReaderTest, SortedPagesContinueByOffset) {
    const TableSchema schema = openSchema(thousandRows, QStringLiteral("t"));
    BrowseRequest request;
    // False means descending, so the first page holds ids 1000 to 501 and the second 500 to 1.
    request.sort = TableSort{QStringLiteral("id"), false};
    const RowPage first = finishedResult(reader.page(schema, request, std::nullopt));
    ASSERT_TRUE(first.next);
    // The token is passed with the same request, since its offset of 500 means something only
    // within the same order and filters.
    const RowPage second = finishedResult(reader.page(schema, request, first.next));
    QList<std::int64_t> expected;
    for (std::int64_t id = 500; id >= 1; --id)
        expected.append(id);
    EXPECT_EQ(ids(second.rows), expected);
    EXPECT_EQ(second.next->offset, 1000);
}

TEST_F(DatabaseReaderTest, PageMemoryBudget) {
    // The table tests the byte budget with texts short enough to be loaded; the view tests the row
    // limit with texts too long for that.
    const TableSchema schema = openSchema(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100)"
        " INSERT INTO t SELECT x, CAST(zeroblob(60000) AS TEXT) FROM c;"
        // Rows of 1 MiB text each, computed so the file stays small.
        "CREATE VIEW big AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 600)"
        " SELECT x AS id, CAST(zeroblob(1048576) AS TEXT) AS body FROM c;",
        QStringLiteral("t"));

    // Each row holds 32 + (32 + 60,000) + 32 bytes: the 70th reaches 4 MiB and ends the page.
    const RowPage page = finishedResult(reader.page(schema, {}, std::nullopt));
    // A row counts 60,096 bytes: 69 rows make 4,146,624, still under 4,194,304, and the 70th
    // brings the total to 4,206,720. The row that crosses the limit is kept, so a page can run
    // slightly over.
    EXPECT_EQ(page.rows.size(), 70);
    // A text made of zero bytes must come back with its full length and not be cut at the first
    // one.
    EXPECT_EQ(page.rows.last().values[1], SQLiteValue::text(QByteArray(60000, '\0')));
    // A page ended by its weight has a token like any other, and the walk goes on with row 71
    // without a gap.
    const RowPage rest = finishedResult(reader.page(schema, {}, page.next));
    EXPECT_EQ(ids(rest.rows), range(71, 100));

    // Long texts stay deferred, so they weigh nothing and the row limit ends the page.
    const TableSchema big =
        finishedResult(reader.schema(DatabaseObject{QStringLiteral("big"), QStringLiteral("view"), {}}));
    const RowPage deferred = finishedResult(reader.page(big, {}, std::nullopt));
    ASSERT_EQ(deferred.rows.size(), 500);
    // A deferred value stands for the text by its length alone, here 1,048,576 bytes.
    EXPECT_EQ(deferred.rows.first().values[1], SQLiteValue::largeText(1048576));
    // A view has no identity to continue from, so the offset in the token matters here: 100 of the
    // 600 rows are still to come.
    EXPECT_EQ(deferred.next->offset, 500);
}

TEST_F(DatabaseReaderTest, EmptyTableHasNoNextPage) {
    const TableSchema schema = openSchema("CREATE TABLE t(id INTEGER PRIMARY KEY)", QStringLiteral("t"));
    // An empty result equals a default RowPage, with no rows and no token.
    EXPECT_EQ(finishedResult(reader.page(schema, {}, std::nullopt)), RowPage{});
    EXPECT_EQ(finishedResult(reader.count(schema, {})), 0);
}

TEST_F(DatabaseReaderTest, CountsWithAFilter) {
    const TableSchema schema = openSchema(thousandRows, QStringLiteral("t"));
    BrowseRequest request;
    // Strictly greater than 990 leaves ids 991 to 1000, ten rows.
    request.filters.append(TableFilter(QStringLiteral("id"), FilterOperator::greater, SQLiteValue::integer(990)));
    EXPECT_EQ(finishedResult(reader.count(schema, request)), 10);
    // The search ignores case and is combined with the filter. Alone it would match v99 and v990
    // to v999, eleven rows; the filter drops v99 and v990, and v1000 does not match.
    request.search = QStringLiteral("V99");
    EXPECT_EQ(finishedResult(reader.count(schema, request)), 9); // v991 ... v999
    // An empty request counts the whole table, so nothing of the earlier filter or search stays in
    // the reader.
    EXPECT_EQ(finishedResult(reader.count(schema, {})), 1000);
}

TEST_F(DatabaseReaderTest, PageHonoursTheCallersCancellation) {
    const TableSchema schema = openSchema(thousandRows, QStringLiteral("t"));
    // The caller's own token, cancelled before the call, gives Cancelled. Interrupting through the
    // reader's token gives a DatabaseError instead, as CancellationInterruptsARunningCount shows.
    CancellationToken cancelled;
    cancelled.cancel();
    expectThrow<Cancelled>([&] { finishedResult(reader.page(schema, {}, std::nullopt, cancelled)); });
}

// MARK: - Single rows

TEST_F(DatabaseReaderTest, RowByIdentity) {
    const TableSchema schema = openSchema(
        "CREATE TABLE t(k BLOB PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO t VALUES (x'0102', 'two'), (x'03', 'three');",
        QStringLiteral("t"));
    // The length is given explicitly, so the key is exactly these two bytes.
    const auto row = finishedResult(reader.row(schema, {SQLiteValue::blob(QByteArray("\x01\x02", 2))}));
    ASSERT_TRUE(row);
    // Among the values the blob shows as its length alone, although it has just two bytes.
    EXPECT_EQ(row->values, (QList<SQLiteValue>{SQLiteValue::largeBlob(2), SQLiteValue::text("two")}));
    // The identity keeps the real bytes, without which the row could not be found again.
    EXPECT_EQ(row->identity, QList<SQLiteValue>{SQLiteValue::blob(QByteArray("\x01\x02", 2))});
    // A key that matches no row gives an empty result and not an error.
    EXPECT_FALSE(finishedResult(reader.row(schema, {SQLiteValue::blob("zz")})));

    // A wrong number of identity values is answered without the database, even a closed one.
    reader.close().waitForFinished();
    // The key has one column, so neither no value nor two can match. With the reader closed, a
    // query would fail with an error instead of returning empty.
    EXPECT_FALSE(finishedResult(reader.row(schema, {})));
    EXPECT_FALSE(finishedResult(reader.row(schema, {SQLiteValue::integer(1), SQLiteValue::integer(2)})));
}

// MARK: - Selections

TEST_F(DatabaseReaderTest, SelectedRowsByRunsOfPositions) {
    const TableSchema schema = openSchema(thousandRows, QStringLiteral("t"));
    // Positions count from 0, so 700 is id 701. The set has no order of its own, and the rows come
    // back in the order of their positions.
    EXPECT_EQ(ids(finishedResult(reader.selectedRows(schema, {}, {700, 2, 0, 1}))), (QList<std::int64_t>{1, 2, 3, 701}));

    BrowseRequest sorted;
    // Positions refer to the order of the request, so the same numbers select other rows once a
    // sort is set.
    sorted.sort = TableSort{QStringLiteral("v"), true}; // text order: v1, v10, v100, v1000, v101...
    EXPECT_EQ(ids(finishedResult(reader.selectedRows(schema, sorted, {0, 1, 2, 3, 4}))),
              (QList<std::int64_t>{1, 10, 100, 1000, 101}));

    // One run of 800 positions, more than the 500 rows of a page, to show that a selection is not
    // cut at the page limit.
    QSet<std::int64_t> wide;
    for (std::int64_t position = 100; position < 900; ++position)
        wide.insert(position);
    EXPECT_EQ(ids(finishedResult(reader.selectedRows(schema, {}, wide))), range(101, 900));

    // Position 999 is the last row, id 1000, and 1000 lies just past it. One missing position
    // fails the whole selection, so a caller does not get part of it unnoticed.
    for (const QSet<std::int64_t>& gone : {QSet<std::int64_t>{999, 1000}, QSet<std::int64_t>{5000}}) {
        const auto error = expectThrow<DatabaseError>([&] { finishedResult(reader.selectedRows(schema, {}, gone)); });
        EXPECT_EQ(error.detail(), disappeared);
        // 1 is SQLITE_ERROR, the code the reader's own refusals carry in these tests; the detail
        // text tells them apart.
        EXPECT_EQ(error.code(), 1);
    }
    // The read transaction ended after the failure.
    EXPECT_EQ(ids(finishedResult(reader.selectedRows(schema, {}, {999}))), QList<std::int64_t>{1000});
}

TEST_F(DatabaseReaderTest, SelectionLimits) {
    const TableSchema schema = openSchema(
        "CREATE VIEW wide AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 600)"
        " SELECT x AS id, CAST(zeroblob(60000) AS TEXT) AS body FROM c;",
        QStringLiteral("wide"), QStringLiteral("view"));
    // All 600 rows would weigh 600 × 60,064 = 36,038,400 bytes, above the limit of 33,554,432.
    QSet<std::int64_t> all;
    for (std::int64_t position = 0; position < 600; ++position)
        all.insert(position);
    // 600 rows of 60 KB pass 32 MiB.
    const auto tooBig = expectThrow<DatabaseError>([&] { finishedResult(reader.selectedRows(schema, {}, all)); });
    EXPECT_EQ(tooBig.detail(),
              QStringLiteral("The selection exceeds the 32 MB operation limit. Select fewer rows or export instead."));
    EXPECT_EQ(tooBig.code(), 1);
    // Each row weighs 32 + (32 + 60,000) bytes: 558 of them stay within 32 MiB.
    for (std::int64_t position = 558; position < 600; ++position)
        all.remove(position);
    EXPECT_EQ(finishedResult(reader.selectedRows(schema, {}, all)).size(), 558);

    // Too many positions are refused before any SQL, so even on a closed reader.
    reader.close().waitForFinished();
    // One more than the 10,000 allowed. If the count were checked after the database was asked,
    // the closed reader would answer with its own message instead.
    QSet<std::int64_t> many;
    for (std::int64_t position = 0; position < 10001; ++position)
        many.insert(position);
    const auto tooMany = expectThrow<DatabaseError>([&] { finishedResult(reader.selectedRows(schema, {}, many)); });
    EXPECT_EQ(tooMany.detail(), QStringLiteral("Select at most 10,000 rows for this operation. Use a streaming "
                                               "export for larger selections."));
    EXPECT_EQ(tooMany.code(), 1);
}

TEST_F(DatabaseReaderTest, SelectedIdentitiesMatchPageIdentities) {
    const TableSchema schema = openSchema(
        "CREATE TABLE t(k BLOB PRIMARY KEY, v) WITHOUT ROWID;"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20)"
        " INSERT INTO t SELECT randomblob(16), x FROM c;",
        QStringLiteral("t"));
    // The keys are random, so the expected rows are taken from the page itself. The test relies on
    // a page and a selection putting the rows in the same order.
    const RowPage page = finishedResult(reader.page(schema, {}, std::nullopt));
    ASSERT_EQ(page.rows.size(), 20);
    // The identity must hold the real blob, not the deferred form used among the values; otherwise
    // the lookup at the end would find nothing.
    EXPECT_EQ(page.rows.first().identity.first().kind(), SQLiteValue::Kind::Blob);
    const QList<DatabaseRow> selected = finishedResult(reader.selectedRows(schema, {}, {0, 5, 19}));
    EXPECT_EQ(selected, (QList<DatabaseRow>{page.rows[0], page.rows[5], page.rows[19]}));
    // Completes the circle: the identity from a selection leads row() back to the same row that
    // the page showed.
    EXPECT_EQ(finishedResult(reader.row(schema, selected[1].identity)), page.rows[5]);
}

TEST_F(DatabaseReaderTest, SelectionHonoursTheCallersCancellation) {
    const TableSchema schema = openSchema(thousandRows, QStringLiteral("t"));
    // Position 1 exists, so without the cancelled token this selection would succeed.
    CancellationToken cancelled;
    cancelled.cancel();
    expectThrow<Cancelled>([&] { finishedResult(reader.selectedRows(schema, {}, {1}, cancelled)); });
}

// MARK: - Closed reader and interrupts

TEST_F(DatabaseReaderTest, ClosedReaderRefusesEveryRead) {
    // The schema is read while the database is open, because most of the calls below need one as
    // their argument.
    const TableSchema schema = openSchema(thousandRows, QStringLiteral("t"));
    reader.close().waitForFinished();
    reader.close().waitForFinished(); // closing twice does nothing
    // The schema call asks for a name not read before, so that a cached schema cannot answer it.
    // The lambdas refer to the reader and schema of this test and run before it ends.
    const std::function<void()> calls[] = {
        [&] { finishedResult(reader.objects()); },
        [&] { finishedResult(reader.schema(DatabaseObject{QStringLiteral("other"), QStringLiteral("table"), {}})); },
        [&] { finishedResult(reader.page(schema, {}, std::nullopt)); },
        [&] { finishedResult(reader.count(schema, {})); },
        [&] { finishedResult(reader.row(schema, {SQLiteValue::integer(1)})); },
        [&] { finishedResult(reader.selectedRows(schema, {}, {1})); },
        [&] { finishedResult(reader.structure(schema)); },
    };
    for (const auto& call : calls) {
        const auto error = expectThrow<DatabaseError>(call);
        EXPECT_EQ(error.detail(), noDatabase);
        EXPECT_EQ(error.code(), 1);
    }
}

TEST_F(DatabaseReaderTest, CancellationInterruptsARunningCount) {
    const TableSchema schema = openSchema(
        "CREATE VIEW endless AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c;",
        QStringLiteral("endless"), QStringLiteral("view"));
    // The recursive view has no end condition, so this count cannot finish by itself, and the loop
    // below is what ends it.
    QFuture<std::int64_t> counting = reader.count(schema, {});
    // An interrupt reaches only a running statement, so keep sending it until the count ends.
    while (!counting.isFinished()) {
        reader.cancellation()->cancel();
        // The pause gives the count time to start between two interrupts and keeps this loop from
        // using a whole processor core.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto error = expectThrow<DatabaseError>([&] { finishedResult(counting); });
    // 9 is SQLITE_INTERRUPT. The failure stays a DatabaseError, and isCancellation() is how a
    // caller tells it from a real one.
    EXPECT_EQ(error.code(), 9);
    EXPECT_TRUE(error.isCancellation());
}

// MARK: - Structure

TEST_F(DatabaseReaderTest, StructureDetails) {
    finishedResult(reader
        .open(dbs.create(QStringLiteral("s.sqlite"),
                         "CREATE TABLE parent(id INTEGER PRIMARY KEY, code TEXT UNIQUE);"
                         "CREATE TABLE child(id INTEGER PRIMARY KEY,"
                         " parent_id INTEGER REFERENCES parent(id) ON DELETE CASCADE, owner REFERENCES parent);"
                         "CREATE INDEX child_parent ON child(parent_id DESC);"
                         "CREATE TRIGGER touch AFTER UPDATE ON child BEGIN SELECT 1; END;")));
    // structure() takes a schema, so each table's schema is read first. The reference capture is
    // fine because the lambda is used within this test alone.
    const auto schemaOf = [&](const char* name) {
        return finishedResult(reader.schema(DatabaseObject{QString::fromLatin1(name), QStringLiteral("table"), {}}));
    };

    // Each name stands isolated from the text beside it; "NULL" marks an expression.
    const auto name = [](const char* text) { return isolatedName(QString::fromLatin1(text)); };
    StructureDetails parent;
    // The UNIQUE column has an automatic index, listed here under SQLite's own name, while the
    // INTEGER PRIMARY KEY needs none. An index on a rowid table also stores the rowid after its
    // key columns, and an entry without a column name shows as NULL.
    parent.indexes = {{name("sqlite_autoindex_parent_1"), QStringLiteral("Unique"), name("code") + QStringLiteral(", NULL")}};
    EXPECT_EQ(finishedResult(reader.structure(schemaOf("parent"))), parent);

    StructureDetails child;
    // An index that is not unique has an empty second field, and the DESC of its column is not
    // shown.
    child.indexes = {{name("child_parent"), QString(), name("parent_id") + QStringLiteral(", NULL")}};
    // SQLite lists the foreign keys last declared first.
    child.foreignKeys = {
        {name("owner"), name("parent") + QStringLiteral(".NULL"), QStringLiteral("Update: NO ACTION \u00B7 Delete: NO ACTION")},
        {name("parent_id"), name("parent") + u'.' + name("id"),
         QStringLiteral("Update: NO ACTION \u00B7 Delete: CASCADE")},
    };
    // The trigger's text ends at END, as SQLite stores it without the closing semicolon.
    child.triggers = {
        {name("touch"), QStringLiteral("CREATE TRIGGER touch AFTER UPDATE ON child BEGIN SELECT 1; END")}};
    EXPECT_EQ(finishedResult(reader.structure(schemaOf("child"))), child);
}

// MARK: - Summary

namespace {

// Has no reader as a member, because the summary is a static function that needs just a path.
class DatabaseReaderSummaryTest : public ::testing::Test {
protected:
    // Uses the reader's own time format, so the expected text does not depend on the machine's
    // time zone or locale. It must be called after the last write to the file.
    static QString modified(const QString& path) {
        return DatabaseReader::summaryTime(QFileInfo(path).lastModified());
    }

    test::TemporaryDatabases dbs;
};

} // namespace

TEST_F(DatabaseReaderSummaryTest, DescribesASmallDatabase) {
    const QString path = dbs.path(QStringLiteral("inventory.sqlite"));
    {
        // SQLite reserves the prefix in any case for new names; only a connection out of
        // defensive mode may write the schema to make one.
        auto connection = test::openWritable(path);
        sqlite3_db_config(connection->db(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
        test::runScript(connection, "CREATE TABLE b(x); CREATE TABLE a(y UNIQUE); CREATE VIEW v AS SELECT 1;"
                                    "CREATE INDEX i ON b(x);"
                                    "PRAGMA writable_schema = ON; CREATE TABLE SQLITE_notes(z);"
                                    "PRAGMA writable_schema = OFF;"
                                    "CREATE TABLE t2(id INTEGER PRIMARY KEY AUTOINCREMENT);"
                                    "INSERT INTO t2 DEFAULT VALUES; ANALYZE;"
                                    "CREATE TRIGGER tr AFTER INSERT ON b BEGIN SELECT 1; END;");
    }
    // Counted are a, b, SQLITE_notes and t2, but not sqlite_sequence nor the tables ANALYZE adds,
    // and i but not the automatic index of the UNIQUE column. SQLITE_notes shows that the reserved
    // prefix is left out in lower case alone. It stands between b and t2 because the order ignores
    // case; by bytes it would come first. Size and time are read after the block has closed the
    // connection.
    const QString expected = QStringLiteral("inventory.sqlite\nSQLite Database\n\n"
                                            "4 tables \u00B7 1 views \u00B7 1 indexes\n") +
                             formatByteCount(QFileInfo(path).size()) +
                             QStringLiteral("\n\nTABLES\na\nb\nSQLITE_notes\nt2\n\nModified ") + modified(path);
    EXPECT_EQ(DatabaseReader::summary(path), expected);
    DatabaseReader reader;
    // A preview gives the same text from a reader that has no database open.
    EXPECT_EQ(finishedResult(reader.preview(path)), expected);
}

TEST_F(DatabaseReaderSummaryTest, DescribesAnEmptySchema) {
    const QString path = dbs.create(QStringLiteral("empty.db"), "PRAGMA user_version = 1;");
    EXPECT_EQ(DatabaseReader::summary(path),
              QStringLiteral("empty.db\nSQLite Database\n\n0 tables \u00B7 0 views \u00B7 0 indexes\n") +
                  formatByteCount(QFileInfo(path).size()) + QStringLiteral("\n\nTABLES\n\n\nModified ") +
                  modified(path));
}

TEST_F(DatabaseReaderSummaryTest, ListsAtMostAHundredTables) {
    // The limit itself and one above it.
    for (int tables : {100, 101}) {
        // One transaction around all the statements spares SQLite a separate commit for each
        // table.
        QByteArray script = "BEGIN;";
        // Tables are created from the highest number down, so the listing has to be sorted.
        // Padding to three digits makes text order equal number order.
        for (int index = tables - 1; index >= 0; --index)
            script += "CREATE TABLE T" + QByteArray::number(index).rightJustified(3, '0') + "(x);";
        script += "COMMIT;";
        const QString path = dbs.create(QStringLiteral("n%1.sqlite").arg(tables), script.constData());
        QStringList names;
        // The first hundred names, T000 to T099, are expected in both rounds. With 101 tables,
        // T100 gives way to an ellipsis.
        for (int index = 0; index < 100; ++index)
            names.append(QStringLiteral("T%1").arg(index, 3, 10, QLatin1Char('0')));
        const QString text = DatabaseReader::summary(path);
        const QString listing =
            QStringLiteral("\n\nTABLES\n") + names.join(u'\n') + (tables > 100 ? QStringLiteral("\n\u2026") : QString());
        // The count line still gives the true number, 101, when the listing is cut.
        EXPECT_TRUE(text.contains(QStringLiteral("\n%1 tables \u00B7").arg(tables))) << text.toStdString();
        EXPECT_TRUE(text.contains(listing + QStringLiteral("\n\nModified "))) << tables;
    }
}

TEST_F(DatabaseReaderSummaryTest, WritesNothingBesideAWalDatabase) {
    // A name that needs escaping in a URI.
    const QString name = QStringLiteral("w\u00E4l 100% ?#.sqlite");
    const QString path = dbs.create(name,
                                    "PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    const QDir folder(dbs.folder());
    // Hidden and system entries are included so that no kind of leftover file is missed.
    const QStringList before = folder.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(before, QStringList{name}); // closed cleanly: no companions
    QFile file(path);
    // Moved three days back, so that even a write within the same clock tick as the creation would
    // show as a changed time.
    const QDateTime past = QDateTime::currentDateTime().addDays(-3);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(past, QFileDevice::FileModificationTime));
    file.close();
    // Read back from the file instead of using the value that was set, since a file system may
    // round it.
    const QDateTime stamp = QFileInfo(path).lastModified();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    // Byte 18 of the header is the file format write version, and 2 stands for WAL. Without this
    // check the test could pass on a database that was not in WAL mode.
    ASSERT_EQ(bytes.at(18), 2);

    EXPECT_TRUE(DatabaseReader::summary(path).contains(QStringLiteral("1 tables \u00B7 0 views")));
    // Reading a WAL database normally creates a log and an index beside it; the listing must be
    // the same as before.
    EXPECT_EQ(folder.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot), before);
    EXPECT_EQ(QFileInfo(path).lastModified(), stamp);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);
}

TEST_F(DatabaseReaderSummaryTest, ReadsAWalDatabaseWithItsLog) {
    // A writer still holds the log open: committed rows in it must count.
    const QString path = dbs.path(QStringLiteral("live.sqlite"));
    // The writer must stay open until the summary is read: closing the last connection moves the
    // log into the main file and deletes it.
    auto writer = test::openWritable(path);
    // With automatic checkpoints off, both tables stay in the log, so a summary of the main file
    // alone would not count them.
    test::runScript(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                            "CREATE TABLE t(x); CREATE TABLE u(y);");
    ASSERT_TRUE(QFileInfo::exists(path + QStringLiteral("-wal")));
    EXPECT_TRUE(DatabaseReader::summary(path).contains(QStringLiteral("2 tables")));
}

// A log with no frame SQLite accepts, beside any index, must not send the read into SQLite's
// retry loop (which no progress handler stops): the summary then describes the main file.
TEST_F(DatabaseReaderSummaryTest, ALogWithoutAValidFrameDescribesTheMainFile) {
    // The main file holds table t. Table u, added below, exists in the log alone, so the table
    // count shows which of the two was read.
    const QString path = dbs.create(QStringLiteral("db.sqlite"), "PRAGMA journal_mode = WAL; CREATE TABLE t(x);");
    // A file that cannot be opened reads as empty, and the size check on the log further down
    // catches that.
    const auto bytesOf = [](const QString& file) {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    };
    // An assertion in a lambda returns from the lambda alone, so after a failed write the test is
    // marked as failed but goes on.
    const auto put = [](const QString& file, const QByteArray& bytes) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(out.write(bytes), bytes.size());
    };
    const QByteArray mainFile = bytesOf(path);
    QByteArray log;
    {
        auto writer = test::openWritable(path);
        // The log is copied while the writer is still open, because closing it would remove the
        // file.
        test::runScript(writer, "PRAGMA wal_autocheckpoint = 0; CREATE TABLE u(y);");
        log = bytesOf(path + QStringLiteral("-wal"));
    }
    // A log starts with a 32-byte header, and each frame has a 24-byte header before its page. 512
    // is the smallest page size, so this makes sure the damaged offsets below lie inside the log.
    ASSERT_GT(log.size(), 32 + 24 + 512);
    const auto flipped = [&log](qsizetype at) { return test::withBitFlipped(log, at); };

    // Offset 16 is the salt in the log's header, 32 + 8 is the salt in the first frame's header,
    // and 32 + 24 + 100 lies in that frame's page. Salts and checksums must agree, so any of these
    // changes leaves no valid frame and one table. The undamaged log gives two, which shows that a
    // good log is still used.
    const struct {
        const char* name;
        QByteArray log;
        int tables;
    } cases[] = {
        {"committed frames", log, 2},
        {"no log format", QByteArray(4096, 'Z'), 1},
        {"header only", log.left(32), 1},
        {"header salt changed", flipped(16), 1},
        {"first frame's page damaged", flipped(32 + 24 + 100), 1},
        {"first frame's salt changed", flipped(32 + 8), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three files are written anew each time, so that nothing an earlier case left behind
        // affects the next.
        put(path, mainFile);
        put(path + QStringLiteral("-wal"), c.log);
        // 32,768 bytes is the size of one block of SQLite's index file. Filled with one repeated
        // byte, it describes no real log, and the result must not depend on it.
        put(path + QStringLiteral("-shm"), QByteArray(32768, '\x5A'));
        QString text;
        // Catching the error turns it into one failure with its text, so that the remaining cases
        // still run.
        try {
            text = DatabaseReader::summary(path);
        } catch (const DatabaseError& error) {
            ADD_FAILURE() << error.errorDescription().toStdString();
        }
        EXPECT_TRUE(text.contains(QStringLiteral("\n%1 tables \u00B7").arg(c.tables))) << text.toStdString();
    }
}

TEST_F(DatabaseReaderSummaryTest, RefusesFilesThatAreNotDatabases) {
    const QString empty = dbs.path(QStringLiteral("empty.sqlite"));
    const QString junk = dbs.path(QStringLiteral("junk.sqlite"));
    const QString fifo = dbs.path(QStringLiteral("pipe.sqlite"));
    {
        QFile file(empty);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    {
        QFile file(junk);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // 36 bytes repeated 40 times make 1,440, longer than the 100-byte database header, so the
        // file is refused for its content.
        file.write(QByteArray("This is plain text, not a database.\n").repeated(40));
    }
    // Nobody writes to this FIFO, so simply opening it for reading would wait without end and hang
    // the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    // An empty file is an empty database: summarized, and left empty.
    EXPECT_TRUE(DatabaseReader::summary(empty).startsWith(
        QStringLiteral("empty.sqlite\nSQLite Database\n\n0 tables \u00B7 0 views \u00B7 0 indexes\n")));
    EXPECT_EQ(QFileInfo(empty).size(), 0);

    EXPECT_EQ(expectThrow<DatabaseError>([&] { DatabaseReader::summary(junk); }).primaryCode(), 26);

    const auto fifoError = expectThrow<DatabaseError>([&] { DatabaseReader::summary(fifo); });
    EXPECT_EQ(fifoError.code(), 1);
    // The refusal is about the kind of file, so it must be decided without a blocking open.
    EXPECT_EQ(fifoError.detail(), QStringLiteral("This is not a regular file."));

    const auto missing = expectThrow<DatabaseError>([&] { DatabaseReader::summary(dbs.path(QStringLiteral("no"))); });
    EXPECT_EQ(missing.primaryCode(), 14);

    // The missing path was not created and no companion appeared. The System filter is needed here
    // because Qt leaves FIFOs out of a listing without it.
    EXPECT_EQ(QDir(dbs.folder()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("empty.sqlite"), QStringLiteral("junk.sqlite"), QStringLiteral("pipe.sqlite")}));
}

// SQLite opens a database's companions itself, and opening a FIFO waits for a writer: a window's
// open and the summary both refuse one, or a link to one, before SQLite is asked.
TEST(DatabaseCompanionTest, CompanionsThatAreNotRegularFilesAreRefused) {
    // The journal mode is paired with the suffix so that the companion is one SQLite would look
    // for with this database.
    struct Case {
        const char* name;
        const char* suffix;
        const char* journalMode;
        bool throughLink;
    };
    const Case cases[] = {
        {"journal", "-journal", "DELETE", false},
        {"journal link", "-journal", "DELETE", true},
        {"log", "-wal", "WAL", false},
        {"log link", "-wal", "WAL", true},
        {"index", "-shm", "WAL", false},
        {"index link", "-shm", "WAL", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDatabases dbs;
        const QString path = dbs.create(QStringLiteral("db.sqlite"),
                                        QByteArray("PRAGMA journal_mode = ") + c.journalMode + "; CREATE TABLE t(x);");
        const QString fifo = dbs.path(QStringLiteral("pipe"));
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString companion = path + QLatin1String(c.suffix);
        // Either the companion is a link to the FIFO, or the FIFO itself takes the companion's
        // name.
        if (c.throughLink)
            ASSERT_TRUE(QFile::link(fifo, companion));
        else
            ASSERT_EQ(::rename(QFile::encodeName(fifo).constData(), QFile::encodeName(companion).constData()), 0);

        DatabaseReader reader;
        // waitForFinished() rethrows an exception stored in the future, so both attempts report a
        // refusal in the same way.
        const std::function<void()> attempts[] = {
            [&] { reader.open(path).waitForFinished(); },
            [&] { DatabaseReader::summary(path); },
        };
        for (const auto& attempt : attempts) {
            // The helper reports separately whether the attempt got stuck on the FIFO and which
            // exception it ended with.
            const test::FifoRun run = test::runBesideFifos(attempt, {companion});
            EXPECT_FALSE(run.blocked);
            // Rethrown here so that expectThrow can check its type. An attempt that succeeded has
            // no failure to throw, and expectThrow then finds nothing to catch.
            const auto error = expectThrow<DatabaseError>([&] {
                if (run.failure)
                    std::rethrow_exception(run.failure);
            });
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.detail(), QStringLiteral("This is not a regular file."));
        }
    }
}

// SQLite would open a linked companion through its link (and create the file a dangling one names),
// then fail every statement: a companion that is a link is refused whatever it points to, while
// the database file itself may be a link.
TEST(DatabaseCompanionTest, CompanionsThatAreLinksAreRefused) {
    struct Case {
        const char* suffix;
        const char* journalMode;
        bool dangling;
    };
    const Case cases[] = {
        {"-journal", "DELETE", false}, {"-journal", "DELETE", true}, {"-wal", "WAL", false},
        {"-wal", "WAL", true},         {"-shm", "WAL", false},       {"-shm", "WAL", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + (c.dangling ? " dangling" : " to a file"));
        test::TemporaryDatabases dbs;
        const QString real = dbs.create(QStringLiteral("db.sqlite"),
                                        QByteArray("PRAGMA journal_mode = ") + c.journalMode + "; CREATE TABLE t(x);");
        const QString linked = dbs.path(QStringLiteral("linked.sqlite"));
        ASSERT_TRUE(QFile::link(real, linked));
        // Opening through the link works and lists one object, table t. The temporary reader lives
        // until the end of the statement, by which time the result has arrived.
        EXPECT_EQ(finishedResult(DatabaseReader().open(linked)).size(), 1);

        const QString target = dbs.path(QStringLiteral("elsewhere"));
        // When dangling, the target is left missing, so that anything created through the link
        // would show at the end.
        if (!c.dangling) {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // The read-only reader of a WAL file leaves its companions behind.
        const QString companion = real + QLatin1String(c.suffix);
        // A link cannot be made where a file already exists, so a leftover companion has to go
        // first.
        QFile::remove(companion);
        ASSERT_TRUE(QFile::link(target, companion));
        // The companion lies beside the real file, not beside the link. Opening through the link
        // must therefore follow it before looking for companions, or the check would look in the
        // wrong place.
        for (const QString& path : {real, linked}) {
            const std::function<void()> attempts[] = {
                [&] { finishedResult(DatabaseReader().open(path)); },
                [&] { DatabaseReader::summary(path); },
            };
            for (const auto& attempt : attempts) {
                const auto error = expectThrow<DatabaseError>(attempt);
                EXPECT_EQ(error.code(), 1);
                EXPECT_EQ(error.detail(), QStringLiteral("This is not a regular file."));
            }
        }
        // A missing target was not created through the link, and an existing one is still there.
        EXPECT_EQ(QFileInfo::exists(target), !c.dangling);
        // QFileInfo gives 0 for a missing file too, so this holds in both cases and shows that
        // nothing was written to an existing target.
        EXPECT_EQ(QFileInfo(target).size(), 0);
    }
}
