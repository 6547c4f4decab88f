#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <utility>

namespace orvik {

SnapshotLease::SnapshotLease(Snapshot snapshot, QString databasePath, FileLock lock) noexcept
    : snapshot_(std::move(snapshot)), databasePath_(std::move(databasePath)), lock_(std::move(lock)) {}

} // namespace orvik
