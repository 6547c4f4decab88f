/*
 * Serves the grid's cells to Qt's view by translating between three numberings: table rows, which
 * shift by one while a draft row is on top, data positions in the workspace, and model columns,
 * which are matched to schema columns by name. Columns and the row count are copies that change
 * only through setColumnNames() and syncRows(), while cell values are fetched from the workspace
 * on every data() call. Edits come back through setData(), which either extends the draft or hands
 * the workspace a single cell change. The shared schemaIndexes_ list ties painting, flags and
 * editing to the same column mapping.
 */
#include "Orvik/Grid/DataGridModel.h"

#include "OrvikCore/Database/DatabaseWriter.h"
#include "Orvik/Kit/GridCellDelegate.h"
#include "Orvik/Grid/GridWorkspace.h"

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

const QString cellHelp = QStringLiteral("Unlock the database and press Return to edit. Escape cancels an edit.");

} // namespace

DataGridModel::DataGridModel(GridWorkspace& workspace, QObject* parent)
    : QAbstractTableModel(parent), workspace_(workspace) {
    // Cells find their schema column by name; the mapping follows the schema at once, so a
    // schema that arrives before the grid's next update is never read at stale indexes.
    workspace_.onSchemaChanged(this, [this] { mapColumns(); });
}

QString DataGridModel::signature(const TableSchema& schema) {
    QStringList names;
    names.reserve(schema.columns.size());
    for (const DatabaseColumn& column : schema.columns)
        names.append(column.name);
    return schema.object.name + names.join(QChar(0));
}

int DataGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int DataGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

// Keeps schemaIndexes_ exactly as long as columns_, so both can be indexed by model column. With
// model columns a, b, c and a schema now holding c, a, the result is 1, -1, 0. Without a schema
// every entry is -1.
void DataGridModel::mapColumns() {
    schemaIndexes_.clear();
    const std::optional<TableSchema>& schema = workspace_.schema();
    for (const QString& name : std::as_const(columns_)) {
        int found = -1;
        if (schema) {
            for (qsizetype i = 0; i < schema->columns.size(); ++i) {
                if (schema->columns[i].name == name) {
                    found = static_cast<int>(i);
                    break;
                }
            }
        }
        schemaIndexes_.append(found);
    }
}

// A result also guarantees that the workspace has a schema at this moment, which lets
// schemaColumn() and flags() dereference it without asking again.
std::optional<int> DataGridModel::schemaIndex(int column) const {
    if (column < 0 || column >= schemaIndexes_.size() || schemaIndexes_[column] < 0 || !workspace_.schema())
        return std::nullopt;
    return schemaIndexes_[column];
}

std::optional<DatabaseColumn> DataGridModel::schemaColumn(int column) const {
    const std::optional<int> index = schemaIndex(column);
    if (!index)
        return std::nullopt;
    return workspace_.schema()->columns.at(*index);
}

std::optional<DatabaseRow> DataGridModel::cachedRow(int row) const {
    if (isDraftRow(row))
        return std::nullopt;
    return workspace_.row(dataPosition(row));
}

std::optional<DatabaseRow> DataGridModel::peekRow(int row) const {
    if (isDraftRow(row))
        return std::nullopt;
    return workspace_.cachedRow(dataPosition(row));
}

// Removal and insertion are two separate announcements because Qt requires the model to match what
// it announced at each end call. Either half is skipped when its list is empty, since the
// inclusive range would otherwise end at -1.
void DataGridModel::setColumnNames(const QStringList& names) {
    if (!columns_.isEmpty()) {
        beginRemoveColumns({}, 0, static_cast<int>(columns_.size()) - 1);
        columns_.clear();
        schemaIndexes_.clear();
        endRemoveColumns();
    }
    if (!names.isEmpty()) {
        beginInsertColumns({}, 0, static_cast<int>(names.size()) - 1);
        columns_ = names;
        // Must run before endInsertColumns(), as the view may ask for cells of the new columns as
        // soon as that signal goes out.
        mapColumns();
        endInsertColumns();
    }
}

// For example, 100 rows in an unfinished table with an open draft give 102: draft at 0, data at 1
// to 100, placeholder at 101.
int DataGridModel::workspaceRowCount() const {
    return workspace_.rowCount() + (!workspace_.finished() && workspace_.schema() ? 1 : 0) +
           (workspace_.draft() ? 1 : 0);
}

void DataGridModel::syncRows() {
    const int count = workspaceRowCount();
    // Set before any rows are announced, so that a view reading cells in response already gets the
    // new shift between table rows and data positions. Only the count is announced here: a draft
    // that appears moves every row's content down by one, which the view learns through
    // refreshRows().
    draft_ = workspace_.draft().has_value();
    if (count > rows_) {
        beginInsertRows({}, rows_, count - 1);
        rows_ = count;
        endInsertRows();
    } else if (count < rows_) {
        beginRemoveRows({}, count, rows_ - 1);
        rows_ = count;
        endRemoveRows();
    }
}

void DataGridModel::refreshRows(int first, int last) {
    first = std::max(first, 0);
    last = std::min(last, rows_ - 1);
    if (first > last || columns_.isEmpty())
        return;
    Q_EMIT dataChanged(index(first, 0), index(last, static_cast<int>(columns_.size()) - 1));
}

QVariant DataGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_ || index.column() >= columns_.size())
        return {};
    const int row = index.row();
    const QString& name = columns_[index.column()];
    switch (role) {
    case Qt::AccessibleTextRole:
        return name + QStringLiteral(", row ") + QString::number(row + 1);
    case Qt::AccessibleDescriptionRole:
        return cellHelp;
    case Qt::DisplayRole:
    case Qt::EditRole:
    case GridCellDelegate::standInRole:
        break;
    default:
        return {};
    }
    // A column the current schema no longer has shows nothing at all, rather than the placeholder
    // text.
    const std::optional<int> column = schemaIndex(index.column());
    if (!column)
        return {};

    // Empty means that no value is known (row not loaded, or draft column not set); this differs
    // from a value that is itself NULL.
    std::optional<SQLiteValue> value;
    if (isDraftRow(row)) {
        if (const auto& draft = workspace_.draft(); draft && draft->contains(name))
            value = draft->value(name);
    } else if (const std::optional<DatabaseRow> cached = workspace_.row(dataPosition(row));
               cached && *column < cached->values.size()) {
        value = cached->values.at(*column);
    }

    if (role == GridCellDelegate::standInRole)
        return value && GridCellDelegate::standsIn(*value);
    if (role == Qt::EditRole) // the editor starts empty for NULL and for a draft value not set
        return value && !value->isNull() ? value->display() : QString();
    if (!value)
        return isDraftRow(row) ? draftDefaultText : placeholderText;
    return GridCellDelegate::cellText(*value);
}

QVariant DataGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns_.size())
        return columns_[section];
    // Numbers table rows, not data positions, so with a draft on top the first data row is headed
    // 2.
    if (orientation == Qt::Vertical && role == Qt::DisplayRole)
        return section + 1;
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags DataGridModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    // Only what the schema decides: whether a row is cached and holds an editable value is
    // checked when editing begins, so painting never reads rows for this.
    const std::optional<DatabaseColumn> column = schemaColumn(index.column());
    // Generated columns are excluded even in the draft row, whereas the draft row's other columns
    // stay editable when the schema as a whole is not.
    if (column && !column->generated && (isDraftRow(index.row()) || workspace_.schema()->editable()))
        result |= Qt::ItemIsEditable;
    return result;
}

void DataGridModel::rememberEditedRow(int row, std::optional<DatabaseRow> databaseRow) {
    edited_ = EditedRow{row, std::move(databaseRow)};
}

bool DataGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.row() >= rows_)
        return false;
    const std::optional<DatabaseColumn> column = schemaColumn(index.column());
    if (!column)
        return false;
    const QString text = value.toString();
    // Taking the remembered row out resets its number to -1, so it serves one commit at most, even
    // if that commit turns out to change nothing.
    const EditedRow edited = std::exchange(edited_, EditedRow{});

    if (isDraftRow(index.row())) {
        // The draft only collects values; the row is inserted later, as a whole.
        std::optional<GridWorkspace::Draft> draft = workspace_.draft();
        if (!draft)
            return false;
        draft->insert(column->name, SQLiteValue::input(text, column->type));
        workspace_.setDraft(std::move(draft));
        Q_EMIT dataChanged(index, index);
        return true;
    }

    // Prefers the row as it was when editing began, because the cache may hold different content
    // at this position by now. If that edit began with no row, the commit is refused instead of
    // falling back to the cache.
    const std::optional<DatabaseRow> row = edited.row == index.row() ? edited.databaseRow : cachedRow(index.row());
    const std::optional<int> schemaColumnIndex = schemaIndex(index.column());
    if (!row || !schemaColumnIndex || *schemaColumnIndex >= row->values.size())
        return false;
    // Typed text never becomes NULL, and the text the cell already showed is no change.
    if (text == row->values.at(*schemaColumnIndex).display())
        return false;
    // True below means only that the change was handed over: apply() returns no result, and no
    // dataChanged is sent here, so the cell's new text reaches the view through a later refresh.
    workspace_.apply({CellChange{*row, column->name, SQLiteValue::input(text, column->type), std::nullopt}},
                     std::nullopt, true);
    return true;
}

} // namespace orvik
