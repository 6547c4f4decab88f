/*
 * Shows a query's result in a table and serves previews and copies of its cells. A revision change
 * in the model queues one updateGrid(), which hands the column names and then the row count to the
 * table model; the view then pulls each cell through data(). That order matters, because setting
 * columns drops the row count to zero. Copying runs as a coroutine that fetches the rows through
 * the model's executor and discards them if another result has taken over meanwhile.
 */
#include "Orvik/Query/QueryResultGrid.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"
#include "Orvik/Kit/Clipboard.h"
#include "Orvik/Kit/GridCellDelegate.h"
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SpreadsheetTable.h"
#include "Orvik/Query/QueryModel.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace orvik {

namespace {

const QString gridHelp =
    QStringLiteral("Use arrow keys to select cells, Space to preview, and Control-Tab to leave the grid.");

} // namespace

// The table model of the result grid: the model's cached rows by result position plus the
// placeholder row. Its counts change only when the grid syncs them, so the view always sees the
// counts it was told about.
class QueryResultTableModel : public QAbstractTableModel {
public:
    explicit QueryResultTableModel(QueryModel& model, QObject* parent) : QAbstractTableModel(parent), model_(&model) {}

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : rows_; }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(columns_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        // The guarded pointer turns null once the query model is destroyed, while the view may
        // still ask for cells.
        if (!index.isValid() || index.row() >= rows_ || index.column() >= columns_.size() || !model_)
            return {};
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case GridCellDelegate::standInRole: {
            const std::optional<QList<SQLiteValue>> row = model_->row(index.row());
            if (!row)
                return role == Qt::DisplayRole ? QVariant(QueryResultGrid::placeholderText) : QVariant();
            const SQLiteValue value = row->value(index.column());
            if (role == GridCellDelegate::standInRole)
                return GridCellDelegate::standsIn(value);
            // The text is the file's: a tool tip would take text that looks like markup for it.
            const QString text = GridCellDelegate::cellText(value);
            return role == Qt::ToolTipRole ? plainToolTip(text) : text;
        }
        case Qt::AccessibleTextRole:
            return QStringLiteral("%1, row %2").arg(columns_[index.column()]).arg(index.row() + 1);
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns_.size())
            return columns_[section];
        if (orientation == Qt::Vertical && role == Qt::DisplayRole)
            return section + 1;
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

    // The reset makes the view forget its old cells, and zero rows let the next syncRows() insert
    // the whole new result.
    void setColumns(const QStringList& columns) {
        beginResetModel();
        columns_ = columns;
        rows_ = 0;
        endResetModel();
    }

    // Grows or shrinks at the end only, so the view keeps its state for the rows that stay. Going
    // from 101 rows (100 results and the placeholder) to 201 inserts rows 101 to 200.
    void syncRows(int rows) {
        if (rows > rows_) {
            beginInsertRows({}, rows_, rows - 1);
            rows_ = rows;
            endInsertRows();
        } else if (rows < rows_) {
            beginRemoveRows({}, rows, rows_ - 1);
            rows_ = rows;
            endRemoveRows();
        }
        // Row 100 of that example was the placeholder and now holds a result, so rows that were
        // already there must be redrawn too. An empty table has no last cell to name, hence the
        // guard.
        if (rows_ > 0 && !columns_.isEmpty())
            Q_EMIT dataChanged(index(0, 0), index(rows_ - 1, static_cast<int>(columns_.size()) - 1));
    }

private:
    QPointer<QueryModel> model_;
    QStringList columns_;
    // Includes the placeholder row, so it can be one more than the model's count.
    int rows_ = 0;
};

QueryResultGrid::QueryResultGrid(QueryModel& model, QWidget* parent)
    : QWidget(parent), model_(&model), tableModel_(new QueryResultTableModel(model, this)),
      table_(new SpreadsheetTable(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table_);

    table_->setModel(tableModel_);
    table_->setUniformRowHeight(rowHeight);
    table_->setAlternatingRowColors(true);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table_->setAccessibleName(QStringLiteral("SQL query results"));
    table_->setAccessibleDescription(gridHelp);
    table_->setTextElideMode(Qt::ElideRight);
    QHeaderView* header = table_->horizontalHeader();
    // Once the user drags a header, a position on screen no longer equals the result's column;
    // previewing and copying therefore translate through logicalColumn().
    header->setSectionsMovable(true);
    header->setSectionsClickable(false);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setDefaultSectionSize(columnWidth);

    // Only copying and previewing apply: the other commands stay unset, so results cannot be edited.
    const QPointer<QueryResultGrid> self(this);
    table_->previewCell = [self] {
        if (self)
            self->previewSelection();
    };
    table_->copyCells = [self] {
        if (self)
            self->copySelection();
    };
    // With this policy Qt emits the signal connected below instead of calling the table's own
    // context menu handler.
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QWidget::customContextMenuRequested, this, &QueryResultGrid::showContextMenu);

    // Many model changes in one turn of the event loop make one update.
    const auto schedule = [this] {
        if (updatePending_)
            return;
        updatePending_ = true;
        // The flag drops before the update runs, so a change raised during updateGrid() queues
        // another one. The grid is the timer's context object, so nothing fires after it is gone.
        QTimer::singleShot(0, this, [this] {
            updatePending_ = false;
            updateGrid();
        });
    };
    connect(&model, &QueryModel::revisionChanged, this, schedule);
    // The model may already hold a result, for which no signal will come.
    updateGrid();
}

QueryResultGrid::~QueryResultGrid() = default;

void QueryResultGrid::updateGrid() {
    if (!model_)
        return;
    // A run empties the result before its first page arrives; the table keeps its columns (and
    // their widths) meanwhile, so that a run with the same column names does not reset them.
    const bool awaitingColumns = model_->busy() && model_->columns().isEmpty();
    // Columns a and b with widths 200 and 90 survive the start of a run, as the model is busy and
    // has no columns yet. If that run ends without columns, the widths are saved here; when a and
    // b come back, they match widthColumns_ and get 200 and 90 again.
    if (columns_ != model_->columns() && !awaitingColumns) {
        // The widths go with the column names: a result with the names shown last gets them back,
        // also after a result without columns came in between.
        if (!columns_.isEmpty()) {
            // The widths are read before setColumns() resets the table model, while the header
            // still describes the old columns.
            widths_.clear();
            for (int column = 0; column < columns_.size(); ++column)
                widths_.append(table_->columnWidth(column));
            widthColumns_ = columns_;
        }
        columns_ = model_->columns();
        tableModel_->setColumns(columns_);
        const bool known = columns_ == widthColumns_;
        for (int column = 0; column < columns_.size(); ++column)
            table_->setColumnWidth(column, known ? widths_.value(column, columnWidth) : columnWidth);
        // The selected positions belonged to the old columns, so the selection returns to the
        // first one.
        table_->setCellColumns({0});
        // setColumns() emptied the rows, so the block below has to run even if this revision was
        // already seen.
        revision_ = -1;
    }
    if (revision_ != model_->revision()) {
        // With 50 rows known, an unfinished result gives 51 table rows and a finished one 50.
        revision_ = model_->revision();
        // Without result columns no cell is drawn, so no row is asked for.
        tableModel_->syncRows(model_->columns().isEmpty() ? 0 : model_->count() + (model_->finished() ? 0 : 1));
    }
}

// The model's count leaves out the placeholder: with 50 known rows, row 50 cannot be previewed.
bool QueryResultGrid::canPreview(int row) const {
    return model_ && row >= 0 && row < model_->count() && !model_->columns().isEmpty();
}

void QueryResultGrid::previewSelection() {
    if (!model_)
        return;
    // The focused column is a screen position; when it maps to no column, the first one is
    // previewed.
    const int column = table_->logicalColumn(table_->focusedColumn());
    model_->preview(table_->selectedRow(), std::max(column, 0));
}

// Takes the cell under the pointer, or the selected row and focused column when the click hits
// empty space.
void QueryResultGrid::showContextMenu(const QPoint& position) {
    const QModelIndex clicked = table_->indexAt(position);
    const int row = clicked.isValid() ? clicked.row() : table_->selectedRow();
    const int column = clicked.isValid() ? clicked.column() : std::max(table_->logicalColumn(table_->focusedColumn()), 0);
    QMenu menu(this);
    QAction* preview = menu.addAction(QStringLiteral("Preview Cell"));
    preview->setEnabled(canPreview(row));
    const QPointer<QueryResultGrid> self(this);
    // The menu runs its own event loop, in which the model can go away, so it is checked again
    // when the entry is chosen. Row and column stay those of the moment the menu opened.
    connect(preview, &QAction::triggered, this, [self, row, column] {
        if (self && self->model_)
            self->model_->preview(row, column);
    });
    menu.exec(table_->viewport()->mapToGlobal(position));
}

void QueryResultGrid::copySelection() {
    if (!model_)
        return;
    QList<int> columns;
    for (int position : table_->cellColumns()) {
        const int logical = table_->logicalColumn(position);
        if (logical >= 0)
            columns.append(logical);
    }
    // No selected columns means whole rows, so every result column is copied.
    if (columns.isEmpty()) {
        for (int column = 0; column < model_->columns().size(); ++column)
            columns.append(column);
    }
    // The copied fields follow the query's column order, even when the headers were moved: columns
    // 2 and 0 are copied as 0 and 2.
    std::sort(columns.begin(), columns.end());
    QSet<std::int64_t> positions;
    for (int row : table_->selectedRowIndexes()) {
        if (row < model_->count())
            positions.insert(row);
    }
    // The generation of this moment travels with the task, which later compares it with the
    // model's.
    copyTask_ = copyTask(CancellationToken(), positions, columns, model_->generation());
}

// The arguments are taken by value so that they live in the coroutine's frame while it waits.
GuiTask QueryResultGrid::copyTask(CancellationToken, QSet<std::int64_t> positions, QList<int> columns,
                                  std::int64_t copyGeneration) {
    const QPointer<QueryModel> model = model_;
    // The shared pointer keeps the executor alive across the wait, even if the model goes first.
    const std::shared_ptr<QueryExecutor> executor = model->executor();
    try {
        const QList<QList<SQLiteValue>> rows = co_await on(this, executor->selectedRows(positions));
        // Another result has replaced the one the positions refer to, so the clipboard stays as it
        // was.
        if (!model || model->generation() != copyGeneration)
            co_return;
        QList<QStringList> records;
        records.reserve(rows.size());
        for (const QList<SQLiteValue>& row : rows) {
            QStringList fields;
            for (int column : std::as_const(columns)) {
                // One deferred value fails the whole copy. The clipboard is written only after all
                // records are built, so it never receives part of a selection.
                const SQLiteValue value = row.value(column);
                if (value.isDeferred())
                    throw DatabaseError(QStringLiteral("The selection contains values too large to copy. Export the "
                                                       "source table instead."),
                                        1);
                // NULL becomes an empty field, so in the copied text it cannot be told from an
                // empty string.
                fields.append(value.isNull() ? QString() : value.display());
            }
            records.append(fields);
        }
        copyPlainText(SpreadsheetCodec::encode(records, QLatin1Char('\t')));
    } catch (...) {
        // Failures of the fetch and the error thrown above both end here and are shown by the
        // model, if it still exists.
        if (model)
            model->report(std::current_exception());
    }
}

} // namespace orvik
