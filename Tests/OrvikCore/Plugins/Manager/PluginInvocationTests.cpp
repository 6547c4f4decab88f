/*
 * Drives plugin runs through the manager's core with a runner that keeps a run open until the test
 * replies to it, so that each moment between start and end can be observed. A test notes the run
 * count, starts an invocation, waits for the run at that index, then uses that run to make
 * database calls, inspect the request or send the reply that completes the caller's future. The
 * first group covers limits within a run: one at a time per plugin, permissions and scope,
 * cancellation, job checks. The second group starts an enablement or discovery while earlier work
 * is open and checks that the older work is cancelled or refused without disturbing what the newer
 * one owns.
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString pluginA = QStringLiteral("com.example.a");
const QString pluginB = QStringLiteral("com.example.b");
// Failure text for database calls and job checks of a run that a later enablement or discovery has
// superseded.
const QString revoked = QStringLiteral("Plugin access was revoked.");

PluginQueryResult resultOf(QFuture<PluginQueryResult> future) { return finishedResult(future); }

// Two user plugins, enabled, whose later runs are held until the test answers them.
struct EnabledPlugins : ManagerRoots {
    TemporaryDatabases databases;
    std::shared_ptr<PluginDatabase> database;

    EnabledPlugins() {
        addPackage(user(), pluginA, {QStringLiteral("database.read"), QStringLiteral("storage")});
        addPackage(user(), pluginB);
        discover();
        enable(pluginA);
        enable(pluginB);
        // Set only after both plugins are enabled: enabling starts a registration run, and with
        // this script in place that run would wait for a reply nobody gives.
        runner->script = [](const PluginRequest&) -> std::optional<PluginReply> { return std::nullopt; };
        // The table holds exactly one row, which the query test counts and the event wait test
        // later deletes.
        database = std::make_shared<PluginDatabase>(databases.create(QStringLiteral("main.sqlite"), "CREATE TABLE t(x); INSERT INTO t VALUES (7);"));
        finishedResult(database->prepare());
    }

    static PluginRequest command() {
        PluginRequest request;
        request.source = QStringLiteral("// run");
        request.command = QStringLiteral("go");
        return request;
    }
    // With the default scope the run gets neither a database nor permissions, which is enough for
    // tests that only look at its start and end.
    QFuture<PluginReply> invoke(const QString& plugin, PluginRequest request = command(), PluginRunScope scope = {},
                                CancellationToken token = {}) {
        return core().invoke(plugin, std::move(request), std::move(scope), std::move(token)).future();
    }
    PluginRunScope scope(bool withDatabase, QSet<QString> permissions) const {
        PluginRunScope made;
        made.database = withDatabase ? database : nullptr;
        made.permissions = std::move(permissions);
        return made;
    }
    // A plugin counts as running while the core holds a task entry for it. This can turn false
    // before the runner has stopped, as a superseded run loses its entry at once. The table is
    // read through onManager, not directly from the test.
    bool running(const QString& plugin) {
        return onManager([&] { return core().tasks.count(plugin) != 0; });
    }
};

} // namespace

TEST(PluginInvocation, OneRunPerPluginAtATime) {
    EnabledPlugins plugins;
    // Runs are numbered from zero in starting order, so the count taken before an invocation is
    // the index of its run. Here the first run gets before, the other plugin's before + 1 and the
    // repeated one before + 2; the refused attempt uses up no number.
    const std::size_t before = plugins.runner->runCount();
    const QFuture<PluginReply> first = plugins.invoke(pluginA);
    // Without this wait the count checked below might be read before the first run has reached the
    // runner.
    const auto run = plugins.runner->waitForRun(before);
    EXPECT_EQ(failureOf(plugins.invoke(pluginA)), QStringLiteral("This plugin is already running."));
    EXPECT_EQ(plugins.runner->runCount(), before + 1);
    // Another plugin runs beside it.
    const QFuture<PluginReply> other = plugins.invoke(pluginB);
    plugins.runner->waitForRun(before + 1)->reply(commandsReply());
    EXPECT_NO_THROW(finishedResult(other));

    run->reply(commandsReply({{std::nullopt, QStringLiteral("x"), QStringLiteral("X")}}));
    EXPECT_EQ(finishedResult(first).commands->size(), 1);
    // The slot must be free by the time the caller sees the result, so that a caller may invoke
    // again straight away.
    EXPECT_FALSE(plugins.running(pluginA));
    const QFuture<PluginReply> again = plugins.invoke(pluginA);
    plugins.runner->waitForRun(before + 2)->reply(commandsReply());
    EXPECT_NO_THROW(finishedResult(again));
}

TEST(PluginInvocation, TheRequestSaysWhatTheRunMayUse) {
    struct Row {
        const char* name;
        bool command;
        bool database;
        QSet<QString> permissions;
        bool events;
        bool storage;
    };
    // The last two columns are the expected eventsAvailable and storageAvailable. Each needs a
    // permission and a matching context: events need database.events and a database, storage needs
    // the storage permission and a command. The second row has the events permission but no
    // database, so it expects false for both.
    const Row rows[] = {
        {"events with a database", true, true, {QStringLiteral("database.events")}, true, false},
        {"events without a database", true, false, {QStringLiteral("database.events")}, false, false},
        {"storage for a command", true, false, {QStringLiteral("storage")}, false, true},
        {"storage without a command", false, true, {QStringLiteral("storage")}, false, false},
        {"a command without storage", true, true, {QStringLiteral("database.read")}, false, false},
    };
    EnabledPlugins plugins;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PluginRequest request = EnabledPlugins::command();
        if (!row.command)
            request.command.reset();
        // Asks for no isolation on purpose: the true value checked below then has to come from the
        // manager, not from the request.
        request.requiresIsolation = false;
        const std::size_t index = plugins.runner->runCount();
        const QFuture<PluginReply> running =
            plugins.invoke(pluginA, request, plugins.scope(row.database, row.permissions));
        const auto run = plugins.runner->waitForRun(index);
        EXPECT_EQ(run->request.eventsAvailable, row.events);
        EXPECT_EQ(run->request.storageAvailable, row.storage);
        EXPECT_TRUE(run->request.requiresIsolation); // a user plugin
        run->reply(commandsReply());
        // The run has to end before the next row, which invokes the same plugin and would
        // otherwise be refused as already running.
        finishedResult(running);
    }
}

TEST(PluginInvocation, DatabaseCallsAreRoutedOrRefused) {
    EnabledPlugins plugins;
    struct Row {
        const char* name;
        bool command;
        bool database;
        QSet<QString> permissions;
        QString method;
        QString expected; // empty: answered
    };
    // One message covers both halves of a requirement: a row lacking the permission and a row
    // lacking the context expect the same text. A query without a database has its own message.
    const QString events = QStringLiteral("Missing database.events permission or session.");
    const QString storage = QStringLiteral("Missing storage permission or command context.");
    const Row rows[] = {
        {"changes without the permission", true, true, {}, QStringLiteral("changes"), events},
        {"onChange without a database", true, false, {QStringLiteral("database.events")}, QStringLiteral("onChange"), events},
        {"changes", true, true, {QStringLiteral("database.events")}, QStringLiteral("changes"), {}},
        {"storage without a command", false, false, {QStringLiteral("storage")}, QStringLiteral("storage.get"), storage},
        {"storage without the permission", true, false, {}, QStringLiteral("storage.get"), storage},
        {"storage", true, false, {QStringLiteral("storage")}, QStringLiteral("storage.get"), {}},
        {"query without a database", true, false, {QStringLiteral("database.read")}, QStringLiteral("query"),
         QStringLiteral("No database session is available.")},
        {"query", true, true, {QStringLiteral("database.read")}, QStringLiteral("query"), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PluginRequest request = EnabledPlugins::command();
        if (!row.command)
            request.command.reset();
        const std::size_t index = plugins.runner->runCount();
        const QFuture<PluginReply> running =
            plugins.invoke(pluginA, request, plugins.scope(row.database, row.permissions));
        const auto run = plugins.runner->waitForRun(index);
        PluginDatabaseCall call;
        call.method = row.method;
        // Only the storage methods get a key; the SQL below is set on every row, whatever the
        // method.
        call.key = row.method.startsWith(u"storage") ? std::optional(QStringLiteral("theme")) : std::nullopt;
        call.sql = QStringLiteral("SELECT x FROM t");
        const QFuture<PluginQueryResult> answer = run->call(call);
        if (row.expected.isEmpty())
            EXPECT_NO_THROW(resultOf(answer));
        else
            EXPECT_EQ(failureOf(answer), row.expected);
        // Reading the answer a second time works because copies of a QFuture share one stored
        // result. The single row is the one the fixture inserted.
        if (row.method == u"query" && row.expected.isEmpty())
            EXPECT_EQ(resultOf(answer).rows.size(), 1);
        // A refused call does not end the run.
        EXPECT_FALSE(run->isFinished());
        run->reply(commandsReply());
        finishedResult(running);
    }
}

TEST(PluginInvocation, CancellingTheCallerStopsTheRun) {
    EnabledPlugins plugins;
    // The copy passed to invoke shares its state with this token, so cancelling here reaches the
    // run.
    const CancellationToken caller;
    const std::size_t index = plugins.runner->runCount();
    const QFuture<PluginReply> running = plugins.invoke(pluginA, EnabledPlugins::command(), {}, caller);
    const auto run = plugins.runner->waitForRun(index);
    caller.cancel();
    // The run gets no reply in this test: cancellation alone has to settle the future, cancel the
    // run's token and free the slot.
    EXPECT_TRUE(wasCancelled(running));
    EXPECT_TRUE(run->token.isCancelled());
    EXPECT_FALSE(plugins.running(pluginA));
}

TEST(PluginInvocation, AJobRunWithADatabaseChecksItsSessionAndItsAccess) {
    EnabledPlugins plugins;
    PluginRequest request = EnabledPlugins::command();
    // A job run carries a job name in place of a command.
    request.command.reset();
    request.job = QStringLiteral("j");
    std::size_t index = plugins.runner->runCount();
    const QFuture<PluginReply> withoutDatabase = plugins.invoke(pluginA, request);
    auto run = plugins.runner->waitForRun(index);
    // With no database in the scope there is no session to check, so the run is given no
    // validator.
    EXPECT_FALSE(run->validateJob);
    run->reply(commandsReply());
    finishedResult(withoutDatabase);

    index = plugins.runner->runCount();
    // The permission set is empty, which shows that the validator depends on the database and not
    // on a granted permission.
    const QFuture<PluginReply> running = plugins.invoke(pluginA, request, plugins.scope(true, {}));
    run = plugins.runner->waitForRun(index);
    ASSERT_TRUE(run->validateJob);
    EXPECT_NO_THROW(finishedResult(run->validateJob()));
    // The order of the two steps shows which check comes first. With the session revoked and
    // access intact, the session message appears; once access is gone too, the access message
    // replaces it although the session is still revoked.
    plugins.database->revoke();
    EXPECT_EQ(failureOf(run->validateJob()), QStringLiteral("The database session is closed or replaced."));
    // Disabling the other plugin is enough: a change to any plugin's enablement ends the access of
    // runs already under way, and this run is cancelled as well.
    finishedResult(plugins.manager->setEnabled(pluginB, false, false));
    EXPECT_EQ(failureOf(run->validateJob()), revoked);
    EXPECT_TRUE(wasCancelled(running));
}

// MARK: - Races with a revision bump

TEST(PluginInvocationRaces, ARunOutlivingABumpIsRevokedAndLeavesTheNewerSlot) {
    EnabledPlugins plugins;
    // Keeps the run open after its token is cancelled. If it ended on cancellation, there would be
    // no late reply to test.
    plugins.runner->honourCancellation = false;
    const std::size_t index = plugins.runner->runCount();
    // Database and read permission are both granted, so the refusal of the query below can only
    // come from the revoked access.
    const QFuture<PluginReply> running =
        plugins.invoke(pluginA, EnabledPlugins::command(), plugins.scope(true, {QStringLiteral("database.read")}));
    const auto run = plugins.runner->waitForRun(index);
    // After the bump the run's calls are refused, though its runner has not stopped yet.
    finishedResult(plugins.manager->setEnabled(pluginB, false, false));
    EXPECT_TRUE(run->token.isCancelled());
    EXPECT_FALSE(plugins.running(pluginA));
    EXPECT_EQ(failureOf(run->call(QStringLiteral("query"))), revoked);

    // Accepted although the old run is still open, because the bump has already emptied the slot.
    const QFuture<PluginReply> newer = plugins.invoke(pluginA);
    const auto newerRun = plugins.runner->waitForRun(index + 1);
    run->reply(commandsReply());
    finishedResult(running); // the invocation itself does not look at the reply
    // The old run's end may clear the slot only if it still holds it. Clearing by plugin name
    // alone would drop the newer run's entry, and a further invocation could then start beside it.
    EXPECT_TRUE(plugins.running(pluginA));
    newerRun->reply(commandsReply());
    finishedResult(newer);
    EXPECT_FALSE(plugins.running(pluginA));
}

TEST(PluginInvocationRaces, ACallExecutingAtTheBumpReturnsTheRefusalInsteadOfItsResult) {
    EnabledPlugins plugins;
    // The session's clock stands still and counts its reads, so the test sees the event wait begin.
    HeldClock held;
    // A second session on the fixture's own file, needed because the fixture's session does not
    // use the held clock.
    const QString path = plugins.databases.path(QStringLiteral("main.sqlite"));
    auto watched = std::make_shared<PluginDatabase>(path, held.clock());
    finishedResult(watched->prepare());
    PluginRunScope scope;
    scope.database = watched;
    scope.permissions = {QStringLiteral("database.events")};
    const std::size_t index = plugins.runner->runCount();
    const QFuture<PluginReply> running = plugins.invoke(pluginA, EnabledPlugins::command(), scope);
    const auto run = plugins.runner->waitForRun(index);
    resultOf(run->call(QStringLiteral("changes")));
    PluginDatabaseCall wait;
    wait.method = QStringLiteral("onChange");
    wait.key = watched->eventSession() + QStringLiteral(":1");
    // Taken after the earlier calls have finished, so their clock readings do not count. If it is
    // 5, the wait below lasts until the count reaches 8.
    const int before = held.readings();
    const QFuture<PluginQueryResult> waiting = run->call(wait);
    // The call has to be inside its wait before the bump. Otherwise it could be refused on
    // arrival, which is a different path from the one tested here.
    ASSERT_TRUE(spinUntil([&] { return held.readings() >= before + 3; }));
    EXPECT_FALSE(waiting.isFinished());
    finishedResult(plugins.manager->setEnabled(pluginB, false, false));
    // Gives the wait a change to wake up on. It comes after the bump because a change made earlier
    // could let the call finish with a real result while access was still valid.
    makeDatabase(path, "DELETE FROM t;");
    EXPECT_EQ(failureOf(waiting), revoked);
    EXPECT_TRUE(wasCancelled(running));
}

TEST(PluginInvocationRaces, SetEnabledGivesWayToADiscoveryDuringItsRegistrationRun) {
    // Starts from the bare roots, since the plugin must still be disabled for setEnabled to be
    // what starts its registration run.
    ManagerRoots roots;
    ManagerRoots::addPackage(roots.user(), pluginA);
    roots.discover();
    roots.runner->honourCancellation = false;
    roots.runner->script = [](const PluginRequest&) -> std::optional<PluginReply> { return std::nullopt; };
    const std::size_t index = roots.runner->runCount();

    const QFuture<QList<InstalledPlugin>> enabling = roots.manager->setEnabled(pluginA, true, true);
    // Makes sure the enablement is already in its registration run when the discovery starts; the
    // discovery's own run is then the next index.
    const auto registration = roots.runner->waitForRun(index);
    const QFuture<QList<InstalledPlugin>> discovering = roots.manager->discover();
    // The discovery reads the approval the enablement wrote and registers the plugin itself.
    const auto rediscovered = roots.runner->waitForRun(index + 1);
    EXPECT_EQ(failureOf(registration->call(QStringLiteral("query"))), revoked);

    // A late but valid reply from the superseded run. Its command is named stale so that it would
    // be recognisable if it were stored.
    registration->reply(commandsReply({{std::nullopt, QStringLiteral("stale"), QStringLiteral("Stale")}}));
    EXPECT_TRUE(wasCancelled(enabling));
    // The ending registration run left the discovery's run its slot, and stored nothing.
    EXPECT_TRUE(roots.onManager([&] { return roots.core().tasks.count(pluginA) == 1; }));
    EXPECT_TRUE(roots.onManager([&] { return roots.core().entries.at(pluginA).commands.isEmpty(); }));

    rediscovered->reply(commandsReply({{std::nullopt, QStringLiteral("fresh"), QStringLiteral("Fresh")}}));
    const std::optional<InstalledPlugin> row = ManagerRoots::row(finishedResult(discovering), pluginA);
    EXPECT_TRUE(row->enabled);
    // Being superseded is not a failure of the plugin, so the abandoned enablement leaves no error
    // on its row.
    EXPECT_EQ(row->error, std::nullopt);
    ASSERT_EQ(row->commands.size(), 1);
    EXPECT_EQ(row->commands[0].id, QStringLiteral("fresh"));
}

TEST(PluginInvocationRaces, DiscoveryGivesWayToAnEnablementDuringARegistrationRun) {
    ManagerRoots roots;
    ManagerRoots::addPackage(roots.user(), pluginA);
    ManagerRoots::addPackage(roots.user(), pluginB);
    roots.discover();
    // The plugin has to be enabled beforehand, or the discovery below would have no registration
    // run to be interrupted in.
    roots.enable(pluginA);
    roots.runner->honourCancellation = false;
    // Atomic because the test flips it while the runner may be reading it in the script.
    std::atomic<bool> hold = true;
    roots.runner->script = [&](const PluginRequest&) -> std::optional<PluginReply> {
        if (hold)
            return std::nullopt;
        return commandsReply();
    };
    const std::size_t index = roots.runner->runCount();
    const QFuture<QList<InstalledPlugin>> discovering = roots.manager->discover();
    const auto registration = roots.runner->waitForRun(index);
    // From here new runs are answered at once, so the enablement can complete while the
    // discovery's registration run, already held, stays open.
    hold = false;
    finishedResult(roots.manager->setEnabled(pluginB, true, true));
    registration->reply(commandsReply({{std::nullopt, QStringLiteral("stale"), QStringLiteral("Stale")}}));
    EXPECT_TRUE(wasCancelled(discovering));
    const QList<InstalledPlugin> list = finishedResult(roots.manager->installed());
    // Nothing of the superseded registration was stored, and no error was recorded.
    EXPECT_TRUE(ManagerRoots::row(list, pluginA)->commands.isEmpty());
    EXPECT_EQ(ManagerRoots::row(list, pluginA)->error, std::nullopt);
    EXPECT_TRUE(ManagerRoots::row(list, pluginB)->enabled);
}

TEST(PluginInvocationRaces, DiscoveryGivesWayToANewerDiscoveryDuringTheIsolationCheck) {
    ManagerRoots roots;
    ManagerRoots::addPackage(roots.user(), pluginA);
    roots.runner->holdIsolation();
    const QFuture<QList<InstalledPlugin>> first = roots.manager->discover();
    // Questions are counted from the start of the test. Waiting for the first before starting the
    // second discovery fixes which one is older; waiting for the second ensures that both are held
    // when the answers are released.
    roots.runner->waitForIsolationQuestion(1);
    const QFuture<QList<InstalledPlugin>> second = roots.manager->discover();
    roots.runner->waitForIsolationQuestion(2);
    roots.runner->releaseIsolation();
    EXPECT_TRUE(wasCancelled(first));
    // The package is listed although it was not enabled, so no registration run is involved here.
    EXPECT_EQ(finishedResult(second).size(), 1);
    // Both discoveries advance the generation, including the one that was cancelled.
    EXPECT_EQ(roots.manager->generation(), 2);
}
