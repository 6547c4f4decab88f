/*
 * Makes the plugin job model from the window's plugin and snapshot services and registers the
 * sheet that shows it over the palette; the sheet's factory holds the model by reference, so the
 * model must outlive the registration.
 */
#include "Orvik/Plugins/Jobs/JobFeatures.h"

#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Jobs/JobView.h"

#include <QMessageBox>

namespace orvik {

PluginJobModel& addPluginJob(WindowFeatureList& features, const WindowServices& services) {
    auto& model = features.make<PluginJobModel>(services.plugins, services.snapshots);
    features.addClosingSheet(
        model, [&model](QWidget* parent) -> QDialog* { return new PluginJobView(model, false, parent); },
        SheetPlace::overPalette);
    return model;
}

} // namespace orvik
