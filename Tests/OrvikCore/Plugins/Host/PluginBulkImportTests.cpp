/*
 * Exercises the two ways a plugin session adds many rows to a table: importStream, which reads
 * rows from a staged spool, and importRows, which takes a list of ready mutations. Both need a
 * PluginImportTarget from importTarget, describing the table at that moment, and both refuse it
 * once the schema has changed. A streamed import reserves the file, copies a recovery snapshot,
 * begins a history entry, writes, commits and finishes the entry, and the tests break that chain
 * at different links. Many failure cases hash the database file before and after, so "no changes"
 * is checked byte for byte.
 */
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Support/BulkWriteTest.h"
#include "OrvikCore/Plugins/Support/FakeHistoryStore.h"
#include "OrvikCore/Plugins/Support/StagedSpool.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/FullDiskVfs.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>

#include <atomic>

using namespace orvik;
using namespace orvik::test;

namespace {

// `prefix` plus `count` integer columns c1..cN, the last `generated` of them generated.
QByteArray wideTable(const char* name, int count, int generated) {
    // The name goes in unquoted, so it must be a plain identifier. Keep `generated` below `count`:
    // otherwise c1 would be defined by itself, which SQLite does not allow.
    QByteArray sql = QByteArrayLiteral("CREATE TABLE ") + name + " (";
    for (int index = 1; index <= count; ++index) {
        if (index > 1)
            sql += ", ";
        sql += "c" + QByteArray::number(index) + " INTEGER";
        // With count 128 and generated 3 this holds for index 126, 127 and 128, leaving c1 to c125
        // as ordinary columns.
        if (index > count - generated)
            sql += " GENERATED ALWAYS AS (c1 + 1)";
    }
    return sql + ");";
}

// Each object serves a case below. The owners ids 1 to 2000 are the parents that staged b values
// must match. AUTOINCREMENT makes SQLite create sqlite_sequence, and the fts5 table brings its
// shadow table docs_data. The last table has 129 columns but only 126 writable ones, so refusing
// it shows that the column limit counts generated columns too.
QByteArray fixtureScript() {
    return QByteArrayLiteral(R"(
        CREATE TABLE owners(id INTEGER PRIMARY KEY);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
            INSERT INTO owners(id) SELECT i FROM n;
        CREATE TABLE imported(id INTEGER PRIMARY KEY, a TEXT, b INTEGER REFERENCES owners(id),
                              total INTEGER GENERATED ALWAYS AS (b * 2) VIRTUAL);
        CREATE TABLE "we""ird"("x""y" TEXT, plain INTEGER);
        CREATE TABLE "_Orvik_Meta"(k TEXT);
        CREATE TABLE "_orvik_x"(k TEXT);
        CREATE TABLE counted(id INTEGER PRIMARY KEY AUTOINCREMENT);
        CREATE VIEW imported_view AS SELECT id, a FROM imported;
        CREATE VIRTUAL TABLE docs USING fts5(body);
    )") + wideTable("wide128", 128, 3)
        + wideTable("wide129", 129, 3);
}

// Reads the whole main file, not a journal beside it. A file that cannot be opened gives an empty
// array, while a readable one gives 32 bytes, even when it has no content.
QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

class PluginBulkImportTest : public BulkWriteTest {
protected:
    // The database file has to exist before the session is opened on it. The operation text given
    // here is the one the history entry of a streamed import is expected to carry.
    void SetUp() override {
        BulkWriteTest::SetUp();
        path = databases.create(QStringLiteral("plugin.sqlite"), fixtureScript().constData());
        openSession(QStringLiteral("com.example.importer"), QStringLiteral("Streaming import: imported"));
    }

    // A spool of `rows` staged rows ["text n", n].
    std::shared_ptr<PluginStreamSpool> spool(int rows) {
        // The counter gives each spool in a test its own staging path, starting at staging-1. Row
        // n carries n as its owner, so up to 2000 rows satisfy the foreign key.
        return test::stagedSpool(databases.path(QStringLiteral("staging-%1").arg(++spools)), rows, rows);
    }

    // Waits for the lookup, and a failure comes out as an exception, which is why refusals are
    // tested by wrapping this call in expectThrow.
    PluginImportTarget target(const QString& table = QStringLiteral("imported")) {
        return finishedResult(database->importTarget(table));
    }

    // Without a destination the table is described afresh at the call. A test that alters the
    // schema or swaps the file must therefore take its target first and pass it in, or the import
    // would see the new state as the expected one.
    QFuture<std::int64_t> importStream(std::shared_ptr<PluginStreamSpool> staged,
                                       std::optional<PluginImportTarget> destination = std::nullopt) {
        // The list {0, 1} binds spool column 0 to a and column 1 to b. The ticket is read at the
        // moment of the call, so a test of an old ticket cannot go through this helper. The
        // progress callback holds `this`, so wait for the future before reading `reports` or
        // leaving the test.
        return database->importStream(std::move(staged), {0, 1},
                                      QStringLiteral("INSERT INTO \"imported\" (\"a\",\"b\") VALUES (?,?)"),
                                      destination ? *destination : target(), database->writePolicy()->ticket(),
                                      lease, snapshots, *history,
                                      [this](std::int64_t done) { reports.append(done); });
    }

    QList<std::int64_t> reports;
    int spools = 0;
};

} // namespace

TEST_F(PluginBulkImportTest, DescribesOrdinaryTablesWithoutGeneratedColumns) {
    const PluginImportTarget imported = target();
    EXPECT_EQ(imported.table, QStringLiteral("imported"));
    EXPECT_EQ(imported.columns, QStringList({QStringLiteral("id"), QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(imported.sql.startsWith(QStringLiteral("CREATE TABLE imported(")));
    // SQLite raises this number with every schema change, which lets a later import notice that
    // its target is out of date.
    EXPECT_EQ(imported.schemaVersion, scalar("PRAGMA schema_version"));

    // Names are passed in and handed back raw: the doubled quotes in the fixture's SQL stand for a
    // single quote character in the real names.
    const PluginImportTarget quoted = target(QStringLiteral("we\"ird"));
    EXPECT_EQ(quoted.columns, QStringList({QStringLiteral("x\"y"), QStringLiteral("plain")}));

    const PluginImportTarget wide = target(QStringLiteral("wide128"));
    // A table of exactly 128 columns is still accepted; dropping its 3 generated ones leaves 125.
    EXPECT_EQ(wide.columns.size(), 125);
    EXPECT_EQ(wide.columns.back(), QStringLiteral("c125"));
}

// "Imported" is refused although SQLite itself ignores case in table names, so the lookup is
// exact. The reserved prefix, by contrast, is caught in either case. The empty name, the one with
// an embedded null and the one of 513 characters get the message for invalid input instead of the
// one for an unsuitable table.
TEST_F(PluginBulkImportTest, RefusesDestinationsThatAreNotOrdinaryUserTables) {
    const QString ordinary = QStringLiteral("Choose an ordinary user table.");
    const struct {
        QString table;
        QString message;
    } cases[] = {
        {QStringLiteral("imported_view"), ordinary},
        {QStringLiteral("Imported"), ordinary},
        {QStringLiteral("missing"), ordinary},
        {QStringLiteral("docs"), ordinary},
        {QStringLiteral("docs_data"), QStringLiteral("Choose an ordinary user table, not a virtual or shadow table.")},
        {QStringLiteral("_Orvik_Meta"), ordinary},
        {QStringLiteral("_orvik_x"), ordinary},
        {QStringLiteral("sqlite_sequence"), ordinary},
        {QStringLiteral("wide129"), QStringLiteral("Importer destination exceeds 128 columns.")},
        {QString(), QStringLiteral("Invalid import destination or replaced database.")},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"),
         QStringLiteral("Invalid import destination or replaced database.")},
        {QString(513, u'x'), QStringLiteral("Invalid import destination or replaced database.")},
    };
    for (const auto& test : cases) {
        const auto error = expectThrow<DatabaseError>([&] { target(test.table); });
        EXPECT_EQ(error.detail(), test.message) << test.table.toStdString();
        EXPECT_EQ(error.code(), 1);
    }
}

TEST_F(PluginBulkImportTest, RefusesAReplacedFileAndAClosedSession) {
    const QString moved = path + QStringLiteral(".old");
    ASSERT_TRUE(QFile::rename(path, moved));
    // The copy has the same path and the same bytes, so only the identity of the file can give the
    // swap away.
    ASSERT_TRUE(QFile::copy(moved, path));
    EXPECT_EQ(expectThrow<DatabaseError>([&] { target(); }).detail(),
              QStringLiteral("Invalid import destination or replaced database."));

    // The file is still the swapped one here, yet the message is now about the session, so a
    // closed session is reported ahead of a replaced file.
    database->revoke();
    EXPECT_EQ(expectThrow<DatabaseError>([&] { target(); }).detail(),
              QStringLiteral("The database session is closed or replaced."));
}

TEST_F(PluginBulkImportTest, StreamedImportCommitsAfterARecoverySnapshotAndRecordsHistory) {
    EXPECT_EQ(finishedResult(importStream(spool(1500))), 1500);

    // The foreign key to owners is checked as each row arrives and the commit goes through.
    EXPECT_EQ(scalar("SELECT count(*) FROM imported"), 1500);
    // Rows 1 to 10 have b equal to their number and total is b * 2, so the sum is 2 * 55 = 110.
    // This also proves that spool column 1 landed in b.
    EXPECT_EQ(scalar("SELECT sum(total) FROM imported WHERE b <= 10"), 110);

    const QList<Snapshot> taken = recoverySnapshots();
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken.front().label, QStringLiteral("Before streaming import"));

    ASSERT_EQ(store->begun.size(), 1);
    EXPECT_EQ(store->begun.front().operation, QStringLiteral("Streaming import: imported"));
    EXPECT_EQ(store->begun.front().sourcePath, path);
    ASSERT_TRUE(store->begun.front().snapshot);
    // The entry already names the snapshot when it begins, so the snapshot has to be complete
    // before history is started.
    EXPECT_EQ(store->begun.front().snapshot->id, taken.front().id);
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_TRUE(store->finished.front().committed);
    EXPECT_EQ(store->finished.front().changedRows, 1500);
    EXPECT_EQ(reports.back(), 1500);
}

TEST_F(PluginBulkImportTest, SchemaCallingAJsonFunctionInAnIndexIsRefusedBeforeTheSnapshot) {
    // The index is added before the target is taken, so the schema version matches and the refusal
    // can only come from the function used in the index.
    makeDatabase(path, "CREATE INDEX imported_json ON imported(json_extract(a, '$.k'));");
    const PluginImportTarget destination = target();
    const QByteArray before = fileHash(path);
    const auto error = expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(3), destination)); });
    // The two escapes are Unicode isolate marks. They keep the text direction of a name taken from
    // the database from disturbing the sentence around it.
    EXPECT_EQ(error.detail(), QStringLiteral("This database's schema uses \u2068json_extract\u2069() in a constraint, generated "
                                             "column or index, which plugin writes cannot run safely. No changes "
                                             "were made."));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_TRUE(recoverySnapshots().isEmpty());
    EXPECT_TRUE(store->begun.isEmpty());
}

TEST_F(PluginBulkImportTest, EmptySpoolReturnsZeroWithoutSnapshotOrHistory) {
    const QByteArray before = fileHash(path);
    // No rows is a normal result, not an error, and the import ends before it reaches the snapshot
    // step.
    EXPECT_EQ(finishedResult(importStream(spool(0))), 0);
    EXPECT_EQ(fileHash(path), before);
    EXPECT_FALSE(QFileInfo::exists(snapshots->root())) << "the store was not even created";
    EXPECT_TRUE(store->begun.isEmpty());
}

TEST_F(PluginBulkImportTest, BusySnapshotStoreFailsBeforeAnythingIsWritten) {
    const PluginImportTarget destination = target();
    const QByteArray before = fileHash(path);
    {
        // The lock is held until the end of this block, so the import meets a busy catalog, and it
        // is released before the snapshots are listed below.
        const FileLock held = snapshots->lockCatalog();
        const auto error = expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(3), destination)); });
        EXPECT_TRUE(error.detail().startsWith(QStringLiteral("Snapshot storage is in use.")))
            << error.detail().toStdString();
    }
    EXPECT_EQ(fileHash(path), before);
    EXPECT_TRUE(store->begun.isEmpty());
    EXPECT_TRUE(recoverySnapshots().isEmpty());
    // The reservation was given up: another writer gets in at once.
    runScript(openWritable(path), "BEGIN IMMEDIATE; INSERT INTO owners(id) VALUES (5000); COMMIT;");
}

TEST_F(PluginBulkImportTest, ReservationKeepsWritersOutWhileTheSessionServesOtherCalls) {
    const PluginImportTarget destination = target();
    std::atomic<int> steps{0};
    std::optional<PluginQueryResult> readDuringCopy;
    std::optional<int> writerResult;
    snapshots->setAfterCopyStepForTesting([&] {
        // The hook can run for several copy steps, but steps++ yields 0 only the first time. The
        // read below blocks the copy until it is answered, so the import would hang here if the
        // copy kept the session's actor busy. Results go into optionals and are asserted after the
        // import, because a fatal assertion in a lambda would leave only the lambda.
        if (steps++ != 0)
            return;
        // The session's actor is free during the copy...
        readDuringCopy = finishedResult(database->read(QStringLiteral("SELECT count(*) FROM imported")));
        // ...but every other writer of the file waits out its busy timeout and fails.
        const auto writer = openWritable(path);
        writerResult = sqlite3_exec(writer->db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(finishedResult(importStream(spool(5), destination)), 5);
    ASSERT_TRUE(readDuringCopy);
    // The count is 0 because rows are written only after the snapshot copy has ended.
    EXPECT_EQ(readDuringCopy->rows.front().front().value.value_or(QByteArray()), QByteArray("0"));
    ASSERT_TRUE(writerResult);
    // The mask drops the extended part of the result code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, which is SQLITE_BUSY.
    EXPECT_EQ(*writerResult & 0xff, SQLITE_BUSY);
    EXPECT_EQ(scalar("SELECT count(*) FROM imported"), 5);
}

TEST_F(PluginBulkImportTest, RevocationDuringTheCopyStopsTheImport) {
    const PluginImportTarget destination = target();
    const QByteArray before = fileHash(path);
    // The import took its ticket before the copy began, so access has to be checked again after
    // the copy. The empty history below shows that this happens before an entry is begun.
    snapshots->setAfterCopyStepForTesting([&] { database->writePolicy()->update(false); });
    const auto error = expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(3), destination)); });
    EXPECT_EQ(error.detail(), QStringLiteral("Plugin editing access was revoked. No changes were committed."));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_TRUE(store->begun.isEmpty());
}

TEST_F(PluginBulkImportTest, AlteredDestinationFailsInsideTheWriteAndKeepsTheSnapshot) {
    const PluginImportTarget destination = target();
    // The target was taken before this change, so it now describes an older schema.
    runScript(openWritable(path), "ALTER TABLE imported ADD COLUMN extra TEXT");
    const QByteArray before = fileHash(path);
    const auto error = expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(3), destination)); });
    EXPECT_EQ(error.detail(), QStringLiteral("Schema changed after preview. Choose the file again."));
    EXPECT_EQ(fileHash(path), before);
    // The schema is compared only inside the write, after the snapshot and the start of history.
    // The snapshot therefore stays, and the entry must be closed as not committed instead of being
    // left open.
    EXPECT_EQ(recoverySnapshots().size(), 1);
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_FALSE(store->finished.front().committed);
}

TEST_F(PluginBulkImportTest, AnImportRefusedByAFullDiskLeavesTheFileAsItWasAndReadable) {
    const PluginImportTarget destination = target();
    // 3.6 MB of rows, more than the page cache holds: pages reach the file before the commit.
    const auto staged = test::stagedSpool(databases.path(QStringLiteral("staging-large")), 60, 60, QByteArray(60000, 'x'));
    const QByteArray before = fileHash(path);
    {
        // The full disk lasts only for this block, so the checks after it run on a normal file
        // system.
        const FullDiskVfs::Scope full(QFileInfo(path).canonicalFilePath());
        const auto error = expectThrow<DatabaseError>([&] { finishedResult(importStream(staged, destination)); });
        EXPECT_EQ(error.code(), SQLITE_FULL) << error.detail().toStdString();
    }
    EXPECT_EQ(fileHash(path), before);
    // A journal left behind would mean the rollback was still waiting for the next reader. Its
    // absence, with the equal hash, shows that the import finished the rollback itself.
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-journal")));
    EXPECT_EQ(scalar("SELECT count(*) FROM imported"), 0);
}

TEST_F(PluginBulkImportTest, HistoryFailuresAroundAStreamedImport) {
    const PluginImportTarget destination = target();
    // History begins before the first row is written, so a failure there leaves the file untouched
    // and the same target remains valid for the second attempt.
    store->failBegin = true;
    const QByteArray before = fileHash(path);
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(2), destination)); }).detail(),
              QStringLiteral("History cannot be started."));
    EXPECT_EQ(fileHash(path), before);

    store->failBegin = false;
    // Finishing comes after the commit and cannot undo it. The call fails although both rows are
    // stored, so a caller that simply retried would insert them twice.
    store->failFinish = true;
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(2), destination)); }).detail(),
              QStringLiteral("Database changes committed, but history could not be finalized. Inspect the database "
                             "before retrying; its history outcome remains unknown."));
    EXPECT_EQ(scalar("SELECT count(*) FROM imported"), 2);
}

TEST_F(PluginBulkImportTest, StreamedImportRefusesStaleTicketsAndClosedLeases) {
    const PluginImportTarget destination = target();
    const QByteArray before = fileHash(path);
    lease->revoke();
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(2), destination)); }).detail(),
              QStringLiteral("The database session is closed or replaced."));
    // A fresh lease leaves the ticket as the only reason for the next refusal.
    lease = std::make_shared<PluginReadLifetime>();
    const std::int64_t stale = database->writePolicy()->ticket();
    // Access ends up granted again, yet the old ticket stays invalid: it belongs to one grant and
    // does not merely ask whether editing is on now.
    database->writePolicy()->update(false);
    database->writePolicy()->update(true);
    const auto error = expectThrow<DatabaseError>([&] {
        // Calls the session directly because the fixture's helper would fetch a current ticket.
        finishedResult(database
            ->importStream(spool(2), {0, 1}, QStringLiteral("INSERT INTO \"imported\" (\"a\",\"b\") VALUES (?,?)"),
                           destination, stale, lease, snapshots, *history));
    });
    EXPECT_EQ(error.detail(), QStringLiteral("Plugin editing access was revoked. No changes were committed."));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_TRUE(recoverySnapshots().isEmpty());
}

TEST_F(PluginBulkImportTest, ImportRowsWritesEachRowAndRecordsHistory) {
    const PluginImportTarget destination = target();
    // Values travel as a type name plus bytes, so the integer is sent as decimal text.
    const auto row = [](int owner) {
        return PluginMutation{QStringLiteral("INSERT INTO \"imported\" (\"a\",\"b\") VALUES (?,?)"),
                              {PluginSQLValue{QStringLiteral("text"), "row"},
                               PluginSQLValue{QStringLiteral("integer"), QByteArray::number(owner)}},
                              1};
    };
    // Replaces the streaming text set in SetUp, since this entry describes a row import.
    history->operation = QStringLiteral("Import: imported");
    EXPECT_EQ(finishedResult(database->importRows({row(1), row(2), row(3)}, destination, database->writePolicy()->ticket(), lease,
                                   history)),
              3);
    EXPECT_EQ(scalar("SELECT count(*) FROM imported"), 3);
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_TRUE(store->finished.front().committed);
    EXPECT_EQ(store->finished.front().changedRows, 3);
    // Unlike a streamed import, importRows takes no recovery snapshot, so its history entry has
    // none to point to.
    EXPECT_FALSE(store->begun.front().snapshot);
    EXPECT_TRUE(recoverySnapshots().isEmpty());

    // A missing owner breaks the foreign key: nothing of the batch stays.
    const QByteArray before = fileHash(path);
    // Owner 4 exists but 99999 is beyond the 2000 in the fixture. The first row is valid alone, so
    // the equal hash shows that the batch is undone as a whole.
    EXPECT_THROW(
        finishedResult(database->importRows({row(4), row(99999)}, destination, database->writePolicy()->ticket(), lease)),
        DatabaseError);
    EXPECT_EQ(fileHash(path), before);

    // A new index changes neither the columns nor the CREATE TABLE text of the table. Comparing
    // those alone would miss it, while the schema version moves.
    runScript(openWritable(path), "CREATE INDEX imported_a ON imported(a)");
    EXPECT_EQ(expectThrow<DatabaseError>([&] {
                  finishedResult(database->importRows({row(5)}, destination, database->writePolicy()->ticket(), lease));
              }).detail(),
              QStringLiteral("Schema changed after preview. Choose the file again."));
}

TEST_F(PluginBulkImportTest, StreamedImportChecksTheFileAndTheHistoryMetadataBeforeWriting) {
    const PluginImportTarget destination = target();
    const QByteArray before = fileHash(path);

    // At 257 characters the plugin id is over the limit, and it is rejected before a history entry
    // is begun.
    history->plugin = QString(257, u'p');
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(2), destination)); }).detail(),
              QStringLiteral("Plugin history metadata exceeds its limit."));
    EXPECT_TRUE(store->begun.isEmpty());
    EXPECT_EQ(fileHash(path), before);
    // Restored so that the next import can fail only because of the swapped file.
    history->plugin = QStringLiteral("com.example.importer");

    const QString moved = path + QStringLiteral(".old");
    ASSERT_TRUE(QFile::rename(path, moved));
    ASSERT_TRUE(QFile::copy(moved, path));
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(2), destination)); }).detail(),
              QStringLiteral("The job database was closed or replaced."));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_TRUE(store->begun.isEmpty());
}

TEST_F(PluginBulkImportTest, StreamedImportRefusesFilesInsideTheSnapshotStore) {
    ASSERT_TRUE(QDir().mkpath(SnapshotService::defaultRoot()));
    const QString kept = SnapshotService::defaultRoot() + QStringLiteral("/bulk-import.sqlite");
    // QFile::copy does not overwrite, so a file left by an earlier run would make the copy fail.
    QFile::remove(kept);
    ASSERT_TRUE(QFile::copy(path, kept));
    PluginDatabase historical(kept, [this] { return now.load(); });
    historical.prepare().waitForFinished();
    // Access is granted on this second session so that the refusal comes from where the file lies,
    // not from a missing permission.
    historical.writePolicy()->update(true);
    // Describing the table succeeds even inside the store; it is the write that is refused.
    const PluginImportTarget destination = finishedResult(historical.importTarget(QStringLiteral("imported")));
    const auto error = expectThrow<DatabaseError>([&] {
        finishedResult(historical
            .importStream(spool(2), {0, 1}, QStringLiteral("INSERT INTO \"imported\" (\"a\",\"b\") VALUES (?,?)"),
                          destination, historical.writePolicy()->ticket(), lease, snapshots, *history));
    });
    EXPECT_EQ(error.code(), 8);
    EXPECT_EQ(error.detail(), QStringLiteral("Historical snapshots cannot be modified."));
    QFile::remove(kept);
}

TEST_F(PluginBulkImportTest, SessionClosedDuringTheCopyEndsTheImportWithoutWriting) {
    const PluginImportTarget destination = target();
    const QByteArray before = fileHash(path);
    std::atomic<bool> closed{false};
    snapshots->setAfterCopyStepForTesting([&] {
        // The exchange lets only the first copy step destroy the session. The running import must
        // outlive it and end with an error through its future.
        if (!closed.exchange(true))
            database.reset();
    });
    const auto error = expectThrow<DatabaseError>([&] { finishedResult(importStream(spool(3), destination)); });
    EXPECT_EQ(error.detail(), QStringLiteral("The database session is closed or replaced."));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_TRUE(store->begun.isEmpty());
    // BEGIN IMMEDIATE would fail if the import still held its reservation, so this shows that the
    // lock was given up even though the session is gone.
    runScript(openWritable(path), "BEGIN IMMEDIATE; INSERT INTO owners(id) VALUES (5000); COMMIT;");
}
