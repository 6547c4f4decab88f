#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "Orvik/Plugins/PluginAppUpgradeModel.h"
#include "OrvikCore/Plugins/Package/PluginCellSelection.h"
#include "Orvik/Plugins/PluginExportModel.h"
#include "Orvik/Plugins/PluginImportModel.h"
#include "Orvik/Plugins/PluginJobModel.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"
#include "Orvik/Plugins/PluginWorkspaceModel.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;

// Stand-in: holds only what the window needs until the plugin command palette is built.
// The model of the plugin command palette and its child models. The open operations only record
// what they were handed, so the window's hand-offs can be checked.
class PluginPaletteModel : public WindowFeature {
    Q_OBJECT
public:
    enum class Mode : std::uint8_t { command, tableActions, databaseActions };

    explicit PluginPaletteModel(std::shared_ptr<PluginManager> manager, QObject* parent = nullptr);
    ~PluginPaletteModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }
    PluginJobModel& jobModel() { return jobModel_; }
    PluginAppUpgradeModel& appUpgrade() { return appUpgrade_; }
    PluginWorkspaceModel& workspaceModel() { return workspaceModel_; }
    PluginImportModel& importModel() { return importModel_; }
    PluginExportModel& exportModel() { return exportModel_; }

    // Published state
    bool busy() const { return busy_; }
    void setBusy(bool value);
    // The palette or one of its flows is busy: the window must not close for an update meanwhile.
    bool blocksUpdateClosure() const;

    // Set when a command run from the palette attempted a write; cleared when the palette opens.
    bool attemptedWrite() const { return attemptedWrite_; }
    void setAttemptedWrite(bool value) { attemptedWrite_ = value; }

    // Command mode, with the window's selection handed to plugins.
    void open(const std::optional<SQLiteValue>& selection, const std::shared_ptr<PluginDatabase>& database,
              const std::optional<PluginCellSelection>& cell, const std::optional<PluginQueryResult>& grid,
              const std::optional<QString>& importTable);
    void openTableActions(const QString& table, const std::shared_ptr<PluginDatabase>& database);
    void openDatabaseActions(const std::shared_ptr<PluginDatabase>& database);
    // Stops the running command and closes the child models; the attempted-write flags survive
    // (the import model's is folded into the palette's). Never fails.
    void close() override;
    // What showed the old file goes with it.
    void fileClosed() override { close(); }
    // The palette may point at rows or at the file: both going away close it. Whether it is on
    // screen belongs to each window that shows it.
    void fileReplaced() override { close(); }
    void rowsReloaded() override { close(); }
    bool blocksUpdate() const override { return blocksUpdateClosure(); }

    // What the last open handed over.
    Mode mode() const { return mode_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    const std::optional<QString>& table() const { return table_; }
    const std::optional<QString>& importTable() const { return importTable_; }
    const std::optional<SQLiteValue>& selection() const { return selection_; }
    const std::optional<PluginCellSelection>& cell() const { return cell_; }
    const std::optional<PluginQueryResult>& grid() const { return grid_; }

Q_SIGNALS:
    void busyChanged();

private:
    void clearAttemptedWrites();

    const std::shared_ptr<PluginManager> manager_;
    PluginJobModel jobModel_;
    PluginAppUpgradeModel appUpgrade_;
    PluginWorkspaceModel workspaceModel_;
    PluginImportModel importModel_;
    PluginExportModel exportModel_;
    bool busy_ = false;
    bool attemptedWrite_ = false;
    Mode mode_ = Mode::command;
    std::shared_ptr<PluginDatabase> database_;
    std::optional<QString> table_;
    std::optional<QString> importTable_;
    std::optional<SQLiteValue> selection_;
    std::optional<PluginCellSelection> cell_;
    std::optional<PluginQueryResult> grid_;
};

} // namespace orvik
