// Jobs, write-job plans and write actions: the runs whose code may read the database, and the
// change plans they leave for review.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

namespace {

namespace jobMessages {
inline constexpr char jobUnavailable[] = "This job is unavailable or disabled.";
inline constexpr char missingResult[] = "Missing job result.";
inline constexpr char noWriteResult[] = "Job returned no result.";
inline constexpr char needsReview[] = "Write jobs require review and confirmation.";
inline constexpr char readOnlyResult[] = "Invalid read-only job result.";
inline constexpr char notInWorkspace[] = "This job is not registered for the workspace.";
inline constexpr char workspaceMismatch[] = "The database no longer matches this workspace.";
inline constexpr char writeJobUnavailable[] = "Write job unavailable or missing permission.";
inline constexpr char alreadyPreparingJob[] = "This plugin is already preparing a job.";
inline constexpr char noChangePlan[] = "Job returned no change plan.";
inline constexpr char materializationRequirements[] =
    "Materialization requires this plugin's registered App and database.read, schema.read and database.write permissions.";
inline constexpr char writeActionUnavailable[] = "Write action unavailable or missing permission.";
inline constexpr char invalidTable[] = "Invalid selected table or missing permission.";
inline constexpr char alreadyPreparingReview[] = "An operation is already preparing a review.";
inline constexpr char missingActionPlan[] = "Missing action change plan.";
} // namespace jobMessages

// A selected table name a write action may be given: UTF-8 bytes.
constexpr qsizetype tableNameBytes = 512;


const QString writePermission = QStringLiteral("database.write");

// Searches from the front, so the first of several items with one id wins, and null means none has
// it. The pointer leads into `items` itself, so callers must not use it after a wait during which
// the list may be replaced.
template <class Item>
const Item* firstWithID(const QList<Item>& items, const QString& id) {
    const auto found = std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.id == id; });
    return found == items.end() ? nullptr : &*found;
}

// Looks at the manifest alone, so callers first get the entry through usable() or runnable().
bool mayWrite(const PluginManager::Core::Entry& entry) {
    return entry.package.manifest.permissions.contains(writePermission);
}

// A job's code and a write action's code read the database, its schema and its change events:
// never write, never plugin storage.
QSet<QString> readPermissions(const PluginManager::Core::Entry& entry) {
    // A write job gets the same set as a read job: its changes come back in the reply, as
    // statements or as a materialization to stage, and are not made by the run.
    return PluginManager::Core::grantedAmong(entry, {"database.read", "schema.read", "database.events"});
}

// A plan of reviewed statements under a new lifetime and id.
PluginJobPlan statementPlan(PluginJobResult result, QList<PluginMutation> statements,
                            std::optional<QString> allowedTable = std::nullopt) {
    PluginJobPlan plan;
    // Callers get this id back with the plan and settle the plan by passing it to commitJob or
    // discardJob.
    plan.id = QUuid::createUuid();
    plan.result = std::move(result);
    plan.statements = std::move(statements);
    plan.allowedTable = std::move(allowedTable);
    return plan;
}

} // namespace

// Waits for discovery first, then lists the jobs of the plugins that usable() accepts. A plugin
// that is turned down is skipped without an error, so an empty list is a normal answer.
ActorTask<QList<InstalledJob>> PluginManager::Core::jobs(CancellationToken token) {
    co_await discoverOnce(token);
    resumed(u"discover");
    QList<InstalledJob> listed;
    // There is no co_await from here to the return, so no other coroutine of the core can change
    // `entries` while the loop walks over it.
    for (const auto& [id, entry] : entries) {
        if (!usable(id))
            continue;
        for (const PluginJob& job : entry.jobs)
            listed.append(InstalledJob{entry.package.manifest.id, entry.package.manifest.name, job});
    }
    // By the joined text, not the pair: "a.b-c/x" sorts before "a.b/x".
    std::stable_sort(listed.begin(), listed.end(),
                     [](const InstalledJob& a, const InstalledJob& b) { return a.id() < b.id(); });
    co_return listed;
}

// The run shared by runJob and prepareWriteJob. It does not look at the job's mode, which both
// callers check themselves. Access is authorized again after each wait, because the plugin may
// lose it while this coroutine is suspended. `missingResult` is the caller's own wording for a
// reply without a job result.
ActorTask<PluginReply> PluginManager::Core::invokeJob(QString plugin, QString job,
                                                      std::shared_ptr<PluginDatabase> database,
                                                      PluginInspectorValues fields,
                                                      PluginRuntime::JobEventHandler event,
                                                      const char* missingResult, CancellationToken token) {
    const Entry* entry = usable(plugin);
    const PluginJob* declared = entry ? firstWithID(entry->jobs, job) : nullptr;
    if (!declared)
        throw pluginRefusal(jobMessages::jobUnavailable);
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    // Done before the first wait, while `declared` still points into the current entry, and before
    // `fields` is moved into the request.
    declared->validate(fields);
    // Taken in the same turn as the lookup above, so the later checks compare with the state in
    // which the job was found.
    const std::int64_t revision = generation;

    co_await database->validateJobSession(token);
    resumed(u"validateJobSession");
    authorizeDatabaseCall(plugin, revision, token);

    // The entry may have been rebuilt while the session was checked; the revision has not moved.
    entry = runnable(plugin);
    PluginRequest request;
    request.job = job;
    request.source = entry->package.source;
    request.databaseAvailable = true;
    request.fields = std::move(fields);
    // Without a listener, an event is answered with a future that has already finished, so the run
    // has a handler to call and nothing to wait for.
    if (!event)
        event = [](const PluginJobEvent&) { return QtFuture::makeReadyFuture(); };
    PluginRunScope scope;
    scope.database = database;
    scope.permissions = readPermissions(*entry);
    scope.jobEvent = std::move(event);
    PluginReply reply = co_await invoke(plugin, std::move(request), std::move(scope), token);
    resumed(u"run");

    // The session is checked after the run as well as before it, since the job may have run for
    // long. The check is a wait of its own, hence an authorization on both sides of it.
    authorizeDatabaseCall(plugin, revision, token);
    co_await database->validateJobSession(token);
    resumed(u"validateJobSession");
    authorizeDatabaseCall(plugin, revision, token);
    // Callers dereference `jobResult` without testing it, so a reply that lacks one must not get
    // past this point.
    if (!reply.jobResult)
        throw pluginRefusal(missingResult);
    reply.jobResult->validate();
    co_return reply;
}

// Runs a job declared with mode "read" and announces its completion. The mode is checked before
// any plugin code runs, and the reply is checked again afterwards for changes it should not carry.
ActorTask<PluginJobResult> PluginManager::Core::runJob(QString plugin, QString job,
                                                       std::shared_ptr<PluginDatabase> database,
                                                       std::optional<QString> workspace, PluginInspectorValues fields,
                                                       std::optional<QUuid> automationOrigin,
                                                       PluginRuntime::JobEventHandler event, CancellationToken token) {
    // The run checks its own revision; this one also covers the workspace check before it.
    const std::int64_t revision = generation;
    // With a workspace, the job must also be listed there and the database must match it. Without
    // one, the job is found by plugin and id alone.
    if (workspace) {
        co_await validateWorkspaceJob(plugin, *workspace, job, database, token);
        resumed(u"validateWorkspaceJob");
        authorizeDatabaseCall(plugin, revision, token);
    }
    // A plain lookup, not usable(): whether the plugin may run is the first thing invokeJob tests.
    // An unknown plugin or job gets the same refusal here as a job of another mode.
    const auto entry = entries.find(plugin);
    const PluginJob* declared = entry != entries.end() ? firstWithID(entry->second.jobs, job) : nullptr;
    if (!declared || declared->mode != u"read")
        throw pluginRefusal(jobMessages::needsReview);

    const PluginReply reply = co_await invokeJob(plugin, job, database, std::move(fields), std::move(event),
                                                 jobMessages::missingResult, token);
    resumed(u"invokeJob");
    // The declared mode does not bind the reply. If a read job answers with changes, the whole
    // reply is refused instead of the changes being dropped silently.
    if (reply.jobMutations || reply.jobMaterialization)
        throw pluginRefusal(jobMessages::readOnlyResult);
    // Nothing is announced for a run whose plugin lost its access meanwhile.
    authorizeDatabaseCall(plugin, revision, token);
    // The event names the job by plugin and id: plugin "sales" with job "totals" gives
    // "sales/totals". commitJob builds the same text for a write job, but only once its plan is
    // committed.
    noteAutomationEvent(database, PluginAutomationTrigger::jobCompleted, plugin + u'/' + job, automationOrigin);
    co_return *reply.jobResult;
}

// Finishes normally if the job belongs to the workspace and the database matches it, and throws
// otherwise. runJob and prepareWriteJob both await it before they run the job.
ActorTask<void> PluginManager::Core::validateWorkspaceJob(QString plugin, QString workspace, QString job,
                                                          std::shared_ptr<PluginDatabase> database,
                                                          CancellationToken token) {
    const Entry* entry = usable(plugin);
    const PluginWorkspace* declared = entry ? firstWithID(entry->workspaces, workspace) : nullptr;
    // A workspace without a job list offers no jobs. Being listed is not enough either: the plugin
    // itself must still register a job with that id.
    if (!declared || !declared->jobs || !declared->jobs->contains(job) || !firstWithID(entry->jobs, job))
        throw pluginRefusal(jobMessages::notInWorkspace);
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    const std::int64_t revision = generation;
    // Neither `entry` nor `declared` is used after this wait, since the plugin's entry may have
    // been rebuilt by then.
    const bool matches = co_await database->matchesWorkspace(declared->match.tables);
    resumed(u"matchesWorkspace");
    if (!matches)
        throw pluginRefusal(jobMessages::workspaceMismatch);
    authorizeDatabaseCall(plugin, revision, token);
}

// Runs a job declared with mode "write" and keeps its changes as a draft for review, which
// commitJob later takes out. The reply holds either statements, which become the plan directly, or
// a materialization, which is staged first and carried as the plan's bulk part. A plugin can have
// one preparation under way at a time.
ActorTask<PluginJobPlan> PluginManager::Core::prepareWriteJob(QString plugin, QString job,
                                                              std::shared_ptr<PluginDatabase> database,
                                                              std::optional<QString> workspace,
                                                              PluginInspectorValues fields,
                                                              std::function<void(std::int64_t)> stagingProgress,
                                                              PluginRuntime::JobEventHandler event,
                                                              CancellationToken token) {
    {
        // The block ends the life of `entry` before the first wait. The materialization branch
        // looks it up anew.
        const Entry* entry = usable(plugin);
        const auto writeJob = [&](const PluginJob& item) { return item.id == job && item.mode == u"write"; };
        if (!entry || !mayWrite(*entry) || std::none_of(entry->jobs.begin(), entry->jobs.end(), writeJob))
            throw pluginRefusal(jobMessages::writeJobUnavailable);
    }
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    // insert() reports whether the plugin was absent, so testing and claiming are one step. It
    // stands outside the try on purpose: a second caller refused here must not reach the catch and
    // erase the claim of the first.
    if (!jobPreparations.insert(plugin).second)
        throw pluginRefusal(jobMessages::alreadyPreparingJob);
    // Every way out of the preparation takes the plugin out of `jobPreparations` in the turn it
    // ends in (not in a destructor: a coroutine dropped with the manager must not touch it).
    try {
        // Earlier drafts are purged at the start, not on success, so a new preparation does not
        // run beside an old plan of the same plugin.
        purgeDrafts(plugin);
        const std::int64_t revision = generation;
        // Pinned before the job reads anything. keepPreparedPlan checks the database against it at
        // the end, so a plan computed from data that has changed since is not offered for review.
        const std::shared_ptr<PluginJobRevision> pinned = co_await database->jobRevision();
        resumed(u"jobRevision");
        if (workspace) {
            co_await validateWorkspaceJob(plugin, *workspace, job, database, token);
            resumed(u"validateWorkspaceJob");
        }
        // Stands outside the `if`, because the wait for jobRevision needs this check even when no
        // workspace was given.
        authorizeDatabaseCall(plugin, revision, token);

        PluginReply reply = co_await invokeJob(plugin, job, database, std::move(fields), std::move(event),
                                               jobMessages::noWriteResult, token);
        resumed(u"invokeJob");
        authorizeDatabaseCall(plugin, revision, token);

        PluginJobPlan plan;
        // Exactly one kind of change is accepted. A reply with neither is refused just below, and
        // a reply with both fails the `jobMutations` test in the other branch.
        if (!reply.jobMaterialization) {
            if (!reply.jobMutations)
                throw pluginRefusal(jobMessages::noChangePlan);
            validateJobPlan(*reply.jobMutations);
            plan = statementPlan(std::move(*reply.jobResult), std::move(*reply.jobMutations));
        } else {
            const PluginMaterialization& materialization = *reply.jobMaterialization;
            // Looked up again, since the run was a wait. The app that the reply names is searched
            // only among this plugin's own apps.
            const Entry* entry = runnable(plugin);
            const PluginApp* app = firstWithID(entry->apps, materialization.app);
            // grantedAmong returns those of the named permissions that are granted, so a size of 2
            // means both reads are held. With schema.read missing the size would be 1 and the
            // materialization is refused.
            if (reply.jobMutations || !app || !mayWrite(*entry) ||
                grantedAmong(*entry, {"database.read", "schema.read"}).size() != 2)
                throw pluginRefusal(jobMessages::materializationRequirements);
            materialization.validate();
            // Built before staging starts; `app` and `entry` are not used after the waits that
            // follow.
            const InstalledApp installed{plugin, entry->package.manifest.name, *app};

            // Kept under a key of its own while staging runs, so that a revocation stops it.
            const QUuid stagingKey = QUuid::createUuid();
            const auto stagingLease = std::make_shared<PluginReadLifetime>();
            jobLeases[stagingKey] = stagingLease;
            // Declared outside the try, so that the plan can take it over once the staging lease
            // is gone.
            PluginBulkDraft staged;
            try {
                PluginStreaming& root = *streaming;
                std::shared_ptr<PluginStreamBuilder> builder = co_await root.reserve(token);
                resumed(u"reserve");
                staged = co_await database->stageMaterialization(materialization, installed, pinned, stagingLease,
                                                                 std::move(builder), std::move(stagingProgress), token);
                resumed(u"stageMaterialization");
                // The lease may have been revoked while staging was finishing. A draft staged
                // under a revoked lease is dropped even if staging itself reported success.
                if (!stagingLease->isActive())
                    throw PluginReadLifetime::closedError();
                token.throwIfCancelled();
                authorizeDatabaseCall(plugin, revision, token);
            } catch (...) {
                // The key must go on failure as well as on success. It is known only in this
                // function, and discardJob looks leases up by the plan's id, so nothing there
                // would find it.
                jobLeases.erase(stagingKey);
                throw;
            }
            jobLeases.erase(stagingKey);
            // The statement list stays empty here, because the whole change is in `bulk`.
            plan = statementPlan(std::move(*reply.jobResult), {});
            plan.bulk = std::move(staged);
        }

        // Awaited inside the try, so that a failure in keepPreparedPlan also reaches the catch and
        // frees the plugin. The job's id goes into the draft, and commitJob announces the job as
        // completed from it.
        co_return co_await keepPreparedPlan(
            JobDraft{plugin, revision, std::move(database), pinned, nullptr, std::move(plan), job, std::nullopt}, token);
    } catch (...) {
        jobPreparations.erase(plugin);
        throw;
    }
}

// The last step of both preparations. It frees the plugin only on success; on a throw, the
// caller's catch does so. After the authorization there is no further wait, so the draft is stored
// and the plugin freed in one turn.
ActorTask<PluginJobPlan> PluginManager::Core::keepPreparedPlan(JobDraft draft, CancellationToken token) {
    co_await draft.database->checkJobRevision(draft.revision);
    resumed(u"checkJobRevision");
    authorizeDatabaseCall(draft.plugin, draft.generation, token);
    // Both copies are needed because the draft is moved away below: one is the return value, the
    // other the key to erase.
    const PluginJobPlan plan = draft.plan;
    const QString plugin = draft.plugin;
    keepDraft(std::move(draft));
    jobPreparations.erase(plugin);
    co_return plan;
}

// Prepares a write-mode action for review, much as prepareWriteJob does for a job. It calls invoke
// directly, with no job event handler, and accepts only statements. A given `table` makes it a
// table action and ends up as the plan's allowed table.
ActorTask<PluginJobPlan> PluginManager::Core::prepareWriteAction(QString plugin, QString action,
                                                                 std::optional<QString> table,
                                                                 std::shared_ptr<PluginDatabase> database,
                                                                 CancellationToken token) {
    const Entry* entry = usable(plugin);
    {
        const auto writeAction = [&](const PluginCommand& item) { return item.id == action && item.mode == u"write"; };
        // `table` decides which list is searched, so the id of a database action is not found when
        // a table is passed unless a table action shares it.
        const QList<PluginCommand>* actions = !entry ? nullptr : table ? &entry->tableActions : &entry->databaseActions;
        if (!actions || std::none_of(actions->begin(), actions->end(), writeAction) || !mayWrite(*entry))
            throw pluginRefusal(jobMessages::writeActionUnavailable);
    }
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    if (table) {
        // Counted in UTF-8 bytes, not in characters: 300 letters of two bytes each make 600 bytes,
        // which is over 512 and refused. An empty name has 0 bytes and is refused too.
        const qsizetype bytes = table->toUtf8().size();
        if (!entry->package.manifest.permissions.contains(QStringLiteral("selection.read")) || bytes < 1 ||
            bytes > tableNameBytes || table->contains(QChar(u'\0')))
            throw pluginRefusal(jobMessages::invalidTable);
    }
    // The same set that prepareWriteJob uses, so a job and an action of one plugin cannot be
    // prepared side by side either.
    if (!jobPreparations.insert(plugin).second)
        throw pluginRefusal(jobMessages::alreadyPreparingReview);
    try {
        purgeDrafts(plugin);
        const std::int64_t revision = generation;
        const std::shared_ptr<PluginJobRevision> pinned = co_await database->jobRevision();
        resumed(u"jobRevision");
        // A plugin that lost its access meanwhile does not run.
        authorizeDatabaseCall(plugin, revision, token);

        // The pointer from before the wait may be outdated, so it is fetched again before the
        // source and permissions are read from it.
        entry = runnable(plugin);
        PluginRequest request;
        request.source = entry->package.source;
        request.databaseAvailable = true;
        // The request names either a table action with its table or a database action, never both.
        if (table) {
            request.tableAction = action;
            request.tableName = table;
        } else {
            request.databaseAction = action;
        }
        PluginRunScope scope;
        scope.database = database;
        scope.permissions = readPermissions(*entry);
        PluginReply reply = co_await invoke(plugin, std::move(request), std::move(scope), token);
        resumed(u"run");

        // Access after the run is checked in keepPreparedPlan, before the draft is stored.
        if (!reply.jobResult || !reply.jobMutations)
            throw pluginRefusal(jobMessages::missingActionPlan);
        reply.jobResult->validate();
        validateJobPlan(*reply.jobMutations);

        PluginJobPlan plan = statementPlan(std::move(*reply.jobResult), std::move(*reply.jobMutations), table);
        co_return co_await keepPreparedPlan(
            JobDraft{plugin, revision, std::move(database), pinned, nullptr, std::move(plan), std::nullopt, std::nullopt},
            token);
    } catch (...) {
        jobPreparations.erase(plugin);
        throw;
    }
}

// The public methods below hand their arguments to the core's coroutine and return its future.
// They take them by value and move them on, so the caller's own variables may go before the future
// finishes.
QFuture<QList<InstalledJob>> PluginManager::jobs(CancellationToken token) {
    return core_->jobs(std::move(token)).future();
}

QFuture<PluginJobResult> PluginManager::runJob(QString plugin, QString job, std::shared_ptr<PluginDatabase> database,
                                               std::optional<QString> workspace, PluginInspectorValues fields,
                                               std::optional<QUuid> automationOrigin, JobEventHandler event,
                                               CancellationToken token) {
    return core_
        ->runJob(std::move(plugin), std::move(job), std::move(database), std::move(workspace), std::move(fields),
                 automationOrigin, std::move(event), std::move(token))
        .future();
}

// Takes no automation origin, unlike runJob: a write job is announced only at commit, so commitJob
// receives the origin.
QFuture<PluginJobPlan> PluginManager::prepareWriteJob(QString plugin, QString job,
                                                      std::shared_ptr<PluginDatabase> database,
                                                      std::optional<QString> workspace, PluginInspectorValues fields,
                                                      std::function<void(std::int64_t)> stagingProgress,
                                                      JobEventHandler event, CancellationToken token) {
    return core_
        ->prepareWriteJob(std::move(plugin), std::move(job), std::move(database), std::move(workspace),
                          std::move(fields), std::move(stagingProgress), std::move(event), std::move(token))
        .future();
}

// Leave `table` unset for a database action. An empty string still counts as a table and is
// refused as an invalid one.
QFuture<PluginJobPlan> PluginManager::prepareWriteAction(QString plugin, QString action, std::optional<QString> table,
                                                         std::shared_ptr<PluginDatabase> database,
                                                         CancellationToken token) {
    return core_
        ->prepareWriteAction(std::move(plugin), std::move(action), std::move(table), std::move(database),
                             std::move(token))
        .future();
}

} // namespace orvik
