#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class CellPreviewModel;

// The preview of one cell's value, with its sheet (its opener loads the model).
CellPreviewModel& addCellPreview(WindowFeatureList& features, const WindowServices& services);

} // namespace orvik
