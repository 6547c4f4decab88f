/*
 * Creates, moves, locks, identifies, lists, reads and removes files through Linux system calls,
 * and reports most failures as FileError with a readable sentence. Paths are Qt strings that are
 * encoded for the kernel just before a call, and descriptors are mostly held by FileDescriptor, so
 * that an exception on the way closes them. Errno is copied before any later call that could
 * overwrite it. Durable replacement is handed to the publisher and the plain read and write loops
 * to the system's FileCalls table, while removal and listing work from open folder descriptors.
 */
#include "OrvikCore/Foundation/FileSafety.h"

#include "OrvikCore/Foundation/FileCalls.h"
#include "OrvikCore/Foundation/FilePublisher.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Sentences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace orvik {

namespace {

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

// Works on the text alone: a relative path is taken from the current directory, and ".." is
// collapsed without asking the file system about links.
QString absoluteCleanPath(const QString& path) {
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

QString systemMessage(int errorNumber) {
    // The untranslated text: these sentences are logged and shown next to English messages.
    if (const char* text = ::strerrordesc_np(errorNumber))
        return QString::fromUtf8(text);
    // Reached when the C library has no description for the number.
    return QStringLiteral("Error %1").arg(errorNumber);
}

[[noreturn]] void throwSymlink(const QString& path) {
    throw FileError(ELOOP, path, QStringLiteral("Cannot use %1: It is a symbolic link.").arg(isolatedName(path)));
}

[[noreturn]] void throwNotFolder(const QString& path) {
    throw FileError(ENOTDIR, path, QStringLiteral("Cannot use %1: It is not a folder.").arg(isolatedName(path)));
}

// Creates one folder; an existing real directory is accepted as it is.
void makeOneFolder(const QString& path, bool followExisting) {
    // Creating first and inspecting only after a failure leaves no gap between a check and the
    // creation.
    const QByteArray native = nativePath(path);
    if (::mkdir(native.constData(), 0700) == 0)
        return;
    // The inspection below overwrites errno, and if it fails too, the reason mkdir gave is the one
    // reported.
    const int mkdirError = errno;
    struct stat info {};
    // With stat a link to a directory passes as a directory; with lstat the link itself is seen
    // and refused below.
    const int rc = followExisting ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info);
    if (rc != 0)
        throw FileError::fromErrno(mkdirError, QStringLiteral("create"), path);
    if (S_ISLNK(info.st_mode))
        throwSymlink(path);
    if (!S_ISDIR(info.st_mode))
        throwNotFolder(path);
}

FileDescriptor openLockFile(const QString& lockFile) {
    const QByteArray native = nativePath(lockFile);
    // Without O_EXCL, processes that arrive together open the same file, which flock needs to make
    // them exclude each other. A link in the final position is refused.
    int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EACCES) // A read-only lock file still takes flock locks.
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw FileError::fromErrno(errno, QStringLiteral("open the lock file"), lockFile);
    return FileDescriptor(fd);
}

} // namespace

int renameNoReplaceAt(int folder, const char* from, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
#else
    // An older glibc has no renameat2 wrapper, so the call goes by its number; syscall also
    // returns -1 and sets errno on failure.
    return static_cast<int>(::syscall(SYS_renameat2, folder, from, folder, to, 1U));
#endif
}

// MARK: - FileError

FileError::FileError(int errorNumber, QString path, QString description)
    : errorNumber_(errorNumber), path_(std::move(path)), description_(std::move(description)),
      whatText_(description_.toUtf8()) {}

FileError FileError::fromErrno(int errorNumber, const QString& action, const QString& path) {
    // The error number came in by value, so calls made while the sentence is built cannot change
    // it.
    return FileError(errorNumber, path,
                     sentenceWithMessage(QStringLiteral("Cannot %1 %2").arg(action, isolatedName(path)),
                                         systemMessage(errorNumber)));
}

FileError FileError::ofMove(int errorNumber, const QString& from, const QString& to) {
    // The error's path is the destination, though the sentence names both ends.
    return FileError(errorNumber, to,
                     sentenceWithMessage(QStringLiteral("Cannot move %1 to %2").arg(isolatedName(from), isolatedName(to)),
                                         systemMessage(errorNumber)));
}

FileError FileError::ofFileSync(int errorNumber) {
    // Only a descriptor is known at this point, so the error carries an empty path.
    return FileError(errorNumber, QString(),
                     sentenceWithMessage(QStringLiteral("Cannot write a file to disk"), systemMessage(errorNumber)));
}

// The text was converted in the constructor and belongs to this object, so the pointer is good
// only as long as the exception lives.
const char* FileError::what() const noexcept { return whatText_.constData(); }

// MARK: - FileDescriptor

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test, a self-move would close the descriptor and then store -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { reset(); }

int FileDescriptor::release() noexcept {
    const int fd = fd_;
    // From here the caller must close the descriptor; the -1 keeps the destructor from closing it
    // as well.
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset() noexcept {
    // No retry on EINTR: on Linux the descriptor is released even then.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// MARK: - Files and folders

int createPrivateFile(const QString& path) {
    // O_EXCL makes an existing entry, even a dangling link, fail with EEXIST. The caller owns the
    // returned descriptor and must close it.
    const int fd = ::open(nativePath(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw FileError::fromErrno(errno, QStringLiteral("create"), path);
    return fd;
}

void makePrivateFolder(const QString& path, bool withParents) {
    // Without parents only the last folder is made, so a missing parent surfaces as the error of
    // mkdir.
    if (!withParents) {
        makeOneFolder(path, false);
        return;
    }
    const QString target = absoluteCleanPath(path);
    const QStringList parts = target.split(u'/', Qt::SkipEmptyParts);
    QString prefix;
    // For "/a/b/c" this makes "/a", "/a/b" and "/a/b/c" in turn, since each needs its parent; only
    // the last is checked without following links. The root has no parts, so nothing is done for
    // it.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        prefix += u'/' + parts.at(i);
        // Existing ancestors may be links (a relocated home folder, say); the folder itself not.
        makeOneFolder(prefix, i + 1 < parts.size());
    }
}

void publishNoReplace(const QString& from, const QString& to) {
    const QByteArray nativeFrom = nativePath(from);
    const QByteArray nativeTo = nativePath(to);
    if (renameNoReplaceAt(AT_FDCWD, nativeFrom.constData(), nativeTo.constData()) != 0) {
        // Saved because lstat and link may change errno before the error is thrown.
        const int renameError = errno;
        struct stat info {};
        // The link route is taken only when the exclusive rename is unsupported, and only for a
        // regular file: directories cannot be hard-linked, and lstat keeps a symbolic link from
        // counting as its target.
        const bool canLink = (renameError == EINVAL || renameError == ENOSYS)
            && ::lstat(nativeFrom.constData(), &info) == 0 && S_ISREG(info.st_mode);
        // File systems without the no-replace rename still refuse to link over an existing name.
        if (!canLink || ::link(nativeFrom.constData(), nativeTo.constData()) != 0) {
            // A name found taken by the link is reported as EEXIST; otherwise the rename's error
            // is the one that explains the failure.
            throw FileError::ofMove(canLink && errno == EEXIST ? EEXIST : renameError, from, to);
        }
        ::unlink(nativeFrom.constData());
    }
    // Runs after the move, so an exception from here means that the file already has its new name
    // but the folder may not be on disk. Only the destination's folder is flushed.
    syncFolder(QFileInfo(absoluteCleanPath(to)).path());
}

void syncFile(int fd) {
    int rc;
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        throw FileError::ofFileSync(errno);
}

void syncFolder(const QString& folder) {
    // A folder reached through a link is accepted here, as there is no O_NOFOLLOW.
    FileDescriptor fd(::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("open"), folder);
    int rc;
    do
        rc = ::fsync(fd.get());
    while (rc != 0 && errno == EINTR);
    // Some file systems cannot sync a folder (EINVAL); their entries are as durable as they get.
    if (rc != 0 && errno != EINVAL)
        throw FileError::fromErrno(errno, QStringLiteral("write to disk the folder"), folder);
}

void requireNoSymlinks(const QString& path, const QString& root) {
    const QString absolutePath = absoluteCleanPath(path);
    const QString absoluteRoot = absoluteCleanPath(root);
    // The trailing slash makes the comparison stop at a component boundary: with root "/data", the
    // path "/database" is outside while "/data/base" is inside.
    const QString rootPrefix = absoluteRoot.endsWith(u'/') ? absoluteRoot : absoluteRoot + u'/';
    if (absolutePath != absoluteRoot && !absolutePath.startsWith(rootPrefix))
        throw FileError(EXDEV, absolutePath,
                        QStringLiteral("Cannot use %1: It is not inside %2.")
                            .arg(isolatedName(absolutePath), isolatedName(absoluteRoot)));

    QStringList toCheck{absoluteRoot};
    // An empty start for the root folder avoids "//a" when the parts are joined.
    QString prefix = absoluteRoot == QStringLiteral("/") ? QString() : absoluteRoot;
    // When path and root are equal, this is empty and only the root itself is checked.
    const QStringList below = absolutePath.mid(rootPrefix.size()).split(u'/', Qt::SkipEmptyParts);
    for (const QString& part : below) {
        prefix += u'/' + part;
        toCheck.append(prefix);
    }
    // Goes from the root downward, so for root "/a" and path "/a/b/c" it inspects "/a", "/a/b" and
    // "/a/b/c". Links above the root are not looked at.
    for (const QString& component : std::as_const(toCheck)) {
        struct stat info {};
        if (::lstat(nativePath(component).constData(), &info) != 0) {
            // A missing component ends the walk successfully, so a path that is yet to be created
            // passes.
            if (errno == ENOENT || errno == ENOTDIR)
                return; // Nothing deeper exists yet.
            throw FileError::fromErrno(errno, QStringLiteral("inspect"), component);
        }
        if (S_ISLNK(info.st_mode))
            throw FileError(ELOOP, component,
                            QStringLiteral("Cannot use %1: %2 is a symbolic link.")
                                .arg(isolatedName(absolutePath), isolatedName(component)));
    }
}

void removeRecursively(const QString& path) {
    // Cleaning drops a trailing "/", which would make the kernel follow a final link.
    const QString target = absoluteCleanPath(path);
    if (target == QStringLiteral("/"))
        throw FileError(EINVAL, target, QStringLiteral("Cannot remove the root folder."));
    // The target is absolute, so the kernel ignores AT_FDCWD here; deeper levels use real folder
    // descriptors.
    removeTreeAt(AT_FDCWD, nativePath(target), target);
}

void removeTreeAt(int folder, const QByteArray& name, const QString& shownPath) {
    // Removes depth first, addressing each entry by name within its open parent folder, so moving
    // an ancestor meanwhile does not redirect the removal. One descriptor stays open per level of
    // depth. An entry that is already gone counts as removed.
    struct stat info {};
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throw FileError::fromErrno(errno, QStringLiteral("remove"), shownPath);
    }
    if (S_ISDIR(info.st_mode)) {
        // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry is no longer a real
        // directory, so a link's target is never emptied.
        FileDescriptor child(::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.isValid()) {
            // The names are listed first, so the listing is not disturbed by the removals.
            int error = 0;
            const auto names = listFolder(child.get(), error);
            if (!names)
                throw FileError::fromErrno(error, QStringLiteral("read"), shownPath);
            for (const QByteArray& entry : *names)
                removeTreeAt(child.get(), entry, shownPath + u'/' + QFile::decodeName(entry));
            child.reset();
            // The folder must be empty by now; an entry added after the listing makes this fail,
            // and the error is thrown.
            if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                throw FileError::fromErrno(errno, QStringLiteral("remove"), shownPath);
            return;
        }
        if (errno == ENOENT)
            return;
        if (errno != ELOOP && errno != ENOTDIR)
            throw FileError::fromErrno(errno, QStringLiteral("remove"), shownPath);
        // Replaced by a link or a file since fstatat: that entry itself goes.
    }
    // With no flags, unlinkat removes a link itself and leaves its target alone.
    if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT)
        throw FileError::fromErrno(errno, QStringLiteral("remove"), shownPath);
}

// MARK: - FileLock

std::optional<FileLock> FileLock::tryLock(const QString& lockFile, bool shared) {
    // The descriptor belongs to this call until it moves into the FileLock, so the error paths
    // close it. As each call opens the file anew, two locks within one process conflict just as
    // those of two processes do.
    FileDescriptor fd = openLockFile(lockFile);
    int rc;
    do
        rc = ::flock(fd.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Only a lock held elsewhere gives an empty result; other failures throw, so callers can
        // tell busy from broken.
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        throw FileError::fromErrno(errno, QStringLiteral("lock"), lockFile);
    }
    return FileLock(std::move(fd), shared);
}

FileLock FileLock::lock(const QString& lockFile, bool shared) {
    // Waits without a time limit. A thread that already holds a conflicting lock on the same file
    // through another FileLock would wait for itself.
    FileDescriptor fd = openLockFile(lockFile);
    int rc;
    do
        rc = ::flock(fd.get(), shared ? LOCK_SH : LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        throw FileError::fromErrno(errno, QStringLiteral("lock"), lockFile);
    return FileLock(std::move(fd), shared);
}

// MARK: - FileIdentity

std::optional<FileIdentity> fileIdentity(const QString& path, bool followLinks) {
    struct statx info {};
    const int flags = AT_STATX_SYNC_AS_STAT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(AT_FDCWD, nativePath(path).constData(), flags, STATX_INO | STATX_BTIME, &info) != 0) {
        // An absent path is an ordinary answer, while a failure such as denied access throws.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), path);
    }
    FileIdentity identity;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    // Not every file system records a birth time. The mask says whether the field was filled in;
    // if not, the birth fields keep their defaults.
    if (info.stx_mask & STATX_BTIME) {
        identity.birthSeconds = info.stx_btime.tv_sec;
        identity.birthNanoseconds = info.stx_btime.tv_nsec;
    }
    return identity;
}

QString fileIdentityText(const QString& path, const FileIdentity& identity) {
    struct statfs info {};
    if (::statfs(nativePath(path).constData(), &info) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), path);
    // Going through 32 unsigned bits first stops a negative half from spreading its sign over the
    // other. Low 5 and high 1 join to 4294967296 + 5 = 4294967301.
    const auto low = static_cast<quint32>(info.f_fsid.__val[0]);
    const auto high = static_cast<quint32>(info.f_fsid.__val[1]);
    const quint64 fsid = static_cast<quint64>(low) | (static_cast<quint64>(high) << 32);
    // Stays 0 without a birth time; 100 seconds and 500000000 nanoseconds give 100.5.
    double creation = 0.0;
    if (identity.birthSeconds)
        creation = static_cast<double>(*identity.birthSeconds)
            + static_cast<double>(identity.birthNanoseconds.value_or(0)) / 1e9;
    // A file system that reports a zero id is told apart by its device number instead. The parts
    // are file system, inode and creation time, joined by colons.
    return QString::number(fsid != 0 ? fsid : identity.device) + u':' + QString::number(identity.inode) + u':'
        + formatRealText(creation);
}

QStringList folderEntries(const QString& folder) {
    DIR* stream = ::opendir(QFile::encodeName(folder).constData());
    if (!stream)
        throw FileError::fromErrno(errno, QStringLiteral("read"), folder);
    QStringList names;
    for (;;) {
        // A null from readdir means either the end or a failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry)
            break;
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(QFile::decodeName(name));
    }
    // Read before closedir, which may change errno.
    const int readError = errno;
    ::closedir(stream);
    // A listing cut short by an error is dropped, not returned as if it were complete.
    if (readError != 0)
        throw FileError::fromErrno(readError, QStringLiteral("read"), folder);
    return names;
}

std::optional<std::vector<QByteArray>> listFolder(int folderDescriptor, int& error) {
    const int listing = ::fcntl(folderDescriptor, F_DUPFD_CLOEXEC, 0); // the stream owns its own descriptor
    if (listing < 0) {
        error = errno;
        return std::nullopt;
    }
    // On success the stream owns the duplicate, and closedir closes it; on failure it must be
    // closed by hand. The duplicate shares its read position with the caller's descriptor, so the
    // stream is rewound or a second listing would start where the first ended.
    DIR* stream = ::fdopendir(listing);
    if (!stream) {
        error = errno;
        ::close(listing);
        return std::nullopt;
    }
    ::rewinddir(stream);
    std::vector<QByteArray> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry)
            break;
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // Becomes 0 after a full listing, so `error` is meaningful on success too.
    error = errno;
    ::closedir(stream);
    if (error != 0)
        return std::nullopt;
    return names;
}

std::vector<QByteArray> entryNames(int folderDescriptor, QByteArrayView prefix) {
    int error = 0;
    // A folder that cannot be listed gives an empty result, and the error is discarded; callers
    // cannot tell it from a folder without matches.
    std::vector<QByteArray> names = listFolder(folderDescriptor, error).value_or(std::vector<QByteArray>());
    std::erase_if(names, [prefix](const QByteArray& name) { return !name.startsWith(prefix); });
    return names;
}

QByteArray readUpTo(int fd, qsizetype limit, const QString& path) {
    return FileCalls::system().readUpTo(fd, limit, path);
}

QByteArray readLeadingBytes(const QString& path, qsizetype count) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the check
    // for a regular file then turns such entries away.
    const FileDescriptor file(::open(nativePath(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file.isValid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    try {
        // The read may return one byte more than asked: with count 4, a 10-byte file yields 5
        // bytes, cut here to 4.
        return readUpTo(file.get(), count, path).left(count);
    } catch (const FileError&) {
        // A failed read looks like an empty file to the caller.
        return {};
    }
}

void writeAll(int fd, QByteArrayView bytes, const QString& path) {
    FileCalls::system().writeAll(fd, bytes, path);
}

void replaceFileDurably(const QString& path, QByteArrayView bytes) {
    const QFileInfo target(path);
    FileStaging staging;
    // For "notes.txt" the staging name starts with ".notes.txt-", followed by the publisher's
    // UUID. The mode stays at the 0600 default, and the replaced file's permissions are not
    // carried over.
    staging.prefix = "." + QFile::encodeName(target.fileName()) + '-';
    // An error that shows only at close then stops the publication while the old file is still in
    // place.
    staging.closeBeforeRename = true;
    const FileDescriptor folder(::open(nativePath(target.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened fails as creating the new file in it would.
    if (!folder.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("create"),
                                   target.path() + u'/' + QFile::decodeName(staging.prefix) +
                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    FilePublished published;
    try {
        // With no beforeRename hook the rename is an ordinary one, which replaces an existing
        // entry or takes a free name.
        published = publishInFolder(folder.get(), target.path(), path, staging, [bytes](const StagedFile& file) {
            file.write(bytes);
            return std::int64_t{0};
        });
    } catch (const FilePublishError& failure) {
        // Copies just the FileError part, so callers get the plain type without the publisher's
        // step.
        throw FileError(failure);
    }
    // The new content already stands at the path when this is thrown; only the flush of the folder
    // failed.
    if (published.folderNotFlushed)
        throw *published.folderNotFlushed;
}

bool entryExists(const QString& path) {
    struct stat info {};
    // The entry itself is inspected, so a dangling link counts as existing.
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0)
        return true;
    // ENOTDIR means that something above the entry is not a folder, so the entry cannot exist;
    // other errors leave the question open and throw.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw FileError::fromErrno(errno, QStringLiteral("inspect"), path);
}

} // namespace orvik
