/*
 * Moves the record, path and held lock into a lease, and vets a database path by its file type
 * alone.
 */
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace orvik {

SnapshotLease::SnapshotLease(Snapshot snapshot, QString databasePath, FileLock lock) noexcept
    : snapshot_(std::move(snapshot)), databasePath_(std::move(databasePath)), lock_(std::move(lock)) {}

void requireRegularSnapshotFile(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        // ENOTDIR means that something above the file is not a folder, so it counts as missing
        // too; EACCES, for one, goes on as a FileError.
        if (errno == ENOENT || errno == ENOTDIR)
            throw DatabaseError(QStringLiteral("The snapshot database is missing."), 1);
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), path);
    }
    if (!S_ISREG(info.st_mode))
        throw DatabaseError(QStringLiteral("The snapshot database is not a regular file."), 1);
}

} // namespace orvik
