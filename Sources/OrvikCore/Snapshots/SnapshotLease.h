#pragma once

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QString>

#include <memory>

namespace orvik {

// A hold on one snapshot: while a lease lives its snapshot cannot be deleted. Shared by
// reference (std::shared_ptr); destroying the last reference closes the lease file's
// descriptor, which drops its shared lock and ends the hold.
class SnapshotLease {
public:
    SnapshotLease(Snapshot snapshot, QString databasePath, FileLock lock) noexcept;
    SnapshotLease(const SnapshotLease&) = delete;
    SnapshotLease& operator=(const SnapshotLease&) = delete;

    // The record as read when the lease was taken.
    const Snapshot& snapshot() const noexcept { return snapshot_; }
    // The snapshot's "database.sqlite", which a snapshot tab opens read-only.
    const QString& databasePath() const noexcept { return databasePath_; }
    int descriptor() const noexcept { return lock_.descriptor(); }

private:
    const Snapshot snapshot_;
    const QString databasePath_;
    FileLock lock_;
};

// Checks, without opening it and without following a symbolic link, that a snapshot's database
// file is a regular file: anything else (a FIFO or a device) would block whoever opens it, where
// no cancellation reaches. Throws DatabaseError (code 1) "The snapshot database is missing." when
// nothing is there, "The snapshot database is not a regular file." for anything else, and
// FileError when the path cannot be inspected.
void requireRegularSnapshotFile(const QString& path);

} // namespace orvik
