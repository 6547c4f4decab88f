#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <unistd.h>

#include <utility>

namespace orvik {

SnapshotLease::SnapshotLease(Snapshot snapshot, QString databasePath, int descriptor) noexcept
    : snapshot_(std::move(snapshot)), databasePath_(std::move(databasePath)), descriptor_(descriptor) {}

SnapshotLease::~SnapshotLease() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

} // namespace orvik
