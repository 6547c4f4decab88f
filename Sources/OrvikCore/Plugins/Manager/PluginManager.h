#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Host/PluginExportFile.h"
#include "OrvikCore/Plugins/Package/PluginAppCreation.h"
#include "OrvikCore/Plugins/Package/PluginAutomation.h"
#include "OrvikCore/Plugins/Package/PluginAutomationTrigger.h"
#include "OrvikCore/Plugins/Package/PluginCapabilities.h"
#include "OrvikCore/Plugins/Package/PluginExporter.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Package/PluginImporter.h"
#include "OrvikCore/Plugins/Package/PluginInspection.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginJobEvents.h"
#include "OrvikCore/Plugins/Package/PluginPackage.h"
#include "OrvikCore/Plugins/Package/PluginPreview.h"
#include "OrvikCore/Plugins/Package/PluginRecordForm.h"
#include "OrvikCore/Plugins/Package/PluginTemplate.h"
#include "OrvikCore/Plugins/Package/PluginWorkspace.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvik {

class PluginAppService;
class PluginDatabase;
class PluginRunner;
class PluginStreaming;
class PluginWritePolicy;
class SnapshotLease;
class SnapshotService;
struct SnapshotProgress;

// A subscription to the plugin manager's permission revisions (`PluginManager::changes()`). It
// keeps only the newest revision its subscriber has not taken yet: the one in force when it was
// made, then each new one. Await `next()` with `on(context, ...)` to be resumed on the
// subscriber's own thread. Dropping it ends the subscription: the manager forgets it on its next
// turn.
class PluginChangeSubscription {
public:
    ~PluginChangeSubscription();
    PluginChangeSubscription(const PluginChangeSubscription&) = delete;
    PluginChangeSubscription& operator=(const PluginChangeSubscription&) = delete;

    // The newest revision not yet taken, at once when there is one, otherwise the next that comes.
    // A second call while one is waiting replaces the first, which is cancelled.
    QFuture<std::int64_t> next();
    // The newest revision not yet taken, if any; never waits.
    std::optional<std::int64_t> take();

    // What the manager shares with the subscriber; any thread may send.
    struct State {
        std::mutex lock;
        std::optional<std::int64_t> unread;
        std::unique_ptr<QPromise<std::int64_t>> waiter;

        void send(std::int64_t revision);
    };

private:
    friend class PluginManager;
    PluginChangeSubscription(std::shared_ptr<State> state, std::function<void()> drop)
        : state_(std::move(state)), drop_(std::move(drop)) {}

    std::shared_ptr<State> state_;
    std::function<void()> drop_;
};

// A subscription to the manager's automation events (`PluginManager::automationEvents()`): every
// event announced after the manager's next turn, whatever its database, of which it keeps the 32
// newest its subscriber has not taken (the oldest is dropped). Dropping it ends the subscription:
// the manager forgets it on its next turn.
class PluginAutomationSubscription {
public:
    static constexpr std::size_t bufferLimit = 32;

    ~PluginAutomationSubscription();
    PluginAutomationSubscription(const PluginAutomationSubscription&) = delete;
    PluginAutomationSubscription& operator=(const PluginAutomationSubscription&) = delete;

    // The oldest event not yet taken, at once when there is one, otherwise the next that comes.
    // A second call while one is waiting replaces the first, which is cancelled.
    QFuture<PluginAutomationEvent> next();
    // The oldest event not yet taken, if any; never waits.
    std::optional<PluginAutomationEvent> take();

    // What the manager shares with the subscriber; any thread may offer.
    struct State {
        std::mutex lock;
        std::deque<PluginAutomationEvent> unread;
        std::unique_ptr<QPromise<PluginAutomationEvent>> waiter;

        void offer(PluginAutomationEvent event);
    };

private:
    friend class PluginManager;
    PluginAutomationSubscription(std::shared_ptr<State> state, std::function<void()> drop)
        : state_(std::move(state)), drop_(std::move(drop)) {}

    std::shared_ptr<State> state_;
    std::function<void()> drop_;
};

// The services of the process a plugin manager works through, made once by the program and handed
// to its manager.
struct PluginManagerServices {
    // The staging root of materialization results and native imports.
    std::shared_ptr<PluginStreaming> streaming;
    // The service new App databases are built by.
    std::shared_ptr<PluginAppService> apps;
};

// The one plugin host of the process: it finds packages in the built-in and user roots, classes
// each as trusted, isolated or blocked, enables a plugin only with consent bound to its exact
// package digest, runs it once to learn what it offers, and is the only road from any plugin run
// to the runner, every database call of a run authorized again against the permission revision.
//
// An actor: its state lives on its own executor and its operations are coroutines there; a run
// it waits for does not hold the executor, so it answers the run's database calls meanwhile.
// `generation()`, `changed` and the PluginChangeSubscription subscriptions follow the permission revision.
// A call that needs a database and is given none fails with "No database session is available."
// once its own refusals have passed and before it waits on anything.
class PluginManager : public QObject {
    Q_OBJECT
public:
    // One entry of the approvals file.
    using Approval = PluginApproval;

    // The reserved identifiers of the built-in plugins.
    static const QStringList& reservedIdentifiers();
    // The approvals file never exceeds this size.
    static constexpr std::int64_t approvalFileLimit = 65536;

    // A manager without plugin roots, runner or services: it knows no plugin and runs none (for
    // windows that are shown without the plugin platform).
    PluginManager();
    // The manager over the folder of built-in packages, the folder of user packages and the
    // approvals file (whose folder also holds "PluginStorage" and "PluginHistory"), running
    // plugins through `runner`, staging and building App databases through `services`. Touches
    // no file.
    PluginManager(QString bundledRoot, QString userRoot, QString statePath, std::shared_ptr<PluginRunner> runner,
                  PluginManagerServices services);
    ~PluginManager() override;
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // The runner every run of this manager goes through; none for a manager without one.
    const std::shared_ptr<PluginRunner>& runner() const noexcept;

    // The permission revision last announced: grows by one at every discovery and every enabling
    // or disabling of a plugin; `changed` carries each announced number.
    virtual std::int64_t generation() const { return announced_.load(); }

    // A new subscription to the permission revisions; does not wait.
    std::unique_ptr<PluginChangeSubscription> changes();

    // The current revision, for the contexts the command palette shares with a run.
    QFuture<std::int64_t> contextRevision();
    // The plugin list as it stands; never discovers.
    QFuture<QList<InstalledPlugin>> installed();

    // Reads the approvals and both roots again and loads the registrations of every enabled
    // plugin. Revokes everything pending.
    QFuture<QList<InstalledPlugin>> discover(CancellationToken token = {});

    // Reads the package folder `folder` and keeps it for review (replacing an earlier review).
    QFuture<PluginInstallReview> reviewInstallation(QString folder);
    QFuture<void> discardInstallation(QUuid review);
    // Copies the reviewed package into the user root, never replacing anything, and discovers.
    QFuture<QList<InstalledPlugin>> install(QUuid review, bool approved, CancellationToken token = {});
    // Records the user's decision for the plugin's exact package and, when enabling, loads its
    // registrations. Revokes everything pending.
    QFuture<QList<InstalledPlugin>> setEnabled(QString plugin, bool enabled, bool consent,
                                               CancellationToken token = {});

    // The previewers of enabled, trusted or isolated plugins, sorted by id.
    virtual QFuture<QList<InstalledPreviewer>> cellPreviewers();
    // Runs one previewer once on a complete value.
    virtual QFuture<PluginOutput> preview(const QString& plugin, const QString& previewer,
                                          const PluginPreviewInput& input, CancellationToken token = {});
    // Whether the plugin may write to the clipboard. No side effects.
    virtual QFuture<bool> mayCopy(const QString& plugin);

    // A new subscription to the automation events; does not wait.
    std::unique_ptr<PluginAutomationSubscription> automationEvents();

    // MARK: Commands and their outputs

    // Log events of a command run, each awaited before the run reads on.
    using CommandLog = std::function<QFuture<void>(const PluginJobEvent&)>;
    // Runs the command `command` of `plugin` with the inputs the window shares (guarded first) and
    // the window's database, if any. A plugin that writes runs only when `writeApproved` and, with
    // a database, only while the window's writes are on. Without `log`, log events are ignored.
    // A plugin with "file.writeSelected" has the output kept: its `publicationID` names it to
    // saveCommandOutput until the plugin's next run, a discard or a revision change.
    QFuture<PluginOutput> run(QString plugin, QString command, PluginContext context,
                              std::shared_ptr<PluginDatabase> database, bool writeApproved, CommandLog log = {},
                              CancellationToken token = {});
    // Forgets the plugin's kept output: any, or only the one named `outputID`. Never fails.
    QFuture<void> discardCommandOutput(QString plugin, std::optional<QUuid> outputID = std::nullopt);
    // Writes the kept output `outputID` to a new file at `destination` (at most 64 KiB; an existing
    // file is never replaced). The output stays kept and can be saved again.
    QFuture<void> saveCommandOutput(QString plugin, QUuid outputID, QString destination, CancellationToken token = {});

    // MARK: Table and database actions

    // The table actions (both modes) of every enabled, trusted or isolated plugin whose
    // registration and last command run recorded no error, by plugin id, in registration order;
    // discovers first when no discovery has run yet.
    QFuture<QMap<QString, QList<PluginCommand>>> tableActions(CancellationToken token = {});
    // The same for database actions.
    QFuture<QMap<QString, QList<PluginCommand>>> databaseActions(CancellationToken token = {});
    // Runs a read-mode table action on `table`. Its database calls hold at most "database.read" and
    // "schema.read"; a write-mode action is refused (it is prepared for review instead).
    QFuture<PluginOutput> runTableAction(QString plugin, QString action, QString table,
                                         std::shared_ptr<PluginDatabase> database, CancellationToken token = {});
    // Runs a read-mode database action on `database`, with the same read-only access.
    QFuture<PluginOutput> runDatabaseAction(QString plugin, QString action, std::shared_ptr<PluginDatabase> database,
                                            CancellationToken token = {});

    // MARK: Jobs, write jobs and write actions

    // Called with each job event a run sends, from any thread; the run waits for its answer.
    using JobEventHandler = std::function<QFuture<void>(const PluginJobEvent&)>;

    // The jobs that may run now (enabled, eligible plugins without a registration error), sorted
    // by plugin id "/" job id. Discovers first when no discovery has run.
    QFuture<QList<InstalledJob>> jobs(CancellationToken token = {});
    // Runs a read job once (from `workspace`, when given) and returns its result; announces
    // "jobCompleted" with "<plugin>/<job>" and `automationOrigin`.
    QFuture<PluginJobResult> runJob(QString plugin, QString job, std::shared_ptr<PluginDatabase> database,
                                    std::optional<QString> workspace, PluginInspectorValues fields,
                                    std::optional<QUuid> automationOrigin, JobEventHandler event,
                                    CancellationToken token = {});
    // Runs a write job read-only and returns its change plan, kept for commitJob or discardJob;
    // the plugin's earlier plan expires. `stagingProgress` receives the rows a materialization has
    // staged so far, from any thread.
    QFuture<PluginJobPlan> prepareWriteJob(QString plugin, QString job, std::shared_ptr<PluginDatabase> database,
                                           std::optional<QString> workspace, PluginInspectorValues fields,
                                           std::function<void(std::int64_t)> stagingProgress, JobEventHandler event,
                                           CancellationToken token = {});
    // Runs a write-mode table action (given `table`) or database action read-only and returns its
    // change plan, kept like a write job's; a table action's plan may write that table only.
    QFuture<PluginJobPlan> prepareWriteAction(QString plugin, QString action, std::optional<QString> table,
                                              std::shared_ptr<PluginDatabase> database, CancellationToken token = {});

    // MARK: Plan review and record forms

    // Commits a reviewed plan once the user has confirmed it (`approved`): the plan is consumed
    // whatever happens next, and the database host writes it behind a recovery snapshot taken
    // into `snapshots`. A committed record insertion announces `inserted`, a committed write job
    // `jobCompleted`, with `automationOrigin`. `rowProgress` and `progress` may run on any thread.
    QFuture<PluginJobCommit> commitJob(QUuid id, bool approved, std::shared_ptr<SnapshotService> snapshots,
                                       std::optional<QUuid> automationOrigin = std::nullopt,
                                       std::function<void(std::int64_t)> rowProgress = {},
                                       std::function<void(const SnapshotProgress&)> progress = {},
                                       CancellationToken token = {});
    // Drops a plan waiting for review and revokes its lease; unknown ids are ignored.
    QFuture<void> discardJob(QUuid id);
    // Checks that a record form of the plugin's workspace still fits its table and reads its first
    // 50 rows; the read is kept (replacing the plugin's earlier one) for later changes.
    QFuture<PluginRecordSet> loadRecordForm(QString plugin, QString workspace, QString form,
                                            std::shared_ptr<PluginDatabase> database, CancellationToken token = {});
    // Forgets a kept read; unknown ids are ignored.
    QFuture<void> discardRecordForm(QUuid id);
    // Turns an insertion (no `row`), or an update or deletion of loaded row `row`, into a
    // one-statement plan kept for review and committed by commitJob.
    QFuture<PluginJobPlan> prepareRecordChange(QUuid read, std::optional<qsizetype> row, QString operation,
                                               PluginInspectorValues values, QSet<QString> nulls,
                                               CancellationToken token = {});

    // MARK: Apps, templates and app upgrades

    // The App definitions of the usable plugins whose last command run did not fail, sorted by
    // plugin id "/" App id. Discovers first when no discovery has run.
    QFuture<QList<InstalledApp>> apps(CancellationToken token = {});
    // The templates of the same plugins, sorted by plugin id "/" template id; one that cannot be
    // used now is listed with the reason as its `dependencyError`.
    QFuture<QList<InstalledTemplate>> templates(CancellationToken token = {});
    // Builds a new database at `destination` from the plugin's template: its App's migrations,
    // then the rows of `configuration` (the fields' initial values when absent) and, with
    // `includeSamples`, the sample rows. Never replaces a file; needs `policy` unlocked. The
    // creation's warning, if any, comes with the success.
    QFuture<PluginAppCreation> createTemplate(QString plugin, QString templateID, bool includeSamples,
                                              std::optional<PluginInspectorValues> configuration,
                                              QString destination, std::shared_ptr<PluginWritePolicy> policy,
                                              bool approved, CancellationToken token = {});
    // Builds a new database at `destination` carrying the plugin's App. Never replaces a file.
    QFuture<PluginAppCreation> createApp(QString plugin, QString app, QString destination,
                                         std::shared_ptr<PluginWritePolicy> policy, bool approved,
                                         CancellationToken token = {});
    // Plans the upgrade of the open App database to the plugin's current definition.
    QFuture<PluginAppUpgradePlan> appUpgradePlan(QString plugin, QString app, std::shared_ptr<PluginDatabase> database,
                                                 CancellationToken token = {});
    // Plans the adoption of the open database, whose schema must be the App's at `version`.
    QFuture<PluginAppUpgradePlan> appAdoptionPlan(QString plugin, QString app, std::int64_t version,
                                                  std::shared_ptr<PluginDatabase> database, CancellationToken token = {});
    // Applies a reviewed plan once confirmed (`approved`) while its App definition is still the
    // registered one: a recovery snapshot into `snapshots`, then the migrations (or the adoption)
    // in one transaction. `progress` may run on any thread.
    QFuture<PluginAppUpgradeResult> upgradeApp(PluginAppUpgradePlan plan, std::shared_ptr<PluginDatabase> database,
                                               bool approved, std::shared_ptr<SnapshotService> snapshots,
                                               std::function<void(const SnapshotProgress&)> progress = {},
                                               CancellationToken token = {});

    // MARK: Workspaces and inspectors

    // The inspectors of every enabled, trusted or isolated plugin (also of one whose registration
    // recorded an error), sorted by plugin id "/" inspector id. Discovers first when no discovery
    // has run.
    QFuture<QList<InstalledInspector>> inspectors(CancellationToken token = {});
    // The workspaces of usable plugins whose last command run did not fail and whose tables all
    // exist in `database`, sorted like the inspectors, each with every inspector of its plugin and
    // the registered jobs it names. More than 16 such workspaces are refused before the database
    // is read.
    QFuture<QList<InstalledWorkspace>> matchingWorkspaces(std::shared_ptr<PluginDatabase> database,
                                                          CancellationToken token = {});
    // Runs the inspector of page `page` of `workspace` once the workspace still applies to
    // `database`. `event` receives the run's progress and log events, from any thread.
    QFuture<PluginInspection> inspectWorkspace(QString plugin, QString workspace, QString page,
                                               PluginInspectorValues fields, std::shared_ptr<PluginDatabase> database,
                                               JobEventHandler event = {}, CancellationToken token = {});
    // Runs one inspector with checked field values and gives its checked result. Its database
    // calls hold at most "database.read" and "schema.read"; a plugin holding neither runs without
    // a database.
    QFuture<PluginInspection> inspectPage(QString plugin, QString inspector, PluginInspectorValues fields,
                                          std::shared_ptr<PluginDatabase> database = nullptr,
                                          JobEventHandler event = {}, CancellationToken token = {});
    // The result table of an inspector that returns one (its metrics and chart dropped); an
    // inspector returning tabs or a page is refused.
    QFuture<PluginQueryResult> inspect(QString plugin, QString inspector, PluginInspectorValues fields,
                                       std::shared_ptr<PluginDatabase> database = nullptr,
                                       CancellationToken token = {});

    // MARK: Plugin imports

    // The importers of every enabled, trusted or isolated plugin whose registration and last
    // command run recorded no error, by plugin id, in registration order; discovers first when no
    // discovery has run.
    QFuture<QMap<QString, QList<PluginImporter>>> importers(CancellationToken token = {});
    // Prepares the import of `file` into `table` with the plugin's importer `importer` and returns
    // its preview, kept for commitImport or discardImport; the plugin's earlier previews expire. A
    // plugin importer parses a small UTF-8 file into at most 20 rows; a native one ("csv",
    // "typed-jsonl") has the whole file staged and previews its first rows, `progress` receiving
    // the rows staged so far from any thread.
    QFuture<PluginImportPreview> prepareImport(QString plugin, QString importer, QString file, QString table,
                                               std::shared_ptr<PluginDatabase> database,
                                               std::function<void(std::int64_t)> progress = {},
                                               CancellationToken token = {});
    // Writes a reviewed preview once the user has confirmed it (`approved`), each source column
    // going to the destination column `mapping` names for it (none: skipped). The preview is
    // consumed whatever happens next. A native import is written behind a recovery snapshot taken
    // into `snapshots`, `progress` receiving the rows written so far from any thread. Returns the
    // number of rows inserted and announces `imported` for the table.
    QFuture<std::int64_t> commitImport(QUuid id, QList<std::optional<QString>> mapping, bool approved,
                                       std::shared_ptr<SnapshotService> snapshots,
                                       std::function<void(std::int64_t)> progress = {}, CancellationToken token = {});
    // Forgets a kept preview and revokes its lease; unknown ids are ignored.
    QFuture<void> discardImport(QUuid id);

    // MARK: Plugin exports

    // The exporters of every enabled, trusted or isolated plugin whose registration and last
    // command run recorded no error, by plugin id, in registration order; discovers first when no
    // discovery has run.
    QFuture<QMap<QString, QList<PluginExporter>>> exporters(CancellationToken token = {});
    // Previews the export of `table` with the plugin's exporter: the first 20 rows and the text
    // they give. The preview is kept for saveExport until it is saved or discarded, the plugin
    // prepares another or the revision changes.
    QFuture<PluginExportPreview> prepareExport(QString plugin, QString exporter, QString table,
                                               std::shared_ptr<PluginDatabase> database, CancellationToken token = {});
    // Saves a kept preview once the user has approved `destination`: the preview is consumed
    // whatever happens next. `replace` names the existing file at `destination` whose replacement
    // the user confirmed in the save panel; no other file is ever replaced: not one that appeared
    // after the panel closed, nor one swapped in for the confirmed file. A plugin exporter's text is
    // written as previewed; a native exporter writes every row of the table, `progress` receiving
    // the rows written so far from any thread. The file never lands on the database or its
    // companions, nor in the application's data folder, and is published whole or not at all. Returns the number of rows exported.
    QFuture<std::int64_t> saveExport(QUuid preview, QString destination, bool approved, PluginExportReplace replace,
                                     std::function<void(std::int64_t)> progress = {}, CancellationToken token = {});
    // Forgets a kept preview; unknown ids are ignored.
    QFuture<void> discardExport(QUuid preview);

    // MARK: Automation choices and edit history

    // The jobs an automation rule may run (those of jobs()), each with the package digest of its
    // plugin.
    QFuture<QList<PluginAutomationChoice>> automationChoices(CancellationToken token = {});
    // Before a rule runs a stored step: the step's plugin must be usable at the same package
    // digest with the job still registered, the stored fields must fit the job, the session must
    // be the same open file and the plugin's access unchanged meanwhile. Gives the job to run.
    QFuture<InstalledJob> validateAutomationStep(PluginAutomationStep step, std::shared_ptr<PluginDatabase> database,
                                                 CancellationToken token = {});
    // At most 50 history entries (of the file at `source` only, when given) older than `before`,
    // newest first, each with its sequence; none without a history store. Reads the history
    // file on the calling thread.
    QList<PluginHistoryEntry> mutationHistory(const std::optional<QString>& source,
                                              std::optional<std::int64_t> before = std::nullopt) const;
    // Whether the file now at the entry's path is the file that was written (same file system,
    // file number and creation time). False when the entry has no identity or the file none.
    bool mutationSourceMatches(const PluginHistoryEntry& entry) const;
    // A lease on the recovery snapshot recorded with the history entry `id`, opened in `snapshots`.
    QFuture<std::shared_ptr<SnapshotLease>> openMutationRecovery(QUuid id, std::shared_ptr<SnapshotService> snapshots,
                                                                 CancellationToken token = {});

    class Core;

Q_SIGNALS:
    void changed(std::int64_t generation);

private:
    friend struct PluginManagerTestAccess;

    void announce(std::int64_t revision);

    std::atomic<std::int64_t> announced_ = 0;
    std::shared_ptr<Core> core_;
};

} // namespace orvik
