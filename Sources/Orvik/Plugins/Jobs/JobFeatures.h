#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class PluginJobModel;

// A plugin job the command palette starts, with its sheet over the palette's.
PluginJobModel& addPluginJob(WindowFeatureList& features, const WindowServices& services);

} // namespace orvik
