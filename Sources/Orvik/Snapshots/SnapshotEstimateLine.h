#pragma once

#include "OrvikCore/Snapshots/Snapshot.h"

#include <QString>

#include <optional>

class QLabel;

namespace orvik {

// Shows in `line` what a capture would need: `lead`, the size and, when known, the free space of
// the store's volume; hides the line while there is no estimate.
void showSnapshotEstimate(QLabel* line, const QString& lead, const std::optional<SnapshotEstimate>& estimate);

} // namespace orvik
