/*
 * Runs plugin write transactions against a temporary SQLite file and checks the returned row count
 * or error, the receipt, and the file itself. Most writes go through the session's public call
 * with a ticket from its write policy; host-side plans such as an allowed table, staged rows, an
 * import target or a reserved connection go straight to the engine through a probe. A refused
 * write is usually proved by an equal hash of the file before and after, a commit by reading the
 * file over a separate connection. Time comes from a clock the tests control, so deadlines, locks
 * and file changes can be made to fall at a chosen clock reading.
 */
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Support/FakeHistoryStore.h"
#include "OrvikCore/Plugins/Support/StagedSpool.h"
#include "Support/TestDatabase.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"
#include "OrvikCore/Query/QueryExecutor.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <random>

namespace orvik {

// Reaches the write engine the way the host's private callers do.
class PluginDatabaseWriteProbe {
public:
    using Request = PluginDatabase::TransactionRequest;

    // Runs the transaction on the database's own executor and waits for the result there, so the
    // reference captured by the closure stays valid for the whole run. An error inside the
    // transaction comes back to the caller as an exception.
    static PluginQueryResult transaction(PluginDatabase& database, Request request) {
        return finishedResult(database.executor_
            .run([&database, request = std::move(request)] { return database.transaction(request); }));
    }
};

} // namespace orvik

using namespace orvik;
using namespace orvik::test;

namespace {

// The tests rely on these numbers. Items 1 to 10 have qty equal to their id; parent 1 has 50
// children, parent 2 has 150 and parent 3 has none; tag 1 is referenced and tag 2 is not; big
// holds 400 positive values. Adding rows, triggers or the word replace to a table can change which
// writes are accepted.
constexpr const char* fixtureScript = R"(
    CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER NOT NULL DEFAULT 0);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
        INSERT INTO items(id, name, qty) SELECT i, 'item ' || i, i FROM n;
    CREATE TABLE "_Orvik_Meta"(k TEXT);
    CREATE TABLE locked(id INTEGER PRIMARY KEY, note TEXT DEFAULT 'replace');
    INSERT INTO locked(id) VALUES (1);
    CREATE TABLE replacing(id INTEGER PRIMARY KEY, "replace" TEXT);
    INSERT INTO replacing(id) VALUES (1);
    CREATE TABLE stamps(id INTEGER PRIMARY KEY, replaced_at TEXT);
    INSERT INTO stamps(id) VALUES (1);
    CREATE VIEW item_view AS SELECT id, name FROM items;
    CREATE TABLE audited(id INTEGER PRIMARY KEY);
    CREATE TABLE audit_log(x);
    CREATE TRIGGER audited_delete AFTER DELETE ON audited WHEN 0 BEGIN INSERT INTO audit_log VALUES (old.id); END;
    INSERT INTO audited(id) VALUES (1);
    CREATE TABLE inserted_only(id INTEGER PRIMARY KEY);
    INSERT INTO inserted_only(id) VALUES (1);
    CREATE TRIGGER inserted_only_log AFTER INSERT ON inserted_only BEGIN INSERT INTO audit_log VALUES (new.id); END;
    CREATE TABLE parent(id INTEGER PRIMARY KEY);
    CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id) ON DELETE CASCADE);
    INSERT INTO parent(id) VALUES (1), (2), (3);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
        INSERT INTO child(parent_id) SELECT CASE WHEN i <= 50 THEN 1 ELSE 2 END FROM n;
    CREATE TABLE tag(id INTEGER PRIMARY KEY);
    CREATE TABLE tagged(id INTEGER PRIMARY KEY, tag_id INTEGER REFERENCES tag(id));
    INSERT INTO tag(id) VALUES (1), (2);
    INSERT INTO tagged(tag_id) VALUES (1);
    CREATE TABLE imported(id INTEGER PRIMARY KEY, a TEXT, b INTEGER);
    CREATE TABLE big(id INTEGER PRIMARY KEY, v INTEGER);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
        INSERT INTO big(id, v) SELECT i, i FROM n;
)";

// The text is read up to its terminating NUL, so a statement that must contain a NUL character has
// to be built as a PluginMutation directly.
PluginMutation mutation(const char* sql, std::int64_t expected, QList<PluginSQLValue> parameters = {}) {
    return PluginMutation{QString::fromUtf8(sql), std::move(parameters), expected};
}

// Typed values travel as a type name plus decimal text. The text is not tied to the type here,
// which is how a refusal case can pair integer with 1.5.
PluginSQLValue integerValue(std::int64_t value) {
    return PluginSQLValue{QStringLiteral("integer"), QByteArray::number(static_cast<qlonglong>(value))};
}

// The hash covers the main database file. That is enough to detect a commit because the fixture
// file uses a rollback journal, where committed pages end up in this file. A file that cannot be
// opened gives an empty result.
QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Holds one database file and one open session for a test. The clock stands still unless a test
// moves it, so no deadline passes merely because the machine is slow.
class PluginDatabaseWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = databases.create(QStringLiteral("plugin.sqlite"), fixtureScript);
        open();
    }

    // A new session on the file, prepared and unlocked; `tick` runs on every clock reading.
    void open() {
        // The count is raised before the hook runs, and the hook runs before the time is returned.
        // A hook therefore sees 1 for the first reading, and a change it makes to the time already
        // shows in that same reading. The count is not reset when a session is opened again, so
        // tests that need a position within a later write must measure it from there.
        database = std::make_unique<PluginDatabase>(path, [this] {
            ++clockReads;
            if (tick)
                tick(clockReads);
            return now;
        });
        // Preparation has to finish before the policy is unlocked and a test starts writing. It
        // takes no clock reading, which the count-limit test depends on when it expects zero
        // readings after a refusal.
        database->prepare().waitForFinished();
        database->writePolicy()->update(true);
    }

    // Sends the statements the way a plugin command would, with the write permission alone.
    // Without a receipt from the caller each call gets a new one, so several writes in a test do
    // not run into the limit of one commit per receipt.
    PluginQueryResult write(QList<PluginMutation> statements, std::shared_ptr<PluginWriteReceipt> receipt = {}) {
        if (!receipt)
            receipt = std::make_shared<PluginWriteReceipt>();
        PluginDatabaseCall call;
        call.method = QStringLiteral("transaction");
        call.statements = std::move(statements);
        // A ticket taken here belongs to the current policy state, so an ordinary write is
        // admitted. A held ticket replaces it when a test needs approval to come before a lock or
        // a revocation.
        const std::int64_t ticket = heldTicket ? *heldTicket : database->writePolicy()->ticket();
        return finishedResult(database->handle(call, {QStringLiteral("database.write")}, ticket, receipt, now + 10));
    }

    // A ticket taken at approval, before the session changed; none: taken at the write.
    std::optional<std::int64_t> heldTicket;

    // Sets the allowed table, which confines the write, directly on the engine's request. Ticket,
    // receipt and deadline are filled in as for a plugin write, so differences in outcome come
    // from the table limit.
    PluginQueryResult writeTo(const QString& allowed, QList<PluginMutation> statements) {
        PluginDatabaseWriteProbe::Request request;
        request.statements = std::move(statements);
        request.ticket = database->writePolicy()->ticket();
        request.receipt = std::make_shared<PluginWriteReceipt>();
        request.commandDeadline = now + 10;
        request.allowedTable = allowed;
        return PluginDatabaseWriteProbe::transaction(*database, std::move(request));
    }

    // The error of a write that must fail, checked to have left the file untouched.
    DatabaseError refusedWrite(QList<PluginMutation> statements,
                               std::shared_ptr<PluginWriteReceipt> receipt = std::make_shared<PluginWriteReceipt>()) {
        // The hash must be taken before the write starts. Comparing bytes rather than a few rows
        // also catches changes to tables the test does not query.
        const QByteArray before = fileHash(path);
        const DatabaseError error = expectThrow<DatabaseError>([&] { write(std::move(statements), receipt); });
        EXPECT_EQ(fileHash(path), before) << error.detail().toStdString();
        EXPECT_FALSE(receipt->didCommit());
        return error;
    }

    // Opens its own connection for each query, so it sees committed data and not the state of a
    // transaction still open elsewhere. The first row must exist; a query without rows fails the
    // expectation.
    std::int64_t scalar(const char* sql) {
        auto connection = openWritable(path);
        SQLiteStatement statement = connection->prepare(QByteArray(sql));
        EXPECT_TRUE(statement.step());
        return sqlite3_column_int64(statement.handle(), 0);
    }

    // A successful transaction answers with one column, changedRows, and a single integer row. The
    // count includes rows changed by cascades, so it can be larger than the sum of the declared
    // changes.
    static std::int64_t changedRows(const PluginQueryResult& result) {
        EXPECT_EQ(result.columns, QStringList{QStringLiteral("changedRows")});
        EXPECT_EQ(result.rows.size(), 1);
        EXPECT_EQ(result.rows.front().front().type, QStringLiteral("integer"));
        EXPECT_FALSE(result.truncated);
        return result.rows.front().front().value->toLongLong();
    }

    // Declared first and so destroyed last: the session closes before the temporary files go away.
    // The time, the counter and the hook likewise stand before the session, because its clock
    // refers to them.
    TemporaryDatabases databases;
    QString path;
    double now = 1000;
    int clockReads = 0;
    std::function<void(int)> tick;
    std::unique_ptr<PluginDatabase> database;
};

const QString countSentence = QStringLiteral("Transactions support up to 20 statements and 100 expected changed rows.");
const QString replaceSentence = QStringLiteral("REPLACE conflict handling is not supported for plugin writes.");
const QString oneStatementSentence = QStringLiteral("Use one INSERT, UPDATE or DELETE per statement, without RETURNING.");
// SQLite's or the engine's own reason follows this text, so tests compare it as a prefix, while
// the other sentences are compared whole.
const QString invalidPrefix = QStringLiteral("Write statement is invalid or unsupported: ");
const QString affectedSentence =
    QStringLiteral("The affected row count changed. Refresh before retrying; the transaction was rolled back.");
// Covers the total of changed rows, not the declared count of one statement. A staged insert that
// delivers more rows than it announced ends with this sentence too.
const QString cascadeSentence = QStringLiteral("Transaction exceeds its reviewed row limit, including cascades.");
// Shared by several limits: a NUL character in the SQL, too many parameters, and a deadline that
// passes while the statement list is running.
const QString limitSentence = QStringLiteral("Transaction expired or exceeded its SQL/parameter limit.");

} // namespace

TEST_F(PluginDatabaseWriteTest, RefusesStatementListsOutsideTheCountLimits) {
    // Twenty-one statements that match no row and declare zero changes, so the length of the list
    // is the one limit they break.
    QList<PluginMutation> twentyOne;
    for (int index = 0; index < 21; ++index)
        twentyOne.append(mutation("UPDATE items SET qty=0 WHERE id=99", 0));
    // In order: no statement, 21 statements, one declaring 101 rows, one declaring a negative
    // count, and three declaring 40 each. The last keeps every single count within 100 but adds up
    // to 120, so it checks that the limit applies to the sum.
    const QList<QList<PluginMutation>> lists = {
        {},
        twentyOne,
        {mutation("UPDATE items SET qty=0", 101)},
        {mutation("UPDATE items SET qty=0 WHERE id=1", -1)},
        {mutation("UPDATE items SET qty=0", 40), mutation("UPDATE items SET qty=1", 40),
         mutation("UPDATE items SET qty=2", 40)},
    };
    for (const auto& list : lists) {
        // A list that a plugin call leaves empty is refused by the dispatcher; the engine itself
        // refuses every one of these before it opens anything.
        PluginDatabaseWriteProbe::Request request;
        request.statements = list;
        request.ticket = database->writePolicy()->ticket();
        request.receipt = std::make_shared<PluginWriteReceipt>();
        request.commandDeadline = now + 10;
        const auto error =
            expectThrow<DatabaseError>([&] { PluginDatabaseWriteProbe::transaction(*database, request); });
        EXPECT_EQ(error.detail(), countSentence) << list.size();
        EXPECT_EQ(clockReads, 0) << "the deadline is fixed only after the list is admitted";
    }
}

TEST_F(PluginDatabaseWriteTest, MeasuresTheStatementListAsEscapedJson) {
    // 33,000 slashes take 33,000 bytes of SQL but 66,000 bytes of JSON, where each is escaped.
    const QByteArray slashes(33000, '/');
    const QByteArray sql = "UPDATE items SET name='" + slashes + "' WHERE id=1";
    // The SQL alone, a little over 33,000 bytes, would fit into 64 KiB, or 65,536 bytes. The
    // refusal therefore shows that the escaped form is what gets measured.
    const auto error = refusedWrite({mutation(sql.constData(), 1)});
    EXPECT_EQ(error.detail(), QStringLiteral("Transaction exceeds 64 KiB."));

    // Under the size limit, the same kind of text is written.
    const QByteArray shorter = "UPDATE items SET name='" + QByteArray(30000, '/') + "' WHERE id=1";
    // Here 30,000 slashes become 60,000 escaped bytes, and the rest of the statement leaves the
    // list below 65,536.
    EXPECT_EQ(changedRows(write({mutation(shorter.constData(), 1)})), 1);
}

TEST_F(PluginDatabaseWriteTest, RefusesUnsupportedStatementsWithoutWriting) {
    QList<PluginSQLValue> manyParameters;
    // Builds a statement with 129 marks and 129 values: the first of each is added here and the
    // loop adds 128 more. Since marks and values agree in number, the refusal comes from the
    // parameter limit and not from a wrong parameter count.
    QByteArray manyMarks = "UPDATE items SET qty=0 WHERE id IN (?";
    manyParameters.append(integerValue(0));
    for (int index = 1; index < 129; ++index) {
        manyMarks += ",?";
        manyParameters.append(integerValue(index));
    }
    manyMarks += ")";

    // An empty detail stands for an error raised by SQLite itself, and prefix marks messages that
    // end in a variable reason. Several cases look harmless but are refused on purpose: the word
    // replace inside a string, a table whose definition contains that word, a trigger whose
    // condition is never true, a read through a view, and a comment after the final semicolon.
    // Internal table names are matched without regard to case.
    const struct {
        PluginMutation statement;
        QString detail;
        bool prefix;
    } cases[] = {
        {mutation("INSERT OR REPLACE INTO items(id, name) VALUES (1, 'x')", 1), replaceSentence, false},
        {mutation("REPLACE INTO items(id, name) VALUES (1, 'x')", 1), replaceSentence, false},
        {mutation("UPDATE items SET name='please replace' WHERE id=1", 1), replaceSentence, false},
        {mutation("UPDATE replacing SET \"replace\"='x' WHERE id=1", 1), invalidPrefix, true},
        {mutation("UPDATE locked SET note='x' WHERE id=1", 1), invalidPrefix, true},
        {mutation("UPDATE items SET name='x' WHERE id=1 RETURNING id", 1), oneStatementSentence, false},
        {mutation("DELETE FROM items WHERE id=1; DELETE FROM items WHERE id=2", 1), oneStatementSentence, false},
        {mutation("DELETE FROM items WHERE id=1; -- done", 1), oneStatementSentence, false},
        {mutation("SELECT 1", 0), oneStatementSentence, false},
        {mutation("UPDATE items SET name=lower(name) WHERE id=1", 1), invalidPrefix, true},
        {mutation("UPDATE items SET name=date('now') WHERE id=1", 1), invalidPrefix, true},
        {mutation("UPDATE item_view SET name='x' WHERE id=1", 1), invalidPrefix, true},
        {mutation("UPDATE items SET qty=(SELECT id FROM item_view WHERE id=1) WHERE id=1", 1), invalidPrefix, true},
        {mutation("UPDATE items SET qty=(SELECT id FROM locked) WHERE id=1", 1), invalidPrefix, true},
        {mutation("DELETE FROM audited WHERE id=1", 1), invalidPrefix, true},
        {mutation("INSERT INTO inserted_only(id) VALUES (2)", 1), invalidPrefix, true},
        {mutation("INSERT INTO _orvik_meta(k) VALUES ('x')", 1), invalidPrefix, true},
        {mutation("INSERT INTO \"_ORVIK_META\"(k) VALUES ('x')", 1), invalidPrefix, true},
        {mutation("UPDATE SQLite_Schema SET name='x' WHERE name='items'", 1), invalidPrefix, true},
        {mutation("INSERT INTO temp.items(id) VALUES (1)", 1), invalidPrefix, true},
        {mutation("CREATE TABLE extra(x)", 0), invalidPrefix, true},
        {mutation("PRAGMA foreign_keys=OFF", 0), invalidPrefix, true},
        {mutation("", 0), invalidPrefix, true},
        {mutation("UPDATE items SET qty=0 WHERE id=", 1), invalidPrefix, true},
        {PluginMutation{QStringLiteral("UPDATE items SET qty=0 WHERE id=1") + QChar(0), {}, 1}, limitSentence, false},
        {PluginMutation{QString::fromUtf8(manyMarks), manyParameters, 1}, limitSentence, false},
        {mutation("UPDATE items SET qty=? WHERE id=1", 1), QStringLiteral("Incorrect parameter count"), false},
        {mutation("UPDATE items SET qty=? WHERE id=1", 1, {PluginSQLValue{QStringLiteral("integer"), "1.5"}}),
         QStringLiteral("Invalid typed query parameter."), false},
        {mutation("UPDATE items SET qty=NULL WHERE id=1", 1), QString(), false}, // NOT NULL: SQLite's own error
    };
    for (const auto& testCase : cases) {
        // An earlier statement of the same list is rolled back with the refused one.
        SCOPED_TRACE(testCase.statement.sql.toStdString());
        // The first statement is valid and would set qty of item 10 to 100. If the refused second
        // statement did not undo it, the file hash would differ.
        const auto error = refusedWrite({mutation("UPDATE items SET qty=100 WHERE id=10", 1), testCase.statement});
        const std::string sql = testCase.statement.sql.toStdString();
        // The code is compared in its extended form, which tells a NOT NULL violation from other
        // constraint failures.
        if (testCase.detail.isEmpty()) {
            EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_NOTNULL) << sql;
        } else if (testCase.prefix) {
            EXPECT_TRUE(error.detail().startsWith(testCase.detail)) << sql << ": " << error.detail().toStdString();
            // The prefix alone is not enough; some reason must follow it.
            EXPECT_GT(error.detail().size(), testCase.detail.size()) << sql;
        } else {
            EXPECT_EQ(error.detail(), testCase.detail) << sql << ": " << error.detail().toStdString();
        }
    }
    // Item 10 still has its first value after the whole table of cases, each of which began by
    // trying to set it to 100.
    EXPECT_EQ(scalar("SELECT qty FROM items WHERE id=10"), 10);
}

TEST_F(PluginDatabaseWriteTest, CommitsSupportedStatementsAndCountsTheirRows) {
    // The cases run in order on one file, so later checks build on earlier commits: deleting item
    // 1 leaves the 9 items counted in the last case. The mixed-case update reads qty 2 from item 2
    // and adds 40, giving 42. A column called replaced_at is accepted, so replace is matched as a
    // whole word, and a table with an insert trigger still allows a delete.
    const struct {
        PluginMutation statement;
        const char* check;
        std::int64_t value;
    } cases[] = {
        {mutation("UPDATE stamps SET replaced_at='now' WHERE id=1", 1),
         "SELECT count(*) FROM stamps WHERE replaced_at='now'", 1},
        {mutation("DELETE FROM items WHERE id=1; \n\t \n", 1), "SELECT count(*) FROM items WHERE id=1", 0},
        {mutation("update ITEMS set qty=(select qty from Items where id=2) + ? where id=3", 1, {integerValue(40)}),
         "SELECT qty FROM items WHERE id=3", 42},
        {mutation("DELETE FROM inserted_only WHERE id=1", 1), "SELECT count(*) FROM inserted_only", 0},
        {mutation("INSERT INTO child(parent_id) VALUES (3)", 1), "SELECT count(*) FROM child WHERE parent_id=3", 1},
        {mutation("UPDATE items SET qty=qty WHERE id > 100", 0), "SELECT count(*) FROM items", 9},
    };
    for (const auto& testCase : cases) {
        // A receipt admits one commit, so every case needs its own. Even the update that matches
        // no row counts as a commit, with zero changed rows.
        auto receipt = std::make_shared<PluginWriteReceipt>();
        const auto result = write({testCase.statement}, receipt);
        EXPECT_EQ(changedRows(result), testCase.statement.expectedChanges) << testCase.statement.sql.toStdString();
        EXPECT_TRUE(receipt->didCommit());
        EXPECT_EQ(receipt->changedRows(), testCase.statement.expectedChanges);
        EXPECT_EQ(scalar(testCase.check), testCase.value) << testCase.check;
    }
}

TEST_F(PluginDatabaseWriteTest, RefusesAMisdeclaredCountAndRollsBackEarlierStatements) {
    // The first statement is right, since it changes exactly one row. The second matches items 1,
    // 2 and 3 but declares 2, and its mismatch must take the first one back as well.
    const auto error = refusedWrite({mutation("UPDATE items SET qty=0 WHERE id=10", 1),
                                     mutation("UPDATE items SET qty=0 WHERE id<=3", 2)});
    EXPECT_EQ(error.detail(), affectedSentence);
    EXPECT_EQ(scalar("SELECT qty FROM items WHERE id=10"), 10);
}

// The window takes each commit for its own write: it hears of every one, and of nothing else.
TEST_F(PluginDatabaseWriteTest, EachCommitTellsTheCommitListenerOnce) {
    // Atomic, so the listener may count from whichever thread reports the commit while the test
    // reads the value here. The checks below expect the notice to have arrived by the time the
    // write's result is available.
    std::atomic<int> told = 0;
    database->setCommitListener([&told] { ++told; });
    refusedWrite({mutation("UPDATE items SET qty=0 WHERE id<=3", 2)});
    EXPECT_EQ(told.load(), 0);
    write({mutation("UPDATE items SET qty=0 WHERE id=1", 1)});
    EXPECT_EQ(told.load(), 1);
    // A write started on the engine directly must notify the listener just as a plugin call does.
    writeTo(QStringLiteral("items"), {mutation("UPDATE items SET qty=0 WHERE id=2", 1)});
    EXPECT_EQ(told.load(), 2);

    // An empty function removes the listener; the next write commits, but the count stays at 2.
    database->setCommitListener({});
    write({mutation("UPDATE items SET qty=0 WHERE id=3", 1)});
    EXPECT_EQ(told.load(), 2);
}

// On a rollback-journal file a query result still being read holds its read lock, which keeps a
// commit out. The owner is asked to let go before each write, and never before a read: the write
// commits, and the result keeps its spooled rows and ends early.
TEST_F(PluginDatabaseWriteTest, TheOwnerEndsItsPendingQueryBeforeAWrite) {
    {
        const auto connection = test::openWritable(path);
        SQLiteStatement mode = connection->prepare(QByteArrayLiteral("PRAGMA journal_mode"));
        ASSERT_TRUE(mode.step());
        // The whole test depends on this mode. In write-ahead logging readers do not block a
        // commit, so the conflict it is about would never arise.
        ASSERT_EQ(mode.value(0).textValue(), QStringLiteral("delete"));
    }
    QueryExecutor query;
    finishedResult(query.open(path, true));
    // Joining 400 rows with 400 rows gives 160,000 results, more than the first page holds. The
    // statement therefore stays open after that page and keeps its read lock.
    const QueryPage first = finishedResult(
        query.start(QStringLiteral("SELECT a.id FROM big a, big b"), std::nullopt, QueryConsent::confirmed));
    ASSERT_EQ(first.rows.size(), QueryExecutor::pageRowLimit);
    ASSERT_FALSE(first.finished);
    // Probes the lock from outside: an exclusive transaction cannot begin while another connection
    // is still reading, and this connection sets no busy timeout, so it answers at once. Closing
    // it right away keeps the probe from blocking the next step.
    const auto exclusiveRefused = [this] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        const int result = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        sqlite3_close(db); // rolls back what it took
        return result == SQLITE_BUSY;
    };
    ASSERT_TRUE(exclusiveRefused()); // the pending statement holds the file

    std::atomic<int> asked = 0;
    // The hook returns a future, and the write has to wait for it before it can take its lock. The
    // continuation drops the boolean result, because the hook has nothing to report beyond being
    // done.
    database->setBeforeWrite([&] {
        ++asked;
        return query.finishPending().then([](bool) {});
    });
    PluginDatabaseCall read;
    read.method = QStringLiteral("query");
    read.sql = QStringLiteral("SELECT count(*) FROM items");
    // A read needs neither a write ticket nor a receipt. It shares the file with the pending query
    // without conflict, so the hook must not be called and the query must stay open.
    finishedResult(database->handle(read, {QStringLiteral("database.read")}, std::nullopt, nullptr, now + 10));
    EXPECT_EQ(asked.load(), 0);
    EXPECT_TRUE(exclusiveRefused()); // still pending

    EXPECT_EQ(changedRows(write({mutation("UPDATE items SET qty=0 WHERE id=1", 1)})), 1);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(scalar("SELECT qty FROM items WHERE id=1"), 0);
    // The first page can still be fetched after the statement has ended, because its rows were
    // spooled. It now reports both finished and truncated: no more rows will come, but the result
    // was cut short.
    const QueryPage again = finishedResult(query.page(0));
    EXPECT_EQ(again.rows.size(), QueryExecutor::pageRowLimit);
    EXPECT_TRUE(again.finished);
    EXPECT_TRUE(again.truncated);
    // The hook refers to local variables of this test, while the session belongs to the fixture
    // and outlives them. It has to be removed before they go out of scope.
    database->setBeforeWrite({});
    finishedResult(query.close());
}

TEST_F(PluginDatabaseWriteTest, CountsCascadesAgainstTheReviewedLimit) {
    // Parents 4 and 5 stand at the limit of 100 changed rows: 99 children and the parent itself
    // reach it, 100 children pass it by one.
    const auto connection = openWritable(path);
    // Both statements run outside an explicit transaction, so each commits by itself. The
    // connection can then stay open through the test without holding a lock against the writes.
    connection->execute(QByteArrayLiteral("INSERT INTO parent(id) VALUES (4), (5)"));
    connection->execute(
        QByteArrayLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
                          "INSERT INTO child(parent_id) SELECT CASE WHEN i <= 99 THEN 4 ELSE 5 END FROM n"));
    // Totals include the parent: 150 + 1 = 151 and 100 + 1 = 101 are refused, while 99 + 1 = 100
    // and 50 + 1 = 51 are committed. The refused cases leave their rows in place, which the child
    // counts of the later cases rely on.
    const struct {
        const char* sql;
        const char* children;
        std::int64_t childCount;
        bool committed;
    } cases[] = {
        {"DELETE FROM parent WHERE id=2", "SELECT count(*) FROM child WHERE parent_id=2", 150, false},
        {"DELETE FROM parent WHERE id=5", "SELECT count(*) FROM child WHERE parent_id=5", 100, false},
        {"DELETE FROM parent WHERE id=4", "SELECT count(*) FROM child WHERE parent_id=4", 99, true},
        {"DELETE FROM parent WHERE id=1", "SELECT count(*) FROM child WHERE parent_id=1", 50, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.sql);
        const std::int64_t before = scalar("SELECT count(*) FROM child");
        if (testCase.committed) {
            // The declared count stays 1 because it covers the parent row the statement deletes
            // itself. The cascaded children are checked against the total limit and appear in the
            // reported result.
            EXPECT_EQ(changedRows(write({mutation(testCase.sql, 1)})), testCase.childCount + 1);
            EXPECT_EQ(scalar(testCase.children), 0);
            EXPECT_EQ(scalar("SELECT count(*) FROM child"), before - testCase.childCount);
        } else {
            EXPECT_EQ(refusedWrite({mutation(testCase.sql, 1)}).detail(), cascadeSentence);
            EXPECT_EQ(scalar(testCase.children), testCase.childCount);
        }
    }
}

TEST_F(PluginDatabaseWriteTest, AnAllowedTableConfinesWritesButLetsForeignKeysBeChecked) {
    // The parent row of a new child is read by SQLite's own check.
    EXPECT_EQ(changedRows(writeTo(QStringLiteral("child"), {mutation("INSERT INTO child(parent_id) VALUES (3)", 1)})),
              1);
    // The allowed table is given in capitals and still matches, so the comparison ignores case.
    // Tag 2 can go because no row in tagged refers to it.
    EXPECT_EQ(changedRows(writeTo(QStringLiteral("TAG"), {mutation("DELETE FROM tag WHERE id=2", 1)})), 1);
    // A linked table may be read, by SQLite's checks and by the statement alike.
    EXPECT_EQ(changedRows(writeTo(QStringLiteral("tag"),
                                  {mutation("DELETE FROM tag WHERE id=(SELECT tag_id FROM tagged) + 5", 0)})),
              0);

    // Taken after the accepted writes above, so the final comparison covers just the cases that
    // must fail.
    const QByteArray before = fileHash(path);
    // Two kinds of failure are kept apart. Missing parent 99 and referenced tag 1 pass preparation
    // and fail in SQLite's foreign key check, while changes that reach outside the allowed table
    // are refused before they run. The last case shows that naming a table as allowed does not
    // lift the general rules, since locked stays refused.
    const struct {
        const char* allowed;
        const char* sql;
        std::int64_t expected;
        int code; // 1: refused at preparation
    } cases[] = {
        {"child", "INSERT INTO child(parent_id) VALUES (99)", 1, SQLITE_CONSTRAINT_FOREIGNKEY},
        {"tag", "DELETE FROM tag WHERE id=1", 1, SQLITE_CONSTRAINT_FOREIGNKEY},
        // Children may be read to check a parent's deletion, never changed by its cascade.
        {"parent", "DELETE FROM parent WHERE id=1", 1, 1},
        {"tag", "UPDATE tagged SET tag_id=2", 1, 1},
        {"stamps", "UPDATE items SET qty=0 WHERE id=1", 1, 1},
        {"locked", "UPDATE items SET qty=0 WHERE id=1", 1, 1},
        {"locked", "UPDATE locked SET note='x' WHERE id=1", 1, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.sql);
        try {
            writeTo(QString::fromUtf8(testCase.allowed), {mutation(testCase.sql, testCase.expected)});
            ADD_FAILURE() << "written";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.code(), testCase.code) << error.detail().toStdString();
            if (testCase.code == 1)
                EXPECT_TRUE(error.detail().startsWith(invalidPrefix)) << error.detail().toStdString();
        }
    }
    EXPECT_EQ(fileHash(path), before);
}

TEST_F(PluginDatabaseWriteTest, CommitsOncePerCommand) {
    auto receipt = std::make_shared<PluginWriteReceipt>();
    // The declared count of 2 is wrong for one row, so nothing is committed and the receipt is not
    // used up. The next write can commit with the same receipt, and only the one after that is
    // refused.
    refusedWrite({mutation("UPDATE items SET qty=0 WHERE id=1", 2)}, receipt);
    EXPECT_EQ(changedRows(write({mutation("UPDATE items SET qty=0 WHERE id=1", 1)}, receipt)), 1);
    const QByteArray before = fileHash(path);
    const auto error =
        expectThrow<DatabaseError>([&] { write({mutation("UPDATE items SET qty=0 WHERE id=2", 1)}, receipt); });
    EXPECT_EQ(error.detail(), QStringLiteral("Only one committed transaction is allowed per command."));
    EXPECT_EQ(fileHash(path), before);
    // The receipt still describes the commit that succeeded; the refused attempt did not add to it
    // or clear it.
    EXPECT_EQ(receipt->changedRows(), 1);
}

TEST_F(PluginDatabaseWriteTest, RefusesAtAdmissionWhenTheSessionOrFileChanged) {
    // Taken while the policy is still unlocked, as if the user had approved the write before
    // locking the window. A ticket taken after the lock would not test an approval that has
    // lapsed.
    heldTicket = database->writePolicy()->ticket();
    database->writePolicy()->update(false);
    EXPECT_EQ(refusedWrite({mutation("UPDATE items SET qty=0 WHERE id=1", 1)}).detail(),
              QStringLiteral("Plugin editing access was revoked. No changes were committed."));
    heldTicket.reset();

    open();
    // The copy must exist before the original is removed, so that the file finally placed at the
    // path is a different one with the same bytes. The refusal therefore rests on the file's
    // identity, not its contents, and the hash comparison still holds.
    const QString copy = databases.path(QStringLiteral("copy.sqlite"));
    ASSERT_TRUE(QFile::copy(path, copy));
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(copy, path));
    EXPECT_EQ(refusedWrite({mutation("UPDATE items SET qty=0 WHERE id=1", 1)}).detail(),
              QStringLiteral("The database was replaced. Reopen it before editing."));

    open();
    // The ticket is taken before the session is revoked, so it was valid when issued. The answer
    // differs from the one for a locked policy: here the session itself has ended.
    heldTicket = database->writePolicy()->ticket();
    database->revoke();
    EXPECT_EQ(refusedWrite({mutation("UPDATE items SET qty=0 WHERE id=1", 1)}).detail(),
              QStringLiteral("The database session is closed or replaced."));
}

TEST_F(PluginDatabaseWriteTest, StopsWhenTheFileIsRenamedDuringTheWrite) {
    const QString moved = databases.path(QStringLiteral("moved.sqlite"));
    const QByteArray before = fileHash(path);
    // The first reading fixes the deadline; the next ones come from inside the transaction.
    tick = [&](int reads) {
        // Renaming at the second reading puts the change after admission, so it is the check
        // inside the transaction that must notice it. An exact match makes the rename happen once.
        if (reads == 2)
            EXPECT_TRUE(QFile::rename(path, moved));
    };
    auto receipt = std::make_shared<PluginWriteReceipt>();
    // The helper for refused writes cannot be used, because it hashes the original path afterwards
    // and no file is left there. The hash is compared under the new name instead.
    const auto error =
        expectThrow<DatabaseError>([&] { write({mutation("UPDATE items SET qty=0 WHERE id=1", 1)}, receipt); });
    EXPECT_EQ(error.detail(), QStringLiteral("The database path changed during editing."));
    EXPECT_FALSE(receipt->didCommit());
    EXPECT_EQ(fileHash(moved), before);
}

TEST_F(PluginDatabaseWriteTest, LockingTheWindowInterruptsALongStatement) {
    // A statement of some million virtual-machine steps; the policy is locked well inside it.
    const char* slow = "UPDATE big SET v=0 WHERE id=1 AND NOT EXISTS "
                       "(SELECT 1 FROM big AS a, big AS b WHERE a.v + b.v = -1)";
    std::atomic<int> lockedAt = 0;
    tick = [&](int reads) {
        // Locks once, at a reading reached while the statement is running. The write was admitted
        // with a valid ticket, so the running statement has to be interrupted rather than refused
        // at the start.
        if (reads == 400) {
            database->writePolicy()->update(false);
            lockedAt = reads;
        }
    };
    const auto error = refusedWrite({mutation(slow, 1)});
    EXPECT_EQ(lockedAt.load(), 400);
    EXPECT_EQ(error.primaryCode(), SQLITE_INTERRUPT) << error.detail().toStdString();

    // Unlocked again, the same statement runs to its end.
    tick = nullptr;
    // Unlocking comes before the next write, because that write takes its ticket from the policy
    // as it then stands.
    database->writePolicy()->update(true);
    // The clock no longer moves here, so the time limit cannot end the statement however long it
    // really takes. The interrupted run left its row unchanged, and the declared count of 1 still
    // fits.
    EXPECT_EQ(changedRows(write({mutation(slow, 1)})), 1);
}

TEST_F(PluginDatabaseWriteTest, StopsAtTheDeadline) {
    // A command deadline already passed stops the write while it inspects the schema.
    const auto receipt = std::make_shared<PluginWriteReceipt>();
    PluginDatabaseCall call;
    call.method = QStringLiteral("transaction");
    call.statements = QList<PluginMutation>{mutation("UPDATE items SET qty=0 WHERE id=1", 1)};
    // The call is made directly because the shared helper always allows 10 more seconds. Here the
    // deadline equals the current time, so it has passed as soon as it is checked.
    const auto early = expectThrow<DatabaseError>([&] {
        finishedResult(database->handle(call, {QStringLiteral("database.write")}, database->writePolicy()->ticket(), receipt, now));
    });
    EXPECT_EQ(early.detail(), QStringLiteral("Plugin write preparation exceeded its deadline."));

    // A command deadline far away is still cut 1.5 s after admission: while the schema is
    // inspected, and before a statement of the list.
    tick = [&](int reads) {
        // Each later reading moves the time by 0.25 s, so six readings after admission use up the
        // 1.5 s. That happens during the schema inspection, as the preparation sentence shows.
        if (reads > 1)
            now += 0.25;
    };
    EXPECT_EQ(refusedWrite({mutation("UPDATE items SET qty=0 WHERE id=1", 1)}).detail(),
              QStringLiteral("Plugin write preparation exceeded its deadline."));

    QList<PluginMutation> statements;
    for (int index = 1; index <= 20; ++index)
        statements.append(mutation("UPDATE items SET qty=qty+1 WHERE id=2", 1));
    // Earlier writes in this test have already advanced the counter, so the position within this
    // write is measured from its own first reading.
    int admittedAt = 0;
    tick = [&](int reads) {
        if (admittedAt == 0)
            admittedAt = reads;
        // The inspection reads the clock once per schema row; the list then twice per statement.
        if (reads == admittedAt + 60)
            now += 1.5;
    };
    EXPECT_EQ(refusedWrite(statements).detail(), limitSentence);
}

TEST_F(PluginDatabaseWriteTest, KeepsTheSentenceOfAnUnfinishedHistoryInTheReceipt) {
    auto store = std::make_shared<FakeHistoryStore>();
    const PluginHistoryContext history{store, QStringLiteral("com.example.tool"), QStringLiteral("Update")};

    store->failBegin = true;
    // If the history entry cannot be started, the write is refused before anything is committed.
    // The receipt reports no history failure, because that field is for a commit whose history was
    // left unfinished.
    auto notBegun = std::make_shared<PluginWriteReceipt>(history);
    refusedWrite({mutation("UPDATE items SET qty=0 WHERE id=1", 1)}, notBegun);
    EXPECT_EQ(notBegun->historyFailure(), std::nullopt);

    store->failBegin = false;
    auto failed = std::make_shared<PluginWriteReceipt>(history);
    refusedWrite({mutation("UPDATE items SET qty=0 WHERE id=1", 2)}, failed);
    // One entry has been finished so far. The attempt that could not begin left none, and the
    // write with the wrong count was closed as not committed.
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_FALSE(store->finished.front().committed);
    EXPECT_EQ(failed->historyFailure(), std::nullopt);

    store->failFinish = true;
    auto receipt = std::make_shared<PluginWriteReceipt>(history);
    // This write throws although its changes are already in the file, so the helper for refused
    // writes would be wrong here. The receipt must say that the commit happened and keep the
    // message, so that a caller does not take the error for a rollback.
    const auto error =
        expectThrow<DatabaseError>([&] { write({mutation("UPDATE items SET qty=0 WHERE id=1", 1)}, receipt); });
    EXPECT_TRUE(error.detail().startsWith(
        QStringLiteral("Database changes committed, but history could not be finalized.")));
    EXPECT_TRUE(receipt->didCommit());
    EXPECT_EQ(receipt->changedRows(), 1);
    EXPECT_EQ(receipt->historyFailure(), error.detail());
    EXPECT_EQ(scalar("SELECT qty FROM items WHERE id=1"), 0);
    // Two entries were begun: the write with the wrong count and this one. The attempt whose
    // beginning failed is not among them.
    ASSERT_EQ(store->begun.size(), 2);
    EXPECT_EQ(store->begun.back().sourcePath, path);

    store->failFinish = false;
    auto recorded = std::make_shared<PluginWriteReceipt>(history);
    write({mutation("UPDATE items SET qty=5 WHERE id<=5", 5)}, recorded);
    EXPECT_TRUE(store->finished.back().committed);
    EXPECT_EQ(store->finished.back().changedRows, 5);
}

TEST_F(PluginDatabaseWriteTest, EveryPlanCommitsExactlyOrLeavesTheFileAlone) {
    // Each plan also runs unchecked on a copy; a committed plan must leave the same rows.
    const auto dump = [](const QString& file) {
        auto connection = openWritable(file);
        SQLiteStatement rows = connection->prepare(QByteArrayLiteral("SELECT id, name, qty FROM items ORDER BY id"));
        QStringList lines;
        while (rows.step())
            lines << rows.value(0).display() + u'|' + rows.value(1).display() + u'|'
                    + rows.value(2).display();
        return lines;
    };
    // The fixed seed repeats the same plans on each run with a given standard library, so a
    // failing round can be run again. The round number is printed with the failure.
    std::mt19937 random(20240611);
    const auto pick = [&](int limit) { return std::uniform_int_distribution<int>(0, limit - 1)(random); };
    const QString model = databases.path(QStringLiteral("model.sqlite"));
    int commits = 0;
    int refusals = 0;
    // The real file carries over from round to round, so a committed plan changes what the next
    // one meets. Ids are drawn from 1 to 14 while the table starts with 10 rows, so some
    // statements match nothing.
    for (int round = 0; round < 40; ++round) {
        QList<PluginMutation> plan;
        std::int64_t declared = 0;
        const int size = 1 + pick(4);
        for (int index = 0; index < size; ++index) {
            const int id = 1 + pick(14);
            QByteArray sql;
            switch (pick(4)) {
            case 0: sql = "UPDATE items SET qty=qty+1 WHERE id=" + QByteArray::number(id); break;
            case 1: sql = "DELETE FROM items WHERE id=" + QByteArray::number(id); break;
            case 2: sql = "INSERT INTO items(name, qty) VALUES ('new', " + QByteArray::number(id) + ")"; break;
            default: sql = "UPDATE items SET qty=abs(qty) WHERE id=" + QByteArray::number(id); break;
            }
            // Usually the count of a row that is there; sometimes a wrong guess.
            const std::int64_t expected = pick(3) == 0 ? pick(2) : 1;
            declared += expected;
            plan.append(mutation(sql.constData(), expected));
        }

        // QFile::copy does not overwrite an existing file, so the model of the previous round has
        // to go first.
        QFile::remove(model);
        ASSERT_TRUE(QFile::copy(path, model));
        {
            // The inner block closes the model's connection before the plan runs on the real file.
            // The model applies the statements without checking counts; its rows matter only if
            // the engine commits the same plan.
            auto connection = openWritable(model);
            runScript(connection, "BEGIN");
            for (const auto& statement : plan)
                connection->execute(statement.sql);
            runScript(connection, "COMMIT");
        }

        const QByteArray before = fileHash(path);
        auto receipt = std::make_shared<PluginWriteReceipt>();
        try {
            const auto result = write(plan, receipt);
            ++commits;
            EXPECT_TRUE(receipt->didCommit());
            // Items has no triggers and no cascades, so the total must equal the sum of the
            // declared counts.
            EXPECT_EQ(changedRows(result), declared);
            EXPECT_EQ(dump(path), dump(model)) << round;
        } catch (const DatabaseError&) {
            ++refusals;
            EXPECT_FALSE(receipt->didCommit());
            EXPECT_EQ(fileHash(path), before) << round;
        }
    }
    // Both outcomes must occur at least once; otherwise one branch of the loop would have passed
    // without checking anything.
    EXPECT_GT(commits, 0);
    EXPECT_GT(refusals, 0);
}

// MARK: - Staged rows

namespace {

// A write plugin through the real runner: it updates two declared rows, and the receipt and the
// edit history show the commit.
TEST_F(PluginDatabaseWriteTest, APluginUpdatesTwoDeclaredRowsThroughTheRunner) {
    // No clock is passed, since the fixture's frozen time could not be compared with the deadlines
    // the runtime hands to the router.
    PluginDatabase session(path); // the runtime's deadlines are real monotonic time
    session.prepare().waitForFinished();
    session.writePolicy()->update(true);
    auto store = std::make_shared<FakeHistoryStore>();
    auto receipt = std::make_shared<PluginWriteReceipt>(
        PluginHistoryContext{store, QStringLiteral("com.example.restock"), QStringLiteral("Restock")});
    const auto ticket = session.writePolicy()->ticket();
    // Stands between the script and the session: each database call the script makes arrives here
    // with its deadline and is answered with the same ticket and receipt. The commit of the script
    // can therefore be read from the receipt afterwards.
    const auto router = [&](const PluginDatabaseCall& call, double deadline) {
        return session.handle(call, {QStringLiteral("database.read"), QStringLiteral("database.write")}, ticket,
                              receipt, deadline);
    };
    PluginRequest request;
    request.databaseAvailable = true;
    request.command = QStringLiteral("restock");
    // The script declares two changed rows and returns the count from the transaction's single
    // result cell as its text. The reply thus shows that the result made the whole way back into
    // the script.
    request.source = QStringLiteral(R"(
        function main() {
            const result = orvik.transaction([
                { sql: 'UPDATE items SET qty = qty + ? WHERE id IN (1, 2)', parameters: [orvik.integer(10n)], expectedChanges: 2 },
            ]);
            return { output: { title: 'restocked', text: String(orvik.rows(result)[0][0]) } };
        })");
    PluginRuntime runtime(QStringLiteral(ORVIK_PLUGIN_RUNNER), test::runnerAdmission(), test::patientTimeout);
    const auto run = test::outcome(runtime.invoke(request, router));
    // Anything but a reply leaves this pointer null, and the assertion then prints the sentence of
    // the failure.
    const PluginReply* reply = std::get_if<PluginReply>(&run);
    ASSERT_TRUE(reply) << test::sentence(run).toStdString();
    ASSERT_TRUE(reply->output);
    EXPECT_EQ(reply->output->text, QStringLiteral("2"));
    EXPECT_TRUE(receipt->didCommit());
    EXPECT_EQ(receipt->changedRows(), 2);
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_TRUE(store->finished.front().committed);
    EXPECT_EQ(store->finished.front().changedRows, 2);
    const auto db = SQLiteConnection::open(path, {});
    auto statement = db->prepare(QByteArrayLiteral("SELECT group_concat(qty) FROM items WHERE id <= 3"));
    ASSERT_TRUE(statement.step());
    // Items 1 and 2 grew by 10 to 11 and 12. Item 3 is read along with them to show that the row
    // next to the range kept its value.
    EXPECT_EQ(statement.value(0).textValue(), QStringLiteral("11,12,3"));
}

// Adds what a staged insert needs: spools of rows on disk, a request that feeds them into the
// table imported, and a record of the progress reports.
class PluginDatabaseStreamTest : public PluginDatabaseWriteTest {
protected:
    // A spool of `rows` staged rows ["text n", n] that claims to hold `count`.
    std::shared_ptr<PluginStreamSpool> spool(int rows, std::int64_t count) {
        // The counter gives each spool its own path, so a test can build several. Rows and count
        // are separate so that a spool can announce a number it does not hold.
        return test::stagedSpool(databases.path(QStringLiteral("staging-%1").arg(++spools)), rows, count);
    }

    // The mapping says which staged column fills each parameter. The statement names b before a,
    // so {1, 0} sends the number to b and the text to a: a staged row of \"text 7\" and 7 gives a
    // = 'text 7' and b = 7. The declared count of 1 applies to each inserted row, not to the whole
    // stream.
    PluginDatabaseWriteProbe::Request streamed(std::shared_ptr<PluginStreamSpool> staged, QList<int> mapping) {
        PluginDatabaseWriteProbe::Request request;
        request.statements = {mutation("INSERT INTO imported(b, a) VALUES (?, ?)", 1)};
        request.ticket = database->writePolicy()->ticket();
        request.receipt = std::make_shared<PluginWriteReceipt>();
        request.commandDeadline = now + 300;
        request.allowedTable = QStringLiteral("imported");
        request.stream = PluginDatabaseWriteProbe::Request::Stream{std::move(staged), std::move(mapping)};
        request.progress = [this](std::int64_t done) { reports.append(done); };
        return request;
    }

    // The request is copied on its way to the engine, but the copy shares the receipt, so the
    // check afterwards sees what the engine did with it.
    DatabaseError refusedStream(const PluginDatabaseWriteProbe::Request& request) {
        const QByteArray before = fileHash(path);
        const auto error =
            expectThrow<DatabaseError>([&] { PluginDatabaseWriteProbe::transaction(*database, request); });
        EXPECT_EQ(fileHash(path), before);
        EXPECT_FALSE(request.receipt->didCommit());
        return error;
    }

    int spools = 0;
    QList<std::int64_t> reports;
};

} // namespace

TEST_F(PluginDatabaseStreamTest, InsertsEveryStagedRowAndReportsProgress) {
    auto request = streamed(spool(2500, 2500), {1, 0});
    EXPECT_EQ(changedRows(PluginDatabaseWriteProbe::transaction(*database, request)), 2500);
    // A report comes after every 1,000 rows and once more at the end, here at 2,500. A staged
    // insert is also not bound by the limit of 100 rows that applies to plugin lists.
    EXPECT_EQ(reports, (QList<std::int64_t>{1000, 2000, 2500}));
    EXPECT_EQ(scalar("SELECT count(*) FROM imported WHERE a = 'text ' || b"), 2500);

    // A replacement deletes the old rows first, as the first statement of the count.
    reports.clear();
    request = streamed(spool(2500, 2500), {1, 0});
    // Must equal the number of rows now in the table, which the insert above brought to 2,500;
    // another number would refuse the replacement.
    request.replaceCount = 2500;
    // Deleted and inserted rows both count as changes: 2,500 + 2,500 = 5,000.
    EXPECT_EQ(changedRows(PluginDatabaseWriteProbe::transaction(*database, request)), 5000);
    // Progress counts statements and not rows. The single delete is one and the inserts are 2,500,
    // so the last report is 2,501.
    EXPECT_EQ(reports, (QList<std::int64_t>{1000, 2000, 2501}));
    EXPECT_EQ(scalar("SELECT count(*) FROM imported"), 2500);
}

TEST_F(PluginDatabaseStreamTest, RefusesStagedRowsThatDoNotMatchThePlan) {
    // The spool holds 2 rows and announces 3, which shows when the rows run out. With 3 rows
    // announced as 2, the next case instead passes the allowed total while inserting.
    auto fewer = streamed(spool(2, 3), {1, 0});
    EXPECT_EQ(refusedStream(fewer).detail(), QStringLiteral("Staged row count changed."));
    auto more = streamed(spool(3, 2), {1, 0});
    EXPECT_EQ(refusedStream(more).detail(), cascadeSentence);
    // A staged row has two columns, 0 and 1, so index 2 points past the end.
    auto outside = streamed(spool(2, 2), {1, 2});
    EXPECT_EQ(refusedStream(outside).detail(), QStringLiteral("Invalid staged mapping."));

    auto wrongReplacement = streamed(spool(2, 2), {1, 0});
    // The table is still empty because the streams before were rolled back, so the delete removes
    // 0 rows where 5 were announced.
    wrongReplacement.replaceCount = 5;
    EXPECT_EQ(refusedStream(wrongReplacement).detail(), affectedSentence);
    EXPECT_TRUE(reports.isEmpty());

    auto noTable = streamed(spool(2, 2), {1, 0});
    // A count of 0 is still a replacement, unlike no count at all. It needs both an allowed table
    // to clear and a stream to refill it, and each of the two cases takes one of them away.
    noTable.replaceCount = 0;
    noTable.allowedTable.reset();
    EXPECT_EQ(refusedStream(noTable).detail(), QStringLiteral("Invalid host replacement plan."));
    auto noStream = streamed(spool(2, 2), {1, 0});
    noStream.replaceCount = 0;
    noStream.stream.reset();
    EXPECT_EQ(refusedStream(noStream).detail(), QStringLiteral("Invalid host replacement plan."));

    // The insert may reach the allowed table only.
    auto elsewhere = streamed(spool(1, 1), {1, 0});
    // The statement has two parameters and would suit the mapping, so its target outside the
    // allowed table is what gets it refused.
    elsewhere.statements = {mutation("INSERT INTO items(qty, name) VALUES (?, ?)", 1)};
    EXPECT_TRUE(refusedStream(elsewhere).detail().startsWith(invalidPrefix));
}

TEST_F(PluginDatabaseWriteTest, RechecksAnImportTargetInsideTheTransaction) {
    // Read from the file rather than written as a constant, because SQLite raises this number with
    // each schema change and it depends on how the fixture was built.
    const std::int64_t version = scalar("PRAGMA schema_version");
    // The SQL must match the text SQLite stored for the table character by character, so it has to
    // be kept in step with the fixture script.
    const PluginImportTarget target{QStringLiteral("imported"), {QStringLiteral("a"), QStringLiteral("b")},
                                    QStringLiteral("CREATE TABLE imported(id INTEGER PRIMARY KEY, a TEXT, b INTEGER)"),
                                    version};
    // Each request gets its own receipt and lease, so revoking one lease does not affect the
    // requests made after it.
    const auto request = [&](PluginImportTarget checked) {
        PluginDatabaseWriteProbe::Request made;
        made.statements = {mutation("INSERT INTO imported(a, b) VALUES ('x', 1)", 1)};
        made.ticket = database->writePolicy()->ticket();
        made.receipt = std::make_shared<PluginWriteReceipt>();
        made.commandDeadline = now + 3;
        made.importTarget = std::move(checked);
        made.importLease = std::make_shared<PluginReadLifetime>();
        return made;
    };
    const auto refused = [&](const PluginDatabaseWriteProbe::Request& made) {
        const QByteArray before = fileHash(path);
        const auto error =
            expectThrow<DatabaseError>([&] { PluginDatabaseWriteProbe::transaction(*database, made); });
        EXPECT_EQ(fileHash(path), before);
        return error.detail();
    };

    auto changedVersion = target;
    changedVersion.schemaVersion = version + 1;
    EXPECT_EQ(refused(request(changedVersion)), QStringLiteral("Schema changed after preview. Choose the file again."));
    auto changedText = target;
    // One trailing space is enough for a refusal, since the stored text is compared exactly. The
    // version still matches here, so this check works independently of the version check.
    changedText.sql += u' ';
    EXPECT_EQ(refused(request(changedText)), QStringLiteral("Import destination changed after preview."));
    auto missing = target;
    missing.table = QStringLiteral("gone");
    EXPECT_EQ(refused(request(missing)), QStringLiteral("Import destination changed after preview."));
    auto revoked = request(target);
    // The lease is revoked while the session stays open, and the write is refused with the same
    // sentence as for a closed session.
    revoked.importLease->revoke();
    EXPECT_EQ(refused(revoked), QStringLiteral("The database session is closed or replaced."));

    // The unchanged target still commits, so the refusals above came from the altered details and
    // not from the request as such.
    EXPECT_EQ(changedRows(PluginDatabaseWriteProbe::transaction(*database, request(target))), 1);
}

TEST_F(PluginDatabaseWriteTest, EndsTheTransactionOfAReservedConnection) {
    auto reserved = openWritable(path);
    const auto request = [&](const char* sql) {
        // The caller opens the transaction and takes the write lock before handing the connection
        // over. The engine thus works inside a transaction it did not begin, but must end it with
        // a commit or a rollback.
        reserved->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
        PluginDatabaseWriteProbe::Request made;
        made.statements = {mutation(sql, 1)};
        made.ticket = database->writePolicy()->ticket();
        made.receipt = std::make_shared<PluginWriteReceipt>();
        made.commandDeadline = now + 3;
        made.reservedConnection = reserved;
        made.allowedTable = QStringLiteral("items");
        return made;
    };
    // The caller's own change inside its reservation rolls back with a refused write.
    const auto refusedRequest = request("UPDATE items SET qty=0 WHERE id<=2");
    reserved->execute(QByteArrayLiteral("UPDATE stamps SET replaced_at='caller' WHERE id=1"));
    // The statement changes items 1 and 2 but declares one row, so it is refused for its count
    // after the caller's own change has been made.
    expectThrow<DatabaseError>([&] { PluginDatabaseWriteProbe::transaction(*database, refusedRequest); });
    // Autocommit is on again only when no transaction is open. If it were still off, the BEGIN of
    // the next request on this connection would fail.
    EXPECT_TRUE(sqlite3_get_autocommit(reserved->db()));
    EXPECT_EQ(scalar("SELECT count(*) FROM stamps WHERE replaced_at='caller'"), 0);

    EXPECT_EQ(changedRows(PluginDatabaseWriteProbe::transaction(*database, request("UPDATE items SET qty=0 WHERE id=2"))),
              1);
    EXPECT_TRUE(sqlite3_get_autocommit(reserved->db()));
    // Read through a separate connection, so the value shows that the engine committed the
    // reserved transaction and did not leave that to the caller.
    EXPECT_EQ(scalar("SELECT qty FROM items WHERE id=2"), 0);
}
