#pragma once

// The plugin manager's state and operations on its executor; only the manager's own files (and
// its tests) include this header.

#include "OrvikCore/Foundation/ActorTask.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Host/PluginCommandFile.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginAutomation.h"
#include "OrvikCore/Plugins/Package/PluginCapabilities.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginMessages.h"
#include "OrvikCore/Plugins/Package/PluginPackage.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginRecordForm.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Runtime/PluginStorage.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace orvik {

class PluginAppService;
class PluginStreamSpool;

// What one run may do with the database and storage; fixed when the run starts.
struct PluginRunScope {
    std::shared_ptr<PluginDatabase> database; // none: the run has no database session
    QSet<QString> permissions;                // the names its database calls may use
    std::optional<std::int64_t> writeTicket;  // the write-policy epoch of an approved write run
    std::shared_ptr<PluginWriteReceipt> receipt;
    std::shared_ptr<PluginWriteReceipt> storageReceipt;
    PluginRuntime::JobEventHandler jobEvent;
};

class PluginManager::Core {
public:
    // One discovered plugin.
    struct Entry {
        PluginPackage package;
        bool trusted = false;
        bool isolated = false;
        bool enabled = false;
        QList<PluginJob> jobs;
        QList<PluginCommand> commands;
        QList<PluginPreviewer> previewers;
        QList<PluginExporter> exporters;
        QList<PluginImporter> importers;
        QList<PluginCommand> databaseActions;
        QList<PluginCommand> tableActions;
        QList<PluginTemplate> templates;
        QList<PluginApp> apps;
        QList<PluginWorkspace> workspaces;
        QList<PluginInspector> inspectors;
        // Why the package or its registrations cannot be used (trust, duplicates, registration).
        std::optional<QString> registrationError;
        // The last failure of a command run; cleared by the next successful one and by a new
        // registration.
        std::optional<QString> lastRunError;

        bool eligible() const { return trusted || isolated; }
        // The same entry with every registration list empty.
        Entry withoutRegistrations() const;
    };

    // The one running plugin run of a plugin.
    struct Run {
        QUuid id;
        CancellationToken token;
    };

    // Kept outputs, drafts and leases of the review cycles; the features that prepare them fill
    // these maps, the revision bump empties them.
    struct CommandOutput {
        QUuid id;
        std::int64_t revision = 0;
        QString text;
        std::shared_ptr<PluginDatabase> database;
        std::shared_ptr<PluginReadLifetime> lease;
    };
    using RecordRead = PluginRecordRead;
    using JobDraft = PluginJobDraft;
    struct ExportDraft {
        QString plugin;
        std::int64_t generation = 0;
        std::shared_ptr<PluginDatabase> database;
        PluginExportPreview preview;
        std::shared_ptr<PluginReadLifetime> lease;
        std::optional<PluginImportTarget> target; // the table as checked for a native export
    };
    struct ImportDraft {
        QString plugin;
        std::int64_t generation = 0;
        std::shared_ptr<PluginDatabase> database;
        PluginImportPreview preview;
        std::shared_ptr<PluginReadLifetime> lease;
        std::shared_ptr<PluginStreamSpool> spool; // a native import's staged file
    };
    struct InstallDraft {
        PluginInstallReview review;
        PluginPackage package;
    };

    Core(PluginManager& owner, QString bundledRoot, QString userRoot, QString statePath,
         std::shared_ptr<PluginRunner> runner, PluginManagerServices services);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const std::shared_ptr<ActorMailbox>& mailbox() const noexcept { return mailbox_; }
    // Runs `work` on the executor in one turn.
    template <class F>
    auto call(F&& work) {
        return executor_->run(std::forward<F>(work));
    }

    // Operations (on the executor).
    ActorTask<QList<InstalledPlugin>> discover(CancellationToken token);
    ActorTask<PluginInstallReview> reviewInstallation(QString folder);
    ActorTask<QList<InstalledPlugin>> install(QUuid review, bool approved, CancellationToken token);
    ActorTask<QList<InstalledPlugin>> setEnabled(QString plugin, bool enabled, bool consent, CancellationToken token);
    ActorTask<void> loadCommands(QString plugin, std::int64_t revision, CancellationToken token);
    // The one path of every plugin run to the runner.
    ActorTask<PluginReply> invoke(QString plugin, PluginRequest request, PluginRunScope scope,
                                  CancellationToken token);

    // Succeeds only while `token` is not cancelled, `revision` is the current one and the plugin
    // is enabled: "Plugin access was revoked." otherwise.
    void authorizeDatabaseCall(const QString& plugin, std::int64_t revision, const CancellationToken& token) const;

    // MARK: Shared by the operations that run plugins

    // The entry of a plugin that may run now (trusted or isolated, and enabled), or null.
    Entry* runnable(const QString& plugin);
    // A runnable entry without a registration error, or null.
    Entry* usable(const QString& plugin);
    // A usable entry whose last command run did not fail, or null: the entries the listings of
    // actions, Apps, templates, workspaces, importers and exporters offer. A successful command
    // run or a new registration clears the run's error.
    Entry* listable(const QString& plugin);
    // Discovers when no discovery has run yet.
    ActorTask<void> discoverOnce(CancellationToken token);
    // After a run: throws Cancelled unless `token` goes on, `revision` is still the current one
    // and the plugin is still enabled.
    void checkResumed(const QString& plugin, std::int64_t revision, const CancellationToken& token) const;
    // Those of `names` that the plugin's manifest grants.
    static QSet<QString> grantedAmong(const Entry& entry, std::initializer_list<const char*> names);
    // A run's output fits its bounds: a title of at most 640 UTF-8 bytes, a text of at most 262,144.
    static bool outputFits(const PluginOutput& output);
    // Drops every plan of `plugin` waiting for review, revoking its lease.
    void purgeDrafts(const QString& plugin);
    // Keeps a reviewed plan under its id, its lifetime as the draft's lease in `jobLeases`. The
    // plugin's other plans are purged in the same turn, so a plugin never has two plans that can
    // be committed, whichever preparations overlapped.
    void keepDraft(JobDraft draft);
    // Offers the event to every automation subscriber, the matching text cut to its first 512
    // characters. Never waits.
    void noteAutomationEvent(std::shared_ptr<PluginDatabase> database, PluginAutomationTrigger trigger,
                             const QString& matching, std::optional<QUuid> origin);
    // Forgets every kept command output, revoking its lease.
    void revokeCommandOutputs();

    // For tests: called in the manager's turn right after an awaited step of an operation has
    // returned and before the checks that follow it, with the step's name (the host or run
    // operation awaited, e.g. "jobRevision", "run").
    std::function<void(QStringView step)> afterAwait;
    void resumed(QStringView step) const {
        if (afterAwait)
            afterAwait(step);
    }

    // MARK: Commands and their outputs

    // Runs one registered command with the inputs the window shares, each guarded first. A plugin
    // with "file.writeSelected" has its output kept for saving under the returned publication id.
    ActorTask<PluginOutput> run(QString plugin, QString command, PluginContext context,
                                std::shared_ptr<PluginDatabase> database, bool writeApproved,
                                PluginRuntime::JobEventHandler log, CancellationToken token);
    // Forgets the plugin's kept output (only the one with `outputID`, when given), revoking its lease.
    void discardCommandOutput(const QString& plugin, std::optional<QUuid> outputID);
    // Saves the kept output `outputID` as a new file at `destination`; never replaces a file.
    ActorTask<void> saveCommandOutput(QString plugin, QUuid outputID, QString destination, CancellationToken token);
    // The guards of a command's shared inputs, in their order (the command itself checked before).
    void checkCommandInputs(const Entry& entry, const PluginContext& context) const;

    // MARK: Table and database actions

    ActorTask<QList<InstalledPreviewer>> cellPreviewers(CancellationToken token);
    ActorTask<PluginOutput> preview(QString plugin, QString previewer, PluginPreviewInput input, CancellationToken token);
    // Whether the plugin may run now and its manifest grants "clipboard.write".
    bool mayCopy(const QString& plugin);
    // The table actions (`table`) or database actions of the listed plugins, by plugin id.
    ActorTask<QMap<QString, QList<PluginCommand>>> actions(bool table, CancellationToken token);
    ActorTask<PluginOutput> runTableAction(QString plugin, QString action, QString table,
                                           std::shared_ptr<PluginDatabase> database, CancellationToken token);
    ActorTask<PluginOutput> runDatabaseAction(QString plugin, QString action, std::shared_ptr<PluginDatabase> database,
                                              CancellationToken token);
    // Runs `request` under `scope` and gives the reply's output once the run is still current
    // (Cancelled otherwise) and the output fits its bounds (`invalidOutput` otherwise).
    ActorTask<PluginOutput> runForOutput(QString plugin, PluginRequest request, PluginRunScope scope,
                                         const char* invalidOutput, CancellationToken token);

    // MARK: Jobs, write jobs and write actions

    // The jobs of every usable plugin, by plugin id "/" job id; discovers first when no discovery
    // has run.
    ActorTask<QList<InstalledJob>> jobs(CancellationToken token);
    // Runs one job's code with the job's read permissions and checks the session and the plugin's
    // access before and after the run; the reply carries a checked result, or the run fails with
    // `missingResult` (a sentence of static storage).
    ActorTask<PluginReply> invokeJob(QString plugin, QString job, std::shared_ptr<PluginDatabase> database,
                                     PluginInspectorValues fields, PluginRuntime::JobEventHandler event,
                                     const char* missingResult, CancellationToken token);
    // Runs a read job and announces its completion.
    ActorTask<PluginJobResult> runJob(QString plugin, QString job, std::shared_ptr<PluginDatabase> database,
                                      std::optional<QString> workspace, PluginInspectorValues fields,
                                      std::optional<QUuid> automationOrigin, PluginRuntime::JobEventHandler event,
                                      CancellationToken token);
    // The job is one of the workspace's, and the database still has the workspace's tables.
    ActorTask<void> validateWorkspaceJob(QString plugin, QString workspace, QString job,
                                         std::shared_ptr<PluginDatabase> database, CancellationToken token);
    // Runs a write job's code read-only and keeps its change plan (statements, or a staged
    // materialization) for review, expiring the plugin's earlier plan.
    ActorTask<PluginJobPlan> prepareWriteJob(QString plugin, QString job, std::shared_ptr<PluginDatabase> database,
                                             std::optional<QString> workspace, PluginInspectorValues fields,
                                             std::function<void(std::int64_t)> stagingProgress,
                                             PluginRuntime::JobEventHandler event, CancellationToken token);
    // Runs a write-mode table action (with `table`) or database action read-only and keeps its
    // statement plan for review, expiring the plugin's earlier plan.
    ActorTask<PluginJobPlan> prepareWriteAction(QString plugin, QString action, std::optional<QString> table,
                                                std::shared_ptr<PluginDatabase> database, CancellationToken token);
    // The end of a preparation whose plan is built: the database must be unchanged since the
    // draft's revision and the plugin still allowed under the draft's generation; then, in one
    // turn, the draft is kept (expiring the plugin's other plans) and the preparation ends.
    ActorTask<PluginJobPlan> keepPreparedPlan(JobDraft draft, CancellationToken token);
    // The staging root of materialization results and native imports.
    std::shared_ptr<PluginStreaming> streaming;

    // MARK: Plan review and record forms

    ActorTask<PluginJobCommit> commitJob(QUuid id, bool approved, std::shared_ptr<SnapshotService> snapshots,
                                         std::optional<QUuid> automationOrigin,
                                         std::function<void(std::int64_t)> rowProgress,
                                         SnapshotService::Progress progress, CancellationToken token);
    void discardJob(const QUuid& id);
    ActorTask<PluginRecordSet> loadRecordForm(QString plugin, QString workspace, QString form,
                                              std::shared_ptr<PluginDatabase> database, CancellationToken token);
    void discardRecordForm(const QUuid& id);
    ActorTask<PluginJobPlan> prepareRecordChange(QUuid read, std::optional<qsizetype> row, QString operation,
                                                 PluginInspectorValues values, QSet<QString> nulls,
                                                 CancellationToken token);

    // MARK: Apps, templates and app upgrades

    ActorTask<QList<InstalledApp>> apps(CancellationToken token);
    ActorTask<QList<InstalledTemplate>> templates(CancellationToken token);
    // The plugin owning the template's App and that App, for a template `plugin` registered;
    // DatabaseError (code 1) when a required plugin or the App cannot be used now.
    std::pair<QString, PluginApp> resolveTemplate(const PluginTemplate& pluginTemplate, const QString& plugin);
    ActorTask<PluginAppCreation> createTemplate(QString plugin, QString templateID, bool includeSamples,
                                                std::optional<PluginInspectorValues> configuration, QString destination,
                                                std::shared_ptr<PluginWritePolicy> policy, bool approved,
                                                CancellationToken token);
    ActorTask<PluginAppCreation> createApp(QString plugin, QString app, QString destination,
                                           std::shared_ptr<PluginWritePolicy> policy, bool approved,
                                           CancellationToken token);
    // An upgrade plan, or with `adoptingVersion` an adoption plan.
    ActorTask<PluginAppUpgradePlan> appUpgradePlan(QString plugin, QString app, std::optional<std::int64_t> adoptingVersion,
                                                   std::shared_ptr<PluginDatabase> database, CancellationToken token);
    ActorTask<PluginAppUpgradeResult> upgradeApp(PluginAppUpgradePlan plan, std::shared_ptr<PluginDatabase> database,
                                                 bool approved, std::shared_ptr<SnapshotService> snapshots,
                                                 SnapshotService::Progress progress, CancellationToken token);
    // Runs one creation under a lease kept in `appCreations` for exactly the service call.
    ActorTask<PluginAppCreation> createWithLease(PluginApp app, QString appOwner, QString destination,
                                                 std::shared_ptr<PluginWritePolicy> policy,
                                                 QList<PluginTemplateSeed> seeds, QString operation,
                                                 CancellationToken token);
    // The service new App databases are built by.
    std::shared_ptr<PluginAppService> appService;

    // MARK: Workspaces and inspectors

    // The inspectors of every runnable plugin (its registration error not consulted), sorted by
    // plugin id "/" inspector id; discovers first when no discovery has run.
    ActorTask<QList<InstalledInspector>> inspectors(CancellationToken token);
    // The workspaces of listable plugins whose tables all exist in `database`, checked one at a
    // time (at most 16 candidates), sorted like the inspectors.
    ActorTask<QList<InstalledWorkspace>> matchingWorkspaces(std::shared_ptr<PluginDatabase> database,
                                                            CancellationToken token);
    // Runs the inspector of one page of a workspace that still applies to `database`.
    ActorTask<PluginInspection> inspectWorkspace(QString plugin, QString workspace, QString page,
                                                 PluginInspectorValues fields, std::shared_ptr<PluginDatabase> database,
                                                 PluginRuntime::JobEventHandler event, CancellationToken token);
    // Runs one inspector with checked fields and read-only access (no database without a read
    // permission) and gives its checked result.
    ActorTask<PluginInspection> inspectPage(QString plugin, QString inspector, PluginInspectorValues fields,
                                            std::shared_ptr<PluginDatabase> database,
                                            PluginRuntime::JobEventHandler event, CancellationToken token);
    // The table of an inspector that returns one; tabs and pages are refused.
    ActorTask<PluginQueryResult> inspect(QString plugin, QString inspector, PluginInspectorValues fields,
                                         std::shared_ptr<PluginDatabase> database, CancellationToken token);

    // MARK: Plugin imports

    // The importers of every listable plugin, by plugin id, in registration order (an empty list
    // too); discovers first when no discovery has run.
    ActorTask<QMap<QString, QList<PluginImporter>>> importers(CancellationToken token);
    // Reads `file` for the plugin's importer (or stages it whole for a native one), checks `table`
    // as the destination and keeps the preview for commitImport, expiring the plugin's earlier
    // previews. `progress` receives the rows staged so far of a native import, from any thread.
    ActorTask<PluginImportPreview> prepareImport(QString plugin, QString importer, QString file, QString table,
                                                 std::shared_ptr<PluginDatabase> database,
                                                 std::function<void(std::int64_t)> progress, CancellationToken token);
    // Inserts the kept preview's rows with the source columns mapped onto destination columns; the
    // preview is consumed by any approved commit.
    ActorTask<std::int64_t> commitImport(QUuid id, QList<std::optional<QString>> mapping, bool approved,
                                         std::shared_ptr<SnapshotService> snapshots,
                                         std::function<void(std::int64_t)> progress, CancellationToken token);
    // Forgets a kept preview and revokes its lease; unknown ids are ignored.
    void discardImport(const QUuid& id);
    // Drops every kept preview of `plugin`, revoking its lease.
    void purgeImportDrafts(const QString& plugin);

    // MARK: Plugin exports

    // The exporters of every listable plugin, by plugin id, in registration order (an empty list
    // for a plugin without any); discovers first when no discovery has run.
    ActorTask<QMap<QString, QList<PluginExporter>>> exporters(CancellationToken token);
    // Reads the table's first rows and makes the preview: the plugin's text, or the host's encoding
    // of those rows for a native exporter. Keeps it as a draft under the preview's id with a lease
    // of its own, after dropping the plugin's earlier drafts.
    ActorTask<PluginExportPreview> prepareExport(QString plugin, QString exporter, QString table,
                                                 std::shared_ptr<PluginDatabase> database, CancellationToken token);
    // Consumes the draft `id` and publishes its file at `destination` through the database host:
    // the previewed text, or every row of the table for a native exporter. Returns the rows written.
    ActorTask<std::int64_t> saveExport(QUuid id, QString destination, bool approved, PluginExportReplace replace,
                                       std::function<void(std::int64_t)> progress, CancellationToken token);
    // Forgets the draft `id` and revokes its lease; unknown ids are ignored.
    void discardExport(const QUuid& id);

    // MARK: Automation choices and edit history

    // The jobs an automation rule may run, each pinned to its plugin's package digest.
    ActorTask<QList<PluginAutomationChoice>> automationChoices(CancellationToken token);
    // Confirms that a stored step still names the same job of the same approved package, that
    // its fields still fit and that the session and the plugin's access still hold.
    ActorTask<InstalledJob> validateAutomationStep(PluginAutomationStep step, std::shared_ptr<PluginDatabase> database,
                                                   CancellationToken token);
    // A lease on the recovery snapshot recorded with history entry `id`.
    ActorTask<std::shared_ptr<SnapshotLease>> openMutationRecovery(QUuid id, std::shared_ptr<SnapshotService> snapshots,
                                                                   CancellationToken token);

    // The plugin list: the entries' rows and the failure rows, by name.
    QList<InstalledPlugin> pluginList() const;

    // The revision bump, whole, in one turn.
    void bump();
    // Sends the current revision to every subscriber.
    void notify();
    void revokeJobs();
    void revokeImports();
    void revokeExports();
    void revokeAppCreations();

    // The approvals file.
    QMap<QString, PluginApproval> readApprovals() const;
    // Writes the approvals with the plugin's member set; returns what was written.
    QMap<QString, PluginApproval> writeApproval(const QString& plugin, const PluginApproval& approval) const;

    // Fixed at construction.
    PluginManager& owner;
    const QString bundledRoot;
    const QString userRoot;
    const QString statePath;
    // The plugin edit history beside the approvals ("PluginHistory", links resolved); none
    // without an approvals file.
    const std::shared_ptr<PluginHistoryDatabase> historyStore;
    const QString storageRoot;
    const QStringList trustedIDs;
    const std::shared_ptr<PluginRunner> runner;
    PluginStorage storage;
    // Saves the kept command outputs that protect no database file; made (with its thread) by the
    // first such save, on the manager's thread.
    std::optional<PluginCommandFile> commandFile;

    // State, in the order of its description.
    std::map<QString, Entry> entries;
    QList<InstalledPlugin> failures;
    QMap<QString, PluginApproval> approvals;
    std::map<QString, Run> tasks;
    std::map<QUuid, std::shared_ptr<PluginReadLifetime>> appCreations;
    std::map<QString, CommandOutput> commandOutputs;
    std::set<QString> jobPreparations;
    std::map<QUuid, RecordRead> recordReads;
    std::map<QUuid, JobDraft> jobDrafts;
    std::map<QUuid, std::shared_ptr<PluginReadLifetime>> jobLeases;
    std::int64_t generation = 0;
    std::map<QUuid, ExportDraft> exportDrafts;
    std::map<QUuid, std::shared_ptr<PluginReadLifetime>> exportLeases;
    std::map<QUuid, ImportDraft> importDrafts;
    std::map<QUuid, std::shared_ptr<PluginReadLifetime>> importLeases;
    std::map<QUuid, InstallDraft> installations;
    bool discovered = false;
    std::map<QUuid, std::shared_ptr<PluginChangeSubscription::State>> observers;
    std::map<QUuid, std::shared_ptr<PluginAutomationSubscription::State>> automationObservers;

private:
    // Answers one database call of a run: authorized, routed, authorized again. (Clang 14 cannot
    // emit the function sanitizer's prologue for a coroutine that is not a member function.)
    __attribute__((no_sanitize("function"))) static ActorTask<PluginQueryResult> databaseCall(std::shared_ptr<ActorMailbox> mailbox, Core* core,
                                                     QString plugin, std::int64_t revision, PluginRunScope scope,
                                                     bool storageAvailable, CancellationToken run,
                                                     PluginDatabaseCall call, double deadline);
    __attribute__((no_sanitize("function"))) static ActorTask<void> validateJob(std::shared_ptr<ActorMailbox> mailbox, Core* core, QString plugin,
                                       std::int64_t revision, std::shared_ptr<PluginDatabase> database,
                                       CancellationToken run);
    // Starts the run of `request` with the flags and handlers of `scope`.
    QFuture<PluginReply> startRun(const QString& plugin, PluginRequest request, const PluginRunScope& scope,
                                  const CancellationToken& run);
    void validateRegistrations(const Entry& entry, const PluginReply& reply) const;

    // A package discovery read, and whether it is a bundled one whose id is trusted.
    struct DiscoveredPackage {
        PluginPackage package;
        bool reservedBuiltIn = false;
    };
    // Reads the packages of the bundled root and then of the user root, each in name order; a
    // package that cannot be read becomes a failure row instead.
    std::vector<DiscoveredPackage> readPackages(const CancellationToken& token);
    // Makes one entry per plugin id of `candidates`: trusted, isolated (when `isolation` is
    // available) or refused with its registration error, and enabled as its approval says.
    void registerPackages(const std::vector<DiscoveredPackage>& candidates, bool isolation);

    std::shared_ptr<ActorMailbox> mailbox_;
    // Last: destroyed first, so no job runs while the state goes.
    std::unique_ptr<SerialExecutor> executor_;
};

// Sentences of the plugin manager.
namespace pluginManagerMessages {
inline constexpr char approvalFileTooLarge[] = "Plugin approval file exceeds its size limit.";
// Said of anything but a regular file in the approvals file's place, a symbolic link included.
inline constexpr char approvalFileNotRegular[] = "Plugin approval file must be a regular file.";
inline constexpr char cannotReadDirectory[] = "Cannot read plugin directory.";
inline constexpr char discoveryLimit[] = "Plugin discovery reached its directory/package limit.";
inline constexpr char duplicateID[] = "Duplicate plugin ID. Remove the duplicate packages before enabling.";
inline constexpr char needsIsolation[] = "This package needs the signed isolated helper and a nonreserved plugin ID.";
inline constexpr char chooseFolder[] = "Choose a .orvik-plugin folder, not a link.";
inline constexpr char reviewFirst[] = "Review and approve this package first.";
inline constexpr char installLinks[] = "Plugin install directory cannot contain symbolic links.";
inline constexpr char knownOrReserved[] = "A plugin with this identifier is already known or reserved.";
inline constexpr char alreadyInstalled[] = "A package with this ID is already installed. Existing files are never replaced.";
inline constexpr char notInstalled[] = "Plugin is not installed.";
inline constexpr char notEligible[] = "This package is not eligible for execution.";
inline constexpr char needsConsent[] = "Approve the plugin's requested permissions before enabling it.";
inline constexpr char disabled[] = "Plugin is disabled.";
inline constexpr char alreadyRunning[] = "This plugin is already running.";
inline constexpr char accessRevoked[] = "Plugin access was revoked.";
inline constexpr char missingEvents[] = "Missing database.events permission or session.";
inline constexpr char missingStorage[] = "Missing storage permission or command context.";
inline constexpr char noDatabase[] = "No database session is available.";
inline constexpr char noRunner[] = "The plugin runner is not available.";
} // namespace pluginManagerMessages

// The registration checks, in their order.
namespace pluginRegistrationMessages {
inline constexpr char commands[] = "Invalid plugin command list.";
inline constexpr char jobs[] = "Invalid job registrations or missing read permission.";
inline constexpr char jobModes[] = "Write jobs require database.write permission and snapshotBeforeRun:true.";
inline constexpr char previewers[] = "Invalid previewer registration or missing selection.read permission.";
inline constexpr char inspectors[] = "Invalid inspector registration count or duplicate ID.";
inline constexpr char apps[] = "Invalid app registrations or missing database.write permission.";
inline constexpr char workspaces[] = "Invalid workspace count/IDs or missing schema.read permission.";
inline constexpr char recordForms[] = "Record forms require read, schema and write permissions.";
inline constexpr char templates[] = "Invalid or duplicate templates.";
inline constexpr char tableActions[] = "Invalid table action registration.";
inline constexpr char databaseActions[] = "Invalid database action registration or missing read permission.";
inline constexpr char importers[] = "Invalid importer or missing file.readSelected/database.write permission.";
inline constexpr char nativeImporter[] = "Unsupported native importer.";
inline constexpr char exporters[] = "Invalid exporter or missing read/save permission.";
inline constexpr char nativeExporter[] = "Unsupported native exporter.";
inline constexpr char writeActions[] = "Write actions require database.write permission.";
} // namespace pluginRegistrationMessages

} // namespace orvik
