#pragma once

#include <QPointer>
#include <QTableView>
#include <QUndoStack>

#include <functional>
#include <set>

namespace orvik {

// The spreadsheet control under both grids of the main window (the table browser's data grid and
// the query result grid). It is a view over a model that its owner provides; it never loads data.
//
// Selection model: rows are selected with the view's own row selection (SelectRows,
// ExtendedSelection); columns are selected only through cellColumns(). A cell is selected exactly
// when its row is selected and its column *position* is in cellColumns(). The focused cell is
// (selectedRow(), first of cellColumns(), or position 0 when it is empty); owners use it for
// single-cell commands (edit, preview).
//
// Column positions are display (visual) indexes of the horizontal header: they follow column
// reordering, and hidden columns keep their position. Convert with logicalColumn() /
// columnPosition() to reach the model's column.
//
// The keyboard map lives in one table in SpreadsheetTable.cpp and is written down in
// docs/keyboard.md. Commands (copy, paste, clear, delete rows, edit, preview) go to the callbacks
// below; a callback that is not set turns its command into nothing (see the key map for which
// keys are then passed on).
//
// Performance: rows have one fixed height (vertical header in QHeaderView::Fixed mode), the view
// never sizes rows or columns to their contents, never sorts by itself and does no type-ahead
// search, so the model is asked only for the rows that are painted.
class SpreadsheetTable : public QTableView {
    Q_OBJECT

public:
    using ColumnPositions = std::set<int>;
    using Command = std::function<void()>;

    // A run of table rows, [first, first + count).
    struct RowSpan {
        int first = 0;
        int count = 0;
        int last() const { return first + count - 1; }
        bool contains(int row) const { return row >= first && row < first + count; }
        bool operator==(const RowSpan&) const = default;
    };

    static constexpr int defaultRowHeight = 23;

    explicit SpreadsheetTable(QWidget* parent = nullptr);
    ~SpreadsheetTable() override;

    // --- Owner's hooks. Set after creating the table; each callback should hold its owner weakly.
    // The spoken description of the current cell selection. When set, every selection change
    // stores its result (selectionDescriptionText()) and notifies accessibility clients.
    std::function<QString()> selectionDescription;
    Command copyCells;   // Ctrl+C, copy()
    Command pasteCells;  // Ctrl+V, paste()
    Command clearCells;  // Delete / Backspace (Set NULL)
    Command deleteRows;  // Ctrl+Delete / Ctrl+Backspace
    Command editCell;    // Return / Enter / F2, double click on a cell
    Command previewCell; // Space (falls through to the view when not set)
    // Tab or Shift+Tab ended an edit and moved the focused cell: the owner may go on editing there.
    Command tabbedFromEditor;
    // Called from resizeEvent when the viewport's size changes from a non-empty size, before the
    // view lays itself out again (the data grid pauses page loads during a live resize).
    Command viewportResizing;

    // The undo stack that the table drives for undo() / redo() (Ctrl+Z, Ctrl+Shift+Z, Ctrl+Y).
    // Not owned; null means undo and redo do nothing here (the keys are passed on).
    QUndoStack* cellUndo() const { return cellUndo_; }
    void setCellUndo(QUndoStack* stack) { cellUndo_ = stack; }
    // Asked before undo() / redo() step the stack; false leaves the stack where it is (the owner
    // cannot carry a step out now). Not set: always allowed.
    std::function<bool()> cellUndoAllowed;

    // --- Cell selection.
    // The selected column positions, ascending. Starts as {0}.
    const ColumnPositions& cellColumns() const { return cellColumns_; }
    // Replaces the selected columns without announcing the change (owners use it when they rebuild
    // their columns: setCellColumns({0})). Repaints the visible cells.
    void setCellColumns(ColumnPositions positions);
    // Sets the selected columns and announces the change. With extend and a non-empty set, the
    // columns become the range between the lowest given position and the lowest selected one
    // (the range is anchored at the lowest selected column); otherwise the set as given (may be
    // empty).
    void selectCells(const ColumnPositions& positions, bool extend);
    // Moves the focused cell one visible column: forward (right) or backward; wrap continues on
    // the next/previous row (and does nothing past the first or last row); extend grows the column
    // range (as selectCells). The row selection always becomes the target row alone.
    // Also used by the owner after Tab / Shift+Tab ends an edit.
    void moveCell(bool forward, bool wrap, bool extend);
    // Repaints the focus marks of the visible cells and, when selectionDescription is set, stores
    // its text and notifies accessibility clients. Called automatically on every row selection
    // change; owners may call it after changing things the description depends on.
    void refreshCellSelection();
    // The last text produced by selectionDescription (empty when it is not set).
    QString selectionDescriptionText() const { return selectionDescriptionText_; }

    // Positions (ascending) of the columns that are not hidden.
    QList<int> visibleColumns() const;
    // Number of columns (positions run from 0 to columnCount() - 1).
    int columnCount() const;
    // Number of rows of the model (0 without a model).
    int rowCount() const;
    // Position <-> model column; -1 when out of range.
    int logicalColumn(int position) const;
    int columnPosition(int logicalColumn) const;
    // The focused column position: first of cellColumns(), or 0 when it is empty.
    int focusedColumn() const;

    // The lowest selected row, or -1.
    int selectedRow() const;
    // The selected rows, ascending. Walks the selection ranges, never the model.
    QList<int> selectedRowIndexes() const;
    bool isRowSelected(int row) const;
    // Replaces the row selection with the given rows (rows outside the model are ignored). Does not
    // move the current index or scroll.
    void selectRows(const QList<int>& rows);
    // Selects one row alone and makes (row, focused column) the current index and the anchor for
    // Shift+Up/Down; a new current index is scrolled into view as the view always does.
    void selectOnlyRow(int row);
    // Scrolls the row and the column position into view.
    void scrollToCell(int row, int position);
    // Whether the cell (row, position) is selected: row selected and position in cellColumns().
    bool isCellSelected(int row, int position) const;
    // Model indexes of the selected cells among the visible rows (ascending rows, then positions;
    // hidden and out-of-range positions skipped). Creates nothing.
    QModelIndexList visibleSelectedCells() const;

    // Rows currently (at least partly) inside the viewport; count 0 when none.
    RowSpan visibleRows() const;
    // visibleRows() grown by 8 rows above and below, clipped to the model: the rows worth
    // preparing ahead of scrolling.
    RowSpan preparedRows() const;

    // One height for every row (default 23); the vertical header stays in Fixed mode.
    void setUniformRowHeight(int height);
    int uniformRowHeight() const;

    // --- In-place editing (through the GridCellDelegate's line edit; commits with setData).
    // Opens the editor on a cell; false when the model does not allow editing it or the cell does
    // not exist. Return / Enter commits and stays; Tab / Shift+Tab commit and move the focused cell
    // (wrapping); Escape cancels; leaving the editor commits. Text that was not changed writes
    // nothing.
    bool beginEditing(int row, int position);
    bool beginEditingFocusedCell();
    bool isEditing() const { return state() == EditingState; }

public Q_SLOTS:
    // Edit menu actions. selectAll selects every row and every visible column.
    void selectAll() override;
    void copy();
    void paste();
    void undo();
    void redo();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    void keyboardSearch(const QString& search) override; // disabled: it would read every row

public:
    // What a key does; defined next to the key map in SpreadsheetTable.cpp.
    enum class KeyAction;

private:
    KeyAction actionFor(const QKeyEvent* event) const;
    bool perform(KeyAction action, const QKeyEvent* event);
    void leaveGrid(bool forward);

    ColumnPositions cellColumns_{0};
    QString selectionDescriptionText_;
    QPointer<QUndoStack> cellUndo_;
    bool forceSelectOnly_ = false;
};

} // namespace orvik
