#pragma once

namespace orvik {

// Stand-in: holds only what the window needs until the What-Changed comparison is built.
// A comparison made ready for the comparison sheet; the window only sets and clears it.
struct PreparedSnapshotComparison {
    friend bool operator==(const PreparedSnapshotComparison&, const PreparedSnapshotComparison&) = default;
};

} // namespace orvik
