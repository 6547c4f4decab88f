#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

#include <sys/stat.h>
#include <sys/types.h>

namespace orvik {

// The system calls through which a file routine that must stay sound under every failure (the
// file publisher, the importer input reader) reaches the file system. Each member behaves
// as the call of the same name: it returns -1 and sets errno on failure. A default-made table
// calls the system; a test replaces single members to fail or disturb one call.
struct FileCalls {
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<int(int folder, const char* name, int flags, mode_t mode)> openat;
    std::function<int(int fd, struct stat* status)> fstat;
    std::function<int(int folder, const char* name, struct stat* status, int flags)> fstatat;
    std::function<ssize_t(int fd, void* buffer, size_t count)> read;
    std::function<ssize_t(int fd, const void* buffer, size_t count)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd, mode_t mode)> fchmod;
    // An ordinary rename within one folder: replaces an entry at `to`.
    std::function<int(int folder, const char* from, const char* to)> renameat;
    // renameat2 with RENAME_NOREPLACE within one folder: never replaces an entry at `to`.
    std::function<int(int folder, const char* from, const char* to)> renameNoReplaceAt;
    std::function<int(int folder, const char* from, const char* to)> linkat;
    std::function<int(int folder, const char* name)> unlinkat;

    FileCalls();

    // The table of the system's own calls.
    static const FileCalls& system();

    // Writes all of `bytes` to `fd`, going on after short and interrupted writes; a failure
    // throws FileError naming `path`.
    void writeAll(int fd, QByteArrayView bytes, const QString& path) const;
    // Reads from `fd` until end of file or `limit` + 1 bytes, whichever comes first, going on
    // after interrupted reads; a result longer than `limit` shows a file that grew past it. A
    // failure throws FileError naming `path`.
    QByteArray readUpTo(int fd, qsizetype limit, const QString& path) const;
    // fsync, repeated while it is interrupted; 0 or -1 with errno.
    int sync(int fd) const;
    // Gives the file named `from` in `folder` the name `to` without ever replacing an entry
    // there: the exclusive rename, or on file systems without it (EINVAL, ENOSYS) a new link,
    // which leaves `from` naming the file too (`linked` is set then). 0, or -1 with the rename's
    // errno (EEXIST when the link found the name taken).
    int publishNoReplace(int folder, const char* from, const char* to, bool& linked) const;
};

} // namespace orvik
