#pragma once

#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginCapabilities.h"
#include "OrvikCore/Plugins/Package/PluginCellSelection.h"
#include "OrvikCore/Plugins/Package/PluginExporter.h"
#include "OrvikCore/Plugins/Package/PluginImporter.h"
#include "OrvikCore/Plugins/Package/PluginInspector.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginJobEvents.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"
#include "Orvik/Plugins/Apps/AppUpgradeModel.h"
#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceModel.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;

// The model of one window's command palette: what the enabled plugins offer for the open
// database (commands, table and database actions, jobs, inspectors, importers, exporters), in
// one of three modes, and everything the palette runs through the one plugin manager: commands
// with the input captured at opening and the one-shot grants of a file or the clipboard text,
// read actions, write actions handed to the job panel, installation and enabling of plugins. It
// owns the models of the panels it opens and closes them with itself.
//
// One palette task runs at a time (`busy`); each opening cancels the running one. A task
// publishes only while its generation is current and it was not cancelled.
class PluginPaletteModel : public WindowFeature {
    Q_OBJECT
public:
    // The most events of one run that `logs` keeps.
    static constexpr qsizetype logLimit = 64;
    // The most clipboard text handed to a plugin, in UTF-8 bytes.
    static constexpr qsizetype clipboardByteLimit = 65536;
    // The shortest interval between two announcements of new log events.
    static constexpr int logPublishInterval = 100;

    explicit PluginPaletteModel(std::shared_ptr<PluginManager> manager, QObject* parent = nullptr);
    ~PluginPaletteModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }

    // Child models, created with the palette and living as long as it does.
    PluginJobModel& jobModel() { return jobModel_; }
    PluginAppUpgradeModel& appUpgrade() { return appUpgrade_; }
    PluginWorkspaceModel& workspaceModel() { return workspaceModel_; }
    PluginInspectorModel& inspector() { return inspector_; }
    PluginExportModel& exportModel() { return exportModel_; }
    PluginImportModel& importModel() { return importModel_; }

    // MARK: Published state

    bool jobShown() const { return jobShown_; }
    void setJobShown(bool value);
    bool appUpgradeShown() const { return appUpgradeShown_; }
    void setAppUpgradeShown(bool value);
    // Opens the App database sheet over the palette's database; nothing without one.
    void openAppUpgrade();
    // The workspaces sheet follows its model's own flag.
    bool workspaceShown() const { return workspaceModel_.shown(); }
    void setWorkspaceShown(bool value) { workspaceModel_.setShown(value); }
    // The export and import sheets follow their models' own flags.
    bool exportShown() const { return exportModel_.shown(); }
    void setExportShown(bool value) { exportModel_.setShown(value); }
    bool importShown() const { return importModel_.shown(); }
    void setImportShown(bool value) { importModel_.setShown(value); }
    bool inspectorShown() const { return inspectorShown_; }
    void setInspectorShown(bool value);

    const QList<InstalledPlugin>& plugins() const { return plugins_; }
    const QList<InstalledJob>& jobs() const { return jobs_; }
    const QList<InstalledInspector>& inspectors() const { return inspectors_; }
    const QMap<QString, QList<PluginCommand>>& tableActions() const { return tableActions_; }
    const QMap<QString, QList<PluginCommand>>& databaseActions() const { return databaseActions_; }
    const QMap<QString, QList<PluginImporter>>& importers() const { return importers_; }
    const QMap<QString, QList<PluginExporter>>& exporters() const { return exporters_; }

    bool databaseActionMode() const { return databaseActionMode_; }
    // Set only in table-action mode: the table the actions run on.
    const std::optional<QString>& tableName() const { return tableName_; }
    // The table imports and exports address: the window's selected table in command mode, the
    // actions' table in table-action mode.
    const std::optional<QString>& importTable() const { return importTable_; }

    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    // Events of the running command, at most `logLimit`; `logsChanged` is announced at most ten
    // times a second while events arrive.
    const QList<PluginJobEvent>& logs() const { return logs_; }
    const std::optional<PluginOutput>& output() const { return output_; }
    bool canCopy() const { return canCopy_; }
    bool canSave() const { return canSave_; }

    // The pending one-shot grant: a file or a clipboard text, for one plugin, made under one
    // permission revision.
    const std::optional<PluginFileInput>& fileGrant() const { return fileGrant_; }
    const std::optional<QString>& clipboardGrant() const { return clipboardGrant_; }
    const std::optional<QString>& grantPlugin() const { return grantPlugin_; }
    const std::optional<std::int64_t>& grantRevision() const { return grantRevision_; }
    // Drops the pending grant.
    void clearGrant();

    const std::optional<PluginInstallReview>& installReview() const { return installReview_; }

    // MARK: Unpublished state

    // A palette flow may have written to the database; the window reads it when the palette
    // closes. Cleared only by an opening.
    bool attemptedWrite() const { return attemptedWrite_; }
    void setAttemptedWrite(bool value) { attemptedWrite_ = value; }
    const PluginContext& context() const { return context_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    const std::optional<std::int64_t>& permissionRevision() const { return permissionRevision_; }
    const std::optional<QString>& outputPlugin() const { return outputPlugin_; }
    std::uint64_t generation() const { return generation_.current(); }
    // The palette or one of the flows it opened is busy: the window must not close for an update.
    bool blocksUpdateClosure() const;

    // MARK: Opening and closing

    // Command mode: the selected cell's value and identity and the grid selection (only while
    // the window shows table data), the window's plugin database, the selected table.
    void open(const std::optional<SQLiteValue>& selection, const std::shared_ptr<PluginDatabase>& database,
              const std::optional<PluginCellSelection>& cell, const std::optional<PluginQueryResult>& grid,
              const std::optional<QString>& importTable);
    void openTableActions(const QString& table, const std::shared_ptr<PluginDatabase>& database);
    void openDatabaseActions(const std::shared_ptr<PluginDatabase>& database);
    // Closes every child panel and clears the palette (the plugin list stays); the write flags
    // stay, the import model's folded into the palette's. Never fails.
    void close() override;
    // Stops the running palette task and drops the pending grant and the install review; the
    // output and the error line stay.
    void cancel();

    // The job panel offers to save a reviewed plan only while the window is unlocked.
    void accessChanged(WriteAccess access) override { jobModel_.setWritable(access == WriteAccess::writable); }
    // The palette may point at rows or at the file: both going away close it.
    void fileClosed() override { close(); }
    void fileReplaced() override { close(); }
    void rowsReloaded() override { close(); }
    bool blocksUpdate() const override { return blocksUpdateClosure(); }

    // MARK: Running

    // Runs a command with the input captured at opening (for a plugin holding "selection.read")
    // and the pending grant when it is the plugin's; consumes the grant either way.
    void run(const InstalledPlugin& plugin, const PluginCommand& command, bool writeApproved);
    // A read action shows its output; a write action opens the job panel for review.
    void runTableAction(const InstalledPlugin& plugin, const PluginCommand& action);
    void runDatabaseAction(const InstalledPlugin& plugin, const PluginCommand& action);
    // The "Workspaces…" button: lists the workspaces that apply to the palette's database and shows
    // their sheet. Nothing happens without a database or while the palette is busy.
    void openWorkspaces();
    // Makes the file at `path` the pending grant for the plugin.
    void attachFile(const QString& path, const InstalledPlugin& plugin);
    // Makes the clipboard text the pending grant for the plugin.
    void shareClipboard(const std::optional<QString>& text, const InstalledPlugin& plugin);
    // Copies the output text to the clipboard once the manager still allows it.
    void copyOutput();
    // Saves the output the manager kept to a new file at `destination`.
    void saveOutput(const QString& destination);

    // MARK: Installing and enabling

    void reviewInstall(const QString& folder);
    void install();
    void dismissInstall();
    // `enabled` true only once the user consented to the plugin's permissions.
    void enable(const InstalledPlugin& plugin, bool enabled);
    void openImporter(const QString& plugin, const QString& importer);
    void openExporter(const QString& plugin, const QString& exporter);
    // The import sheet went away: its write flag is taken over, then its model closes.
    void finishImport();

Q_SIGNALS:
    void sheetsChanged();
    void listsChanged();
    void modeChanged();
    void busyChanged();
    void errorChanged();
    void logsChanged();
    void outputChanged();
    void grantChanged();
    void installReviewChanged();

private:
    struct LogInbox;
    enum class Listing : std::uint8_t { command, tableActions, databaseActions };
    struct Lists {
        QList<InstalledPlugin> plugins;
        QList<InstalledJob> jobs;
        QList<InstalledInspector> inspectors;
        QMap<QString, QList<PluginCommand>> tableActions;
        QMap<QString, QList<PluginCommand>> databaseActions;
        QMap<QString, QList<PluginImporter>> importers;
        QMap<QString, QList<PluginExporter>> exporters;
    };

    // The task wrapper: starts a palette task unless one runs; gives its generation.
    std::optional<std::uint64_t> beginTask();
    void endTask(std::uint64_t ticket, const CancellationToken& token, const std::exception_ptr& failure);
    bool stillCurrent(std::uint64_t ticket, const CancellationToken& token) const;
    // One await of a palette task (see `step`).
    template <class T>
    class Step;
    // Awaits `future` for the task `ticket`, resuming on this model as `on` does, and ends the task
    // when the future failed or when, once it finished, the task is no longer current: `co_await`
    // gives the result, or nothing (false for a future without one) when the task ended.
    template <class T>
    Step<T> step(std::uint64_t ticket, const CancellationToken& token, QFuture<T> future);

    GuiTask listTask(CancellationToken token, std::uint64_t ticket, Listing listing);
    GuiTask runTask(CancellationToken token, std::uint64_t ticket, InstalledPlugin plugin, PluginCommand command,
                    PluginContext input, bool writeApproved);
    GuiTask actionTask(CancellationToken token, std::uint64_t ticket, QString plugin, QString action,
                       std::optional<QString> table);
    GuiTask attachTask(CancellationToken token, std::uint64_t ticket, QString path, QString plugin,
                       std::optional<std::int64_t> revision);
    GuiTask saveTask(CancellationToken token, std::uint64_t ticket, QString plugin, QUuid outputID,
                     QString destination);
    GuiTask copyTask(CancellationToken token, QString plugin, QString text, std::uint64_t noted);
    GuiTask reviewTask(CancellationToken token, std::uint64_t ticket, QString folder);
    GuiTask installTask(CancellationToken token, std::uint64_t ticket, QUuid review);
    GuiTask enableTask(CancellationToken token, std::uint64_t ticket, QString plugin, bool enabled);
    // Lists what the enabled plugins offer that `listing` shows (all but the plugin list).
    FutureTask<Lists> offerings(CancellationToken token, Listing listing = Listing::command);
    // Lists the plugins and what they offer that `listing` shows.
    FutureTask<Lists> listed(CancellationToken token, Listing listing);

    void receiveLog(const PluginJobEvent& event, std::uint64_t ticket, QPromise<void>& answer);
    void publish(Lists lists, Listing listing);
    void clearOutput();
    void clearAttemptedWrites();
    void setBusy(bool value);
    void setError(std::optional<QString> value);
    void setShown(bool& field, bool value);

    const std::shared_ptr<PluginManager> manager_;
    PluginJobModel jobModel_;
    PluginAppUpgradeModel appUpgrade_;
    PluginWorkspaceModel workspaceModel_;
    PluginInspectorModel inspector_;
    PluginExportModel exportModel_;
    PluginImportModel importModel_;

    bool jobShown_ = false;
    bool appUpgradeShown_ = false;
    bool inspectorShown_ = false;
    QList<InstalledPlugin> plugins_;
    QList<InstalledJob> jobs_;
    QList<InstalledInspector> inspectors_;
    QMap<QString, QList<PluginCommand>> tableActions_;
    QMap<QString, QList<PluginCommand>> databaseActions_;
    QMap<QString, QList<PluginImporter>> importers_;
    QMap<QString, QList<PluginExporter>> exporters_;
    std::optional<QString> importTable_;
    bool databaseActionMode_ = false;
    std::optional<QString> tableName_;
    bool busy_ = false;
    std::optional<QString> error_;
    QList<PluginJobEvent> logs_;
    std::optional<PluginOutput> output_;
    bool canCopy_ = false;
    std::optional<std::int64_t> permissionRevision_;
    std::optional<std::int64_t> grantRevision_;
    std::optional<PluginFileInput> fileGrant_;
    std::optional<QString> clipboardGrant_;
    std::optional<QString> grantPlugin_;
    std::optional<PluginInstallReview> installReview_;
    bool canSave_ = false;
    std::optional<QString> outputPlugin_;
    bool attemptedWrite_ = false;
    PluginContext context_;
    std::shared_ptr<PluginDatabase> database_;
    GenerationGuard generation_;
    GuiTask task_;

    // Where a run's log callback, called on the manager's thread, hands its events over.
    std::shared_ptr<LogInbox> inbox_;
    QTimer logPublisher_;
    bool logsPending_ = false;
};

} // namespace orvik
