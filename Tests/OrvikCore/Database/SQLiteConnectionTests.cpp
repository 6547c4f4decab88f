/*
 * Runs SQLiteConnection and DatabaseError against real database files, so SQLite itself supplies
 * most of the codes and messages being compared. The fixture gives each test a fresh temporary
 * folder, and its helpers open a file writable or read-only and read back one value. Most tests
 * build a schema through a writable connection, provoke a success or a failure, then query again
 * to prove what the file holds. Two tests work in the snapshot store and delete it at the end, and
 * one changes the process's current folder and restores it. Two tests need no file: they check
 * open flags and error sentences from tables.
 */
#include "OrvikCore/Database/SQLiteConnection.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

using namespace orvik;
using test::expectThrow;

namespace {

// A new fixture object is built for each test, so tests share no database file through this folder
// and may reuse the same file names.
class SQLiteConnectionTest : public ::testing::Test {
protected:
    QString path(const QString& name = QStringLiteral("test.sqlite")) const { return folder.filePath(name); }

    // Creates the file when it is missing, so tests call this first and open the same path
    // read-only afterwards. The write-protected folder stays at its default, which is why opens
    // inside the snapshot store fail through this helper.
    std::shared_ptr<SQLiteConnection> writable(const QString& file) {
        SQLiteConnection::Options options;
        options.readOnly = false;
        options.create = true;
        return SQLiteConnection::open(file, options);
    }

    // Leaves the mode to the defaults of Options: read-only, without creating a missing file. A
    // handle, if given, lets another thread interrupt the connection.
    std::shared_ptr<SQLiteConnection> readOnly(const QString& file, std::shared_ptr<CancellationHandle> handle = {}) {
        SQLiteConnection::Options options;
        options.cancellation = std::move(handle);
        return SQLiteConnection::open(file, options);
    }

    // Reads the first column of the first row and drops the statement on return, so no open read
    // is left to hold a lock. With full set, a long text or a blob comes back with its content
    // instead of a placeholder that carries only its length.
    static SQLiteValue scalar(const std::shared_ptr<SQLiteConnection>& connection, const char* sql,
                              const QList<SQLiteValue>& values = {}, bool full = true) {
        auto statement = connection->prepare(QByteArray(sql), values);
        EXPECT_TRUE(statement.step());
        return statement.value(0, full);
    }

    // Removes the folder and everything in it when the fixture is destroyed, after the connections
    // local to the test body have closed.
    QTemporaryDir folder;
};

} // namespace

TEST(SQLiteConnectionFlags, MatchTheOpenersTable) {
    struct Case {
        bool readOnly, create, uri;
        int flags;
    };
    // Create adds 0x4 only to a writable open: 0x10002 becomes 0x10006, while read-only stays at
    // 0x10001 with or without it. Uri adds 0x40 in both modes, so writable, create and uri
    // together give 0x10046.
    const Case cases[] = {
        {true, false, false, 0x10001}, {true, true, false, 0x10001},  {true, false, true, 0x10041},
        {false, false, false, 0x10002}, {false, true, false, 0x10006}, {false, false, true, 0x10042},
        {false, true, true, 0x10046},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SQLiteConnection::openFlags(c.readOnly, c.create, c.uri), c.flags)
            << c.readOnly << c.create << c.uri;
}

TEST_F(SQLiteConnectionTest, OpenSequenceSetsForeignKeysBusyTimeoutAndQueryOnly) {
    auto db = writable(path());
    db->execute(QByteArrayLiteral("CREATE TABLE parent(id INTEGER PRIMARY KEY)"));
    db->execute(QByteArrayLiteral("CREATE TABLE child(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id))"));
    db->execute(QByteArrayLiteral("INSERT INTO parent VALUES (1)"));
    db->execute(QByteArrayLiteral("INSERT INTO child VALUES (1, 1)"));
    // These settings belong to a connection and are not stored in the file, so they are checked
    // again on the read-only connection below.
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), SQLiteValue::integer(1));
    EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), SQLiteValue::integer(1200));
    EXPECT_EQ(scalar(db, "PRAGMA query_only"), SQLiteValue::integer(0));
    EXPECT_FALSE(db->readOnly());

    // Foreign keys are enforced, and codes are extended (787 is the foreign-key constraint code).
    auto fk = expectThrow<DatabaseError>([&] { db->execute(QByteArrayLiteral("DELETE FROM parent")); });
    // code() keeps the extended value while primaryCode() is its low byte: 787 is 3 * 256 + 19,
    // and 19 is SQLITE_CONSTRAINT.
    EXPECT_EQ(fk.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_TRUE(fk.errorDescription().startsWith(QStringLiteral("That change violates a database constraint. ")));

    // The writable connection is still open here. Its statements have each committed on their own,
    // so the second connection sees the tables.
    auto ro = readOnly(path());
    EXPECT_TRUE(ro->readOnly());
    EXPECT_EQ(scalar(ro, "PRAGMA query_only"), SQLiteValue::integer(1));
    EXPECT_EQ(scalar(ro, "PRAGMA foreign_keys"), SQLiteValue::integer(1));
    auto refused = expectThrow<DatabaseError>([&] { ro->execute(QByteArrayLiteral("INSERT INTO parent VALUES (2)")); });
    EXPECT_EQ(refused.primaryCode(), SQLITE_READONLY);
    EXPECT_TRUE(refused.errorDescription().startsWith(
        QStringLiteral("This database is currently read-only. Unlock Orvik to make changes. ")));
}

TEST_F(SQLiteConnectionTest, OpenFailuresCarrySQLiteCodes) {
    auto missing = expectThrow<DatabaseError>([&] { readOnly(path(QStringLiteral("missing.sqlite"))); });
    EXPECT_EQ(missing.primaryCode(), SQLITE_CANTOPEN);
    // A failed read-only open must not leave an empty file behind, since SQLite would accept that
    // as a valid empty database the next time.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("missing.sqlite"))));

    QFile notADatabase(path(QStringLiteral("text.sqlite")));
    ASSERT_TRUE(notADatabase.open(QIODevice::WriteOnly));
    // A full page of bytes without the SQLite header. An empty file would not do, because SQLite
    // treats it as a new database.
    notADatabase.write(QByteArray(4096, 'x'));
    notADatabase.close();
    // SQLite may not read the header until the first statement, so the open and a query share one
    // lambda and the error may come from either.
    auto garbage = expectThrow<DatabaseError>([&] {
        auto db = readOnly(notADatabase.fileName());
        db->execute(QByteArrayLiteral("SELECT * FROM sqlite_schema"));
    });
    EXPECT_EQ(garbage.primaryCode(), SQLITE_NOTADB);
}

TEST_F(SQLiteConnectionTest, RefusesPathsThatAreNotRegularFiles) {
    // Opening a pipe for reading normally waits for a writer, so the file type has to be checked
    // before the open or this test could hang.
    const QString fifo = path(QStringLiteral("pipe.sqlite"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A pipe and a folder are each tried in both modes. Both already exist, so the create option
    // of the writable open must not get round the check.
    for (const QString& target : {fifo, folder.path()}) {
        for (bool ro : {true, false}) {
            auto error = expectThrow<DatabaseError>([&] { ro ? readOnly(target) : writable(target); });
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.detail(), QStringLiteral("This is not a regular file."));
        }
    }
}

TEST_F(SQLiteConnectionTest, WritableOpensInsideTheSnapshotStoreAreRefused) {
    const QString store = SnapshotService::defaultRoot();
    ASSERT_TRUE(QDir().mkpath(store + QStringLiteral("/db/snap")));
    const QString inside = store + QStringLiteral("/db/snap/database.sqlite");
    // A run that stopped before its cleanup may have left this file, and CREATE TABLE t would then
    // fail because the table exists.
    QFile::remove(inside);
    SQLiteConnection::Options capture;
    capture.readOnly = false;
    capture.create = true;
    // Clearing the protected folder lifts the refusal for this one open, which is how a database
    // can be written inside the store at all. The connection is a temporary and closes at the end
    // of the statement that uses it.
    capture.writeProtectedFolder.reset();
    SQLiteConnection::open(inside, capture)->execute(QByteArrayLiteral("CREATE TABLE t(x)"));

    auto refused = expectThrow<DatabaseError>([&] { writable(inside); });
    // Code 8 is SQLITE_READONLY, so the refusal gets the same opening sentence as a write that
    // SQLite itself rejects, followed by its own detail.
    EXPECT_EQ(refused.code(), 8);
    EXPECT_EQ(refused.detail(), QStringLiteral("Historical snapshots cannot be modified."));
    EXPECT_EQ(refused.errorDescription(), QStringLiteral("This database is currently read-only. Unlock Orvik to make "
                                                         "changes. Historical snapshots cannot be modified."));
    // Only writing is refused: the same path opens through the default read-only options.
    EXPECT_NO_THROW(readOnly(inside));
    QDir(store).removeRecursively();
}

// Every connection refuses what ordinary SQL could use to crash the process or corrupt the file:
// tokenizer addresses, switching the journal off, setting the schema cookie, writing shadow tables.
TEST_F(SQLiteConnectionTest, EveryConnectionRefusesAddressesAndCorruptingSQL) {
    auto db = writable(path());
    // An fts4 table keeps its data in ordinary shadow tables such as docs_content, which the last
    // checks try to write directly.
    db->execute(QByteArrayLiteral("CREATE VIRTUAL TABLE docs USING fts4(body)"));
    db->execute(QByteArrayLiteral("INSERT INTO docs VALUES ('alpha')"));
    for (const auto& connection : {db, readOnly(path())}) {
        SCOPED_TRACE(connection->readOnly() ? "read-only" : "writable");
        int tokenizer = -1;
        int defensive = -1;
        // A negative argument asks sqlite3_db_config for the current setting without changing it.
        // The outputs start at -1, so a call that fails to fill them cannot pass for off or on.
        sqlite3_db_config(connection->db(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, -1, &tokenizer);
        sqlite3_db_config(connection->db(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
        EXPECT_EQ(tokenizer, 0);
        EXPECT_EQ(defensive, 1);
        // No address comes out, and none goes in.
        EXPECT_EQ(scalar(connection, "SELECT fts3_tokenizer('simple')"), SQLiteValue::null());
        // The blob is 8 bytes long, the size of a pointer on a 64-bit platform, so its length
        // alone would not get it rejected there.
        const auto refused = expectThrow<DatabaseError>(
            [&] { connection->execute(QByteArrayLiteral("SELECT fts3_tokenizer('simple', x'4141414141414141')")); });
        EXPECT_TRUE(refused.detail().startsWith(QStringLiteral("fts3tokenize disabled"))) << refused.detail().toStdString();
        // Full-text search itself must keep working with the tokenizer function disabled, on both
        // connections.
        EXPECT_EQ(scalar(connection, "SELECT count(*) FROM docs WHERE docs MATCH 'alpha'"), SQLiteValue::integer(1));
    }
    // The journal stays on, so a rollback still undoes.
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode = OFF"), SQLiteValue::text("delete"));
    const SQLiteValue version = scalar(db, "PRAGMA schema_version");
    // This write is also ignored without an error, so only comparing the value before and after
    // shows that it had no effect.
    db->execute(QByteArrayLiteral("PRAGMA schema_version = 1000"));
    EXPECT_EQ(scalar(db, "PRAGMA schema_version"), version);
    const auto shadow = expectThrow<DatabaseError>(
        [&] { db->execute(QByteArrayLiteral("INSERT INTO docs_content VALUES (9, 'stray')")); });
    EXPECT_TRUE(shadow.detail().startsWith(QStringLiteral("table docs_content may not be modified")));
    // The single row belongs to 'alpha', which was inserted through the virtual table. The stray
    // row never arrived.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM docs_content"), SQLiteValue::integer(1));
}

// SQLite reads a name that starts with "file:" as a URI. A relative name is a file in the current
// folder, whatever its spelling: never a neighbour named in the URI, never a pipe, never a path
// that escapes the snapshot-store check.
TEST_F(SQLiteConnectionTest, RelativeNamesStartingWithFileAreFiles) {
    // The current folder belongs to the whole process. It is recorded when this object is built,
    // before setCurrent below, and the destructor puts it back even when an ASSERT leaves the test
    // early.
    struct RestoreFolder {
        QString folder = QDir::currentPath();
        ~RestoreFolder() { QDir::setCurrent(folder); }
    } restore;
    // Both files are created through absolute paths, which do not start with "file:". Each holds a
    // differently named table, so the table list shows which of the two a later open reached.
    writable(path(QStringLiteral("a.sqlite")))->execute(QByteArrayLiteral("CREATE TABLE in_a(x)"));
    writable(path(QStringLiteral("file:a.sqlite")))->execute(QByteArrayLiteral("CREATE TABLE in_file_a(x)"));
    const QString store = SnapshotService::defaultRoot();
    ASSERT_TRUE(QDir().mkpath(store + QStringLiteral("/db/snap")));
    const QString inside = store + QStringLiteral("/db/snap/database.sqlite");
    QFile::remove(inside);
    SQLiteConnection::Options capture;
    capture.readOnly = false;
    capture.create = true;
    capture.writeProtectedFolder.reset();
    SQLiteConnection::open(inside, capture)->execute(QByteArrayLiteral("CREATE TABLE t(x)"));
    ASSERT_TRUE(QDir::setCurrent(folder.path()));

    EXPECT_EQ(scalar(readOnly(QStringLiteral("file:a.sqlite")), "SELECT group_concat(name) FROM sqlite_schema"),
              SQLiteValue::text("in_file_a"));
    EXPECT_EQ(scalar(writable(QStringLiteral("file:a.sqlite")), "SELECT group_concat(name) FROM sqlite_schema"),
              SQLiteValue::text("in_file_a"));
    // No file has this literal name, so the open fails. Read as a URI, the name would drop the
    // query part and open a.sqlite successfully.
    const auto query = expectThrow<DatabaseError>([&] { readOnly(QStringLiteral("file:a.sqlite?mode=ro")); });
    EXPECT_EQ(query.primaryCode(), SQLITE_CANTOPEN);
    // As a plain relative name this points into a folder called "file:", which does not exist
    // here. As a URI it would reach the database in the store without looking like a path inside
    // it.
    EXPECT_THROW(writable(QStringLiteral("file:") + inside)->execute(QByteArrayLiteral("CREATE TABLE intruder(x)")),
                 DatabaseError);
    // The store's database still holds only t, so the refused open created no table there.
    EXPECT_EQ(scalar(readOnly(inside), "SELECT group_concat(name) FROM sqlite_schema"), SQLiteValue::text("t"));
    QDir(store).removeRecursively();
}

TEST_F(SQLiteConnectionTest, ValuesBindAndReadAtTheInlineLimit) {
    auto db = writable(path());
    db->execute(QByteArrayLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
    // These two lengths sit on either side of the inline limit: 65536 bytes of text are returned
    // by a short read and 65537 are not.
    const QByteArray atLimit(65536, 'a');
    const QByteArray overLimit(65537, 'b');
    // Column v has no declared type, so SQLite stores each value in the class it was bound with.
    // The list index becomes the row id that the cases below look up.
    const QList<SQLiteValue> stored = {
        SQLiteValue::integer(std::numeric_limits<std::int64_t>::min()),
        SQLiteValue::real(-0.5),
        SQLiteValue::text(atLimit),
        SQLiteValue::text(overLimit),
        SQLiteValue::blob(QByteArray("\x00\x01\x02", 3)),
        SQLiteValue::blob(QByteArray()),
        SQLiteValue::null(),
        SQLiteValue::text(QByteArray()),
    };
    for (qsizetype i = 0; i < stored.size(); ++i)
        db->execute(QByteArrayLiteral("INSERT INTO t VALUES (?, ?)"), {SQLiteValue::integer(i), stored[i]});

    struct Case {
        int id;
        SQLiteValue shortRead;
        SQLiteValue fullRead;
        const char* type;
    };
    // Text is deferred only above the limit, but a short read defers a blob of whatever size: 3
    // bytes give largeBlob(3) and 0 bytes give largeBlob(0). A full read returns the stored value
    // in each case.
    const Case cases[] = {
        {0, stored[0], stored[0], "integer"},
        {1, stored[1], stored[1], "real"},
        {2, stored[2], stored[2], "text"},
        {3, SQLiteValue::largeText(65537), stored[3], "text"},
        {4, SQLiteValue::largeBlob(3), stored[4], "blob"},
        {5, SQLiteValue::largeBlob(0), SQLiteValue::blob(QByteArray()), "blob"}, // stays a zero-length BLOB
        {6, SQLiteValue::null(), SQLiteValue::null(), "null"},
        {7, SQLiteValue::text(QByteArray()), SQLiteValue::text(QByteArray()), "text"},
    };
    for (const Case& c : cases) {
        auto statement = db->prepare(QByteArrayLiteral("SELECT v, typeof(v) FROM t WHERE id = ?"), {SQLiteValue::integer(c.id)});
        ASSERT_TRUE(statement.step());
        EXPECT_EQ(statement.value(0), c.shortRead) << c.id;
        EXPECT_EQ(statement.value(0, true), c.fullRead) << c.id;
        // SQLite's own typeof tells an empty blob or an empty text from NULL, which a comparison
        // of bytes alone could miss.
        EXPECT_EQ(statement.value(1).bytes(), QByteArray(c.type)) << c.id;
        EXPECT_FALSE(statement.step());
    }
    auto statement = db->prepare(QByteArrayLiteral("SELECT id AS k, v FROM t ORDER BY id LIMIT 1"));
    // Names follow the aliases in the statement and are available before the first step, while
    // values need a row.
    EXPECT_EQ(statement.names(), QStringList({QStringLiteral("k"), QStringLiteral("v")}));
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.row(), QList<SQLiteValue>({SQLiteValue::integer(0), stored[0]}));
}

TEST_F(SQLiteConnectionTest, BindRefusesDeferredValuesAndWrongCounts) {
    auto db = writable(path());
    db->execute(QByteArrayLiteral("CREATE TABLE t(a, b)"));
    // A deferred value knows only its length. Binding one would replace the real content in the
    // database with something else, so prepare refuses it.
    for (const SQLiteValue& deferred : {SQLiteValue::largeText(70000), SQLiteValue::largeBlob(5)}) {
        auto error = expectThrow<DatabaseError>(
            [&] { db->prepare(QByteArrayLiteral("INSERT INTO t VALUES (?, ?)"), {SQLiteValue::integer(1), deferred}); });
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), QStringLiteral("Open the full value before editing it."));
    }
    // One value too few and one too many. SQLite would treat an unbound parameter as NULL, so
    // without the count check the short list would insert a row quietly.
    for (const QList<SQLiteValue>& values : {QList<SQLiteValue>{SQLiteValue::integer(1)},
                                              QList<SQLiteValue>{SQLiteValue::integer(1), SQLiteValue::integer(2),
                                                                 SQLiteValue::integer(3)}}) {
        auto error = expectThrow<DatabaseError>([&] { db->prepare(QByteArrayLiteral("INSERT INTO t VALUES (?, ?)"), values); });
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), QStringLiteral("Incorrect parameter count"));
    }
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), SQLiteValue::integer(0));
}

TEST_F(SQLiteConnectionTest, InvalidUtf8ReadsWithReplacementCharacters) {
    auto db = writable(path());
    // Byte 61 is "a" and 62 is "b". The byte ff is never valid in UTF-8, and c3 begins a two-byte
    // sequence that ends too soon, so each of those two becomes one replacement character.
    auto value = scalar(db, "SELECT CAST(x'61ff62c3' AS TEXT)");
    EXPECT_EQ(value.textValue(), QStringLiteral("a\uFFFDb\uFFFD"));
    // Valid sequences of two and four bytes must come back byte for byte.
    EXPECT_EQ(scalar(db, "SELECT 'h\xC3\xA9llo \xF0\x9F\x98\x80'").bytes(), QByteArray("h\xC3\xA9llo \xF0\x9F\x98\x80"));
}

TEST_F(SQLiteConnectionTest, StatementFailuresCarryCodesAndSQLText) {
    auto db = writable(path());
    auto failed = expectThrow<DatabaseError>([&] { db->execute(QByteArrayLiteral("SELECT * FROM nowhere")); });
    EXPECT_EQ(failed.code(), SQLITE_ERROR);
    // execute() appends the statement in brackets after SQLite's message. prepare() reports the
    // bare message, as the check further down shows.
    EXPECT_TRUE(failed.detail().endsWith(QStringLiteral(" [SELECT * FROM nowhere]"))) << failed.detail().toStdString();
    EXPECT_TRUE(failed.detail().startsWith(QStringLiteral("no such table: nowhere")));
    // An alert leaves the statement out, also after a prefix was put before the detail.
    EXPECT_EQ(failed.errorDescription(StatementText::omitted), QStringLiteral("no such table: nowhere"));
    // prefixed() has to keep track of where the statement part begins, or omitting it would no
    // longer work on the longer detail.
    EXPECT_EQ(failed.prefixed(QStringLiteral("Copying snapshot: ")).errorDescription(StatementText::omitted),
              QStringLiteral("Copying snapshot: no such table: nowhere"));

    auto prepared = expectThrow<DatabaseError>([&] { db->prepare(QByteArrayLiteral("SELECT * FROM nowhere")); });
    EXPECT_EQ(prepared.detail(), QStringLiteral("no such table: nowhere"));

    // SQLite compiles a text without a statement successfully but returns no statement, so the
    // error is raised with code 0, SQLITE_OK.
    auto empty = expectThrow<DatabaseError>([&] { db->prepare(QByteArrayLiteral("  -- only a comment")); });
    EXPECT_EQ(empty.code(), 0);

    // Only the first statement of a text runs.
    db->execute(QByteArrayLiteral("CREATE TABLE a(x); CREATE TABLE b(x)"));
    // One schema entry means that only table a was created and the rest of the text was dropped.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema"), SQLiteValue::integer(1));
}

// SQLite would read a statement only up to a NUL and drop the rest: every statement the program
// prepares is refused with one, so no text is ever cut short without a word.
TEST_F(SQLiteConnectionTest, StatementTextHoldingANulIsRefused) {
    auto db = writable(path());
    const QString sentence = QStringLiteral("The SQL text contains a NUL character. Remove it to run the statement.");
    // The size is passed because a constructor given only the pointer would stop at the NUL. The
    // part before it has 17 bytes, the NUL is one and the rest has 14, which makes 32. Those first
    // 17 bytes are a complete statement that would create an ordinary table.
    const QByteArray cut("CREATE TABLE a(x)\0 WITHOUT ROWID", 32);
    ASSERT_EQ(cut.size(), 32);
    const auto prepared = expectThrow<DatabaseError>([&] { db->prepare(cut); });
    EXPECT_EQ(prepared.code(), 1);
    EXPECT_EQ(prepared.detail(), sentence);
    // The QString overload must refuse the text as well. The statement is omitted from the
    // description because execute() may append it to the detail.
    const auto executed = expectThrow<DatabaseError>([&] { db->execute(QString::fromUtf8(cut)); });
    EXPECT_EQ(executed.errorDescription(StatementText::omitted), sentence);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema"), SQLiteValue::integer(0));
    // Bound text keeps its NUL as data.
    EXPECT_EQ(scalar(db, "SELECT length(CAST(? AS BLOB))", {SQLiteValue::text(QByteArray("a\0b", 3))}),
              SQLiteValue::integer(3));
}

TEST_F(SQLiteConnectionTest, TransactionsCommitOrRollBackWhole) {
    auto db = writable(path());
    db->execute(QByteArrayLiteral("CREATE TABLE t(x UNIQUE)"));
    // transaction() hands back what its body returns, here 5, after the commit.
    EXPECT_EQ(db->transaction([&] {
        db->execute(QByteArrayLiteral("INSERT INTO t VALUES (1)"));
        return 5;
    }),
              5);
    // The row 2 goes in first, then the second 1 breaks the UNIQUE column. The count stays at 1,
    // so the valid insert was undone with the failed one.
    auto failed = expectThrow<DatabaseError>([&] {
        db->transaction([&] {
            db->execute(QByteArrayLiteral("INSERT INTO t VALUES (2)"));
            db->execute(QByteArrayLiteral("INSERT INTO t VALUES (1)"));
        });
    });
    EXPECT_EQ(failed.primaryCode(), SQLITE_CONSTRAINT);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), SQLiteValue::integer(1));

    CancellationToken token;
    // The transaction is not given the token: it finds it through this scope, which stays active
    // until the test ends.
    CancellationToken::Scope scope(token);
    EXPECT_THROW(db->transaction([&] {
        db->execute(QByteArrayLiteral("INSERT INTO t VALUES (3)"));
        token.cancel(); // cancelled while the body runs: nothing is committed
    }),
                 Cancelled);
    // The token is still cancelled, so transaction() must throw before it calls the body. Running
    // the body would report a failure.
    EXPECT_THROW(db->transaction([&] { ADD_FAILURE() << "a cancelled task begins nothing"; }), Cancelled);
    // SQLite is in autocommit mode only when no transaction is open, so neither cancelled call
    // left one behind.
    EXPECT_TRUE(sqlite3_get_autocommit(db->db()));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), SQLiteValue::integer(1));
}

namespace {
// The recursion has no end condition and count(*) yields no row before it finishes, so a single
// step runs until something interrupts it.
const QByteArray endlessQuery = QByteArrayLiteral(
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c");
}

TEST_F(SQLiteConnectionTest, ProgressDeadlineStopsARecursiveQuery) {
    auto db = writable(path());
    for (auto clock : {ProgressDeadline::Clock::Uptime, ProgressDeadline::Clock::Wall}) {
        // Declared inside the loop so that each deadline is destroyed before the next one is set
        // on the same connection.
        ProgressDeadline deadline(db, 1000, 0.05, clock);
        auto stopped = expectThrow<DatabaseError>([&] { db->execute(endlessQuery); });
        // A passed deadline looks to callers like a cancellation: the code is SQLITE_INTERRUPT and
        // the description is just "Cancelled". passed() is what tells the two apart.
        EXPECT_EQ(stopped.code(), SQLITE_INTERRUPT);
        EXPECT_TRUE(stopped.isCancellation());
        EXPECT_EQ(stopped.errorDescription(), QStringLiteral("Cancelled"));
        EXPECT_TRUE(deadline.passed());
    }
    // The handler is gone with its deadline.
    EXPECT_EQ(scalar(db, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100000) "
                         "SELECT count(*) FROM c"),
              SQLiteValue::integer(100000));
}

TEST_F(SQLiteConnectionTest, CancelInterruptsTheRegisteredConnectionOnly) {
    // Creates the file and closes it again, since the read-only opens below do not create one.
    writable(path())->execute(QByteArrayLiteral("CREATE TABLE t(x)"));
    auto handle = std::make_shared<CancellationHandle>();
    auto older = readOnly(path(), handle);
    // Opening with the same handle registers this connection in place of the older one.
    auto newer = readOnly(path(), handle);
    older.reset(); // an old connection closing late must not unregister the newer one
    ASSERT_TRUE(handle->isRegistered(newer->db())); // or the cancel below would never end the query

    {
        // An interrupt reaches only a running statement, so keep sending it until the query ends.
        std::atomic<bool> ended{false};
        std::thread canceller([handle, &ended] {
            while (!ended.load()) {
                handle->cancel();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Stops and joins the thread on every way out of the block, because destroying a
        // std::thread that is still joinable ends the process. It is declared after the thread and
        // the flag, so it runs before either is destroyed.
        const auto stopCancelling = qScopeGuard([&] {
            ended = true;
            canceller.join();
        });
        auto stopped = expectThrow<DatabaseError>([&] { newer->execute(endlessQuery); });
        EXPECT_TRUE(stopped.isCancellation());
    }

    newer.reset();
    // Closing the registered connection empties the handle, and an empty handle must not count a
    // null pointer as a match.
    EXPECT_FALSE(handle->isRegistered(nullptr));
    handle->cancel(); // nothing registered: does nothing
}

TEST(DatabaseErrorDescription, FollowsThePrimaryCode) {
    const QString detail = QStringLiteral("Detail.");
    struct Case {
        int code;
        QString text;
    };
    const QString busy = QStringLiteral("Another connection is holding a database lock. Wait for its transaction to finish, then try again. Detail.");
    // An extended code falls back to its low byte: 517 is 2 * 256 + 5 and reads like 5, 262 is 256
    // + 6, and 2067 is 8 * 256 + 19. The exception is 1032, which is 4 * 256 + 8 but has its own
    // sentence instead of the read-only one. Codes 9, 11, 26 and 1032 leave the detail out, while
    // 1 and 14 show nothing else.
    const Case cases[] = {
        {5, busy},
        {517, busy},
        {6, busy},
        {262, busy},
        {8, QStringLiteral("This database is currently read-only. Unlock Orvik to make changes. Detail.")},
        {9, QStringLiteral("Cancelled")},
        {11, QStringLiteral("SQLite detected damage in this database. Restore a known-good backup or recover a separate copy. Orvik does not automatically repair databases.")},
        {19, QStringLiteral("That change violates a database constraint. Detail.")},
        {2067, QStringLiteral("That change violates a database constraint. Detail.")},
        {26, QStringLiteral("SQLite cannot recognize this file. It may not be a SQLite database, may be encrypted, or may have a damaged header. Encrypted databases are not supported.")},
        {1, detail},
        {14, detail},
        // A write to a file that was moved or replaced since the connection opened it.
        {1032, QStringLiteral("Database file moved, removed or replaced. Reopen to continue.")},
    };
    for (const Case& c : cases) {
        DatabaseError error(detail, c.code);
        EXPECT_EQ(error.errorDescription(), c.text) << c.code;
        EXPECT_EQ(error.isCancellation(), c.code == 9) << c.code;
    }
    // 9 | 256 is 265, an extended code whose low byte is still 9, so the cancellation test must
    // not compare the whole code.
    EXPECT_TRUE(DatabaseError(detail, 9 | 256).isCancellation());
    // A detail the fixed sentence already says is not said twice.
    EXPECT_EQ(DatabaseError(QStringLiteral("Unlock Orvik to make changes."), 8).errorDescription(),
              QStringLiteral("This database is currently read-only. Unlock Orvik to make changes."));
}

// SQLite's message of a constraint failure keeps its words; each name it quotes from the schema (a
// table, a column, an index, a CHECK constraint's name or text) stands in an isolate of its own,
// so a direction override in one cannot turn the words after it around.
TEST_F(SQLiteConnectionTest, AConstraintFailureIsolatesTheNamesSQLiteQuotes) {
    const QString name = QStringLiteral("abc\u202Edef");
    const auto connection = writable(path());
    // One name serves as table, column and constraint, so the override can appear in each place of
    // a message. The CHECK on the column has no name and is reported by its text, the one on d by
    // its name.
    connection->execute(QStringLiteral("CREATE TABLE \"%1\"(id INTEGER PRIMARY KEY, \"%1\" TEXT NOT NULL CHECK(length(\"%1\") <> 3),"
                                       " b, c CHECK(c > 0), d, e, CONSTRAINT \"%1\" CHECK(d <> 'x'), UNIQUE(\"%1\", b))")
                            .arg(name));
    connection->execute(QStringLiteral("CREATE UNIQUE INDEX \"%1 ix\" ON \"%1\"(lower(e))").arg(name));
    // A STRICT table refuses a value of the wrong type as a constraint failure, with a message
    // that quotes the table and the column.
    connection->execute(QStringLiteral("CREATE TABLE \"s\u202Et\"(\"%1\" INTEGER) STRICT").arg(name));
    connection->execute(QStringLiteral("CREATE TABLE kid(p REFERENCES \"%1\"(id))").arg(name));
    // The only row that goes in. Later inserts collide with its id 1, with its pair 'a' and 1, or
    // with the lowercase form of 'E'.
    connection->execute(QStringLiteral("INSERT INTO \"%1\" VALUES (1, 'a', 1, 1, 1, 'E')").arg(name));

    // The override is removed from the name, and what remains stands between U+2068 and U+2069,
    // which open and close an isolate.
    const QString isolated = QStringLiteral("\u2068abcdef\u2069");
    const QString constraint = QStringLiteral("That change violates a database constraint. ");
    const struct {
        QString sql;
        QString description;
    } cases[] = {
        {QStringLiteral("INSERT INTO \"%1\"(id, \"%1\") VALUES (1, 'z')"),
         constraint + QStringLiteral("UNIQUE constraint failed: ") + isolated + QStringLiteral(".\u2068id\u2069")},
        {QStringLiteral("INSERT INTO \"%1\"(id, \"%1\", b) VALUES (2, 'a', 1)"),
         constraint + QStringLiteral("UNIQUE constraint failed: ") + isolated + u'.' + isolated + QStringLiteral(", ") +
             isolated + QStringLiteral(".\u2068b\u2069")},
        {QStringLiteral("INSERT INTO \"%1\"(id) VALUES (3)"),
         constraint + QStringLiteral("NOT NULL constraint failed: ") + isolated + u'.' + isolated},
        {QStringLiteral("INSERT INTO \"%1\"(id, \"%1\", e) VALUES (4, 'q', 'e')"),
         constraint + QStringLiteral("UNIQUE constraint failed: index '\u2068abcdef ix\u2069'")},
        {QStringLiteral("INSERT INTO \"%1\"(id, \"%1\", c) VALUES (5, 'r', -1)"),
         constraint + QStringLiteral("CHECK constraint failed: \u2068c > 0\u2069")},
        {QStringLiteral("INSERT INTO \"%1\"(id, \"%1\", d) VALUES (6, 's', 'x')"),
         constraint + QStringLiteral("CHECK constraint failed: ") + isolated},
        {QStringLiteral("INSERT INTO \"%1\"(id, \"%1\") VALUES (7, 'yyy')"),
         constraint + QStringLiteral("CHECK constraint failed: \u2068length(\"abcdef\") <> 3\u2069")},
        {QStringLiteral("INSERT INTO \"s\u202Et\" VALUES ('abc')"),
         constraint + QStringLiteral("cannot store TEXT value in INTEGER column \u2068st\u2069.") + isolated},
        {QStringLiteral("INSERT INTO kid VALUES (99)"), constraint + QStringLiteral("FOREIGN KEY constraint failed")},
    };
    for (const auto& testCase : cases) {
        // The last two statements contain no %1, so arg() leaves their text as it is.
        const QString sql = testCase.sql.arg(name);
        SCOPED_TRACE(sql.toStdString());
        const DatabaseError error = expectThrow<DatabaseError>([&] { connection->execute(sql); });
        EXPECT_EQ(error.primaryCode(), SQLITE_CONSTRAINT);
        EXPECT_EQ(error.errorDescription(StatementText::omitted).toStdString(), testCase.description.toStdString());
        // The statement that failed follows as it was given.
        EXPECT_EQ(error.errorDescription().toStdString(),
                  (testCase.description + QStringLiteral(" [") + sql + u']').toStdString());
    }
}
