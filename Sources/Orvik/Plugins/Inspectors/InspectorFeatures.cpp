/*
 * Creates the inspector's model in the window's feature list, registers the sheet that shows it,
 * and returns a reference to that model, which the sheet's factory also captures.
 */
#include "Orvik/Plugins/Inspectors/InspectorFeatures.h"

#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Inspectors/InspectorView.h"

namespace orvik {

PluginInspectorModel& addPluginInspector(WindowFeatureList& features, const WindowServices& services) {
    auto& model = features.make<PluginInspectorModel>(services.plugins);
    features.addClosingSheet(
        model, [&model](QWidget* parent) -> QDialog* { return new PluginInspectorView(model, false, parent); },
        SheetPlace::overPalette);
    return model;
}

} // namespace orvik
