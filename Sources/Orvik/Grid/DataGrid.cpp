/*
 * Shows a table's rows in a spreadsheet widget and carries the user's commands to the workspace
 * that holds the data. Workspace notifications are gathered into one updateGrid, which compares
 * what is shown with the schema, revision and draft. Commands go the other way: selected table
 * rows become data positions, resolveSelection hands over the rows, and the workspace writes them.
 * Columns are numbered in three ways, by visual position, by logical header section and by schema
 * index, and the column name leads from the shown column to the schema. Callbacks given to the
 * table and the workspace test a QPointer before they use the grid.
 */
#include "Orvik/Grid/DataGrid.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/PastePlan.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"
#include "Orvik/Grid/DataGridModel.h"
#include "Orvik/Kit/SpreadsheetTable.h"
#include "Orvik/Kit/WindowModalChildren.h"
#include "Orvik/Grid/GridWorkspace.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

namespace {

const QChar tab(u'\t');

const QString gridHelp =
    QStringLiteral("Use arrow keys to select cells, Space to preview, Tab for the next cell, Control-Tab to leave "
                   "the grid, and Return to edit. Unlock the database before making changes.");

// A paste reaches rows below the anchor that the user may never have scrolled to.
const QString pasteNotLoaded =
    QStringLiteral("Paste needs the rows below the selected cell to be loaded. Scroll to them and paste again.");

// Finds a column by its exact name, case included. The result is also the column's index in a
// DatabaseRow's values, which is how the commands below use it.
std::optional<int> indexOfColumn(const TableSchema& schema, const QString& name) {
    for (qsizetype i = 0; i < schema.columns.size(); ++i) {
        if (schema.columns[i].name == name)
            return static_cast<int>(i);
    }
    return std::nullopt;
}

} // namespace

DataGrid::DataGrid(GridWorkspace& workspace, QWidget* parent)
    : QWidget(parent), workspace_(workspace), model_(new DataGridModel(workspace, this)),
      table_(new SpreadsheetTable(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table_);

    table_->setModel(model_);
    table_->setUniformRowHeight(rowHeight);
    table_->setAlternatingRowColors(true);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->setAccessibleName(QStringLiteral("Database spreadsheet"));
    table_->setAccessibleDescription(gridHelp);

    QHeaderView* header = table_->horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSortIndicatorClearable(true);
    // Section -1 stands for no sorted column, so no arrow shows until headerClicked sets one.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setMinimumSectionSize(minimumColumnWidth);
    header->setDefaultSectionSize(defaultColumnWidth);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QHeaderView::sectionClicked, this, &DataGrid::headerClicked);
    connect(header, &QHeaderView::customContextMenuRequested, this, &DataGrid::showHeaderMenu);

    // The table's commands and description reach the grid only while it exists.
    const QPointer<DataGrid> self(this);
    const auto command = [self](void (DataGrid::*action)()) {
        return [self, action] {
            if (self)
                (self->*action)();
        };
    };
    table_->selectionDescription = [self] { return self ? self->accessibilityDescription() : QString(); };
    table_->copyCells = command(&DataGrid::copySelection);
    table_->pasteCells = command(&DataGrid::paste);
    table_->clearCells = command(&DataGrid::clear);
    table_->deleteRows = command(&DataGrid::remove);
    table_->editCell = command(&DataGrid::edit);
    table_->tabbedFromEditor = command(&DataGrid::editNextDraftCell);
    table_->previewCell = command(&DataGrid::preview);
    table_->viewportResizing = command(&DataGrid::pauseForResize);
    table_->setCellUndo(&workspace_.undo());
    // The grid is tested first: without it the answer is no, and workspace_ is not reached through
    // a null pointer.
    table_->cellUndoAllowed = [self] { return self && self->workspace_.undoPermitted(); };

    // The context menu acts on the selection, not on the row under the pointer.
    const auto addAction = [this](const QString& title, void (DataGrid::*action)()) {
        auto* item = new QAction(title, table_);
        connect(item, &QAction::triggered, this, action);
        table_->addAction(item);
    };
    addAction(QStringLiteral("Preview Cell"), &DataGrid::preview);
    addAction(QStringLiteral("Copy"), &DataGrid::copySelection);
    addAction(QStringLiteral("Paste"), &DataGrid::paste);
    addAction(QStringLiteral("Set NULL"), &DataGrid::clear);
    addAction(QStringLiteral("Delete Row\u2026"), &DataGrid::remove);
    // With this policy Qt builds the context menu from the table's own list of actions, which is
    // why addAction above adds each one to table_ and not to a menu.
    table_->setContextMenuPolicy(Qt::ActionsContextMenu);

    resizeTimer_.setSingleShot(true);
    resizeTimer_.setInterval(resizeQuietMilliseconds);
    connect(&resizeTimer_, &QTimer::timeout, this, &DataGrid::resizeSettled);

    GridWorkspace::GridCalls calls;
    calls.changed = [self] {
        if (self)
            self->scheduleUpdate();
    };
    calls.selectedIndices = [self] { return self ? self->selectionIndices() : QSet<int>(); };
    calls.pluginSelection = [self] { return self ? self->pluginSelection() : std::nullopt; };
    calls.pluginCellSelection = [self] { return self ? self->pluginCellSelection() : std::nullopt; };
    calls.pluginGridSelection = [self] { return self ? self->pluginGridSelection() : std::nullopt; };
    // Unlike the callbacks above, this one still does its work without a grid: the question is
    // then asked in a box that has no parent window.
    calls.confirmDelete = [self](int rowCount) { return confirmDeletion(self ? self->window() : nullptr, rowCount); };
    workspace_.installGrid(std::move(calls));

    const auto update = [this] { scheduleUpdate(); };
    // Kept so that the destructor can cut these connections before it takes the table down.
    connections_ = {workspace_.onSchemaChanged(this, update), workspace_.onDraftChanged(this, update),
                    workspace_.onRevisionChanged(this, update)};

    // Takes in a schema, rows or a draft that the workspace already held before the grid
    // subscribed to its changes.
    updateGrid();
}

DataGrid::~DataGrid() {
    // The notifications are cut first, so that none of them schedules an update while the parts
    // are being taken down.
    for (const QMetaObject::Connection& connection : std::as_const(connections_))
        disconnect(connection);
    // The table goes first, while everything its callbacks reach still exists.
    delete std::exchange(table_, nullptr);
    // From here on table_ is null while the QPointer callbacks still find the grid, so the methods
    // that use the table on the workspace's behalf test it first.
    resizeTimer_.stop();
    // A grid that goes away mid-resize must not leave the workspace without page loads.
    if (resizing_)
        workspace_.setGridResizing(false);
}

// MARK: - Updates

void DataGrid::scheduleUpdate() {
    // A reload lets go of every row (another table, a sort, a refresh) and the grid lets go of
    // them at once, also while a resize holds its updates back: a paint in between would ask the
    // new rows for the old positions and load them there. The rows shown anew start at the top.
    if (table_ && !workspace_.schema() && workspace_.rowCount() == 0 && model_->rowCount() > 0) {
        model_->syncRows();
        table_->scrollToTop();
    }
    // Schema, draft and revision changes that arrive before the timer fires share one updateGrid.
    // The timer has the grid as its context, so it does not fire into a destroyed one.
    if (updatePending_)
        return;
    updatePending_ = true;
    QTimer::singleShot(0, this, [this] {
        updatePending_ = false;
        // An update that falls into a resize is skipped here without being lost, since
        // resizeSettled calls updateGrid itself.
        if (!resizing_)
            updateGrid();
    });
}

// Brings the table into line with the workspace in three steps: the columns, the rows, then a new
// draft. Each step compares the workspace with what was shown last (signature_, revision_,
// hadDraft_), so a call with nothing new leaves the table as it is. The columns come first because
// the row selection can be put back only once they and the rows are settled.
void DataGrid::updateGrid() {
    // A hidden table is updated even in the middle of a resize; only a visible one waits for
    // resizeSettled.
    if (!table_ || (resizing_ && table_->isVisible()))
        return;

    bool rebuilt = false;
    QList<int> selected;
    // Without a schema (between tables, during a reload) the columns stay as they are.
    if (const std::optional<TableSchema>& schema = workspace_.schema()) {
        const QString signature = DataGridModel::signature(*schema);
        // As long as the signature stays the same, a reload or a sort keeps the widths and hidden
        // columns that the user has set.
        if (signature != signature_) {
            // Read before setColumnNames drops the selection, and put back after the rows are
            // synced.
            selected = table_->selectedRowIndexes();
            QHeaderView* header = table_->horizontalHeader();
            const QStringList& old = model_->columnNames();
            for (int logical = 0; logical < old.size(); ++logical) {
                if (header->isSectionHidden(logical))
                    header->showSection(logical); // a hidden section reports no width
                // The key joins the signature and the column name, so a width returns when the
                // same columns are shown again, and a column of the same name under another
                // signature has a width of its own.
                widths_.insert(signature_ + old[logical], header->sectionSize(logical));
            }
            // Changed only after the loop above, whose keys belong to the columns that are going
            // away.
            signature_ = signature;
            // The chosen cell columns are positions among the old columns and mean nothing among
            // the new ones, so the choice and the sort arrow start afresh.
            table_->setCellColumns({0});
            header->setSortIndicator(-1, Qt::AscendingOrder);
            QStringList names;
            for (const DatabaseColumn& column : schema->columns)
                names.append(column.name);
            model_->setColumnNames(names);
            // A column with no width stored under this signature gets the default.
            for (int logical = 0; logical < names.size(); ++logical)
                table_->setColumnWidth(logical, widths_.value(signature + names[logical], defaultColumnWidth));
            rebuilt = true;
        }
    }

    if (workspace_.revision() != revision_) {
        revision_ = workspace_.revision();
        // Rows added or removed at the end keep the selection of the rows that stay.
        model_->syncRows();
        // Rows that stay in place can have new contents, so those on screen are refreshed besides
        // the sync of the rows.
        refreshVisibleRows();
    }
    if (rebuilt)
        table_->selectRows(selected); // removing the old columns dropped the row selection

    const bool draft = workspace_.draft().has_value();
    // The draft sits in row 0. Only the step from no draft to a draft selects it: later changes to
    // the draft notify the grid too, and without hadDraft_ each of them would pull the selection
    // and the scroll position back to the top.
    if (draft && !hadDraft_ && model_->hasDraft()) {
        table_->selectOnlyRow(0);
        table_->scrollToCell(0, table_->focusedColumn());
    }
    hadDraft_ = draft;
}

// Limits the refresh to the rows on screen. An empty span is left out because it has no last row
// to pass on.
void DataGrid::refreshVisibleRows() {
    const SpreadsheetTable::RowSpan visible = table_->visibleRows();
    if (visible.count > 0)
        model_->refreshRows(visible.first, visible.last());
}

void DataGrid::pauseForResize() {
    // Sizes given before the grid is shown are layout, not a live resize.
    if (!table_->isVisible())
        return;
    resizing_ = true;
    workspace_.setGridResizing(true);
    // Starting a running timer begins its interval anew, so a drag with many size changes ends in
    // one resizeSettled, after resizeQuietMilliseconds without a further change.
    resizeTimer_.start();
}

void DataGrid::resizeSettled() {
    // Cleared before anything else, because updateGrid returns at once for a visible table while
    // the flag is set.
    resizing_ = false;
    // Clearing the flag asks the workspace once for the largest position drawn meanwhile.
    workspace_.setGridResizing(false);
    updateGrid();
    // updateGrid refreshes rows only for a new revision. The rows on screen are refreshed here in
    // any case, as page loads were held back while they were drawn.
    refreshVisibleRows();
}

// MARK: - Selection

QSet<int> DataGrid::selectionIndices() const {
    QSet<int> positions;
    if (!table_)
        return positions;
    // The bound is the workspace's count, because the table can lag behind it until the deferred
    // update. With 10 rows in the workspace, position 9 is kept and position 10 dropped. The draft
    // row is left out above, as it has no stored row behind it.
    const int count = workspace_.rowCount();
    for (int row : table_->selectedRowIndexes()) {
        if (model_->isDraftRow(row))
            continue;
        const int position = model_->dataPosition(row);
        if (position >= 0 && position < count)
            positions.insert(position);
    }
    return positions;
}

// Goes from the visual position to the logical section and from there to the name. If either step
// finds nothing the result is a null string, which callers tell from a real name with isNull.
QString DataGrid::columnNameAt(int position) const {
    const int logical = table_->logicalColumn(position);
    return logical < 0 ? QString() : model_->columnNames().value(logical);
}

// The way to the schema leads through the name because visual positions change when the user drags
// a column. There is no index when the schema lacks the name, as can happen until the next update
// rebuilds the columns.
std::optional<int> DataGrid::schemaIndexAt(int position, const TableSchema& schema) const {
    const QString name = columnNameAt(position);
    if (name.isNull())
        return std::nullopt;
    return indexOfColumn(schema, name);
}

QString DataGrid::accessibilityDescription() const {
    const int row = table_ ? table_->selectedRow() : -1;
    const int position = table_ ? table_->focusedColumn() : 0;
    // Without a table row is -1, so the test succeeds before its second half would use table_.
    if (row < 0 || position >= table_->columnCount())
        return QStringLiteral("No cells selected");
    const QString name = columnNameAt(position);
    QString value = QStringLiteral("Loading");
    const std::optional<TableSchema>& schema = workspace_.schema();
    if (const std::optional<int> index = schema ? indexOfColumn(*schema, name) : std::nullopt) {
        // The value stays "Loading" when the row is not cached or is too short to hold the column.
        if (const std::optional<DatabaseRow> cached = model_->peekRow(row); cached && *index < cached->values.size())
            value = cached->values.at(*index).display();
    }
    // Rows are counted from 1 here: the first row, alone in the selection and not yet cached,
    // reads "Row 1, id, Loading. 1 rows selected." for a column id.
    return QStringLiteral("Row %1, %2, %3. %4 rows selected.")
        .arg(row + 1)
        .arg(name, value.left(descriptionValueLimit))
        .arg(table_->selectedRowIndexes().size());
}

// MARK: - Commands

void DataGrid::report(const QString& detail) { workspace_.show(std::make_exception_ptr(DatabaseError(detail, 1))); }

void DataGrid::preview() {
    const int row = table_->selectedRow();
    const int position = table_->focusedColumn();
    if (row < 0 || position >= table_->columnCount())
        return;
    // The workspace gets the whole row and the column's name; a row the model does not return
    // gives no preview.
    if (const std::optional<DatabaseRow> cached = model_->cachedRow(row))
        workspace_.showCellPreview(*cached, columnNameAt(position));
}

void DataGrid::copySelection() {
    const std::optional<TableSchema>& schema = workspace_.schema();
    if (!table_ || !schema)
        return;
    QList<int> positions;
    // No chosen cell columns means whole rows. Positions are visual, so whole rows are copied in
    // the column order of the grid and not that of the schema.
    if (table_->cellColumns().empty()) {
        for (int position = 0; position < table_->columnCount(); ++position)
            positions.append(position);
    } else {
        positions = QList<int>(table_->cellColumns().begin(), table_->cellColumns().end());
    }
    QList<int> indexes;
    for (int position : std::as_const(positions)) {
        if (const std::optional<int> index = schemaIndexAt(position, *schema))
            indexes.append(*index);
    }
    // The callback holds the workspace and the finished column indexes but not the grid, so it
    // does not need the grid to exist when the rows arrive.
    GridWorkspace* workspace = &workspace_;
    workspace_.resolveSelection(selectionIndices(), [workspace, indexes](const QList<DatabaseRow>& rows) {
        QList<QStringList> records;
        records.reserve(rows.size());
        for (const DatabaseRow& row : rows) {
            QStringList fields;
            for (int index : indexes) {
                const SQLiteValue value = row.values.value(index);
                // One deferred value gives up the whole copy. The clipboard is set only after the
                // loop, so it keeps its former contents and never receives part of a selection.
                if (value.isDeferred()) {
                    workspace->setError(
                        QStringLiteral("The selection contains large values. Export to copy their complete contents."));
                    return;
                }
                // NULL is copied as an empty field, whatever display() would show for it.
                fields.append(value.isNull() ? QString() : value.display());
            }
            records.append(fields);
        }
        QGuiApplication::clipboard()->setText(SpreadsheetCodec::encode(records, tab));
    });
}

void DataGrid::paste() {
    // A copy, where clear and edit take a reference: the write below hands it to apply along with
    // the changes, so it has to remain the schema that the plan was read against, even if the
    // workspace's own changes before the rows arrive.
    const std::optional<TableSchema> schema = workspace_.schema();
    // A locked window says why nothing is pasted, before anything else is asked.
    if (!table_ || !schema || !workspace_.allowEditing())
        return;
    const int row = table_->selectedRow();
    // A paste needs an anchor row, and does not start while a write or another selection is under
    // way.
    if (row < 0 || workspace_.writing() || workspace_.selectionBusy())
        return;
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (!mime || !mime->hasText())
        return;
    // From the focused column to the last one, hidden columns included.
    QStringList columns;
    // With the focus at position 2 of 5 columns, the plan is offered the names at 2, 3 and 4.
    for (int position = std::min(table_->focusedColumn(), table_->columnCount()); position < table_->columnCount();
         ++position)
        columns.append(columnNameAt(position));
    // The plan is made from the text alone, before any row is asked for, so a refusal is reported
    // without loading or writing anything. An empty plan ends quietly.
    const PastePlan plan = PastePlan::read(mime->text(), *schema, model_->dataPosition(row), columns);
    if (const std::optional<QString>& refusal = plan.refusal()) {
        report(*refusal);
        return;
    }
    if (plan.isEmpty())
        return;
    GridWorkspace* workspace = &workspace_;
    const auto write = [workspace, plan, schema](const QList<DatabaseRow>& rows) {
        workspace->apply(plan.changes(rows), schema, true);
    };
    // The plan names the rows it needs, which can reach beyond the selected ones; pasteNotLoaded
    // is the message for when they are not at hand.
    workspace_.resolveSelection(plan.rowPositions(), write, pasteNotLoaded);
}

void DataGrid::clear() {
    const std::optional<TableSchema>& schema = workspace_.schema();
    if (!table_ || !schema || !workspace_.allowEditing())
        return;
    const int row = table_->selectedRow();
    if (row < 0)
        return;
    // NULLs for the draft go into the draft itself, with no call to apply. It is changed in a copy
    // and handed back whole through setDraft, then row 0, where it is shown, is drawn anew.
    if (model_->isDraftRow(row) && workspace_.draft()) {
        GridWorkspace::Draft draft = *workspace_.draft();
        for (int position : table_->cellColumns()) {
            const QString name = columnNameAt(position);
            if (!name.isNull())
                draft.insert(name, SQLiteValue::null());
        }
        workspace_.setDraft(std::move(draft));
        model_->refreshRows(0, 0);
        return;
    }
    QStringList names;
    // Unlike in copySelection, no chosen cell columns means nothing to clear: names stays empty
    // and so does the list of changes.
    for (int position : table_->cellColumns()) {
        const QString name = columnNameAt(position);
        const std::optional<int> index = indexOfColumn(*schema, name);
        // SQLite computes generated columns and refuses writes to them, so they drop out here and
        // the other chosen columns are still cleared.
        if (index && !schema->columns.at(*index).generated)
            names.append(name);
    }
    GridWorkspace* workspace = &workspace_;
    workspace_.resolveSelection(selectionIndices(), [workspace, names](const QList<DatabaseRow>& rows) {
        QList<CellChange> changes;
        // Each row is paired with each name: 3 rows and 2 writable columns give 6 changes, passed
        // to apply in one call.
        for (const DatabaseRow& selected : rows) {
            for (const QString& name : names)
                changes.append(CellChange{selected, name, SQLiteValue::null(), std::nullopt});
        }
        if (!changes.isEmpty())
            workspace->apply(changes, std::nullopt, true);
    });
}

void DataGrid::remove() {
    if (!table_ || !workspace_.allowEditing())
        return;
    GridWorkspace* workspace = &workspace_;
    // selectionIndices leaves out the draft, so only stored rows are handed to the workspace. The
    // grid asks nothing here; the question to the user is the confirmDelete callback installed in
    // the constructor.
    workspace_.resolveSelection(selectionIndices(),
                                [workspace](const QList<DatabaseRow>& rows) { workspace->remove(rows); });
}

void DataGrid::edit() {
    if (!table_)
        return;
    const int row = table_->selectedRow();
    if (row < 0 || !workspace_.allowEditing() || workspace_.writing())
        return;
    const std::optional<TableSchema>& schema = workspace_.schema();
    if (!schema || !schema->editable())
        return;
    const int position = table_->focusedColumn();
    // The table opens its editor by visual position while the model finds the schema index by
    // logical section, so both numbers are needed.
    const int logical = table_->logicalColumn(position);
    const std::optional<int> index = model_->schemaIndex(logical);
    if (!index || schema->columns.at(*index).generated)
        return;
    if (model_->isDraftRow(row)) {
        if (!workspace_.draft())
            return;
        // A draft has no stored row to remember, hence the nullopt.
        model_->rememberEditedRow(row, std::nullopt);
    } else {
        // Only a row on screen is edited, and never a value the cache does not hold in full.
        const std::optional<DatabaseRow> cached = model_->cachedRow(row);
        if (!cached || *index >= cached->values.size() || cached->values.at(*index).isDeferred())
            return;
        model_->rememberEditedRow(row, cached);
    }
    // Opened last, so that the model already has the remembered row when the edit ends.
    table_->beginEditing(row, position);
}

void DataGrid::editNextDraftCell() {
    // The new row is filled in cell by cell: Tab goes on to the next one, so typing is not lost.
    // A cell of a stored row is written when its edit ends, and the next stays closed.
    if (table_ && model_->isDraftRow(table_->selectedRow()))
        edit();
}

// MARK: - Plugin selections

PluginGridSelection DataGrid::gridSelection() const {
    PluginGridSelection selection;
    if (!table_)
        return selection;
    // The names are listed in visual order, so each entry of positions below is an index into
    // columns.
    for (int position = 0; position < table_->columnCount(); ++position)
        selection.columns.append(columnNameAt(position));
    selection.positions = QList<int>(table_->cellColumns().begin(), table_->cellColumns().end());
    // Plugins see only what the grid holds: rows not cached stay empty, and none is loaded for them.
    const QList<int> rows = table_->selectedRowIndexes();
    // The limit bounds the work for a very large selection. A row that is not cached still takes
    // up its entry, so entry k belongs to the k-th selected row.
    for (qsizetype k = 0; k < std::min<qsizetype>(rows.size(), PluginGridSelection::rowsLookedAt); ++k)
        selection.rows.append(model_->peekRow(rows[k]));
    return selection;
}

std::optional<SQLiteValue> DataGrid::pluginSelection() const {
    const std::optional<TableSchema>& schema = workspace_.schema();
    // Without a schema, as during a reload, there are no columns to match the selection against,
    // and the plugin gets nothing.
    return table_ && schema ? gridSelection().value(*schema) : std::nullopt;
}

std::optional<PluginCellSelection> DataGrid::pluginCellSelection() const {
    const std::optional<TableSchema>& schema = workspace_.schema();
    return table_ && schema ? gridSelection().cell(*schema) : std::nullopt;
}

std::optional<PluginQueryResult> DataGrid::pluginGridSelection() const {
    const std::optional<TableSchema>& schema = workspace_.schema();
    return table_ && schema ? gridSelection().block(*schema) : std::nullopt;
}

// MARK: - Header

void DataGrid::headerClicked(int logicalColumn) {
    const QString name = model_->columnNames().value(logicalColumn);
    if (name.isNull())
        return;
    // Sorting comes first, so that the request read below already holds the new order.
    workspace_.sort(name);
    QHeaderView* header = table_->horizontalHeader();
    // Qt moves the arrow by itself on a click. It is removed and then set from the request, so it
    // shows the sort the workspace really uses, or none.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    if (const std::optional<TableSort>& sort = workspace_.request().sort)
        header->setSortIndicator(logicalColumn, sort->ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void DataGrid::populateHeaderMenu(QMenu& menu, int clickedPosition) {
    menu.clear();
    // A negative position, from a click beyond the last column, falls back to the focused column.
    const int position = clickedPosition >= 0 ? clickedPosition : table_->focusedColumn();
    if (position < table_->columnCount()) {
        const QString name = columnNameAt(position);
        QAction* copy = menu.addAction(QStringLiteral("Copy Column Name"));
        connect(copy, &QAction::triggered, this, [name] { QGuiApplication::clipboard()->setText(name); });
        menu.addSeparator();
    }
    QHeaderView* header = table_->horizontalHeader();
    // The columns are listed in visual order, hidden ones too, since this menu is where they are
    // shown again.
    for (int visual = 0; visual < table_->columnCount(); ++visual) {
        const int logical = table_->logicalColumn(visual);
        QAction* toggle = menu.addAction(model_->columnNames().value(logical));
        toggle->setCheckable(true);
        toggle->setChecked(!header->isSectionHidden(logical));
        // The hidden state lives only in the header and ends with the next column rebuild.
        const QPointer<QHeaderView> target(header);
        // The action holds the logical section, which stays the same when columns are dragged, and
        // reverses the header's state at the moment of the click.
        connect(toggle, &QAction::triggered, this, [target, logical] {
            if (target)
                target->setSectionHidden(logical, !target->isSectionHidden(logical));
        });
    }
}

void DataGrid::showHeaderMenu(const QPoint& position) {
    QHeaderView* header = table_->horizontalHeader();
    const int logical = header->logicalIndexAt(position);
    QMenu menu(this);
    // The header reports a logical section but the menu takes a visual position. Once the first
    // column has been dragged to third place, a click on it gives logical 0 and position 2.
    populateHeaderMenu(menu, logical >= 0 ? table_->columnPosition(logical) : -1);
    menu.exec(header->mapToGlobal(position));
}

// MARK: - Delete confirmation

bool DataGrid::confirmDeletion(QWidget* parent, int rowCount) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(QStringLiteral("Delete %1 rows?").arg(rowCount));
    box.setInformativeText(QStringLiteral("This modifies the database immediately."));
    QPushButton* remove = box.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return confirms the deletion and Escape cancels it.
    box.setDefaultButton(remove);
    box.setEscapeButton(cancel);
    execSheet(box);
    // Only a click on Delete counts as consent; a box closed in another way returns false.
    return box.clickedButton() == remove;
}

} // namespace orvik
