/*
 * Turns a grid selection into what a plugin can receive: a single value, a single cell with its
 * row identity, or a block of rows. The positions index the grid's own columns, and names link
 * these to the schema, whose order the row values follow. value and cell share singleCell, while
 * block collects rows until a limit is met and marks the result as truncated when something was
 * left out.
 */
#include "OrvikCore/Plugins/Package/PluginGridSelection.h"

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

std::optional<int> indexOfColumn(const TableSchema& schema, const QString& name) {
    for (qsizetype i = 0; i < schema.columns.size(); ++i) {
        if (schema.columns[i].name == name)
            return static_cast<int>(i);
    }
    return std::nullopt;
}

// Holds a reference into the selection's rows, so it must not outlive the selection; value and
// cell use it only within their own call.
struct SingleCell {
    const DatabaseRow& row;
    QString column;
    int schemaIndex;
};

std::optional<SingleCell> singleCell(const PluginGridSelection& selection, const TableSchema& schema) {
    if (selection.positions.size() != 1 || selection.rows.size() != 1)
        return std::nullopt;
    // With grid columns b, a and schema columns a, b, position 0 means "b", whose value is at
    // index 1 of the row.
    const int position = selection.positions.first();
    if (position < 0 || position >= selection.columns.size())
        return std::nullopt;
    const QString& name = selection.columns[position];
    const std::optional<int> index = indexOfColumn(schema, name);
    const std::optional<DatabaseRow>& row = selection.rows.first();
    // A selected row may have no data, and its values may be fewer than the schema's columns; both
    // give nothing.
    if (!index || !row || *index >= row->values.size())
        return std::nullopt;
    return SingleCell{*row, name, *index};
}

} // namespace

std::optional<SQLiteValue> PluginGridSelection::value(const TableSchema& schema) const {
    if (const std::optional<SingleCell> selected = singleCell(*this, schema))
        return selected->row.values.at(selected->schemaIndex);
    return std::nullopt;
}

std::optional<PluginCellSelection> PluginGridSelection::cell(const TableSchema& schema) const {
    if (const std::optional<SingleCell> selected = singleCell(*this, schema))
        return PluginCellSelection::make(schema, selected->row, selected->column);
    return std::nullopt;
}

std::optional<PluginQueryResult> PluginGridSelection::block(const TableSchema& schema) const {
    if (rows.isEmpty())
        return std::nullopt;
    PluginQueryResult result;
    for (int position : positions) {
        if (position >= 0 && position < columns.size() && result.columns.size() < columnLimit)
            result.columns.append(columns[position]);
    }
    if (result.columns.isEmpty())
        return std::nullopt;
    // Positions out of range or above the column limit were skipped: 3 positions that leave 2
    // columns count as truncated.
    bool truncated = result.columns.size() < positions.size();
    const qsizetype columnCount = result.columns.size();
    QList<std::optional<int>> indexes;
    // A name the schema lacks keeps an empty index, which makes every row unusable below.
    for (const QString& name : std::as_const(result.columns))
        indexes.append(indexOfColumn(schema, name));
    const qsizetype lookedAt = std::min<qsizetype>(rows.size(), rowsLookedAt);
    for (qsizetype k = 0; k < lookedAt; ++k) {
        const qsizetype taken = result.rows.size();
        // Counts the cells as they would be with the next row: 3 rows taken and 10 columns give
        // 40.
        if (taken >= rowLimit || (taken + 1) * columnCount > cellLimit) {
            truncated = true;
            break;
        }
        const std::optional<DatabaseRow>& row = rows[k];
        QList<PluginSQLValue> values;
        bool usable = row.has_value();
        for (qsizetype c = 0; usable && c < columnCount; ++c) {
            const std::optional<int>& index = indexes[c];
            std::optional<PluginSQLValue> captured;
            if (index && *index < row->values.size())
                captured = PluginSQLValue::capture(row->values.at(*index));
            if (captured)
                values.append(std::move(*captured));
            else
                usable = false;
        }
        if (!usable) {
            // A row is taken whole or not at all. An unusable one is skipped and later rows are
            // still tried, unlike the limits, which end the loop.
            truncated = true;
            continue;
        }
        // The row is added to a copy, so result remains the last version that fitted when the
        // encoded size is too large.
        PluginQueryResult candidate = result;
        candidate.rows.append(values);
        QByteArray json;
        try {
            json = candidate.toJson();
        } catch (...) {
            // A failed encoding is treated like one that is too large: the loop stops and the
            // earlier rows are kept.
            json.clear();
        }
        if (json.isEmpty() || json.size() > jsonByteLimit) {
            truncated = true;
            break;
        }
        result = std::move(candidate);
    }
    // Also covers rows beyond rowsLookedAt. The result may have columns but no rows, and is then
    // marked truncated.
    if (result.rows.size() < rows.size())
        truncated = true;
    result.truncated = truncated;
    return result;
}

} // namespace orvik
