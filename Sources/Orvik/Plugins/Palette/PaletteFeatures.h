#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

#include <functional>

namespace orvik {

class PluginAppUpgradeModel;
class PluginExportModel;
class PluginImportModel;
class PluginInspectorModel;
class PluginJobModel;
class PluginPaletteModel;
class PluginWorkspaceModel;

// The command palette of a window and the sheets it opens over itself, in the order they hear of
// the file.
struct PaletteFeatures {
    PluginPaletteModel& palette;
    PluginJobModel& job;
    PluginAppUpgradeModel& appUpgrade;
    PluginWorkspaceModel& workspaces;
    PluginInspectorModel& inspector;
    PluginExportModel& pluginExport;
    PluginImportModel& pluginImport;
};

// The command palette of a window, with its sheet over the window's flag `shown`, then the sheets
// the palette opens, which stand over it: each opens on the palette's request over the palette's
// database, and all of them close when the palette closes. What they may have written counts from
// the palette's opening on (every feature's attempted write is cleared then). The palette's going
// runs `finished`.
PaletteFeatures addPalette(WindowFeatureList& features, const WindowServices& services, SheetFlag shown,
                           std::function<void()> finished);

} // namespace orvik
