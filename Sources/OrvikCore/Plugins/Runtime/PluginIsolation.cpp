/*
 * Opens the plugin runner only if its bytes match an expected digest. The open function walks the
 * path without following links, checks the file's type, owner and mode, copies it into sealed
 * memory and hashes that copy, returning the copy's descriptor. Each stage works on the descriptor
 * of the one before, so the path is not looked up twice.
 */
#include "OrvikCore/Plugins/Runtime/PluginIsolation.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::PluginIsolation {

namespace {

// A signal can interrupt the call before anything is opened, so EINTR means try again; other
// errors are left in errno.
int openRetrying(int folder, const char* name, int flags) {
    int fd = -1;
    do
        fd = ::openat(folder, name, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the file at an absolute path one component at a time, so a symbolic link anywhere on
// the way, the file itself included, fails. Non-blocking, so a FIFO cannot hold the check.
FileDescriptor openWithoutLinks(const QByteArray& path) {
    // A trailing "/" names a folder, never a file.
    if (!path.startsWith('/') || path.endsWith('/'))
        return {};
    // "/opt/app/runner" splits into "", "opt", "app" and "runner", so last is 3: the loop opens
    // the folders and the final call opens the file.
    const QList<QByteArray> parts = path.split('/');
    const qsizetype last = parts.size() - 1;

    FileDescriptor folder(openRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (qsizetype index = 0; index < last && folder.isValid(); ++index) {
        const QByteArray& part = parts[index];
        if (part.isEmpty() || part == ".")
            continue;
        // O_NOFOLLOW guards only the last name of a path, hence one name per call. With O_PATH
        // alone a link would itself be opened; O_DIRECTORY makes that fail.
        folder = FileDescriptor(
            openRetrying(folder.get(), part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!folder.isValid())
        return {};
    return FileDescriptor(openRetrying(folder.get(), parts[last].constData(),
                                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

bool acceptableFile(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    return (info.st_mode & S_IXUSR) != 0;
}

constexpr off_t largestProgram = 256 * 1024 * 1024;

// A write may take only part of the buffer, so the rest is sent again. Zero bytes written counts
// as failure, which keeps the loop from spinning.
bool writeAll(int fd, const char* bytes, ssize_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, static_cast<size_t>(count));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= written;
    }
    return true;
}

// Reads from the current position to the end, so the descriptor must stand at its start and has to
// be rewound afterwards.
std::optional<QByteArray> sha256Hex(int fd) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        hash.addData(QByteArrayView(buffer, count));
    }
    return hash.result().toHex();
}

} // namespace

FileDescriptor sealedCopy(int fd) {
    FileDescriptor copy(::memfd_create("orvik-runner", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy.isValid())
        return {};
    char buffer[64 * 1024];
    off_t copied = 0;
    for (;;) {
        // pread takes its own offset and leaves the position of the caller's descriptor alone.
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, copied);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return {};
        if (count == 0)
            break;
        copied += count;
        // Counts bytes actually read, since the file may grow during the copy. Exactly 256 MiB
        // still passes.
        if (copied > largestProgram) {
            errno = EFBIG;
            return {};
        }
        if (!writeAll(copy.get(), buffer, count))
            return {};
    }
    // Sealing comes after the last write, as it forbids further ones.
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
        ::lseek(copy.get(), 0, SEEK_SET) != 0)
        return {};
    return copy;
}

FileDescriptor open(const QString& path, const QByteArray& digest) {
    try {
        if (path.isEmpty() || digest.isEmpty())
            return {};
        FileDescriptor file = openWithoutLinks(QFile::encodeName(path));
        if (!file.isValid() || !acceptableFile(file.get()))
            return {};
        // The copy is checked, and run, never the file, which its owner may rewrite meanwhile.
        FileDescriptor copy = sealedCopy(file.get());
        if (!copy.isValid())
            return {};
        const std::optional<QByteArray> actual = sha256Hex(copy.get());
        // Hashing left the position at the end, so it is set back before the copy is handed out.
        if (!actual || *actual != digest || ::lseek(copy.get(), 0, SEEK_SET) != 0)
            return {};
        return copy;
    } catch (...) {
        return {};
    }
}

// Does the full copy and hash each time, and the answer holds only for that moment.
bool available(const QString& path) { return open(path).isValid(); }

} // namespace orvik::PluginIsolation
