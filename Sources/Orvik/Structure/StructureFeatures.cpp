/*
 * Registers a window's Create Table sheet as a factory that builds the dialog when called; the
 * factory holds the window by reference, so the window must outlive it.
 */
#include "Orvik/Structure/StructureFeatures.h"

#include "Orvik/Structure/SchemaEditView.h"

#include <utility>

namespace orvik {

void addCreateTableSheet(WindowFeatureList& features, StructureWorkspace& window, SheetFlag shown) {
    features.addSheet({shown,
                       [&window, setShown = shown.setShown](QWidget* parent) -> QDialog* {
                           return new SchemaEditView(window, QStringLiteral("Create Table"), setShown, parent);
                       },
                       {}});
}

} // namespace orvik
