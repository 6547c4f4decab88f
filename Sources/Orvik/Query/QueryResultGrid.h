#pragma once

#include "OrvikCore/Foundation/GuiTask.h"

#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <cstdint>

namespace orvik {

class QueryModel;
class QueryResultTableModel;
class SpreadsheetTable;

// The read-only result table of Query mode, on the shared spreadsheet control. It draws the
// model's cached rows (asking the model for rows that are not loaded, which loads them), one
// placeholder row while the result is not finished, previews a cell and copies the selected cells
// as tab-separated text. Columns are rebuilt only when the result's column names change, so a
// run with the same columns keeps their widths, also across a result without columns.
class QueryResultGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int rowHeight = 23;
    static constexpr int columnWidth = 160;
    static inline const QString placeholderText = QStringLiteral("\u2026");

    explicit QueryResultGrid(QueryModel& model, QWidget* parent = nullptr);
    ~QueryResultGrid() override;

    SpreadsheetTable& table() { return *table_; }

    // Brings the table's columns and rows in line with the model.
    void updateGrid();
    // The preview of the focused cell of the selected row.
    void previewSelection();
    // Copies the selected cells of the result rows (the placeholder row drops out).
    void copySelection();
    // Whether "Preview Cell" applies to a row: a known result row of a result with columns.
    bool canPreview(int row) const;

private:
    void showContextMenu(const QPoint& position);
    GuiTask copyTask(CancellationToken token, QSet<std::int64_t> positions, QList<int> columns,
                     std::int64_t copyGeneration);

    QPointer<QueryModel> model_;
    QueryResultTableModel* tableModel_;
    SpreadsheetTable* table_;
    QStringList columns_;
    // The names of the columns shown last before they went, and their widths.
    QStringList widthColumns_;
    QList<int> widths_;
    std::int64_t revision_ = -1;
    bool updatePending_ = false;
    GuiTask copyTask_;
};

} // namespace orvik
