#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Query/PendingQueries.h"
#include "OrvikCore/Query/QueryPragmas.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "Support/DestructiveStatements.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStandardPaths>
#include <QUuid>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>

using namespace orvik;
using namespace Qt::StringLiterals;
using test::expectThrow;

namespace {

using Rows = QList<QList<SQLiteValue>>;

const QString unavailable = QStringLiteral("Query result is no longer available.");
const QString runAgain = QStringLiteral("Query result is no longer available. Run the query again.");
const QString selectedGone = QStringLiteral("The selected query rows are no longer available. Run the query again.");
const QString budgetSentence = QStringLiteral("This query cell exceeded the 256 KiB per-row preview budget. "
                                              "Select fewer large columns in the query to preview it.");
const QString ceilingSentence = QStringLiteral("Query values larger than 8 MiB are not captured for preview. "
                                               "Select a bounded substring explicitly.");
const QString openTransaction =
    QStringLiteral("The SQL left a transaction open. It was rolled back. No changes were saved.");
const QString openTransactionAfterSaved =
    QStringLiteral("The SQL left a transaction open. It was rolled back. Changes made before it began were saved.");

constexpr const char* threeRows = "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2), (3);";

// Rows 0..count-1 in column x.
QString series(int count, const QString& select = QStringLiteral("x")) {
    return QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < %1) "
                          "SELECT %2 FROM c")
        .arg(count - 1)
        .arg(select);
}

QList<std::int64_t> firstColumn(const Rows& rows) {
    QList<std::int64_t> values;
    for (const auto& row : rows)
        values.append(row.first().integerValue());
    return values;
}

QList<std::int64_t> range(std::int64_t from, std::int64_t to) {
    QList<std::int64_t> values;
    for (std::int64_t value = from; value < to; ++value)
        values.append(value);
    return values;
}

std::int64_t scalar(const QString& path, const char* sql) {
    auto statement = test::openWritable(path)->prepare(QByteArray(sql));
    EXPECT_TRUE(statement.step());
    return statement.value(0).integerValue();
}

QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype index = 0; index < size; ++index)
        bytes[index] = static_cast<char>('a' + index % 26);
    return bytes;
}

class QueryExecutorTest : public ::testing::Test {
protected:
    QString openDatabase(const char* script, bool readOnly = false) {
        path = dbs.create(QStringLiteral("q.sqlite"), script);
        executor.open(path, readOnly).waitForFinished();
        return path;
    }

    QueryPage run(const QString& sql) {
        return finishedResult(executor.start(sql, std::nullopt, QueryConsent::confirmed));
    }

    template <class F>
    static DatabaseError failure(F&& body) {
        return expectThrow<DatabaseError>(std::forward<F>(body));
    }

    test::TemporaryDatabases dbs;
    QString path;
    QueryExecutor executor;
};

} // namespace

// MARK: - Running a text

TEST_F(QueryExecutorTest, RunsStatementsAndSpoolsOnlyTheLastRowReturningOne) {
    struct Case {
        const char* sql;
        QStringList columns;
        QList<std::int64_t> values;
        std::int64_t affected;
    };
    const QList<Case> cases{
        {"SELECT 1 AS a; SELECT 2 AS b", {QStringLiteral("b")}, {2}, 0},
        // The first statement has rows but is not last: it runs to its end and its rows go.
        {"INSERT INTO t VALUES (9) RETURNING x; SELECT count(*) AS n FROM t", {QStringLiteral("n")}, {4}, 1},
        {"SELECT x FROM t; -- trailing comment", {QStringLiteral("x")}, {1, 2, 3}, 0},
        {"SELECT x FROM t; /* unterminated\n", {QStringLiteral("x")}, {1, 2, 3}, 0},
        // Empty statements after the last one do not hide its rows.
        {"SELECT x FROM t;; -- done\n;", {QStringLiteral("x")}, {1, 2, 3}, 0},
        // White space after the last statement, SQLite's U+FEFF and Unicode's alike.
        {"SELECT x FROM t; \xEF\xBB\xBF", {QStringLiteral("x")}, {1, 2, 3}, 0},
        {"SELECT x FROM t;\xC2\xA0", {QStringLiteral("x")}, {1, 2, 3}, 0},
        {"SELECT x FROM t; -- done\n\xE2\x80\xA8", {QStringLiteral("x")}, {1, 2, 3}, 0},
        {"SELECT x FROM t;\xE3\x80\x80; \xEF\xBB\xBF;", {QStringLiteral("x")}, {1, 2, 3}, 0},
        {"SELECT x FROM t; UPDATE t SET x = x + 10 WHERE x > 1", {}, {}, 2},
        {"SELECT x FROM t WHERE x > 100", {QStringLiteral("x")}, {}, 0},
        {"UPDATE t SET x = x * 2 RETURNING x", {QStringLiteral("x")}, {2, 4, 6}, 3},
        {"  \n-- nothing but a comment\n;", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        openDatabase(threeRows);
        const QueryPage page = run(QString::fromUtf8(c.sql));
        EXPECT_EQ(page.columns, c.columns);
        EXPECT_EQ(firstColumn(page.rows), c.values);
        EXPECT_TRUE(page.finished);
        EXPECT_EQ(page.affected, c.affected);
        EXPECT_FALSE(page.truncated);
        executor.close().waitForFinished();
        QFile::remove(path);
    }
}

TEST_F(QueryExecutorTest, SpooledRowsKeepEveryKindOfValue) {
    openDatabase("");
    const Rows expected{{SQLiteValue::integer(1), SQLiteValue::real(2.5), SQLiteValue::text("h\xc3\xa9llo"),
                         SQLiteValue::null(), SQLiteValue::largeBlob(1), SQLiteValue::largeBlob(0),
                         SQLiteValue::integer(std::numeric_limits<std::int64_t>::max()),
                         SQLiteValue::real(std::numeric_limits<double>::infinity()),
                         SQLiteValue::real(-std::numeric_limits<double>::infinity()),
                         SQLiteValue::text("\xef\xbf\xbd")}};
    EXPECT_EQ(run(QStringLiteral("SELECT 1, 2.5, 'h\u00e9llo', NULL, x'00', x'', 9223372036854775807, 1e999, -1e999, "
                                 "CAST(x'ff' AS TEXT)"))
                  .rows,
              expected);
}

// Each spooled row is read back by the spool's own reader; every value must come back as the
// encoder wrote it, escapes, replaced bytes and 64-bit edges included.
TEST_F(QueryExecutorTest, SpoolReaderReadsBackEveryEncodedValue) {
    openDatabase("");
    constexpr double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* sql;
        SQLiteValue expected;
    };
    const QList<Case> cases{
        {"NULL", SQLiteValue::null()},
        {"0", SQLiteValue::integer(0)},
        {"-1", SQLiteValue::integer(-1)},
        {"9223372036854775807", SQLiteValue::integer(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775807 - 1", SQLiteValue::integer(std::numeric_limits<std::int64_t>::min())},
        {"0.1", SQLiteValue::real(0.1)},
        {"-2.0", SQLiteValue::real(-2.0)},
        {"1e20", SQLiteValue::real(1e20)},
        {"1.7976931348623157e308", SQLiteValue::real(std::numeric_limits<double>::max())},
        {"4.9406564584124654e-324", SQLiteValue::real(std::numeric_limits<double>::denorm_min())},
        {"-1.25e-7", SQLiteValue::real(-1.25e-7)},
        {"1e999", SQLiteValue::real(infinity)},
        {"-1e999", SQLiteValue::real(-infinity)},
        {"''", SQLiteValue::text("")},
        {"'q\"b\\s/' || char(10, 13, 9, 8, 12, 1, 31, 127) || 'end'",
         SQLiteValue::text("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f" "end")},
        {"char(233, 8232, 65279, 128512, 0x10FFFF)",
         SQLiteValue::text("\xc3\xa9\xe2\x80\xa8\xef\xbb\xbf\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf")},
        {"CAST(x'61ff62c3' AS TEXT)", SQLiteValue::text("a\xef\xbf\xbd" "b\xef\xbf\xbd")},
        {"x'00ff'", SQLiteValue::largeBlob(2)},
        {"zeroblob(70000)", SQLiteValue::largeBlob(70000)},
        {"printf('%.*c', 65537, 'x')", SQLiteValue::largeText(65537)},
    };
    QStringList columns;
    QList<SQLiteValue> expected;
    for (const Case& c : cases) {
        columns.append(QString::fromUtf8(c.sql));
        expected.append(c.expected);
    }
    const QueryPage page = run(QStringLiteral("SELECT ") + columns.join(u", "));
    ASSERT_EQ(page.rows.size(), 1);
    ASSERT_EQ(page.rows[0].size(), expected.size());
    for (qsizetype index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(cases[index].sql);
        EXPECT_EQ(page.rows[0][index], expected[index]);
    }
    // -0.0 equals 0.0; its sign must survive too.
    const QueryPage zero = run(QStringLiteral("SELECT -0.0"));
    ASSERT_EQ(zero.rows.size(), 1);
    EXPECT_EQ(zero.rows[0][0].kind(), SQLiteValue::Kind::Real);
    EXPECT_TRUE(std::signbit(zero.rows[0][0].realValue()));
}

// Payloads in any other valid shape (white space, escapes the writer does not use, inline blobs,
// exponents) are still read, by the general reader; NaN, which no SQLite value holds, reads too.
TEST_F(QueryExecutorTest, SpoolReaderFallsBackOnOtherValidPayloads) {
    openDatabase("");
    struct Case {
        const char* payload;
        QList<SQLiteValue> expected;
    };
    const QList<Case> cases{
        {"[ {\"integer\": {\"_0\": 7}} ]", {SQLiteValue::integer(7)}},
        {"[{\"text\":{\"_0\":\"\\u0041\\ud83d\\ude00\"}},{\"null\":{}}]",
         {SQLiteValue::text("A\xf0\x9f\x98\x80"), SQLiteValue::null()}},
        {"[{\"blob\":{\"_0\":\"AP8=\"}},{\"blob\":{\"_0\":\"\"}}]",
         {SQLiteValue::blob(QByteArray("\x00\xff", 2)), SQLiteValue::blob(QByteArray())}},
        {"[{\"real\":{\"_0\":1E2}},{\"largeText\":{\"_0\":70000}}]",
         {SQLiteValue::real(100), SQLiteValue::largeText(70000)}},
        {"[]", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        ASSERT_EQ(run(QStringLiteral("SELECT 1")).rows.size(), 1);
        test::openWritable(finishedResult(executor.spoolPath()))
            ->execute(QByteArrayLiteral("UPDATE result SET payload = CAST(? AS BLOB)"), {SQLiteValue::text(c.payload)});
        EXPECT_EQ(finishedResult(executor.page(0)).rows, Rows{c.expected});
    }
    ASSERT_EQ(run(QStringLiteral("SELECT 1")).rows.size(), 1);
    test::openWritable(finishedResult(executor.spoolPath()))
        ->execute(QByteArrayLiteral("UPDATE result SET payload = CAST('[{\"real\":{\"_0\":\"NaN\"}}]' AS BLOB)"));
    const Rows nan = finishedResult(executor.page(0)).rows;
    ASSERT_EQ(nan.size(), 1);
    EXPECT_TRUE(std::isnan(nan[0][0].realValue()));
}

// Texts are escaped eight bytes at a time: a byte that must be escaped, at every place within
// and across those blocks, comes back from the page the fill made and from the spool itself.
TEST_F(QueryExecutorTest, EscapedBytesAtEveryPlaceOfATextReadBack) {
    openDatabase("");
    const QList<QByteArray> specials{"\"", "\\", "/", "\x01", "\x1f", "\n", "\x7f", "\xc3\xa9", "\xe2\x80\xa8"};
    QStringList select;
    QList<SQLiteValue> expected;
    for (const QByteArray& special : specials) {
        for (int place = 0; place <= 17; ++place) {
            const QByteArray text = QByteArray(place, 'a') + special + QByteArray(19 - place, 'b');
            select.append(QStringLiteral("CAST(x'%1' AS TEXT)").arg(QString::fromLatin1(text.toHex())));
            expected.append(SQLiteValue::text(text));
        }
    }
    const QueryPage filled = run(QStringLiteral("SELECT ") + select.join(u", "));
    ASSERT_EQ(filled.rows.size(), 1);
    EXPECT_EQ(filled.rows[0], expected);
    EXPECT_EQ(finishedResult(executor.page(0)).rows, Rows{expected});
}

// Rows reach the spool in batches and one by one, and fills end at the page's rows or at the
// byte budget: whichever way, every row is stored at its own position.
TEST_F(QueryExecutorTest, RowsReadAgainFromTheSpoolMatchTheFilledPages) {
    openDatabase("");
    // Rows 0..99 are about 200 KiB each, so the first fills end at the 4 MiB budget.
    const QString sql = series(1234, QStringLiteral("x, CASE WHEN x < 100 THEN substr(hex(zeroblob(50000)), 1) "
                                                    "ELSE 'row ' || x END"));
    QueryPage page = run(sql);
    Rows filled = page.rows;
    while (!page.finished) {
        page = finishedResult(executor.page(filled.size()));
        filled.append(page.rows);
    }
    ASSERT_EQ(firstColumn(filled), range(0, 1234));
    Rows reread;
    while (reread.size() < filled.size()) {
        const Rows rows = finishedResult(executor.page(reread.size())).rows;
        ASSERT_FALSE(rows.isEmpty());
        reread.append(rows);
    }
    EXPECT_EQ(reread, filled);
    EXPECT_EQ(scalar(finishedResult(executor.spoolPath()), "SELECT count(*) FROM result WHERE position BETWEEN 0 AND 1233"),
              1234);
}

TEST_F(QueryExecutorTest, WritingLastStatementRunsToItsEndInTheFirstPage) {
    openDatabase("CREATE TABLE t(x INTEGER);"
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 600) "
                 "INSERT INTO t SELECT x FROM c;");
    const QueryPage first = run(QStringLiteral("UPDATE t SET x = x + 1000 RETURNING x"));
    EXPECT_EQ(first.rows.size(), 500);
    EXPECT_EQ(first.affected, 600);
    EXPECT_FALSE(first.finished);
    const QueryPage second = finishedResult(executor.page(500));
    EXPECT_EQ(second.rows.size(), 100);
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.affected, 600);
}

TEST_F(QueryExecutorTest, ReadOnlyConnectionRefusesWrites) {
    openDatabase(threeRows, true);
    const DatabaseError error = failure([&] { run(QStringLiteral("SELECT 1; INSERT INTO t VALUES (4)")); });
    EXPECT_EQ(error.code(), 8);
    EXPECT_EQ(error.detail(), QStringLiteral("Unlock Orvik to run statements that modify data."));
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM t"), 3);
}

// The connection stays on the file it opened: a write after another file was put at the path
// fails, and says the file was replaced.
TEST_F(QueryExecutorTest, AWriteAfterTheFileWasReplacedAsksForAReopen) {
    openDatabase(threeRows);
    const QString other = dbs.create(QStringLiteral("other.sqlite"), "CREATE TABLE t(x INTEGER);");
    ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
    const DatabaseError error = failure([&] { run(QStringLiteral("INSERT INTO t VALUES (4)")); });
    EXPECT_EQ(error.errorDescription().toStdString(), "Database file moved, removed or replaced. Reopen to continue.");
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM t"), 0);
}

TEST_F(QueryExecutorTest, WithoutConnection) {
    EXPECT_EQ(failure([&] { run(QStringLiteral("SELECT 1")); }).detail(),
              QStringLiteral("No query connection is open."));
    const QueryPage page = finishedResult(executor.page(0));
    EXPECT_TRUE(page.rows.isEmpty());
    EXPECT_TRUE(page.finished);
    EXPECT_EQ(failure([&] { finishedResult(executor.preview(0, 0)); }).detail(), unavailable);
    EXPECT_EQ(failure([&] { finishedResult(executor.selectedRows({0})); }).detail(), selectedGone);
}

// MARK: - Protections

TEST_F(QueryExecutorTest, AuthorizerDeniesAttaching) {
    openDatabase(threeRows);
    for (const char* sql : {"ATTACH 'other.sqlite' AS other", "DETACH other"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(failure([&] { run(QString::fromUtf8(sql)); }).primaryCode(), 23);
    }
}

// Every pragma may be read; a pragma with an argument runs only when the argument names what it
// reads (a table, an index, a check's limit) or sets a value on the allow-list. A refusal names
// the pragma and never reads as damage.
TEST_F(QueryExecutorTest, PragmasAreReadFreelyAndSetOnlyFromTheAllowList) {
    struct Case {
        const char* sql;
        const char* refused; // the pragma named in the refusal; nullptr: runs
    };
    const Case cases[] = {
        // The connection's own protections, and settings of the whole process.
        {"PRAGMA query_only = 1", "query_only"},
        {"pragma Writable_Schema = ON", "writable_schema"},
        {"PRAGMA main.FOREIGN_KEYS(0)", "foreign_keys"},
        {"PRAGMA temp_store_directory = '/tmp'", "temp_store_directory"},
        {"PRAGMA data_store_directory = '/tmp'", "data_store_directory"},
        {"PRAGMA soft_heap_limit = 1", "soft_heap_limit"},
        {"PRAGMA HARD_HEAP_LIMIT = 1", "hard_heap_limit"},
        {"PRAGMA threads = 4", "threads"},
        // Settings that corrupt an index, lose the file in a crash, crash the process or leave
        // locks behind.
        {"PRAGMA case_sensitive_like = 1", "case_sensitive_like"},
        {"PRAGMA journal_mode = OFF", "journal_mode"},
        {"PRAGMA main.journal_mode = 'memory'", "journal_mode"},
        {"PRAGMA mmap_size = 268435456", "mmap_size"},
        {"PRAGMA locking_mode = EXCLUSIVE", "locking_mode"},
        {"PRAGMA synchronous = OFF", "synchronous"},
        {"PRAGMA made_up_setting = 1", "made_up_setting"},
        // Reads, with or without an argument.
        {"PRAGMA writable_schema", nullptr},
        {"PRAGMA mmap_size", nullptr},
        {"PRAGMA locking_mode", nullptr},
        {"PRAGMA journal_mode", nullptr},
        {"PRAGMA table_info(t)", nullptr},
        {"PRAGMA table_xinfo('t')", nullptr},
        {"PRAGMA index_list(t)", nullptr},
        {"PRAGMA index_info(tx)", nullptr},
        {"PRAGMA index_xinfo(tx)", nullptr},
        {"PRAGMA foreign_key_list(t)", nullptr},
        {"PRAGMA foreign_key_check(t)", nullptr},
        {"PRAGMA integrity_check(5)", nullptr},
        {"PRAGMA quick_check(t)", nullptr},
        {"SELECT * FROM pragma_table_info('t')", nullptr},
        // Settings a user means to make.
        {"PRAGMA user_version = 7", nullptr},
        {"PRAGMA application_id = 5", nullptr},
        {"PRAGMA journal_mode = TRUNCATE", nullptr},
        {"PRAGMA journal_mode = persist", nullptr},
        {"PRAGMA journal_mode = WAL", nullptr},
        {"PRAGMA journal_mode = DELETE", nullptr},
        {"PRAGMA cache_size = 100", nullptr},
        {"PRAGMA synchronous = FULL", nullptr},
    };
    openDatabase("CREATE TABLE t(x INTEGER); CREATE INDEX tx ON t(x); INSERT INTO t VALUES (1), (2), (3);");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        if (!c.refused) {
            EXPECT_NO_THROW(run(QString::fromUtf8(c.sql)));
            continue;
        }
        const DatabaseError error = failure([&] { run(QString::fromUtf8(c.sql)); });
        const QString sentence = QStringLiteral("PRAGMA %1 cannot be set in Query mode.").arg(QLatin1String(c.refused));
        EXPECT_EQ(error.code(), SQLITE_AUTH);
        EXPECT_EQ(error.detail(), sentence);
        EXPECT_EQ(error.errorDescription(), sentence);
    }
    EXPECT_EQ(scalar(path, "PRAGMA user_version"), 7);
    EXPECT_EQ(run(QStringLiteral("PRAGMA Query_Only")).rows, Rows{{SQLiteValue::integer(0)}});
    EXPECT_EQ(run(QStringLiteral("PRAGMA foreign_keys")).rows, Rows{{SQLiteValue::integer(1)}});
    EXPECT_EQ(run(QStringLiteral("PRAGMA mmap_size")).rows, Rows{{SQLiteValue::integer(0)}});
    EXPECT_EQ(run(QStringLiteral("PRAGMA locking_mode")).rows, Rows{{SQLiteValue::text("normal")}});
}

// Each pragma SQLite knows has a verdict, so a newer library's pragma is decided before it is used.
TEST(QueryPragmas, EveryPragmaOfTheLibraryHasAVerdict) {
    SQLiteConnection::Options options;
    options.inMemory = true;
    auto connection = SQLiteConnection::open(QString(), options);
    SQLiteStatement names = connection->prepare(QByteArrayLiteral("PRAGMA pragma_list"));
    int count = 0;
    while (names.step()) {
        const QByteArray name = names.value(0).bytes();
        EXPECT_TRUE(queryPragmaRule(name.constData())) << name.constData();
        ++count;
    }
    EXPECT_GT(count, 60);
}

// Texts that tried to crash the process, corrupt the file or slip rows past its constraints. Each
// is answered by a sentence (plain VACUUM runs), and the file stays whole: its checks pass and it
// holds either the old rows or the new ones.
TEST_F(QueryExecutorTest, HostileTextsAreAnsweredAndLeaveTheFileWhole) {
    const QString other = dbs.create(QStringLiteral("other.sqlite"), "CREATE TABLE o(x);");
    const QString copy = dbs.path(QStringLiteral("copy.sqlite"));
    const QString tokenizerRefused = QStringLiteral("not authorized to use function: fts3_tokenizer");
    const QString offJournal = QStringLiteral("PRAGMA journal_mode cannot be set in Query mode.");
    // Replaces the rows and writes more than the cache holds, so pages reach the file before the end.
    const QString spill = QStringLiteral(
        "DELETE FROM t; WITH RECURSIVE c(x) AS (SELECT 4 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
        "INSERT INTO t SELECT x FROM c; CREATE TABLE big(b); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
        "SELECT x + 1 FROM c WHERE x < 1000) INSERT INTO big SELECT zeroblob(5000) FROM c");
    struct Case {
        QString sql;
        int primaryCode; // 0: runs
        QString detail;  // checked when not empty
        std::int64_t sum = 6;
    };
    const Case cases[] = {
        // The tokenizer function hands out and takes raw addresses.
        {QStringLiteral("SELECT hex(fts3_tokenizer('simple'))"), SQLITE_ERROR, tokenizerRefused},
        // Without a journal, or with one only in memory, a rollback or a crash leaves pages half
        // written: such a journal is never set, so nothing after it runs.
        {QStringLiteral("PRAGMA journal_mode = OFF; INSERT INTO t VALUES (4); BEGIN; INSERT INTO t VALUES (5)"),
         SQLITE_AUTH, offJournal},
        {QStringLiteral("PRAGMA journal_mode = OFF; PRAGMA cache_size = 2; BEGIN; ") + spill, SQLITE_AUTH,
         offJournal},
        {QStringLiteral("PRAGMA journal_mode = MEMORY; PRAGMA cache_size = 2; ") + spill, SQLITE_AUTH,
         QStringLiteral("PRAGMA journal_mode cannot be set in Query mode.")},
        // LIKE matching case by case would make the partial and expression indexes of w miss rows.
        {QStringLiteral("PRAGMA case_sensitive_like = 1; INSERT INTO w VALUES ('Abc'); UPDATE w SET x = 'ABD'"),
         SQLITE_AUTH, QStringLiteral("PRAGMA case_sensitive_like cannot be set in Query mode.")},
        // A file mapped into memory kills the process once another program truncates it; an
        // exclusive lock would outlive the text.
        {QStringLiteral("PRAGMA mmap_size = 268435456; SELECT count(*) FROM t"), SQLITE_AUTH,
         QStringLiteral("PRAGMA mmap_size cannot be set in Query mode.")},
        {QStringLiteral("PRAGMA locking_mode = EXCLUSIVE; INSERT INTO t VALUES (4)"), SQLITE_AUTH,
         QStringLiteral("PRAGMA locking_mode cannot be set in Query mode.")},
        {QStringLiteral("PRAGMA schema_version = 1000"), SQLITE_AUTH, {}},
        {QStringLiteral("PRAGMA ignore_check_constraints = 1; INSERT INTO t VALUES (-1)"), SQLITE_AUTH, {}},
        {QStringLiteral("pragma main.Ignore_Check_Constraints(ON)"), SQLITE_AUTH, {}},
        {QStringLiteral("INSERT INTO docs_content VALUES (99, 'stray')"), SQLITE_ERROR,
         QStringLiteral("table docs_content may not be modified")},
        {QStringLiteral("VACUUM"), 0, {}},
        {QStringLiteral("VACUUM INTO '%1'").arg(copy), SQLITE_AUTH, {}},
        {QStringLiteral("ATTACH '%1' AS other").arg(other), SQLITE_AUTH, {}},
        // Registers a tokenizer at a made-up address, which the full-text query then calls.
        {QStringLiteral("SELECT fts3_tokenizer('simple', x'4141414141414141'); "
                        "SELECT rowid FROM docs WHERE docs MATCH 'alpha'"),
         SQLITE_ERROR, tokenizerRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql.toStdString());
        openDatabase("CREATE TABLE t(x INTEGER CHECK (x > 0)); INSERT INTO t VALUES (1), (2), (3);"
                     "CREATE VIRTUAL TABLE docs USING fts4(body); INSERT INTO docs VALUES ('alpha beta');"
                     "CREATE TABLE w(x TEXT); CREATE INDEX w_partial ON w(x) WHERE x LIKE 'a%';"
                     "CREATE INDEX w_expression ON w(x LIKE 'a%'); INSERT INTO w VALUES ('abc');");
        std::optional<DatabaseError> error;
        try {
            run(c.sql);
        } catch (const DatabaseError& failure) {
            error = failure;
        }
        EXPECT_EQ(error ? error->primaryCode() : 0, c.primaryCode)
            << (error ? error->detail().toStdString() : std::string("ran"));
        if (error) {
            EXPECT_FALSE(error->errorDescription().isEmpty());
            if (!c.detail.isEmpty())
                EXPECT_EQ(error->detail().toStdString(), c.detail.toStdString());
        }
        // The query connection still answers, and the full-text index still works on it.
        EXPECT_EQ(run(QStringLiteral("SELECT count(*) FROM docs WHERE docs MATCH 'alpha'")).rows,
                  Rows{{SQLiteValue::integer(1)}});
        executor.close().waitForFinished();

        auto check = test::openWritable(path);
        auto integrity = check->prepare(QByteArrayLiteral("PRAGMA integrity_check"));
        ASSERT_TRUE(integrity.step());
        EXPECT_EQ(integrity.value(0), SQLiteValue::text("ok"));
        EXPECT_NO_THROW(check->execute(QByteArrayLiteral("INSERT INTO docs(docs) VALUES ('integrity-check')")));
        EXPECT_EQ(scalar(path, "SELECT sum(x) FROM t"), c.sum);
        EXPECT_EQ(scalar(path, "SELECT count(*) FROM t WHERE NOT x > 0"), 0);
        EXPECT_EQ(scalar(path, "SELECT count(*) FROM docs_content"), 1);
        EXPECT_FALSE(QFile::exists(copy));
        check.reset();
        QFile::remove(path);
    }
}

TEST_F(QueryExecutorTest, SchemaWordsMakeABackupFirstOnWritableConnections) {
    struct Case {
        bool readOnly;
        const char* sql;
        bool withFolder;
        int backups;
        const char* error; // nullptr: runs
    };
    const Case cases[] = {
        {false, "-- DROP TABLE x\nSELECT 1", true, 1, nullptr},
        {false, "ALTER TABLE t ADD y; DROP TABLE t; SELECT 'drop'", true, 1, nullptr},
        {false, "SELECT 1", false, 0, nullptr},
        {false, "DROP TABLE t", false, 0, "Schema changes require a backup location."},
        {false, "SELECT 'Alter'", false, 0, "Schema changes require a backup location."},
        {true, "-- DROP TABLE x\nSELECT 1", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        openDatabase(threeRows, c.readOnly);
        const QString folder = dbs.path(QStringLiteral("backups"));
        const auto directory = c.withFolder ? std::optional<QString>(folder) : std::nullopt;
        if (c.error) {
            EXPECT_EQ(failure([&] { finishedResult(executor.start(QString::fromUtf8(c.sql), directory, QueryConsent::confirmed)); }).detail(),
                      QString::fromUtf8(c.error));
            EXPECT_EQ(scalar(path, "SELECT count(*) FROM t"), 3); // nothing ran
        } else {
            EXPECT_NO_THROW(finishedResult(executor.start(QString::fromUtf8(c.sql), directory, QueryConsent::confirmed)));
        }
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), c.backups);
        executor.close().waitForFinished();
        QDir(folder).removeRecursively();
        QFile::remove(path);
    }
    EXPECT_FALSE(QuerySafety::needsConfirmation(QStringLiteral("-- DROP TABLE x\nSELECT 1")));
}

// SQLite reads a text only up to its first NUL and drops the rest without a word: such a text is
// refused before the backup and before any of its statements runs, wherever the NUL stands.
TEST_F(QueryExecutorTest, RefusesATextHoldingANulBeforeAnythingRuns) {
    const QString sentence = QStringLiteral("The SQL text contains a NUL character. Remove it to run the statement.");
    const QChar nul(u'\0');
    struct Case {
        const char* label;
        QString sql;
        bool readOnly = false;
    };
    const QString deleteAll = QStringLiteral("DELETE FROM t");
    const Case cases[] = {
        {"at the start", nul + QStringLiteral("DELETE FROM t WHERE x = 1")},
        {"in the middle", deleteAll + nul + QStringLiteral(" WHERE x = 1")},
        {"at the end", QStringLiteral("DELETE FROM t WHERE x = 1") + nul},
        {"inside a literal", QStringLiteral("INSERT INTO t VALUES ('a") + nul + QStringLiteral("b')")},
        {"inside a comment", QStringLiteral("DROP TABLE t /* keep") + nul + QStringLiteral(" */ ; SELECT 1")},
        {"after a semicolon", QStringLiteral("INSERT INTO t VALUES (4);") + nul + QStringLiteral("INSERT INTO t VALUES (5)")},
        {"read-only connection", QStringLiteral("SELECT x FROM t") + nul + QStringLiteral(" WHERE x = 1"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        openDatabase(threeRows, c.readOnly);
        const QString folder = dbs.path(QStringLiteral("backups"));
        const DatabaseError error = failure([&] { finishedResult(executor.start(c.sql, folder, QueryConsent::confirmed)); });
        EXPECT_EQ(error.detail(), sentence);
        EXPECT_EQ(error.code(), 1);
        // Nothing ran and no backup was made.
        EXPECT_EQ(scalar(path, "SELECT count(*) FROM t"), 3);
        EXPECT_EQ(scalar(path, "SELECT sum(x) FROM t"), 6);
        EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
        executor.close().waitForFinished();
        QDir(folder).removeRecursively();
        QFile::remove(path);
    }
}

// Texts and whether the word rule asks before they run.
const std::pair<const char*, bool> confirmationCases[] = {
    {"SELECT 'DELETE'", true},
    {"INSERT OR REPLACE INTO t VALUES (1)", true},
    {"drop table t", true},
    {"SELECT 1 -- x\nDELETE FROM t", true},
    {"/* a */ Update t SET x = 1", true},
    {"SELECT updated_at FROM t", false},
    {"SELECT 1 -- DELETE everything", false},
    {"SELECT 1 /* first line\nALTER on the second */", false},
    {"INSERT INTO t VALUES (1)", false},
    // Explained, a statement is compiled but never runs.
    {"EXPLAIN DELETE FROM t", true},
    {"\n---`--\n;\xEF\xBB\xBF" "EXPLAIN QUERY PLAN REPLACE INTO u(k) VALUES(0)", true},
};

// Comment markers inside literals and quoted names start no comment, so what follows them is
// still read; real comments after a literal are still skipped.
const std::pair<const char*, bool> commentMarkerCases[] = {
    {"SELECT '--'; DELETE FROM t", true},
    {"INSERT INTO t VALUES ('--'); DELETE FROM t", true},
    {"SELECT '/*'; DELETE FROM t; SELECT '*/'", true},
    {"SELECT \"--\"; UPDATE t SET v = 0", true},
    {"SELECT \"/*\" FROM t; DROP TABLE t; SELECT \"*/\"", true},
    {"SELECT [a--b] FROM t; DELETE FROM t", true},
    {"SELECT [/*] FROM t; ALTER TABLE t RENAME TO u; SELECT [*/]", true},
    {"SELECT `x/*` FROM t; DELETE FROM t /* */", true},
    {"SELECT 'it''s -- no comment'; DELETE FROM t", true},
    {"SELECT \"a\"\"--b\"; DELETE FROM t", true},
    {"SELECT `a``--b`; DELETE FROM t", true},
    // A parameter's (...) suffix is part of its token, markers and quotes with it.
    {"SELECT $a(--); DELETE FROM t", true},
    {"SELECT @a(--); DELETE FROM t", true},
    {"SELECT :a::b(--); DELETE FROM t", true},
    {"SELECT #a(--); DELETE FROM t", true},
    {"SELECT $a(/*); DELETE FROM t; SELECT $b(*/)", true},
    {"SELECT $a('), '--'; DELETE FROM t", true},
    {"SELECT :x(/*) ; UPDATE t SET v=1; SELECT :y(*/)", true},
    {"SELECT @x(/*); DROP TABLE t; SELECT @y(*/)", true},
    // U+FEFF where a token starts is white space to SQLite, so the parameter after it keeps
    // its suffix, and the markers in it start no comment.
    {"SELECT \xEF\xBB\xBF$a(--); DELETE FROM small", true},
    {"SELECT \xEF\xBB\xBF$a(--); UPDATE t SET a=0", true},
    {"SELECT 1, \xEF\xBB\xBF$x(/*); DROP TABLE u; SELECT 1 /* */", true},
    {"WITH c AS (SELECT \xEF\xBB\xBF$a(--)) DELETE FROM t", true},
    {"SELECT \xEF\xBB\xBF$a(--); INSERT OR REPLACE INTO u VALUES(1,9)", true},
    // An unterminated literal runs to the end: the word inside it asks.
    {"SELECT 'open -- DELETE FROM t", true},
    {"SELECT ';'; DELETE FROM t", true},
    {"SELECT 'a;b' ; DELETE FROM t", true},
    {"SELECT 'x' -- note\nDELETE FROM t", true},
    {"WITH old AS (SELECT id FROM t WHERE v < 0) DELETE FROM t WHERE id IN old", true},
    {"WITH x(n) AS (SELECT 1) UPDATE t SET v = (SELECT n FROM x)", true},
    {"REPLACE INTO t VALUES (1, 2)", true},
    {"INSERT OR REPLACE INTO t VALUES (1, 2)", true},
    {"INSERT INTO t VALUES (1, 2) ON CONFLICT(id) DO UPDATE SET v = excluded.v", true},
    {"SELECT '--' -- DELETE FROM t", false},
    {"SELECT 'a' /* DELETE FROM t */", false},
    {"SELECT '' -- DELETE", false},
    {"SELECT \"it\"\"s\" -- DROP TABLE t", false},
    {"SELECT [a'b] FROM t -- DELETE", false},
    {"SELECT `a\"b` FROM t -- UPDATE t", false},
    // Quotes inside comments open no literal.
    {"SELECT 1 /* it's */ -- DELETE FROM t", false},
    {"SELECT 1 -- it's\nSELECT 2 -- DELETE", false},
    {"SELECT 1 /* unterminated DELETE", false},
    // White space ends a suffix, so a marker after it starts a comment again.
    {"SELECT $a( -- DELETE FROM t", false},
};

TEST(QuerySafety, NeedsConfirmation) {
    for (const auto& [sql, expected] : confirmationCases)
        EXPECT_EQ(QuerySafety::needsConfirmation(QString::fromUtf8(sql)), expected) << sql;
}

TEST(QuerySafety, CommentMarkersInLiteralsAndQuotedNamesStartNoComment) {
    for (const auto& [sql, expected] : commentMarkerCases)
        EXPECT_EQ(QuerySafety::needsConfirmation(QString::fromUtf8(sql)), expected) << sql;
}

// MARK: - Statements SQLite finds destructive

namespace {

// Every row of every table of the file (shadow and virtual tables among them) as one text each,
// sorted, by table, and the schema.
struct Contents {
    QStringList schema;
    QMap<QString, QStringList> rows;
};

Contents contents(const QString& file) {
    auto connection = SQLiteConnection::open(file, {});
    Contents found;
    QStringList tables;
    SQLiteStatement objects =
        connection->prepare(QByteArrayLiteral("SELECT type, name, sql FROM sqlite_schema ORDER BY name"));
    while (objects.step()) {
        found.schema.append(objects.value(0).textValue() + u' ' + objects.value(1).textValue() + u' ' +
                            objects.value(2, true).textValue());
        if (objects.value(0).textValue() == u"table")
            tables.append(objects.value(1).textValue());
    }
    for (const QString& table : tables) {
        SQLiteStatement rows = connection->prepare("SELECT * FROM " + quoteIdentifier(table.toUtf8()));
        QStringList& texts = found.rows[table];
        while (rows.step()) {
            QString row;
            for (int column = 0; column < sqlite3_column_count(rows.handle()); ++column) {
                const int type = sqlite3_column_type(rows.handle(), column);
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows.handle(), column));
                row += QString::number(type) + u':' +
                       QString::fromLatin1(QByteArray(bytes, sqlite3_column_bytes(rows.handle(), column)).toHex()) +
                       u' ';
            }
            texts.append(row);
        }
        texts.sort();
    }
    return found;
}

// Whether every row `before` held is still there, unchanged, and the schema is the same: rows may
// have been added, none deleted or updated.
bool keepsEveryRow(const Contents& before, const Contents& after) {
    if (before.schema != after.schema)
        return false;
    for (auto it = before.rows.cbegin(); it != before.rows.cend(); ++it) {
        const QStringList now = after.rows.value(it.key());
        if (!std::includes(now.cbegin(), now.cend(), it.value().cbegin(), it.value().cend()))
            return false;
    }
    return true;
}

const QString byteOrderMark = QString(QChar(0xFEFF));

// The tables of the word rule's own scratch schema, and one of 50 rows.
constexpr const char* netSchema =
    "CREATE TABLE t(a, b, v); CREATE TABLE u(id INTEGER PRIMARY KEY, k UNIQUE, v); CREATE INDEX ix ON t(a);"
    "INSERT INTO t VALUES (1, 1, 1), (2, 2, 2), (3, 3, 3); INSERT INTO u VALUES (1, 1, 1), (2, 2, 2);"
    "CREATE TABLE small(id INTEGER PRIMARY KEY, qty INTEGER);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50) "
    "INSERT INTO small SELECT x, x FROM c;";

// Triggers, foreign-key actions, views, a WITHOUT ROWID table, tables declared ON CONFLICT
// REPLACE, FTS3, FTS4, FTS5 and R*Tree tables.
constexpr const char* richSchema =
    "CREATE TABLE p(id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1), (2);"
    "CREATE TABLE ch(id INTEGER PRIMARY KEY, pid REFERENCES p(id) ON DELETE CASCADE ON UPDATE CASCADE);"
    "INSERT INTO ch VALUES (10, 1), (11, 1), (20, 2);"
    "CREATE TABLE log(x);"
    "CREATE TRIGGER forget AFTER INSERT ON log BEGIN DELETE FROM p WHERE id = new.x; UPDATE t SET v = 0; END;"
    "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID; CREATE INDEX wv ON w(v); INSERT INTO w VALUES ('a', 1);"
    "CREATE TABLE r(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, v); INSERT INTO r VALUES (1, 'one');"
    "CREATE TABLE rx(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, v); CREATE INDEX rxv ON rx(v);"
    "INSERT INTO rx VALUES (1, 'one');"
    "CREATE TABLE ri(id INTEGER PRIMARY KEY, v UNIQUE ON CONFLICT REPLACE); INSERT INTO ri VALUES (1, 'one');"
    "CREATE VIEW vw AS SELECT * FROM small;"
    "CREATE TRIGGER vd INSTEAD OF DELETE ON vw BEGIN DELETE FROM small WHERE id = old.id; END;"
    "CREATE TRIGGER vi INSTEAD OF INSERT ON vw BEGIN DELETE FROM small WHERE id = new.id; END;"
    "CREATE VIRTUAL TABLE ft USING fts5(body); INSERT INTO ft VALUES ('apple pear');"
    "CREATE VIRTUAL TABLE rt USING rtree(id, x0, x1, +label); INSERT INTO rt VALUES (1, 0, 1, 'one');"
    "CREATE VIRTUAL TABLE f4 USING fts4(body); INSERT INTO f4 VALUES ('plum');"
    "CREATE VIRTUAL TABLE f3 USING fts3(body); INSERT INTO f3 VALUES ('kiwi');"
    // A contentless table, whose index is the only copy of its rows, and one whose rows stand in
    // a table of their own.
    "CREATE VIRTUAL TABLE fc USING fts5(body, content=''); INSERT INTO fc(rowid, body) VALUES (1, 'apple pear'), "
    "(2, 'fig plum');"
    "CREATE TABLE pages(id INTEGER PRIMARY KEY, body); INSERT INTO pages VALUES (1, 'apple pear');"
    "CREATE VIRTUAL TABLE fe USING fts5(body, content='pages', content_rowid='id'); INSERT INTO fe(fe) VALUES ('rebuild');"
    // A name holding a quote, and a module named in capitals, which SQLite keeps as written.
    "CREATE VIRTUAL TABLE \"a\"\"b\" USING fts5(body, content=''); INSERT INTO \"a\"\"b\"(rowid, body) VALUES (1, 'apple');"
    "CREATE VIRTUAL TABLE fu USING FTS5(body, content=''); INSERT INTO fu(rowid, body) VALUES (1, 'apple');";

class QueryExecutorNetTest : public QueryExecutorTest {
protected:
    // A fresh copy of a file made once for the test from `schemas`, open on a writable connection.
    // The copy costs no flush to the disk, so a table of many cases stays quick on a busy one.
    void openCopy(std::initializer_list<const char*> schemas) {
        const QString made = dbs.path(QStringLiteral("made-%1.sqlite").arg(schemas.size()));
        if (!QFileInfo::exists(made))
            for (const char* schema : schemas)
                test::makeDatabase(made, schema);
        executor.close().waitForFinished();
        if (!path.isEmpty())
            QFile::remove(path);
        path = dbs.path(QStringLiteral("q.sqlite"));
        ASSERT_TRUE(QFile::copy(made, path));
        executor.open(path, false).waitForFinished();
    }
    // A fresh file with the word rule's schema.
    void openNet() { openCopy({netSchema}); }
    // A fresh file with both schemas.
    void openRich() { openCopy({netSchema, richSchema}); }
    QueryPage runUnconfirmed(const QString& sql) {
        return finishedResult(executor.start(sql, dbs.path(QStringLiteral("backups")), QueryConsent::unconfirmed));
    }
};

} // namespace

// Whatever the word rule missed, a text that was not asked about runs only up to its first
// statement that itself deletes or updates rows of a file's table, or drops or alters anything:
// SQLite's own account of the statement holds it there, before anything of it runs.
TEST_F(QueryExecutorNetTest, UnconfirmedTextsStopAtTheirFirstDestructiveStatement) {
    struct Case {
        QString sql;
        QString rest; // the text from the held statement on
    };
    const Case cases[] = {
        // The byte-order mark SQLite reads as white space before a parameter.
        {u"SELECT "_s + byteOrderMark + u"$a(--); DELETE FROM small"_s, u" DELETE FROM small"_s},
        {u"SELECT "_s + byteOrderMark + u"$a(--); UPDATE t SET a=0"_s, u" UPDATE t SET a=0"_s},
        {u"SELECT 1, "_s + byteOrderMark + u"$x(/*); DROP TABLE u; SELECT 1 /* */"_s,
         u" DROP TABLE u; SELECT 1 /* */"_s},
        {u"WITH c AS (SELECT "_s + byteOrderMark + u"$a(--)) DELETE FROM t"_s, QString()},
        {u"SELECT "_s + byteOrderMark + u"$a(--); INSERT OR REPLACE INTO u VALUES(1, 1, 9)"_s,
         u" INSERT OR REPLACE INTO u VALUES(1, 1, 9)"_s},
        // The shapes of the word rule's differential test.
        {u"DELETE FROM t"_s, QString()},
        {u"delete from t where a = 1"_s, QString()},
        {u"UPDATE t SET v = 1"_s, QString()},
        {u"update u set v = 5 where k = 1"_s, QString()},
        {u"DROP TABLE t"_s, QString()},
        {u"DROP INDEX ix"_s, QString()},
        {u"drop table if exists u"_s, QString()},
        {u"ALTER TABLE t ADD COLUMN z"_s, QString()},
        {u"ALTER TABLE t RENAME TO t2"_s, QString()},
        {u"REPLACE INTO u(k) VALUES (1)"_s, QString()},
        {u"INSERT OR REPLACE INTO u(k, v) VALUES (1, 1)"_s, QString()},
        {u"INSERT INTO u(k) VALUES (1) ON CONFLICT(k) DO UPDATE SET v = 2"_s, QString()},
        {u"WITH c(n) AS (SELECT 1) UPDATE t SET v = (SELECT n FROM c)"_s, QString()},
        // Where it stands among other statements, and as the last one that returns rows.
        {u"SELECT 'é😀' ; INSERT INTO t VALUES (4, 4, 4);;  /* c */ DELETE FROM t WHERE a = 4; SELECT 1"_s,
         u";  /* c */ DELETE FROM t WHERE a = 4; SELECT 1"_s},
        {u"SELECT 1; DELETE FROM small RETURNING id"_s, u" DELETE FROM small RETURNING id"_s},
        {u"SELECT 1;\nDROP INDEX IF EXISTS ix"_s, u"\nDROP INDEX IF EXISTS ix"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql.toStdString());
        openNet();
        const Contents before = contents(path);
        const QueryPage page = runUnconfirmed(c.sql);
        ASSERT_TRUE(page.heldAt);
        EXPECT_EQ(c.sql.mid(*page.heldAt), c.rest.isNull() ? c.sql : c.rest);
        EXPECT_TRUE(page.columns.isEmpty());
        EXPECT_TRUE(keepsEveryRow(before, contents(path)));
        executor.close().waitForFinished();
    }

    // Every text of the word rule's tables: none deletes or updates a row unasked, and each that
    // SQLite finds destructive stops.
    test::DestructiveStatements oracle;
    int held = 0;
    using Cases = std::span<const std::pair<const char*, bool>>;
    for (const Cases table : {Cases(confirmationCases), Cases(commentMarkerCases)}) {
        for (const auto& [sql, asks] : table) {
            SCOPED_TRACE(sql);
            openNet();
            const Contents before = contents(path);
            bool stopped = false;
            try {
                stopped = runUnconfirmed(QString::fromUtf8(sql)).heldAt.has_value();
            } catch (const DatabaseError&) {
                // A statement before the destructive one failed to prepare or run.
            }
            held += stopped ? 1 : 0;
            EXPECT_TRUE(keepsEveryRow(before, contents(path)));
            if (oracle.holdsOne(sql))
                EXPECT_TRUE(stopped);
            executor.close().waitForFinished();
        }
    }
    EXPECT_GT(held, 15);
}

// What runs unasked as the word rule lets it: writes that a trigger or foreign-key action of the
// statement makes, what SQLite writes itself for CREATE, ANALYZE, VACUUM and REINDEX, rows of
// TEMP tables, and reads and writes of FTS and R*Tree tables (R*Tree prepares its own deletions
// from its shadow tables while the statement that first uses it on a connection is prepared).
TEST_F(QueryExecutorNetTest, UnconfirmedTextsRunWhatTheirTriggersAndSQLiteItselfWrite) {
    struct Case {
        const char* sql;
        const char* check; // a scalar on the file afterwards
        std::int64_t expected;
    };
    const Case cases[] = {
        // The trigger deletes parent 1, whose children go by its foreign key's cascade, and updates t.
        {"INSERT INTO log VALUES (1)", "SELECT (SELECT count(*) FROM p) * 100 + (SELECT count(*) FROM ch) * 10 + "
                                       "(SELECT sum(v) FROM t)", 110},
        // INSTEAD OF INSERT of a view whose trigger deletes.
        {"INSERT INTO vw VALUES (7, 7)", "SELECT count(*) FROM small", 49},
        {"CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v); INSERT INTO s(v) VALUES (1); "
         "INSERT INTO s(v) VALUES (2)", "SELECT seq FROM sqlite_sequence WHERE name = 's'", 2},
        {"CREATE INDEX tv ON t(v); CREATE UNIQUE INDEX sq ON small(qty)", "SELECT count(*) FROM sqlite_schema", 48 + 16},
        {"CREATE VIRTUAL TABLE ft2 USING fts5(a, b); CREATE VIRTUAL TABLE rt2 USING rtree(id, a, b)",
         "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'ft2%' OR name LIKE 'rt2%'", 10},
        {"ANALYZE; ANALYZE; ANALYZE t; ANALYZE main", "SELECT count(*) > 0 FROM sqlite_stat1", 1},
        {"VACUUM", "SELECT count(*) FROM small", 50},
        // REINDEX empties a WITHOUT ROWID table's own b-tree and fills it again.
        {"REINDEX; REINDEX w; REINDEX ix", "SELECT count(*) FROM w", 1},
        {"INSERT INTO ft VALUES ('plum'); SELECT * FROM ft WHERE ft MATCH 'apple'", "SELECT count(*) FROM ft", 2},
        // Rows of full-text tables that list their columns, one of them named like a command.
        {"INSERT INTO fc(rowid, body) VALUES (3, 'kiwi'); INSERT INTO fe(rowid, \"body\") VALUES (2, 'fc'); "
         "INSERT INTO f4(docid, body) VALUES (9, 'rank'); INSERT INTO t(a, b, v) VALUES ('fc', 'f4', 'rank')",
         "SELECT (SELECT count(*) FROM fc) * 100 + (SELECT count(*) FROM fe WHERE fe MATCH 'apple') * 10 + "
         "(SELECT count(*) FROM f4)", 312},
        {"INSERT INTO rt VALUES (2, 5, 6, 'two'); INSERT INTO f4 VALUES ('fig')",
         "SELECT (SELECT count(*) FROM rt) + (SELECT count(*) FROM f4)", 4},
        {"INSERT INTO w VALUES ('b', 2); INSERT OR IGNORE INTO u VALUES (1, 1, 1); "
         "INSERT INTO u VALUES (1, 1, 1) ON CONFLICT DO NOTHING; INSERT INTO t SELECT * FROM t",
         "SELECT (SELECT count(*) FROM w) * 10 + (SELECT count(*) FROM t)", 26},
        // A key SQLite chooses itself meets no conflict, so no REPLACE's deletion stands in the program.
        {"INSERT INTO r(v) VALUES ('two'); INSERT INTO rx(v) VALUES ('two')",
         "SELECT (SELECT count(*) FROM r) + (SELECT count(*) FROM rx)", 4},
        {"CREATE TEMP TABLE tt(x); INSERT INTO tt VALUES (1); UPDATE tt SET x = 2; DELETE FROM tt",
         "SELECT count(*) FROM small", 50},
        {"BEGIN; INSERT INTO small VALUES (51, 51); COMMIT; SAVEPOINT a; RELEASE a; PRAGMA user_version = 3",
         "SELECT count(*) FROM small", 51},
        // Triggers the text creates whose bodies only add rows, or change rows of TEMP tables; the
        // file's own trigger on log still runs. A row added to a view is its INSTEAD OF trigger's.
        {"CREATE TRIGGER ok AFTER INSERT ON log BEGIN INSERT INTO small(qty) VALUES (0); END; INSERT INTO log VALUES (1)",
         "SELECT (SELECT count(*) FROM small) * 10 + (SELECT count(*) FROM p)", 511},
        {"CREATE TEMP TABLE tt(x); CREATE TEMP TRIGGER tk AFTER INSERT ON main.log BEGIN DELETE FROM tt; "
         "UPDATE tt SET x = new.x; INSERT INTO fc(rowid, body) VALUES (new.x + 10, 'fig'); END; INSERT INTO log VALUES (2)",
         "SELECT (SELECT count(*) FROM fc) * 10 + (SELECT count(*) FROM p)", 31},
        {"CREATE TRIGGER via AFTER INSERT ON log BEGIN INSERT INTO vw VALUES (new.x, 0); END; INSERT INTO log VALUES (5)",
         "SELECT count(*) FROM small", 49},
        // Ordinary rows of full-text tables whose names hold a quote or whose module is in capitals.
        {"INSERT INTO \"a\"\"b\"(rowid, body) VALUES (3, 'kiwi'); INSERT INTO FU(rowid, body) VALUES (2, 'fu')",
         "SELECT (SELECT count(*) FROM \"a\"\"b\") * 10 + (SELECT count(*) FROM fu)", 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        openRich();
        const QueryPage page = runUnconfirmed(QString::fromUtf8(c.sql));
        EXPECT_FALSE(page.heldAt);
        executor.close().waitForFinished();
        EXPECT_EQ(scalar(path, c.check), c.expected);
    }
}

// Deletions and updates wherever they stand in SQLite's program: a table emptied at once, a
// WITHOUT ROWID table, virtual tables, a view's INSTEAD OF trigger, and the deletions a REPLACE
// makes. A plain INSERT into a table whose key is declared ON CONFLICT REPLACE is held too,
// whether or not it meets a row: the deletion that would replace one stands in its own program.
TEST_F(QueryExecutorNetTest, DeletionsAndUpdatesOfEveryKindOfTableAreHeld) {
    struct Case {
        const char* sql;
        qsizetype heldAt; // where the held statement begins: past the ";" of the one before
    };
    const Case cases[] = {
        {"DELETE FROM w", 0}, {"DELETE FROM w WHERE k = 'a'", 0}, {"UPDATE w SET v = 2", 0}, {"UPDATE w SET k = 'z'", 0},
        {"INSERT OR REPLACE INTO w VALUES ('a', 5)", 0}, {"DELETE FROM ft", 0}, {"UPDATE ft SET body = 'x'", 0},
        {"DELETE FROM rt WHERE id = 1", 0}, {"UPDATE rt SET x0 = 0.5", 0},
        {"INSERT OR REPLACE INTO rt VALUES (1, 0, 2, 'o')", 0}, {"DELETE FROM f4", 0},
        {"DELETE FROM vw WHERE id = 1", 0}, {"UPDATE ch SET pid = 2", 0}, {"DELETE FROM p WHERE id = 2", 0},
        {"REPLACE INTO p VALUES (1)", 0}, {"DELETE FROM small LIMIT 1", 0},
        {"UPDATE small SET qty = 0 FROM p WHERE p.id = small.id", 0}, {"DELETE FROM small WHERE 0", 0},
        {"INSERT INTO r VALUES (1, 'again')", 0}, {"INSERT INTO rx VALUES (1, 'again')", 0},
        {"INSERT INTO ri VALUES (5, 'one')", 0}, {"INSERT INTO ri(v) VALUES ('new')", 0}, {"DROP TRIGGER forget", 0},
        {"DROP VIEW vw", 0}, {"CREATE TEMP TABLE tt(x); DROP TABLE tt", 24}, {"ALTER TABLE p RENAME TO q", 0},
        // The command column of a full-text table, whatever its value: a command such as 'delete-all'
        // removes the index, which for a contentless table is the only copy of its rows.
        {"INSERT INTO fc(fc) VALUES (char(100,101,108,101,116,101) || '-all')", 0},
        {"INSERT INTO fc(fc) VALUES (x'64656c6574652d616c6c')", 0},
        {"INSERT INTO fc(fc) SELECT lower('DEL' || 'ETE-ALL')", 0},
        {"INSERT INTO fc(fc, rowid, body) VALUES (char(100,101,108,101,116,101), 1, 'apple pear')", 0},
        {"INSERT INTO fe(fe) VALUES (char(100,101,108,101,116,101) || '-all')", 0},
        {"INSERT INTO ft(ft) VALUES ('optimize')", 0}, {"INSERT INTO ft(ft, rank) VALUES ('rank', 'bm25(10.0)')", 0},
        {"INSERT INTO ft(rank) VALUES (1)", 0}, {"INSERT INTO f4(f4) VALUES ('optimize')", 0},
        {"INSERT INTO f3(f3) VALUES ('rebuild')", 0}, {"INSERT INTO main.\"FC\" AS x([Fc]) VALUES ('optimize')", 0},
        {"WITH c AS (SELECT 1) INSERT OR IGNORE INTO fc('fc') SELECT 'optimize' FROM c", 0},
        {"INSERT INTO \"a\"\"b\"(\"a\"\"b\") VALUES ('delete-all')", 0}, {"INSERT INTO fu(fu) VALUES ('delete-all')", 0},
        // A trigger the text creates, TEMP or not, on a table or a view, whose body holds a statement
        // that would be held on its own, as SQLite compiles it (reading NEW and OLD too): held at its
        // CREATE, after what came before it ran.
        {"CREATE VIEW v2(c) AS SELECT NULL; CREATE TRIGGER v2i INSTEAD OF INSERT ON v2 BEGIN INSERT INTO fc(fc) "
         "VALUES (new.c); END; INSERT INTO v2 VALUES (char(100,101,108,101,116,101) || '-all')", 33},
        {"CREATE TEMP TRIGGER tg AFTER INSERT ON main.log BEGIN INSERT INTO fc(fc) VALUES "
         "(char(100,101,108,101,116,101) || '-all'); END; INSERT INTO log VALUES (1)", 0},
        {"CREATE TRIGGER lg AFTER INSERT ON log BEGIN INSERT INTO fe(fe) VALUES (char(100,101,108,101,116,101) || "
         "'-all'); END; INSERT INTO log VALUES (1)", 0},
        {"CREATE TRIGGER x AFTER INSERT ON log BEGIN INSERT INTO r VALUES (1,'new'); END; INSERT INTO log VALUES (1)", 0},
        {"CREATE TEMP VIEW tv(c) AS SELECT NULL; CREATE TEMP TRIGGER tvi INSTEAD OF INSERT ON tv BEGIN INSERT INTO r "
         "VALUES (2,'gone'); END; INSERT INTO tv VALUES (1)", 38},
        {"CREATE VIEW v2 AS SELECT * FROM t; CREATE TRIGGER tw AFTER INSERT ON t BEGIN DELETE FROM small; "
         "UPDATE u SET v = 0; END", 34},
        {"CREATE TRIGGER od BEFORE DELETE ON log BEGIN SELECT 1; UPDATE w SET v = old.x WHERE k = 'a'; END", 0},
        {"CREATE TRIGGER uo AFTER UPDATE OF x ON log WHEN new.x > 0 BEGIN DELETE FROM rt WHERE id = new.x; END", 0},
        {"CREATE TEMP TRIGGER vu INSTEAD OF UPDATE ON main.vw BEGIN INSERT OR REPLACE INTO u VALUES (1, 1, new.qty); END",
         0},
        {"BEGIN; CREATE TRIGGER \"t\"\"q\" AFTER INSERT ON \"small\" BEGIN INSERT INTO \"a\"\"b\"(\"a\"\"b\") "
         "VALUES ('optimize'); END; COMMIT", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        openRich();
        const Contents before = contents(path);
        const QString text = QString::fromUtf8(c.sql);
        const QueryPage page = runUnconfirmed(text);
        ASSERT_TRUE(page.heldAt);
        EXPECT_EQ(*page.heldAt, c.heldAt);
        try {
            executor.abandon().waitForFinished();
        } catch (const DatabaseError&) {
            // The transaction the text left open was rolled back.
        }
        // What ran before the held statement may have added to the schema (a view), nothing else.
        Contents after = contents(path);
        if (c.heldAt > 0)
            after.schema.removeIf([&](const QString& object) { return !before.schema.contains(object); });
        EXPECT_TRUE(keepsEveryRow(before, after));
        executor.close().waitForFinished();
    }
}

// A held text goes on from its held statement on the same connection, so a transaction the text
// began goes on too; ended instead, a transaction it left open is rolled back with the sentence
// that says so, and what ran before stays as it would after any text.
TEST_F(QueryExecutorNetTest, AHeldTextResumesOnItsConnectionOrEnds) {
    openDatabase(netSchema);
    const QString sql = u"SELECT 'é😀'; INSERT INTO small VALUES (100, 1); DELETE FROM small WHERE id = 1; "
                        u"SELECT count(*) FROM small"_s;
    QueryPage page = runUnconfirmed(sql);
    ASSERT_TRUE(page.heldAt);
    EXPECT_EQ(sql.mid(*page.heldAt), u" DELETE FROM small WHERE id = 1; SELECT count(*) FROM small"_s);
    EXPECT_EQ(page.affected, 1);
    page = finishedResult(executor.resume());
    EXPECT_FALSE(page.heldAt);
    EXPECT_EQ(page.rows, Rows{{SQLiteValue::integer(50)}});
    EXPECT_EQ(page.affected, 2);
    EXPECT_EQ(failure([&] { finishedResult(executor.resume()); }).detail(), u"No query is waiting to run."_s);

    const QString transaction =
        u"BEGIN; INSERT INTO small VALUES (200, 1); DELETE FROM small WHERE id = 2; COMMIT"_s;
    ASSERT_TRUE(runUnconfirmed(transaction).heldAt);
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM small WHERE id = 200"), 0); // not committed yet
    EXPECT_FALSE(finishedResult(executor.resume()).heldAt);
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM small WHERE id IN (2, 200)"), 1);

    ASSERT_TRUE(runUnconfirmed(u"BEGIN; INSERT INTO small VALUES (300, 1); DELETE FROM small"_s).heldAt);
    EXPECT_EQ(failure([&] { finishedResult(executor.abandon()); }).detail(), openTransaction);
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM small"), 50);
    EXPECT_NO_THROW(test::openWritable(path)->execute(QByteArrayLiteral("INSERT INTO small VALUES (400, 1)")));

    ASSERT_TRUE(runUnconfirmed(u"INSERT INTO small VALUES (500, 1); DELETE FROM small"_s).heldAt);
    EXPECT_NO_THROW(finishedResult(executor.abandon()));
    EXPECT_EQ(scalar(path, "SELECT count(*) FROM small"), 52);

    // Another text drops a held one, and the transaction it left open with it.
    ASSERT_TRUE(runUnconfirmed(u"BEGIN; INSERT INTO small VALUES (600, 1); DELETE FROM small"_s).heldAt);
    EXPECT_EQ(run(u"SELECT count(*) FROM small"_s).rows, Rows{{SQLiteValue::integer(52)}});
    EXPECT_EQ(failure([&] { finishedResult(executor.resume()); }).detail(), u"No query is waiting to run."_s);
    EXPECT_NO_THROW(finishedResult(executor.abandon()));
    EXPECT_NO_THROW(test::openWritable(path)->execute(QByteArrayLiteral("DELETE FROM small WHERE id = 600")));

    // A confirmed text and a read-only connection are never held.
    EXPECT_FALSE(finishedResult(executor.start(u"DELETE FROM small WHERE id = 3"_s, std::nullopt,
                                               QueryConsent::confirmed))
                     .heldAt);
    executor.open(path, true).waitForFinished();
    EXPECT_EQ(failure([&] { runUnconfirmed(u"DELETE FROM small"_s); }).detail(),
              u"Unlock Orvik to run statements that modify data."_s);
}

// MARK: - Large values

TEST_F(QueryExecutorTest, CapturesPrefixesOfLargeValuesWithinTheRowBudget) {
    openDatabase("CREATE TABLE big(v);");
    const QByteArray text = pattern(100000);
    test::openWritable(path)->execute(QByteArrayLiteral("INSERT INTO big VALUES (?)"), {SQLiteValue::text(text)});

    const QueryPage page = run(QStringLiteral("SELECT v FROM big"));
    EXPECT_EQ(page.rows, Rows{{SQLiteValue::largeText(100000)}});
    const CellPreview preview = finishedResult(executor.preview(0, 0));
    EXPECT_EQ(preview.storageType, QStringLiteral("text"));
    EXPECT_EQ(preview.totalBytes, 100000);
    EXPECT_EQ(preview.bytes, text.left(65536));

    // Four 100 KiB prefixes fill the 256 KiB budget; the fifth is not captured.
    run(QStringLiteral("SELECT randomblob(102400), randomblob(102400), randomblob(102400), randomblob(102400), "
                       "randomblob(102400), x'0102'"));
    for (int column = 0; column < 4; ++column) {
        const CellPreview blob = finishedResult(executor.preview(0, column));
        EXPECT_EQ(blob.storageType, QStringLiteral("blob"));
        EXPECT_EQ(blob.totalBytes, 102400);
        EXPECT_EQ(blob.bytes.size(), 65536);
    }
    EXPECT_EQ(failure([&] { finishedResult(executor.preview(0, 4)); }).detail(), budgetSentence);
    EXPECT_EQ(failure([&] { finishedResult(executor.preview(0, 5)); }).detail(), budgetSentence);

    run(QStringLiteral("SELECT zeroblob(10485760), x'0102', 7, 'seven'"));
    EXPECT_EQ(failure([&] { finishedResult(executor.preview(0, 0)); }).detail(), ceilingSentence);
    EXPECT_EQ(finishedResult(executor.preview(0, 1)).bytes, QByteArray("\x01\x02", 2));
    EXPECT_EQ(finishedResult(executor.preview(0, 2)).storageType, QStringLiteral("integer"));
    EXPECT_EQ(finishedResult(executor.preview(0, 3)).text, QStringLiteral("seven"));
    for (const std::pair<int, int>& cell : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 4}, std::pair{0, -1}})
        EXPECT_EQ(failure([&] { finishedResult(executor.preview(cell.first, cell.second)); }).detail(), unavailable);
}

TEST_F(QueryExecutorTest, PagesAndFillsEndOnceTheyWriteFourMebibytes) {
    openDatabase("");
    // 48 inline texts of 65,536 bytes: a payload of about 3 MiB per row. Row 4 fails, so a page
    // fails once its fill steps that far.
    QStringList select{QStringLiteral("x")};
    for (int column = 0; column < 48; ++column)
        select.append(QStringLiteral("hex(zeroblob(32768))"));
    select.append(QStringLiteral("CASE WHEN x < 4 THEN 0 ELSE json('{' || x) END"));
    const QueryPage first = run(series(6, select.join(QStringLiteral(", "))));
    EXPECT_EQ(firstColumn(first.rows), (QList<std::int64_t>{0, 1}));
    EXPECT_FALSE(first.finished);
    const QueryPage second = finishedResult(executor.page(2));
    EXPECT_EQ(firstColumn(second.rows), (QList<std::int64_t>{2, 3}));
    EXPECT_FALSE(second.finished);
    EXPECT_EQ(second.rows.first().at(48), SQLiteValue::text(QByteArray(65536, '0')));
    EXPECT_EQ(failure([&] { finishedResult(executor.page(4)); }).detail(), QStringLiteral("malformed JSON"));
    // Read back from the spool alone, a page still ends at the byte cap.
    EXPECT_EQ(firstColumn(finishedResult(executor.page(0)).rows), (QList<std::int64_t>{0, 1}));
}

TEST_F(QueryExecutorTest, PagesAtOrPastTheEndAreEmptyAndFinished) {
    openDatabase(threeRows);
    run(QStringLiteral("SELECT x FROM t"));
    for (std::int64_t offset : {3, 100}) {
        const QueryPage page = finishedResult(executor.page(offset));
        EXPECT_TRUE(page.rows.isEmpty());
        EXPECT_TRUE(page.finished);
        EXPECT_EQ(page.columns, QStringList{QStringLiteral("x")});
    }
}

// MARK: - Selected rows

TEST_F(QueryExecutorTest, SelectedRowsReadRangesAcrossPages) {
    openDatabase("");
    run(series(1200));
    const QSet<std::int64_t> positions{2, 3, 4, 498, 499, 500, 501, 1100};
    EXPECT_EQ(firstColumn(finishedResult(executor.selectedRows(positions))),
              (QList<std::int64_t>{2, 3, 4, 498, 499, 500, 501, 1100}));
    EXPECT_EQ(firstColumn(finishedResult(executor.selectedRows({}))), QList<std::int64_t>{});

    const auto tooMany = range(0, 10001);
    EXPECT_EQ(failure([&] { finishedResult(executor.selectedRows(QSet<std::int64_t>(tooMany.begin(), tooMany.end()))); })
                  .detail(),
              QStringLiteral("Select at most 10,000 query rows to copy."));
    EXPECT_EQ(failure([&] { finishedResult(executor.selectedRows({1199, 1200})); }).detail(), selectedGone);
    EXPECT_EQ(failure([&] { finishedResult(executor.selectedRows({-1})); }).detail(), selectedGone);
}

TEST_F(QueryExecutorTest, SelectedRowsRefuseMoreThanThirtyTwoMegabytes) {
    openDatabase("");
    run(series(520, QStringLiteral("substr(hex(zeroblob(32500)), 1)")));
    const auto all = range(0, 520);
    EXPECT_EQ(failure([&] { finishedResult(executor.selectedRows(QSet<std::int64_t>(all.begin(), all.end()))); }).detail(),
              QStringLiteral("Select fewer rows: copying is limited to 32 MB."));
    EXPECT_EQ(finishedResult(executor.selectedRows({0, 519})).size(), 2);
}

// MARK: - Failures while reading

TEST_F(QueryExecutorTest, FailedFillEndsTheResultAtTheCommittedRows) {
    struct Case {
        const char* name;
        QString sql;
        bool interrupt;
        int primaryCode;
    };
    const Case cases[] = {
        {"interrupted", series(1000), true, 9},
        {"step error", series(1000, QStringLiteral("CASE WHEN x < 700 THEN x ELSE json('{' || x) END")), false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openDatabase("");
        EXPECT_EQ(run(c.sql).rows.size(), 500);
        if (c.interrupt)
            executor.cancellation()->cancel(); // from this thread, while the statement is pending
        EXPECT_EQ(failure([&] { finishedResult(executor.page(500)); }).primaryCode(), c.primaryCode);

        // No restart from row 0 and no further steps: the result ends at the committed 500 rows.
        const QueryPage again = finishedResult(executor.page(0));
        EXPECT_EQ(firstColumn(again.rows), range(0, 500));
        EXPECT_TRUE(again.finished);
        EXPECT_TRUE(again.truncated);
        const DatabaseError beyond = failure([&] { finishedResult(executor.page(500)); });
        EXPECT_EQ(beyond.code(), 1);
        EXPECT_EQ(beyond.detail(), runAgain);
        EXPECT_EQ(failure([&] { finishedResult(executor.preview(500, 0)); }).detail(), unavailable);
        EXPECT_EQ(finishedResult(executor.preview(499, 0)).text, QStringLiteral("499"));

        // The next run starts afresh.
        const QueryPage fresh = run(QStringLiteral("SELECT 1"));
        EXPECT_FALSE(fresh.truncated);
        EXPECT_EQ(fresh.rows.size(), 1);
        executor.close().waitForFinished();
        QFile::remove(path);
    }
}

TEST_F(QueryExecutorTest, FinishingThePendingStatementFreesTheFileAndKeepsTheSpool) {
    openDatabase("CREATE TABLE t(x INTEGER);"
                 "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 1199) "
                 "INSERT INTO t SELECT x FROM c;");
    EXPECT_EQ(run(QStringLiteral("SELECT x FROM t ORDER BY x")).rows.size(), 500);
    EXPECT_TRUE(finishedResult(executor.finishPending()));

    // Another connection can write at once: the statement no longer holds the rollback journal's lock.
    test::openWritable(path)->execute(QByteArrayLiteral("UPDATE t SET x = -x WHERE x = 0"));

    const QueryPage again = finishedResult(executor.page(0));
    EXPECT_EQ(firstColumn(again.rows), range(0, 500));
    EXPECT_TRUE(again.finished);
    EXPECT_TRUE(again.truncated);
    EXPECT_EQ(failure([&] { finishedResult(executor.page(500)); }).detail(), runAgain);
    EXPECT_EQ(finishedResult(executor.preview(499, 0)).text, QStringLiteral("499"));

    // Nothing pending: a finished result and no result are left as they are.
    EXPECT_FALSE(finishedResult(executor.finishPending()));
    EXPECT_FALSE(run(QStringLiteral("SELECT 1")).truncated);
    EXPECT_FALSE(finishedResult(executor.finishPending()));
    EXPECT_FALSE(finishedResult(executor.page(0)).truncated);
    executor.close().waitForFinished();
    EXPECT_FALSE(finishedResult(executor.finishPending()));
}

// Every executor whose connection holds a file is found by the file's identity, whatever name it
// opened the file by, until it closes or goes; ending them calls the end each owner gave.
TEST_F(QueryExecutorTest, PendingQueriesAreFoundByTheFileTheirConnectionHolds) {
    openDatabase(threeRows);
    const QString link = dbs.path(QStringLiteral("link.sqlite"));
    ASSERT_TRUE(QFile::link(path, link));
    const FileIdentity file = *fileIdentity(path);
    QStringList ended;
    const auto endOf = [&ended](const QString& name) {
        return [&ended, name] {
            ended.append(name);
            return QtFuture::makeReadyFuture();
        };
    };
    const auto endAll = [&](const QueryExecutor* except = nullptr) {
        ended.clear();
        for (const QFuture<void>& ending : PendingQueries::endAll(file, except))
            EXPECT_TRUE(ending.isFinished());
        ended.sort();
        return ended;
    };
    QObject owner;
    PendingQueries::setEnd(&executor, &owner, endOf(QStringLiteral("direct")));
    QueryExecutor throughLink;
    throughLink.open(link, true).waitForFinished();
    PendingQueries::setEnd(&throughLink, &owner, endOf(QStringLiteral("link")));
    QueryExecutor elsewhere;
    elsewhere.open(dbs.create(QStringLiteral("other.sqlite"), threeRows), true).waitForFinished();
    PendingQueries::setEnd(&elsewhere, &owner, endOf(QStringLiteral("elsewhere")));
    QueryExecutor unowned; // an executor whose owner gave no end is passed over
    unowned.open(path, true).waitForFinished();

    EXPECT_EQ(endAll(), (QStringList{QStringLiteral("direct"), QStringLiteral("link")}));
    EXPECT_EQ(endAll(&executor), QStringList{QStringLiteral("link")});
    throughLink.close().waitForFinished();
    EXPECT_EQ(endAll(), QStringList{QStringLiteral("direct")});
    // An executor opened again on the file is found again; one that goes is never called.
    throughLink.open(path, true).waitForFinished();
    EXPECT_EQ(endAll(), (QStringList{QStringLiteral("direct"), QStringLiteral("link")}));
    {
        auto gone = std::make_unique<QueryExecutor>();
        gone->open(path, true).waitForFinished();
        PendingQueries::setEnd(gone.get(), &owner, endOf(QStringLiteral("gone")));
    }
    EXPECT_EQ(endAll(), (QStringList{QStringLiteral("direct"), QStringLiteral("link")}));
    // Nor is one whose owner went.
    {
        QObject leaving;
        PendingQueries::setEnd(&executor, &leaving, endOf(QStringLiteral("direct")));
    }
    EXPECT_EQ(endAll(), QStringList{QStringLiteral("link")});
}

TEST_F(QueryExecutorTest, TransactionLeftOpenIsRolledBack) {
    struct Case {
        const char* sql;
        QString detail;
        std::int64_t sum = 6; // of t afterwards; the three rows alone sum to 6
        std::int64_t tables = 1;
    };
    const Case cases[] = {
        {"BEGIN; UPDATE t SET x = 1", openTransaction},
        {"BEGIN; UPDATE t SET x = 1; SELECT x FROM t", openTransaction},
        // A failing statement inside the text's transaction keeps its own error.
        {"BEGIN; UPDATE t SET x = 1; SELECT * FROM missing", QStringLiteral("no such table: missing")},
        {"BEGIN; UPDATE t SET x = 1; SELECT json('{'); SELECT 1", QStringLiteral("malformed JSON")},
        // What ran before the transaction began was committed, and the sentence says so.
        {"INSERT INTO t VALUES (7); BEGIN; INSERT INTO t VALUES (8)", openTransactionAfterSaved, 13},
        {"INSERT INTO t VALUES (7); SAVEPOINT a; INSERT INTO t VALUES (8); SELECT x FROM t", openTransactionAfterSaved,
         13},
        {"BEGIN; INSERT INTO t VALUES (7); COMMIT; BEGIN; UPDATE t SET x = 1", openTransactionAfterSaved, 13},
        {"CREATE TABLE u(y); BEGIN; INSERT INTO t VALUES (8)", openTransactionAfterSaved, 6, 2},
        // Nothing was saved: a transaction rolled back by the text, a write that changed nothing,
        // and temporary tables, which leave the file as it was.
        {"BEGIN; INSERT INTO t VALUES (7); ROLLBACK; BEGIN; INSERT INTO t VALUES (8)", openTransaction},
        {"UPDATE t SET x = 9 WHERE x > 100; SELECT 1; BEGIN; INSERT INTO t VALUES (8)", openTransaction},
        {"CREATE TEMP TABLE scratch(y); BEGIN; INSERT INTO t VALUES (8)", openTransaction},
        {"CREATE TEMP TABLE scratch(y); INSERT INTO scratch VALUES (1); UPDATE scratch SET y = 2; BEGIN; "
         "INSERT INTO t VALUES (8)",
         openTransaction},
        // Settings kept in the file are changes; the rollback journal modes are the connection's own.
        {"PRAGMA user_version = 7; BEGIN; INSERT INTO t VALUES (8)", openTransactionAfterSaved},
        {"PRAGMA application_id = 5; BEGIN; INSERT INTO t VALUES (8)", openTransactionAfterSaved},
        {"PRAGMA journal_mode = WAL; BEGIN; INSERT INTO t VALUES (8)", openTransactionAfterSaved},
        {"PRAGMA journal_mode = TRUNCATE; BEGIN; INSERT INTO t VALUES (8)", openTransaction},
        {"PRAGMA user_version = 0; BEGIN; INSERT INTO t VALUES (8)", openTransaction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        openDatabase(threeRows);
        const DatabaseError error = failure([&] { run(QString::fromUtf8(c.sql)); });
        EXPECT_EQ(error.detail(), c.detail);
        EXPECT_EQ(error.primaryCode(), 1);
        EXPECT_EQ(scalar(path, "SELECT sum(x) FROM t"), c.sum);
        EXPECT_EQ(scalar(path, "SELECT count(*) FROM sqlite_schema"), c.tables);
        // The write lock is gone: another connection writes at once.
        EXPECT_NO_THROW(test::openWritable(path)->execute(QByteArrayLiteral("INSERT INTO t VALUES (4)")));
        EXPECT_EQ(run(QStringLiteral("SELECT sum(x) FROM t")).rows, Rows{{SQLiteValue::integer(c.sum + 4)}});
        executor.close().waitForFinished();
        QFile::remove(path);
    }
}

// MARK: - Spool file

TEST_F(QueryExecutorTest, SpoolIsPrivateAndGoesAwayOnClose) {
    openDatabase(threeRows);
    run(QStringLiteral("SELECT x FROM t"));
    const QString spool = finishedResult(executor.spoolPath());
    ASSERT_FALSE(spool.isEmpty());
    const QFileInfo info(spool);
    EXPECT_TRUE(info.fileName().startsWith(QStringLiteral("orvik-query-")));
    EXPECT_EQ(info.fileName().mid(12, 36), info.fileName().mid(12, 36).toUpper());
    EXPECT_EQ(info.absolutePath(), privateTemporaryFolder());
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(spool).constData(), &file), 0);
    ASSERT_EQ(::stat(QFile::encodeName(info.absolutePath()).constData(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    // A new run replaces the spool file.
    run(QStringLiteral("SELECT x FROM t"));
    EXPECT_FALSE(QFile::exists(spool));
    const QString second = finishedResult(executor.spoolPath());
    EXPECT_TRUE(QFile::exists(second));

    executor.close().waitForFinished();
    EXPECT_FALSE(QFile::exists(second));
    EXPECT_EQ(failure([&] { finishedResult(executor.preview(0, 0)); }).detail(), unavailable);
}

// A spool grows with its result and SQLite's large sorts spill into files of their own: both are
// written on disk in the cache folder, never in the small folder in memory that XDG_RUNTIME_DIR
// names (each test process has one set, as a desktop session does).
TEST_F(QueryExecutorTest, SpoolAndSQLiteTemporaryFilesGoToTheCacheFolder) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    ASSERT_TRUE(QFileInfo(runtime).isDir());
    const QString cache =
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Orvik/tmp");
    openDatabase(threeRows);
    run(QStringLiteral("SELECT x FROM t"));
    EXPECT_EQ(QFileInfo(finishedResult(executor.spoolPath())).absolutePath(), cache);

    // A sort larger than the memory SQLite gives it writes a temporary file, which SQLite removes
    // from its folder as soon as it has opened it: the open descriptor still names it.
    const auto connection = test::openWritable(dbs.path(QStringLiteral("sort.sqlite")));
    connection->execute(QByteArrayLiteral("PRAGMA cache_size = 10"));
    SQLiteStatement sort = connection->prepare(QByteArrayLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "SELECT randomblob(200) AS v FROM n ORDER BY v"));
    ASSERT_TRUE(sort.step());
    QStringList temporary;
    for (const QString& descriptor : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files)) {
        char target[4096];
        const ssize_t length = ::readlink(QFile::encodeName(QStringLiteral("/proc/self/fd/") + descriptor).constData(),
                                          target, sizeof target);
        const QString named = length > 0 ? QFile::decodeName(QByteArray(target, length)) : QString();
        if (named.contains(QStringLiteral("/etilqs_")))
            temporary.append(named);
    }
    ASSERT_FALSE(temporary.isEmpty());
    for (const QString& named : std::as_const(temporary)) {
        EXPECT_TRUE(named.startsWith(cache + QStringLiteral("/etilqs_"))) << named.toStdString();
        EXPECT_FALSE(named.startsWith(runtime)) << named.toStdString();
    }
}

TEST_F(QueryExecutorTest, SweepRemovesOnlySpoolsThatNobodyHolds) {
    const QString folder = privateTemporaryFolder();
    const auto spoolName = [&](const QString& extra = {}) {
        return folder + QStringLiteral("/orvik-query-") +
               QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + extra + QStringLiteral(".sqlite");
    };
    const QString stale = spoolName();
    ::close(createPrivateFile(stale));
    ::close(createPrivateFile(stale + QStringLiteral("-journal")));
    // Held by someone else: a lock on a descriptor of its own, as another process would hold it.
    const QString held = spoolName();
    ::close(createPrivateFile(held));
    const auto lock = FileLock::tryLock(held, false);
    ASSERT_TRUE(lock);
    // A link is never followed, so its target stays.
    const QString target = dbs.path(QStringLiteral("target.sqlite"));
    ::close(createPrivateFile(target));
    const QString link = spoolName(QStringLiteral("-link"));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);

    openDatabase(threeRows);
    run(QStringLiteral("SELECT x FROM t"));
    const QString live = finishedResult(executor.spoolPath());

    QueryExecutor::sweepStaleSpools();
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_FALSE(QFile::exists(stale + QStringLiteral("-journal")));
    EXPECT_TRUE(QFile::exists(held));
    EXPECT_TRUE(QFile::exists(live));
    EXPECT_TRUE(QFile::exists(target));
    EXPECT_EQ(firstColumn(finishedResult(executor.page(0)).rows), (QList<std::int64_t>{1, 2, 3}));

    QFile::remove(held);
    QFile::remove(link);
}
