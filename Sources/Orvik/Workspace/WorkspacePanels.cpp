// The entry points through which menus, toolbar, sidebar, grid and live notice open the panels of
// a window: each checks its preconditions, prepares the child model and sets the flag that
// presents the panel. The workspace never waits for a panel.

#include "Orvik/Workspace/Workspace.h"

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Transfer/TransferModel.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

void Workspace::showAutomation() {
    if (session() && !readOnlySnapshot_ && !requiresReopen())
        setAutomationShown(true);
}

void Workspace::showSnapshots() {
    if (!url_ || readOnlySnapshot_)
        return;
    setSnapshotsShown(true);
    snapshots_->load(*url_);
}

void Workspace::showWhatChanged() {
    if (!url_ || readOnlySnapshot_)
        return;
    setWhatChangedShown(true);
    whatChanged_->load(*url_);
}

void Workspace::showDatabaseActions() {
    if (!session() || requiresReopen())
        return;
    pluginPalette_->openDatabaseActions(session()->pluginDatabase());
    setPluginPaletteShown(true);
}

void Workspace::showPluginCommands() {
    std::optional<SQLiteValue> selection;
    std::optional<PluginCellSelection> cell;
    std::optional<PluginQueryResult> grid;
    // The grid's selection means nothing while the query or structure view is in front.
    if (mode_ == WindowMode::data) {
        if (pluginSelection)
            selection = pluginSelection();
        if (pluginCellSelection)
            cell = pluginCellSelection();
        if (pluginGridSelection)
            grid = pluginGridSelection();
    }
    const std::shared_ptr<PluginDatabase> database = session() ? session()->pluginDatabase() : nullptr;
    const std::optional<QString> importTable =
        schema_ && schema_->object.kind == u"table" ? selected_ : std::optional<QString>();
    pluginPalette_->open(selection, database, cell, grid, importTable);
    setPluginPaletteShown(true);
}

void Workspace::showImport() {
    if (gate().refusal())
        return;
    setImportShown(true);
}

void Workspace::showCreateTable() {
    if (!url_ || writing())
        return;
    if (!allowEditing()) // a locked window shows the read-only hint instead
        return;
    setCreateTableShown(true);
}

void Workspace::showPluginHistory() {
    if (!url_)
        return;
    pluginHistory_->open(*url_);
    setPluginHistoryShown(true);
}

void Workspace::showTableActions(const DatabaseObject& object) {
    if (object.kind != u"table")
        return;
    // The sidebar's menu may outlive the table it was opened for.
    const bool listed = std::any_of(objects_.cbegin(), objects_.cend(), [&](const DatabaseObject& candidate) {
        return candidate.name == object.name && candidate.kind == u"table";
    });
    if (!listed || !session() || requiresReopen())
        return;
    pluginPalette_->openTableActions(object.name, session()->pluginDatabase());
    setPluginPaletteShown(true);
}

void Workspace::showCellPreview(const DatabaseRow& row, const QString& column) {
    // Reading a value is allowed in a locked window, a snapshot tab and on views.
    if (!url_ || !schema_ || requiresReopen())
        return;
    cellPreview_->load(*url_, *schema_, row, column);
    setCellPreviewShown(true);
}

void Workspace::exportObject(const DatabaseObject& object, ExportFormat format) {
    exportTask(CancellationToken(), object, format);
}

GuiTask Workspace::exportTask(CancellationToken, DatabaseObject object, ExportFormat format) {
    TableSchema schema;
    try {
        schema = co_await on(this, database_->reader().schema(object));
    } catch (...) {
        show(std::current_exception());
        co_return;
    }
    // The whole object, not the window's filtered result; the transfer model asks where to.
    transfer_->exportRows(format, true, std::nullopt, schema);
}

void Workspace::finishPluginCommands() {
    PluginPaletteModel& palette = *pluginPalette_;
    // An app upgrade may have changed any object, other flows only rows of tables; after a write
    // that committed while the palette was up the window reads the whole file again.
    const bool whole = palette.appUpgrade().attemptedWrite() || std::exchange(pluginWroteMeanwhile_, false);
    const bool wrote = palette.attemptedWrite() || palette.importModel().attemptedWrite() ||
                       palette.jobModel().attemptedWrite() || palette.workspaceModel().jobModel().attemptedWrite() ||
                       palette.workspaceModel().recordModel().review().attemptedWrite();
    palette.close();
    if (!wrote && !whole)
        return;
    // Undo steps were recorded against rows a plugin may have changed.
    undo_.clear();
    if (whole)
        refresh();
    else
        reload();
}

} // namespace orvik
