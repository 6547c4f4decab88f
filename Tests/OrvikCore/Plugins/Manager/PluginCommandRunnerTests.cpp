/*
 * Runs real JavaScript plugins through the plugin manager, from a package on disk to a command's
 * output or a committed job. RunnerPlugin writes the package, discovers it and enables it; a
 * script is then called once to register and again to do its work, telling the two apart by
 * whether the request names a command or a job. The write tests pass in a session from
 * unlockedSession together with the user's confirmation, then check the stored rows and the
 * history entry, snapshot or event that goes with them.
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace orvik;
using namespace orvik::test;

namespace {

// A manager over one user package `id` (the entry script `source`) run by the real runner,
// enabled with consent.
struct RunnerPlugin {
    // Declared before the manager, so the manager is destroyed while the directory it works in
    // still exists.
    QTemporaryDir folder;
    std::unique_ptr<PluginManager> manager;

    RunnerPlugin(const QString& id, const QStringList& permissions, const QByteArray& source) {
        // Both package files are in place before discovery, which finds the package under the user
        // root.
        const QString package = folder.path() + QStringLiteral("/user/plugin.orvik-plugin");
        writeFile(package + QStringLiteral("/manifest.json"), ManagerRoots::manifest(id, id, permissions));
        writeFile(package + QStringLiteral("/main.js"), source);
        const auto runner = test::patientRunner();
        manager = std::make_unique<PluginManager>(folder.path() + QStringLiteral("/bundled"),
                                                  folder.path() + QStringLiteral("/user"), statePath(), runner,
                                                  managerServices(folder.path()));
        finishedResult(manager->discover());
        // Discovery has to finish before this, as enabling refers to the plugin by ID. The
        // returned list already shows the new state.
        const std::optional<InstalledPlugin> enabled = ManagerRoots::row(finishedResult(manager->setEnabled(id, true, true)), id);
        // A non-fatal check, because GoogleTest's fatal assertions cannot be used in a
        // constructor. A test continues even if enabling failed, so look here first when a later
        // step breaks.
        EXPECT_TRUE(enabled && enabled->enabled && !enabled->error);
    }
    // The folder of this file matters as well: the history database is read from PluginHistory
    // beside it.
    QString statePath() const { return folder.path() + QStringLiteral("/app/plugin-approvals.json"); }
};

// A prepared session on `path` whose window is unlocked for editing.
std::shared_ptr<PluginDatabase> unlockedSession(const QString& path) {
    auto database = std::make_shared<PluginDatabase>(path);
    finishedResult(database->prepare());
    // Stands for unlocking the window. Without it the manager refuses even a confirmed write
    // command.
    database->writePolicy()->update(true);
    return database;
}

} // namespace

TEST(PluginCommandWithRunner, ACommandReadsTheSharedSelectionAndGrid) {
    const QString id = QStringLiteral("com.example.shared");
    // The script starts its sum from 0n because integer cells reach it as BigInt values, and
    // JavaScript throws when a BigInt is added to a Number. Column b gives 4 + 5, which prints as
    // 9 without the n.
    RunnerPlugin plugin(id, {QStringLiteral("selection.read")},
                        "function main(request) {\n"
                        "    if (request.command === undefined)\n"
                        "        return { commands: [{ id: 'describe', title: 'Describe the Selection' }] };\n"
                        "    const grid = request.context.grid;\n"
                        "    const total = orvik.rows(grid).reduce((sum, row) => sum + row[1], 0n);\n"
                        "    return { output: { title: 'Shared', text: request.context.selection + '|' +\n"
                        "        grid.columns.join(',') + '|' + total } };\n"
                        "}\n");
    PluginContext context;
    context.selection = QStringLiteral("hello");
    // Cells pair a type name with the value as text, so the integers 4 and 5 are written as
    // strings.
    context.grid = PluginQueryResult{{QStringLiteral("a"), QStringLiteral("b")},
                                     {{{QStringLiteral("text"), "x"}, {QStringLiteral("integer"), "4"}},
                                      {{QStringLiteral("text"), "y"}, {QStringLiteral("integer"), "5"}}},
                                     false};
    const PluginOutput output =
        finishedResult(plugin.manager->run(id, QStringLiteral("describe"), context, nullptr, false));
    EXPECT_EQ(output.title, QStringLiteral("Shared"));
    EXPECT_EQ(output.text, QStringLiteral("hello|a,b|9"));
    // The plugin lacks file.writeSelected, so its output is returned but not kept for saving.
    EXPECT_EQ(output.publicationID, std::nullopt);
}

TEST(PluginCommandWithRunner, AConfirmedWriteCommandInAnUnlockedSessionCommitsOneRowWithItsHistory) {
    const QString id = QStringLiteral("com.example.add-row");
    // The insert declares that it will change one row. The transaction's result is itself a grid
    // whose first cell is the number of changed rows, which becomes "changed 1".
    RunnerPlugin plugin(id, {QStringLiteral("database.write")},
                        "function main(request) {\n"
                        "    if (request.command === undefined)\n"
                        "        return { commands: [{ id: 'add', title: 'Add a Row' }] };\n"
                        "    const result = orvik.transaction([\n"
                        "        { sql: 'INSERT INTO t VALUES (?)', parameters: [orvik.integer(8)], expectedChanges: 1 }]);\n"
                        "    return { output: { title: 'Added', text: 'changed ' + orvik.rows(result)[0][0] } };\n"
                        "}\n");
    TemporaryDatabases databases;
    const QString path = databases.create(QStringLiteral("main.sqlite"), "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    const std::shared_ptr<PluginDatabase> database = unlockedSession(path);

    // The final true is the user's confirmation; it is needed in addition to the unlocked session.
    const PluginOutput output = finishedResult(plugin.manager->run(id, QStringLiteral("add"), {}, database, true));
    EXPECT_EQ(output.text, QStringLiteral("changed 1"));
    // A separate connection reads the file, so the new row is seen only if it was really
    // committed.
    auto connection = openWritable(path);
    SQLiteStatement rows = connection->prepare(QByteArray("SELECT group_concat(x) FROM t"));
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(rows.handle(), 0))), QStringLiteral("7,8"));

    // Opened on the same folder that the manager recorded to.
    const PluginHistoryDatabase history(plugin.folder.path() + QStringLiteral("/app/PluginHistory"));
    const QList<PluginHistoryEntry> entries = history.page(std::nullopt, std::nullopt, 10);
    // One transaction gives one entry; registering the plugin left none. The check is fatal
    // because front() needs an element.
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.front().plugin, id);
    EXPECT_EQ(entries.front().operation, QStringLiteral("Command: add"));
    EXPECT_EQ(entries.front().outcome, QStringLiteral("committed"));
    EXPECT_EQ(entries.front().changedRows, 1);
}

TEST(PluginJobWithRunner, AWriteJobsPlanCommitsOnceBehindAListedRecoverySnapshot) {
    const QString id = QStringLiteral("com.example.grow");
    // The script never writes. It reads the current count and returns its insert as a job
    // mutation, which the manager holds as a plan until commitJob. The registration asks for a
    // snapshot before the run.
    RunnerPlugin plugin(id, {QStringLiteral("database.read"), QStringLiteral("database.write")},
                        "function main(request) {\n"
                        "    if (request.job === undefined)\n"
                        "        return { commands: [], jobs: [{ id: 'grow', title: 'Grow', mode: 'write',\n"
                        "            snapshotBeforeRun: true }] };\n"
                        "    const count = orvik.rows(orvik.query('SELECT count(*) FROM t'))[0][0];\n"
                        "    return { jobResult: { title: 'Grow', text: 'rows before: ' + count, metadata: {} },\n"
                        "        jobMutations: [{ sql: 'INSERT INTO t VALUES (?)', parameters: [orvik.integer(9)],\n"
                        "            expectedChanges: 1 }] };\n"
                        "}\n");
    TemporaryDatabases databases;
    const QString path = databases.create(QStringLiteral("main.sqlite"), "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    const std::shared_ptr<PluginDatabase> database = unlockedSession(path);
    const auto snapshots = std::make_shared<SnapshotService>(plugin.folder.path() + QStringLiteral("/snapshots"));
    // Subscribed before the job is prepared, so an event raised at any later step would be caught.
    const std::unique_ptr<PluginAutomationSubscription> events = plugin.manager->automationEvents();

    // Runs the script and yields the reviewed plan: the result text and the single insert, not yet
    // applied.
    const PluginJobPlan plan = finishedResult(
        plugin.manager->prepareWriteJob(id, QStringLiteral("grow"), database, std::nullopt, {}, {}, {}));
    EXPECT_EQ(plan.result.text, QStringLiteral("rows before: 1"));
    ASSERT_EQ(plan.statements.size(), 1);
    // Nothing is written before the user confirms.
    EXPECT_EQ(finishedResult(database->read(QStringLiteral("SELECT count(*) FROM t"))).rows.at(0).at(0).value, QByteArray("1"));

    // Takes the plan by ID along with the confirmation, and needs the snapshot service for the
    // recovery copy.
    const PluginJobCommit commit = finishedResult(plugin.manager->commitJob(plan.id, true, snapshots));
    EXPECT_EQ(commit.changedRows, 1);
    ASSERT_TRUE(commit.snapshot);
    // Snapshots are looked up by database path, and exactly one is listed for this commit.
    EXPECT_EQ(finishedResult(snapshots->history(path)).size(), 1);
    const PluginQueryResult rows = finishedResult(database->read(QStringLiteral("SELECT x FROM t ORDER BY x")));
    ASSERT_EQ(rows.rows.size(), 2);
    // With 7 sorted first, index 1 is the row that the job added.
    EXPECT_EQ(rows.rows.at(1).at(0).value, QByteArray("9"));
    const std::optional<PluginAutomationEvent> completed = events->take();
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->trigger, PluginAutomationTrigger::jobCompleted);
    EXPECT_EQ(completed->matching, id + QStringLiteral("/grow"));
    // Preparing the plan raised no event of its own, and the commit raised just one.
    EXPECT_FALSE(events->take());
    // The plan was spent.
    EXPECT_EQ(failureOf(plugin.manager->commitJob(plan.id, true, snapshots)),
              QStringLiteral("Job review expired. Generate a new plan."));
}
