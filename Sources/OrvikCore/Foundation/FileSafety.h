#pragma once

#include <QByteArray>
#include <QException>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace orvik {

// A failed file-system call. `errorNumber` is the errno value; `description` is the whole
// sentence, such as "Cannot create /a/b: File exists.".
class FileError : public QException {
public:
    FileError(int errorNumber, QString path, QString description);

    // "Cannot <action> <path>: <system message>."
    static FileError fromErrno(int errorNumber, const QString& action, const QString& path);
    // "Cannot move <from> to <to>: <system message>.", naming `to`.
    static FileError ofMove(int errorNumber, const QString& from, const QString& to);
    // "Cannot write a file to disk: <system message>.", naming no path.
    static FileError ofFileSync(int errorNumber);

    int errorNumber() const noexcept { return errorNumber_; }
    const QString& path() const noexcept { return path_; }
    const QString& description() const noexcept { return description_; }

    const char* what() const noexcept override;
    void raise() const override { throw *this; }
    FileError* clone() const override { return new FileError(*this); }

private:
    int errorNumber_;
    QString path_;
    QString description_;
    QByteArray whatText_;
};

// Owns one open file descriptor and closes it on destruction.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    bool isValid() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing; returns the descriptor.
    int release() noexcept;
    // Closes the owned descriptor, if any.
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Creates a new file readable and writable only by its owner (0600) and returns its open
// descriptor (read-write). Never opens an existing file and never follows a symbolic link at
// `path`: both fail with EEXIST / ELOOP.
int createPrivateFile(const QString& path);

// Writes all of `bytes` to `fd`, retrying interrupted writes; failures name `path`.
void writeAll(int fd, QByteArrayView bytes, const QString& path);
// Reads from `fd` until end of file or `limit` + 1 bytes, whichever comes first, retrying on
// EINTR; a result longer than `limit` shows a file that grew past it. Throws FileError naming
// `path` when a read fails.
QByteArray readUpTo(int fd, qsizetype limit, const QString& path);

// The first `count` bytes (fewer when the file is shorter) of the regular file at `path`, links
// followed; empty when it is missing, cannot be read or is not a regular file. Never waits on a
// FIFO: it is opened without blocking and refused.
QByteArray readLeadingBytes(const QString& path, qsizetype count);

// Replaces (or creates) `path` in one step: the bytes go to a new private file beside it, reach
// the disk, take its name, and the folder entry is flushed. A reader sees the old or the new
// content, never a mix; the temporary file never outlives a failure.
void replaceFileDurably(const QString& path, QByteArrayView bytes);

// True when anything (a symbolic link included) exists at `path`; a missing name or a missing
// folder on the way answer false, other failures are thrown.
bool entryExists(const QString& path);

// Creates the folder with mode 0700 (and, with `withParents`, each missing ancestor, also 0700).
// An existing folder is left as it is, but it must be a real directory: a symbolic link fails
// with ELOOP, anything else that is not a directory with ENOTDIR.
void makePrivateFolder(const QString& path, bool withParents);

// Renames `from` to `to` atomically unless `to` exists (then EEXIST, and both files stay as
// they were), then flushes the destination's folder so the new name survives a crash.
void publishNoReplace(const QString& from, const QString& to);
// renameat2 with RENAME_NOREPLACE of `from` to `to`, both names in the open folder `folder`
// (AT_FDCWD for the working folder); 0 or -1 with errno, as the system call.
int renameNoReplaceAt(int folder, const char* from, const char* to);

// Flushes a file's data and metadata to storage.
void syncFile(int fd);
// Flushes a folder's entries (new, renamed or removed names) to storage.
void syncFolder(const QString& folder);

// Refuses symbolic links on the way from `root` to `path`: `root` itself and every existing
// component of `path` below it must be real. Components that do not exist yet pass; the
// ancestors of `root` are trusted. `path` must be `root` or lie below it (EXDEV otherwise).
// Relative paths are taken against the current folder; "." and ".." are cleaned first.
void requireNoSymlinks(const QString& path, const QString& root);

// The names of every entry of `folder`, hidden ones included ("." and ".." never). Throws
// FileError when the folder cannot be read.
QStringList folderEntries(const QString& folder);

// The names of the entries of an open folder that begin with `prefix`, hidden ones included
// ("." and ".." never). The descriptor stays open and usable. Empty when it cannot be listed.
std::vector<QByteArray> entryNames(int folderDescriptor, QByteArrayView prefix);
// The names in an open folder, hidden ones included ("." and ".." never); nothing when it cannot
// be listed, with the reason in `error`. The descriptor stays open and its position does not matter.
std::optional<std::vector<QByteArray>> listFolder(int folderDescriptor, int& error);

// Deletes a file, a symbolic link or a whole folder tree without ever following a symbolic
// link: links inside the tree are removed, their targets stay untouched. A missing path is fine.
void removeRecursively(const QString& path);
// Deletes the entry `name` of the open folder `folder` (AT_FDCWD: the working folder) with
// everything below it. Every step is relative to an open descriptor and never follows a link, so
// a link, or one swapped in meanwhile, is removed itself and its target stays. A missing entry is
// fine; failures name `shownPath`, or the path below it that failed.
void removeTreeAt(int folder, const QByteArray& name, const QString& shownPath);

// An advisory whole-file lock (flock) held while the object lives. The lock file is created
// (0600) when missing and is never removed.
class FileLock {
public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;

    // Takes the lock without waiting; nullopt when another holder's lock conflicts.
    static std::optional<FileLock> tryLock(const QString& lockFile, bool shared);
    // Waits until the lock is free.
    static FileLock lock(const QString& lockFile, bool shared);
    // Takes ownership of a descriptor that already holds its lock (none when negative).
    static FileLock adopt(int descriptor, bool shared) noexcept { return FileLock(FileDescriptor(descriptor), shared); }

    int descriptor() const noexcept { return descriptor_.get(); }
    bool isShared() const noexcept { return shared_; }

private:
    FileLock(FileDescriptor descriptor, bool shared) noexcept
        : descriptor_(std::move(descriptor)), shared_(shared) {}

    FileDescriptor descriptor_;
    bool shared_ = false;
};

// Identifies one file object: device and inode, plus the birth time where the file system
// reports it, so an inode number reused by a later file is not taken for the old file.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    std::optional<qint64> birthSeconds;
    std::optional<quint32> birthNanoseconds;

    bool operator==(const FileIdentity& other) const = default;
};

// nullopt when no file exists at `path`. With `followLinks` false a symbolic link is identified
// itself, not its target.
std::optional<FileIdentity> fileIdentity(const QString& path, bool followLinks = true);

// The text form of a file's identity, the one every identity the program keeps or compares uses:
// "<file-system number>:<inode>:<creation>". The file-system number is the statfs id of the file
// system holding `path` (its device number where the file system reports none); the creation
// time counts seconds since 1970 as the shortest round-trip real ("0.0" when the file system keeps
// none). Fails with FileError when the file system cannot be inspected.
QString fileIdentityText(const QString& path, const FileIdentity& identity);

} // namespace orvik
