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

DatabaseMonitor::OwnWrite::OwnWrite(std::shared_ptr<OwnWrites> writes) : writes_(std::move(writes)) {
    writes_->open.fetch_add(1);
}

DatabaseMonitor::OwnWrite& DatabaseMonitor::OwnWrite::operator=(OwnWrite&& other) noexcept {
    if (this != &other) {
        end();
        writes_ = std::move(other.writes_);
    }
    return *this;
}

void DatabaseMonitor::OwnWrite::end() noexcept {
    if (!writes_)
        return;
    // Counted as ended before it stops being open, so a sample reading the files meanwhile sees
    // it one way or the other.
    writes_->ended.fetch_add(1);
    writes_->open.fetch_sub(1);
    writes_.reset();
}

DatabaseMonitor::OwnWrite DatabaseMonitor::markOwnWrite() { return OwnWrite(ownWrites_); }

void DatabaseMonitor::setAfterReadingForTesting(std::function<void()> hook) {
    afterReadingForTesting_ = std::move(hook);
}

QFuture<DatabaseObservation> DatabaseMonitor::sample(CancellationToken token, OwnWrite last) {
    return executor_.run(
        [this, last = std::move(last)](const CancellationToken& current) mutable {
            current.throwIfCancelled();
            DatabaseObservation observation = takeSample();
            // Taken while the write was still marked, after it had ended: what it changed is
            // counted, and the next sample owes it nothing.
            if (last) {
                last.writes_->open.fetch_sub(1);
                last.writes_.reset();
            }
            return observation;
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
    // A write marks itself before its first change, so a change read here belongs to a mark that
    // is open once the files are read, or that ended meanwhile, or since the previous sample began.
    const std::uint64_t endedBefore = ownWrites_->ended.load();
    const Stamps stamps{readStamp(paths_[0]), readStamp(paths_[1]), readStamp(paths_[2])};
    if (afterReadingForTesting_)
        afterReadingForTesting_();
    const bool own = ownWrites_->open.load() > 0 || ownWrites_->ended.load() != endedBefore ||
                     endedBefore != endedBeforeLastSample_;
    endedBeforeLastSample_ = endedBefore;
    const Stamp& database = stamps[0];

    if (!original_)
        original_ = database;
    if (previous_ && !sameContents(*previous_, stamps)) {
        ++revision_;
        lastChange_ = QDateTime::currentDateTimeUtc();
        if (own)
            ownRevision_ = revision_;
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
    observation.ownRevision = ownRevision_;
    return observation;
}

} // namespace orvik
