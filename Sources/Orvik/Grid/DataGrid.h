#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Plugins/Package/PluginCellSelection.h"
#include "OrvikCore/Plugins/Package/PluginGridSelection.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>

class QMenu;

namespace orvik {

class DataGridModel;
class GridWorkspace;
class SpreadsheetTable;

// The spreadsheet of the table browser in Data mode: a SpreadsheetTable over a DataGridModel,
// kept in line with the window's workspace (GridWorkspace). It shows the workspace's page cache by
// grid position (never reading the database itself), rebuilds its columns only when the table or
// its columns change (remembering widths per table shape), coalesces the workspace's change
// notifications into one update per turn of the event loop, pauses page loads while it is being
// resized, sorts on a header click, and turns the spreadsheet commands into workspace operations.
//
// On creation it installs its calls in the workspace (GridWorkspace::GridCalls: the change
// notice, selectedIndices, the three plugin selections and the delete confirmation); they hold
// the grid weakly. The workspace must outlive the grid.
class DataGrid : public QWidget {
    Q_OBJECT

public:
    static constexpr int rowHeight = 23;
    static constexpr int defaultColumnWidth = 160;
    static constexpr int minimumColumnWidth = 60;
    static constexpr int resizeQuietMilliseconds = 150;
    static constexpr int descriptionValueLimit = 300;

    explicit DataGrid(GridWorkspace& workspace, QWidget* parent = nullptr);
    ~DataGrid() override;

    SpreadsheetTable& table() { return *table_; }
    DataGridModel& model() { return *model_; }

    // Brings columns and rows in line with the workspace (columns only on a new schema signature,
    // visible rows only on a new revision).
    void updateGrid();
    // Asks for one updateGrid() in the next turn of the event loop, however often it is called.
    void scheduleUpdate();
    // Holds updates and page loads back until the size has been still for a moment.
    void pauseForResize();

    // The selected data positions (the draft and placeholder rows never count).
    QSet<int> selectionIndices() const;
    // The spoken description of the focused cell and the selection.
    QString accessibilityDescription() const;

    // The spreadsheet commands. Each needs what it acts on and does nothing otherwise.
    void preview();
    void copySelection();
    void paste();
    void clear();  // Set NULL
    void remove(); // delete the selected rows (after the workspace's confirmation)
    void edit();   // start editing the focused cell in place
    void editNextDraftCell(); // after Tab ended an edit: go on in the next cell of the new row

    // The current selection as the plugin command palette takes it; cached rows only.
    std::optional<SQLiteValue> pluginSelection() const;
    std::optional<PluginCellSelection> pluginCellSelection() const;
    std::optional<PluginQueryResult> pluginGridSelection() const;

    // Fills the header menu for the column at a position (-1: the focused column): "Copy Column
    // Name", a separator, and one checkable item per column that shows or hides it.
    void populateHeaderMenu(QMenu& menu, int clickedPosition);

    // The window's delete confirmation: "Delete N rows?"; true for "Delete".
    static bool confirmDeletion(QWidget* parent, int rowCount);

private:
    void headerClicked(int logicalColumn);
    void showHeaderMenu(const QPoint& position);
    void resizeSettled();
    void refreshVisibleRows();
    std::optional<int> schemaIndexAt(int position, const TableSchema& schema) const;
    QString columnNameAt(int position) const;
    // The selection as the plugin selections take it (the first rows only, from the cache alone).
    PluginGridSelection gridSelection() const;
    void report(const QString& detail);

    GridWorkspace& workspace_;
    // The grid's connections to the workspace's notifications, cut before the grid goes.
    QList<QMetaObject::Connection> connections_;
    DataGridModel* model_;
    SpreadsheetTable* table_;
    QString signature_;
    std::int64_t revision_ = -1;
    QHash<QString, int> widths_; // by signature + column name
    bool hadDraft_ = false;
    bool updatePending_ = false;
    bool resizing_ = false;
    QTimer resizeTimer_;
};

} // namespace orvik
