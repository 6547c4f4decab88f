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

} // namespace orvik
