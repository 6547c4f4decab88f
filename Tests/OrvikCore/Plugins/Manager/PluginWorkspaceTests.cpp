/*
 * Checks how the manager offers plugin workspaces for a database and runs inspectors, either
 * directly or as the page of a workspace. The fixture enables plugins through normal registration
 * and then writes inspectors, workspaces and jobs straight onto their entries, so tests can set up
 * states quickly. Inspector runs are answered by a replaceable function, or held until the test
 * replies by hand. The tests follow a request through the entry checks, the field checks, the
 * table match, the run and the check of the result, and cancel it at the awaits in between.
 */
#include "OrvikCore/Plugins/Manager/JobPlugins.h"

#include "OrvikCore/Database/SQLiteConnection.h"

#include <QStringList>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString desk = QStringLiteral("com.example.desk");
const QStringList readers{QStringLiteral("database.read"), QStringLiteral("schema.read")};
// These three sentences tell apart where a request stopped: at the inspector, at the workspace or
// its page, or at the match with the database.
const QString unavailableInspector = QStringLiteral("This inspector is unavailable or disabled.");
const QString unavailableWorkspace = QStringLiteral("Workspace is unavailable or disabled.");
const QString mismatch = QStringLiteral("The database no longer matches this workspace.");

// Carries one whole-number field "limit" from 1 to 5, so a run must supply exactly that field: 1
// passes, 9 is out of range, and an empty set of values is refused as missing.
PluginInspector inspector(const QString& id) {
    PluginInspectorField limit;
    limit.id = QStringLiteral("limit");
    limit.type = QStringLiteral("number");
    limit.label = QStringLiteral("Rows");
    limit.initialValue = PluginInspectorValue::number(1);
    limit.minimum = 1;
    limit.maximum = 5;
    limit.integer = true;
    return PluginInspector{id, QStringLiteral("Inspector ") + id, QStringLiteral("Looks."), QStringLiteral("Run"),
                           {limit}, std::nullopt, std::nullopt};
}

// `tables` decides the match: "t" exists in the fixture's database and "missing" does not. The
// single page is called "main", which the fixture's `page` helper relies on.
PluginWorkspace workspace(const QString& id, QStringList tables, const QString& shown = QStringLiteral("look"),
                          std::optional<QStringList> jobs = std::nullopt) {
    PluginWorkspace declared;
    declared.id = id;
    declared.title = QStringLiteral("Workspace ") + id;
    declared.match.tables = std::move(tables);
    declared.pages = {PluginWorkspacePage{QStringLiteral("main"), QStringLiteral("Main"), shown}};
    declared.jobs = std::move(jobs);
    return declared;
}

// The one value set that satisfies the field declared by `inspector`, as 1 is its lower bound.
const PluginInspectorValues oneRow{{QStringLiteral("limit"), PluginInspectorValue::number(1)}};

// One column, one row and not truncated. The cell can be chosen so that a test can tell a
// particular reply from the default one holding "7".
PluginInspection tableInspection(const QString& cell = QStringLiteral("7")) {
    PluginInspection inspection;
    inspection.content = PluginInspection::Table{
        PluginQueryResult{{QStringLiteral("x")}, {{PluginSQLValue{QStringLiteral("text"), cell.toUtf8()}}}, false},
        {},
        std::nullopt};
    return inspection;
}

PluginReply inspectionReply(PluginInspection inspection = tableInspection()) {
    PluginReply reply;
    reply.inspection = std::move(inspection);
    return reply;
}

// Enabled plugins whose inspectors and workspaces the test sets on their entries; inspector runs
// are answered by `answer` (held without one).
struct Workspaces : JobPlugins {
    // Wraps the script set up by the base instead of replacing it: registration runs are still
    // answered as before, and only requests naming an inspector are taken over. `answer` is looked
    // up at each run, so a test may set or change it after the plugins are enabled.
    Workspaces() {
        auto registration = runner->script;
        runner->script = [this, registration](const PluginRequest& request) -> std::optional<PluginReply> {
            // Without an answer the run stays open. The test must then fetch it with `waitForRun`
            // and reply itself, or the future it waits on will not finish.
            if (request.inspector)
                return answer ? answer(request) : std::nullopt;
            return registration(request);
        };
    }

    // Lays out and enables `ids` with `permissions`, then gives each the inspectors "look" and
    // "other" and the workspaces `declared`.
    void start(const QStringList& ids, const QStringList& permissions, QList<PluginWorkspace> declared = {}) {
        for (const QString& id : ids)
            add(id, permissions);
        // The entries are edited only after this, because `entries.at` throws for an id the
        // manager does not have. What is written there bypasses the checks on a reply, which lets
        // a test name a job that was never registered.
        enableAll();
        for (const QString& id : ids)
            set(id, [&](PluginManager::Core::Entry& entry) {
                entry.inspectors = {inspector(QStringLiteral("look")), inspector(QStringLiteral("other"))};
                entry.workspaces = declared;
            });
    }
    template <class Change>
    void set(const QString& id, Change change) {
        // The change is made within `onManager`, like the other accesses to entries here. The
        // references captured are to locals, so the call has to finish before `set` returns.
        onManager([&] { change(core().entries.at(id)); });
    }
    // Keeps the manager's order, so callers can check the sorting as well as the content.
    QStringList matching() {
        QStringList ids;
        for (const InstalledWorkspace& found : finishedResult(manager->matchingWorkspaces(database)))
            ids.append(found.id());
        return ids;
    }
    QFuture<PluginInspection> page(const QString& plugin = desk, const QString& pageID = QStringLiteral("main")) {
        // The workspace id is fixed as "desk", so a test that expects this to succeed must have
        // declared a workspace with that id.
        return manager->inspectWorkspace(plugin, QStringLiteral("desk"), pageID, oneRow, database);
    }
    // The awaited steps the manager reports from now on.
    std::shared_ptr<QStringList> recordSteps() {
        // Shared between the hook and the caller, since the hook goes on appending after this
        // method has returned. The step arrives as a view that does not own its text, so it is
        // copied into the list.
        auto steps = std::make_shared<QStringList>();
        onManager([&] { core().afterAwait = [steps](QStringView step) { steps->append(step.toString()); }; });
        return steps;
    }
};

} // namespace

TEST(PluginWorkspaces, MatchingWorkspacesAreSortedAndCarryTheirPluginsInspectorsAndRegisteredJobs) {
    Workspaces plugins;
    // "w" needs the existing table "t" and "v" a missing one, so at most one workspace per plugin
    // can match. Of the four plugins, two are then given an error and drop out.
    plugins.start({QStringLiteral("a.b"), QStringLiteral("a.b-c"), QStringLiteral("c.failed"), QStringLiteral("c.ran")},
                  readers,
                  {workspace(QStringLiteral("w"), {QStringLiteral("t")}),
                   workspace(QStringLiteral("v"), {QStringLiteral("missing")})});
    // The workspace names "ghost" first and "tally" second, but only "tally" is registered, so the
    // filtering and the refusal to run "ghost" can both be checked.
    plugins.set(QStringLiteral("a.b"), [](PluginManager::Core::Entry& entry) {
        entry.jobs = {declaredJob(QStringLiteral("tally"), QStringLiteral("read"))};
        entry.workspaces[0].jobs = QStringList{QStringLiteral("ghost"), QStringLiteral("tally")};
    });
    plugins.set(QStringLiteral("c.failed"),
                [](PluginManager::Core::Entry& entry) { entry.registrationError = QStringLiteral("Broken."); });
    // A failed command run hides the plugin's workspaces, not its inspectors.
    plugins.set(QStringLiteral("c.ran"), [](PluginManager::Core::Entry& entry) {
        entry.lastRunError = QStringLiteral("This plugin is already running.");
    });

    const QList<InstalledWorkspace> found = finishedResult(plugins.manager->matchingWorkspaces(plugins.database));
    QStringList ids;
    for (const InstalledWorkspace& item : found)
        ids.append(item.id());
    // By the joined text: "a.b-c/w" sorts before "a.b/w".
    EXPECT_EQ(ids, (QStringList{QStringLiteral("a.b-c/w"), QStringLiteral("a.b/w")}));
    const InstalledWorkspace& ab = found.at(1);
    ASSERT_EQ(ab.inspectors.size(), 2); // every inspector of the plugin, not only those its pages show
    EXPECT_EQ(ab.inspectors.at(1).id(), QStringLiteral("a.b/other"));
    ASSERT_EQ(ab.jobs.size(), 1); // the unregistered "ghost" is left out
    EXPECT_EQ(ab.jobs.at(0).id(), QStringLiteral("a.b/tally"));
    EXPECT_EQ(failureOf(plugins.manager->runJob(QStringLiteral("a.b"), QStringLiteral("ghost"), plugins.database,
                                                QStringLiteral("w"), {}, std::nullopt, {})),
              QStringLiteral("This job is not registered for the workspace."));

    // Inspectors are listed for every plugin that may run, an error or not.
    QStringList inspectors;
    for (const InstalledInspector& item : finishedResult(plugins.manager->inspectors()))
        inspectors.append(item.id());
    // Four plugins with two inspectors each, the two with errors included.
    EXPECT_EQ(inspectors.size(), 8);
    EXPECT_EQ(inspectors.first(), QStringLiteral("a.b-c/look"));
    EXPECT_TRUE(inspectors.contains(QStringLiteral("c.failed/other")));
    EXPECT_TRUE(inspectors.contains(QStringLiteral("c.ran/look")));
}

TEST(PluginWorkspaces, MoreThanSixteenCandidatesAreRefusedBeforeAnyDatabaseWork) {
    Workspaces plugins;
    QList<PluginWorkspace> four;
    // Four plugins keep these four workspaces and the fifth is reduced to one, which makes 4 × 4 +
    // 1 = 17 candidates, one above the maximum.
    for (const char* id : {"w1", "w2", "w3", "w4"})
        four.append(workspace(QString::fromUtf8(id), {QStringLiteral("missing")}));
    plugins.start({QStringLiteral("com.example.p1"), QStringLiteral("com.example.p2"), QStringLiteral("com.example.p3"),
                   QStringLiteral("com.example.p4"), QStringLiteral("com.example.p5")},
                  readers, four);
    // The only workspace here that can match. Finding it later shows that the misses before it do
    // not end the search.
    plugins.set(QStringLiteral("com.example.p5"), [](PluginManager::Core::Entry& entry) {
        entry.workspaces = {workspace(QStringLiteral("w"), {QStringLiteral("t")})};
    });
    // Recording begins after the plugins are enabled, so steps from their registration are not in
    // the list.
    const auto steps = plugins.recordSteps();
    EXPECT_EQ(failureOf(plugins.manager->matchingWorkspaces(plugins.database)),
              QStringLiteral("Enable fewer workspace plugins (maximum 16 workspace matches)."));
    // The refusal comes from counting the candidates: not one table check was awaited.
    EXPECT_FALSE(steps->contains(QStringLiteral("matchesWorkspace")));

    // Sixteen are each checked, one after the other.
    plugins.set(QStringLiteral("com.example.p1"), [](PluginManager::Core::Entry& entry) { entry.workspaces.removeLast(); });
    // Drops the steps of the refused call, so the count below belongs to the next call alone.
    steps->clear();
    EXPECT_EQ(plugins.matching(), QStringList{QStringLiteral("com.example.p5/w")});
    EXPECT_EQ(steps->count(QStringLiteral("matchesWorkspace")), 16);
}

TEST(PluginWorkspaces, AnInspectorRunsReadOnlyWithCheckedFieldsAndResult) {
    Workspaces plugins;
    plugins.start({desk}, readers);
    // Registration has already used the runner, so the count is taken before the inspector starts;
    // the next run is the one at this index.
    const std::size_t index = plugins.runner->runCount();
    std::atomic<int> events = 0;
    // No answer is set, so the run stays open and its request and database calls can be examined.
    // The counter is atomic because the callback may run on a thread other than the test's.
    const QFuture<PluginInspection> running =
        plugins.manager->inspectPage(desk, QStringLiteral("look"), oneRow, plugins.database, [&](const PluginJobEvent&) {
            ++events;
            return QtFuture::makeReadyFuture();
        });
    const auto run = plugins.runner->waitForRun(index);
    EXPECT_EQ(run->request.inspector, QStringLiteral("look"));
    EXPECT_EQ(run->request.fields, oneRow);
    // An inspector gets the database but neither events nor storage, and the request is marked as
    // neither a command nor a job.
    EXPECT_TRUE(run->request.databaseAvailable);
    EXPECT_FALSE(run->request.eventsAvailable);
    EXPECT_FALSE(run->request.storageAvailable);
    EXPECT_FALSE(run->request.command || run->request.job);
    PluginDatabaseCall query;
    query.method = QStringLiteral("query");
    query.sql = QStringLiteral("SELECT x FROM t");
    EXPECT_EQ(finishedResult(run->call(query)).rows.size(), 1);
    // The same session that answers a query must refuse a transaction. The row count at the end of
    // the test confirms that the insertion left nothing behind.
    PluginDatabaseCall write;
    write.method = QStringLiteral("transaction");
    write.statements = {insertion()};
    EXPECT_NE(failureOf(run->call(write)), QStringLiteral("(no failure)"));
    // Waits for delivery before replying, so the count of one is settled by the time it is
    // checked.
    finishedResult(run->event(PluginJobEvent{QStringLiteral("progress"), 1, 2, std::nullopt, std::nullopt}));
    run->reply(inspectionReply());
    EXPECT_EQ(finishedResult(running), tableInspection());
    EXPECT_EQ(events.load(), 1);
    EXPECT_EQ(plugins.rows(), 1);
}

TEST(PluginWorkspaces, InspectorRefusals) {
    struct Row {
        const char* name;
        QString inspector;
        PluginInspectorValues fields;
        std::optional<PluginReply> reply; // none: refused before any run
        // Empty means that some failure is expected, whatever its wording.
        QString failure;
    };
    // Without its columns the table still has a row of one cell, so the two no longer agree and
    // the result must be refused after the run.
    PluginInspection badTable = tableInspection();
    std::get<PluginInspection::Table>(badTable.content).result.columns.clear();
    const Row rows[] = {
        {"an unknown inspector", QStringLiteral("nope"), oneRow, std::nullopt, unavailableInspector},
        {"a missing field", QStringLiteral("look"), {}, std::nullopt,
         QStringLiteral("Inspector fields are missing or unexpected.")},
        {"a value out of range", QStringLiteral("look"), {{QStringLiteral("limit"), PluginInspectorValue::number(9)}},
         std::nullopt, QStringLiteral("\"\u2068Rows\u2069\" must be a valid number within its allowed range (whole numbers only).")},
        {"no inspection", QStringLiteral("look"), oneRow, PluginReply(), QStringLiteral("Inspector did not return results.")},
        {"an invalid inspection", QStringLiteral("look"), oneRow, inspectionReply(badTable), QString()},
    };
    Workspaces plugins;
    plugins.start({desk}, readers);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // For rows without a reply this would hold the run, not fail it, so those rows depend on
        // being refused before the runner is reached.
        plugins.answer = [&](const PluginRequest&) { return row.reply; };
        const std::size_t before = plugins.runner->runCount();
        const QString failure = failureOf(plugins.manager->inspectPage(desk, row.inspector, row.fields, plugins.database));
        if (row.failure.isEmpty())
            EXPECT_NE(failure, QStringLiteral("(no failure)"));
        else
            EXPECT_EQ(failure, row.failure);
        // Refusals of the inspector id or its fields must add no run, while refusals of the result
        // come after exactly one.
        EXPECT_EQ(plugins.runner->runCount(), before + (row.reply ? 1 : 0));
    }

    // A disabled plugin's inspectors do not run; a registration error does not stop them.
    plugins.answer = [](const PluginRequest&) { return inspectionReply(); };
    plugins.set(desk, [](PluginManager::Core::Entry& entry) { entry.registrationError = QStringLiteral("Broken."); });
    EXPECT_EQ(finishedResult(plugins.manager->inspectPage(desk, QStringLiteral("look"), oneRow, plugins.database)),
              tableInspection());
    // The registration error set above is still there, so the only change between success and
    // refusal is the plugin being switched off.
    plugins.set(desk, [](PluginManager::Core::Entry& entry) { entry.enabled = false; });
    EXPECT_EQ(failureOf(plugins.manager->inspectPage(desk, QStringLiteral("look"), oneRow, plugins.database)),
              unavailableInspector);
}

TEST(PluginWorkspaces, AnInspectorWithoutReadPermissionsRunsWithoutADatabase) {
    Workspaces plugins;
    // "selection.read" gives no access to the database, yet the inspector is still allowed to run.
    plugins.start({desk}, {QStringLiteral("selection.read")});
    const std::size_t index = plugins.runner->runCount();
    const QFuture<PluginInspection> running =
        plugins.manager->inspectPage(desk, QStringLiteral("look"), oneRow, plugins.database);
    const auto run = plugins.runner->waitForRun(index);
    EXPECT_FALSE(run->request.databaseAvailable);
    // The run itself goes on: only the call for the schema fails, and the reply sent afterwards is
    // accepted.
    EXPECT_EQ(failureOf(run->call(QStringLiteral("schema"))), QStringLiteral("No database session is available."));
    run->reply(inspectionReply());
    EXPECT_EQ(finishedResult(running), tableInspection());
}

TEST(PluginWorkspaces, InspectGivesTablesOnly) {
    PluginPage text;
    text.id = QStringLiteral("root");
    text.type = QStringLiteral("text");
    text.text = QStringLiteral("Hello");
    PluginInspection page;
    page.content = text;
    PluginInspection tabs;
    // The tab holds a valid table, so `inspect` refuses it for being wrapped in tabs and not for
    // what it contains.
    tabs.content = PluginInspection::Tabs{
        {PluginInspectorTab{QStringLiteral("one"), QStringLiteral("One"),
                            std::get<PluginInspection::Table>(tableInspection().content).result}},
        {},
        std::nullopt};
    Workspaces plugins;
    plugins.start({desk}, readers);
    // `inspectPage` hands back both kinds unchanged, while `inspect` refuses both. The text page
    // gets the same sentence about tabs, as that is the answer for whatever is not a plain table.
    for (const PluginInspection& inspection : {page, tabs}) {
        plugins.answer = [&](const PluginRequest&) { return inspectionReply(inspection); };
        EXPECT_EQ(finishedResult(plugins.manager->inspectPage(desk, QStringLiteral("look"), oneRow, plugins.database)),
                  inspection);
        EXPECT_EQ(failureOf(plugins.manager->inspect(desk, QStringLiteral("look"), oneRow, plugins.database)),
                  QStringLiteral("This inspector returns tabs; use inspectPage."));
    }
    // Uses "8" instead of the default "7", so the value checked below must come from this reply.
    plugins.answer = [](const PluginRequest&) { return inspectionReply(tableInspection(QStringLiteral("8"))); };
    const PluginQueryResult table =
        finishedResult(plugins.manager->inspect(desk, QStringLiteral("look"), oneRow, plugins.database));
    EXPECT_EQ(table.rows.at(0).at(0).value, QByteArray("8"));
}

TEST(PluginWorkspaces, AWorkspacePageRunsWhileItsTablesExist) {
    Workspaces plugins;
    // The page shows "other" and not the default "look", so the recorded name proves that the
    // inspector was taken from the page.
    plugins.start({desk}, readers, {workspace(QStringLiteral("desk"), {QStringLiteral("t")}, QStringLiteral("other"))});
    QString ran;
    plugins.answer = [&](const PluginRequest& request) {
        // Can be dereferenced without a check, because the fixture calls `answer` only for
        // requests that name an inspector.
        ran = *request.inspector;
        return std::optional(inspectionReply());
    };
    EXPECT_EQ(finishedResult(plugins.page()), tableInspection());
    EXPECT_EQ(ran, QStringLiteral("other"));

    // An unknown page and an unknown workspace are reported with the same sentence.
    EXPECT_EQ(failureOf(plugins.page(desk, QStringLiteral("nope"))), unavailableWorkspace);
    EXPECT_EQ(failureOf(plugins.manager->inspectWorkspace(desk, QStringLiteral("else"), QStringLiteral("main"), oneRow,
                                                          plugins.database)),
              unavailableWorkspace);

    // The table is dropped through a connection of its own on the same file, opened for writing,
    // while the plugin's database object stays in use.
    SQLiteConnection::Options writable;
    writable.readOnly = false;
    SQLiteConnection::open(plugins.database->databasePath(), writable)->execute(QByteArrayLiteral("DROP TABLE t"));
    const std::size_t before = plugins.runner->runCount();
    EXPECT_EQ(failureOf(plugins.page()), mismatch);
    // The match is checked again when a page is run, and before the runner starts, so the failed
    // request adds no run.
    EXPECT_EQ(plugins.runner->runCount(), before);
    // For matching, a missing table is no failure: the workspace is just not offered.
    EXPECT_TRUE(plugins.matching().isEmpty());

    // Workspaces are offered by usable plugins only.
    plugins.set(desk, [](PluginManager::Core::Entry& entry) { entry.registrationError = QStringLiteral("Broken."); });
    // The table is still gone, yet the answer is "unavailable" and not the mismatch, so the
    // plugin's state is checked before the database.
    EXPECT_EQ(failureOf(plugins.page()), unavailableWorkspace);
}

TEST(PluginWorkspaces, MatchingAndPageRunsGiveWayToABumpAtEachAwait) {
    // Names an operation, the await after which the bump comes, and which occurrence of that await
    // is meant.
    struct Step {
        const char* operation;
        const char* step;
        int occurrence;
    };
    // Two plugins with one workspace each make matching await "matchesWorkspace" twice, hence
    // occurrences 1 and 2. A page awaits the match and then the run, and an inspector called
    // directly awaits only the run.
    const Step steps[] = {{"matching", "matchesWorkspace", 1}, {"matching", "matchesWorkspace", 2},
                          {"page", "matchesWorkspace", 1},     {"page", "run", 1},
                          {"inspector", "run", 1}};
    Workspaces plugins;
    plugins.start({desk, QStringLiteral("com.example.second")}, readers,
                  {workspace(QStringLiteral("desk"), {QStringLiteral("t")})});
    // Inspector runs are answered at once, so the "run" steps are reached without the test having
    // to reply.
    plugins.answer = [](const PluginRequest&) { return std::optional(inspectionReply()); };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.operation) + " " + step.step);
        // Set up before the operation starts, as the bump has to come while the operation is under
        // way.
        plugins.bumpAfter(QString::fromUtf8(step.step), step.occurrence);
        // A std::string, so that the comparisons below compare text and not pointers.
        const std::string operation = step.operation;
        if (operation == "matching")
            EXPECT_TRUE(wasCancelled(plugins.manager->matchingWorkspaces(plugins.database)));
        else if (operation == "page")
            EXPECT_TRUE(wasCancelled(plugins.page()));
        else
            EXPECT_TRUE(wasCancelled(plugins.manager->inspectPage(desk, QStringLiteral("look"), oneRow, plugins.database)));
    }
    // With the bumps switched off, matching completes and finds both workspaces, so the cancelled
    // operations have left the manager usable.
    plugins.noRaces();
    EXPECT_EQ(plugins.matching(),
              (QStringList{QStringLiteral("com.example.desk/desk"), QStringLiteral("com.example.second/desk")}));

    // A bump while the runner holds the inspector's run cancels it; no inspection comes back.
    EXPECT_TRUE(wasCancelled(plugins.bumpedWhileRunning([&] { return plugins.page(); })));
}
