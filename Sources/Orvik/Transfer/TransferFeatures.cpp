/*
 * Creates the transfer models of a window and registers the sheets that present them. The guided
 * changes share one model between two sheets, and closing either sheet closes that model's work;
 * the import sheet is tied to its transfer model. The factories run later than these functions, so
 * they read the window's state at that time.
 */
#include "Orvik/Transfer/TransferFeatures.h"

#include "Orvik/Transfer/CSVReconcileView.h"
#include "Orvik/Transfer/GuidedChangeModel.h"
#include "Orvik/Transfer/GuidedCleanupView.h"
#include "Orvik/Transfer/ImportView.h"
#include "Orvik/Transfer/TransferModel.h"

#include <QMessageBox>

#include <utility>

namespace orvik {

GuidedChangeModel& addGuidedChanges(WindowFeatureList& features, const WindowServices& services,
                                    GuidedChangeWorkspace& window, SheetFlag cleanup, SheetFlag reconcile) {
    // The factories below capture the model and the window by reference, so both must outlive the
    // registered sheets.
    auto& model = features.make<GuidedChangeModel>(services.snapshots);
    features.addSheet({std::move(cleanup),
                       [&model, &window](QWidget* parent) -> QDialog* {
                           // Without a table the column list is empty, so the sheet still opens
                           // but offers no column and keeps Preview disabled.
                           return new GuidedCleanupView(
                               model, window.schema() ? window.schema()->columns : QList<DatabaseColumn>(), parent);
                       },
                       [&model] { model.close(); }});
    features.addSheet({std::move(reconcile),
                       [&model, &window](QWidget* parent) -> QDialog* {
                           // The schema is tested and read when the sheet is requested, not at
                           // registration.
                           if (window.schema())
                               return new CSVReconcileView(model, *window.schema(), parent);
                           // Without a table the sheet has nothing to show.
                           auto* empty = new QDialog(parent);
                           empty->setWindowModality(Qt::WindowModal);
                           return empty;
                       },
                       [&model] { model.close(); }});
    return model;
}

TransferModel& addTransfer(WindowFeatureList& features, const WindowServices& services,
                           QObject& window) {
    auto& model = features.make<TransferModel>(services.snapshots);
    // The model finds the window through this pointer; until it is set, exports and imports return
    // without doing anything.
    model.workspace = &window;
    features.addFeatureSheet(
        model, [&model](QWidget* parent) -> QDialog* { return new ImportView(model, parent); }, {});
    return model;
}

} // namespace orvik
