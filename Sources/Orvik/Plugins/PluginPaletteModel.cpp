/*
 * Holds what the command palette was opened with and resets its child models together. Each open
 * keeps one order: close everything, clear the write flags, then record the new mode and inputs.
 * Closing stops the children but keeps the attempted-write flags, so they can still be read
 * afterwards.
 */
#include "Orvik/Plugins/PluginPaletteModel.h"

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <utility>

namespace orvik {

// The import and export models take manager_, which is declared before them and so is already set.
PluginPaletteModel::PluginPaletteModel(std::shared_ptr<PluginManager> manager, QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)), importModel_(manager_, SnapshotService::sharedPointer()),
      exportModel_(manager_) {}

PluginPaletteModel::~PluginPaletteModel() = default;

void PluginPaletteModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

// The export model's busy state is not part of the answer.
bool PluginPaletteModel::blocksUpdateClosure() const {
    return busy_ || importModel_.busy() || jobModel_.busy() || appUpgrade_.busy() || workspaceModel_.jobModel().busy() ||
           workspaceModel_.recordModel().review().busy();
}

void PluginPaletteModel::clearAttemptedWrites() {
    attemptedWrite_ = false;
    appUpgrade_.setAttemptedWrite(false);
    jobModel_.setAttemptedWrite(false);
    workspaceModel_.jobModel().setAttemptedWrite(false);
    workspaceModel_.recordModel().review().setAttemptedWrite(false);
}

void PluginPaletteModel::open(const std::optional<SQLiteValue>& selection,
                              const std::shared_ptr<PluginDatabase>& database,
                              const std::optional<PluginCellSelection>& cell,
                              const std::optional<PluginQueryResult>& grid, const std::optional<QString>& importTable) {
    // Closing comes before clearing because close may raise attemptedWrite_ from the import model;
    // in the other order, an earlier write would count for the newly opened palette.
    close();
    clearAttemptedWrites();
    mode_ = Mode::command;
    database_ = database;
    table_.reset();
    importTable_ = importTable;
    selection_ = selection;
    cell_ = cell;
    grid_ = grid;
}

void PluginPaletteModel::openTableActions(const QString& table, const std::shared_ptr<PluginDatabase>& database) {
    close();
    clearAttemptedWrites();
    mode_ = Mode::tableActions;
    database_ = database;
    table_ = table;
}

void PluginPaletteModel::openDatabaseActions(const std::shared_ptr<PluginDatabase>& database) {
    close();
    clearAttemptedWrites();
    mode_ = Mode::databaseActions;
    database_ = database;
    table_.reset();
}

void PluginPaletteModel::close() {
    jobModel_.close();
    appUpgrade_.close();
    workspaceModel_.close();
    exportModel_.close();
    importModel_.close();
    // The import model's flag survives its close but is cleared when an importer is next opened,
    // so it is copied into the palette's flag here.
    if (importModel_.attemptedWrite())
        attemptedWrite_ = true;
    // Database actions mode ends with the palette, whereas table actions mode and its table stay
    // recorded.
    if (mode_ == Mode::databaseActions)
        mode_ = Mode::command;
    setBusy(false);
}

} // namespace orvik
