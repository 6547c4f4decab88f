#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class StructureWorkspace;

// The Create Table sheet of a window, over the window's flag `shown`.
void addCreateTableSheet(WindowFeatureList& features, StructureWorkspace& window, SheetFlag shown);

} // namespace orvik
