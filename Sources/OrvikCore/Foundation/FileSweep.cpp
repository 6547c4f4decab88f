#include "OrvikCore/Foundation/FileSweep.h"

#include "OrvikCore/Foundation/FileSafety.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvik {

namespace {

// How long a folder without its lock file may be in the making.
constexpr int unlockedFolderGraceSeconds = 60;

bool lockWithoutWaiting(int descriptor) {
    int result;
    do
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Whether someone holds a lock on a regular file directly inside the open folder.
bool holdsLockedFile(int folder) {
    int error = 0;
    const std::optional<std::vector<QByteArray>> names = listFolder(folder, error);
    if (!names)
        return true; // what cannot be looked at is left alone
    for (const QByteArray& name : *names) {
        const FileDescriptor file(
            ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (file.isValid() && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            !lockWithoutWaiting(file.get()))
            return true;
    }
    return false;
}

// Whether a program listens on the socket at `path` (a path too long to reach counts as yes).
bool someoneListens(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (native.size() >= qsizetype(sizeof address.sun_path))
        return true;
    std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid())
        return true;
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
           errno != ECONNREFUSED;
}

} // namespace

bool lockNewFile(int descriptor) {
    struct stat status {};
    return lockWithoutWaiting(descriptor) && ::fstat(descriptor, &status) == 0 && status.st_nlink > 0;
}

bool removeIfUnlocked(int folder, const QByteArray& name) {
    const FileDescriptor file(
        ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid())
        return false;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !lockWithoutWaiting(file.get()))
        return false;
    struct stat named {};
    if (::fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
        return false;
    return ::unlinkat(folder, name.constData(), 0) == 0;
}

void removeAbandonedFolders(const QString& parent, QByteArrayView prefix, const char* lockName) {
    try {
        const FileDescriptor directory(
            ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory.isValid())
            return;
        const std::vector<QByteArray> names = entryNames(directory.get(), prefix);
        for (const QByteArray& name : names) try {
            const FileDescriptor folder(
                ::openat(directory.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder.isValid())
                continue;
            const QString path = parent + u'/' + QFile::decodeName(name);
            const FileDescriptor lock(
                ::openat(folder.get(), lockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!lock.isValid()) {
                if (errno != ENOENT)
                    continue;
                // No lock file: a folder being set up right now, unless it is old.
                struct stat status {};
                if (::fstat(folder.get(), &status) != 0 || ::time(nullptr) - status.st_mtime < unlockedFolderGraceSeconds)
                    continue;
                removeRecursively(path);
                continue;
            }
            struct stat status {};
            if (::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || !lockWithoutWaiting(lock.get()))
                continue;
            removeRecursively(path); // removed while the lock is held, so no new holder can start
        } catch (...) {
            // What cannot be removed now is left to the next sweep.
        }
    } catch (...) {
        // Sweeping is housekeeping: nothing to report.
    }
}

void sweepRetiredTemporaryFolder() {
    try {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (!QDir::isAbsolutePath(runtime))
            return;
        const QString retired = QDir::cleanPath(runtime) + QStringLiteral("/orvik");
        // A link in the folder's place is not ours to follow.
        const FileDescriptor folder(
            ::open(QFile::encodeName(retired).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.isValid())
            return;
        struct stat status {};
        if (::fstat(folder.get(), &status) != 0 || status.st_uid != ::getuid())
            return;
        int error = 0;
        const std::optional<std::vector<QByteArray>> names = listFolder(folder.get(), error);
        if (!names)
            return;
        // SQLite's companions go once the file they belong to has gone.
        std::vector<QByteArray> companions;
        for (const QByteArray& name : *names) try {
            struct stat entry {};
            if (::fstatat(folder.get(), name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(entry.st_mode)) {
                if (name.endsWith("-journal") || name.endsWith("-wal") || name.endsWith("-shm"))
                    companions.push_back(name);
                else
                    removeIfUnlocked(folder.get(), name);
            } else if (S_ISDIR(entry.st_mode)) {
                const FileDescriptor inside(
                    ::openat(folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inside.isValid() || holdsLockedFile(inside.get()) ||
                    ::time(nullptr) - entry.st_mtime < unlockedFolderGraceSeconds)
                    continue;
                removeRecursively(retired + u'/' + QFile::decodeName(name));
            } else if (!S_ISSOCK(entry.st_mode) || !someoneListens(retired + u'/' + QFile::decodeName(name))) {
                // A link goes itself, never what it points to.
                ::unlinkat(folder.get(), name.constData(), 0);
            }
        } catch (...) {
            // What cannot be removed now is left to the next start.
        }
        for (const QByteArray& name : companions) {
            const QByteArray base = name.left(name.lastIndexOf('-'));
            struct stat entry {};
            if (::fstatat(folder.get(), base.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                removeIfUnlocked(folder.get(), name);
        }
        ::rmdir(QFile::encodeName(retired).constData()); // once empty
    } catch (...) {
        // Sweeping is housekeeping: nothing to report.
    }
}

} // namespace orvik
