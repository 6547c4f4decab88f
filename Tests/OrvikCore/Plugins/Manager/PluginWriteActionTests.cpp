/*
 * Tests how the plugin manager turns a table or database action declared in write mode into a
 * change plan that waits for review. The fixture registers one plugin, and prepare() sends a
 * request through the manager to a runner whose runs the tests count and inspect. A successful
 * plan leaves a draft and a lease in the manager's core, keyed by the plan's id, and a newer plan
 * of the same plugin expires it. Other cases cover refusals, the limit of one preparation at a
 * time, and preparations that give way to a bump.
 */
#include "OrvikCore/Plugins/Manager/JobPlugins.h"

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.actions");
const QString fix = QStringLiteral("fix");       // a write-mode table action
const QString sweep = QStringLiteral("sweep");   // a write-mode database action
const QString count = QStringLiteral("count");   // a table action without a mode
const QString apply = QStringLiteral("apply");   // a write job
const QString table = QStringLiteral("t");

PluginCommand action(const QString& id, std::optional<QString> mode) { return PluginCommand{std::move(mode), id, id}; }

// The plugin with write actions and a write job, enabled; its runs are answered with a plan.
struct WriteActions : JobPlugins {
    WriteActions() {
        PluginReply registration;
        registration.tableActions = QList<PluginCommand>{action(fix, QStringLiteral("write")), action(count, std::nullopt)};
        registration.databaseActions = QList<PluginCommand>{action(sweep, QStringLiteral("write"))};
        registration.jobs = QList<PluginJob>{declaredJob(apply, QStringLiteral("write"))};
        add(plugin, {QStringLiteral("database.read"), QStringLiteral("selection.read"), QStringLiteral("database.write")},
            std::move(registration));
        enableAll();
        answer = [](const PluginRequest&) { return planReply(); };
    }

    // A selected table asks for a table action and nullopt for a database action, so fix needs a
    // table and sweep must go without one. The defaults form the accepted table case.
    QFuture<PluginJobPlan> prepare(const QString& id = fix, std::optional<QString> selected = table) {
        return manager->prepareWriteAction(plugin, id, std::move(selected), database);
    }
};

} // namespace

TEST(PluginWriteActions, ATableOrDatabaseActionsPlanIsKeptForReview) {
    WriteActions plugins;
    // Taken before preparing, so that waitForRun(index) finds the run started here, whatever ran
    // earlier.
    const std::size_t index = plugins.runner->runCount();
    const PluginJobPlan tablePlan = finishedResult(plugins.prepare());
    const PluginRequest& tableRun = plugins.runner->waitForRun(index)->request;
    EXPECT_EQ(tableRun.tableAction, fix);
    EXPECT_EQ(tableRun.tableName, table);
    EXPECT_FALSE(tableRun.job);
    EXPECT_FALSE(tableRun.databaseAction);
    EXPECT_FALSE(tableRun.eventsAvailable);
    EXPECT_EQ(tablePlan.allowedTable, table);
    EXPECT_EQ(tablePlan.statements.size(), 1);
    plugins.onManager([&] {
        const PluginManager::Core::JobDraft& draft = plugins.core().jobDrafts.at(tablePlan.id);
        EXPECT_FALSE(draft.automationJob);
        EXPECT_FALSE(draft.automationInsertionTable);
        // The core's lease equals the lifetime handed out with the plan, so the caller can see
        // through its own plan when the manager expires it.
        EXPECT_EQ(plugins.core().jobLeases.at(tablePlan.id), tablePlan.lifetime);
        EXPECT_TRUE(plugins.core().jobPreparations.empty());
    });

    const PluginJobPlan databasePlan = finishedResult(plugins.prepare(sweep, std::nullopt));
    const PluginRequest& databaseRun = plugins.runner->waitForRun(index + 1)->request;
    EXPECT_EQ(databaseRun.databaseAction, sweep);
    EXPECT_FALSE(databaseRun.tableAction);
    EXPECT_FALSE(databaseRun.tableName);
    EXPECT_FALSE(databasePlan.allowedTable);
    // The newer plan of the plugin expired the older one.
    EXPECT_FALSE(tablePlan.lifetime->isActive());
    // Preparing the database plan also removed the older draft, hence one entry rather than two.
    plugins.onManager([&] { EXPECT_EQ(plugins.core().jobDrafts.size(), 1u); });
    EXPECT_EQ(plugins.rows(), 1);
}

TEST(PluginWriteActions, Refusals) {
    struct Row {
        const char* name;
        QString action;
        std::optional<QString> table;
        bool runs;
        QString failure; // empty: a plan
    };
    const QString unavailable = QStringLiteral("Write action unavailable or missing permission.");
    const QString invalidTable = QStringLiteral("Invalid selected table or missing permission.");
    // The name limit counts UTF-8 bytes, not characters: "é" takes two, so 510 + 2 = 512 passes
    // while 511 + 2 = 513 fails with only 512 characters. QString() still counts as a given table
    // and fails the name check, unlike nullopt, which fails the action lookup.
    const Row rows[] = {
        {"a table name of 512 bytes", fix, QString(510, u'n') + QStringLiteral("\u00e9"), true, {}},
        {"a table name of 513 bytes", fix, QString(511, u'n') + QStringLiteral("\u00e9"), false, invalidTable},
        {"an empty table name", fix, QString(), false, invalidTable},
        {"a NUL in the table name", fix, QStringLiteral("t") + QChar(u'\0'), false, invalidTable},
        {"an action without a mode", count, table, false, unavailable},
        {"a database action given a table", sweep, table, false, unavailable},
        {"a table action without a table", fix, std::nullopt, false, unavailable},
        {"an unknown action", QStringLiteral("nope"), std::nullopt, false, unavailable},
    };
    WriteActions plugins;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = plugins.runner->runCount();
        EXPECT_EQ(failureOf(plugins.prepare(row.action, row.table)), row.failure.isEmpty() ? QStringLiteral("(no failure)") : row.failure);
        // Refusals must come before the plugin is started, so only the row with a valid request
        // adds a run.
        EXPECT_EQ(plugins.runner->runCount(), before + (row.runs ? 1 : 0));
        plugins.onManager([&] { EXPECT_TRUE(plugins.core().jobPreparations.empty()); });
    }

    // This refusal comes after the run: the plugin does reply, but the reply carries no plan. The
    // failed preparation must still be cleaned up.
    plugins.answer = [](const PluginRequest&) { return resultReply(); };
    EXPECT_EQ(failureOf(plugins.prepare()), QStringLiteral("Missing action change plan."));
    EXPECT_TRUE(plugins.nothingPending());
}

TEST(PluginWriteActions, ATableActionNeedsTheSelectionPermission) {
    WriteActions plugins;
    // Registration refuses table actions without "selection.read"; an entry without it is refused here.
    plugins.onManager([&] {
        plugins.core().entries.at(plugin).package.manifest.permissions.removeAll(QStringLiteral("selection.read"));
    });
    EXPECT_EQ(failureOf(plugins.prepare()), QStringLiteral("Invalid selected table or missing permission."));
}

TEST(PluginWriteActions, OnePreparationOfAPluginAtATime) {
    WriteActions plugins;
    // With no answer set, the run stays open until reply() is called, which keeps the job's
    // preparation in progress.
    plugins.answer = nullptr;
    const std::size_t index = plugins.runner->runCount();
    const QFuture<PluginJobPlan> job =
        plugins.manager->prepareWriteJob(plugin, apply, plugins.database, std::nullopt, {}, {}, {});
    const auto run = plugins.runner->waitForRun(index);
    // Write jobs and write actions share the limit, so an open job preparation blocks the action
    // before it can start a run.
    EXPECT_EQ(failureOf(plugins.prepare()), QStringLiteral("An operation is already preparing a review."));
    EXPECT_EQ(plugins.runner->runCount(), index + 1);
    run->reply(planReply());
    const PluginJobPlan jobPlan = finishedResult(job);
    plugins.answer = [](const PluginRequest&) { return planReply(); };
    // Once the job's plan is finished an action may be prepared again, and its plan expires the
    // job's plan just as another action's would.
    finishedResult(plugins.prepare());
    EXPECT_FALSE(jobPlan.lifetime->isActive());
}

TEST(PluginWriteActions, APreparationGivesWayToABumpAtEachAwait) {
    WriteActions plugins;
    for (const char* step : {"jobRevision", "run", "checkJobRevision"}) {
        SCOPED_TRACE(step);
        plugins.bumpAfter(QString::fromUtf8(step));
        // The count is read anew for each step because the fixture is shared: a bump after
        // jobRevision adds no run, while the two later steps add one.
        const std::size_t before = plugins.runner->runCount();
        EXPECT_TRUE(gaveWay(plugins.prepare()));
        // A plugin whose access was revoked before the run does not run.
        EXPECT_EQ(plugins.runner->runCount(), before + (step == std::string_view("jobRevision") ? 0 : 1));
        EXPECT_TRUE(plugins.nothingPending());
    }
    plugins.noRaces();
    // Here the bump arrives while the plugin is still running, not after a named step, and the
    // future ends up cancelled.
    EXPECT_TRUE(wasCancelled(plugins.bumpedWhileRunning([&] { return plugins.prepare(); })));
    EXPECT_TRUE(plugins.nothingPending());
}
