#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class PluginExportModel;
class PluginImportModel;

// A plugin's exporter the command palette starts, with its sheet over the palette's.
PluginExportModel& addPluginExport(WindowFeatureList& features, const WindowServices& services);
// A plugin's importer the command palette starts, with its sheet over the palette's.
PluginImportModel& addPluginImport(WindowFeatureList& features, const WindowServices& services);

} // namespace orvik
