#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

using namespace orvik;
using orvik::test::expectThrow;

namespace {

const char* const shopScript = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                               "INSERT INTO items(name) VALUES ('tea'), ('mug'), ('spoon');";

const QString baselineChanged =
    QStringLiteral("The baseline changed in another window. Refresh What Changed before continuing.");

template <class T>
T get(QFuture<T> future) {
    return finishedResult(future);
}

inline void get(QFuture<void> future) { future.waitForFinished(); }

class SnapshotBaselineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(storeParent.isValid());
        service = std::make_unique<SnapshotService>(storeParent.filePath(QStringLiteral("store")));
        source = databases.create(QStringLiteral("shop.sqlite"), shopScript);
    }

    QString databaseFolder() const { return service->root() + u'/' + service->identity(source).databaseID; }
    QString recordPath() const { return databaseFolder() + QStringLiteral("/baseline.json"); }
    QString snapshotFolder(const Snapshot& snapshot) const {
        return service->root() + u'/' + snapshot.databaseID + u'/' + canonicalUuid(snapshot.id);
    }

    // The record's bytes, or an empty array without a record.
    QByteArray record() const {
        QFile file(recordPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Every entry of the store's database folders, hidden ones included.
    QStringList storeEntries() const {
        QStringList entries;
        const QDir::Filters filters = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        for (const QString& database : QDir(service->root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString& entry : QDir(service->root() + u'/' + database).entryList(filters))
                entries.append(database + u'/' + entry);
        entries.sort();
        return entries;
    }

    // True while some lease holds the snapshot's lease file.
    static bool leaseHeld(const QString& snapshotFolder) {
        const int fd = ::open(QFile::encodeName(snapshotFolder + QStringLiteral("/.lease")).constData(),
                              O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }

    // True once no lease holds the snapshot. The service's executor drops its own copy of an
    // answer (the leases in it) just after handing it over, so this waits a little for that.
    static bool released(const QString& snapshotFolder) {
        return test::spinUntil([&] { return !leaseHeld(snapshotFolder); });
    }

    // Puts a different database file at the source's path.
    void replaceSource() {
        const QString other = databases.create(QStringLiteral("other.sqlite"), shopScript);
        ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(source).constData()), 0);
    }

    QTemporaryDir storeParent;
    test::TemporaryDatabases databases;
    std::unique_ptr<SnapshotService> service;
    QString source;
};

} // namespace

TEST_F(SnapshotBaselineTest, FirstCaptureCreatesTheRecordOnlyWhenNoneWasExpected) {
    EXPECT_EQ(get(service->baseline(source)), BaselineSelection());

    // A caller that saw a baseline which does not exist is refused before anything is captured.
    const auto stale = expectThrow<DatabaseError>(
        [&] { get(service->captureBaseline(source, QUuid::createUuid())); });
    EXPECT_EQ(stale.detail(), baselineChanged);
    EXPECT_EQ(stale.code(), 1);
    EXPECT_TRUE(storeEntries().isEmpty());

    const Snapshot captured = get(service->captureBaseline(source, std::nullopt));
    EXPECT_EQ(captured.label, QStringLiteral("What Changed baseline"));
    EXPECT_EQ(record(), QByteArray("{\"version\":1,\"snapshotID\":\"") + canonicalUuid(captured.id).toLatin1() +
                            QByteArray("\"}"));
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(recordPath()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Nothing but the record and the snapshot is left in the store.
    const QString database = captured.databaseID + u'/';
    EXPECT_EQ(storeEntries(),
              (QStringList{database + canonicalUuid(captured.id), database + QStringLiteral("baseline.json")}));
    EXPECT_FALSE(leaseHeld(snapshotFolder(captured)));

    const BaselineSelection selection = get(service->baseline(source));
    EXPECT_EQ(selection.id, captured.id);
    EXPECT_EQ(selection.snapshot, captured);
}

TEST_F(SnapshotBaselineTest, BaselineFailsAtOnceWhileTheCatalogIsLocked) {
    const FileLock held = service->lockCatalog();
    EXPECT_EQ(expectThrow<DatabaseError>([&] { get(service->baseline(source)); }).detail(),
              QStringLiteral("Snapshot storage is in use. Close open snapshot tabs or wait for the other operation "
                             "to finish."));
}

TEST_F(SnapshotBaselineTest, AWindowThatSawAnEarlierBaselineChangesNothing) {
    const Snapshot x = get(service->captureBaseline(source, std::nullopt));
    const Snapshot y = get(service->captureBaseline(source, x.id)); // another window replaces X with Y
    const QByteArray recordOfY = record();
    ASSERT_TRUE(recordOfY.contains(canonicalUuid(y.id).toLatin1()));
    const QStringList entries = storeEntries();
    EXPECT_TRUE(entries.contains(x.databaseID + u'/' + canonicalUuid(x.id))); // X stays in the history

    EXPECT_EQ(expectThrow<DatabaseError>([&] { get(service->prepareChanges(source, x.id)); }).detail(),
              baselineChanged);
    EXPECT_EQ(expectThrow<DatabaseError>([&] { get(service->clearBaseline(source, x.id)); }).detail(),
              baselineChanged);
    EXPECT_EQ(expectThrow<DatabaseError>([&] { get(service->captureBaseline(source, x.id)); }).detail(),
              baselineChanged);
    EXPECT_EQ(expectThrow<DatabaseError>([&] { get(service->captureBaseline(source, std::nullopt)); }).detail(),
              baselineChanged);
    EXPECT_EQ(record(), recordOfY);
    EXPECT_EQ(storeEntries(), entries);
    EXPECT_FALSE(leaseHeld(snapshotFolder(x)));
    EXPECT_FALSE(leaseHeld(snapshotFolder(y)));

    get(service->clearBaseline(source, y.id));
    EXPECT_FALSE(QFileInfo::exists(recordPath()));
    EXPECT_EQ(get(service->baseline(source)), BaselineSelection());
    // Clearing leaves the snapshot the record named.
    EXPECT_TRUE(QFileInfo::exists(snapshotFolder(y) + QStringLiteral("/database.sqlite")));
    EXPECT_EQ(expectThrow<DatabaseError>([&] { get(service->clearBaseline(source, y.id)); }).detail(),
              baselineChanged);
}

TEST_F(SnapshotBaselineTest, ARecordNamingAnIncompleteSnapshotIsAMissingBaseline) {
    const struct {
        const char* name;
        QString removed; // below the snapshot folder; empty: the folder itself
    } damages[] = {{"folder gone", QString()}, {"copy gone", QStringLiteral("/database.sqlite")}};
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::optional<QUuid> previous = get(service->baseline(source)).id;
        const Snapshot x = get(service->captureBaseline(source, previous));
        removeRecursively(snapshotFolder(x) + damage.removed);
        EXPECT_EQ(get(service->baseline(source)), (BaselineSelection{x.id, std::nullopt}));

        // It is replaced and cleared like any other record.
        const Snapshot y = get(service->captureBaseline(source, x.id));
        EXPECT_EQ(get(service->baseline(source)), (BaselineSelection{y.id, y}));
        removeRecursively(snapshotFolder(y) + damage.removed);
        EXPECT_EQ(get(service->baseline(source)), (BaselineSelection{y.id, std::nullopt}));
        get(service->clearBaseline(source, y.id));
        EXPECT_EQ(get(service->baseline(source)), BaselineSelection());
    }
}

TEST_F(SnapshotBaselineTest, DamagedBaselineMetadataFailsInsteadOfReadingAsMissing) {
    const Snapshot x = get(service->captureBaseline(source, std::nullopt));
    const QString metadata = snapshotFolder(x) + QStringLiteral("/metadata.json");
    QFile::setPermissions(metadata, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QFile file(metadata);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{");
    file.close();
    EXPECT_ANY_THROW(get(service->baseline(source)));
    EXPECT_ANY_THROW(get(service->prepareChanges(source, x.id)));
    EXPECT_FALSE(leaseHeld(snapshotFolder(x)));
}

TEST_F(SnapshotBaselineTest, PrepareChangesHoldsBothSnapshotsUnderNewIds) {
    const Snapshot x = get(service->captureBaseline(source, std::nullopt));
    const QByteArray recordOfX = record();
    auto first = std::make_unique<PreparedSnapshotComparison>(get(service->prepareChanges(source, x.id)));
    auto second = std::make_unique<PreparedSnapshotComparison>(get(service->prepareChanges(source, x.id)));

    for (const PreparedSnapshotComparison* prepared : {first.get(), second.get()}) {
        ASSERT_TRUE(prepared->before && prepared->after);
        EXPECT_EQ(prepared->before->snapshot(), x);
        EXPECT_EQ(prepared->after->snapshot().label, QStringLiteral("What Changed current"));
        EXPECT_EQ(prepared->after->snapshot().databaseID, x.databaseID);
        EXPECT_EQ(prepared->id(), prepared->after->snapshot().id);
        EXPECT_EQ(prepared->after->databasePath(),
                  snapshotFolder(prepared->after->snapshot()) + QStringLiteral("/database.sqlite"));
        EXPECT_TRUE(leaseHeld(snapshotFolder(prepared->after->snapshot())));
    }
    EXPECT_NE(first->id(), second->id());
    EXPECT_NE(first->id(), x.id);
    EXPECT_EQ(record(), recordOfX);

    const QString firstCurrent = snapshotFolder(first->after->snapshot());
    first.reset();
    EXPECT_TRUE(released(firstCurrent));
    EXPECT_TRUE(leaseHeld(snapshotFolder(x))); // the second comparison still holds the baseline
    second.reset();
    EXPECT_TRUE(released(snapshotFolder(x)));
    // The current captures stay in the history.
    EXPECT_TRUE(QFileInfo::exists(firstCurrent + QStringLiteral("/metadata.json")));
}

TEST_F(SnapshotBaselineTest, ASourceReplacedBetweenSectionsIsRefused) {
    const struct {
        const char* name;
        bool compare;   // prepareChanges, else captureBaseline replacing the baseline
        int replacedAt; // the section before which the file is replaced; 0: before the call
        QString sentence;
    } cases[] = {
        {"comparison, before the call", true, 0, baselineChanged},
        {"comparison, before its capture", true, 2,
         QStringLiteral("The source file was replaced. Capture a new baseline before comparing.")},
        // The capture lands in the new file's folder, which has no baseline.
        {"baseline, before its capture", false, 2, baselineChanged},
        {"baseline, before publishing", false, 3,
         QStringLiteral("The source was replaced. Refresh before capturing a baseline.")},
    };
    int round = 0;
    for (const auto& replaced : cases) {
        SCOPED_TRACE(replaced.name);
        source = databases.create(QStringLiteral("replaced-%1.sqlite").arg(++round), shopScript);
        const Snapshot x = get(service->captureBaseline(source, std::nullopt));
        const QString folderOfX = databaseFolder();
        const QByteArray recordOfX = record();

        if (replaced.replacedAt == 0)
            replaceSource();
        service->setBetweenSectionsForTesting([&](int section) {
            if (section == replaced.replacedAt)
                replaceSource();
        });
        const auto error = expectThrow<DatabaseError>([&] {
            if (replaced.compare)
                get(service->prepareChanges(source, x.id));
            else
                get(service->captureBaseline(source, x.id));
        });
        service->setBetweenSectionsForTesting({});
        EXPECT_EQ(error.detail(), replaced.sentence);
        EXPECT_EQ(error.code(), 1);

        QFile kept(folderOfX + QStringLiteral("/baseline.json"));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), recordOfX);
        EXPECT_FALSE(QFileInfo::exists(recordPath())); // the new file has no baseline
        for (const QString& entry : storeEntries()) {
            if (QUuid::fromString(QFileInfo(entry).fileName()).isNull())
                continue;
            EXPECT_FALSE(leaseHeld(service->root() + u'/' + entry)) << qPrintable(entry);
        }
    }
}

TEST_F(SnapshotBaselineTest, CancellingDuringACaptureChangesNothingAndHoldsNothing) {
    const Snapshot x = get(service->captureBaseline(source, std::nullopt));
    const QByteArray recordOfX = record();
    const QStringList entries = storeEntries();

    for (const bool compare : {true, false}) {
        SCOPED_TRACE(compare ? "comparison" : "baseline");
        CancellationToken token;
        service->setAfterCopyStepForTesting([token] { token.cancel(); });
        expectThrow<Cancelled>([&] {
            if (compare)
                get(service->prepareChanges(source, x.id, {}, token));
            else
                get(service->captureBaseline(source, x.id, {}, token));
        });
        service->setAfterCopyStepForTesting({});
        EXPECT_EQ(record(), recordOfX);
        EXPECT_EQ(storeEntries(), entries);
        EXPECT_FALSE(leaseHeld(snapshotFolder(x)));
    }
}
