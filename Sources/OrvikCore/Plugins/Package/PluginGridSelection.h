#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Plugins/Package/PluginCellSelection.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace orvik {

// A table grid's selection as the plugin command palette takes it, worked out from what the grid
// shows: its column names by display position, the selected column positions and the selected
// rows. Plugins see only rows the grid holds in memory; a row it does not hold gives them nothing.
struct PluginGridSelection {
    // Bounds of the selected block handed to a plugin.
    static constexpr int columnLimit = 16;
    static constexpr int rowLimit = 32;
    static constexpr int cellLimit = 64;
    static constexpr qsizetype jsonByteLimit = 32'768;
    // No result depends on the rows after these, so a caller may pass only the first ones.
    static constexpr int rowsLookedAt = rowLimit + 1;

    QStringList columns;                    // column names by display position, hidden ones included
    QList<int> positions;                   // the selected column positions, ascending
    QList<std::optional<DatabaseRow>> rows; // the selected rows in order; nothing for a row not held

    // The one selected cell (one row, one column position of a column in the schema, the row held):
    // its value, and the cell as PluginCellSelection::make gives it.
    std::optional<SQLiteValue> value(const TableSchema& schema) const;
    std::optional<PluginCellSelection> cell(const TableSchema& schema) const;

    // The selected block: the first 16 selected columns, and the held rows in order while the
    // block stays within 32 rows, 64 cells and 32 KiB of JSON. A row not held or holding a value
    // that cannot be handed over is skipped. `truncated` tells that something selected was left
    // out. Nothing without a selected row or column.
    std::optional<PluginQueryResult> block(const TableSchema& schema) const;
};

} // namespace orvik
