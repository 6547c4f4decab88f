#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

#include <functional>
#include <memory>

namespace orvik {

class PluginHistoryModel;
class SnapshotLease;

// The history of the plugin runs on a window's file, with its sheet (its opener loads the model);
// `openSnapshot` shows a recovery snapshot read-only in a new tab.
PluginHistoryModel& addPluginHistory(WindowFeatureList& features, const WindowServices& services,
                                     std::function<void(std::shared_ptr<SnapshotLease>)> openSnapshot);

} // namespace orvik
