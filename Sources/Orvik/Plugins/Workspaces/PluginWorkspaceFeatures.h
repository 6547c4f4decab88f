#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

#include <functional>

namespace orvik {

class PluginWorkspaceModel;

// The plugin workspaces the command palette opens, with their sheet over the palette's.
// "View Raw Database" leaves every plugin panel: `leavePalette` closes the palette, then the sheet goes.
PluginWorkspaceModel& addPluginWorkspaces(WindowFeatureList& features, const WindowServices& services,
                                          std::function<void()> leavePalette);

} // namespace orvik
