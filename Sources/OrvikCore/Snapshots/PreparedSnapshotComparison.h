#pragma once

#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QUuid>

#include <memory>
#include <optional>

namespace orvik {

// What a What-Changed comparison compares: the baseline and a capture of the file as it is now,
// each held by a lease. Its identity is the current capture's id, new for every comparison.
struct PreparedSnapshotComparison {
    std::shared_ptr<SnapshotLease> before;
    std::shared_ptr<SnapshotLease> after;

    QUuid id() const { return after ? after->snapshot().id : QUuid(); }
    friend bool operator==(const PreparedSnapshotComparison&, const PreparedSnapshotComparison&) = default;
};

// The answer of SnapshotService::baseline: no record (both absent), a record whose snapshot is
// no longer complete (only `id`), or a valid baseline (both).
struct BaselineSelection {
    std::optional<QUuid> id;
    std::optional<Snapshot> snapshot;
    friend bool operator==(const BaselineSelection&, const BaselineSelection&) = default;
};

} // namespace orvik
