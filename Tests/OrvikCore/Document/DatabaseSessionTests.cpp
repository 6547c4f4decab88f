/*
 * Checks what a database session reports about a file, and when it refuses or gives up. A
 * session's inspect() hands back a future, and finishedResult turns it into a DatabaseInfo or
 * rethrows its error, so the tests build a temporary database, inspect it and compare the facts.
 * Large schemas show that an answer may stay unknown when the scan stops early. The cancellation
 * tests hook SQLite's statement trace to interrupt a running scan. The last tests cover two
 * helpers on their own: finding the module in a CREATE VIRTUAL TABLE statement, and telling
 * present, missing and unavailable files apart.
 */
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"
#include "Support/Unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

using namespace orvik;
using test::expectThrow;

namespace {

// The inspection of `path`. Its deadline is for the tests of the deadline: here it never passes,
// so that a large schema is read to its end however loaded the machine.
DatabaseInfo inspect(const QString& path) {
    ProgressDeadline::setHeldForTesting(true);
    // The guard lifts the hold even when finishedResult throws, so later tests get a working
    // deadline. The session is declared after it and so is destroyed first, while the deadline is
    // still held.
    const auto restore = qScopeGuard([] { ProgressDeadline::setHeldForTesting(false); });
    DatabaseSession session(path);
    return finishedResult(session.inspect());
}

// A failed ASSERT leaves only this function, and the calling test goes on. The file is closed on
// return, so its full size can be seen by then.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// "parent" and `count` tables t0000, t0001, ..., created in one transaction.
std::string manyTables(int count) {
    // One transaction spares a commit for each of the thousands of tables.
    std::string script = "BEGIN; CREATE TABLE parent(id INTEGER PRIMARY KEY);";
    char name[16];
    for (int index = 0; index < count; ++index) {
        // Padding to four digits makes the order of names match the order of numbers, t0999 before
        // t1000, which the row-limit test relies on.
        std::snprintf(name, sizeof name, "t%04d", index);
        script += std::string("CREATE TABLE ") + name + "(x);";
    }
    return script + "COMMIT;";
}

} // namespace

// MARK: - Inspection

TEST(DatabaseSessionTest, EmptyDatabaseHasNoTablesAndEveryFactIsRead) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create("empty.sqlite", "PRAGMA user_version = 7;");
    DatabaseSession session(path);
    EXPECT_EQ(session.walPath(), path + "-wal");
    EXPECT_EQ(session.shmPath(), path + "-shm");

    const DatabaseInfo info = finishedResult(session.inspect());
    EXPECT_EQ(info.databasePath, path);
    EXPECT_EQ(info.sqliteVersion, QString::fromUtf8(sqlite3_libversion()));
    EXPECT_EQ(info.journalMode, "DELETE");
    EXPECT_EQ(info.pageSize, 4096);
    EXPECT_EQ(info.tables + info.views + info.indexes + info.triggers, 0);
    // The size is taken from the file itself, so the check does not depend on how many pages
    // SQLite gives an empty database.
    EXPECT_EQ(info.databaseSize, FileObservation::present(QFileInfo(path).size()));
    EXPECT_EQ(info.walSize, FileObservation::missing());
    EXPECT_EQ(info.shmSize, FileObservation::missing());
    EXPECT_TRUE(info.inspectionReadOnly);
    EXPECT_EQ(info.capabilities, (DatabaseCapabilities{false, {}, true, false, false}));
}

TEST(DatabaseSessionTest, CountsObjectsWithAutomaticIndexesAndRecognizesFullTextModules) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create("schema.sqlite",
                                    "CREATE TABLE a(id INTEGER PRIMARY KEY, code TEXT UNIQUE);"
                                    "CREATE TABLE b(x);"
                                    "CREATE INDEX b_x ON b(x);"
                                    "CREATE VIEW v AS SELECT 1;"
                                    "CREATE TRIGGER tr AFTER INSERT ON b BEGIN SELECT 1; END;");
    DatabaseInfo info = inspect(path);
    EXPECT_EQ(info.tables, 2);
    // The INTEGER PRIMARY KEY of `a` is its rowid and adds no index.
    EXPECT_EQ(info.indexes, 2); // b_x and the automatic index of UNIQUE
    EXPECT_EQ(info.views, 1);
    EXPECT_EQ(info.triggers, 1);
    EXPECT_TRUE(info.capabilities.hasViews);
    EXPECT_TRUE(info.capabilities.hasTriggers);
    // The value is optional: false means that the schema was read and holds no key, while nullopt
    // means that this is not known.
    EXPECT_EQ(info.capabilities.hasForeignKeys, false);
    EXPECT_TRUE(info.capabilities.ftsModules.isEmpty());

    // These tables are added to the existing file. They vary the case of the module name, put a
    // comment before USING, use one module twice and include a module that is not for full text.
    test::makeDatabase(path, "CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts5(body);"
                             "CREATE VIRTUAL TABLE notes /* kept */ USING FTS4(x);"
                             "CREATE VIRTUAL TABLE more USING fts5(y);"
                             "CREATE VIRTUAL TABLE boxes USING rtree(id, minX, maxX);");
    info = inspect(path);
    // Names come out in upper case, once each and sorted: FTS5 is listed once for `docs` and
    // `more`, FTS4 comes first though its table was created later, and rtree is left out.
    EXPECT_EQ(info.capabilities.ftsModules, (QStringList{"FTS4", "FTS5"}));
    EXPECT_TRUE(info.capabilities.inspectionComplete);
}

TEST(DatabaseSessionTest, ForeignKeyOfATableWithAQuotedNameIsFound) {
    test::TemporaryDatabases dbs;
    // Within a quoted SQL name a doubled quote stands for one, so this table is called o"dd. Its
    // key is found only if the name survives being put into further SQL.
    const QString path = dbs.create("keys.sqlite", "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                                                   "CREATE TABLE \"o\"\"dd\"(p REFERENCES parent(id));");
    EXPECT_EQ(inspect(path).capabilities.hasForeignKeys, true);
}

TEST(DatabaseSessionTest, JournalCompanionsAreObservedWhileTheyExist) {
    test::TemporaryDatabases dbs;
    const QString walPath = dbs.create("wal.sqlite", "PRAGMA journal_mode = WAL; CREATE TABLE t(x);");
    // A writer keeps the companions in place while the inspection runs.
    const auto writer = test::openWritable(walPath);
    // The insert makes the writer use the log, so both companions exist. Nothing is written
    // afterwards, which lets the log's size be compared exactly below.
    test::runScript(writer, "INSERT INTO t VALUES (1);");
    const DatabaseInfo wal = inspect(walPath);
    EXPECT_EQ(wal.journalMode, "WAL");
    EXPECT_EQ(wal.walSize, FileObservation::present(QFileInfo(walPath + "-wal").size()));
    EXPECT_EQ(wal.shmSize.kind, FileObservation::Kind::present);

    // With a rollback journal there is no log or shared memory file, and their absence is reported
    // as missing, not as a size of 0.
    const DatabaseInfo rollback = inspect(dbs.create("delete.sqlite", "CREATE TABLE t(x);"));
    EXPECT_EQ(rollback.journalMode, "DELETE");
    EXPECT_EQ(rollback.walSize, FileObservation::missing());
    EXPECT_EQ(rollback.shmSize, FileObservation::missing());
}

TEST(DatabaseSessionTest, MoreThan4096TablesLeaveTheInspectionIncomplete) {
    test::TemporaryDatabases dbs;
    // "parent" sorts before every "t...." table, so t4095 is row 4097: its key is never asked for.
    const QString path = dbs.create("many.sqlite", manyTables(4096).c_str());
    test::makeDatabase(path, "ALTER TABLE t4095 ADD COLUMN p REFERENCES parent(id);");
    DatabaseInfo info = inspect(path);
    // The count still includes the table beyond the limit; only the search for keys is cut off.
    EXPECT_EQ(info.tables, 4097);
    EXPECT_FALSE(info.capabilities.inspectionComplete);
    // A key in an unread table cannot be ruled out, so the answer is unknown instead of false.
    EXPECT_EQ(info.capabilities.hasForeignKeys, std::nullopt);

    // t0001 is row 3, after parent and t0000, so its key is seen. One key found settles the answer
    // as true, even though the inspection remains incomplete.
    test::makeDatabase(path, "ALTER TABLE t0001 ADD COLUMN p REFERENCES parent(id);");
    info = inspect(path);
    EXPECT_FALSE(info.capabilities.inspectionComplete);
    EXPECT_EQ(info.capabilities.hasForeignKeys, true);
}

TEST(DatabaseSessionTest, OversizedSchemaTextLeavesTheInspectionIncomplete) {
    test::TemporaryDatabases dbs;
    // One padding stays below 64 KiB (65,536 bytes) and two, at 130,000, exceed it. The same
    // string thus serves both the limit on one statement and the limit on the total.
    const std::string padding(65000, 'a');
    // One CREATE statement over 64 KiB is skipped; the key of the table after it is still found.
    std::string oneLarge = "CREATE TABLE a_big(x DEFAULT '" + padding + padding + "');" +
                           "CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE z(p REFERENCES parent(id));";
    DatabaseInfo info = inspect(dbs.create("large.sqlite", oneLarge.c_str()));
    EXPECT_FALSE(info.capabilities.inspectionComplete);
    EXPECT_EQ(info.capabilities.hasForeignKeys, true);

    // 65 statements of 65,000 bytes pass 4 MiB in total; the scan stops before the last table.
    std::string manyLarge = "BEGIN; CREATE TABLE parent(id INTEGER PRIMARY KEY);";
    // 64 statements hold 4,160,000 bytes of padding, still under 4 MiB (4,194,304); the 65th
    // brings it to 4,225,000. The names q100 to q164 sort after parent and before z, so the table
    // with the key comes last.
    for (int index = 0; index < 65; ++index)
        manyLarge += "CREATE TABLE q" + std::to_string(100 + index) + "(x DEFAULT '" + padding + "');";
    manyLarge += "CREATE TABLE z(p REFERENCES parent(id)); COMMIT;";
    info = inspect(dbs.create("total.sqlite", manyLarge.c_str()));
    EXPECT_FALSE(info.capabilities.inspectionComplete);
    EXPECT_EQ(info.capabilities.hasForeignKeys, std::nullopt);
}

TEST(DatabaseSessionTest, ClosedSessionRefusesWithoutOpeningAndRevokesItsPluginDatabase) {
    test::TemporaryDatabases dbs;
    const QString missing = dbs.path("missing.sqlite");
    // An open session does try the file and fails with SQLite's own error. The closed session
    // below names the same missing file, so its different error shows that it never got as far as
    // opening.
    DatabaseSession open(missing);
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(open.inspect()); }).primaryCode(), SQLITE_CANTOPEN);

    DatabaseSession session(missing);
    EXPECT_FALSE(session.pluginDatabase()->isRevoked());
    session.close().waitForFinished();
    // Closing twice is allowed, and the second future finishes as well.
    session.close().waitForFinished();
    EXPECT_TRUE(session.pluginDatabase()->isRevoked());
    const auto error = expectThrow<DatabaseError>([&] { finishedResult(session.inspect()); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.detail(), "This database session is closed.");
    EXPECT_FALSE(QFile::exists(missing));
}

// The scan statement is caught as it starts through a trace hook that every new connection gets,
// so the interrupt lands while the inspection is inside its read transaction.
class DatabaseSessionCancelTest : public ::testing::Test {
protected:
    // Static because SQLite calls the trace function without a fixture object. While it is empty,
    // traced statements pass without effect.
    static inline std::function<void()> onScan;

    // For SQLITE_TRACE_STMT the last argument is the statement's SQL text. Comparing its first 35
    // characters, the full length of the literal, accepts the scan whatever clauses follow.
    static int trace(unsigned type, void*, void*, void* sql) {
        if (type == SQLITE_TRACE_STMT && onScan &&
            std::strncmp(static_cast<const char*>(sql), "SELECT name, sql FROM sqlite_schema", 35) == 0)
            onScan();
        return 0;
    }
    // SQLite runs this for each connection as it opens. Returning SQLITE_OK lets the opening go
    // on.
    static int installTrace(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, nullptr);
        return SQLITE_OK;
    }

    void SetUp() override {
        // The database is created before the hook is registered, so the connection that builds it
        // is not traced.
        path = dbs.create("cancel.sqlite", "CREATE TABLE a(x); CREATE TABLE b(y); CREATE TABLE c(z);");
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&installTrace));
    }
    void TearDown() override {
        // The registration holds for the whole process and would otherwise reach the connections
        // of later tests. `onScan` is cleared too, as it refers to locals of a test that has
        // ended.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&installTrace));
        onScan = nullptr;
    }

    test::TemporaryDatabases dbs;
    QString path;
};

TEST_F(DatabaseSessionCancelTest, CancellationHandleInterruptsTheScanWithCode9) {
    DatabaseSession session(path);
    onScan = [&] { session.cancellation()->cancel(); };
    // 9 is SQLITE_INTERRUPT. With no token cancelled, the interrupt surfaces as a database error.
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(session.inspect()); }).primaryCode(), 9);

    // The interrupt is not remembered: the next inspection runs normally.
    onScan = nullptr;
    EXPECT_EQ(finishedResult(session.inspect()).tables, 3);
}

TEST_F(DatabaseSessionCancelTest, CancelledTaskWinsOverTheInterruptItCaused) {
    DatabaseSession session(path);
    CancellationToken token;
    // The token is cancelled before the interrupt, so it is already set when the scan fails. The
    // caller then gets Cancelled instead of a DatabaseError with code 9.
    onScan = [&] {
        token.cancel();
        session.cancellation()->cancel();
    };
    expectThrow<Cancelled>([&] { finishedResult(session.inspect(token)); });
}

// MARK: - Virtual table module

TEST(VirtualModuleTest, ReadsTheModuleOfCreateVirtualTableStatements) {
    // The module is expected in lower case and without its quotes, and a doubled quote inside them
    // becomes one. nullopt stands for a statement that is not understood, including one with a
    // quoted schema name. Some literals are split after \xBF because a following C or f would be
    // read as part of the hex escape.
    const struct {
        const char* sql;
        std::optional<QString> module;
    } cases[] = {
        {"CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts5(body)", QStringLiteral("fts5")},
        {"create virtual table boxes using RTREE(id, a, b)", QStringLiteral("rtree")},
        {"CREATE VIRTUAL TABLE docs USING fts4", QStringLiteral("fts4")},
        {"CREATE/* a */VIRTUAL -- b\n TABLE\tdocs\nUSING fts3 (x)", QStringLiteral("fts3")},
        {"CREATE VIRTUAL TABLE \"we\"\"ird\" USING \"fts5\"(x)", QStringLiteral("fts5")},
        {"CREATE VIRTUAL TABLE 'it''s' USING `my``mod`", QStringLiteral("my`mod")},
        {"CREATE VIRTUAL TABLE [odd name] USING fts5(x)", QStringLiteral("fts5")},
        {"CREATE VIRTUAL TABLE main.docs USING fts5(x)", QStringLiteral("fts5")},
        // SQLite reads U+FEFF where a token starts as white space.
        {"\xEF\xBB\xBF" "CREATE \xEF\xBB\xBFVIRTUAL TABLE docs USING \xEF\xBB\xBF" "fts5(x)", QStringLiteral("fts5")},
        {"CREATE VIRTUAL TABLE IF NOT EXISTS main.docs USING fts5", QStringLiteral("fts5")},
        {"CREATE VIRTUAL TABLE \"main\".\"docs\" USING fts5(x)", std::nullopt},
        {"CREATE VIRTUAL TABLE docs - USING fts5(x)", std::nullopt},
        {"CREATE VIRTUAL TABLE docs / USING fts5(x)", std::nullopt},
        {"CREATE VIRTUAL", std::nullopt},
        {"CREATE TABLE docs(x)", std::nullopt},
        {"CREATE VIRTUAL TABLE docs USING", std::nullopt},
        {"CREATE VIRTUAL TABLE docs(x) USING fts5", std::nullopt},
        {"CREATE VIRTUAL TABLE docs AS fts5(x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(DatabaseSession::virtualModule(QString::fromUtf8(entry.sql)), entry.module) << entry.sql;
}

// MARK: - File observation

TEST(FileObservationTest, TellsPresentMissingAndUnavailableApart) {
    QTemporaryDir folder;
    const QString file = folder.filePath("file");
    writeFile(file, "12345");
    ASSERT_TRUE(QFile::link(file, folder.filePath("link")));
    // The target is never created, so this link leads nowhere.
    ASSERT_TRUE(QFile::link(folder.filePath("nowhere"), folder.filePath("dangling")));

    EXPECT_EQ(FileObservation::read(file), FileObservation::present(5));
    // Links are followed: the size is the target's 5 bytes, not that of the link. A link without a
    // target therefore counts as missing below.
    EXPECT_EQ(FileObservation::read(folder.filePath("link")), FileObservation::present(5));
    EXPECT_EQ(FileObservation::read(folder.filePath("absent")), FileObservation::missing());
    EXPECT_EQ(FileObservation::read(folder.filePath("dangling")), FileObservation::missing());
    EXPECT_EQ(FileObservation::read(file + "/child"), FileObservation::missing()); // ENOTDIR
    EXPECT_NE(FileObservation::present(5), FileObservation::present(6));
    // A link to itself never resolves, so nothing can be said about a file behind it. That is why
    // it is unavailable and not missing.
    ASSERT_TRUE(QFile::link(folder.filePath("loop"), folder.filePath("loop")));
    EXPECT_EQ(FileObservation::read(folder.filePath("loop")), FileObservation::unavailable()); // ELOOP
}

TEST(FileObservationTest, UnreadableFolderMakesItsFilesUnavailable) {
    QTemporaryDir folder;
    const QString locked = folder.filePath("locked");
    ASSERT_TRUE(QDir().mkdir(locked));
    writeFile(locked + "/inside", "x");
    // Root is not held back by permission bits and would still see the file, so the check runs as
    // an ordinary user.
    test::asUnprivilegedUser(folder.path(), [&] {
        // Without search permission on the folder, the system does not tell whether `inside`
        // exists, so missing would be a wrong answer.
        ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
        EXPECT_EQ(FileObservation::read(locked + "/inside"), FileObservation::unavailable());
        // The permissions are given back so that the temporary folder can be removed with its
        // contents. A failed EXPECT does not return, so this line is still reached after one.
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });
}
