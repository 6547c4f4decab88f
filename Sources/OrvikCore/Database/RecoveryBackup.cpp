#include "OrvikCore/Database/RecoveryBackup.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

constexpr int pagesPerStep = 256;

QString absoluteClean(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

bool liesAtOrBelow(const QString& path, const QString& root) {
    return path == root || path.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

// The whole seconds in "backup-<seconds>-<UUID>.sqlite".
std::optional<qint64> secondsInName(const QByteArray& name) {
    const qsizetype start = qsizetype(std::strlen("backup-"));
    const qsizetype end = name.indexOf('-', start);
    if (end <= start)
        return std::nullopt;
    bool ok = false;
    const qint64 seconds = name.mid(start, end - start).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return seconds;
}

struct Candidate {
    QByteArray name;
    // Newest first by (seconds, nanoseconds, seconds in the name). Birth time comes first where
    // the file system reports it; the name breaks ties between files born in the same clock
    // tick, and stands in for the birth time where there is none. A name without seconds sorts
    // as the oldest.
    qint64 seconds;
    qint64 nanoseconds;
    qint64 nameSeconds;
};

bool newerThan(const Candidate& a, const Candidate& b) {
    if (a.seconds != b.seconds)
        return a.seconds > b.seconds;
    if (a.nanoseconds != b.nanoseconds)
        return a.nanoseconds > b.nanoseconds;
    return a.nameSeconds > b.nameSeconds;
}

// Deletes all but the newest older backups. Works relative to one descriptor of the folder and
// never follows a link: only regular files named "backup-*.sqlite" are candidates, so a link or
// folder that happens to match the name is left alone, and a link swapped in for the folder
// after the backup was written cannot redirect the deletions.
void prune(const QString& folder, const QByteArray& keepName) {
    FileDescriptor folderFd(::open(QFile::encodeName(folder).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("list"), folder);
    const int listingFd = ::fcntl(folderFd.get(), F_DUPFD_CLOEXEC, 0);
    if (listingFd < 0)
        throw FileError::fromErrno(errno, QStringLiteral("list"), folder);
    DIR* listing = ::fdopendir(listingFd);
    if (!listing) {
        const int error = errno;
        ::close(listingFd);
        throw FileError::fromErrno(error, QStringLiteral("list"), folder);
    }

    std::vector<Candidate> candidates;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name == keepName || !name.startsWith("backup-") || !name.endsWith(".sqlite"))
            continue;
        struct stat info {};
        if (::fstatat(folderFd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        const std::optional<qint64> nameSeconds = secondsInName(name);
        Candidate candidate{name, std::numeric_limits<qint64>::min(), 0,
                            nameSeconds.value_or(std::numeric_limits<qint64>::min())};
        struct statx extended {};
        if (::statx(folderFd.get(), entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &extended) == 0 &&
            (extended.stx_mask & STATX_BTIME) != 0) {
            candidate.seconds = extended.stx_btime.tv_sec;
            candidate.nanoseconds = extended.stx_btime.tv_nsec;
        } else {
            candidate.seconds = candidate.nameSeconds;
        }
        candidates.push_back(std::move(candidate));
        errno = 0;
    }
    const int listError = errno;
    ::closedir(listing);
    if (listError != 0)
        throw FileError::fromErrno(listError, QStringLiteral("list"), folder);

    std::stable_sort(candidates.begin(), candidates.end(), newerThan);
    const std::size_t keptOlder = recoveryBackupsKept - 1;
    for (std::size_t i = keptOlder; i < candidates.size(); ++i)
        ::unlinkat(folderFd.get(), candidates[i].name.constData(), 0); // failures are ignored
}

} // namespace

QString makeBackup(const std::shared_ptr<SQLiteConnection>& source, const QString& directory,
                   const CancellationToken& token) {
    const QString folder = absoluteClean(directory);
    const QString name = QStringLiteral("backup-") + QString::number(QDateTime::currentSecsSinceEpoch()) + u'-' +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".sqlite");
    const QString path = folder + u'/' + name;

    // Refused before anything is created, so a refusal leaves the snapshot store as it was.
    if (liesBelowFolder(path, snapshotStoreFolder()))
        throw DatabaseError(QStringLiteral("Historical snapshots cannot be modified."), 8);

    // Backups hold the user's whole database: inside our own data folder no link may redirect
    // them, and the folder and file are private to the user.
    const QString data = absoluteClean(dataFolder());
    if (liesAtOrBelow(folder, data))
        requireNoSymlinks(folder, data);
    makePrivateFolder(folder, true);
    // Created exclusively (never an existing file or a link), then opened by SQLite.
    FileDescriptor created(createPrivateFile(path));
    created.reset();

    auto removeFile = [&path] { QFile::remove(path); };

    std::shared_ptr<SQLiteConnection> destination;
    try {
        SQLiteConnection::Options options;
        options.readOnly = false;
        options.create = true;
        destination = SQLiteConnection::open(path, options);
    } catch (...) {
        removeFile();
        throw;
    }

    sqlite3_backup* backup = sqlite3_backup_init(destination->db(), "main", source->db(), "main");
    if (!backup) {
        const DatabaseError failure = destination->error(sqlite3_extended_errcode(destination->db()));
        destination.reset();
        removeFile();
        throw failure;
    }
    int stepResult = SQLITE_OK;
    while (stepResult == SQLITE_OK) {
        if (token.isCancelled()) {
            stepResult = SQLITE_INTERRUPT;
            break;
        }
        stepResult = sqlite3_backup_step(backup, pagesPerStep);
    }
    const int finishResult = sqlite3_backup_finish(backup);
    if (stepResult != SQLITE_DONE || finishResult != SQLITE_OK) {
        const int code = stepResult != SQLITE_DONE ? stepResult : finishResult;
        const DatabaseError failure = source->error(code);
        destination.reset();
        removeFile();
        throw failure;
    }

    // One self-contained file, whatever the source's journal mode.
    destination->execute(QByteArrayLiteral("PRAGMA journal_mode = DELETE"));
    prune(folder, QFile::encodeName(name));
    return path;
}

} // namespace orvik
