#pragma once

#include "OrvikCore/Database/BrowseModel.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <optional>

namespace orvik {

class GridWorkspace;

// The table model of the data grid: the rows of the workspace's page cache by grid position, a
// placeholder row ("…") while more rows may follow, and the new-row draft as an extra first row.
//
// The model draws only from the cache: data() asks GridWorkspace::row() for the rows the view paints
// (which starts the page loads that fill them) and never walks the rows. Its row count and
// columns change only when the grid tells it to (DataGrid::updateGrid), so the view always sees
// the counts it was told about, however the workspace changed since.
//
// Editing: setData() commits the text of an in-place edit. The draft row keeps the value in the
// draft; any other row is written through GridWorkspace::apply as one undoable cell change of the
// row that was cached when editing began (rememberEditedRow), or the cached row at commit time.
class DataGridModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static inline const QString placeholderText = QStringLiteral("\u2026");
    static inline const QString draftDefaultText = QStringLiteral("DEFAULT");

    // The workspace must outlive the model.
    explicit DataGridModel(GridWorkspace& workspace, QObject* parent = nullptr);

    // The table's name followed directly by its column names in schema order, joined by U+0000.
    static QString signature(const TableSchema& schema);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // The column names (the identifiers of the model's columns), in model order.
    const QStringList& columnNames() const { return columns_; }
    // Replaces every column (the old ones are removed, the new ones inserted).
    void setColumnNames(const QStringList& names);

    // The grid's row count for the workspace as it is now: the cached row count, plus the
    // placeholder while the table is unfinished and a schema is open, plus the draft row.
    int workspaceRowCount() const;
    // Takes over the workspace's row count and draft, announcing rows added or removed at the end.
    void syncRows();
    // Tells the view that the given table rows (clipped to the row count) may show other values.
    void refreshRows(int first, int last);

    // Whether the draft row is shown (as of the last syncRows()).
    bool hasDraft() const { return draft_; }
    bool isDraftRow(int row) const { return draft_ && row == 0; }
    // The data position that a table row shows: the row itself, or one less with a draft row.
    int dataPosition(int row) const { return draft_ ? row - 1 : row; }
    // The schema column that a model column stands for, with its index in the current schema.
    std::optional<int> schemaIndex(int column) const;
    std::optional<DatabaseColumn> schemaColumn(int column) const;
    // The cached row behind a table row; nothing for the draft and for rows not cached yet (the
    // request starts the page load that fills it).
    std::optional<DatabaseRow> cachedRow(int row) const;
    // The same row from the cache alone: never starts a load (plugin selections, descriptions).
    std::optional<DatabaseRow> peekRow(int row) const;

    // Remembers the row that an edit of this table row began with; the commit writes that row.
    void rememberEditedRow(int row, std::optional<DatabaseRow> databaseRow);

private:
    void mapColumns();

    GridWorkspace& workspace_;
    QStringList columns_;
    QList<int> schemaIndexes_; // per model column: index in the current schema, or -1
    int rows_ = 0;
    bool draft_ = false;
    struct EditedRow {
        int row = -1;
        std::optional<DatabaseRow> databaseRow;
    };
    EditedRow edited_;
};

} // namespace orvik
