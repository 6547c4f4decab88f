/*
 * Adds the plugin history model and the factory of its sheet to a window's features, and shows
 * that sheet for a file.
 */
#include "Orvik/Plugins/History/HistoryFeatures.h"

#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Plugins/History/HistoryView.h"

#include <utility>

namespace orvik {

PluginHistoryModel& addPluginHistory(
    WindowFeatureList& features, const WindowServices& services,
    std::function<void(std::shared_ptr<SnapshotLease>)> openSnapshot) {
    auto& model = features.make<PluginHistoryModel>(services.plugins);
    features.addClosingSheet(model, [&model, snapshots = services.snapshots,
                                     openSnapshot = std::move(openSnapshot)](QWidget* parent) -> QDialog* {
        return new PluginHistoryView(model, snapshots, openSnapshot, parent);
    });
    return model;
}

void showPluginHistory(PluginHistoryModel& model, const std::optional<QString>& url) {
    if (!url)
        return;
    // Opening comes first because it clears the previous file's entries, so the sheet does not
    // appear with them.
    model.open(*url);
    model.setShown(true);
}

} // namespace orvik
