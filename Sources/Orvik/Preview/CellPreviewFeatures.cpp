#include "Orvik/Preview/CellPreviewFeatures.h"

#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Preview/CellPreviewView.h"

namespace orvik {

CellPreviewModel& addCellPreview(WindowFeatureList& features, const WindowServices& services) {
    auto& model = features.make<CellPreviewModel>(services.plugins);
    features.addClosingSheet(model,
                             [&model](QWidget* parent) -> QDialog* { return new CellPreviewView(model, parent); });
    return model;
}

} // namespace orvik
