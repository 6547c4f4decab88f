#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

#include <functional>

namespace orvik {

class PluginPaletteModel;

// The command palette of a window, with its sheet over the window's flag `shown`; the sheets the
// palette opens stand over it. Its going runs `finished`.
PluginPaletteModel& addPalette(WindowFeatureList& features, const WindowServices& services, SheetFlag shown,
                               std::function<void()> finished);

} // namespace orvik
