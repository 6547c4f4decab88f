// The plugin database session and its read path: real SQLite files in temporary folders, every
// call through PluginDatabase::handle as the plugin host routes it.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace orvik {
namespace {

using test::expectThrow;

// What a plain reader holds; ask() uses this set unless a case passes its own.
const QSet<QString> readPermissions{QStringLiteral("database.read"), QStringLiteral("schema.read")};

// A clock that moves 10 ms on at every reading, so a deadline passes without waiting for it.
MonotonicClock steppingClock() {
    // The time sits behind a shared pointer so that copies of the clock go on from the same value.
    auto now = std::make_shared<std::atomic<double>>(1000.0);
    // fetch_add returns the value before the addition, so the step is added once more: the first
    // reading is 1000.01, not 1000.0.
    return [now] { return now->fetch_add(0.01) + 0.01; };
}

PluginSQLValue text(const QByteArray& value) {
    return {QStringLiteral("text"), value};
}

PluginDatabaseCall queryCall(const QString& sql, QList<PluginSQLValue> parameters = {}) {
    PluginDatabaseCall call;
    call.method = QStringLiteral("query");
    call.sql = sql;
    call.parameters = std::move(parameters);
    return call;
}

// The table's name travels in the sql field, and what is asked about it, "columns" or "indexes",
// is the single text parameter.
PluginDatabaseCall schemaCall(const QString& name, QList<PluginSQLValue> parameters) {
    PluginDatabaseCall call;
    call.method = QStringLiteral("tableSchema");
    call.sql = name;
    call.parameters = std::move(parameters);
    return call;
}

// The result of a call, or the failure's sentence.
struct Answer {
    // Holds a value only when the call was answered; after a refusal it stays empty and error is
    // filled instead.
    std::optional<PluginQueryResult> result;
    QString error;
    // Taken from a DatabaseError; it stays 0 for an answer and for other kinds of exception.
    int code = 0;
};

// Sends the call through handle() without a write ticket or receipt and turns an exception into
// text, so that a table of cases can compare plain strings.
Answer ask(PluginDatabase& database, const PluginDatabaseCall& call, const QSet<QString>& permissions = readPermissions) {
    Answer answer;
    try {
        // The last argument is the deadline. It is 0 although the session's clock starts at 1000,
        // and queries are still answered, so 0 does not count as a deadline that has passed.
        answer.result = finishedResult(database.handle(call, permissions, std::nullopt, nullptr, 0));
    } catch (const DatabaseError& error) {
        answer.error = error.detail();
        answer.code = error.code();
    } catch (...) {
        answer.error = failureSentence(std::current_exception());
    }
    return answer;
}

class PluginDatabaseReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hex of 32768 zero bytes is 65536 characters, so one cell holds exactly 64 KiB and
        // the next one byte more. Row 1 of cells is text that is not valid UTF-8 and row 2 an
        // empty blob. Each row of wide holds 60,000 characters. The table with a quote in its name
        // tests the quoting of identifiers.
        path = dbs.create("main.sqlite", R"(
            CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);
            INSERT INTO t(name) VALUES ('a'), ('b'), ('c');
            CREATE INDEX t_name ON t(name);
            CREATE TABLE "we""ird"(x INTEGER, y TEXT);
            CREATE TABLE cells(n INTEGER, v);
            INSERT INTO cells VALUES (65536, replace(hex(zeroblob(32768)), '0', 'x')),
                                     (65537, replace(hex(zeroblob(32768)), '0', 'x') || 'x'),
                                     (1, CAST(x'80FF41' AS TEXT)),
                                     (2, x'');
            CREATE TABLE wide(v);
            INSERT INTO wide SELECT hex(randomblob(30000)) FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3
                                                                 UNION ALL SELECT 4);
        )");
        database = std::make_unique<PluginDatabase>(path, steppingClock());
        database->prepare().waitForFinished();
    }

    test::TemporaryDatabases dbs;
    QString path;
    std::unique_ptr<PluginDatabase> database;
};

TEST_F(PluginDatabaseReadTest, ChecksTheTextParametersAndShapeOfAQuery) {
    // These texts lie on both sides of a limit: 128 parameters pass and 129 are refused. In the
    // same way padded is filled up with blanks to 32768 and 32769 bytes.
    const QString in128 = QStringLiteral("SELECT 1 WHERE 1 IN (") + QStringList(128, QStringLiteral("?")).join(u',') + u')';
    const QString in129 = QStringLiteral("SELECT 1 WHERE 1 IN (") + QStringList(129, QStringLiteral("?")).join(u',') + u')';
    const QList<PluginSQLValue> ones128(128, PluginSQLValue{QStringLiteral("integer"), QByteArray("1")});
    const QList<PluginSQLValue> ones129(129, PluginSQLValue{QStringLiteral("integer"), QByteArray("1")});
    const QString padded = QStringLiteral("SELECT 1 AS a");
    const QString limits = QStringLiteral("Query exceeds SQL/parameter limits.");
    const QString notPermitted = QStringLiteral("Query is invalid or not permitted: not authorized");
    const QString oneQuery = QStringLiteral("Only one read-only query is permitted.");
    // The parameter sizes allow 32 bytes for each parameter on top of its value: 65504 + 32 is
    // exactly 65536 and passes, while 32736 + 32737 + 64 is 65537 and is refused. Blanks may
    // follow the closing semicolon, but a comment there counts as more than one query. An empty
    // text passes the limits and is refused only when SQLite finds no statement in it, hence the
    // odd "not an error".
    const struct {
        const char* label;
        QString sql;
        QList<PluginSQLValue> parameters;
        QString error; // empty: answered
    } cases[] = {
        {"32,768 bytes", padded + QString(32768 - padded.size(), u' '), {}, {}},
        {"32,769 bytes", padded + QString(32769 - padded.size(), u' '), {}, limits},
        {"NUL", QStringLiteral("SELECT 1") + QChar(0), {}, limits},
        {"empty", QString(), {}, QStringLiteral("Query is invalid or not permitted: not an error")},
        {"comments only", QStringLiteral("-- nothing"), {}, QStringLiteral("Query is invalid or not permitted: not an error")},
        {"two statements", QStringLiteral("SELECT 1; SELECT 2"), {}, oneQuery},
        {"comment after semicolon", QStringLiteral("SELECT 1; -- note"), {}, oneQuery},
        {"semicolon and blanks", QStringLiteral("SELECT 1;\n  \t"), {}, {}},
        {"comment closing the text", QStringLiteral("SELECT 1 -- note"), {}, {}},
        {"insert", QStringLiteral("INSERT INTO t(name) VALUES ('d')"), {}, notPermitted},
        {"delete", QStringLiteral("DELETE FROM t"), {}, notPermitted},
        {"create", QStringLiteral("CREATE TABLE u(x)"), {}, notPermitted},
        {"attach", QStringLiteral("ATTACH 'x.db' AS x"), {}, notPermitted},
        {"begin", QStringLiteral("BEGIN"), {}, notPermitted},
        {"random numbers", QStringLiteral("SELECT random()"), {},
         QStringLiteral("Query is invalid or not permitted: not authorized to use function: random")},
        {"allowed function in capitals", QStringLiteral("SELECT UPPER(name), COUNT(*) FROM t"), {}, {}},
        {"temporary schema", QStringLiteral("SELECT * FROM temp.sqlite_temp_master"), {},
         QStringLiteral("Query is invalid or not permitted: access to temp.sqlite_temp_master.type is prohibited")},
        {"main schema", QStringLiteral("SELECT count(*) FROM sqlite_schema"), {}, {}},
        {"metadata pragma in a query", QStringLiteral("PRAGMA table_xinfo(t)"), {}, notPermitted},
        {"other pragma", QStringLiteral("PRAGMA user_version"), {}, notPermitted},
        {"65 columns", QStringLiteral("SELECT ") + QStringList(65, QStringLiteral("1")).join(u','), {},
         QStringLiteral("Query exceeds 64 columns.")},
        {"128 parameters", in128, ones128, {}},
        {"129 parameters", in129, ones129, limits},
        {"missing parameter", QStringLiteral("SELECT ?, ?"), {text("a")}, QStringLiteral("Incorrect parameter count")},
        {"64 KiB of parameters", QStringLiteral("SELECT length(?)"), {text(QByteArray(65536 - 32, 'p'))}, {}},
        {"over 64 KiB of parameters", QStringLiteral("SELECT length(?), length(?)"),
         {text(QByteArray(32768 - 32, 'p')), text(QByteArray(32768 - 31, 'p'))},
         QStringLiteral("Query parameters exceed 64 KiB.")},
        {"textBytes parameter", QStringLiteral("SELECT ?"), {{QStringLiteral("textBytes"), QByteArray("gA==")}},
         QStringLiteral("Invalid typed query parameter.")},
    };
    for (const auto& entry : cases) {
        const Answer answer = ask(*database, queryCall(entry.sql, entry.parameters));
        EXPECT_EQ(answer.error, entry.error) << entry.label << ": " << answer.error.toStdString();
        // Result and error must agree, so a call that gave neither, or both, fails as well.
        EXPECT_EQ(answer.result.has_value(), entry.error.isEmpty()) << entry.label;
    }
    // The session survives every refusal.
    EXPECT_TRUE(ask(*database, queryCall(QStringLiteral("SELECT 1"))).result);
}

TEST_F(PluginDatabaseReadTest, CapsRowsCellsAndTheResultBudget) {
    // The LIMIT stands inside the recursive part, so it ends the recursion itself and the query
    // has exactly that many rows.
    const auto counting = [](int rows) {
        return QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT %1) SELECT x FROM c")
            .arg(rows);
    };
    auto answer = ask(*database, queryCall(counting(200)));
    ASSERT_TRUE(answer.result) << answer.error.toStdString();
    EXPECT_EQ(answer.result->rows.size(), 200);
    EXPECT_FALSE(answer.result->truncated);
    // One row too many is not an error: the first 200 are kept, the last of them being 200, and
    // the flag tells the plugin that there was more.
    answer = ask(*database, queryCall(counting(201)));
    ASSERT_TRUE(answer.result) << answer.error.toStdString();
    EXPECT_EQ(answer.result->rows.size(), 200);
    EXPECT_EQ(answer.result->rows.back().front(), (PluginSQLValue{QStringLiteral("integer"), QByteArray("200")}));
    EXPECT_TRUE(answer.result->truncated);

    // Four cells of 60,000 characters: the fourth would cross the 192 KiB budget.
    answer = ask(*database, queryCall(QStringLiteral("SELECT v FROM wide")));
    ASSERT_TRUE(answer.result) << answer.error.toStdString();
    // Three cells make 180,000 bytes, below the budget of 196,608; a fourth would make 240,000.
    // The result is cut before that row and not in the middle of its cell.
    EXPECT_EQ(answer.result->rows.size(), 3);
    EXPECT_TRUE(answer.result->truncated);

    answer = ask(*database, queryCall(QStringLiteral("SELECT v FROM cells WHERE n = 65536")));
    ASSERT_TRUE(answer.result) << answer.error.toStdString();
    EXPECT_EQ(answer.result->rows.front().front(), (PluginSQLValue{QStringLiteral("text"), QByteArray(65536, 'x')}));
    // A cell over the limit fails the whole query, unlike surplus rows, which are left out. The
    // cell of 65537 characters is one byte too long.
    EXPECT_EQ(ask(*database, queryCall(QStringLiteral("SELECT n, v FROM cells ORDER BY n"))).error,
              "A query cell exceeds 64 KiB. Select a smaller expression.");
    // 1e999 is too large for a double, so SQLite reads it as infinity.
    EXPECT_EQ(ask(*database, queryCall(QStringLiteral("SELECT 1e999"))).error,
              "Non-finite numbers are not supported in plugin query results.");
}

TEST_F(PluginDatabaseReadTest, ConvertsEveryStorageClass) {
    // Puts one value of each kind into a single row. The last is a bound blob, sent in base64,
    // which must come back as it was sent.
    const auto answer = ask(*database, queryCall(QStringLiteral(
        "SELECT -9223372036854775808, 2.5, 1e300, 'é', NULL, (SELECT v FROM cells WHERE n = 1), "
        "(SELECT v FROM cells WHERE n = 2), ?"), {{QStringLiteral("blob"), QByteArray("AAEC")}}));
    ASSERT_TRUE(answer.result) << answer.error.toStdString();
    // Integers travel as decimal text, so the smallest 64-bit value arrives whole. Text that is
    // not valid UTF-8 becomes textBytes and is sent in base64 like a blob: the bytes 80 FF 41 give
    // gP9B. An empty blob is an empty value, whereas NULL has no value at all.
    const QList<PluginSQLValue> expected{
        {QStringLiteral("integer"), QByteArray("-9223372036854775808")},
        {QStringLiteral("real"), QByteArray("2.5")},
        {QStringLiteral("real"), QByteArray("1e+300")},
        {QStringLiteral("text"), QStringLiteral("é").toUtf8()},
        {QStringLiteral("null"), std::nullopt},
        {QStringLiteral("textBytes"), QByteArray("gP9B")},
        {QStringLiteral("blob"), QByteArray("")},
        {QStringLiteral("blob"), QByteArray("AAEC")},
    };
    EXPECT_EQ(answer.result->rows, QList<QList<PluginSQLValue>>{expected});
    EXPECT_EQ(QByteArray::fromBase64(*answer.result->rows[0][5].value), QByteArray("\x80\xff\x41"));
}

TEST_F(PluginDatabaseReadTest, ReadsSchemaThroughTheMetadataPragmasOnly) {
    // The name is passed as it stands, with its quote, so the call succeeds only if the session
    // quotes it correctly for SQLite.
    const auto columns = ask(*database, schemaCall(QStringLiteral("we\"ird"), {text("columns")}));
    ASSERT_TRUE(columns.result) << columns.error.toStdString();
    ASSERT_EQ(columns.result->rows.size(), 2);
    EXPECT_EQ(columns.result->columns.at(1), "name");
    EXPECT_EQ(columns.result->rows[1][1], text("y"));
    const auto indexes = ask(*database, schemaCall(QStringLiteral("t"), {text("indexes")}));
    ASSERT_TRUE(indexes.result) << indexes.error.toStdString();
    // Only t_name is listed, because an INTEGER PRIMARY KEY is the rowid itself and gets no index
    // of its own.
    EXPECT_EQ(indexes.result->rows.size(), 1);

    const QString invalid = QStringLiteral("Invalid table schema request.");
    // Two kinds of refusal are kept apart. A wrong aspect, a wrong number of parameters or an
    // unusable name makes the request invalid; a well-formed name that is no table or view, such
    // as the index t_name, is reported as no longer available.
    const struct {
        const char* label;
        PluginDatabaseCall call;
        QString error;
    } cases[] = {
        {"an index", schemaCall(QStringLiteral("t_name"), {text("columns")}),
         QStringLiteral("Table or view is no longer available.")},
        {"a missing table", schemaCall(QStringLiteral("nope"), {text("columns")}),
         QStringLiteral("Table or view is no longer available.")},
        {"unknown aspect", schemaCall(QStringLiteral("t"), {text("triggers")}), invalid},
        {"aspect not text", schemaCall(QStringLiteral("t"), {{QStringLiteral("integer"), QByteArray("1")}}), invalid},
        {"two parameters", schemaCall(QStringLiteral("t"), {text("columns"), text("columns")}), invalid},
        {"empty name", schemaCall(QString(), {text("columns")}), invalid},
        {"name over 512 bytes", schemaCall(QString(513, u'n'), {text("columns")}), invalid},
        {"name with NUL", schemaCall(QStringLiteral("t") + QChar(0), {text("columns")}), invalid},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(ask(*database, entry.call).error, entry.error) << entry.label;

    PluginDatabaseCall schema;
    schema.method = QStringLiteral("schema");
    const auto list = ask(*database, schema);
    ASSERT_TRUE(list.result) << list.error.toStdString();
    EXPECT_EQ(list.result->columns, (QStringList{"name", "type", "tbl_name", "sql"}));
    QStringList names;
    for (const auto& row : list.result->rows)
        names.append(QString::fromUtf8(*row[0].value));
    // Indexes are listed among the tables, in the order of their names, so t_name comes right
    // after t.
    EXPECT_EQ(names, (QStringList{"cells", "t", "t_name", "we\"ird", "wide"}));
}

TEST_F(PluginDatabaseReadTest, DispatchChecksPermissionsAndMethods) {
    PluginDatabaseCall schema;
    schema.method = QStringLiteral("schema");
    PluginDatabaseCall noSql;
    // The SQL is left unset here. That is refused before SQLite sees it, unlike the empty text in
    // the query cases, which SQLite itself turns down.
    noSql.method = QStringLiteral("query");
    PluginDatabaseCall other;
    other.method = QStringLiteral("Query");
    PluginDatabaseCall write;
    write.method = QStringLiteral("transaction");
    // The list is empty but present, so this call fails for its missing ticket and not for missing
    // statements.
    write.statements = QList<PluginMutation>{};
    const QSet<QString> none;
    const struct {
        const char* label;
        PluginDatabaseCall call;
        QSet<QString> permissions;
        QString error;
    } cases[] = {
        {"query unpermitted", queryCall(QStringLiteral("SELECT 1")), {QStringLiteral("schema.read")},
         QStringLiteral("Missing database.read permission.")},
        {"query without sql", noSql, readPermissions, QStringLiteral("Query SQL is required.")},
        {"schema unpermitted", schema, {QStringLiteral("database.read")}, QStringLiteral("Missing schema.read permission.")},
        {"table schema unpermitted", schemaCall(QStringLiteral("t"), {text("columns")}), none,
         QStringLiteral("Missing schema.read permission.")},
        {"method in other case", other, readPermissions,
         QStringLiteral("Unsupported database operation. Plugin writes are not available.")},
        {"transaction without a ticket", write, {QStringLiteral("database.write")},
         QStringLiteral("Missing approved database.write access.")},
    };
    // Since ask() passes neither ticket nor receipt, the transaction is refused even with the
    // database.write permission.
    for (const auto& entry : cases)
        EXPECT_EQ(ask(*database, entry.call, entry.permissions).error, entry.error) << entry.label;

    // A ticket and a receipt admit the call; statements are still required.
    PluginDatabaseCall bare;
    // Here statements stays unset, so once the ticket and the receipt have been accepted this is
    // the next thing found missing.
    bare.method = QStringLiteral("transaction");
    auto receipt = std::make_shared<PluginWriteReceipt>();
    const QSet<QString> writer{QStringLiteral("database.write")};
    const auto error = expectThrow<DatabaseError>([&] { database->handle(bare, writer, 0, receipt, 0).waitForFinished(); });
    EXPECT_EQ(error.detail(), "A transaction requires statements.");
    // A ticket alone is not enough: without a receipt the refusal is the same as without a ticket.
    const auto withoutReceipt =
        expectThrow<DatabaseError>([&] { database->handle(write, writer, 0, nullptr, 0).waitForFinished(); });
    EXPECT_EQ(withoutReceipt.detail(), "Missing approved database.write access.");
}

TEST_F(PluginDatabaseReadTest, MatchesWorkspaceTablesByExactName) {
    // With no names to look for there is nothing that could be missing, so an empty list matches.
    EXPECT_TRUE(finishedResult(database->matchesWorkspace({})));
    EXPECT_TRUE(finishedResult(database->matchesWorkspace({QStringLiteral("t"), QStringLiteral("we\"ird")})));
    // The file has t but not T. SQLite would take both for the same table, but this comparison is
    // case-sensitive, and one name without a match fails the whole list.
    EXPECT_FALSE(finishedResult(database->matchesWorkspace({QStringLiteral("t"), QStringLiteral("T")})));
    EXPECT_FALSE(finishedResult(database->matchesWorkspace({QStringLiteral("t_name")}))) << "an index is no table";
}

TEST_F(PluginDatabaseReadTest, ARunawayStatementStopsAtTheDeadlineAndTheSessionGoesOn) {
    // This recursion has no LIMIT and never ends by itself. The stepping clock moves on at each
    // reading, so the deadline passes after some readings and not after real seconds.
    const auto answer = ask(*database, queryCall(QStringLiteral(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c")));
    EXPECT_FALSE(answer.result);
    // 9 is SQLITE_INTERRUPT, the code of a statement that was stopped while it ran.
    EXPECT_EQ(answer.code, 9) << answer.error.toStdString();
    // Running out of time ends the statement but not the session, as the next query shows.
    EXPECT_FALSE(database->isRevoked());
    const auto after = ask(*database, queryCall(QStringLiteral("SELECT count(*) FROM t")));
    ASSERT_TRUE(after.result) << after.error.toStdString();
    EXPECT_EQ(after.result->rows.front().front(), (PluginSQLValue{QStringLiteral("integer"), QByteArray("3")}));
}

TEST_F(PluginDatabaseReadTest, ARevokeFromAnotherThreadInterruptsTheRunningStatement) {
    // The session's clock stands still, so the statement's deadline never passes: only the
    // revocation, reaching the connection of the read path, can end it. The first reading fixes
    // the deadline; later ones come from the statement's progress handler, so it is running.
    test::HeldClock held;
    PluginDatabase session(path, held.clock());
    session.prepare().waitForFinished();
    auto running = session.handle(queryCall(QStringLiteral(
                                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c")),
                                  readPermissions, std::nullopt, nullptr, 0);
    ASSERT_TRUE(test::spinUntil([&] { return held.readings() >= 2; }));
    session.revoke();
    // The outcome is kept and reported further down. An assertion at this point would leave the
    // test while the endless statement still runs.
    const bool ended = test::spinUntil([&] { return running.isFinished(); });
    if (!ended)
        held.set(1e9); // past the deadline, so the statement ends and the test can report
    const auto error = expectThrow<DatabaseError>([&] { running.waitForFinished(); });
    // A statement stopped at its deadline ends with code 9 as well, so this flag, and not the
    // code, shows that the revocation did it.
    EXPECT_TRUE(ended) << "the revocation did not interrupt the statement";
    EXPECT_EQ(error.code(), 9) << error.detail().toStdString();
    EXPECT_EQ(ask(session, queryCall(QStringLiteral("SELECT 1"))).error, "The database session is closed or replaced.");
}

TEST_F(PluginDatabaseReadTest, AReplacedFileRevokesTheSession) {
    EXPECT_NO_THROW(database->validateJobSession().waitForFinished());
    const QString other = dbs.create("other.sqlite", "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);");
    // rename() puts another file under the same path. The path still opens, so the session can
    // notice the swap only by comparing the file's identity.
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);

    // The job check notices but leaves the session alone; the read path revokes it.
    auto error = expectThrow<DatabaseError>([&] { database->validateJobSession().waitForFinished(); });
    EXPECT_EQ(error.detail(), "The job database was closed or replaced.");
    EXPECT_FALSE(database->isRevoked());
    EXPECT_EQ(ask(*database, queryCall(QStringLiteral("SELECT 1"))).error,
              "The database file changed. Reopen it before running commands.");
    // The first read after the swap names the changed file and revokes the session; from then on
    // calls just find it closed.
    EXPECT_TRUE(database->isRevoked());
    EXPECT_EQ(ask(*database, queryCall(QStringLiteral("SELECT 1"))).error, "The database session is closed or replaced.");
    // The job check now reports the revoked session and no longer the replaced file, so it looks
    // at the revocation first.
    error = expectThrow<DatabaseError>([&] { database->validateJobSession().waitForFinished(); });
    EXPECT_EQ(error.detail(), "The database session is closed or replaced.");
}

TEST_F(PluginDatabaseReadTest, SessionChecksBeforePreparationAndAfterTheFileIsGone) {
    PluginDatabase fresh(path);
    EXPECT_EQ(ask(fresh, queryCall(QStringLiteral("SELECT 1"))).error, "The plugin database session is not prepared.");
    auto error = expectThrow<DatabaseError>([&] { fresh.validateJobSession().waitForFinished(); });
    EXPECT_EQ(error.detail(), "The job database was closed or replaced.");
    // A token cancelled beforehand takes precedence: the same unprepared session that was just
    // refused with a DatabaseError now ends with Cancelled.
    CancellationToken cancelled;
    cancelled.cancel();
    expectThrow<Cancelled>([&] { fresh.validateJobSession(cancelled).waitForFinished(); });

    fresh.prepare().waitForFinished();
    const auto identity = finishedResult(fresh.recordedIdentity());
    ASSERT_TRUE(identity);
    // The text is the device number, the inode and the creation time in seconds, joined by colons.
    // The time may be negative or written with an exponent.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+:[0-9]+:-?[0-9][0-9.e+-]*$")).match(*identity).hasMatch())
        << identity->toStdString();
    // What the session recorded must equal a text worked out afresh from the file.
    EXPECT_EQ(*identity, fileIdentityText(path, *fileIdentity(path)));

    // A file modified in place keeps its identity.
    test::makeDatabase(path, "INSERT INTO t(name) VALUES ('d');");
    EXPECT_NO_THROW(fresh.validateJobSession().waitForFinished());

    ASSERT_TRUE(QFile::remove(path));
    // With the file gone there is no identity left to compare, so the failure is a FileError with
    // ENOENT and not the refusal for a replaced database.
    const auto gone = expectThrow<FileError>([&] { fresh.validateJobSession().waitForFinished(); });
    EXPECT_EQ(gone.errorNumber(), ENOENT);
    EXPECT_NE(failureSentence(std::make_exception_ptr(gone)).indexOf(QStringLiteral("No such file")), -1);
    EXPECT_NE(ask(fresh, queryCall(QStringLiteral("SELECT 1"))).error.indexOf(QStringLiteral("No such file")), -1);
}

TEST(PluginDatabaseSessionTest, IdentityTextIsTheSnapshotStoresAndCountsCreationFrom1970) {
    const QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("same.sqlite"));
    test::makeDatabase(path, "CREATE TABLE t(a);");
    PluginDatabase session(path);
    session.prepare().waitForFinished();
    const SnapshotService store(folder.filePath(QStringLiteral("store")));
    // The session and the snapshot store each work out the identity of the same file and must
    // arrive at the same text.
    EXPECT_EQ(finishedResult(session.recordedIdentity()), std::optional<QString>(store.identity(path).identity));

    // No creation time is set at first, and the last part is still written, as 0.0. With 5 seconds
    // and 250,000,000 nanoseconds it becomes 5.25. Only the end of the text is compared, so the
    // device part is not tested here.
    FileIdentity identity;
    identity.device = 66306;
    identity.inode = 12;
    EXPECT_TRUE(fileIdentityText(path, identity).endsWith(QStringLiteral(":12:0.0")));
    identity.birthSeconds = 5;
    identity.birthNanoseconds = 250000000;
    EXPECT_TRUE(fileIdentityText(path, identity).endsWith(QStringLiteral(":12:5.25")));
}

TEST(PluginDatabaseSessionTest, TransactionGuardIsValidOnlyBeforeTheDeadlineWhileItsCheckPasses) {
    double now = 10;
    bool fail = false;
    // The guard gets a check that throws when it fails, the deadline 11 and a clock. Both lambdas
    // capture by reference, so the test can change fail and now after the guard has been made.
    const PluginTransactionGuard guard(
        [&] {
            if (fail)
                throw DatabaseError(QStringLiteral("revoked"), 1);
        },
        {QStringLiteral("t")}, 11, [&] { return now; });
    EXPECT_TRUE(guard.valid());
    fail = true;
    // The exception thrown by the check does not get out of valid(); it becomes false.
    EXPECT_FALSE(guard.valid());
    // Lets the check pass again, so that in the last step only the time can make the guard
    // invalid.
    fail = false;
    now = 11;
    EXPECT_FALSE(guard.valid()) << "the deadline itself is too late";
}

// Whatever SQL a plugin sends through "query", the file, its time stamp and its folder stay as
// they were.
TEST_F(PluginDatabaseReadTest, GeneratedQueriesNeverChangeTheFileOrItsFolder) {
    // Three views of the same state: the hash shows changed data, the time stamp a write that left
    // the same bytes behind, and the listing a journal, a copy or an attached file that appeared
    // in the folder.
    const auto state = [&] {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return std::make_tuple(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256),
                               QFileInfo(path).lastModified(),
                               QDir(dbs.folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System));
    };
    const auto before = state();

    // Whole statements, reads and every kind of write, joined and then mutated byte by byte.
    const std::vector<const char*> pieces = {
        "SELECT count(*) FROM t", "SELECT name FROM t WHERE id = ?", "SELECT * FROM sqlite_schema",
        "WITH x AS (SELECT 1) SELECT * FROM x", "SELECT upper(?) UNION ALL SELECT name FROM t LIMIT 3",
        "INSERT INTO t(name) VALUES(?)", "UPDATE t SET name='q'", "DELETE FROM t", "DROP TABLE t",
        "CREATE TABLE z(a)", "CREATE TEMP TABLE z(a)", "ATTACH 'evil.db' AS e", "DETACH e", "VACUUM",
        "VACUUM INTO 'copy.db'", "PRAGMA journal_mode=DELETE", "PRAGMA user_version=7", "PRAGMA query_only=0",
        "BEGIN", "COMMIT", "SAVEPOINT s", "REINDEX", "ANALYZE", "DELETE FROM t RETURNING *",
        "SELECT load_extension('x')", "SELECT writefile('f', 'x')", "SELECT randomblob(10)",
        "INSERT INTO t(name) VALUES('z') ON CONFLICT DO NOTHING", "REPLACE INTO t VALUES(9,'r')",
        "INSERT OR REPLACE INTO t VALUES(1,'r')", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END",
        "CREATE VIEW v AS SELECT 1", "CREATE VIRTUAL TABLE f USING fts5(a)", "PRAGMA writable_schema=ON",
        "SELECT sqlite_compileoption_get(0)", "PRAGMA main.table_xinfo(t)", "ALTER TABLE t ADD COLUMN w",
        "SELECT * FROM temp.sqlite_temp_master", "SELECT * FROM pragma_table_info('t')",
    };
    const std::vector<const char*> joints = {"; ", " ", ";\n", " -- ", " /* ", ""};
    // The fixed seed repeats the same queries on each run with the same standard library, so a
    // failing one can be found again.
    std::mt19937 random(20240611);
    // The count must be at least 1, because count - 1 would wrap around to the largest size_t for
    // 0. Hence the check for an empty text before a byte is picked.
    const auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    int answered = 0;
    for (int round = 0; round < 2500; ++round) {
        QByteArray sql;
        sql += pieces[pick(pieces.size())];
        // Even rounds send one piece alone, odd rounds two pieces with a joint between them.
        if (round % 2 == 1) {
            sql += joints[pick(joints.size())];
            sql += pieces[pick(pieces.size())];
        }
        // Mutations at the byte level: a dropped, doubled or flipped byte.
        if (!sql.isEmpty() && round % 3 == 0) {
            const qsizetype at = static_cast<qsizetype>(pick(static_cast<std::size_t>(sql.size())));
            // Only multiples of 3 come here, and the remainder by 4 chooses the change: round 12
            // drops a byte, round 9 doubles one, rounds 3 and 6 flip a bit. The bit is one of the
            // lower seven, so ASCII stays ASCII and the conversion from UTF-8 below loses nothing.
            switch (round % 4) {
            case 0: sql.remove(at, 1); break;
            case 1: sql.insert(at, sql.at(at)); break;
            default: sql[at] = static_cast<char>(sql.at(at) ^ (1 << pick(7))); break;
            }
        }
        const Answer answer = ask(*database, queryCall(QString::fromUtf8(sql), {text("p")}));
        answered += answer.result ? 1 : 0;
        // A revoked session refuses whatever follows, so the remaining rounds would pass without
        // testing anything.
        ASSERT_FALSE(database->isRevoked()) << sql.constData();
    }
    EXPECT_GT(answered, 0) << "some generated queries are plain reads";
    // Compared once after the last round, so a difference tells that some query wrote but not
    // which one.
    EXPECT_EQ(state(), before);
}

// A plugin counting the current table's rows, through the real runner and a router that hands
// its database calls to the session as the plugin host does.
TEST_F(PluginDatabaseReadTest, APluginCountsTheCurrentTablesRows) {
    // This session has the default clock. The fixture's clock starts at 1000 and jumps at each
    // reading, so deadlines handed over by the runtime would mean nothing to it.
    PluginDatabase session(path);
    session.prepare().waitForFinished();
    // Storage calls get a future that has already failed, so the plugin sees an error at once. The
    // others go to the session with the runtime's deadline but without a ticket, so a write is
    // refused.
    const auto router = [&session](const PluginDatabaseCall& call, double deadline) {
        if (call.method.startsWith(u"storage."))
            return QtFuture::makeExceptionalFuture<PluginQueryResult>(
                DatabaseError(QStringLiteral("Storage is not served here."), 1));
        return session.handle(call, readPermissions, std::nullopt, nullptr, deadline);
    };
    PluginRequest request;
    request.databaseAvailable = true;
    request.command = QStringLiteral("count");
    request.context.table = QStringLiteral("t");
    // The script doubles quotes in the table's name, as SQL identifiers need, and catches the
    // refusal of its DELETE, so one output carries both the count and the message.
    request.source = QStringLiteral(R"(
        function main(request) {
            const name = request.context.table;
            const result = orvik.query('SELECT count(*) FROM "' + name.replaceAll('"', '""') + '"');
            let refused = '';
            try { orvik.query('DELETE FROM t'); } catch (error) { refused = error.message; }
            return { output: { title: 'rows', text: String(orvik.rows(result)[0][0]) + ' | ' + refused } };
        })");
    PluginRuntime runtime(QStringLiteral(ORVIK_PLUGIN_RUNNER), test::runnerAdmission(), test::patientTimeout);
    const auto run = test::outcome(runtime.invoke(request, router));
    // The outcome is either a reply or a failure. get_if gives null for a failure, whose sentence
    // is then printed.
    const PluginReply* reply = std::get_if<PluginReply>(&run);
    ASSERT_TRUE(reply) << test::sentence(run).toStdString();
    ASSERT_TRUE(reply->output);
    // The 3 are the rows inserted in SetUp. The text after the bar is what the script caught, so
    // the session's refusal reaches the plugin word for word.
    EXPECT_EQ(reply->output->text, "3 | Query is invalid or not permitted: not authorized");
}

} // namespace
} // namespace orvik
