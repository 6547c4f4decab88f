#include "OrvikCore/Snapshots/SnapshotService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

namespace orvik {

namespace {

constexpr int pagesPerStep = 256;
constexpr std::int64_t fileStepBytes = 4 * 1024 * 1024; // a step of a file copy
constexpr double progressInterval = 0.15;                      // seconds
constexpr auto busyPause = std::chrono::milliseconds(20);
constexpr int copyBusyTimeoutMilliseconds = 50;
constexpr std::int64_t smallSourceLimit = 167772160;           // 160 MiB
constexpr std::int64_t smallSourceMargin = 16777216;           // 16 MiB

DatabaseError refusal(const QString& detail) { return DatabaseError(detail, 1); }

// The first column of the first row of a size pragma, which must be an integer.
std::int64_t sizePragma(SQLiteConnection& connection, const QByteArray& sql) {
    SQLiteStatement statement = connection.prepare(sql);
    if (!statement.step())
        throw refusal(QStringLiteral("Could not read database size."));
    const SQLiteValue value = statement.value(0);
    if (value.kind() != SQLiteValue::Kind::Integer)
        throw refusal(QStringLiteral("Could not read database size."));
    return value.integerValue();
}

// Free bytes for unprivileged users on the volume of `folder`, or nothing when it cannot tell.
std::optional<std::int64_t> freeBytes(const QString& folder) {
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0 || info.f_frsize == 0)
        return std::nullopt;
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize),
                               &bytes))
        return std::numeric_limits<std::int64_t>::max();
    return bytes;
}

// The space a capture keeps free beyond the copy itself.
std::int64_t freeSpaceMargin(std::int64_t bytes) {
    return bytes < smallSourceLimit ? smallSourceMargin : bytes / 10;
}

// Makes the finished copy read-only and flushes its pages and its mode to disk.
void sealCopy(const QString& path) {
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("open"), path);
    if (::fchmod(fd.get(), 0400) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("make read-only"), path);
    syncFile(fd.get());
}

// SQLite's own descriptor of the open database file, so a copy can run inside the kernel without
// another descriptor of the file (closing one would drop every lock this process holds on it).
// The unix VFS keeps the descriptor after its file's methods, VFS and inode pointers, as it has
// for many years; it is used only when the VFS is a unix one and the descriptor is open for
// reading on this very file, so any other layout falls back to reading through SQLite.
std::optional<int> databaseDescriptor(sqlite3* db, sqlite3_file* file) {
    sqlite3_vfs* vfs = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || !vfs || !vfs->zName ||
        std::strncmp(vfs->zName, "unix", 4) != 0)
        return std::nullopt;
    struct UnixFileHead {
        const sqlite3_io_methods* methods;
        sqlite3_vfs* vfs;
        void* inode;
        int descriptor;
    };
    const auto* head = reinterpret_cast<const UnixFileHead*>(file);
    if (head->vfs != vfs)
        return std::nullopt;
    const int descriptor = head->descriptor;
    const char* path = sqlite3_db_filename(db, "main");
    struct stat open {};
    struct stat named {};
    if (descriptor < 0 || !path || ::fstat(descriptor, &open) != 0 || ::stat(path, &named) != 0 ||
        !S_ISREG(open.st_mode) || open.st_dev != named.st_dev || open.st_ino != named.st_ino)
        return std::nullopt;
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY)
        return std::nullopt;
    return descriptor;
}

// Copies `count` bytes from `offset` of `from` to the end of `to` inside the kernel. Returns how
// many it copied; the caller copies the rest itself, and does so for every later step once this
// falls short (two file systems that cannot copy between them, an error its own read and write
// will report with the right file).
std::int64_t copyInKernel(int from, std::int64_t offset, int to, std::int64_t count) {
    std::int64_t done = 0;
    while (done < count) {
        loff_t position = offset + done;
        const ssize_t copied = ::copy_file_range(from, &position, to, nullptr, std::size_t(count - done), 0);
        if (copied > 0)
            done += copied;
        else if (copied < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}

// Ends the backup when it leaves scope without having been finished.
class BackupHandle {
public:
    explicit BackupHandle(sqlite3_backup* backup) : backup_(backup) {}
    ~BackupHandle() {
        if (backup_)
            sqlite3_backup_finish(backup_);
    }
    BackupHandle(const BackupHandle&) = delete;
    BackupHandle& operator=(const BackupHandle&) = delete;

    sqlite3_backup* get() const noexcept { return backup_; }
    int finish() noexcept { return sqlite3_backup_finish(std::exchange(backup_, nullptr)); }

private:
    sqlite3_backup* backup_;
};

// Removes a staging folder on every way out of the capture; a failure to remove it is left to
// the next capture or listing.
class StagingGuard {
public:
    explicit StagingGuard(QString folder) : folder_(std::move(folder)) {}
    ~StagingGuard() {
        try {
            removeRecursively(folder_);
        } catch (...) {
        }
    }
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;

private:
    QString folder_;
};

} // namespace

QFuture<SnapshotEstimate> SnapshotService::estimate(const QString& source, CancellationToken token) {
    return executor_.run(
        [this, source](const CancellationToken&) -> SnapshotEstimate {
            const FileLock catalog = enterFrame();
            const std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(source, {});
            return estimate(*connection);
        },
        std::move(token));
}

QFuture<Snapshot> SnapshotService::create(const QString& source, const std::optional<QString>& label,
                                          Progress progress, Validate validateSource, CancellationToken token) {
    return executor_.run(
        [this, source, label, progress = std::move(progress),
         validateSource = std::move(validateSource)](const CancellationToken&) -> Snapshot {
            const FileLock catalog = enterFrame();
            return capture(source, label, progress, validateSource);
        },
        std::move(token));
}

Snapshot SnapshotService::capture(const QString& source, const std::optional<QString>& label,
                                  const Progress& progress, const Validate& validateSource,
                                  bool sourceReserved) const {
    if (validateSource)
        validateSource();
    const SnapshotIdentity before = identity(source);
    const QDateTime started = QDateTime::currentDateTimeUtc();
    const QUuid id = QUuid::createUuid();
    const std::optional<QString> name = validLabel(label);
    requireDatabaseID(before.databaseID);

    const QString databaseFolder = checked(root_ + u'/' + before.databaseID);
    const bool newFolder = !QFileInfo::exists(databaseFolder);
    makePrivateFolder(databaseFolder, true);
    if (newFolder)
        syncFolder(root_);
    sweep(databaseFolder);

    const QString staging = checked(databaseFolder + u'/' + stagingPrefix + canonicalUuid(id));
    makePrivateFolder(staging, false);
    const StagingGuard stagingGuard(staging);

    Snapshot snapshot;
    {
        const std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(source, {});
        SnapshotEstimate size;
        try {
            size = estimate(*connection);
        } catch (const DatabaseError& error) {
            throw error.prefixed(QStringLiteral("Reading source size: "));
        }
        if (size.availableBytes && *size.availableBytes - size.bytes < freeSpaceMargin(size.bytes))
            throw refusal(QStringLiteral("Not enough free space for this snapshot. Delete unwanted snapshots or free "
                                         "disk space and try again."));
        const std::int64_t pageSize = sizePragma(*connection, QByteArrayLiteral("PRAGMA page_size"));

        QString journalMode;
        {
            std::optional<SQLiteStatement> statement;
            try {
                statement.emplace(connection->prepare(QByteArrayLiteral("PRAGMA journal_mode")));
            } catch (const DatabaseError& error) {
                throw error.prefixed(QStringLiteral("Reading source journal mode: "));
            }
            if (statement->step())
                journalMode = QString::fromUtf8(statement->value(0).bytes());
            while (statement->step()) {
            }
        }

        const QString copyPath = staging + QStringLiteral("/database.sqlite");
        try {
            if (sourceReserved && journalMode.compare(u"wal", Qt::CaseInsensitive) != 0)
                copyFile(*connection, copyPath, pageSize, progress, validateSource);
            else
                copy(*connection, copyPath, progress, validateSource);
        } catch (const DatabaseError& error) {
            throw error.prefixed(QStringLiteral("Copying snapshot: "));
        }
        CancellationToken::checkCurrent();

        if (identity(source).identity != before.identity)
            throw refusal(QStringLiteral("The source file was replaced during capture. Refresh the database and try "
                                         "again."));

        struct stat copied {};
        if (::stat(QFile::encodeName(copyPath).constData(), &copied) != 0)
            throw FileError::fromErrno(errno, QStringLiteral("inspect"), copyPath);

        snapshot.version = 1;
        snapshot.id = id;
        snapshot.databaseID = before.databaseID;
        snapshot.sourcePath = before.path;
        snapshot.sourceIdentity = before.identity;
        snapshot.started = started;
        snapshot.timestamp = QDateTime::currentDateTimeUtc();
        snapshot.label = name;
        snapshot.size = static_cast<std::int64_t>(copied.st_size);
        snapshot.sqliteVersion = QString::fromUtf8(sqlite3_libversion());
        snapshot.journalMode = journalMode;
        snapshot.pageSize = pageSize;

        replaceFileDurably(staging + QStringLiteral("/metadata.json"), snapshot.toJson());
        sealCopy(copyPath);
    }
    CancellationToken::checkCurrent();
    if (validateSource)
        validateSource();

    // The snapshot appears whole or not at all; the move also flushes the database folder.
    publishNoReplace(staging, checked(databaseFolder + u'/' + canonicalUuid(id)));
    return snapshot;
}

SnapshotEstimate SnapshotService::estimate(SQLiteConnection& source) const {
    SnapshotEstimate result;
    std::int64_t pageCount = 0;
    std::int64_t pageSize = 0;
    try {
        pageCount = sizePragma(source, QByteArrayLiteral("PRAGMA page_count"));
        pageSize = sizePragma(source, QByteArrayLiteral("PRAGMA page_size"));
    } catch (const DatabaseError& error) {
        if (error.primaryCode() != SQLITE_CANTOPEN)
            throw;
        throw DatabaseError(QStringLiteral("SQLite could not read this database. For a WAL database with missing or "
                                           "inaccessible sidecar files, reopen it in its owning application and try "
                                           "again. Snapshot capture requires read-only source access."),
                            error.code());
    }
    if (__builtin_mul_overflow(pageCount, pageSize, &result.bytes))
        throw refusal(QStringLiteral("Database is too large to snapshot."));
    result.availableBytes = availableBytesOverride();
    if (!result.availableBytes)
        result.availableBytes = freeBytes(root_);
    return result;
}

namespace {

// A connection to a copy in the store's staging folder (the store's own writer).
std::shared_ptr<SQLiteConnection> openCopy(const QString& destination) {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.create = true;
    options.writeProtectedFolder = std::nullopt;
    return SQLiteConnection::open(destination, options);
}

const QString copyTimedOut = QStringLiteral(
    "Snapshot capture timed out. The database may be changing continuously; try again when it is less busy.");

} // namespace

void SnapshotService::copy(SQLiteConnection& source, const QString& destination, const Progress& progress,
                           const Validate& validateSource) const {
    const std::shared_ptr<std::function<void()>> afterStep = afterCopyStep_;
    {
        std::shared_ptr<SQLiteConnection> target = openCopy(destination);
        target->execute(QByteArrayLiteral("PRAGMA cache_size=-2048"));
        target->execute(QByteArrayLiteral("PRAGMA cache_spill=1"));
        if (const std::optional<std::int64_t> limit = destinationPageLimit())
            target->execute(QByteArrayLiteral("PRAGMA max_page_count=") + QByteArray::number(*limit));
        // The copy lives in its staging folder until it is complete and flushed to disk once
        // (sealCopy), so SQLite's own flushes of each commit and journal would only repeat that.
        target->execute(QByteArrayLiteral("PRAGMA synchronous=OFF"));

        sqlite3_busy_timeout(source.db(), copyBusyTimeoutMilliseconds);
        BackupHandle backup(sqlite3_backup_init(target->db(), "main", source.db(), "main"));
        if (!backup.get())
            throw target->error(sqlite3_extended_errcode(target->db()));

        const double deadline = clock_() + timeout_.load();
        std::optional<double> lastReport;
        if (validateSource)
            validateSource();
        for (;;) {
            CancellationToken::checkCurrent();
            if (!(clock_() < deadline))
                throw refusal(copyTimedOut);
            const int result = sqlite3_backup_step(backup.get(), pagesPerStep);
            if (afterStep && *afterStep)
                (*afterStep)();
            const double now = clock_();
            if (!lastReport || now - *lastReport >= progressInterval || result == SQLITE_DONE) {
                const std::int64_t total = sqlite3_backup_pagecount(backup.get());
                if (progress)
                    progress(SnapshotProgress{total - sqlite3_backup_remaining(backup.get()), total});
                lastReport = now;
            }
            const int primary = result & 0xff;
            if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
                std::this_thread::sleep_for(busyPause);
            } else if (result == SQLITE_DONE) {
                const int finished = backup.finish();
                if (finished != SQLITE_OK)
                    throw target->error(finished);
                break;
            } else if (result != SQLITE_OK) {
                const int finished = backup.finish();
                throw target->error(finished != SQLITE_OK ? finished : result);
            }
            if (validateSource)
                validateSource();
        }
    } // The destination closes here.
    requireDeleteJournal(destination);
}

void SnapshotService::copyFile(SQLiteConnection& source, const QString& destination, std::int64_t pageSize,
                               const Progress& progress, const Validate& validateSource) const {
    const std::shared_ptr<std::function<void()>> afterStep = afterCopyStep_;
    // Under a read lock the file holds one committed state (a hot journal was rolled back first),
    // and with the caller's reservation nobody can write it until the transaction ends.
    source.execute(QByteArrayLiteral("BEGIN"));
    SQLiteStatement(source.prepare(QByteArrayLiteral("SELECT 1 FROM sqlite_schema LIMIT 1"))).step();
    // Reading through SQLite's own handle opens (and so closes) no descriptor of the file: closing
    // one would drop every lock this process holds on it.
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(source.db(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        throw refusal(QStringLiteral("Could not read the source database file."));
    sqlite3_int64 size = 0;
    if (const int result = file->pMethods->xFileSize(file, &size); result != SQLITE_OK)
        throw source.error(result);
    const std::int64_t pages = (size + pageSize - 1) / pageSize;
    if (const std::optional<std::int64_t> limit = destinationPageLimit(); limit && pages > *limit)
        throw DatabaseError(QStringLiteral("database or disk is full"), SQLITE_FULL);

    {
        FileDescriptor target(createPrivateFile(destination));
        std::optional<int> descriptor = databaseDescriptor(source.db(), file);
        QByteArray buffer(qsizetype(std::min<std::int64_t>(fileStepBytes, std::max<sqlite3_int64>(size, 1))),
                          Qt::Uninitialized);
        const double deadline = clock_() + timeout_.load();
        std::optional<double> lastReport;
        if (validateSource)
            validateSource();
        for (std::int64_t offset = 0;;) {
            CancellationToken::checkCurrent();
            if (!(clock_() < deadline))
                throw refusal(copyTimedOut);
            const int count = int(std::min<std::int64_t>(buffer.size(), size - offset));
            if (count > 0) {
                std::int64_t copied = 0;
                if (descriptor) {
                    copied = copyInKernel(*descriptor, offset, target.get(), count);
                    if (copied < count)
                        descriptor.reset();
                }
                if (const int rest = int(count - copied); rest > 0) {
                    if (const int result = file->pMethods->xRead(file, buffer.data(), rest, offset + copied);
                        result != SQLITE_OK)
                        throw source.error(result);
                    writeAll(target.get(), QByteArrayView(buffer.constData(), rest), destination);
                }
                offset += count;
            }
            if (afterStep && *afterStep)
                (*afterStep)();
            const double now = clock_();
            const bool done = offset >= size;
            if (!lastReport || now - *lastReport >= progressInterval || done) {
                if (progress)
                    progress(SnapshotProgress{std::min(pages, offset / pageSize), pages});
                lastReport = now;
            }
            if (done)
                break;
            if (validateSource)
                validateSource();
        }
    }
    source.execute(QByteArrayLiteral("COMMIT"));
    requireDeleteJournal(destination);
}

void SnapshotService::requireDeleteJournal(const QString& destination) const {
    const QString failed = QStringLiteral("The snapshot copy could not be set to journal mode DELETE.");
    {
        CancellationToken::checkCurrent();
        std::shared_ptr<SQLiteConnection> target = openCopy(destination);
        target->execute(QByteArrayLiteral("PRAGMA synchronous=OFF")); // sealCopy flushes the copy once
        SQLiteStatement mode = target->prepare(QByteArrayLiteral("PRAGMA journal_mode=DELETE"));
        const bool converted = mode.step() && mode.value(0).bytes() == "delete";
        while (mode.step()) {
        }
        if (!converted)
            throw refusal(failed);
    }
    // A copy in journal mode DELETE stands alone: nothing may be left beside it.
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        if (QFileInfo::exists(destination + QLatin1String(companion)))
            throw refusal(failed);
    }
}

} // namespace orvik
