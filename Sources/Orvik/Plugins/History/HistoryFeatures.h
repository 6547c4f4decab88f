#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class PluginHistoryModel;
class SnapshotLease;

// The history of the plugin runs on a window's file, with its sheet (its opener loads the model);
// `openSnapshot` shows a recovery snapshot read-only in a new tab.
PluginHistoryModel& addPluginHistory(
    WindowFeatureList& features, const WindowServices& services,
    std::function<void(std::shared_ptr<SnapshotLease>)> openSnapshot);
// Shows the history sheet with the runs on the file at `url`; nothing without a file.
void showPluginHistory(PluginHistoryModel& model, const std::optional<QString>& url);

} // namespace orvik
