#pragma once

#include "Orvik/Kit/WindowFeatureList.h"
#include "OrvikCore/Database/BrowseModel.h"

#include <QString>

#include <optional>

namespace orvik {

class CellPreviewModel;

// The preview of one cell's value, with its sheet (its opener loads the model).
CellPreviewModel& addCellPreview(WindowFeatureList& features, const WindowServices& services);
// Shows the preview sheet with the value of `column` in `row` of the table `schema` of the file at
// `url`; nothing without a file or a table. Reading a value is allowed in a locked window, a
// snapshot tab and on views.
void showCellPreview(CellPreviewModel& model, const std::optional<QString>& url,
                     const std::optional<TableSchema>& schema, const DatabaseRow& row, const QString& column);

} // namespace orvik
