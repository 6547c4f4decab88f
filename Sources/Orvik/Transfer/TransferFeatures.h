#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class GuidedChangeModel;
class GuidedChangeWorkspace;
class TransferModel;

// The guided changes of a window, with their two sheets over the window's flags: cleaning up the
// selected column's values and reconciling a CSV file with the selected table.
GuidedChangeModel& addGuidedChanges(WindowFeatureList& features, const WindowServices& services,
                                    GuidedChangeWorkspace& window, SheetFlag cleanup, SheetFlag reconcile);
// The import and export of a window, with the import sheet; `window` is the window's access object,
// which implements TransferWorkspace.
TransferModel& addTransfer(WindowFeatureList& features, const WindowServices& services,
                           QObject& window);

} // namespace orvik
