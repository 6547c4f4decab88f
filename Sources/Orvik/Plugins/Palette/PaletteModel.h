#pragma once

#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Plugins/Package/PluginCapabilities.h"
#include "OrvikCore/Plugins/Package/PluginCellSelection.h"
#include "OrvikCore/Plugins/Package/PluginInspector.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"
#include "Orvik/Plugins/Palette/PaletteTask.h"
#include "Orvik/Plugins/Palette/PluginCatalogModel.h"
#include "Orvik/Plugins/Palette/PluginRunOutput.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;

// The model of one window's command palette: what the enabled plugins offer for the open
// database (commands, table and database actions, jobs, inspectors, importers, exporters; its
// `catalog`, which also installs and enables plugins), in one of three modes, and what the
// palette runs through the plugin manager: commands with the input captured at opening and the
// one-shot grants of a file or the clipboard text, and read actions, whose log and output are its
// `runOutput`. The other sheets it offers (the job panel, which also reviews write actions, the
// inspector, the workspaces, the App database, import and export) are window features of their
// own: the palette asks for them (`…Requested`), and the window opens them on the palette's
// database over the palette and closes them when the palette closes (`closing`).
//
// One palette task runs at a time (`busy`); each opening cancels the running one. A task
// publishes only while its generation is current and it was not cancelled.
class PluginPaletteModel : public WindowFeature {
    Q_OBJECT
public:
    // The most clipboard text handed to a plugin, in UTF-8 bytes.
    static constexpr qsizetype clipboardByteLimit = 65536;

    // What an opening in command mode captures of the window: the selected cell's value and
    // identity and the grid selection (only while the window shows table data), the window's
    // plugin database, and the selected table, which imports and exports address.
    struct Opening {
        std::optional<SQLiteValue> selection;
        std::shared_ptr<PluginDatabase> database;
        std::optional<PluginCellSelection> cell;
        std::optional<PluginQueryResult> grid;
        std::optional<QString> importTable;
    };

    explicit PluginPaletteModel(std::shared_ptr<PluginManager> manager, QObject* parent = nullptr);
    ~PluginPaletteModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }
    // The parts of the palette's sheet, living as long as the palette.
    PluginCatalogModel& catalog() { return catalog_; }
    const PluginCatalogModel& catalog() const { return catalog_; }
    PluginRunOutput& runOutput() { return output_; }
    const PluginRunOutput& runOutput() const { return output_; }

    // MARK: Published state

    // What the palette lists and runs: commands, a table's actions or the database's actions.
    using Mode = PluginCatalogModel::Listing;
    Mode mode() const;
    bool databaseActionMode() const { return databaseActionMode_; }
    // Set only in table-action mode: the table the actions run on.
    const std::optional<QString>& tableName() const { return tableName_; }
    // The table imports and exports address: the window's selected table in command mode, the
    // actions' table in table-action mode.
    const std::optional<QString>& importTable() const { return importTable_; }

    bool busy() const { return task_.busy(); }
    const std::optional<QString>& error() const { return task_.error(); }

    // The pending one-shot grant: a file or a clipboard text, for one plugin, made under one
    // permission revision.
    const std::optional<PluginFileInput>& fileGrant() const { return fileGrant_; }
    const std::optional<QString>& clipboardGrant() const { return clipboardGrant_; }
    const std::optional<QString>& grantPlugin() const { return grantPlugin_; }
    const std::optional<std::int64_t>& grantRevision() const { return grantRevision_; }
    // Drops the pending grant.
    void clearGrant();

    // MARK: Unpublished state

    // A command run through the palette may have written to the database; the window reads it
    // when the palette closes. Cleared only by an opening.
    bool attemptedWrite() const { return attemptedWrite_; }
    const PluginContext& context() const { return context_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }

    // MARK: Opening and closing

    void open(const Opening& opening);
    void openTableActions(const QString& table, const std::shared_ptr<PluginDatabase>& database);
    void openDatabaseActions(const std::shared_ptr<PluginDatabase>& database);
    // Closes the sheets opened over the palette (`closing`) and clears the palette (the plugin
    // list stays); the write flags stay. Never fails.
    void close() override;
    // Stops the running palette task and drops the pending grant and the install review; the
    // output and the error line stay.
    void cancel();

    // The palette may point at rows or at the file: both going away close it.
    void fileClosed() override { close(); }
    void fileReplaced() override { close(); }
    void rowsReloaded() override { close(); }
    bool blocksUpdate() const override { return busy(); }
    AttemptedWrite attemptedWriteScope() const override {
        return attemptedWrite_ ? AttemptedWrite::rows : AttemptedWrite::none;
    }
    void clearAttemptedWrite() override { attemptedWrite_ = false; }

    // MARK: Running

    // Runs a command with the input captured at opening (for a plugin holding "selection.read")
    // and the pending grant when it is the plugin's; consumes the grant either way.
    void run(const InstalledPlugin& plugin, const PluginCommand& command, bool writeApproved);
    // A read action shows its output; a write action asks for the job panel, which reviews it.
    void runTableAction(const InstalledPlugin& plugin, const PluginCommand& action);
    void runDatabaseAction(const InstalledPlugin& plugin, const PluginCommand& action);
    // Makes the file at `path` the pending grant for the plugin.
    void attachFile(const QString& path, const InstalledPlugin& plugin);
    // Makes the clipboard text the pending grant for the plugin.
    void shareClipboard(const std::optional<QString>& text, const InstalledPlugin& plugin);
    // Installing and enabling change the permissions a grant was made under: the grant goes
    // first (and, enabling, the output), then the catalog installs or enables.
    void install();
    void enable(const InstalledPlugin& plugin, bool enabled);

    // MARK: The other sheets

    // The job panel for a job of the Jobs menu; nothing without a database.
    void openJob(const InstalledJob& job);
    void openInspector(const InstalledInspector& inspector);
    // The "Workspaces…" button: the workspaces that apply to the palette's database. Nothing
    // without a database or while the palette is busy.
    void openWorkspaces();
    // The App database sheet over the palette's database; nothing without one.
    void openAppUpgrade();
    // An importer's or exporter's sheet on the import table; nothing without a table or database.
    void openImporter(const QString& plugin, const QString& importer);
    void openExporter(const QString& plugin, const QString& exporter);

Q_SIGNALS:
    void modeChanged();
    void busyChanged();
    void errorChanged();
    void grantChanged();
    // The palette opened afresh, in any mode: what the sheets over it noted as written is
    // forgotten.
    void opened();
    // The palette closes: the sheets over it close with it.
    void closing();
    // The sheets the palette opens over itself, on its database (`action` set for a write-mode
    // action the job panel reviews).
    void jobRequested(const InstalledJob& job, const std::optional<PluginJobActionContext>& action);
    void inspectorRequested(const InstalledInspector& inspector);
    void workspacesRequested();
    void appUpgradeRequested();
    void importerRequested(const QString& plugin, const QString& importer, const QString& table,
                           const std::optional<QString>& nativeFormat);
    void exporterRequested(const QString& plugin, const QString& exporter, const QString& table,
                           const std::optional<QString>& nativeFormat);

private:
    // What every opening does once it took its mode: forgets the write flags, announces the
    // opening and the mode, and lists what the mode shows.
    void finishOpening();
    // A write-mode action goes to the job panel, which prepares, reviews and commits the change.
    void requestActionReview(const InstalledPlugin& plugin, const PluginCommand& action,
                             std::optional<QString> table);
    void startAction(const InstalledPlugin& plugin, const PluginCommand& action, std::optional<QString> table);

    GuiTask runTask(CancellationToken token, std::uint64_t ticket, InstalledPlugin plugin, PluginCommand command,
                    PluginContext input, bool writeApproved);
    GuiTask actionTask(CancellationToken token, std::uint64_t ticket, QString plugin, QString action,
                       std::optional<QString> table);
    GuiTask attachTask(CancellationToken token, std::uint64_t ticket, QString path, QString plugin,
                       std::optional<std::int64_t> revision);

    const std::shared_ptr<PluginManager> manager_;
    // Made in this order: the task the other two share first, gone last.
    PluginPaletteTask task_;
    PluginCatalogModel catalog_;
    PluginRunOutput output_;

    std::optional<QString> importTable_;
    bool databaseActionMode_ = false;
    std::optional<QString> tableName_;
    std::optional<std::int64_t> grantRevision_;
    std::optional<PluginFileInput> fileGrant_;
    std::optional<QString> clipboardGrant_;
    std::optional<QString> grantPlugin_;
    bool attemptedWrite_ = false;
    PluginContext context_;
    std::shared_ptr<PluginDatabase> database_;
};

} // namespace orvik
