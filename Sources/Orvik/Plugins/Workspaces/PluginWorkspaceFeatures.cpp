/*
 * Adds the plugin workspaces to a window: the feature list makes the model, and a factory builds
 * its sheet over the palette's.
 */
#include "Orvik/Plugins/Workspaces/PluginWorkspaceFeatures.h"

#include "Orvik/Plugins/Workspaces/PluginWorkspaceModel.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceView.h"

#include <utility>

namespace orvik {

PluginWorkspaceModel& addPluginWorkspaces(WindowFeatureList& features, const WindowServices& services,
                                          std::function<void()> leavePalette) {
    auto& model = features.make<PluginWorkspaceModel>(services.plugins, services.snapshots);
    // The factory keeps leavePalette and hands it on without moving it out, so a sheet built later
    // still gets it.
    features.addClosingSheet(
        model,
        [&model, leavePalette = std::move(leavePalette)](QWidget* parent) -> QDialog* {
            return new PluginWorkspaceView(model, leavePalette, parent);
        },
        SheetPlace::overPalette);
    return model;
}

} // namespace orvik
