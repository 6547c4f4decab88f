#pragma once

#include "OrvikCore/Snapshots/Snapshot.h"

#include <QString>

namespace orvik {

// Stand-in: holds only what the window needs until the snapshot store is built.
// A hold on one snapshot: while a lease lives its snapshot cannot be deleted. Shared by
// reference (std::shared_ptr); destroying the last reference closes the lease file's descriptor,
// which drops the lock and ends the hold.
class SnapshotLease {
public:
    // Takes ownership of `descriptor` (none when negative).
    SnapshotLease(Snapshot snapshot, QString databasePath, int descriptor) noexcept;
    ~SnapshotLease();
    SnapshotLease(const SnapshotLease&) = delete;
    SnapshotLease& operator=(const SnapshotLease&) = delete;

    const Snapshot& snapshot() const noexcept { return snapshot_; }
    // The snapshot's own database, which a snapshot tab opens read-only.
    const QString& databasePath() const noexcept { return databasePath_; }
    int descriptor() const noexcept { return descriptor_; }

private:
    const Snapshot snapshot_;
    const QString databasePath_;
    const int descriptor_;
};

} // namespace orvik
