/*
 * Runs store operations as jobs on one serial executor and supplies the building blocks they
 * share. A job checks for cancellation, takes the catalog lock and keeps it until it ends.
 * Operations that list or change a database folder first sweep it for leftovers, then read the
 * stored metadata instead of relying on the caller's record. Opening leaves behind a lease, whose
 * shared lock on the snapshot's ".lease" file is what a later deletion runs into. Folder and file
 * paths are built from validated identifiers and pass checked(), which ties them to the resolved
 * root.
 */
#include "OrvikCore/Snapshots/SnapshotService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace orvik {

namespace {

const QString unsafePathSentence = QStringLiteral("Unsafe snapshot path.");
const QString catalogInUseSentence =
    QStringLiteral("Snapshot storage is in use. Close open snapshot tabs or wait for the other operation to finish.");

// Both limits are inclusive byte counts: metadata of 65535 bytes is read, 65536 is refused.
constexpr qint64 metadataSizeLimit = 65535;
constexpr qint64 baselineSizeLimit = 4096;

DatabaseError refusal(const QString& detail) { return DatabaseError(detail, 1); }

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

QString absoluteCleanPath(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

QString systemMessage(int errorNumber) {
    // The call gives null for a number the C library does not know; the text is then, for example,
    // "Error 9999".
    if (const char* text = ::strerrordesc_np(errorNumber))
        return QString::fromUtf8(text);
    return QStringLiteral("Error %1").arg(errorNumber);
}

// A name in the 8-4-4-4-12 form of hexadecimal digits, in either letter case.
bool readsAsUuid(const QString& name) {
    if (name.size() != 36)
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

// Reads a small regular file whole, never following a link at its last component. A file larger
// than `limit` bytes (or whose size cannot be told) fails with `tooLarge` before it is read.
QByteArray readBoundedFile(const QString& path, qint64 limit, const QString& tooLarge) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO that has no writer; the type check
    // below then turns such a file away.
    FileDescriptor fd(::open(nativePath(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("read"), path);
    struct stat info {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("read"), path);
    if (S_ISDIR(info.st_mode))
        throw FileError::fromErrno(EISDIR, QStringLiteral("read"), path);
    if (!S_ISREG(info.st_mode))
        throw FileError::fromErrno(EINVAL, QStringLiteral("read"), path);
    if (info.st_size < 0 || info.st_size > limit)
        throw refusal(tooLarge);

    QByteArray bytes = readUpTo(fd.get(), static_cast<qsizetype>(limit), path);
    if (bytes.size() > limit) // grew since it was measured
        throw refusal(tooLarge);
    return bytes;
}

} // namespace

// The identifier becomes a folder name below the root, so this alphabet also keeps "/" and ".."
// out of the path. Upper-case digits fail because identity() writes the digest in lower case.
void SnapshotService::requireDatabaseID(const QString& databaseID) {
    const bool valid = databaseID.size() == 64 && std::all_of(databaseID.begin(), databaseID.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
    if (!valid)
        throw refusal(QStringLiteral("Invalid snapshot database identifier."));
}

// The root is resolved once here because checked() compares resolved paths with it: with a link
// left in root_, each path below it would be refused. An empty clock is replaced by
// monotonicSeconds.
SnapshotService::SnapshotService(const QString& root, MonotonicClock clock)
    : root_(resolvedPath(root)), clock_(clock ? std::move(clock) : MonotonicClock(monotonicSeconds)) {}
SnapshotService::~SnapshotService() = default;

QString SnapshotService::defaultRoot() { return snapshotStoreFolder(); }

bool SnapshotService::isManagedSnapshot(const QString& path) { return liesBelowFolder(path, snapshotStoreFolder()); }

// Zero is a real value; a stored negative number reads back as no override, so setting -5 has the
// same effect as setting nothing.
std::optional<std::int64_t> SnapshotService::availableBytesOverride() const noexcept {
    const std::int64_t value = availableBytesOverride_.load();
    return value < 0 ? std::nullopt : std::optional<std::int64_t>(value);
}

void SnapshotService::setAvailableBytesOverride(std::optional<std::int64_t> bytes) noexcept {
    availableBytesOverride_.store(bytes ? *bytes : -1);
}

std::optional<std::int64_t> SnapshotService::destinationPageLimit() const noexcept {
    const std::int64_t value = destinationPageLimit_.load();
    return value < 0 ? std::nullopt : std::optional<std::int64_t>(value);
}

void SnapshotService::setDestinationPageLimit(std::optional<std::int64_t> pages) noexcept {
    destinationPageLimit_.store(pages ? *pages : -1);
}

void SnapshotService::setAfterCopyStepForTesting(std::function<void()> hook) {
    // An empty hook resets the pointer to null, so a null pointer is the one sign that no hook is
    // set.
    afterCopyStep_ = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
}

// MARK: - Store operations

QFuture<QList<Snapshot>> SnapshotService::history(const QString& source, CancellationToken token) {
    // The job captures copies of its arguments, since it can run after the caller's references are
    // gone.
    return executor_.run(
        [this, source]() -> QList<Snapshot> {
            const FileLock catalog = enterFrame();
            // The "this->" is needed: the new local has the method's name and hides it in its own
            // initializer.
            const QString databaseFolder = this->databaseFolder(source);
            // A source without a folder has no snapshots, which is an empty history and not a
            // failure. A missing source file, though, has already thrown in identity().
            if (!entryExists(databaseFolder))
                return {};
            sweep(databaseFolder);

            QList<Snapshot> snapshots;
            for (const QString& name : folderEntries(databaseFolder)) {
                // Skips "baseline.json" and other names that are no snapshot folders. A folder
                // that does pass must read well: one bad metadata file fails the whole history.
                if (!readsAsUuid(name))
                    continue;
                snapshots.append(read(checked(databaseFolder + u'/' + name)));
            }
            // Newest first; snapshots with equal timestamps keep the order in which the folder
            // listing gave them.
            std::stable_sort(snapshots.begin(), snapshots.end(),
                             [](const Snapshot& a, const Snapshot& b) { return a.timestamp > b.timestamp; });
            return snapshots;
        },
        std::move(token));
}

QFuture<Snapshot> SnapshotService::rename(const Snapshot& snapshot, const QString& label, CancellationToken token) {
    return executor_.run(
        [this, snapshot, label]() -> Snapshot {
            const FileLock catalog = enterFrame();
            const QString snapshotFolder = folder(snapshot);
            sweep(QFileInfo(snapshotFolder).path());
            // Starts from the record on disk, so nothing but the label changes even when the
            // caller's copy is out of date. The ".lease" file is not touched: a snapshot that is
            // open can be renamed, and its lease keeps the old record.
            Snapshot stored = read(snapshotFolder);
            stored.label = validLabel(label);
            replaceFileDurably(checked(snapshotFolder + QStringLiteral("/metadata.json")), stored.toJson());
            return stored;
        },
        std::move(token));
}

QFuture<void> SnapshotService::deleteSnapshot(const Snapshot& snapshot, CancellationToken token) {
    return executor_.run(
        [this, snapshot]() {
            const FileLock catalog = enterFrame();
            const QString snapshotFolder = folder(snapshot);
            const QString databaseFolder = QFileInfo(snapshotFolder).path();
            sweep(databaseFolder);
            const Snapshot stored = read(snapshotFolder);
            // Without a baseline record the left side is empty and equals no id. A record that
            // cannot be read throws, which stops the deletion before anything has moved.
            if (baselineID(databaseFolder) == std::optional<QUuid>(stored.id))
                throw refusal(QStringLiteral("This is the What Changed baseline. Clear or replace the baseline in "
                                             "What Changed before deleting it."));
            // Held through the move, so an open meanwhile is told the snapshot is being deleted.
            const FileLock lease = lock(checked(snapshotFolder + QStringLiteral("/.lease")), false);
            // All or nothing: one rename takes the whole snapshot out of the history, then its
            // files go. What an interruption leaves under the hidden name, the next operation on
            // this database sweeps; so does it when the files cannot be removed now.
            const QString hidden = checked(databaseFolder + u'/' + deletingPrefix + canonicalUuid(stored.id));
            // The lease lock belongs to the open file and not to its path, so it survives this
            // rename. The sweep above has already cleared an older leftover of the same hidden
            // name.
            publishNoReplace(snapshotFolder, hidden);
            try {
                removeRecursively(hidden);
            } catch (const FileError&) {
            }
        },
        std::move(token));
}

QFuture<std::shared_ptr<SnapshotLease>> SnapshotService::open(const Snapshot& snapshot, CancellationToken token) {
    return executor_.run(
        [this, snapshot]() {
            const FileLock catalog = enterFrame();
            // The catalog lock ends with the job; the lease's own shared lock lives on in the
            // returned object.
            return acquireLease(snapshot);
        },
        std::move(token));
}

QFuture<std::shared_ptr<SnapshotLease>> SnapshotService::open(const QString& file, CancellationToken token) {
    return executor_.run(
        [this, file]() {
            // Resolving first lets a link from outside the store lead to a snapshot; checked()
            // then judges where it really ends.
            const QString path = checked(resolvedPath(file));
            const QFileInfo info(path);
            if (info.fileName() != QStringLiteral("database.sqlite"))
                throw refusal(QStringLiteral("Not a completed snapshot database."));
            // This first read, made without the catalog lock, serves to learn the record's two
            // identifiers. acquireLease() reads the record again under the lock, because a rename
            // or deletion can come in between.
            const Snapshot stored = read(info.path());
            const FileLock catalog = enterFrame();
            return acquireLease(stored);
        },
        std::move(token));
}

// MARK: - Building blocks

SnapshotIdentity SnapshotService::identity(const QString& file) const {
    SnapshotIdentity result;
    result.path = resolvedPath(file);
    const QByteArray native = nativePath(result.path);

    struct statx info {};
    if (::statx(AT_FDCWD, native.constData(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), result.path);
    // The kernel reports in stx_mask which fields it filled. Type and inode are required; the
    // birth time is optional, as not every file system records one.
    if ((info.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO) || !S_ISREG(info.stx_mode))
        throw refusal(QStringLiteral("Cannot identify this database file safely."));

    FileIdentity numbers;
    numbers.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    numbers.inode = info.stx_ino;
    if (info.stx_mask & STATX_BTIME) {
        numbers.birthSeconds = info.stx_btime.tv_sec;
        numbers.birthNanoseconds = info.stx_btime.tv_nsec;
    }
    result.identity = fileIdentityText(result.path, numbers);
    // Path and file numbers both enter the hash, so a database that is moved, or a new file put at
    // the old path, gets another identifier and with it a separate history.
    const QByteArray digest = QCryptographicHash::hash((result.path + u'\n' + result.identity).toUtf8(),
                                                       QCryptographicHash::Sha256);
    result.databaseID = QString::fromLatin1(digest.toHex());
    return result;
}

// With root "/data/s", "/data/s/a/../../x" cleans to "/data/x" and fails the prefix test. The
// slash added to the prefix also turns away "/data/sx" and the root itself. A link on the way
// makes the resolved path differ from the cleaned one.
QString SnapshotService::checked(const QString& path) const {
    const QString standardized = absoluteCleanPath(path);
    const QString prefix = root_.endsWith(u'/') ? root_ : root_ + u'/';
    // Resolving `path` itself, not its cleaned form, also sees a link that a ".." after it hides.
    if (!standardized.startsWith(prefix) || resolvedPath(path) != standardized)
        throw refusal(unsafePathSentence);
    return path;
}

FileLock SnapshotService::lock(const QString& lockFile, bool shared) {
    const int fd = ::open(nativePath(lockFile).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw refusal(QStringLiteral("Cannot lock snapshot storage: ") + systemMessage(errno));
    // Ownership passes to the FileLock before flock is tried, so the throws below need not close
    // the descriptor themselves.
    FileLock held = FileLock::adopt(fd, shared);
    int rc;
    do
        rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno != EWOULDBLOCK)
            throw refusal(QStringLiteral("Cannot lock snapshot storage: ") + systemMessage(errno));
        // A shared request can be blocked only by an exclusive holder, which for ".lease" is a
        // deletion. An exclusive request fails on a busy catalog as well as on a leased snapshot.
        throw refusal(shared ? QStringLiteral("This snapshot is being deleted. Try again.") : catalogInUseSentence);
    }
    return held;
}

std::optional<QString> SnapshotService::validLabel(const std::optional<QString>& label) {
    if (!label)
        return std::nullopt;
    const QString trimmed = label->trimmed();
    // Counts bytes after trimming, not characters: 120 letters "é" take 240 bytes and fit, 121 do
    // not. A label of nothing but spaces becomes no label.
    if (trimmed.toUtf8().size() > 240)
        throw refusal(QStringLiteral("Use a snapshot name of at most 240 UTF-8 bytes."));
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QString SnapshotService::folder(const Snapshot& snapshot) const {
    // Must come before the path is built, since the record's identifier is plain text from the
    // caller.
    requireDatabaseID(snapshot.databaseID);
    return checked(checked(root_ + u'/' + snapshot.databaseID) + u'/' + canonicalUuid(snapshot.id));
}

Snapshot SnapshotService::read(const QString& snapshotFolder) const {
    const QString metadata = checked(snapshotFolder + QStringLiteral("/metadata.json"));
    const Snapshot snapshot = Snapshot::fromJson(
        readBoundedFile(metadata, metadataSizeLimit, QStringLiteral("Snapshot metadata is too large.")));
    // Cleaning removes a trailing slash, which would leave fileName() empty. The comparison ties
    // the record to its place: a snapshot folder copied under another id or another database is
    // refused.
    const QFileInfo folderInfo(absoluteCleanPath(snapshotFolder));
    if (snapshot.version != 1 || canonicalUuid(snapshot.id) != folderInfo.fileName()
        || snapshot.databaseID != QFileInfo(folderInfo.path()).fileName())
        throw refusal(QStringLiteral("Invalid snapshot metadata."));
    return snapshot;
}

FileLock SnapshotService::lockCatalog() const {
    const QByteArray native = nativePath(root_);
    struct stat info {};
    // lstat does not follow a link that took the root's place after construction; it fails the
    // folder test. Any lstat failure counts as absence, and the second lstat below measures what
    // is there after creation.
    const bool existed = ::lstat(native.constData(), &info) == 0;
    if (existed && !S_ISDIR(info.st_mode))
        throw refusal(unsafePathSentence);
    if (!existed) {
        makePrivateFolder(root_, true);
        if (::lstat(native.constData(), &info) != 0)
            throw FileError::fromErrno(errno, QStringLiteral("inspect"), root_);
    }
    // Whoever can write to the root could swap its folders for links between check and use.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw refusal(unsafePathSentence);
    return lock(checked(root_ + QStringLiteral("/.catalog-lock")), false);
}

FileLock SnapshotService::enterFrame() const {
    // Comes first so that a cancelled job neither creates the root nor takes the lock.
    CancellationToken::checkCurrent();
    return lockCatalog();
}

std::shared_ptr<SnapshotLease> SnapshotService::acquireLease(const Snapshot& snapshot) const {
    const QString snapshotFolder = folder(snapshot);
    // Removing the files after a deletion's rename can fail or be cut short. The hidden folder
    // then explains why the snapshot is gone, and the caller gets that reason instead of a file
    // error.
    if (!entryExists(snapshotFolder) &&
        entryExists(checked(QFileInfo(snapshotFolder).path() + u'/' + deletingPrefix + canonicalUuid(snapshot.id))))
        throw refusal(QStringLiteral("This snapshot is being deleted. Try again."));
    Snapshot stored = read(snapshotFolder);
    const QString database = checked(snapshotFolder + QStringLiteral("/database.sqlite"));
    requireRegularSnapshotFile(database);
    // Shared, so several leases on one snapshot can exist side by side while each of them blocks
    // the exclusive lock of a deletion.
    FileLock lease = lock(checked(snapshotFolder + QStringLiteral("/.lease")), true);
    return std::make_shared<SnapshotLease>(std::move(stored), database, std::move(lease));
}

std::optional<QUuid> SnapshotService::baselineID(const QString& databaseFolder) const {
    const QString record = checked(databaseFolder + QStringLiteral("/baseline.json"));
    if (!entryExists(record))
        return std::nullopt;
    const JsonReader reader = JsonReader::parse(
        readBoundedFile(record, baselineSizeLimit, QStringLiteral("Baseline metadata is too large.")));
    const std::int64_t version = reader.integer(u"version");
    const QString text = reader.string(u"snapshotID");
    const QUuid id = QUuid::fromString(text);
    // QUuid also parses other spellings, such as one in braces with 38 characters, and gives a
    // null id for bad text. Comparing the parsed id's text with the input admits just the plain
    // 36-character form.
    if (text.size() != 36 || canonicalUuid(id).compare(text, Qt::CaseInsensitive) != 0)
        throw JsonError(QStringLiteral("The value of \"snapshotID\" is not a UUID."));
    if (version != 1)
        throw refusal(QStringLiteral("Unsupported baseline metadata version."));
    return id;
}

// Needs the catalog lock: the staging folder of a capture in progress bears the same kind of name
// as a leftover and would be removed with it.
void SnapshotService::sweep(const QString& databaseFolder) const {
    if (!entryExists(databaseFolder))
        return;
    // "<prefix><UUID>", the UUID in any letter case: a name another program chose stays.
    const auto leftOver = [](const QString& name, QLatin1String prefix) {
        // For ".deleting-" the ten prefix characters are cut off and the other 36 must form a
        // UUID, so ".deleting-old" stays.
        return name.startsWith(prefix) && readsAsUuid(name.mid(prefix.size()));
    };
    const QLatin1String baselineReplacement(".baseline.json-");
    const QLatin1String metadataReplacement(".metadata.json-");
    for (const QString& name : folderEntries(databaseFolder)) {
        const QString path = databaseFolder + u'/' + name;
        if (leftOver(name, stagingPrefix) || leftOver(name, deletingPrefix) || leftOver(name, baselineReplacement)) {
            removeRecursively(checked(path));
            continue;
        }
        struct stat info {};
        // lstat keeps a link with a UUID name from being entered. An entry that has vanished since
        // the listing is passed over.
        if (!readsAsUuid(name) || ::lstat(nativePath(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        for (const QString& inner : folderEntries(checked(path)))
            if (leftOver(inner, metadataReplacement))
                removeRecursively(checked(path + u'/' + inner));
    }
}

QString SnapshotService::databaseFolder(const QString& source) const {
    // Computes the path without creating the folder, so callers must expect it to be absent.
    const QString databaseID = identity(source).databaseID;
    requireDatabaseID(databaseID);
    return checked(root_ + u'/' + databaseID);
}

} // namespace orvik
