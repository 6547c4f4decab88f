#include "OrvikCore/Foundation/FileSweep.h"

#include "OrvikCore/Foundation/FileSafety.h"

#include <QFile>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

} // namespace orvik
