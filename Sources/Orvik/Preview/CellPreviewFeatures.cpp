/*
 * Adds the cell preview and its sheet to a window, and fills the model before showing that sheet.
 */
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

void showCellPreview(CellPreviewModel& model, const std::optional<QString>& url,
                     const std::optional<TableSchema>& schema, const DatabaseRow& row, const QString& column) {
    if (!url || !schema)
        return;
    // Loading first clears the last cell's value and raises the busy flag, so the sheet does not
    // open on old content.
    model.load(*url, *schema, row, column);
    model.setShown(true);
}

} // namespace orvik
