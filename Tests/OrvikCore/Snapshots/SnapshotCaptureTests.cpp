/*
 * Captures SQLite databases into a snapshot store inside a temporary folder and checks what is
 * published, what is refused and what is left on disk. The fixture makes the sources and the
 * service; tests then steer a capture through its hooks, such as the callback after a copy step,
 * the free-space override, the page limit and the held clock. Published folders are named by the
 * snapshot's UUID and staging folders begin with ".partial-", so listing the database folder tells
 * the two apart. Captures that must die half-way run in a helper process, because SIGKILL would
 * otherwise end the test itself.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/FullDiskVfs.h"
#include "Support/KilledAtCall.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdio>

using namespace orvik;
using namespace orvik::test;

namespace {

// Tests compare this with the whole of detail(), so a change to the service's wording has to be
// made here as well.
const QString replacedSentence =
    QStringLiteral("The source file was replaced during capture. Refresh the database and try again.");
const QString noSpaceSentence = QStringLiteral(
    "Not enough free space for this snapshot. Delete unwanted snapshots or free disk space and try again.");

// The 64-bit type carries into the products built from it, such as the file sizes and margins of
// the free-space cases.
constexpr std::int64_t MiB = 1024 * 1024;

// Takes the list by value and sorts that copy. Snapshot ids are random, so expected names written
// in a fixed order have to be sorted before they can equal a folder listing.
QStringList sorted(QStringList names) {
    names.sort();
    return names;
}

// Members are built in the order they are declared, and that order matters: root is derived from
// storeParent, and service takes both root and the clock. Destruction runs the other way, so the
// service goes before the folders it works in.
class SnapshotCaptureTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so no test goes on to write
    // through an invalid temporary folder.
    void SetUp() override {
        ASSERT_TRUE(storeParent.isValid());
        ASSERT_TRUE(sources.isValid());
    }

    // A database of `rows` rows of 1,000 random bytes each (about a quarter of a page per row).
    QString makeSource(const QString& name, int rows, bool wal = false) {
        const QString path = sources.filePath(name);
        auto db = openWritable(path);
        // WAL mode is recorded in the database file, so connections opened later, including the
        // one that captures, find the source in WAL mode without asking for it.
        if (wal)
            runScript(db, "PRAGMA journal_mode=WAL");
        runScript(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, x BLOB)");
        // The recursive query counts from 1 while i is below the bound value: 3 yields 1, 2, 3 and
        // so three rows. The first row does not depend on the bound, so even 0 would insert one.
        db->execute(QByteArrayLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                                      "INSERT INTO t (x) SELECT randomblob(1000) FROM n"),
                    {SQLiteValue::integer(rows)});
        return path;
    }

    // Captures without a label and waits for the result. A failure of the capture is thrown from
    // here, which is what lets tests wrap the call in expectThrow.
    Snapshot create(const QString& source, SnapshotService::Progress progress = {},
                    SnapshotService::Validate validate = {}, CancellationToken token = {}) {
        return finishedResult(service.create(source, std::nullopt, std::move(progress), std::move(validate), std::move(token)));
    }

    // The identity is worked out anew at the time of the call. Once a source has been replaced
    // this names a different folder, so a test that swaps the file must fetch the path beforehand.
    QString databaseFolder(const QString& source) const {
        return root + u'/' + service.identity(source).databaseID;
    }

    // Hidden entries are included because staging folders and the catalog lock start with a dot.
    // Sorting makes the result comparable with a fixed list.
    static QStringList entries(const QString& folder) {
        return sorted(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }

    // The database folder holds neither a staging folder nor a snapshot.
    void expectNothingPublished(const QString& source) const {
        // A folder that was not created lists as empty too, so this holds whether the capture
        // failed before or after making it.
        EXPECT_EQ(entries(databaseFolder(source)), QStringList());
    }

    QTemporaryDir storeParent;
    QTemporaryDir sources;
    // A name below the temporary folder that SetUp does not create, so the store starts out absent
    // from the disk.
    const QString root = storeParent.filePath(QStringLiteral("store"));
    // The store's clock stands still unless a test moves it, so no capture runs out of time.
    test::HeldClock clock;
    SnapshotService service{root, clock.clock()};
};

// Reads the first column of the first row as an integer. It uses EXPECT because gtest's ASSERT
// macros need a function returning void; a query without rows is reported and the code still
// carries on.
std::int64_t scalar(const std::shared_ptr<SQLiteConnection>& db, const char* sql) {
    SQLiteStatement statement = db->prepare(QByteArray(sql));
    EXPECT_TRUE(statement.step());
    return statement.value(0).integerValue();
}

QByteArray text(const std::shared_ptr<SQLiteConnection>& db, const char* sql) {
    SQLiteStatement statement = db->prepare(QByteArray(sql));
    EXPECT_TRUE(statement.step());
    return statement.value(0).bytes();
}

// Makes `path` a database whose page count times page size is `bytes` without writing them:
// the file is extended sparsely and the header's page count set to match.
void makeSparseSource(const QString& path, std::int64_t bytes) {
    // Starting from a real database gives the file a valid header and schema; the steps below
    // change nothing but its length and its page count.
    makeDatabase(path, "CREATE TABLE t (x)");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.resize(bytes));
    // Assumes 4096-byte pages. 160 MiB gives 40960 pages, 0xA000, which is stored big-endian as
    // the bytes 00 00 A0 00.
    const auto pages = static_cast<quint32>(bytes / 4096);
    const char count[4] = {char(pages >> 24), char(pages >> 16), char(pages >> 8), char(pages)};
    // Offset 28 of the SQLite header holds the database size in pages. Left at its old value, it
    // would still describe the small database made above instead of the extended file.
    ASSERT_TRUE(file.seek(28));
    ASSERT_EQ(file.write(count, 4), 4);
}

} // namespace

// Two captures of an unchanged file share one database folder. A copy at another path gets its own
// folder, and so does a new file renamed over the old path, although the recorded source path
// stays the same.
TEST_F(SnapshotCaptureTest, DatabaseFolderFollowsTheFileNotThePath) {
    const QString source = makeSource(QStringLiteral("a.sqlite"), 10);
    const Snapshot first = create(source);
    const Snapshot second = create(source);
    EXPECT_EQ(first.databaseID, second.databaseID);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(entries(root + u'/' + first.databaseID),
              sorted({canonicalUuid(first.id), canonicalUuid(second.id)}));

    const QString copy = sources.filePath(QStringLiteral("copy.sqlite"));
    ASSERT_TRUE(QFile::copy(source, copy));
    EXPECT_NE(create(copy).databaseID, first.databaseID);

    const QString replacement = makeSource(QStringLiteral("replacement.sqlite"), 10);
    // rename puts another inode at the same path, so the path stays equal while the identity of
    // the file changes.
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(source).constData()), 0);
    const Snapshot afterReplace = create(source);
    EXPECT_NE(afterReplace.databaseID, first.databaseID);
    EXPECT_EQ(afterReplace.sourcePath, first.sourcePath);
}

TEST_F(SnapshotCaptureTest, PublishedCopyOfAWalSourceStandsAlone) {
    const QString source = makeSource(QStringLiteral("wal.sqlite"), 1200, true);
    // A writer holds committed rows in the WAL file, not yet in the main file.
    auto writer = openWritable(source);
    // With automatic checkpoints off, the 100 rows stay in the WAL file. The writer also has to
    // remain open during the capture, because the last connection to close would checkpoint them
    // into the main file.
    runScript(writer, "PRAGMA wal_autocheckpoint=0; INSERT INTO t (x) SELECT x FROM t LIMIT 100");
    ASSERT_TRUE(QFileInfo(source + QStringLiteral("-wal")).size() > 0);

    QList<SnapshotProgress> reports;
    const Snapshot snapshot = create(source, [&](const SnapshotProgress& report) { reports.append(report); });
    // The record keeps the source's journal mode, whereas the published copy itself is in "delete"
    // mode, as checked further down. That lets the copy be read without a WAL file beside it.
    EXPECT_EQ(snapshot.journalMode, QStringLiteral("wal"));
    EXPECT_EQ(snapshot.pageSize, 4096);
    EXPECT_EQ(snapshot.sqliteVersion, QString::fromUtf8(sqlite3_libversion()));
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.last().copiedPages, reports.last().totalPages);
    // 1300 rows at four to a page come to about 325 pages, comfortably above the bound.
    EXPECT_GT(reports.last().totalPages, 256);

    const QString folder = service.folder(snapshot);
    // The exact listing also shows that no -wal or -shm file was published along with the copy.
    EXPECT_EQ(entries(folder), QStringList({QStringLiteral("database.sqlite"), QStringLiteral("metadata.json")}));
    EXPECT_EQ(service.read(folder), snapshot);
    const QString copy = folder + QStringLiteral("/database.sqlite");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &info), 0);
    // The mask keeps the permission and special bits and drops the file type. What remains must be
    // read permission for the owner and nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0400u);
    EXPECT_EQ(info.st_size, snapshot.size);

    auto reader = SQLiteConnection::open(copy, {});
    EXPECT_EQ(text(reader, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(text(reader, "PRAGMA integrity_check"), "ok");
    // 1200 rows from makeSource plus the 100 that were still in the WAL file. Copying the main
    // file alone would lose the latter.
    EXPECT_EQ(scalar(reader, "SELECT count(*) FROM t"), 1300);
    // The connection is closed first, so the listing that follows shows that reading the copy left
    // no side files behind.
    reader.reset();
    EXPECT_EQ(entries(folder), QStringList({QStringLiteral("database.sqlite"), QStringLiteral("metadata.json")}));
}

TEST_F(SnapshotCaptureTest, AReservedCaptureIsTheFileByteForByteWhicheverWayItIsCopied) {
    // Under a write reservation the file is copied whole, in 4 MiB steps: by the kernel from
    // SQLite's own descriptor, or through SQLite's reads when the file sits on another VFS.
    for (const bool layered : {false, true}) {
        SCOPED_TRACE(layered ? "through a layered VFS" : "by the kernel");
        // 12000 rows at four to a page make about 3000 pages, or 12 MB. That exceeds two 4 MiB
        // steps, so the copy has to join several pieces correctly.
        const QString source = makeSource(layered ? QStringLiteral("layered.sqlite") : QStringLiteral("plain.sqlite"), 12000);
        // This stays open until the end of the pass. Closing a descriptor drops the process's
        // POSIX locks on that file, so closing it while the writer holds its reservation would
        // take the reservation away.
        QFile original(source);
        ASSERT_TRUE(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        ASSERT_GT(bytes.size(), 2 * 4 * MiB);
        std::optional<FullDiskVfs::Scope> layer;
        if (layered)
            layer.emplace(sources.filePath(QStringLiteral("elsewhere.sqlite"))); // passes this file through
        auto writer = openWritable(source);
        // Takes the write reservation without changing a page: other connections can still read
        // but cannot write, so the bytes read above remain the right expectation throughout the
        // capture.
        runScript(writer, "BEGIN IMMEDIATE");
        QList<SnapshotProgress> reports;
        const Snapshot snapshot =
            service.capture(source, QStringLiteral("reserved"), [&](const SnapshotProgress& report) { reports.append(report); },
                            {}, true);
        runScript(writer, "ROLLBACK");
        // The connection closes before the layer is removed, since it was opened while the layer
        // was in place and may still go through it.
        writer.reset();
        layer.reset();
        QFile copy(service.folder(snapshot) + QStringLiteral("/database.sqlite"));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of binary data,
        // as EXPECT_EQ would.
        EXPECT_TRUE(copy.readAll() == bytes);
        ASSERT_FALSE(reports.isEmpty());
        EXPECT_EQ(reports.last().copiedPages, reports.last().totalPages);
        EXPECT_EQ(reports.last().totalPages, bytes.size() / 4096);
    }
}

TEST_F(SnapshotCaptureTest, FreeSpaceRuleKeepsAMarginBeyondTheCopy) {
    // The margins follow the larger of 16 MiB and a tenth of the size. A tenth of 160 MiB is
    // exactly 16 MiB, one page less still needs the full 16 MiB, and 1024 MiB needs 107374182
    // bytes, the fraction being dropped.
    const struct {
        std::int64_t bytes;
        std::int64_t margin;
    } cases[] = {
        {160 * MiB - 4096, 16 * MiB},
        {160 * MiB, 16 * MiB},
        {1024 * MiB, 1024 * MiB / 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const QString source = sources.filePath(QStringLiteral("sparse-%1.sqlite").arg(c.bytes));
        makeSparseSource(source, c.bytes);
        // Confirms that the edited header is believed. Otherwise the byte-exact limits below would
        // be tested against the wrong size.
        ASSERT_EQ(finishedResult(service.estimate(source)).bytes, c.bytes);

        // One byte short: refused before anything is copied.
        service.setAvailableBytesOverride(c.bytes + c.margin - 1);
        const auto refused = expectThrow<DatabaseError>([&] { create(source); });
        EXPECT_EQ(refused.detail(), noSpaceSentence);
        expectNothingPublished(source);

        // Exactly enough: the copy starts (and is stopped after its first step).
        service.setAvailableBytesOverride(c.bytes + c.margin);
        CancellationToken token;
        // The callback holds a copy of the token, and cancelling that copy stops the capture that
        // was given the original. Reaching the callback proves that the free-space check let the
        // copy begin.
        service.setAfterCopyStepForTesting([token] { token.cancel(); });
        expectThrow<Cancelled>([&] { create(source, {}, {}, token); });
        service.setAfterCopyStepForTesting({});
        expectNothingPublished(source);
    }
}

TEST_F(SnapshotCaptureTest, FullDestinationFailsTheCopyWithSQLitesCode) {
    const QString source = makeSource(QStringLiteral("full.sqlite"), 200);
    // 200 rows need about 50 pages, so a limit of 10 makes SQLite itself report a full database
    // part-way through, without filling a real disk.
    service.setDestinationPageLimit(10);
    const auto error = expectThrow<DatabaseError>([&] { create(source); });
    EXPECT_EQ(error.primaryCode(), SQLITE_FULL);
    EXPECT_TRUE(error.detail().startsWith(QStringLiteral("Copying snapshot: "))) << error.detail().toStdString();
    expectNothingPublished(source);
}

TEST_F(SnapshotCaptureTest, SourceReplacedDuringTheCopyIsRefusedButWritesAreNot) {
    const QString source = makeSource(QStringLiteral("moving.sqlite"), 2000, true);
    const QString replacement = makeSource(QStringLiteral("other.sqlite"), 10);
    // The plain write has to come first, because the second case leaves a different file at the
    // source path.
    const struct {
        bool replace;
    } cases[] = {{false}, {true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replace);
        bool done = false;
        service.setAfterCopyStepForTesting([&] {
            // Acts after the first copy step and then does nothing. A second rename would fail,
            // because the replacement has already been moved away.
            if (std::exchange(done, true))
                return;
            if (c.replace)
                ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(source).constData()),
                          0);
            else
                runScript(openWritable(source), "INSERT INTO t (x) VALUES (1)");
        });
        const QString folder = databaseFolder(source);
        if (c.replace) {
            // This folder already holds the snapshot from the first pass, so the refused capture
            // is checked against the earlier listing and not against an empty one.
            const QStringList before = entries(folder);
            EXPECT_EQ(expectThrow<DatabaseError>([&] { create(source); }).detail(), replacedSentence);
            EXPECT_EQ(entries(folder), before);
        } else {
            const Snapshot snapshot = create(source);
            auto reader = SQLiteConnection::open(service.folder(snapshot) + QStringLiteral("/database.sqlite"), {});
            // 2000 original rows plus the one committed during the copy: the published copy
            // includes the write that arrived while it was being made.
            EXPECT_EQ(scalar(reader, "SELECT count(*) FROM t"), 2001);
        }
    }
}

TEST_F(SnapshotCaptureTest, ContinuousWriterRunsIntoTheDeadline) {
    const QString source = makeSource(QStringLiteral("busy.sqlite"), 6000, true);
    service.setTimeout(1.0);
    // Another connection commits after every copy step, so the copy starts over every time; each
    // step takes a hundredth of a second on the store's clock, so the deadline comes after about
    // a hundred steps, many times what one copy of the source takes.
    auto writer = openWritable(source);
    int commits = 0;
    service.setAfterCopyStepForTesting([&] {
        // A commit by another connection makes SQLite's backup start again from the first page.
        // Changing one existing row is enough and keeps the source at its size.
        writer->execute(QByteArrayLiteral("UPDATE t SET x = randomblob(1000) WHERE id = 1"));
        ++commits;
        clock.advance(0.01);
    });
    const auto error = expectThrow<DatabaseError>([&] { create(source); });
    EXPECT_EQ(error.detail(), QStringLiteral("Copying snapshot: Snapshot capture timed out. The database may be "
                                             "changing continuously; try again when it is less busy."));
    EXPECT_EQ(error.code(), 1);
    // One second in steps of 0.01 is about 100 commits; 99 leaves room for rounding in the summed
    // floating-point clock.
    EXPECT_GE(commits, 99);
    expectNothingPublished(source);
}

TEST_F(SnapshotCaptureTest, CancelDuringTheCopyLeavesNoStagingFolder) {
    const QString source = makeSource(QStringLiteral("cancel.sqlite"), 2000);
    CancellationToken token;
    int steps = 0;
    service.setAfterCopyStepForTesting([&] {
        if (++steps == 2)
            token.cancel();
    });
    expectThrow<Cancelled>([&] { create(source, {}, {}, token); });
    // Exactly two steps means that no further one ran after the token was cancelled.
    EXPECT_EQ(steps, 2);
    expectNothingPublished(source);
}

TEST_F(SnapshotCaptureTest, FailingValidationPublishesNothing) {
    const QString source = makeSource(QStringLiteral("checked.sqlite"), 10);
    // A one-step copy asks at the start, after the backup is set up, and just before publishing.
    const struct {
        int failingCall;
        QString detail;
    } cases[] = {
        {1, QStringLiteral("Locked.")},
        {2, QStringLiteral("Copying snapshot: Locked.")},
        {3, QStringLiteral("Locked.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingCall);
        int calls = 0;
        const auto validate = [&] {
            if (++calls == c.failingCall)
                throw DatabaseError(QStringLiteral("Locked."), 1);
        };
        EXPECT_EQ(expectThrow<DatabaseError>([&] { create(source, {}, validate); }).detail(), c.detail);
        // The first call comes before any database folder is made, so the root holds nothing but
        // the lock file. This relies on the case running first, as later ones leave that folder
        // behind.
        if (c.failingCall == 1)
            EXPECT_EQ(entries(root), QStringList(QStringLiteral(".catalog-lock")));
        else
            expectNothingPublished(source);
    }
}

TEST_F(SnapshotCaptureTest, CaptureRemovesOnlyStagingFoldersNamedByAUuid) {
    const QString source = makeSource(QStringLiteral("staged.sqlite"), 10);
    const QString folder = databaseFolder(source);
    // Lower case on purpose: a staging folder is recognised by a valid UUID after the prefix,
    // whichever case it is written in.
    const QString stale = QStringLiteral(".partial-") + canonicalUuid(QUuid::createUuid()).toLower();
    // Besides the stale folder, these are one with the staging prefix but no UUID and one
    // unrelated name. Both must survive the capture.
    for (const QString& name : {stale, QStringLiteral(".partial-unfinished"), QStringLiteral("notes")})
        makePrivateFolder(folder + u'/' + name, true);
    const Snapshot snapshot = create(source);
    EXPECT_EQ(entries(folder),
              sorted({QStringLiteral(".partial-unfinished"), canonicalUuid(snapshot.id), QStringLiteral("notes")}));
}

TEST_F(SnapshotCaptureTest, KilledCaptureLeavesOnlyAStagingFolderThatTheNextListingRemoves) {
    const QString source = makeSource(QStringLiteral("killed.sqlite"), 8000);
    const QString folder = databaseFolder(source);

    QProcess helper;
    helper.start(QStringLiteral(ORVIK_SNAPSHOT_CAPTURE_HELPER_COMMAND), {root, source, QStringLiteral("3")});
    ASSERT_TRUE(helper.waitForStarted());
    // Waits for a line or for the helper's exit, so a helper that fails early ends the wait at
    // once and the next assertion can show its error output.
    ASSERT_TRUE(spinUntil([&] { return helper.canReadLine() || helper.state() == QProcess::NotRunning; }, 60000));
    ASSERT_EQ(helper.readLine().trimmed(), "copying") << helper.readAllStandardError().toStdString();
    helper.kill(); // SIGKILL
    ASSERT_TRUE(helper.waitForFinished());

    const QStringList left = entries(folder);
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(left.first().startsWith(QStringLiteral(".partial-")));
    // Listing gives an empty history and, as a side effect, sweeps the staging folder; the line
    // after it checks that.
    EXPECT_EQ(finishedResult(service.history(source)), QList<Snapshot>());
    EXPECT_EQ(entries(folder), QStringList());
}

// Capture killed at each of its changes to the file system (strace stops the helper with SIGKILL
// as it enters each of its mkdir, fsync, rename and unlink calls in turn) never publishes a
// snapshot without its record and whole copy, and the next listing removes what it left staged.
// One kill falls between the writing of the record and the publication.
TEST_F(SnapshotCaptureTest, KillAtAnyChangeNeverPublishesASnapshotWithoutItsRecord) {
    if (!straceTraces())
        GTEST_SKIP() << "strace cannot trace processes here";
    const QString source = makeSource(QStringLiteral("racing.sqlite"), 4000);
    const QString folder = databaseFolder(source);
    // Gathered over all the runs and tested at the end, to show that the kills really reached the
    // moment between record and publication.
    bool recordStaged = false;
    // Looks at the folder before asking for the history, because the listing removes the staging
    // folders that this first loop has to see.
    const auto check = [&](const KilledRun&) {
        for (const QString& name : entries(folder)) {
            if (name.startsWith(QStringLiteral(".partial-"))) {
                recordStaged = recordStaged || QFileInfo::exists(folder + u'/' + name + QStringLiteral("/metadata.json"));
                continue;
            }
            const QString copy = folder + u'/' + name + QStringLiteral("/database.sqlite");
            Snapshot snapshot;
            EXPECT_NO_THROW(snapshot = service.read(folder + u'/' + name)) << "published without its record";
            EXPECT_EQ(QFileInfo(copy).size(), snapshot.size);
            EXPECT_EQ(text(SQLiteConnection::open(copy, {}), "PRAGMA integrity_check"), "ok");
        }
        for (const Snapshot& snapshot : finishedResult(service.history(source)))
            EXPECT_TRUE(QFileInfo::exists(service.folder(snapshot) + QStringLiteral("/metadata.json")));
        for (const QString& name : entries(folder))
            EXPECT_FALSE(name.startsWith(QStringLiteral(".partial-"))) << "left after the listing";
    };
    // Several variants of the same operation are named because the C library decides which system
    // call a function ends up in.
    killAtEachCall({QStringLiteral("mkdir"), QStringLiteral("mkdirat"), QStringLiteral("fsync"), QStringLiteral("fdatasync"),
                    QStringLiteral("rename"), QStringLiteral("renameat"), QStringLiteral("renameat2"), QStringLiteral("unlink"),
                    QStringLiteral("unlinkat")},
                   QStringLiteral(ORVIK_SNAPSHOT_CAPTURE_HELPER_COMMAND), [&] { return QStringList{root, source}; }, check);
    EXPECT_TRUE(recordStaged) << "no kill fell between the writing of the record and the publication";
}
