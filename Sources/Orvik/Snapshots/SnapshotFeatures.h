#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class SnapshotModel;
class SnapshotWorkspace;
class WhatChangedModel;

// The snapshots of a window's file, with their sheet (its opener loads the model).
SnapshotModel& addSnapshots(WindowFeatureList& features, const WindowServices& services, SnapshotWorkspace& window);
// What changed since a snapshot, with its sheet (its opener loads the model).
WhatChangedModel& addWhatChanged(WindowFeatureList& features, const WindowServices& services,
                                 SnapshotWorkspace& window);

} // namespace orvik
