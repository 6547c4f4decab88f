/*
 * Adds plugin export and import to a window: the feature list makes each model, and a factory
 * registered with it builds the matching sheet, over the palette's, on request.
 */
#include "Orvik/Plugins/Transfer/PluginTransferFeatures.h"

#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "Orvik/Plugins/Transfer/PluginExportView.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Plugins/Transfer/PluginImportView.h"

#include <QMessageBox>

namespace orvik {

PluginExportModel& addPluginExport(WindowFeatureList& features, const WindowServices& services) {
    auto& model = features.make<PluginExportModel>(services.plugins);
    features.addClosingSheet(
        model, [&model](QWidget* parent) -> QDialog* { return new PluginExportView(model, parent); },
        SheetPlace::overPalette);
    return model;
}

PluginImportModel& addPluginImport(WindowFeatureList& features, const WindowServices& services) {
    auto& model = features.make<PluginImportModel>(services.plugins, services.snapshots);
    // The capture refers to the model the list made, not to a local of this function, so the
    // factory stays usable after the return for as long as that model lives.
    features.addClosingSheet(
        model, [&model](QWidget* parent) -> QDialog* { return new PluginImportView(model, parent); },
        SheetPlace::overPalette);
    return model;
}

} // namespace orvik
