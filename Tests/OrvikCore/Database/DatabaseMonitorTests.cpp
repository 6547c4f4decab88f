#include "OrvikCore/Database/DatabaseMonitor.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"
#include "Support/Unprivileged.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

ino_t inodeOf(const QString& path) {
    struct stat info {};
    return ::stat(native(path).constData(), &info) == 0 ? info.st_ino : 0;
}

void writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(contents), contents.size());
}

// Puts a copy of `path` (a new inode) in its place through a rename, as editors save files.
void replaceWithCopy(const QString& path) {
    const QString copy = path + QStringLiteral(".new");
    ASSERT_TRUE(QFile::copy(path, copy));
    ASSERT_EQ(::rename(native(copy).constData(), native(path).constData()), 0) << errno;
}

// Grows the file, so the change shows in its size whatever the clock's granularity.
void writeThroughSQLite(const QString& path) {
    test::runScript(test::openWritable(path), "INSERT INTO t VALUES (randomblob(65536));");
}

DatabaseObservation sampleOf(DatabaseMonitor& monitor) {
    return finishedResult(monitor.sample());
}

class DatabaseMonitorTest : public ::testing::Test {
protected:
    // A DELETE-mode database without companion files.
    QString makeDatabase(const QString& name = QStringLiteral("a.sqlite")) {
        return dbs_.create(name, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    }

    test::TemporaryDatabases dbs_;
};

TEST_F(DatabaseMonitorTest, FirstSampleOfUnchangedDeleteModeFile) {
    const QString path = makeDatabase();
    DatabaseMonitor monitor(path);

    const DatabaseObservation first = sampleOf(monitor);
    EXPECT_EQ(first, (DatabaseObservation{0, std::nullopt, false, false, false, std::nullopt}));
    // Nothing changed: the second sample is the same observation.
    EXPECT_EQ(sampleOf(monitor), first);
}

TEST_F(DatabaseMonitorTest, EachChangeRaisesRevisionOnce) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> change;
        std::optional<qint64> walBytes;
        bool shmPresent;
        bool requiresReopen;
    };
    const Case cases[] = {
        {"write through SQLite", writeThroughSQLite, std::nullopt, false, false},
        {"deleted", [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); }, std::nullopt, false, true},
        {"new -wal with frames", [](const QString& path) { writeFile(path + QStringLiteral("-wal"), "12345"); }, 5,
         false, false},
        {"replaced through rename", replaceWithCopy, std::nullopt, false, true},
        {"several changes at once",
         [](const QString& path) {
             writeThroughSQLite(path);
             writeFile(path + QStringLiteral("-wal"), "12345");
             writeFile(path + QStringLiteral("-shm"), "x");
         },
         5, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDatabases dbs;
        const QString path = dbs.create(QStringLiteral("a.sqlite"), "CREATE TABLE t(x);");
        DatabaseMonitor monitor(path);
        ASSERT_EQ(sampleOf(monitor).revision, 0u);

        c.change(path);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const DatabaseObservation changed = sampleOf(monitor);
        const QDateTime after = QDateTime::currentDateTimeUtc();

        EXPECT_EQ(changed.revision, 1u);
        ASSERT_TRUE(changed.lastChange.has_value());
        EXPECT_LE(before, *changed.lastChange);
        EXPECT_LE(*changed.lastChange, after);
        EXPECT_EQ(changed.walBytes, c.walBytes);
        EXPECT_EQ(changed.shmPresent, c.shmPresent);
        EXPECT_EQ(changed.requiresReopen, c.requiresReopen);
        EXPECT_FALSE(changed.unavailable);
        // The next sample sees nothing new and keeps revision and time.
        EXPECT_EQ(sampleOf(monitor), changed);
    }
}

// A change is the program's own when a sample reads it while the write is marked, the mark
// ending in the middle of the sample included, or is the first sample after the mark ended; one
// that the mark's own last sample was taken before is another program's.
TEST_F(DatabaseMonitorTest, AChangeReadDuringOrRightAfterAnOwnWriteIsTheProgramsOwn) {
    const QString path = makeDatabase();
    DatabaseMonitor monitor(path);
    sampleOf(monitor);
    // The revision a sample read and the last one that was the program's own.
    using Seen = std::pair<quint64, quint64>;
    const auto seen = [](QFuture<DatabaseObservation> sample) {
        const DatabaseObservation observation = finishedResult(sample);
        return Seen(observation.revision, observation.ownRevision);
    };

    DatabaseMonitor::OwnWrite own = monitor.markOwnWrite();
    writeThroughSQLite(path);
    EXPECT_EQ(seen(monitor.sample()), Seen(1, 1));

    // The write changes the file again after that sample and ends; the first sample after it reads
    // the change for the program's own, the next one another program's.
    writeThroughSQLite(path);
    own = {};
    EXPECT_EQ(seen(monitor.sample()), Seen(2, 2));
    writeThroughSQLite(path);
    EXPECT_EQ(seen(monitor.sample()), Seen(3, 2));

    // A mark ended by a sample of its own owes the next sample nothing.
    own = monitor.markOwnWrite();
    writeThroughSQLite(path);
    EXPECT_EQ(seen(monitor.sample({}, std::move(own))), Seen(4, 4));
    writeThroughSQLite(path);
    EXPECT_EQ(seen(monitor.sample()), Seen(5, 4));

    // A mark that ends while a sample reads the files, after their metadata has been read and
    // before the sample looks at the marks: what that sample read is the program's own.
    own = monitor.markOwnWrite();
    writeThroughSQLite(path);
    monitor.setAfterReadingForTesting([&own] { own = {}; });
    EXPECT_EQ(seen(monitor.sample()), Seen(6, 6));
    monitor.setAfterReadingForTesting({});
}

// What reading a file does to it is never a change: a window's own reads must not look like
// another program's write.
TEST_F(DatabaseMonitorTest, ReadingLeavesTheRevisionAlone) {
    const auto read = [](const QString& path) {
        const auto reader = SQLiteConnection::open(path, {});
        reader->prepare(QByteArrayLiteral("SELECT count(*) FROM t")).step();
    };
    const auto nothing = [](const QString&) {};
    struct Case {
        const char* name;
        std::function<void(const QString&)> before; // before the first sample
        std::function<void(const QString&)> read;
    };
    const Case cases[] = {
        {"new empty -wal", nothing, [](const QString& path) { writeFile(path + QStringLiteral("-wal"), {}); }},
        {"new -shm", nothing, [](const QString& path) { writeFile(path + QStringLiteral("-shm"), "x"); }},
        {"-shm rewritten", [](const QString& path) { writeFile(path + QStringLiteral("-shm"), "marks"); },
         [](const QString& path) { writeFile(path + QStringLiteral("-shm"), "other marks"); }},
        {"owner of a -wal with frames given again",
         [](const QString& path) { writeFile(path + QStringLiteral("-wal"), "frames"); },
         [](const QString& path) {
             ASSERT_EQ(::chown(native(path + QStringLiteral("-wal")).constData(), ::geteuid(), ::getegid()), 0);
         }},
        {"a reader opens, reads and closes", nothing, read},
        {"a reader beside another one", nothing,
         [&](const QString& path) {
             const auto first = SQLiteConnection::open(path, {});
             first->prepare(QByteArrayLiteral("SELECT count(*) FROM t")).step();
             read(path);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDatabases dbs;
        // A WAL file whose last connection closed: no companions until the next one opens it.
        const QString path = dbs.create(QStringLiteral("a.sqlite"), "PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
        c.before(path);
        DatabaseMonitor monitor(path);
        ASSERT_EQ(sampleOf(monitor).revision, 0u);

        c.read(path);
        const DatabaseObservation seen = sampleOf(monitor);
        EXPECT_EQ(seen.revision, 0u);
        EXPECT_FALSE(seen.lastChange.has_value());
        EXPECT_FALSE(seen.requiresReopen);

        // A write is still seen.
        QFile::remove(path + QStringLiteral("-wal"));
        test::runScript(test::openWritable(path), "INSERT INTO t VALUES (randomblob(65536));");
        EXPECT_EQ(sampleOf(monitor).revision, 1u);
    }
}

TEST_F(DatabaseMonitorTest, WalModeWritesShowInCompanions) {
    const QString path = makeDatabase();
    const auto connection = test::openWritable(path);
    test::runScript(connection, "PRAGMA journal_mode=WAL; INSERT INTO t VALUES (2);");
    DatabaseMonitor monitor(path);

    const DatabaseObservation first = sampleOf(monitor);
    ASSERT_TRUE(first.walBytes.has_value());
    EXPECT_GT(*first.walBytes, 0);
    EXPECT_TRUE(first.shmPresent);

    // A new frame makes the WAL grow, though the main file is untouched.
    test::runScript(connection, "INSERT INTO t VALUES (randomblob(8192));");
    const DatabaseObservation second = sampleOf(monitor);
    EXPECT_EQ(second.revision, 1u);
    EXPECT_GT(second.walBytes.value_or(0), *first.walBytes);
    EXPECT_FALSE(second.requiresReopen);
}

TEST_F(DatabaseMonitorTest, ReplacementStaysAfterOriginalComesBack) {
    const QString path = makeDatabase();
    const QString kept = dbs_.path(QStringLiteral("kept.sqlite"));
    const ino_t originalInode = inodeOf(path);
    DatabaseMonitor monitor(path);
    ASSERT_FALSE(sampleOf(monitor).requiresReopen);

    // A second name keeps the original inode alive while a copy takes its place.
    ASSERT_EQ(::link(native(path).constData(), native(kept).constData()), 0) << errno;
    replaceWithCopy(path);
    ASSERT_NE(inodeOf(path), originalInode);
    const DatabaseObservation replaced = sampleOf(monitor);
    EXPECT_TRUE(replaced.requiresReopen);
    EXPECT_EQ(replaced.revision, 1u);

    ASSERT_EQ(::rename(native(kept).constData(), native(path).constData()), 0) << errno;
    ASSERT_EQ(inodeOf(path), originalInode);
    const DatabaseObservation back = sampleOf(monitor);
    EXPECT_TRUE(back.requiresReopen);
    EXPECT_EQ(back.revision, 2u);
    EXPECT_FALSE(back.unavailable);
}

TEST_F(DatabaseMonitorTest, UnreadableFolderIsUnavailableAndRequiresReopen) {
    const QString folder = dbs_.path(QStringLiteral("sub"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString path = makeDatabase(QStringLiteral("sub/a.sqlite"));
    test::asUnprivilegedUser(dbs_.folder(), [&] {
        DatabaseMonitor monitor(path);
        ASSERT_FALSE(sampleOf(monitor).unavailable);

        ASSERT_EQ(::chmod(native(folder).constData(), 0), 0);
        const DatabaseObservation locked = sampleOf(monitor);
        ::chmod(native(folder).constData(), 0700); // before any assertion, so the folder can be removed

        EXPECT_TRUE(locked.unavailable);
        EXPECT_TRUE(locked.requiresReopen);
        EXPECT_EQ(locked.revision, 1u);
        EXPECT_EQ(locked.walBytes, std::nullopt);
        EXPECT_FALSE(locked.shmPresent);

        // Readable again: no longer unavailable, but the replacement verdict stays.
        const DatabaseObservation restored = sampleOf(monitor);
        EXPECT_FALSE(restored.unavailable);
        EXPECT_TRUE(restored.requiresReopen);
    });
}

TEST_F(DatabaseMonitorTest, MissingFileRequiresReopenFromFirstSample) {
    DatabaseMonitor monitor(dbs_.path(QStringLiteral("missing.sqlite")));
    EXPECT_EQ(sampleOf(monitor), (DatabaseObservation{0, std::nullopt, false, true, false, std::nullopt}));
}

TEST_F(DatabaseMonitorTest, CancelledSampleLeavesMonitorUnchanged) {
    const QString path = makeDatabase();
    DatabaseMonitor monitor(path);
    CancellationToken token;
    token.cancel();
    test::expectThrow<Cancelled>([&] { finishedResult(monitor.sample(token)); });

    // Had the cancelled sample fixed the original identity, this would count as a change and a
    // replacement.
    replaceWithCopy(path);
    EXPECT_EQ(sampleOf(monitor), (DatabaseObservation{0, std::nullopt, false, false, false, std::nullopt}));
}

} // namespace
