/*
 * Registers the upgrade model with a window's features and ties a closing sheet to it; the sheet
 * is created from that same model, which the caller also gets back.
 */
#include "Orvik/Plugins/Apps/AppFeatures.h"

#include "Orvik/Plugins/Apps/AppUpgradeModel.h"
#include "Orvik/Plugins/Apps/AppUpgradeView.h"

#include <QMessageBox>

namespace orvik {

PluginAppUpgradeModel& addAppUpgrade(WindowFeatureList& features, const WindowServices& services) {
    auto& model = features.make<PluginAppUpgradeModel>(services.plugins, services.snapshots);
    features.addClosingSheet(
        model, [&model](QWidget* parent) -> QDialog* { return new PluginAppUpgradeView(model, parent); },
        SheetPlace::overPalette);
    return model;
}

} // namespace orvik
