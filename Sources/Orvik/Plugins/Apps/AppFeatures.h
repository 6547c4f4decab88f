#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class PluginAppUpgradeModel;

// The upgrade of a plugin App's tables the command palette starts, with its sheet over the palette's.
PluginAppUpgradeModel& addAppUpgrade(WindowFeatureList& features, const WindowServices& services);

} // namespace orvik
