/*
 * Copies an input file into a private staging folder, turns its rows into a SQLite spool with one
 * JSON payload each, and hands out an object whose destruction removes the folder. A staging gets
 * its public name only when its lease file is locked, and that lock is how stagingRoot() tells
 * stagings in use from those left behind. A preparation checks and sweeps the root, creates the
 * staging, copies the source and then spools the copy. reserve() stops after creation and gives
 * the builder to its caller. finish() moves the folder and the lease descriptor from the builder
 * to the spool, so one of them owns both at a time.
 */
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvik {

namespace {

// The content of this file does not matter; the flock held on it marks the staging as in use.
constexpr char leaseName[] = ".lease";
constexpr char inputName[] = "input";
constexpr char spoolName[] = "rows.sqlite";
// A staging under construction: its lease may not be locked yet, so clean-up leaves it alone
// until it is old enough to have been abandoned.
constexpr QByteArrayView hiddenPrefix = ".new-";
constexpr qsizetype copyChunkBytes = 65536;

DatabaseError refusal(const QString& sentence) { return DatabaseError(sentence, 1); }

namespace sentence {
const QString unsafeRoot = QStringLiteral("Unsafe transfer staging directory.");
const QString cannotInspect = QStringLiteral("Cannot inspect transfer staging.");
const QString tooManyEntries = QStringLiteral("Too many staged transfers. Close unused previews before retrying.");
const QString tooManyActive =
    QStringLiteral("Close a transfer preview before staging another file (16 active previews maximum).");
const QString cannotReserveResult = QStringLiteral("Cannot reserve result staging.");
const QString resultInUse = QStringLiteral("Result staging is in use.");
const QString unsupportedFormat = QStringLiteral("Unsupported streaming input format.");
const QString cannotReserveTransfer = QStringLiteral("Cannot reserve transfer staging.");
const QString transferInUse = QStringLiteral("Transfer staging is in use.");
const QString notRegularSource = QStringLiteral("Choose a regular input file, not a link.");
const QString sourceTooLarge = QStringLiteral("Streaming input must be a regular file at most 1 GiB.");
const QString cannotStageInput = QStringLiteral("Cannot stage input.");
const QString readTooMuch = QStringLiteral("Streaming input exceeds 1 GiB.");
const QString sourceChanged =
    QStringLiteral("Input changed during capture. Choose it again when its writer has finished.");
const QString overtime = QStringLiteral("Streaming preparation exceeded five minutes.");
const QString sessionClosed = QStringLiteral("The database session is closed or replaced.");
const QString transferTooLarge = QStringLiteral("Transfer exceeds a 1 MiB row or 10 million rows.");
const QString invalidRow = QStringLiteral("Invalid staged transfer row.");
} // namespace sentence

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID in its hyphenated text form (8-4-4-4-12 hexadecimal digits).
bool isUuidName(QByteArrayView name) {
    if (name.size() != 36)
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? name[i] != '-' : !isHex(name[i]))
            return false;
    }
    return true;
}

// Wall time and not the monotonic clock, because the value is compared with creation times that
// the file system records from the same epoch.
double systemSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

// Serves error paths and the sweep of the root, where a failed removal must not replace the error
// being reported or stop the work.
void removeTreeQuietly(int parent, const QByteArray& name) noexcept {
    try {
        removeTreeAt(parent, name, QFile::decodeName(name));
    } catch (...) {
    }
}

// Removes a staging folder given by its path, relative to its opened parent (the staging root,
// which is never a link). Failures are ignored: whoever stages next removes what is left.
void removeStagingFolder(const QString& directory) noexcept {
    try {
        const QFileInfo info(directory);
        const FileDescriptor parent(
            ::open(nativePath(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (parent.isValid())
            removeTreeAt(parent.get(), nativePath(info.fileName()), directory);
    } catch (...) {
    }
}

// The creation time of an entry in seconds since the epoch: its birth time, or its status-change
// time where the file system records no birth.
std::optional<double> creationSeconds(int parent, const QByteArray& name) {
    struct statx info {};
    if (::statx(parent, name.constData(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_CTIME,
                &info) != 0)
        return std::nullopt;
    const auto seconds = [](const statx_timestamp& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
    };
    // A time counts only when its mask bit says that it was supplied; an unfilled zero would read
    // as 1970 and make the entry look abandoned.
    if (info.stx_mask & STATX_BTIME)
        return seconds(info.stx_btime);
    if (info.stx_mask & STATX_CTIME)
        return seconds(info.stx_ctime);
    return std::nullopt;
}

// An exclusive flock without waiting; false when it is refused.
bool lockExclusively(int fd) {
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    // Every failure other than an interruption gives false, not just a lock held elsewhere, so
    // callers treat the lease as taken in either case.
    return rc == 0;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Returns after the first successful read, which may be short; 0 means the end of the file.
qsizetype readSome(int fd, char* into, qsizetype capacity, const QString& path) {
    for (;;) {
        const ssize_t count = ::read(fd, into, static_cast<size_t>(capacity));
        if (count >= 0)
            return static_cast<qsizetype>(count);
        if (errno != EINTR)
            throw FileError::fromErrno(errno, QStringLiteral("read"), path);
    }
}

} // namespace

// MARK: - Spool

PluginStreamSpool::PluginStreamSpool(QString directory, std::int64_t count, PluginQueryResult preview,
                                     int leaseDescriptor)
    : directory_(std::move(directory)), count_(count), preview_(std::move(preview)),
      leaseDescriptor_(leaseDescriptor) {}

PluginStreamSpool::~PluginStreamSpool() {
    // The folder goes first: while it is removed, the lock still keeps clean-up elsewhere away.
    removeStagingFolder(directory_);
    // Closing the descriptor lets go of the flock taken through it.
    if (leaseDescriptor_ >= 0)
        ::close(leaseDescriptor_);
}

QString PluginStreamSpool::url() const { return directory_ + u'/' + QLatin1String(spoolName); }

// Each call opens a connection of its own, so two readers of one spool keep separate positions.
SQLiteStatement PluginStreamSpool::reader() const {
    // Private to the one call that reads it, on one thread: SQLite's own locking would only cost.
    SQLiteConnection::Options options;
    options.singleThread = true;
    auto connection = SQLiteConnection::open(url(), options);
    // A negative cache size is given in KiB, so the page cache is held to about 2 MiB.
    connection->execute(QByteArrayLiteral("PRAGMA cache_size=-2048"));
    // SQLite fills an omitted id with one more than the largest in the table, so ordering by id
    // gives the rows back as they were inserted.
    return connection->prepare(QByteArrayLiteral("SELECT payload FROM rows ORDER BY id"));
}

// The returned view points either into SQLite's memory for the current row or into `repaired`. It
// must be used before the statement is stepped or reset again, and `repaired` must live as long as
// the view.
std::optional<QByteArrayView> PluginStreamSpool::payload(SQLiteStatement& statement, QByteArray& repaired) {
    if (!statement.step())
        return std::nullopt;
    sqlite3_stmt* handle = statement.handle();
    // The type is asked before the text is fetched, because fetching may convert the value and the
    // type is then no longer defined.
    if (sqlite3_column_type(handle, 0) != SQLITE_TEXT)
        throw refusal(sentence::invalidRow);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, 0));
    // The length is taken after the text, so that it counts the bytes of the UTF-8 form just
    // returned.
    QByteArrayView payload(text, sqlite3_column_bytes(handle, 0));
    if (!isStrictUtf8(payload)) {
        // Invalid sequences become U+FFFD, which takes three bytes, so a single stray byte makes
        // the text two bytes longer. That is why the size limit is applied after the repair.
        repaired = QString::fromUtf8(payload).toUtf8();
        payload = repaired;
    }
    if (payload.size() > pluginStreamingLimits::payloadBytes)
        throw refusal(sentence::invalidRow);
    return payload;
}

std::optional<QList<PluginSQLValue>> PluginStreamSpool::values(SQLiteStatement& statement) {
    QByteArray repaired;
    const std::optional<QByteArrayView> line = payload(statement, repaired);
    if (!line)
        return std::nullopt;
    // Decoding copies the cells, so the row stays valid although `repaired` ends with this call
    // and the statement moves on.
    return decodePluginTypedStreamRow(*line);
}

// MARK: - Builder

PluginStreamBuilder::PluginStreamBuilder(QString directory, int descriptor)
    : directory_(std::move(directory)), descriptor_(descriptor) {}

// A descriptor of -1 means that finish() has passed the folder on and there is nothing to remove.
// Otherwise the staging was given up, and the folder goes before the descriptor so that the lock
// is held during the removal.
PluginStreamBuilder::~PluginStreamBuilder() {
    if (descriptor_ < 0)
        return;
    removeStagingFolder(directory_);
    ::close(descriptor_);
}

QString PluginStreamBuilder::url() const { return directory_ + u'/' + QLatin1String(spoolName); }

std::shared_ptr<SQLiteConnection> PluginStreamBuilder::createSpool() const {
    const QString path = url();
    // Made private and exclusively here, so SQLite never creates it with the umask's mode.
    FileDescriptor(createPrivateFile(path)).reset();
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.singleThread = true;
    auto connection = SQLiteConnection::open(path, options);
    connection->execute(QByteArrayLiteral("PRAGMA cache_size=-2048"));
    // Lets SQLite write changed pages to the file in the middle of a transaction. A preparation
    // inserts its rows in a single one, which would otherwise have to keep all its changed pages
    // in memory.
    connection->execute(QByteArrayLiteral("PRAGMA cache_spill=1"));
    // With SQLite's default page of 4,096 bytes this caps the spool at 1 GiB; an insert that needs
    // more pages fails and ends the preparation.
    connection->execute(QByteArrayLiteral("PRAGMA max_page_count=262144"));
    connection->execute(QByteArrayLiteral("CREATE TABLE rows(id INTEGER PRIMARY KEY,payload TEXT NOT NULL)"));
    return connection;
}

// The spool is built before descriptor_ is cleared, so if building it throws, the builder still
// owns the staging and removes it. Afterwards the builder owns nothing, so this is called once,
// after the spool has been written and its connection released.
std::shared_ptr<PluginStreamSpool> PluginStreamBuilder::finish(std::int64_t count, PluginQueryResult preview) {
    auto spool = std::make_shared<PluginStreamSpool>(directory_, count, std::move(preview), descriptor_);
    descriptor_ = -1;
    return spool;
}

// MARK: - Staging root

class PluginStreaming::Root {
public:
    QString path;
    FileDescriptor folder;
};

// The root is made absolute and normalized once, because stagingRoot() compares it as text with
// its resolved form; a relative or unnormalized path would differ without any link being involved.
// An empty `now` selects the system clock.
PluginStreaming::PluginStreaming(QString root, MonotonicClock clock, WallClock now)
    : root_(QDir::cleanPath(QDir::current().absoluteFilePath(root))), clock_(std::move(clock)),
      now_(now ? std::move(now) : WallClock(systemSeconds)), executor_(QStringLiteral("PluginStreaming")) {}

QString PluginStreaming::defaultRoot() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // The cache location is resolved here already, so that a link somewhere on its path does not
    // make stagingRoot() refuse the default.
    return resolvedPath(cache) + QStringLiteral("/Orvik/OrvikPluginTransfers");
}

// Opens and checks the root, removes stagings that nobody holds, and counts those in use. It runs
// before each creation, and createStaging() then works relative to the descriptor returned here,
// so the folder it writes to is the one that was checked.
PluginStreaming::Root PluginStreaming::stagingRoot() const {
    // If resolving changes the path, for example because a parent is a link, it is refused before
    // anything is created.
    if (resolvedPath(root_) != root_)
        throw refusal(sentence::unsafeRoot);
    makePrivateFolder(root_, true);
    FileDescriptor folder(::open(nativePath(root_).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isValid()) {
        // These are the errors that O_NOFOLLOW and O_DIRECTORY produce for a link or something
        // that is not a folder; other failures are reported as file errors.
        if (errno == ELOOP || errno == ENOTDIR)
            throw refusal(sentence::unsafeRoot);
        throw FileError::fromErrno(errno, QStringLiteral("open"), root_);
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), root_);
    // All mode bits are compared, so 0750 is refused and so is 01700 with its sticky bit.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 07777) != 0700)
        throw refusal(sentence::unsafeRoot);

    int listError = 0;
    const auto names = listFolder(folder.get(), listError);
    if (!names)
        throw refusal(sentence::cannotInspect);
    const double now = now_();
    // An entry whose creation time cannot be found, or lies in the future, does not count as
    // abandoned and stays.
    const auto abandoned = [&](const QByteArray& name) {
        const std::optional<double> created = creationSeconds(folder.get(), name);
        return created && now - *created > pluginStreamingLimits::abandonedSeconds;
    };
    int entries = 0;
    int active = 0;
    for (const QByteArray& name : *names) {
        // Every listed name counts, including those that are not stagings and those removed
        // further down. This bounds the work of one sweep, and going over it ends the call.
        if (++entries > pluginStreamingLimits::rootEntries)
            throw refusal(sentence::tooManyEntries);
        if (name.startsWith(hiddenPrefix) && isUuidName(QByteArrayView(name).sliced(hiddenPrefix.size()))) {
            if (abandoned(name))
                removeTreeQuietly(folder.get(), name);
            continue;
        }
        // Names of any other form were not made by createStaging() and are left alone.
        if (!isUuidName(name))
            continue;
        struct stat entry {};
        // A link is neither followed nor removed, even under a matching name.
        if (::fstatat(folder.get(), name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(entry.st_mode))
            continue;
        FileDescriptor lease;
        {
            // This descriptor is closed at the end of the block; only the lease stays open for the
            // checks that follow.
            const FileDescriptor staging(
                ::openat(folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (staging.isValid())
                lease = FileDescriptor(
                    ::openat(staging.get(), leaseName, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        }
        // Without a lease there is no lock to ask, so age alone decides whether the folder goes.
        if (!lease.isValid()) {
            if (abandoned(name))
                removeTreeQuietly(folder.get(), name);
            continue;
        }
        struct stat leaseInfo {};
        if (::fstat(lease.get(), &leaseInfo) != 0 || !S_ISREG(leaseInfo.st_mode))
            continue;
        // A flock belongs to the open file and not to the process, and the lease was opened anew
        // above. So the lock is also refused for stagings that this same process holds, and these
        // are counted too. When it is granted, it is kept until the end of this turn, which covers
        // the removal below.
        if (!lockExclusively(lease.get())) {
            ++active;
            continue;
        }
        // Nobody holds this staging any more: its process ended or let it go without removing it.
        removeTreeAt(folder.get(), name, root_ + u'/' + QFile::decodeName(name));
    }
    // Checked after the sweep, so stagings left behind do not use up places. Reaching the limit is
    // already a refusal, because the caller is about to add one more.
    if (active >= pluginStreamingLimits::activeStagings)
        throw refusal(sentence::tooManyActive);
    return Root{root_, std::move(folder)};
}

// Creates the folder under a hidden name, locks its lease and only then renames it to its UUID. A
// sweep in another process therefore sees either a hidden name, which it leaves until it is old,
// or a UUID whose lease is locked. Renaming before locking would let such a sweep take the new
// folder for one left behind.
std::shared_ptr<PluginStreamBuilder> PluginStreaming::createStaging(const Root& root, const QString& leaseFailure,
                                                                    const QString& lockFailure) const {
    const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
    const QByteArray hidden = hiddenPrefix.toByteArray() + id;
    if (::mkdirat(root.folder.get(), hidden.constData(), 0700) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("create"), root.path + u'/' + QLatin1String(hidden));
    FileDescriptor lease;
    {
        const FileDescriptor staging(
            ::openat(root.folder.get(), hidden.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The mode given to mkdirat is reduced by the umask; this sets exactly 0700.
        if (staging.isValid() && ::fchmod(staging.get(), 0700) == 0)
            lease = FileDescriptor(
                ::openat(staging.get(), leaseName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!lease.isValid()) {
        removeTreeQuietly(root.folder.get(), hidden);
        throw refusal(leaseFailure);
    }
    if (!lockExclusively(lease.get())) {
        removeTreeQuietly(root.folder.get(), hidden);
        throw refusal(lockFailure);
    }
    // Published under its UUID only now that its lease is locked.
    if (renameNoReplaceAt(root.folder.get(), hidden.constData(), id.constData()) != 0) {
        // The error is built before the removal, whose own system calls would overwrite errno.
        const FileError error = FileError::fromErrno(errno, QStringLiteral("rename"), root.path + u'/' + QLatin1String(hidden));
        removeTreeQuietly(root.folder.get(), hidden);
        throw error;
    }
    // The lock belongs to the open lease file and not to its path, so it survives the rename.
    // release() passes the bare descriptor to the builder, which closes it from now on.
    return std::make_shared<PluginStreamBuilder>(root.path + u'/' + QLatin1String(id), lease.release());
}

// MARK: - Operations

QFuture<std::shared_ptr<PluginStreamBuilder>> PluginStreaming::reserve(CancellationToken token) {
    return executor_.run(
        [this] {
            const Root root = stagingRoot();
            return createStaging(root, sentence::cannotReserveResult, sentence::resultInUse);
        },
        std::move(token));
}

QFuture<std::shared_ptr<PluginStreamSpool>> PluginStreaming::prepare(const QString& source, const QString& format,
                                                                     std::shared_ptr<PluginReadLifetime> lease,
                                                                     Progress progress, CancellationToken token) {
    return executor_.run(
        [this, source, format, lease = std::move(lease), progress = std::move(progress)] {
            // Asked inside the job, so that a missing lease arrives through the future like the
            // other refusals.
            if (!lease)
                throw refusal(sentence::sessionClosed);
            return prepareNow(source, format, *lease, progress);
        },
        std::move(token));
}

namespace {

// The source opened for copying, as it was when opened, and the staged file it is copied into.
struct SourceCopy {
    FileDescriptor input;
    // Kept until the copy is done, when copySource() compares it with the state the file has then.
    struct stat before {};
    QString path;
    FileDescriptor copy;
};

SourceCopy openSourceCopy(int folder, const QString& directory, const QString& source) {
    SourceCopy files;
    // O_NONBLOCK keeps a named pipe from blocking the open before its type is checked. Each
    // failure to open, a missing file included, gives the same sentence.
    files.input = FileDescriptor(::open(nativePath(source).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!files.input.isValid())
        throw refusal(sentence::notRegularSource);
    if (::fstat(files.input.get(), &files.before) != 0 || !S_ISREG(files.before.st_mode) ||
        files.before.st_size > pluginStreamingLimits::inputBytes)
        throw refusal(sentence::sourceTooLarge);
    files.path = directory + u'/' + QLatin1String(inputName);
    files.copy = FileDescriptor(::openat(folder, inputName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!files.copy.isValid())
        throw refusal(sentence::cannotStageInput);
    return files;
}

// Copies the source chunk by chunk, then closes both files, refusing a source that changed while
// it was read.
void copySource(SourceCopy& files, const QString& source, const PluginReadLifetime& lease,
                const std::function<void()>& checkDeadline) {
    std::vector<char> chunk(static_cast<std::size_t>(copyChunkBytes));
    std::int64_t copied = 0;
    for (;;) {
        const qsizetype count = readSome(files.input.get(), chunk.data(), copyChunkBytes, source);
        if (count == 0)
            break;
        // Asked once per chunk, so an ended read or an exceeded deadline stops the copy after at
        // most 64 KiB more.
        lease.check();
        checkDeadline();
        copied += count;
        // The size was within the limit at opening, but a file that is still being written can
        // deliver more, so the running total is bounded as well.
        if (copied > pluginStreamingLimits::inputBytes)
            throw refusal(sentence::readTooMuch);
        writeAll(files.copy.get(), QByteArrayView(chunk.data(), count), files.path);
    }
    // The result counts because some file systems report a failed write only at close. release()
    // gives up the descriptor first, so the destructor does not close the same number again.
    if (::close(files.copy.release()) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("write"), files.path);
    const struct stat& before = files.before;
    struct stat after {};
    // The change time also shows a modification whose modification time was set back. If a file of
    // 100 bytes gains 40 while it is read, both its size and the copied count are 140 against 100,
    // and the copy is refused.
    if (::fstat(files.input.get(), &after) != 0 || after.st_size != before.st_size ||
        !sameTime(after.st_mtim, before.st_mtim) || !sameTime(after.st_ctim, before.st_ctim) ||
        copied != before.st_size)
        throw refusal(sentence::sourceChanged);
    files.input.reset();
}

struct SpooledRows {
    std::int64_t rows = 0;
    PluginQueryResult preview;
};

// Reads the staged copy's rows, checked by the reader, into the builder's spool in one
// transaction, keeping the first of them as the preview; the spool and the reader are closed
// before it returns.
SpooledRows spoolRows(const QString& copyPath, PluginStreamFormat kind, const PluginStreamBuilder& builder,
                      const PluginReadLifetime& lease, const PluginStreaming::Progress& progress,
                      const std::function<void()>& checkDeadline) {
    // Opens the staged copy and not the source, so later changes to the source have no effect. It
    // also comes before the spool, so a bad header fails before the database is created.
    auto reader = std::make_optional<PluginStreamReader>(copyPath, kind);
    auto spool = builder.createSpool();
    std::optional<SQLiteStatement> insert;
    insert.emplace(spool, QByteArrayLiteral("INSERT INTO rows(payload) VALUES(?)"));
    PluginQueryResult preview;
    preview.columns = reader->columns();
    std::int64_t rows = 0;
    qsizetype previewBytes = 0;
    // One transaction spares a commit for each row. A throw from inside ends the preparation, and
    // the builder then removes the spool with its folder.
    spool->transaction([&] {
        lease.check();
        sqlite3_stmt* statement = insert->handle();
        for (;;) {
            checkDeadline();
            std::optional<QList<PluginSQLValue>> row = reader->next();
            if (!row)
                break;
            CompactJsonWriter writer;
            // Rows of either format are written again as compact typed JSON, so the spool holds
            // one form that PluginStreamSpool::values() can decode whatever the input was.
            writePluginValues(writer, *row);
            const QByteArray payload = writer.take();
            // The size is checked again because a CSV record within its own limit can grow here
            // through the type names and escapes. The row limit is compared before the insert, so
            // a spool may hold exactly that many rows and the next one is refused.
            if (payload.size() > pluginStreamingLimits::payloadBytes || rows >= pluginStreamingLimits::rows)
                throw refusal(sentence::transferTooLarge);
            // SQLITE_STATIC makes SQLite use the payload's memory without a copy, so `payload`
            // must live until the statement has been reset and its binding cleared below.
            const int bound = sqlite3_bind_text64(statement, 1, payload.constData(),
                                                  static_cast<sqlite3_uint64>(payload.size()), SQLITE_STATIC, SQLITE_UTF8);
            if (bound != SQLITE_OK)
                throw spool->error(bound);
            const int stepped = sqlite3_step(statement);
            if (stepped != SQLITE_DONE) {
                // The error is taken first, because the two SQLite calls after it may replace the
                // connection's last error.
                const DatabaseError error = spool->error(stepped);
                sqlite3_reset(statement);
                sqlite3_clear_bindings(statement);
                throw error;
            }
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
            // Both a number of rows and a number of payload bytes bound the preview, so a few wide
            // rows cannot make it large. The row is moved away here, which is possible only
            // because it has been encoded and inserted already.
            if (preview.rows.size() < pluginStreamingLimits::previewRows &&
                previewBytes + payload.size() <= pluginStreamingLimits::previewBytes) {
                preview.rows.append(std::move(*row));
                previewBytes += payload.size();
            }
            ++rows;
            // 2,500 rows report 1,000 and 2,000 here, and prepareNow() reports the total of 2,500
            // at the end.
            if (rows % 1000 == 0 && progress)
                progress(rows);
            lease.check();
        }
    });
    // The statement goes before its connection, because SQLite keeps a connection open while a
    // statement on it is not finalized.
    insert.reset();
    spool.reset();
    reader.reset();
    return SpooledRows{rows, std::move(preview)};
}

} // namespace

// Runs the steps of a preparation in order; the format comes first, so an unsupported one leaves
// no folder behind. `builder` is declared ahead of the descriptors and copies that use its folder,
// and it must stay so for them to be closed before the folder is removed.
std::shared_ptr<PluginStreamSpool> PluginStreaming::prepareNow(const QString& source, const QString& format,
                                                               const PluginReadLifetime& lease,
                                                               const Progress& progress) const {
    const std::optional<PluginStreamFormat> kind = pluginStreamFormat(format);
    if (!kind)
        throw refusal(sentence::unsupportedFormat);
    std::shared_ptr<PluginStreamBuilder> builder;
    {
        // The root's descriptor is needed only for the creation and is closed at the end of this
        // block.
        const Root root = stagingRoot();
        builder = createStaging(root, sentence::cannotReserveTransfer, sentence::transferInUse);
    }
    // From here on a failure unwinds everything opened below before `builder` goes, which removes
    // the folder and then releases the lock.
    const FileDescriptor folder(
        ::open(nativePath(builder->directory()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("open"), builder->directory());

    // The copy: the source is examined through the descriptor it is read from, before and after.
    SourceCopy files = openSourceCopy(folder.get(), builder->directory(), source);
    // The time starts once the source is open and covers both copying and spooling; waiting for
    // the executor and sweeping the root do not count.
    const double deadline = clock_() + pluginStreamingLimits::preparationSeconds;
    const std::function<void()> checkDeadline = [&] {
        if (clock_() >= deadline)
            throw refusal(sentence::overtime);
    };
    copySource(files, source, lease, checkDeadline);

    SpooledRows spooled = spoolRows(files.path, *kind, *builder, lease, progress, checkDeadline);
    // Asked once more after the transaction has ended, so that a read that ended or ran over time
    // during the commit gives no result.
    lease.check();
    checkDeadline();
    if (progress)
        progress(spooled.rows);
    // The spool now holds the rows, so the copy's space is given back. This comes before finish(),
    // while the builder still owns the folder and removes all of it if the call fails.
    if (::unlinkat(folder.get(), inputName, 0) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("remove"), files.path);
    // True as soon as one spooled row is missing from the preview, whether the row or the byte
    // limit kept it out; an input of three rows that all fit gives false.
    spooled.preview.truncated = spooled.preview.rows.size() < spooled.rows;
    return builder->finish(spooled.rows, std::move(spooled.preview));
}

} // namespace orvik
