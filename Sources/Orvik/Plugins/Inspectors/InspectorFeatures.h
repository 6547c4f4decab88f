#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class PluginInspectorModel;

// A plugin inspector the command palette opens, with its sheet over the palette's.
PluginInspectorModel& addPluginInspector(WindowFeatureList& features, const WindowServices& services);

} // namespace orvik
