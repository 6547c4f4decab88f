/*
 * Wires the two snapshot models and their sheets into a window's feature list, and provides the
 * functions that open them. The add functions register a model with its sheet factory; the show
 * functions then set the window's shown flag and start loading.
 */
#include "Orvik/Snapshots/SnapshotFeatures.h"

#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Snapshots/SnapshotView.h"
#include "Orvik/Snapshots/SnapshotWorkspace.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Snapshots/WhatChangedView.h"

namespace orvik {

SnapshotModel& addSnapshots(WindowFeatureList& features, const WindowServices& services,
                            SnapshotWorkspace& window) {
    // The list makes the model and the factory below captures references, so model and window must
    // both outlive any call to it.
    auto& model = features.make<SnapshotModel>(services.snapshots);
    features.addClosingSheet(
        model, [&model, &window](QWidget* parent) -> QDialog* { return new SnapshotView(window, model, parent); });
    return model;
}

WhatChangedModel& addWhatChanged(WindowFeatureList& features, const WindowServices& services,
                                 SnapshotWorkspace& window) {
    auto& model = features.make<WhatChangedModel>(services.snapshots);
    features.addFeatureSheet(
        model, [&model, &window](QWidget* parent) -> QDialog* { return new WhatChangedView(window, model, parent); },
        [&model] {
            model.cancel();
            model.setSource(std::nullopt);
            model.setComparison(std::nullopt);
        });
    return model;
}

void showSnapshots(SnapshotModel& model, SnapshotWorkspace& window) {
    // The URL is tested first because it is dereferenced below.
    if (!window.url() || window.readOnlySnapshot())
        return;
    window.setSnapshotsShown(true);
    model.load(*window.url());
}

void showWhatChanged(WhatChangedModel& model, SnapshotWorkspace& window) {
    if (!window.url() || window.readOnlySnapshot())
        return;
    // The sheet is flagged as shown before loading starts.
    window.setWhatChangedShown(true);
    model.load(*window.url());
}

} // namespace orvik
