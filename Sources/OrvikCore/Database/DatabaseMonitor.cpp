#include "OrvikCore/Database/DatabaseMonitor.h"

#include <QFile>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace orvik {

DatabaseMonitor::DatabaseMonitor(QString databasePath)
    : paths_{databasePath, databasePath + QStringLiteral("-wal"), databasePath + QStringLiteral("-shm")} {
}

DatabaseMonitor::~DatabaseMonitor() = default;

QFuture<DatabaseObservation> DatabaseMonitor::sample(CancellationToken token) {
    return executor_.run(
        [this](const CancellationToken& current) {
            current.throwIfCancelled();
            return takeSample();
        },
        std::move(token));
}

DatabaseMonitor::Stamp DatabaseMonitor::readStamp(const QString& path) {
    Stamp stamp;
    struct stat info {};
    // Follows symbolic links: a link to the database is watched as the file it names.
    if (::fstatat(AT_FDCWD, QFile::encodeName(path).constData(), &info, 0) != 0) {
        stamp.error = errno;
        return stamp;
    }
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.bytes = info.st_size;
    stamp.seconds = info.st_mtim.tv_sec;
    stamp.nanoseconds = info.st_mtim.tv_nsec;
    stamp.changedSeconds = info.st_ctim.tv_sec;
    stamp.changedNanoseconds = info.st_ctim.tv_nsec;
    return stamp;
}

bool DatabaseMonitor::sameContents(const Stamps& a, const Stamps& b) {
    if (a[0] != b[0])
        return false;
    // A "-wal" without frames, or none at all, holds nothing to read.
    const auto empty = [](const Stamp& wal) { return wal.error == ENOENT || (wal.error == 0 && wal.bytes == 0); };
    const Stamp& walA = a[1];
    const Stamp& walB = b[1];
    if (empty(walA) || empty(walB))
        return empty(walA) && empty(walB);
    return walA.error == walB.error && walA.device == walB.device && walA.inode == walB.inode &&
           walA.bytes == walB.bytes && walA.seconds == walB.seconds && walA.nanoseconds == walB.nanoseconds;
}

DatabaseObservation DatabaseMonitor::takeSample() {
    const Stamps stamps{readStamp(paths_[0]), readStamp(paths_[1]), readStamp(paths_[2])};
    const Stamp& database = stamps[0];

    if (!original_)
        original_ = database;
    if (previous_ && !sameContents(*previous_, stamps)) {
        ++revision_;
        lastChange_ = QDateTime::currentDateTimeUtc();
    }
    // Identity alone decides replacement: writes change size and times, never device and inode.
    if (original_->error != 0 || database.error != 0 || database.device != original_->device ||
        database.inode != original_->inode)
        replaced_ = true;
    previous_ = stamps;

    DatabaseObservation observation;
    observation.revision = revision_;
    if (stamps[1].error == 0)
        observation.walBytes = stamps[1].bytes;
    observation.shmPresent = stamps[2].error == 0;
    observation.requiresReopen = replaced_;
    for (const Stamp& stamp : stamps)
        if (stamp.error != 0 && stamp.error != ENOENT)
            observation.unavailable = true;
    observation.lastChange = lastChange_;
    return observation;
}

} // namespace orvik
