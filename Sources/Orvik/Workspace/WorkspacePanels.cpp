// The entry points through which menus, toolbar, sidebar, grid and live notice open the panels of
// a window: each checks its preconditions, prepares the child model and sets the flag that
// presents the panel. The workspace never waits for a panel.

#include "Orvik/Workspace/Workspace.h"

#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "Orvik/Info/DatabaseInfoModel.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/History/HistoryFeatures.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Preview/CellPreviewFeatures.h"
#include "Orvik/Snapshots/SnapshotFeatures.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/WorkspaceAccess.h"

#include <algorithm>
#include <utility>

namespace orvik {

void Workspace::showAutomation() {
    if (session() && !readOnlySnapshot() && !database_->requiresReopen())
        automation_.setShown(true);
}

void Workspace::showDatabaseInfo() {
    if (session())
        databaseInfo_.setShown(true);
}

void Workspace::showSnapshots() { orvik::showSnapshots(snapshots_, *snapshotAccess_); }

void Workspace::showWhatChanged() { orvik::showWhatChanged(whatChanged_, *snapshotAccess_); }

void Workspace::showDatabaseActions() {
    if (!session() || database_->requiresReopen())
        return;
    palette_.palette.openDatabaseActions(session()->pluginDatabase());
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
        schema() && schema()->object.kind == u"table" ? selected() : std::optional<QString>();
    palette_.palette.open(
        {.selection = selection, .database = database, .cell = cell, .grid = grid, .importTable = importTable});
    setPluginPaletteShown(true);
}

void Workspace::showImport() { transfer_.showImport(); }

void Workspace::showCreateTable() {
    if (!url() || writing())
        return;
    if (!allowEditing()) // a locked window shows the read-only hint instead
        return;
    setCreateTableShown(true);
}

void Workspace::showPluginHistory() { orvik::showPluginHistory(pluginHistory_, url()); }

void Workspace::showTableActions(const DatabaseObject& object) {
    if (object.kind != u"table")
        return;
    // The sidebar's menu may outlive the table it was opened for.
    const bool listed = std::any_of(objects().cbegin(), objects().cend(), [&](const DatabaseObject& candidate) {
        return candidate.name == object.name && candidate.kind == u"table";
    });
    if (!listed || !session() || database_->requiresReopen())
        return;
    palette_.palette.openTableActions(object.name, session()->pluginDatabase());
    setPluginPaletteShown(true);
}

void Workspace::showCellPreview(const DatabaseRow& row, const QString& column) {
    if (!database_->requiresReopen())
        orvik::showCellPreview(cellPreview_, url(), schema(), row, column);
}

void Workspace::exportObject(const DatabaseObject& object, ExportFormat format) {
    transfer_.exportObject(object, format);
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
    const bool whole = objectsWritten || lifecycle_.takePluginWroteMeanwhile();
    palette_.palette.close();
    if (!wrote && !whole)
        return;
    // Undo steps were recorded against rows a plugin may have changed.
    undo().clear();
    if (whole)
        refresh();
    else
        reload();
}

} // namespace orvik
