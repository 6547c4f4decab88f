#include "Orvik/Plugins/Palette/PaletteFeatures.h"

#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Plugins/Palette/PaletteView.h"

#include <utility>

namespace orvik {

PluginPaletteModel& addPalette(WindowFeatureList& features, const WindowServices& services, SheetFlag shown,
                               std::function<void()> finished) {
    auto& model = features.make<PluginPaletteModel>(services.plugins);
    features.addSheet({std::move(shown),
                       [&model](QWidget* parent) -> QDialog* { return new PluginPaletteView(model, parent); },
                       std::move(finished), SheetPlace::palette});
    return model;
}

} // namespace orvik
