/*
 * Registers one plugin that contributes every kind of item and checks the manager against it:
 * which listings drop a plugin after a failed command, and how calls answer a null database. The
 * fixture answers the registration from one JSON text and then lets a flag decide whether the
 * command succeeds, so a test flips the flag, runs the command and reads the listings again. The
 * null database test compares the runner's count before and after each call, so a refusal that
 * first started the plugin would show. Both tests rely on the fixture's constructor having
 * registered and enabled the plugin.
 */
#include "OrvikCore/Plugins/Manager/JobPlugins.h"

#include <algorithm>
#include <functional>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.all");
const QString invalidOutput = QStringLiteral("Invalid plugin output.");
// failureOf gives this text for a future that succeeds, so a test can compare one string for
// either outcome.
const QString noFailure = QStringLiteral("(no failure)");

// One of everything a plugin may register (a read and a write item where both exist); the
// workspace matches the fixture's table t and names both jobs.
const char everything[] = R"({"commands":[{"id":"go","title":"Go"}],
 "jobs":[{"id":"tally","title":"Tally","mode":"read","snapshotBeforeRun":false},
   {"id":"fix","title":"Fix","mode":"write","snapshotBeforeRun":true}],
 "previewers":[{"id":"peek","title":"Peek","storageTypes":["text"]}],
 "inspectors":[{"id":"look","title":"Look","description":"","actionTitle":"Find","fields":[],"sections":null}],
 "apps":[{"id":"notes","title":"Notes","description":"","migrations":[{"version":1,"tables":[{"name":"notes",
   "columns":[{"name":"id","type":"INTEGER","primaryKey":true},{"name":"body","type":"TEXT"}]}]}]}],
 "workspaces":[{"id":"desk","title":"Desk","description":"","match":{"tables":["t"]},
   "pages":[{"id":"p","title":"P","inspector":"look"}],"jobs":["tally","fix"],
   "forms":[{"id":"f","title":"Form","table":"t","key":"x",
     "fields":[{"id":"body","type":"text","label":"Body","initialValue":""}]}]}],
 "templates":[{"id":"starter","title":"Starter","description":"","app":"notes","sampleData":[]}],
 "tableActions":[{"id":"scan","title":"Scan"},{"id":"fix","title":"Fix","mode":"write"}],
 "databaseActions":[{"id":"stats","title":"Stats"},{"id":"fix-all","title":"Fix all","mode":"write"}],
 "importers":[{"id":"lines","title":"Lines"}],
 "exporters":[{"id":"md","title":"Markdown","fileExtension":"md"}]})";

// Serves the listings that are flat lists of items carrying a pluginID. The listings keyed by
// plugin are asked with contains() instead. An empty list gives false.
template <class Installed>
bool names(const QList<Installed>& listed) {
    return std::any_of(listed.begin(), listed.end(), [](const Installed& item) { return item.pluginID == plugin; });
}

// The plugin registering everything, enabled; its command "go" fails with an invalid output
// while `failing` holds, and answers otherwise. Other runs are held.
struct Everything : JobPlugins {
    // Read by the script at the time of each command, so a change between two calls of go() takes
    // effect on the next one. It starts as true, which makes the first command fail.
    bool failing = true;

    Everything() {
        // The lambda keeps a pointer to this fixture, so the fixture must stay where it was built:
        // a copy's runner would still read the first object's flag.
        runner->script = [this](const PluginRequest& request) -> std::optional<PluginReply> {
            // A registration is recognised by elimination: it names no command, job, action,
            // inspector, importer or exporter. A further kind of run would have to be added here,
            // or it would be answered with the registration JSON.
            const bool registration = !request.command && !request.job && !request.tableAction &&
                                      !request.databaseAction && !request.inspector && !request.importer &&
                                      !request.exporter;
            if (registration)
                return PluginReply::fromJson(QByteArrayView(everything));
            // This has to follow the registration check. A registration carries no command either,
            // and would otherwise be held instead of answered.
            if (!request.command)
                return std::nullopt;
            // A reply left without an output is what the manager turns into the invalid output
            // error. The failure therefore comes from checking the reply, not from a run that
            // broke down.
            PluginReply reply;
            if (!failing)
                reply.output = PluginOutput{QStringLiteral("Went"), QStringLiteral("ok"), std::nullopt, std::nullopt};
            return reply;
        };
        // The permissions cover both reading and writing items as well as the importer and
        // exporter. With one missing, a call could be refused for that reason before its null
        // database is looked at.
        addPackage(user(), plugin,
                   {QStringLiteral("database.read"), QStringLiteral("schema.read"), QStringLiteral("database.write"),
                    QStringLiteral("selection.read"), QStringLiteral("file.readSelected"),
                    QStringLiteral("file.writeSelected")});
        // Enabling runs the registration, so the script and the package must both be in place by
        // now.
        discover();
        const std::optional<InstalledPlugin> row = ManagerRoots::row(enable(plugin), plugin);
        // A constructor cannot use the ASSERT macros, which return from the function. A failed
        // registration is reported here and the test still goes on.
        EXPECT_TRUE(row && !row->error) << qPrintable(row ? row->error.value_or(QString()) : QStringLiteral("no row"));
    }
    QString go() { return failureOf(manager->run(plugin, QStringLiteral("go"), PluginContext(), nullptr, true)); }
    // Keeps three states apart: no value for a plugin without an error, the error's text, and a
    // text of its own for a missing plugin, which would otherwise pass as one without an error.
    std::optional<QString> shownError() {
        const std::optional<InstalledPlugin> row = ManagerRoots::row(finishedResult(manager->installed()), plugin);
        return row ? row->error : QStringLiteral("(not installed)");
    }
};

} // namespace

TEST(PluginFullRegistration, AFailedCommandRunHidesThePluginFromTheListingsThatAskForNoErrorUntilTheErrorClears) {
    Everything all;
    // Each entry asks one listing whether it holds the plugin and says whether that should still
    // be so after a failed command. Jobs, inspectors and cell previewers stay; the other seven
    // drop the plugin.
    const struct {
        const char* name;
        std::function<bool(Everything&)> lists;
        bool keptAfterFailure;
    } listings[] = {
        {"table actions", [](Everything& p) { return finishedResult(p.manager->tableActions()).contains(plugin); }, false},
        {"database actions", [](Everything& p) { return finishedResult(p.manager->databaseActions()).contains(plugin); }, false},
        {"Apps", [](Everything& p) { return names(finishedResult(p.manager->apps())); }, false},
        {"templates", [](Everything& p) { return names(finishedResult(p.manager->templates())); }, false},
        {"workspaces", [](Everything& p) { return names(finishedResult(p.manager->matchingWorkspaces(p.database))); }, false},
        {"importers", [](Everything& p) { return finishedResult(p.manager->importers()).contains(plugin); }, false},
        {"exporters", [](Everything& p) { return finishedResult(p.manager->exporters()).contains(plugin); }, false},
        {"jobs", [](Everything& p) { return names(finishedResult(p.manager->jobs())); }, true},
        {"inspectors", [](Everything& p) { return names(finishedResult(p.manager->inspectors())); }, true},
        {"cell previewers", [](Everything& p) { return names(finishedResult(p.manager->cellPreviewers())); }, true},
    };
    // Without this baseline, a listing that had never held the plugin would pass the later check
    // for its absence.
    for (const auto& listing : listings)
        EXPECT_TRUE(listing.lists(all)) << listing.name << " before any run";

    EXPECT_EQ(all.go(), invalidOutput);
    // The failure is not only returned to the caller of the run but also stored on the plugin, and
    // it is this stored error that the listings react to.
    EXPECT_EQ(all.shownError(), invalidOutput);
    for (const auto& listing : listings)
        EXPECT_EQ(listing.lists(all), listing.keptAfterFailure) << listing.name << " after a failed run";

    // The same command now succeeds, which removes the stored error and brings the plugin back
    // without enabling it again.
    all.failing = false;
    EXPECT_EQ(all.go(), noFailure);
    EXPECT_EQ(all.shownError(), std::nullopt);
    for (const auto& listing : listings)
        EXPECT_TRUE(listing.lists(all)) << listing.name << " after a successful run";

    // A new registration clears the error as well.
    all.failing = true;
    // The error has to be set again first, or its absence after enabling would prove nothing. The
    // flag stays true, so it is the registration that clears the error and not a command that
    // succeeded.
    EXPECT_EQ(all.go(), invalidOutput);
    all.enable(plugin);
    EXPECT_EQ(all.shownError(), std::nullopt);
    for (const auto& listing : listings)
        EXPECT_TRUE(listing.lists(all)) << listing.name << " after a new registration";
}

TEST(PluginFullRegistration, EveryCallThatNeedsADatabaseRefusesNoneBeforeItWaitsOnAnything) {
    Everything all;
    const QString noDatabase = QStringLiteral("No database session is available.");
    const QString desk = QStringLiteral("desk");
    // The automation step below carries the digest of the installed package, so a mismatch cannot
    // be what refuses it.
    const QString digest = all.onManager([&] { return all.core().entries.at(plugin).package.digest; });
    const InstalledApp notes = finishedResult(all.manager->apps()).at(0);
    // Only the app is filled in. The null database is expected to be refused before the rest of
    // the plan matters.
    PluginAppUpgradePlan upgrade;
    upgrade.app = notes;
    QTemporaryDir files;
    const QString lines = files.filePath(QStringLiteral("lines.txt"));
    // The file really exists, so prepareImport cannot fail for want of its input.
    writeFile(lines, "a\n");
    // The lambdas only describe the calls; they run in the loop below, after the run count has
    // been taken. Each names an item that is registered, which leaves the null database as the
    // reason to refuse. runDatabaseAction has a text of its own.
    const struct {
        const char* name;
        std::function<QString()> call;
        QString expected;
    } calls[] = {
        {"runJob", [&] { return failureOf(all.manager->runJob(plugin, QStringLiteral("tally"), nullptr, std::nullopt, {}, std::nullopt, {})); }, noDatabase},
        {"runJob in a workspace", [&] { return failureOf(all.manager->runJob(plugin, QStringLiteral("tally"), nullptr, desk, {}, std::nullopt, {})); }, noDatabase},
        {"prepareWriteJob", [&] { return failureOf(all.manager->prepareWriteJob(plugin, QStringLiteral("fix"), nullptr, std::nullopt, {}, {}, {})); }, noDatabase},
        {"prepareWriteJob in a workspace", [&] { return failureOf(all.manager->prepareWriteJob(plugin, QStringLiteral("fix"), nullptr, desk, {}, {}, {})); }, noDatabase},
        {"prepareWriteAction on a table", [&] { return failureOf(all.manager->prepareWriteAction(plugin, QStringLiteral("fix"), QStringLiteral("t"), nullptr)); }, noDatabase},
        {"prepareWriteAction on the database", [&] { return failureOf(all.manager->prepareWriteAction(plugin, QStringLiteral("fix-all"), std::nullopt, nullptr)); }, noDatabase},
        {"runDatabaseAction", [&] { return failureOf(all.manager->runDatabaseAction(plugin, QStringLiteral("stats"), nullptr)); }, QStringLiteral("Open a database first.")},
        {"loadRecordForm", [&] { return failureOf(all.manager->loadRecordForm(plugin, desk, QStringLiteral("f"), nullptr)); }, noDatabase},
        {"appUpgradePlan", [&] { return failureOf(all.manager->appUpgradePlan(plugin, QStringLiteral("notes"), nullptr)); }, noDatabase},
        {"appAdoptionPlan", [&] { return failureOf(all.manager->appAdoptionPlan(plugin, QStringLiteral("notes"), 1, nullptr)); }, noDatabase},
        {"upgradeApp", [&] { return failureOf(all.manager->upgradeApp(upgrade, nullptr, true, nullptr)); }, noDatabase},
        {"matchingWorkspaces", [&] { return failureOf(all.manager->matchingWorkspaces(nullptr)); }, noDatabase},
        {"inspectWorkspace", [&] { return failureOf(all.manager->inspectWorkspace(plugin, desk, QStringLiteral("p"), {}, nullptr)); }, noDatabase},
        {"prepareImport", [&] { return failureOf(all.manager->prepareImport(plugin, QStringLiteral("lines"), lines, QStringLiteral("t"), nullptr)); }, noDatabase},
        {"prepareExport", [&] { return failureOf(all.manager->prepareExport(plugin, QStringLiteral("md"), QStringLiteral("t"), nullptr)); }, noDatabase},
        {"validateAutomationStep", [&] { return failureOf(all.manager->validateAutomationStep(PluginAutomationStep{plugin, QStringLiteral("tally"), digest, {}}, nullptr)); }, noDatabase},
    };
    // Enabling the plugin has already used the runner, so the calls are compared with this count
    // and not with zero.
    const std::size_t runs = all.runner->runCount();
    for (const auto& call : calls) {
        EXPECT_EQ(call.call(), call.expected) << call.name;
        // All calls share one fixture. Checking the runs and the pending state after each one ties
        // a leftover to the call that caused it.
        EXPECT_EQ(all.runner->runCount(), runs) << call.name;
        EXPECT_TRUE(all.nothingPending()) << call.name;
    }
    // Each refusal comes after the refusals of what is unavailable.
    EXPECT_EQ(failureOf(all.manager->runJob(plugin, QStringLiteral("gone"), nullptr, desk, {}, std::nullopt, {})),
              QStringLiteral("This job is not registered for the workspace."));
    // The job "tally" exists but is registered with mode read, so it does not qualify as a write
    // job. The database is null here too, and the text shows which check comes first.
    EXPECT_EQ(failureOf(all.manager->prepareWriteJob(plugin, QStringLiteral("tally"), nullptr, std::nullopt, {}, {}, {})),
              QStringLiteral("Write job unavailable or missing permission."));
    EXPECT_EQ(failureOf(all.manager->appUpgradePlan(plugin, QStringLiteral("gone"), nullptr)),
              QStringLiteral("Enable the owning app plugin first."));
}
