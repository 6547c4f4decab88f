/*
 * Drives the manager's two job entry points, runJob for read jobs and prepareWriteJob for write
 * jobs, with a runner whose replies come from the test. A reply comes either from `answer` or,
 * when none is set, from a run the test holds and ends itself. Results are then compared with the
 * future's value or failure sentence, with the automation events, and with the drafts and leases
 * the manager keeps under the plan's id. The give-way tests move the revision after a named step
 * through bumpAfter, and noRaces has to come before checks that need undisturbed steps.
 */
#include "OrvikCore/Plugins/Manager/JobPlugins.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Support/ScriptedAppMigrations.h"

#include <QTemporaryDir>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.jobs");
const QString tally = QStringLiteral("tally"); // a read job
const QString apply = QStringLiteral("apply"); // a write job
// The plugin is granted far more than its read job may use. The read job test depends on this: a
// refused write or missing storage there comes from the kind of job, not from a missing
// permission.
const QStringList writer{QStringLiteral("database.read"), QStringLiteral("schema.read"),
                         QStringLiteral("database.write"), QStringLiteral("database.events"),
                         QStringLiteral("storage")};

// The plugin with a read and a write job, enabled; its job runs are answered by `answer`.
struct TwoJobs : JobPlugins {
    // Starting a plugin can use runs of its own, so tests that wait for a particular run take
    // runCount() first and use it as the index instead of counting from zero.
    TwoJobs() { start(plugin, writer, {declaredJob(tally, QStringLiteral("read")), declaredJob(apply, QStringLiteral("write"))}); }

    // The last argument of runJob is the handler for the job's events. It is left empty here, so a
    // test that counts events calls runJob directly.
    QFuture<PluginJobResult> run(const QString& job = tally, std::optional<QString> workspace = std::nullopt,
                                 std::optional<QUuid> origin = std::nullopt) {
        return manager->runJob(plugin, job, database, std::move(workspace), {}, origin, {});
    }
    // The empty sixth argument is the row-count callback that prepareLedger fills in; plans made
    // of plain statements have nothing to stage.
    QFuture<PluginJobPlan> prepare(const QString& job = apply, std::optional<QString> workspace = std::nullopt) {
        return manager->prepareWriteJob(plugin, job, database, std::move(workspace), {}, {}, {});
    }
    // Gives the plugin the workspace "desk" over `tables`, listing `jobs`.
    void addWorkspace(QStringList tables, QStringList jobs) {
        PluginWorkspace workspace;
        workspace.id = QStringLiteral("desk");
        workspace.match.tables = std::move(tables);
        workspace.jobs = std::move(jobs);
        // Assigns the whole list, so a second call replaces the earlier "desk" instead of adding
        // another one. Tests use this to move from a workspace that refuses a job to one that
        // accepts it.
        onManager([&] { core().entries.at(plugin).workspaces = {workspace}; });
    }
};

} // namespace

// Sorting compares the whole "plugin/job" string. '-' comes before '/' in character order, so
// "a.b-c/x" precedes "a.b/x" although "a.b" alone would sort before "a.b-c". Sorting by plugin
// first and job second would swap those two.
TEST(PluginJobRuns, JobsOfUsablePluginsAreSortedByTheJoinedIdentifier) {
    JobPlugins plugins;
    const QStringList read{QStringLiteral("database.read")};
    const auto jobs = [](std::initializer_list<const char*> ids) {
        PluginReply registration;
        registration.jobs = QList<PluginJob>();
        for (const char* id : ids)
            registration.jobs->append(declaredJob(QString::fromUtf8(id), QStringLiteral("read")));
        return registration;
    };
    for (const char* id : {"a.b", "a.b-c", "c.failed", "c.ran"})
        plugins.add(QString::fromUtf8(id), read, jobs({"x"}));
    // With "b.x/a" below, this shows that the plugin part decides first: "a.y/z" precedes "b.x/a"
    // although job "z" sorts after job "a".
    plugins.add(QStringLiteral("a.y"), read, jobs({"z"}));
    plugins.add(QStringLiteral("b.x"), read, jobs({"a"}));
    ManagerRoots::addPackage(plugins.user(), QStringLiteral("c.off"), read); // never enabled
    plugins.enableAll();
    plugins.onManager([&] {
        // The error is planted after enabling, so the plugin stays enabled and its jobs still
        // vanish from the list. Being enabled is not enough; the registration must have succeeded
        // as well.
        plugins.core().entries.at(QStringLiteral("c.failed")).registrationError = QStringLiteral("Broken.");
        // A failed command run does not hide the plugin's jobs.
        plugins.core().entries.at(QStringLiteral("c.ran")).lastRunError = QStringLiteral("This plugin is already running.");
    });

    QStringList listed;
    for (const InstalledJob& job : finishedResult(plugins.manager->jobs()))
        listed.append(job.id());
    EXPECT_EQ(listed, (QStringList{QStringLiteral("a.b-c/x"), QStringLiteral("a.b/x"), QStringLiteral("a.y/z"),
                                   QStringLiteral("b.x/a"), QStringLiteral("c.ran/x")}));

    // Listing and running must agree: the plugin with a failed command run still runs its job,
    // while the one with a failed registration is refused although its job was registered.
    plugins.answer = [](const PluginRequest&) { return resultReply(); };
    EXPECT_EQ(finishedResult(plugins.manager->runJob(QStringLiteral("c.ran"), QStringLiteral("x"), plugins.database,
                                                     std::nullopt, {}, std::nullopt, {}))
                  .title,
              QStringLiteral("Done"));
    EXPECT_EQ(failureOf(plugins.manager->runJob(QStringLiteral("c.failed"), QStringLiteral("x"), plugins.database,
                                                std::nullopt, {}, std::nullopt, {})),
              QStringLiteral("This job is unavailable or disabled."));
}

// No `answer` is set, so the run stays open and the test makes the script's calls itself: a write,
// a query and an event, then the reply that ends the run.
TEST(PluginJobRuns, AReadJobRunsReadOnlyAndAnnouncesItsCompletion) {
    TwoJobs plugins;
    const std::unique_ptr<PluginAutomationSubscription> events = plugins.manager->automationEvents();
    std::atomic<int> received = 0;
    const QUuid origin = QUuid::createUuid();
    // Taken before the job starts, so that waitForRun(index) returns this job's run and not one
    // made while the plugin was being enabled.
    const std::size_t index = plugins.runner->runCount();
    const QFuture<PluginJobResult> running =
        plugins.manager->runJob(plugin, tally, plugins.database, std::nullopt, {}, origin, [&](const PluginJobEvent&) {
            // The counter is atomic because the handler may run on another thread than the test.
            // The finished future it returns tells the caller that nothing more has to be waited
            // for.
            ++received;
            return QtFuture::makeReadyFuture();
        });
    const auto run = plugins.runner->waitForRun(index);
    EXPECT_EQ(run->request.job, tally);
    EXPECT_TRUE(run->request.databaseAvailable);
    EXPECT_TRUE(run->request.eventsAvailable);
    EXPECT_FALSE(run->request.storageAvailable);
    EXPECT_FALSE(run->request.command);
    // The run reads, but holds neither the write permission nor storage.
    PluginDatabaseCall write;
    write.method = QStringLiteral("transaction");
    write.statements = {insertion()};
    // failureOf gives "(no failure)" for a future that succeeds, so this asserts that the write
    // fails without fixing the wording. The row count at the end confirms that nothing was
    // inserted.
    EXPECT_NE(failureOf(run->call(write)), QStringLiteral("(no failure)"));
    PluginDatabaseCall query;
    query.method = QStringLiteral("query");
    query.sql = QStringLiteral("SELECT x FROM t");
    EXPECT_EQ(finishedResult(run->call(query)).rows.size(), 1);
    finishedResult(run->event(PluginJobEvent{QStringLiteral("progress"), 1, 2, std::nullopt, std::nullopt}));
    EXPECT_EQ(events->take(), std::nullopt); // nothing before the run ends
    run->reply(resultReply(QStringLiteral("Tally")));

    EXPECT_EQ(finishedResult(running).title, QStringLiteral("Tally"));
    EXPECT_EQ(received.load(), 1);
    const std::optional<PluginAutomationEvent> event = events->take();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->trigger, PluginAutomationTrigger::jobCompleted);
    // The event names the job by the same "plugin/job" string that the job list is sorted by, and
    // carries back the origin passed to runJob.
    EXPECT_EQ(event->matching, QStringLiteral("com.example.jobs/tally"));
    EXPECT_EQ(event->origin, origin);
    EXPECT_EQ(event->database, plugins.database);
    EXPECT_TRUE(plugins.nothingPending());
    EXPECT_EQ(plugins.rows(), 1);
}

TEST(PluginJobRuns, ReadJobRefusals) {
    struct Row {
        const char* name;
        QString job;
        std::optional<PluginReply> reply; // none: refused before any run
        QString failure;
    };
    PluginReply emptyPlan = resultReply();
    // The list is empty but present. A read job's reply is refused for having a change list at
    // all, not for how many changes are in it.
    emptyPlan.jobMutations = QList<PluginMutation>();
    PluginReply materialization = resultReply();
    materialization.jobMaterialization = PluginMaterialization{QStringLiteral("ledger"), QStringLiteral("summary"),
                                                               {QStringLiteral("name")}, QStringLiteral("SELECT 1"), {}};
    const QString review = QStringLiteral("Write jobs require review and confirmation.");
    const QString readOnly = QStringLiteral("Invalid read-only job result.");
    // A write job and an unknown id get the same sentence and start no run. The other rows do run
    // and are refused for what the reply holds, which is why they carry one.
    const Row rows[] = {
        {"a write job", apply, std::nullopt, review},
        {"an unknown job", QStringLiteral("nope"), std::nullopt, review},
        {"an empty change list", tally, emptyPlan, readOnly},
        {"a materialization", tally, materialization, readOnly},
        {"no result", tally, PluginReply(), QStringLiteral("Missing job result.")},
        {"a blank title", tally, resultReply(QStringLiteral(" ")), QStringLiteral("Invalid or oversized job result.")},
    };
    TwoJobs plugins;
    const std::unique_ptr<PluginAutomationSubscription> events = plugins.manager->automationEvents();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The lambda refers to the loop's row, so it has to be set anew for each row before the
        // job starts.
        plugins.answer = [&](const PluginRequest&) { return row.reply; };
        const std::size_t before = plugins.runner->runCount();
        EXPECT_EQ(failureOf(plugins.run(row.job)), row.failure);
        // A row with a reply must add exactly one run and a row without one none, which tells
        // refusals made up front from those made on the result.
        EXPECT_EQ(plugins.runner->runCount(), before + (row.reply ? 1 : 0));
        // A refused job has not completed, so subscribers must hear nothing, even when its script
        // ran to the end.
        EXPECT_EQ(events->take(), std::nullopt);
    }
}

TEST(PluginJobRuns, AWorkspaceJobNeedsItsWorkspaceAndItsTables) {
    TwoJobs plugins;
    plugins.answer = [](const PluginRequest&) { return resultReply(); };
    const QString desk = QStringLiteral("desk");
    // The table exists here, so the refusal can only come from the job list, which names the write
    // job and not the one being run.
    plugins.addWorkspace({QStringLiteral("t")}, {apply});
    EXPECT_EQ(failureOf(plugins.run(tally, desk)), QStringLiteral("This job is not registered for the workspace."));
    // Now the job is listed but one of the two tables does not exist. A workspace needs all of its
    // tables, so finding "t" is not enough.
    plugins.addWorkspace({QStringLiteral("t"), QStringLiteral("missing")}, {tally});
    EXPECT_EQ(failureOf(plugins.run(tally, desk)), QStringLiteral("The database no longer matches this workspace."));
    plugins.addWorkspace({QStringLiteral("t")}, {tally});
    EXPECT_EQ(finishedResult(plugins.run(tally, desk)).title, QStringLiteral("Done"));
}

// A bump moves the manager's revision. A job that goes on after one would finish under permissions
// or a workspace that may no longer hold, so it must give way after whichever step the bump
// follows.
TEST(PluginJobRuns, AReadJobGivesWayToABumpAtEachAwait) {
    struct Step {
        const char* name;
        int occurrence;
    };
    // "validateJobSession" is reached twice, once before and once after the script's run. The
    // occurrence picks which, so both checks are covered.
    const Step steps[] = {{"matchesWorkspace", 1}, {"validateWorkspaceJob", 1}, {"validateJobSession", 1},
                          {"run", 1}, {"validateJobSession", 2}, {"invokeJob", 1}};
    TwoJobs plugins;
    plugins.answer = [](const PluginRequest&) { return resultReply(); };
    plugins.addWorkspace({QStringLiteral("t")}, {tally});
    const std::unique_ptr<PluginAutomationSubscription> events = plugins.manager->automationEvents();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        plugins.bumpAfter(QString::fromUtf8(step.name), step.occurrence);
        // Set again in each round, so that the job starts from a matching workspace whatever the
        // previous bump did to the plugin's entry.
        plugins.addWorkspace({QStringLiteral("t")}, {tally});
        EXPECT_TRUE(gaveWay(plugins.run(tally, QStringLiteral("desk"))));
        EXPECT_EQ(events->take(), std::nullopt);
    }
    plugins.noRaces();

    // A bump while the runner holds the run cancels it.
    EXPECT_TRUE(wasCancelled(plugins.bumpedWhileRunning([&] { return plugins.run(); })));
    EXPECT_EQ(events->take(), std::nullopt);
}

TEST(PluginJobPlans, AWriteJobPlanIsKeptForReview) {
    TwoJobs plugins;
    plugins.answer = [](const PluginRequest& request) {
        // A run for anything but the write job gets no reply and would stay open, so this plan can
        // only have come from a run of `apply`.
        return request.job == apply ? std::optional(planReply()) : std::nullopt;
    };
    const PluginJobPlan plan = finishedResult(plugins.prepare());
    EXPECT_EQ(plan.statements.size(), 1);
    EXPECT_EQ(plan.result.title, QStringLiteral("Plan"));
    EXPECT_FALSE(plan.allowedTable);
    EXPECT_FALSE(plan.bulk);
    EXPECT_TRUE(plan.lifetime->isActive());
    plugins.onManager([&] {
        const PluginManager::Core& core = plugins.core();
        // ASSERT returns from the lambda alone, which is enough here: it keeps at() below from
        // throwing when the draft is missing.
        ASSERT_EQ(core.jobDrafts.count(plan.id), 1u);
        const PluginManager::Core::JobDraft& draft = core.jobDrafts.at(plan.id);
        EXPECT_EQ(draft.plugin, plugin);
        EXPECT_EQ(draft.automationJob, apply);
        EXPECT_EQ(draft.database, plugins.database);
        // The map and the returned plan share one lifetime object. Revoking it through the map is
        // therefore what expires the plan a caller already holds.
        EXPECT_EQ(core.jobLeases.at(plan.id), plan.lifetime);
        // The mark that a preparation is under way must be gone by now, or the plugin's next
        // preparation would be refused as already preparing a job.
        EXPECT_TRUE(core.jobPreparations.empty());
    });
    // Nothing was written: the plan waits for review.
    EXPECT_EQ(plugins.rows(), 1);
}

TEST(PluginJobPlans, OnePreparationPerPluginAndTheNewestPlanWins) {
    TwoJobs plugins;
    const std::size_t index = plugins.runner->runCount();
    // Without an `answer` this run stays open, so the plugin is still preparing when the second
    // request arrives. That request is refused without starting a run.
    const QFuture<PluginJobPlan> first = plugins.prepare();
    const auto run = plugins.runner->waitForRun(index);
    EXPECT_EQ(failureOf(plugins.prepare()), QStringLiteral("This plugin is already preparing a job."));
    EXPECT_EQ(plugins.runner->runCount(), index + 1);
    run->reply(planReply());
    const PluginJobPlan earlier = finishedResult(first);

    plugins.answer = [](const PluginRequest&) { return planReply({insertion(2)}); };
    const PluginJobPlan later = finishedResult(plugins.prepare());
    // A plugin keeps one plan at a time. The newer one revokes the earlier lifetime and removes
    // its draft and lease, so a review still showing the earlier plan can tell that it has
    // expired.
    EXPECT_FALSE(earlier.lifetime->isActive());
    EXPECT_TRUE(later.lifetime->isActive());
    plugins.onManager([&] {
        EXPECT_EQ(plugins.core().jobDrafts.count(earlier.id), 0u);
        EXPECT_EQ(plugins.core().jobLeases.count(earlier.id), 0u);
        EXPECT_EQ(plugins.core().jobDrafts.size(), 1u);
    });
}

TEST(PluginJobPlans, WriteJobRefusalsLeaveNothingPending) {
    struct Row {
        const char* name;
        QString job;
        // Whether this is set decides two expectations below: that a run took place, and that the
        // plugin's earlier plan expired.
        std::function<PluginReply()> reply; // empty: refused before any run
        QString failure;
    };
    const QString materializationSentence = QStringLiteral(
        "Materialization requires this plugin's registered App and database.read, schema.read and database.write "
        "permissions.");
    // The statements are optional so that both refusals can be built: an empty list next to a
    // materialization is refused for the mixture, and no list at all is refused because this
    // plugin registers no App.
    const auto materializing = [](std::optional<QList<PluginMutation>> statements) {
        PluginReply reply = resultReply();
        reply.jobMutations = std::move(statements);
        reply.jobMaterialization = PluginMaterialization{QStringLiteral("ledger"), QStringLiteral("summary"),
                                                         {QStringLiteral("name")}, QStringLiteral("SELECT 1"), {}};
        return reply;
    };
    TwoJobs plugins;
    const Row rows[] = {
        {"a read job", tally, {}, QStringLiteral("Write job unavailable or missing permission.")},
        {"an unknown job", QStringLiteral("nope"), {}, QStringLiteral("Write job unavailable or missing permission.")},
        {"a result without a plan", apply, [] { return resultReply(); }, QStringLiteral("Job returned no change plan.")},
        {"no result", apply, [] { return PluginReply(); }, QStringLiteral("Job returned no result.")},
        {"statements without a result", apply,
         [] {
             PluginReply reply;
             reply.jobMutations = QList<PluginMutation>{insertion()};
             return reply;
         },
         QStringLiteral("Job returned no result.")},
        {"statements and a materialization", apply, [&] { return materializing(QList<PluginMutation>()); },
         materializationSentence},
        {"an App the plugin does not register", apply, [&] { return materializing(std::nullopt); },
         materializationSentence},
        {"21 statements", apply, [] { return planReply(QList<PluginMutation>(21, insertion())); },
         QStringLiteral("Job plans support up to 20 statements, 100 expected changed rows and 64 KiB.")},
        {"a write from elsewhere during the run", apply,
         [&] {
             // Writes through a second connection while the script is still running. The revision
             // taken before the run then differs from the one checked after it, and the plan is
             // refused although its reply is valid.
             SQLiteConnection::Options options;
             options.readOnly = false;
             SQLiteConnection::open(plugins.database->databasePath(), options)
                 ->execute(QByteArrayLiteral("INSERT INTO t VALUES (8)"));
             return planReply();
         },
         QStringLiteral("The database changed after job review. Generate a new plan.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An earlier plan of the plugin expires with any preparation that gets past its checks.
        plugins.answer = [](const PluginRequest&) { return planReply(); };
        const PluginJobPlan earlier = finishedResult(plugins.prepare());
        // Calling an empty std::function would throw. Rows without a reply are refused before a
        // run, so this lambda is not reached for them.
        plugins.answer = [&](const PluginRequest&) { return std::optional(row.reply()); };
        const std::size_t before = plugins.runner->runCount();
        EXPECT_EQ(failureOf(plugins.prepare(row.job)), row.failure);
        EXPECT_EQ(plugins.runner->runCount(), before + (row.reply ? 1 : 0));
        // A request refused up front leaves the earlier plan usable. Once a run has started, that
        // plan is gone even if the new one fails.
        EXPECT_EQ(earlier.lifetime->isActive(), !row.reply);
        // The refusals made before a run leave the earlier plan in place, so it is purged here
        // before checking that nothing else stayed behind.
        plugins.onManager([&] { plugins.core().purgeDrafts(plugin); });
        EXPECT_TRUE(plugins.nothingPending());
    }
}

TEST(PluginJobPlans, AWriteJobGivesWayToABumpAtEachAwait) {
    struct Step {
        const char* name;
        int occurrence;
    };
    // The same steps as for a read job, set between two more: jobRevision reads the database's
    // state before the run and checkJobRevision compares it afterwards.
    const Step steps[] = {{"jobRevision", 1},        {"matchesWorkspace", 1}, {"validateWorkspaceJob", 1},
                          {"validateJobSession", 1}, {"run", 1},              {"validateJobSession", 2},
                          {"invokeJob", 1},          {"checkJobRevision", 1}};
    TwoJobs plugins;
    plugins.answer = [](const PluginRequest&) { return planReply(); };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        plugins.addWorkspace({QStringLiteral("t")}, {apply});
        plugins.bumpAfter(QString::fromUtf8(step.name), step.occurrence);
        EXPECT_TRUE(gaveWay(plugins.prepare(apply, QStringLiteral("desk"))));
        // A mark left by the abandoned preparation would make the next round fail as already
        // preparing instead of giving way.
        EXPECT_TRUE(plugins.nothingPending());
    }
    plugins.noRaces();

    EXPECT_TRUE(wasCancelled(plugins.bumpedWhileRunning([&] { return plugins.prepare(); })));
    EXPECT_TRUE(plugins.nothingPending());
}

namespace {

// The plugin's App "ledger" in a database of its own: "source" (2,500 rows) and "summary" (3
// rows), with staging in a temporary root; the write job answers with a materialization of
// "summary" from "source".
struct LedgerJob : TwoJobs {
    QTemporaryDir stagingRoot;
    // Built from stagingRoot.path(), so it must be declared after stagingRoot. Members are
    // destroyed in reverse order, so the fixture lets go of the staging before the folder is
    // removed.
    std::shared_ptr<PluginStreaming> staging = std::make_shared<PluginStreaming>(stagingRoot.path());
    // Holds the last count reported, not a sum: the callback assigns the number of rows it is
    // given.
    std::atomic<std::int64_t> staged = 0;

    LedgerJob() {
        // A column that is no key gets an empty optional rather than false, so the definition
        // leaves the property out.
        const auto column = [](const char* name, const char* type, bool key = false) {
            return PluginAppColumn{QString::fromUtf8(name), QString::fromUtf8(type), std::nullopt,
                                   key ? std::optional<bool>(true) : std::nullopt, std::nullopt};
        };
        PluginApp app;
        app.id = QStringLiteral("ledger");
        app.title = QStringLiteral("Ledger");
        app.migrations = {{1,
                           {{QStringLiteral("source"), {column("id", "INTEGER", true), column("name", "TEXT"), column("qty", "INTEGER")}},
                            {QStringLiteral("summary"), {column("name", "TEXT"), column("total", "INTEGER")}}},
                           std::nullopt}};
        const auto rules = std::make_shared<ScriptedAppMigrations>();
        const QString path = databases.create(QStringLiteral("ledger.sqlite"), "");
        {
            // The block ends this writable connection before PluginDatabase opens the same file
            // below.
            const auto connection = openWritable(path);
            PluginAppMigrations::Apply create;
            create.initialize = true;
            rules->apply(app, plugin, *connection, create);
            // The recursion counts i from 1 to 2500. Names repeat as n0, n1 and n2, since they use
            // i % 3, while qty is i itself; the three rows in "summary" are those the plan will
            // remove.
            runScript(connection, R"(
                WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
                    INSERT INTO source(id, name, qty) SELECT i, 'n' || (i % 3), i FROM n;
                INSERT INTO summary VALUES ('old 1', 1), ('old 2', 2), ('old 3', 3);
            )");
        }
        // Replaces the database of the base fixture. It gets the same rules object that created
        // the tables.
        database = std::make_shared<PluginDatabase>(path, monotonicSeconds, rules);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
        onManager([&] {
            // Planted directly in the entry, because TwoJobs registers no App and a
            // materialization needs one that its plugin has registered.
            core().entries.at(plugin).apps = {app};
            core().streaming = staging;
        });
        answer = [](const PluginRequest&) {
            PluginReply reply = resultReply(QStringLiteral("Replace summary"));
            // No change list is set beside it, as a reply with both is refused.
            reply.jobMaterialization = PluginMaterialization{QStringLiteral("ledger"), QStringLiteral("summary"),
                                                             {QStringLiteral("name"), QStringLiteral("total")},
                                                             QStringLiteral("SELECT name, qty AS total FROM source"), {}};
            return reply;
        };
    }

    QFuture<PluginJobPlan> prepareLedger() {
        return manager->prepareWriteJob(plugin, apply, database, std::nullopt, {},
                                        [this](std::int64_t rows) { staged = rows; }, {});
    }
};

} // namespace

TEST(PluginJobPlans, AMaterializationIsStagedAndKeptForReview) {
    LedgerJob plugins;
    const PluginJobPlan plan = finishedResult(plugins.prepareLedger());
    ASSERT_TRUE(plan.bulk);
    EXPECT_TRUE(plan.statements.isEmpty());
    EXPECT_EQ(plan.bulk->review.table, QStringLiteral("summary"));
    // The three old rows go and one row is inserted for each of the 2,500 source rows: the query
    // does not group, so the repeated names are not merged.
    EXPECT_EQ(plan.bulk->review.removedRows, 3);
    EXPECT_EQ(plan.bulk->review.insertedRows, 2500);
    EXPECT_EQ(plan.bulk->app.pluginID, plugin);
    EXPECT_GE(plugins.staged.load(), 1000); // staging reports every 1,000 rows
    plugins.onManager([&] {
        // Only the plan's own lease is left: the staging lease went with the staging.
        EXPECT_EQ(plugins.core().jobLeases.size(), 1u);
        EXPECT_EQ(plugins.core().jobLeases.at(plan.id), plan.lifetime);
        EXPECT_EQ(plugins.core().jobDrafts.at(plan.id).automationJob, apply);
        EXPECT_TRUE(plugins.core().jobPreparations.empty());
    });
}

TEST(PluginJobPlans, AMaterializationGivesWayToABumpWhileStaging) {
    LedgerJob plugins;
    // Both steps belong to staging, which plans made of statements do not go through. They are
    // tried here because TwoJobs cannot reach them.
    for (const char* step : {"reserve", "stageMaterialization"}) {
        SCOPED_TRACE(step);
        plugins.bumpAfter(QString::fromUtf8(step));
        EXPECT_TRUE(gaveWay(plugins.prepareLedger()));
        EXPECT_TRUE(plugins.nothingPending());
    }
    plugins.noRaces();
    // A staging whose lease the bump revoked while it ran ends with the closed session.
    plugins.onManager([&] {
        // Revokes the lease without moving the revision, which separates this case from the bumps
        // above. begin() is used unchecked, so it relies on the staging lease being in the map
        // once "reserve" is done.
        plugins.core().afterAwait = [&](QStringView step) {
            if (step == u"reserve")
                plugins.core().jobLeases.begin()->second->revoke();
        };
    });
    EXPECT_TRUE(gaveWay(plugins.prepareLedger()));
    EXPECT_TRUE(plugins.nothingPending());
}
