#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class SnapshotModel;
class SnapshotWorkspace;
class WhatChangedModel;

// The snapshots of a window's file, with their sheet (its opener loads the model).
SnapshotModel& addSnapshots(WindowFeatureList& features, const WindowServices& services,
                            SnapshotWorkspace& window);
// What changed since a snapshot, with its sheet (its opener loads the model).
WhatChangedModel& addWhatChanged(WindowFeatureList& features, const WindowServices& services,
                                 SnapshotWorkspace& window);
// The openers of the two sheets: each shows its sheet and loads the snapshots of the window's
// file; nothing without a file or in a snapshot tab.
void showSnapshots(SnapshotModel& model, SnapshotWorkspace& window);
void showWhatChanged(WhatChangedModel& model, SnapshotWorkspace& window);

} // namespace orvik
