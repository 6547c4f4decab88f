/*
 * Exercises the commit and discard of a reviewed plugin job plan against a real temporary SQLite
 * file. The fixture puts a draft straight into the manager's core, and the tests then commit or
 * discard it through the manager's own calls. Outcomes are read from the returned future, from the
 * rows in the file, and from whether the core still holds the draft and its lease. The tests
 * differ in what happens between keeping the plan and writing it: a missing confirmation, a lost
 * precondition, a discard, or a revision change at three different moments.
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.jobs");
// Given when no draft is left under the plan's id: it was committed, discarded, spent by a
// failure, or dropped by a revision change.
const QString expired = QStringLiteral("Job review expired. Generate a new plan.");
// Given when the commit did find the draft but its lease ended before the write, so it marks a
// later stage than `expired`.
const QString closed = QStringLiteral("The database session is closed or replaced.");

// An enabled plugin, a database with writes on, a snapshot store, and plans of the plugin kept
// for review as a preparation keeps them.
struct Plans : ManagerRoots {
    // Members are built in declaration order and the initialisers depend on it: `path` needs
    // `databases`, `database` needs `path`, and `snapshots` needs `storeParent`. Destruction runs
    // in reverse, so the objects that use the folders go first.
    TemporaryDatabases databases;
    // Item 1 is the row the plan changes. Item 2 gives another connection something to change
    // without disturbing the checks on item 1.
    QString path = databases.create(QStringLiteral("main.sqlite"),
                                    "CREATE TABLE items(id INTEGER PRIMARY KEY, qty INTEGER);"
                                    "INSERT INTO items VALUES (1, 1), (2, 2);");
    std::shared_ptr<PluginDatabase> database = std::make_shared<PluginDatabase>(path);
    QTemporaryDir storeParent;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(storeParent.filePath(QStringLiteral("store")));

    // The package must be on disk before discovery, and discovered before it can be enabled. The
    // write policy is turned on last; with it off a commit stops with the unlock sentence, as the
    // first failure case shows.
    Plans() {
        addPackage(user(), plugin, {QStringLiteral("database.read"), QStringLiteral("database.write")});
        discover();
        enable(plugin);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
    }

    // Keeps a plan that sets item 1's qty to `qty`, as the write job `job` prepared it.
    PluginJobPlan prepare(const char* qty = "10", std::optional<QString> job = QStringLiteral("tidy")) {
        PluginManager::Core::JobDraft draft;
        draft.plugin = plugin;
        draft.database = database;
        // Records the state of the database the plan was made for. A write by another connection
        // after this point makes the commit refuse the plan.
        draft.revision = finishedResult(database->jobRevision());
        draft.plan.id = QUuid::createUuid();
        draft.plan.result.title = QStringLiteral("Tidy items");
        draft.plan.statements = {PluginMutation{QStringLiteral("UPDATE items SET qty = ? WHERE id = 1"),
                                                {PluginSQLValue{QStringLiteral("integer"), QByteArray(qty)}}, 1}};
        draft.automationJob = std::move(job);
        // Reads the generation and keeps the draft in one call on the manager, so that a revision
        // change made there cannot fall between the two steps.
        onManager([&] {
            draft.generation = core().generation;
            core().keepDraft(draft);
        });
        // The caller's copy shares `lifetime` with the kept draft, which lets a test see through
        // its own copy that the lease was revoked.
        return draft.plan;
    }
    QFuture<PluginJobCommit> commit(const PluginJobPlan& plan, bool approved = true,
                                    SnapshotService::Progress progress = {}) {
        return manager->commitJob(plan.id, approved, snapshots, std::nullopt, {}, std::move(progress));
    }

    QString read(const char* sql) {
        // Opens a connection of its own for each query, so the answer is what was committed to the
        // file. The value is read as text, hence the casts in the queries on `qty`.
        SQLiteStatement statement = SQLiteConnection::open(path, {})->prepare(QByteArray(sql));
        return statement.step() ? statement.value(0).textValue() : QStringLiteral("(no row)");
    }
    qsizetype listedSnapshots() { return finishedResult(snapshots->history(path)).size(); }
    // A plan has a draft and a lease under one id. Here both must be present, 1 + 1 = 2, while
    // `forgotten` wants a sum of 0. They are not opposites: a sum of 1, one entry left without the
    // other, fails both.
    bool kept(const PluginJobPlan& plan) {
        return onManager([&] { return core().jobDrafts.count(plan.id) + core().jobLeases.count(plan.id); }) == 2;
    }
    bool forgotten(const PluginJobPlan& plan) {
        return onManager([&] { return core().jobDrafts.count(plan.id) + core().jobLeases.count(plan.id); }) == 0;
    }
};

} // namespace

TEST(PluginPlanCommit, AnUnconfirmedCommitKeepsThePlanAndAPlanCommitsOnce) {
    Plans plans;
    // Subscribed before the commit, so that the event it announces has somewhere to go.
    const std::unique_ptr<PluginAutomationSubscription> events = plans.manager->automationEvents();
    const PluginJobPlan plan = plans.prepare();
    // A missing confirmation is the one refusal here that leaves the plan usable; the same plan is
    // committed below.
    EXPECT_EQ(failureOf(plans.commit(plan, false)), QStringLiteral("Review and confirm the job changes before saving."));
    EXPECT_TRUE(plans.kept(plan));

    const QFuture<PluginJobCommit> first = plans.commit(plan);
    // A second commit queued behind the first finds the plan already taken.
    EXPECT_EQ(failureOf(plans.commit(plan)), expired);
    EXPECT_EQ(finishedResult(first).changedRows, 1);
    EXPECT_EQ(plans.read("SELECT CAST(qty AS TEXT) FROM items WHERE id = 1"), QStringLiteral("10"));
    EXPECT_EQ(plans.listedSnapshots(), 1);
    EXPECT_TRUE(plans.forgotten(plan));
    // The lease was not revoked: the commit ended it by removal only.
    EXPECT_TRUE(plan.lifetime->isActive());

    const std::optional<PluginAutomationEvent> event = events->take();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->trigger, PluginAutomationTrigger::jobCompleted);
    // The event names the job as plugin id, slash, job name, here "com.example.jobs/tidy", from
    // the `automationJob` set in `prepare`.
    EXPECT_EQ(event->matching, plugin + QStringLiteral("/tidy"));
    // One event for one successful commit: the unconfirmed call and the queued second call
    // announced nothing.
    EXPECT_EQ(events->take(), std::nullopt);
    EXPECT_EQ(failureOf(plans.commit(plan)), expired);
}

TEST(PluginPlanCommit, AFailedCommitSpendsThePlanAndWritesNothing) {
    const struct {
        const char* name;
        std::function<void(Plans&, const PluginJobPlan&)> between; // after the preparation, before the commit
        QString expected;
    } cases[] = {
        {"writes locked", [](Plans& plans, const PluginJobPlan&) { plans.database->writePolicy()->update(false); },
         QStringLiteral("Unlock Orvik to make changes.")},
        {"another connection wrote",
         [](Plans& plans, const PluginJobPlan&) { runScript(openWritable(plans.path), "UPDATE items SET qty = 5 WHERE id = 2;"); },
         QStringLiteral("The database changed after job review. Generate a new plan.")},
        {"the plan's lease ended", [](Plans&, const PluginJobPlan& plan) { plan.invalidate(); }, closed},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh fixture for each case, because a case may lock writes or alter the file, and its
        // failed commit uses up the plan.
        Plans plans;
        const PluginJobPlan plan = plans.prepare();
        test.between(plans, plan);
        EXPECT_EQ(failureOf(plans.commit(plan)), test.expected);
        EXPECT_TRUE(plans.forgotten(plan));
        EXPECT_EQ(plans.read("SELECT CAST(qty AS TEXT) FROM items WHERE id = 1"), QStringLiteral("1"));
        EXPECT_EQ(plans.read("PRAGMA integrity_check"), QStringLiteral("ok"));
        // Trying again gives `expired` and not the first reason, since the failure already removed
        // the draft. Removing the cause would not revive the plan.
        EXPECT_EQ(failureOf(plans.commit(plan)), expired);
    }
}

TEST(PluginPlanCommit, DiscardingRevokesThePlan) {
    Plans plans;
    const PluginJobPlan plan = plans.prepare();
    finishedResult(plans.manager->discardJob(QUuid::createUuid())); // unknown: nothing happens
    EXPECT_TRUE(plans.kept(plan));
    finishedResult(plans.manager->discardJob(plan.id));
    EXPECT_TRUE(plans.forgotten(plan));
    // Discarding ends the lease itself, unlike a successful commit, which removes the entries but
    // leaves `lifetime` active.
    EXPECT_FALSE(plan.lifetime->isActive());
    EXPECT_EQ(failureOf(plans.commit(plan)), expired);
}

TEST(PluginPlanCommit, ARevisionChangeRacesTheCommit) {
    // Before the commit: every plan is gone.
    {
        Plans plans;
        const PluginJobPlan plan = plans.prepare();
        plans.onManager([&] { plans.core().bump(); });
        EXPECT_EQ(failureOf(plans.commit(plan)), expired);
    }
    // During the snapshot, before the host checks the lease again: nothing is written.
    {
        Plans plans;
        const PluginJobPlan plan = plans.prepare();
        std::atomic<bool> bumped = false;
        const QFuture<PluginJobCommit> committing = plans.commit(plan, true, [&](const SnapshotProgress&) {
            // Progress may be reported many times, but the revision changes on the first report
            // only. Waiting for the bump here holds the snapshot back until the lease has ended,
            // so the write cannot get ahead of it.
            if (!bumped.exchange(true))
                finishedResult(plans.core().call([&] { plans.core().bump(); }));
        });
        // The sentence is `closed`, not `expired`: the commit had already taken the draft when the
        // revision changed.
        EXPECT_EQ(failureOf(committing), closed);
        // Proves that the callback ran. Without a progress report the revision would never have
        // changed during the snapshot.
        EXPECT_TRUE(bumped);
        EXPECT_EQ(plans.read("SELECT CAST(qty AS TEXT) FROM items WHERE id = 1"), QStringLiteral("1"));
        EXPECT_EQ(plans.read("PRAGMA integrity_check"), QStringLiteral("ok"));
        EXPECT_TRUE(plans.forgotten(plan));
    }
    // After the host's write passed its lease check and returned: the commit stands and is
    // announced.
    {
        Plans plans;
        const std::unique_ptr<PluginAutomationSubscription> events = plans.manager->automationEvents();
        const PluginJobPlan plan = plans.prepare();
        plans.onManager([&] {
            plans.core().afterAwait = [&plans](QStringView step) {
                if (step == u"commitJob")
                    plans.core().bump();
            };
        });
        EXPECT_EQ(finishedResult(plans.commit(plan)).changedRows, 1);
        EXPECT_EQ(plans.read("SELECT CAST(qty AS TEXT) FROM items WHERE id = 1"), QStringLiteral("10"));
        EXPECT_EQ(plans.read("PRAGMA integrity_check"), QStringLiteral("ok"));
        EXPECT_EQ(plans.listedSnapshots(), 1);
        EXPECT_TRUE(plans.forgotten(plan));
        EXPECT_EQ(events->take()->trigger, PluginAutomationTrigger::jobCompleted);
        // The hook refers to `plans`, so it is cleared on the manager before the fixture is torn
        // down.
        plans.onManager([&] { plans.core().afterAwait = nullptr; });
    }
}
