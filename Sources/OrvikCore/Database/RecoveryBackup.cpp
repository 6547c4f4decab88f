#include "OrvikCore/Database/RecoveryBackup.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

constexpr int pagesPerStep = 256;

// A backup is written as "<final name>.partial" and renamed to its final name once whole.
constexpr char partialSuffix[] = ".partial";
// The files SQLite may keep beside a database while it writes to it.
constexpr const char* companionSuffixes[] = {"-journal", "-wal", "-shm"};

std::function<void(BackupStage)>& testHook() {
    static std::function<void(BackupStage)> hook;
    return hook;
}

void reach(BackupStage stage) {
    if (testHook())
        testHook()(stage);
}

QString absoluteClean(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

bool liesAtOrBelow(const QString& path, const QString& root) {
    return path == root || path.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

bool isBackupName(const QByteArray& name) { return name.startsWith("backup-") && name.endsWith(".sqlite"); }

bool isPartialName(const QByteArray& name) {
    return name.endsWith(partialSuffix) && isBackupName(name.chopped(qsizetype(std::strlen(partialSuffix))));
}

// The database a companion file belongs to, when `name` is one.
std::optional<QByteArray> companionBase(const QByteArray& name) {
    for (const char* suffix : companionSuffixes)
        if (name.endsWith(suffix))
            return name.chopped(qsizetype(std::strlen(suffix)));
    return std::nullopt;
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

// The backup folder as one descriptor. Listing and removal work relative to it and never follow
// a link, so a link swapped in for the folder after it was checked cannot redirect them.
FileDescriptor openFolder(const QString& folder) {
    FileDescriptor fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("list"), folder);
    return fd;
}

std::vector<QByteArray> listNames(int folderFd, const QString& folder) {
    // fdopendir takes over the descriptor it gets, so it reads a duplicate; the duplicate shares
    // the reading position with the folder's descriptor, so each listing starts from the top.
    const int listingFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (listingFd < 0)
        throw FileError::fromErrno(errno, QStringLiteral("list"), folder);
    DIR* listing = ::fdopendir(listingFd);
    if (!listing) {
        const int error = errno;
        ::close(listingFd);
        throw FileError::fromErrno(error, QStringLiteral("list"), folder);
    }
    ::rewinddir(listing);
    std::vector<QByteArray> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int listError = errno;
    ::closedir(listing);
    if (listError != 0)
        throw FileError::fromErrno(listError, QStringLiteral("list"), folder);
    return names;
}

bool isRegularFile(int folderFd, const QByteArray& name) {
    struct stat info {};
    return ::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

bool exists(int folderFd, const QByteArray& name) {
    struct stat info {};
    return ::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Removes a regular file of the folder; links, folders and anything else stay. Failures are
// ignored: what stays is removed by a later backup.
void removeFile(int folderFd, const QByteArray& name) {
    if (isRegularFile(folderFd, name))
        ::unlinkat(folderFd, name.constData(), 0);
}

void removeWithCompanions(int folderFd, const QByteArray& name) {
    removeFile(folderFd, name);
    for (const char* suffix : companionSuffixes)
        removeFile(folderFd, name + suffix);
}

// The published backups of the folder, newest first: only regular files are candidates, so a
// link or folder that happens to match the name is left alone.
std::vector<Candidate> publishedBackups(int folderFd, const QString& folder) {
    std::vector<Candidate> candidates;
    for (const QByteArray& name : listNames(folderFd, folder)) {
        if (!isBackupName(name) || !isRegularFile(folderFd, name))
            continue;
        const std::optional<qint64> nameSeconds = secondsInName(name);
        Candidate candidate{name, std::numeric_limits<qint64>::min(), 0,
                            nameSeconds.value_or(std::numeric_limits<qint64>::min())};
        struct statx extended {};
        if (::statx(folderFd, name.constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &extended) == 0 &&
            (extended.stx_mask & STATX_BTIME) != 0) {
            candidate.seconds = extended.stx_btime.tv_sec;
            candidate.nanoseconds = extended.stx_btime.tv_nsec;
        } else {
            candidate.seconds = candidate.nameSeconds;
        }
        candidates.push_back(std::move(candidate));
    }
    std::stable_sort(candidates.begin(), candidates.end(), newerThan);
    return candidates;
}

// Takes the folder's exclusive lock (released when the descriptor closes), polling so that a
// cancel is noticed while another backup into the folder runs. False where the file system has
// no such locks.
bool lockFolder(int folderFd, const std::function<void()>& throwIfCancelled) {
    for (;;) {
        if (::flock(folderFd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return false;
        throwIfCancelled();
        reach(BackupStage::FolderBusy);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Removes what interrupted backups left: their partial copies (only while holding the folder's
// lock, when no partial copy can still be in the making) and SQLite's companions of any backup
// or partial copy that is gone.
void removeLeftovers(int folderFd, const QString& folder, bool partialsAreStale) {
    if (partialsAreStale)
        for (const QByteArray& name : listNames(folderFd, folder))
            if (isPartialName(name))
                removeFile(folderFd, name);
    for (const QByteArray& name : listNames(folderFd, folder)) {
        const std::optional<QByteArray> base = companionBase(name);
        if (base && (isBackupName(*base) || isPartialName(*base)) && !exists(folderFd, *base))
            removeFile(folderFd, name);
    }
}

// Deletes, with their companions, all but the newest older backups.
void prune(int folderFd, const QString& folder, const QByteArray& keepName) {
    std::vector<Candidate> candidates = publishedBackups(folderFd, folder);
    std::erase_if(candidates, [&keepName](const Candidate& candidate) { return candidate.name == keepName; });
    const std::size_t keptOlder = recoveryBackupsKept - 1;
    for (std::size_t i = keptOlder; i < candidates.size(); ++i)
        removeWithCompanions(folderFd, candidates[i].name);
}

// Sets the journal mode of a connection's "main" database and confirms it took: SQLite answers
// with the mode in force, which stays as it was where the change is not allowed.
void setJournalMode(SQLiteConnection& connection, const QByteArray& mode) {
    SQLiteStatement statement = connection.prepare(QByteArrayLiteral("PRAGMA journal_mode = ") + mode);
    const bool answered = statement.step();
    if (!answered || statement.value(0).bytes().toLower() != mode.toLower())
        throw DatabaseError(QStringLiteral("The backup could not be set to journal mode %1.")
                                .arg(QString::fromLatin1(mode)),
                            1);
}

// Finishes an online backup however the copy ends, so the destination can close.
class BackupHandle {
public:
    explicit BackupHandle(sqlite3_backup* backup) : backup_(backup) {}
    ~BackupHandle() { finish(); }
    BackupHandle(const BackupHandle&) = delete;
    BackupHandle& operator=(const BackupHandle&) = delete;

    sqlite3_backup* get() const { return backup_; }
    int finish() { return backup_ ? sqlite3_backup_finish(std::exchange(backup_, nullptr)) : SQLITE_OK; }

private:
    sqlite3_backup* backup_;
};

// Copies the source into the (empty) file at `path` and closes it again: one self-contained
// database in DELETE journal mode with no file beside it.
void copyInto(const std::shared_ptr<SQLiteConnection>& source, const QString& path, const CancellationToken& token) {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.create = true;
    std::shared_ptr<SQLiteConnection> destination = SQLiteConnection::open(path, options);
    // The copy is private until it is published and is thrown away when it fails, so its
    // rollback journal stays in memory (a killed copy leaves no hot journal behind; OFF is
    // refused in defensive mode) and it needs no syncs of its own: the whole file is synced
    // before it is published.
    setJournalMode(*destination, QByteArrayLiteral("MEMORY"));
    destination->execute(QByteArrayLiteral("PRAGMA synchronous = OFF"));

    BackupHandle backup(sqlite3_backup_init(destination->db(), "main", source->db(), "main"));
    if (!backup.get())
        throw destination->error(sqlite3_extended_errcode(destination->db()));
    int stepResult = SQLITE_OK;
    while (stepResult == SQLITE_OK) {
        if (token.isCancelled()) {
            stepResult = SQLITE_INTERRUPT;
            break;
        }
        stepResult = sqlite3_backup_step(backup.get(), pagesPerStep);
        if (stepResult == SQLITE_OK)
            reach(BackupStage::CopyStep);
    }
    const int finishResult = backup.finish();
    if (stepResult != SQLITE_DONE || finishResult != SQLITE_OK)
        throw source->error(stepResult != SQLITE_DONE ? stepResult : finishResult);

    // One self-contained file, whatever the source's journal mode (a WAL source's header is
    // copied with it and turned back here).
    setJournalMode(*destination, QByteArrayLiteral("DELETE"));
    reach(BackupStage::Copied);
}

[[noreturn]] void throwReplaced() { throw DatabaseError::fileMoved(); }

// Whether the file a connection opened is no longer the file at the path it opened.
bool hasMoved(sqlite3* db) {
    int moved = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        return true; // not a file SQLite can tell about
    return moved != 0;
}

// A new backup's name: "backup-<seconds>-<UUID>.sqlite".
QString newBackupName() {
    return QStringLiteral("backup-") + QString::number(QDateTime::currentSecsSinceEpoch()) + u'-' +
           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".sqlite");
}

// Makes the backup folder ready and takes its turn in it: the folder made private (inside our own
// data folder no link may redirect it: backups hold the user's whole database), opened, locked
// and cleared of what interrupted backups left. The lock lives with the returned descriptor.
FileDescriptor enterBackupFolder(const QString& folder, const std::function<void()>& throwIfCancelled) {
    const QString data = absoluteClean(dataFolder());
    if (liesAtOrBelow(folder, data))
        requireNoSymlinks(folder, data);
    makePrivateFolder(folder, true);
    FileDescriptor folderFd = openFolder(folder);
    const bool locked = lockFolder(folderFd.get(), throwIfCancelled);
    removeLeftovers(folderFd.get(), folder, locked);
    return folderFd;
}

// One file of a copied backup: what is copied and where it is written before it is published.
struct CopiedPart {
    QString source;
    QByteArray suffix; // "" for the database file, else the companion's suffix
    FileDescriptor from;
    struct stat before {};
};

// Opens what is to be copied without blocking (a FIFO) and only when it is a regular file;
// `followLinks` for the database file alone.
FileDescriptor openForCopy(const QString& source, bool followLinks, struct stat& status) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    FileDescriptor fd(::open(QFile::encodeName(source).constData(), flags));
    if (!fd.isValid()) {
        if (errno == ELOOP)
            throw DatabaseError(QStringLiteral("This is not a regular file."), 1);
        throw FileError::fromErrno(errno, QStringLiteral("read"), source);
    }
    if (::fstat(fd.get(), &status) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("read"), source);
    if (!S_ISREG(status.st_mode))
        throw DatabaseError(QStringLiteral("This is not a regular file."), 1);
    return fd;
}

void copyBytes(int from, int to, const QString& source, const QString& destination, const CancellationToken& token) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        if (token.isCancelled())
            throw DatabaseError(QStringLiteral("interrupted"), SQLITE_INTERRUPT);
        const ssize_t count = ::read(from, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw FileError::fromErrno(errno, QStringLiteral("read"), source);
        }
        if (count == 0)
            return;
        writeAll(to, QByteArrayView(buffer.data(), count), destination);
    }
}

bool sameState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

QString makeBackup(const std::shared_ptr<SQLiteConnection>& source, const QString& directory,
                   const CancellationToken& token) {
    const QString folder = absoluteClean(directory);
    const QString name = newBackupName();
    const QString path = folder + u'/' + name;
    const QString partialPath = path + QLatin1StringView(partialSuffix);
    const QByteArray partialName = QFile::encodeName(name + QLatin1StringView(partialSuffix));

    // Refused before anything is created, so a refusal leaves the snapshot store as it was.
    if (liesBelowFolder(path, snapshotStoreFolder()))
        throw DatabaseError(QStringLiteral("Historical snapshots cannot be modified."), 8);

    const FileDescriptor folderFd = enterBackupFolder(folder, [&] {
        if (token.isCancelled())
            throw source->error(SQLITE_INTERRUPT);
    });

    // Created exclusively (never an existing file or a link), then opened by SQLite.
    FileDescriptor created(createPrivateFile(partialPath));
    try {
        copyInto(source, partialPath, token);
        for (const char* suffix : companionSuffixes)
            if (exists(folderFd.get(), partialName + suffix))
                throw FileError(EBUSY, partialPath,
                                QStringLiteral("Cannot finish the backup %1: SQLite left %2 beside it.")
                                    .arg(isolatedName(path), isolatedName(partialPath + QLatin1StringView(suffix))));
        syncFile(created.get());
        created.reset();
        reach(BackupStage::Synced);
        publishNoReplace(partialPath, path);
    } catch (...) {
        created.reset();
        removeWithCompanions(folderFd.get(), partialName);
        throw;
    }
    prune(folderFd.get(), folder, QFile::encodeName(name));
    return path;
}

QString makeFileCopyBackup(const QString& path, const QString& directory, const CancellationToken& token) {
    const QString folder = absoluteClean(directory);
    const QString name = newBackupName();
    const QString target = folder + u'/' + name;
    const QByteArray partialName = QFile::encodeName(name + QLatin1StringView(partialSuffix));
    if (liesBelowFolder(target, snapshotStoreFolder()))
        throw DatabaseError(QStringLiteral("Historical snapshots cannot be modified."), 8);

    // What is copied is opened first: the database file, then whichever companions exist beside
    // its real path, where SQLite keeps them (the index of a log is rebuilt from the log).
    std::vector<CopiedPart> parts;
    parts.push_back({path, QByteArray(), {}, {}});
    parts.back().from = openForCopy(path, true, parts.back().before);
    const QString real = resolvedPath(path);
    for (const char* suffix : {"-journal", "-wal"}) {
        const QString companion = real + QLatin1StringView(suffix);
        struct stat status {};
        if (::lstat(QFile::encodeName(companion).constData(), &status) != 0)
            continue;
        parts.push_back({companion, QByteArray(suffix), {}, {}});
        parts.back().from = openForCopy(companion, false, parts.back().before);
    }

    const FileDescriptor folderFd = enterBackupFolder(folder, [&] {
        if (token.isCancelled())
            throw DatabaseError(QStringLiteral("interrupted"), SQLITE_INTERRUPT);
    });

    const QString partialPath = folder + u'/' + QFile::decodeName(partialName);
    try {
        // The database file's copy is made first, so the companions' copies always have their base.
        for (CopiedPart& part : parts) {
            const QString destination = partialPath + QFile::decodeName(part.suffix);
            FileDescriptor copy(createPrivateFile(destination));
            copyBytes(part.from.get(), copy.get(), part.source, destination, token);
            syncFile(copy.get());
        }
        for (const CopiedPart& part : parts) {
            struct stat after {};
            if (::stat(QFile::encodeName(part.source).constData(), &after) != 0 || !sameState(part.before, after))
                throw DatabaseError(QStringLiteral("The file changed while it was being copied. Open it again."), 1);
        }
        for (auto part = parts.rbegin(); part != parts.rend(); ++part)
            publishNoReplace(partialPath + QFile::decodeName(part->suffix), target + QFile::decodeName(part->suffix));
    } catch (...) {
        for (const CopiedPart& part : parts)
            removeFile(folderFd.get(), QFile::encodeName(name) + part.suffix);
        removeWithCompanions(folderFd.get(), partialName);
        throw;
    }
    prune(folderFd.get(), folder, QFile::encodeName(name));
    return target;
}

QString makeBackupOfWriterFile(const std::shared_ptr<SQLiteConnection>& writer, const QString& directory,
                               const CancellationToken& token) {
    // SQLite offers no descriptor of the file a connection opened, but it tells whether that file
    // is still the one at the path the connection opened (SQLITE_FCNTL_HAS_MOVED compares the
    // inode it opened with the path's). Both connections open the same full path; when neither
    // has moved and the identity of the file at the path (device, inode, birth) is the same
    // before the second connection opens and after both were asked, both hold that one file.
    const QByteArray filename(sqlite3_db_filename(writer->db(), "main"));
    const QString path = QFile::decodeName(filename);
    const std::optional<FileIdentity> before = fileIdentity(path);
    if (filename.isEmpty() || !before)
        throwReplaced();
    SQLiteConnection::Options options;
    options.readOnly = true;
    const std::shared_ptr<SQLiteConnection> reader = SQLiteConnection::open(path, options);
    if (QByteArray(sqlite3_db_filename(reader->db(), "main")) != filename || hasMoved(writer->db()) ||
        hasMoved(reader->db()) || fileIdentity(path) != before)
        throwReplaced();
    return makeBackup(reader, directory, token);
}

QStringList recoveryBackups(const QString& directory) {
    const QString folder = absoluteClean(directory);
    FileDescriptor folderFd(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd.isValid()) {
        if (errno == ENOENT)
            return {};
        throw FileError::fromErrno(errno, QStringLiteral("list"), folder);
    }
    QStringList paths;
    for (const Candidate& candidate : publishedBackups(folderFd.get(), folder))
        paths.append(folder + u'/' + QFile::decodeName(candidate.name));
    return paths;
}

void setBackupTestHook(std::function<void(BackupStage)> hook) { testHook() = std::move(hook); }

} // namespace orvik
