// The entry points through which menus, toolbar, sidebar, grid and live notice open the panels of
// a window: each checks its preconditions, prepares the child model and sets the flag that
// presents the panel. The workspace never waits for a panel.

#include "Orvik/Workspace/Workspace.h"

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "Orvik/Plugins/Apps/AppUpgradeModel.h"
#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceModel.h"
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
    pluginPalette_->open(
        {.selection = selection, .database = database, .cell = cell, .grid = grid, .importTable = importTable});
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

void Workspace::connectPalette() {
    PluginPaletteModel* palette = pluginPalette_;
    connect(palette, &PluginPaletteModel::jobRequested, this,
            [this](const InstalledJob& job, const std::optional<PluginJobActionContext>& action) {
                pluginJob_->open(job, pluginPalette_->database(), std::nullopt);
                pluginJob_->setActionContext(action);
                pluginJob_->setShown(true);
            });
    connect(palette, &PluginPaletteModel::inspectorRequested, this, [this](const InstalledInspector& inspector) {
        pluginInspector_->open(inspector, pluginPalette_->database(), std::nullopt);
        pluginInspector_->setShown(true);
    });
    connect(palette, &PluginPaletteModel::workspacesRequested, this, [this] {
        pluginWorkspaces_->open(pluginPalette_->database());
        pluginWorkspaces_->setShown(true);
    });
    connect(palette, &PluginPaletteModel::appUpgradeRequested, this, [this] {
        appUpgrade_->open(pluginPalette_->database());
        appUpgrade_->setShown(true);
    });
    connect(palette, &PluginPaletteModel::importerRequested, this,
            [this](const QString& plugin, const QString& importer, const QString& table,
                   const std::optional<QString>& nativeFormat) {
                pluginImport_->open(plugin, importer, table, pluginPalette_->database(), nativeFormat);
                pluginImport_->setShown(true);
            });
    connect(palette, &PluginPaletteModel::exporterRequested, this,
            [this](const QString& plugin, const QString& exporter, const QString& table,
                   const std::optional<QString>& nativeFormat) {
                pluginExport_->open(plugin, exporter, table, pluginPalette_->database(), nativeFormat);
                pluginExport_->setShown(true);
            });
    // What the sheets over the palette may have written counts from the palette's opening on.
    connect(palette, &PluginPaletteModel::opened, this, [this] {
        for (WindowFeature* feature : features_.features())
            feature->clearAttemptedWrite();
    });
    connect(palette, &PluginPaletteModel::closing, this, [this] {
        for (WindowFeature* sheet : paletteSheets())
            sheet->closeAndHide();
    });
}

std::array<WindowFeature*, 6> Workspace::paletteSheets() const {
    return {pluginJob_,       appUpgrade_,   pluginWorkspaces_,
            pluginInspector_, pluginExport_, pluginImport_};
}

void Workspace::finishPluginCommands() {
    // An App upgrade may have changed any object, other flows only rows of tables; after a write
    // that committed while the palette was up the window reads the whole file again.
    bool objectsWritten = false;
    bool wrote = false;
    for (const WindowFeature* feature : features_.features()) {
        const AttemptedWrite scope = feature->attemptedWriteScope();
        objectsWritten = objectsWritten || scope == AttemptedWrite::objects;
        wrote = wrote || scope == AttemptedWrite::rows;
    }
    const bool whole = objectsWritten || std::exchange(pluginWroteMeanwhile_, false);
    pluginPalette_->close();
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
