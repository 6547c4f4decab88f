#include "Orvik/Kit/SpreadsheetTable.h"

#include "Orvik/Kit/GridCellDelegate.h"

#include <QAccessible>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>

#include <algorithm>
#include <array>
#include <vector>

namespace orvik {

enum class SpreadsheetTable::KeyAction {
    Platform,   // QTableView's own handling (row movement, Escape, ...); unknown keys propagate
    LeaveGrid,  // keyboard focus to the next (Shift: previous) widget of the window
    Copy,
    Paste,
    SelectAll,
    Undo,
    Redo,
    DeleteRows,
    Edit,
    Preview,
    ClearCells,
    MoveColumn, // one visible column left or right, Shift extends the column range
    MoveTab,    // next cell along the row, wrapping to the next row (Shift: backwards)
};

namespace {

using Action = SpreadsheetTable::KeyAction;

// Only these modifiers take part in matching; the keypad flag does not (keypad Enter is Enter).
constexpr unsigned shift = Qt::ShiftModifier;
constexpr unsigned ctrl = Qt::ControlModifier;
constexpr unsigned alt = Qt::AltModifier;
constexpr unsigned meta = Qt::MetaModifier;

struct KeyBinding {
    std::array<int, 3> keys; // zeros end the list; no key at all matches any key
    unsigned allOf;          // every one of these modifiers held
    unsigned anyOf;          // at least one of these held (0: no requirement)
    unsigned noneOf;         // none of these held
    Action action;
    // When the command has no target (no callback, no undo stack) the search goes on with the
    // later rows instead of swallowing the key.
    bool passOnWhenUnset;
};

// The spreadsheet key map. Rows are tested in order; the first match decides. Shift is not tested
// where it is not named, so Shift+Return edits and Shift+Delete clears like their plain forms.
// docs/keyboard.md describes the same table for users; keep the two together.
constexpr std::array<KeyBinding, 15> keyMap{{
    {{Qt::Key_Tab, Qt::Key_Backtab}, ctrl, 0, alt, Action::LeaveGrid, false},
    {{}, 0, alt | meta, 0, Action::Platform, false},
    {{Qt::Key_C}, ctrl, 0, 0, Action::Copy, false},
    {{Qt::Key_V}, ctrl, 0, 0, Action::Paste, false},
    {{Qt::Key_A}, ctrl, 0, 0, Action::SelectAll, false},
    {{Qt::Key_Z}, ctrl | shift, 0, 0, Action::Redo, true},
    {{Qt::Key_Y}, ctrl, 0, 0, Action::Redo, true},
    {{Qt::Key_Z}, ctrl, 0, 0, Action::Undo, true},
    {{Qt::Key_Delete, Qt::Key_Backspace}, ctrl, 0, 0, Action::DeleteRows, false},
    {{}, ctrl, 0, 0, Action::Platform, false},
    {{Qt::Key_Return, Qt::Key_Enter, Qt::Key_F2}, 0, 0, 0, Action::Edit, false},
    {{Qt::Key_Space}, 0, 0, 0, Action::Preview, true},
    {{Qt::Key_Delete, Qt::Key_Backspace}, 0, 0, 0, Action::ClearCells, false},
    {{Qt::Key_Left, Qt::Key_Right}, 0, 0, 0, Action::MoveColumn, false},
    {{Qt::Key_Tab, Qt::Key_Backtab}, 0, 0, 0, Action::MoveTab, false},
}};

bool matches(const KeyBinding& binding, int key, unsigned modifiers) {
    if ((modifiers & binding.allOf) != binding.allOf)
        return false;
    if (binding.anyOf != 0 && (modifiers & binding.anyOf) == 0)
        return false;
    if ((modifiers & binding.noneOf) != 0)
        return false;
    if (binding.keys[0] == 0)
        return true;
    return std::find(binding.keys.begin(), binding.keys.end(), key) != binding.keys.end();
}

bool isBackward(const QKeyEvent* event) {
    return event->key() == Qt::Key_Backtab || event->modifiers().testFlag(Qt::ShiftModifier);
}

} // namespace

SpreadsheetTable::SpreadsheetTable(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(SelectRows);
    setSelectionMode(ExtendedSelection);
    // Editing starts only through the editCell command (Return, F2, double click), so the owner
    // decides whether a cell may be edited now.
    setEditTriggers(NoEditTriggers);
    setTabKeyNavigation(true);
    // The owner sorts (through its model and the data source); the view never reorders rows.
    setSortingEnabled(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setCornerButtonEnabled(false);
    setHorizontalScrollMode(ScrollPerPixel);
    setVerticalScrollMode(ScrollPerPixel);
    setItemDelegate(new GridCellDelegate(this));

    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Fixed, uniform rows: the view then never asks the model for a row it does not paint.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->hide();
    setUniformRowHeight(defaultRowHeight);
}

SpreadsheetTable::~SpreadsheetTable() = default;

// ---------------------------------------------------------------------------------------------
// Columns

int SpreadsheetTable::columnCount() const {
    return horizontalHeader()->count();
}

int SpreadsheetTable::rowCount() const {
    return model() ? model()->rowCount(rootIndex()) : 0;
}

int SpreadsheetTable::logicalColumn(int position) const {
    if (position < 0 || position >= columnCount())
        return -1;
    return horizontalHeader()->logicalIndex(position);
}

int SpreadsheetTable::columnPosition(int logical) const {
    if (logical < 0 || logical >= columnCount())
        return -1;
    return horizontalHeader()->visualIndex(logical);
}

QList<int> SpreadsheetTable::visibleColumns() const {
    QList<int> positions;
    const QHeaderView* header = horizontalHeader();
    for (int position = 0, count = header->count(); position < count; ++position) {
        if (!header->isSectionHidden(header->logicalIndex(position)))
            positions.append(position);
    }
    return positions;
}

int SpreadsheetTable::focusedColumn() const {
    return cellColumns_.empty() ? 0 : *cellColumns_.begin();
}

void SpreadsheetTable::setCellColumns(ColumnPositions positions) {
    cellColumns_ = std::move(positions);
    viewport()->update();
}

void SpreadsheetTable::selectCells(const ColumnPositions& positions, bool extend) {
    if (extend && !positions.empty()) {
        const int clicked = *positions.begin();
        const int anchor = focusedColumn();
        ColumnPositions range;
        for (int position = std::min(clicked, anchor); position <= std::max(clicked, anchor); ++position)
            range.insert(position);
        cellColumns_ = std::move(range);
    } else {
        cellColumns_ = positions;
    }
    // Keep the current index (what accessibility clients follow) on the focused cell.
    const QModelIndex current = currentIndex();
    const int logical = logicalColumn(focusedColumn());
    if (current.isValid() && logical >= 0 && logical != current.column() && !isColumnHidden(logical))
        selectionModel()->setCurrentIndex(current.siblingAtColumn(logical), QItemSelectionModel::NoUpdate);
    refreshCellSelection();
}

void SpreadsheetTable::moveCell(bool forward, bool wrap, bool extend) {
    const QList<int> visible = visibleColumns();
    const int rows = rowCount();
    if (visible.isEmpty() || rows == 0)
        return;
    const qsizetype found = visible.indexOf(focusedColumn());
    qsizetype place = found < 0 ? 0 : found;
    int row = selectedRow();
    if (row < 0)
        row = 0;
    place += forward ? 1 : -1;
    int column = 0;
    if (place >= 0 && place < visible.size()) {
        column = visible.at(place);
    } else if (wrap) {
        row += forward ? 1 : -1;
        if (row < 0 || row >= rows)
            return;
        column = forward ? visible.first() : visible.last();
    } else {
        column = place < 0 ? visible.first() : visible.last();
    }
    if (row >= rows)
        return;
    selectOnlyRow(row);
    selectCells({column}, extend);
    scrollToCell(row, column);
}

void SpreadsheetTable::refreshCellSelection() {
    // Only the visible cells are painted again; nothing else holds a focus mark.
    viewport()->update();
    if (!selectionDescription)
        return;
    selectionDescriptionText_ = selectionDescription();
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::SelectionWithin);
        QAccessible::updateAccessibility(&event);
    }
}

bool SpreadsheetTable::isCellSelected(int row, int position) const {
    return cellColumns_.contains(position) && isRowSelected(row);
}

QModelIndexList SpreadsheetTable::visibleSelectedCells() const {
    QModelIndexList cells;
    if (!model())
        return cells;
    const RowSpan rows = visibleRows();
    for (int row = rows.first; row <= rows.last(); ++row) {
        if (!isRowSelected(row))
            continue;
        for (int position : cellColumns_) {
            const int logical = logicalColumn(position);
            if (logical < 0 || isColumnHidden(logical))
                continue;
            cells.append(model()->index(row, logical, rootIndex()));
        }
    }
    return cells;
}

// ---------------------------------------------------------------------------------------------
// Rows

int SpreadsheetTable::selectedRow() const {
    int lowest = -1;
    if (!selectionModel())
        return lowest;
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
        if (range.isValid() && (lowest < 0 || range.top() < lowest))
            lowest = range.top();
    }
    return lowest;
}

QList<int> SpreadsheetTable::selectedRowIndexes() const {
    std::vector<int> rows;
    if (selectionModel()) {
        for (const QItemSelectionRange& range : selectionModel()->selection()) {
            if (!range.isValid())
                continue;
            for (int row = range.top(); row <= range.bottom(); ++row)
                rows.push_back(row);
        }
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return QList<int>(rows.begin(), rows.end());
}

bool SpreadsheetTable::isRowSelected(int row) const {
    if (!selectionModel() || row < 0)
        return false;
    const QItemSelection selection = selectionModel()->selection();
    return std::any_of(selection.begin(), selection.end(), [row](const QItemSelectionRange& range) {
        return range.isValid() && range.top() <= row && row <= range.bottom();
    });
}

void SpreadsheetTable::selectRows(const QList<int>& rows) {
    if (!model() || !selectionModel())
        return;
    const int count = rowCount();
    const int lastColumn = model()->columnCount(rootIndex()) - 1;
    QList<int> sorted;
    for (int row : rows) {
        if (row >= 0 && row < count)
            sorted.append(row);
    }
    std::sort(sorted.begin(), sorted.end());
    QItemSelection selection;
    if (lastColumn >= 0) {
        for (qsizetype i = 0; i < sorted.size();) {
            qsizetype end = i;
            while (end + 1 < sorted.size() && sorted.at(end + 1) <= sorted.at(end) + 1)
                ++end;
            selection.select(model()->index(sorted.at(i), 0, rootIndex()),
                             model()->index(sorted.at(end), lastColumn, rootIndex()));
            i = end + 1;
        }
    }
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void SpreadsheetTable::selectOnlyRow(int row) {
    if (!model() || row < 0 || row >= rowCount())
        return;
    int logical = logicalColumn(focusedColumn());
    if (logical < 0 || isColumnHidden(logical)) {
        const QList<int> visible = visibleColumns();
        logical = visible.isEmpty() ? 0 : logicalColumn(visible.first());
    }
    const QModelIndex index = model()->index(row, logical, rootIndex());
    if (!index.isValid())
        return;
    // Through the view's setCurrentIndex so that the new current row also becomes the anchor of
    // Shift+Up/Down; the forced command keeps a held Shift key from extending this selection.
    forceSelectOnly_ = true;
    setCurrentIndex(index);
    forceSelectOnly_ = false;
}

void SpreadsheetTable::scrollToCell(int row, int position) {
    const int logical = logicalColumn(position);
    if (!model() || row < 0 || row >= rowCount() || logical < 0)
        return;
    scrollTo(model()->index(row, logical, rootIndex()));
}

SpreadsheetTable::RowSpan SpreadsheetTable::visibleRows() const {
    const int rows = rowCount();
    if (rows == 0)
        return {};
    const int first = rowAt(0);
    if (first < 0)
        return {};
    int last = rowAt(viewport()->height() - 1);
    if (last < 0)
        last = rows - 1;
    return {first, last - first + 1};
}

SpreadsheetTable::RowSpan SpreadsheetTable::preparedRows() const {
    constexpr int overdrawRows = 8;
    const RowSpan visible = visibleRows();
    if (visible.count == 0)
        return visible;
    const int first = std::max(0, visible.first - overdrawRows);
    const int last = std::min(rowCount() - 1, visible.last() + overdrawRows);
    return {first, last - first + 1};
}

void SpreadsheetTable::setUniformRowHeight(int height) {
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(height);
}

int SpreadsheetTable::uniformRowHeight() const {
    return verticalHeader()->defaultSectionSize();
}

// ---------------------------------------------------------------------------------------------
// Editing

bool SpreadsheetTable::beginEditing(int row, int position) {
    const int logical = logicalColumn(position);
    if (!model() || row < 0 || row >= rowCount() || logical < 0 || isColumnHidden(logical))
        return false;
    const QModelIndex index = model()->index(row, logical, rootIndex());
    scrollTo(index);
    return edit(index, AllEditTriggers, nullptr);
}

bool SpreadsheetTable::beginEditingFocusedCell() {
    return beginEditing(selectedRow(), focusedColumn());
}

void SpreadsheetTable::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    // Tab and Shift+Tab end the edit and move the focused cell like Tab in the grid; the view's
    // own "edit the next item" would open another editor instead.
    const bool next = hint == QAbstractItemDelegate::EditNextItem;
    const bool previous = hint == QAbstractItemDelegate::EditPreviousItem;
    QTableView::closeEditor(editor, next || previous ? QAbstractItemDelegate::NoHint : hint);
    if (next || previous) {
        moveCell(next, true, false);
        if (tabbedFromEditor)
            tabbedFromEditor();
    }
}

// ---------------------------------------------------------------------------------------------
// Commands

void SpreadsheetTable::selectAll() {
    QTableView::selectAll();
    const QList<int> visible = visibleColumns();
    cellColumns_ = ColumnPositions(visible.begin(), visible.end());
    refreshCellSelection();
}

void SpreadsheetTable::copy() {
    if (copyCells)
        copyCells();
}

void SpreadsheetTable::paste() {
    if (pasteCells)
        pasteCells();
}

void SpreadsheetTable::undo() {
    if (cellUndo_ && (!cellUndoAllowed || cellUndoAllowed()))
        cellUndo_->undo();
}

void SpreadsheetTable::redo() {
    if (cellUndo_ && (!cellUndoAllowed || cellUndoAllowed()))
        cellUndo_->redo();
}

void SpreadsheetTable::leaveGrid(bool forward) {
    // QAbstractItemView turns focusNextPrevChild into Tab navigation between cells; leaving the
    // grid must use the window's focus chain instead.
    QWidget::focusNextPrevChild(forward);
}

// ---------------------------------------------------------------------------------------------
// Events

SpreadsheetTable::KeyAction SpreadsheetTable::actionFor(const QKeyEvent* event) const {
    const unsigned modifiers = static_cast<unsigned>(event->modifiers().toInt()) & (shift | ctrl | alt | meta);
    for (const KeyBinding& binding : keyMap) {
        if (!matches(binding, event->key(), modifiers))
            continue;
        if (binding.passOnWhenUnset) {
            const bool set = binding.action == Action::Preview ? bool(previewCell) : cellUndo_ != nullptr;
            if (!set)
                continue;
        }
        return binding.action;
    }
    return Action::Platform;
}

bool SpreadsheetTable::perform(KeyAction action, const QKeyEvent* event) {
    const auto run = [](const Command& command) {
        if (command)
            command();
    };
    switch (action) {
    case Action::Platform:
        return false;
    case Action::LeaveGrid:
        leaveGrid(!isBackward(event));
        break;
    case Action::Copy:
        run(copyCells);
        break;
    case Action::Paste:
        run(pasteCells);
        break;
    case Action::SelectAll:
        selectAll();
        break;
    case Action::Undo:
        undo();
        break;
    case Action::Redo:
        redo();
        break;
    case Action::DeleteRows:
        run(deleteRows);
        break;
    case Action::Edit:
        run(editCell);
        break;
    case Action::Preview:
        run(previewCell);
        break;
    case Action::ClearCells:
        run(clearCells);
        break;
    case Action::MoveColumn:
        moveCell(event->key() == Qt::Key_Right, false, event->modifiers().testFlag(Qt::ShiftModifier));
        break;
    case Action::MoveTab:
        moveCell(!isBackward(event), true, false);
        break;
    }
    return true;
}

bool SpreadsheetTable::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys of the map win over window shortcuts (an Edit menu's Ctrl+C goes to copyCells too).
        auto* key = static_cast<QKeyEvent*>(event);
        if (actionFor(key) != Action::Platform) {
            key->accept();
            return true;
        }
    } else if (event->type() == QEvent::KeyPress) {
        // QWidget would turn Tab into focus navigation before keyPressEvent sees it.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            const KeyAction action = actionFor(key);
            if (action != Action::Platform) {
                perform(action, key);
                key->accept();
                return true;
            }
        }
    }
    return QTableView::event(event);
}

void SpreadsheetTable::keyPressEvent(QKeyEvent* event) {
    if (perform(actionFor(event), event)) {
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void SpreadsheetTable::mousePressEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const int logical = columnAt(point.x());
    const int position = columnPosition(logical);
    const bool onSelectedCell = isCellSelected(rowAt(point.y()), position);
    QTableView::mousePressEvent(event);
    if (logical < 0)
        return;
    if (event->button() == Qt::LeftButton)
        selectCells({position}, event->modifiers().testFlag(Qt::ShiftModifier));
    else if (event->button() == Qt::RightButton && !onSelectedCell)
        // The context menu acts on the selection; a right click outside it first moves the
        // selection to the clicked cell, so the menu never acts on cells the user cannot see marked.
        selectCells({position}, false);
}

void SpreadsheetTable::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || !index.isValid()) {
        QTableView::mouseDoubleClickEvent(event);
        return;
    }
    // The view does not see a double click on a cell: it selects the cell alone and edits it.
    cellColumns_ = {columnPosition(index.column())};
    selectOnlyRow(index.row());
    refreshCellSelection();
    if (editCell)
        editCell();
}

void SpreadsheetTable::resizeEvent(QResizeEvent* event) {
    const QSize old = event->oldSize();
    if (viewportResizing && old.isValid() && !old.isEmpty() && old != event->size())
        viewportResizing();
    QTableView::resizeEvent(event);
}

QModelIndex SpreadsheetTable::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
    const QModelIndex current = currentIndex();
    switch (cursorAction) {
    case MoveLeft:
    case MoveRight:
    case MoveNext:
    case MovePrevious:
        // Columns move through moveCell only; the view's cursor keeps to rows.
        return current;
    case MoveHome:
    case MoveEnd: {
        // Home and End go to the first and last row, as in a list, not along the row.
        const int rows = rowCount();
        if (!model() || rows == 0)
            return {};
        int logical = current.isValid() ? current.column() : logicalColumn(focusedColumn());
        if (logical < 0)
            logical = 0;
        return model()->index(cursorAction == MoveHome ? 0 : rows - 1, logical, rootIndex());
    }
    default:
        return QTableView::moveCursor(cursorAction, modifiers);
    }
}

QItemSelectionModel::SelectionFlags SpreadsheetTable::selectionCommand(const QModelIndex& index,
                                                                       const QEvent* event) const {
    if (forceSelectOnly_)
        return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
    return QTableView::selectionCommand(index, event);
}

void SpreadsheetTable::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QTableView::selectionChanged(selected, deselected);
    refreshCellSelection();
}

void SpreadsheetTable::keyboardSearch(const QString&) {
    // Type-ahead search walks the model's rows until it finds a match, which on a large table
    // would ask for every row. Typing does nothing in the grid.
}

} // namespace orvik
