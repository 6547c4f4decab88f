/*
 * Keeps one snapshot per database folder as the baseline that later states of the source are
 * compared with. A small record in that folder holds the baseline's id, and the caller passes the
 * id it last saw so that a stale request is refused. The work runs as jobs on the service's
 * executor, with the catalog lock held for each section that touches the store. Capturing and
 * comparing drop that lock between sections, so what an earlier section established is checked
 * again or held by a lease.
 */
#include "OrvikCore/Snapshots/SnapshotService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"

#include <QFile>

#include <unistd.h>

#include <cerrno>

namespace orvik {

namespace {

// Lies in the database folder beside the snapshot folders, so a database has at most one baseline.
const QString baselineFileName = QStringLiteral("baseline.json");
// Only a label for people: the baseline is found through its record, not by this text.
const QString baselineLabel = QStringLiteral("What Changed baseline");
const QString currentLabel = QStringLiteral("What Changed current");

DatabaseError baselineChanged() {
    return DatabaseError(
        QStringLiteral("The baseline changed in another window. Refresh What Changed before continuing."), 1);
}

// Holds the id alone, so the record can outlive its snapshot; baseline() reports that case
// separately.
QByteArray baselineRecord(const QUuid& snapshotID) {
    CompactJsonWriter writer;
    writer.beginObject();
    writer.member("version", 1);
    writer.member("snapshotID", canonicalUuid(snapshotID));
    writer.endObject();
    return writer.take();
}

} // namespace

// An empty function is stored as a null pointer, so jobs need to test only the pointer. A job
// takes its copy when it is requested, so a later call here does not affect it. The argument is
// the number of the section about to start: 2 or 3.
void SnapshotService::setBetweenSectionsForTesting(std::function<void(int)> hook) {
    betweenSections_ = hook ? std::make_shared<std::function<void(int)>>(std::move(hook)) : nullptr;
}

// An empty `expected` means that no baseline may exist yet. With A recorded, passing A succeeds,
// while passing B or nothing throws.
void SnapshotService::requireBaseline(const std::optional<QUuid>& expected, const QString& databaseFolder) const {
    if (baselineID(databaseFolder) != expected)
        throw baselineChanged();
}

QFuture<BaselineSelection> SnapshotService::baseline(const QString& source, CancellationToken token) {
    return executor_.run(
        [this, source]() -> BaselineSelection {
            const FileLock catalog = enterFrame();
            const QString folder = databaseFolder(source);
            sweep(folder);
            const std::optional<QUuid> id = baselineID(folder);
            if (!id)
                return {};
            const QString snapshotFolder = checked(folder + u'/' + canonicalUuid(*id));
            // The record names a snapshot whose files are not both present: the id is still
            // returned, so the caller can pass it on to replace or clear the baseline.
            if (!entryExists(snapshotFolder + QStringLiteral("/metadata.json")) ||
                !entryExists(snapshotFolder + QStringLiteral("/database.sqlite")))
                return {id, std::nullopt};
            checked(snapshotFolder + QStringLiteral("/database.sqlite"));
            return {id, read(snapshotFolder)};
        },
        std::move(token));
}

QFuture<Snapshot> SnapshotService::captureBaseline(const QString& source, const std::optional<QUuid>& replacing,
                                                   Progress progress, CancellationToken token) {
    return executor_.run(
        [this, source, replacing, progress = std::move(progress), between = betweenSections_]() -> Snapshot {
            {
                const FileLock catalog = enterFrame();
                const QString folder = databaseFolder(source);
                sweep(folder);
                // Refuses a stale request before the cost of a full copy.
                requireBaseline(replacing, folder);
            }
            if (between)
                (*between)(2);
            Snapshot captured;
            {
                const FileLock catalog = enterFrame();
                captured = capture(source, baselineLabel, progress);
            }
            if (between)
                (*between)(3);
            {
                const FileLock catalog = enterFrame();
                const SnapshotIdentity now = identity(source);
                // The record must go into the folder that holds the captured copy. If the path now
                // leads to another database, its folder would name a snapshot it does not contain.
                if (now.databaseID != captured.databaseID)
                    throw DatabaseError(QStringLiteral("The source was replaced. Refresh before capturing a baseline."),
                                        1);
                requireDatabaseID(now.databaseID);
                const QString folder = checked(root_ + u'/' + now.databaseID);
                // Repeated because the lock was free since the first check. If `replacing` is A
                // and another window recorded B during the copy, this throws and B stays.
                requireBaseline(replacing, folder);
                // Held until the record is written, so the new baseline cannot vanish meanwhile.
                const std::shared_ptr<SnapshotLease> lease = acquireLease(captured);
                // Last chance to cancel: until the record is replaced the old baseline stands,
                // though the new snapshot is already in the store.
                CancellationToken::checkCurrent();
                replaceFileDurably(checked(folder + u'/' + baselineFileName), baselineRecord(captured.id));
            }
            return captured;
        },
        std::move(token));
}

// Removes only the record; the snapshot it named stays in the store as an ordinary one.
QFuture<void> SnapshotService::clearBaseline(const QString& source, const QUuid& expected, CancellationToken token) {
    return executor_.run(
        [this, source, expected] {
            const FileLock catalog = enterFrame();
            const QString folder = databaseFolder(source);
            sweep(folder);
            requireBaseline(expected, folder);
            CancellationToken::checkCurrent();
            const QString record = checked(folder + u'/' + baselineFileName);
            if (::unlink(QFile::encodeName(record).constData()) != 0)
                throw FileError::fromErrno(errno, QStringLiteral("remove"), record);
            // Unlinking changes the folder rather than the file, so the folder is what must be
            // flushed for the removal to survive a crash.
            syncFolder(folder);
        },
        std::move(token));
}

QFuture<PreparedSnapshotComparison> SnapshotService::prepareChanges(const QString& source,
                                                                    const QUuid& expectedBaseline, Progress progress,
                                                                    CancellationToken token) {
    return executor_.run(
        [this, source, expectedBaseline, progress = std::move(progress),
         between = betweenSections_]() -> PreparedSnapshotComparison {
            std::shared_ptr<SnapshotLease> before;
            {
                const FileLock catalog = enterFrame();
                const QString folder = databaseFolder(source);
                sweep(folder);
                requireBaseline(expectedBaseline, folder);
                const Snapshot baseline = read(checked(folder + u'/' + canonicalUuid(expectedBaseline)));
                // Taken under the same lock as the check and kept while the lock is free during
                // the capture, so the baseline cannot vanish before it is compared.
                before = acquireLease(baseline);
            }
            if (between)
                (*between)(2);
            Snapshot current;
            {
                const FileLock catalog = enterFrame();
                current = capture(source, currentLabel, progress);
            }
            if (between)
                (*between)(3);
            CancellationToken::checkCurrent();
            // Snapshots of two different databases would not show changes over time, so a changed
            // database identifier ends the job.
            if (current.databaseID != before->snapshot().databaseID)
                throw DatabaseError(
                    QStringLiteral("The source file was replaced. Capture a new baseline before comparing."), 1);
            // What open(_:) does, run here: this job already occupies the service's executor.
            std::shared_ptr<SnapshotLease> after;
            {
                const FileLock catalog = enterFrame();
                after = acquireLease(current);
            }
            // Both leases pass to the caller, so the two snapshots stay held after this job ends.
            return PreparedSnapshotComparison{std::move(before), std::move(after)};
        },
        std::move(token));
}

} // namespace orvik
