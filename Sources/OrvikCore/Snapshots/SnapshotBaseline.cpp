#include "OrvikCore/Snapshots/SnapshotService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvik {

namespace {

const QString baselineFileName = QStringLiteral("baseline.json");
const QString baselineLabel = QStringLiteral("What Changed baseline");
const QString currentLabel = QStringLiteral("What Changed current");

DatabaseError baselineChanged() {
    return DatabaseError(
        QStringLiteral("The baseline changed in another window. Refresh What Changed before continuing."), 1);
}

bool isLowerHex(const QString& text) {
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// Whether anything (a link included) exists at `path`; a missing name or a missing folder on
// the way answer false, other failures are thrown.
bool entryExists(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw FileError::fromErrno(errno, QStringLiteral("read"), path);
}

QByteArray baselineRecord(const QUuid& snapshotID) {
    CompactJsonWriter writer;
    writer.beginObject();
    writer.key("version");
    writer.integer(1);
    writer.key("snapshotID");
    writer.string(canonicalUuid(snapshotID));
    writer.endObject();
    return writer.take();
}

// Writes `bytes` to a new private file `temporary`, flushes it and renames it over `target`, so
// a reader sees the old or the new content, never a mix. The temporary file never outlives a
// failure.
void replaceAtomically(const QString& temporary, const QString& target, const QByteArray& bytes) {
    const QByteArray temporaryName = QFile::encodeName(temporary);
    FileDescriptor file(createPrivateFile(temporary));
    try {
        qsizetype written = 0;
        while (written < bytes.size()) {
            const ssize_t count = ::write(file.get(), bytes.constData() + written, size_t(bytes.size() - written));
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                throw FileError::fromErrno(errno, QStringLiteral("write"), temporary);
            }
            written += count;
        }
        syncFile(file.get());
        if (::close(file.release()) != 0)
            throw FileError::fromErrno(errno, QStringLiteral("write"), temporary);
        if (std::rename(temporaryName.constData(), QFile::encodeName(target).constData()) != 0)
            throw FileError::fromErrno(errno, QStringLiteral("replace"), target);
    } catch (...) {
        ::unlink(temporaryName.constData());
        throw;
    }
}

} // namespace

void SnapshotService::setBetweenSectionsForTesting(std::function<void(int)> hook) {
    betweenSections_ = hook ? std::make_shared<std::function<void(int)>>(std::move(hook)) : nullptr;
}

void SnapshotService::requireBaseline(const std::optional<QUuid>& expected, const QString& databaseFolder) const {
    if (baselineID(databaseFolder) != expected)
        throw baselineChanged();
}

QFuture<BaselineSelection> SnapshotService::baseline(const QString& source, CancellationToken token) {
    return executor_.run(
        [this, source]() -> BaselineSelection {
            const FileLock catalog = enterFrame();
            const QString folder = databaseFolder(source);
            const std::optional<QUuid> id = baselineID(folder);
            if (!id)
                return {};
            const QString snapshotFolder = checked(folder + u'/' + canonicalUuid(*id));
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
                requireBaseline(replacing, databaseFolder(source));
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
                if (now.databaseID != captured.databaseID)
                    throw DatabaseError(QStringLiteral("The source was replaced. Refresh before capturing a baseline."),
                                        1);
                if (!isLowerHex(now.databaseID))
                    throw DatabaseError(QStringLiteral("Invalid snapshot database identifier."), 1);
                const QString folder = checked(root_ + u'/' + now.databaseID);
                requireBaseline(replacing, folder);
                // Held until the record is written, so the new baseline cannot vanish meanwhile.
                const std::shared_ptr<SnapshotLease> lease = acquireLease(captured);
                CancellationToken::checkCurrent();
                const QString record = checked(folder + u'/' + baselineFileName);
                const QString temporary =
                    checked(folder + QStringLiteral("/.baseline-") + canonicalUuid(QUuid::createUuid()));
                replaceAtomically(temporary, record, baselineRecord(captured.id));
                syncFolder(folder);
            }
            return captured;
        },
        std::move(token));
}

QFuture<void> SnapshotService::clearBaseline(const QString& source, const QUuid& expected, CancellationToken token) {
    return executor_.run(
        [this, source, expected] {
            const FileLock catalog = enterFrame();
            const QString folder = databaseFolder(source);
            requireBaseline(expected, folder);
            CancellationToken::checkCurrent();
            const QString record = checked(folder + u'/' + baselineFileName);
            if (::unlink(QFile::encodeName(record).constData()) != 0)
                throw FileError::fromErrno(errno, QStringLiteral("remove"), record);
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
                requireBaseline(expectedBaseline, folder);
                const Snapshot baseline = read(checked(folder + u'/' + canonicalUuid(expectedBaseline)));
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
            if (current.databaseID != before->snapshot().databaseID)
                throw DatabaseError(
                    QStringLiteral("The source file was replaced. Capture a new baseline before comparing."), 1);
            // What open(_:) does, run here: this job already occupies the service's executor.
            std::shared_ptr<SnapshotLease> after;
            {
                const FileLock catalog = enterFrame();
                after = acquireLease(current);
            }
            return PreparedSnapshotComparison{std::move(before), std::move(after)};
        },
        std::move(token));
}

} // namespace orvik
