/*
 * Puts the file system calls behind replaceable functions and builds on them the loops that finish
 * partial or interrupted work. The helpers call the table's own members, so a replaced write,
 * read, fsync, rename or link also takes effect inside them. Results and errors travel by return
 * value, errno or FileError.
 */
#include "OrvikCore/Foundation/FileCalls.h"

#include "OrvikCore/Foundation/FileSafety.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

// The lambdas fix the signatures of the variadic open and openat, and the rename and link entries
// pass one folder for both names.
FileCalls::FileCalls()
    : open([](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }),
      openat([](int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); }),
      fstat([](int fd, struct stat* status) { return ::fstat(fd, status); }),
      fstatat([](int folder, const char* name, struct stat* status, int flags) {
          return ::fstatat(folder, name, status, flags);
      }),
      read([](int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }),
      write([](int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }),
      fsync([](int fd) { return ::fsync(fd); }),
      fchmod([](int fd, mode_t mode) { return ::fchmod(fd, mode); }),
      renameat([](int folder, const char* from, const char* to) { return ::renameat(folder, from, folder, to); }),
      renameNoReplaceAt([](int folder, const char* from, const char* to) {
          return orvik::renameNoReplaceAt(folder, from, to);
      }),
      linkat([](int folder, const char* from, const char* to) { return ::linkat(folder, from, folder, to, 0); }),
      unlinkat([](int folder, const char* name) { return ::unlinkat(folder, name, 0); }) {}

const FileCalls& FileCalls::system() {
    // Built on first use and then shared; the language runs this initialisation once even when
    // threads race for it.
    static const FileCalls calls;
    return calls;
}

void FileCalls::writeAll(int fd, QByteArrayView bytes, const QString& path) const {
    qsizetype written = 0;
    while (written < bytes.size()) {
        // A short write moves the start: with 10 bytes and a first count of 4, the next call gets
        // the 6 bytes from offset 4.
        const ssize_t count = write(fd, bytes.data() + written, static_cast<size_t>(bytes.size() - written));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw FileError::fromErrno(errno, QStringLiteral("write"), path);
        }
        written += count;
    }
}

QByteArray FileCalls::readUpTo(int fd, qsizetype limit, const QString& path) const {
    // The extra byte tells a file of exactly `limit` bytes from a longer one: with limit 4, a
    // 4-byte file yields 4 bytes and a 9-byte file 5.
    QByteArray bytes(limit + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = read(fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw FileError::fromErrno(errno, QStringLiteral("read"), path);
        }
        if (count == 0)
            break;
        filled += count;
    }
    bytes.truncate(filled);
    return bytes;
}

int FileCalls::sync(int fd) const {
    int rc;
    do
        rc = fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

int FileCalls::publishNoReplace(int folder, const char* from, const char* to, bool& linked) const {
    linked = false;
    if (renameNoReplaceAt(folder, from, to) == 0)
        return 0;
    // Kept because the link attempt may overwrite errno.
    const int renameError = errno;
    if (renameError != EINVAL && renameError != ENOSYS)
        return -1;
    if (linkat(folder, from, to) != 0) {
        // File systems without the no-replace rename still refuse to link over an existing name.
        if (errno != EEXIST)
            errno = renameError;
        return -1;
    }
    linked = true;
    return 0;
}

} // namespace orvik
