/*
 * Runs a sample plugin from enabling to result: its workspace is matched against a temporary
 * database, and the page of that workspace is then run through the manager. The plugin has to be
 * enabled and the database prepared before matching, and the page is addressed by the ids that
 * matching returned. The two tables differ in row count, so that order, cut-off and total can be
 * told apart.
 */
#include "OrvikCore/Plugins/Support/SampleManager.h"

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace orvik;
using namespace orvik::test;

// The sample inspector plugin, copied into a user root and enabled, offers its workspace for a
// database and runs the workspace's page through the real runner.
TEST(PluginWorkspaceWithRunner, TheSampleInspectorRunsAsThePageOfAMatchedWorkspace) {
    SampleManager samples{QStringLiteral("largest-tables")};
    PluginManager& manager = samples.manager();
    const QString id = QStringLiteral("com.example.largest-tables");
    const std::optional<InstalledPlugin> enabled = samples.enable(id);
    // Stops here when the plugin is not enabled, as every later step depends on it.
    ASSERT_TRUE(enabled && enabled->enabled);
    EXPECT_EQ(enabled->error, std::nullopt);

    TemporaryDatabases databases;
    const auto database = std::make_shared<PluginDatabase>(databases.create(
        QStringLiteral("main.sqlite"),
        "CREATE TABLE small(x); INSERT INTO small VALUES (1);"
        "CREATE TABLE big(x); INSERT INTO big VALUES (1), (2), (3);"));
    finishedResult(database->prepare());

    const QList<InstalledWorkspace> workspaces = finishedResult(manager.matchingWorkspaces(database));
    ASSERT_EQ(workspaces.size(), 1);
    const InstalledWorkspace& overview = workspaces.front();
    EXPECT_EQ(overview.id(), id + QStringLiteral("/overview"));
    ASSERT_EQ(overview.inspectors.size(), 1);
    EXPECT_EQ(overview.inspectors.front().id(), id + QStringLiteral("/largest"));
    ASSERT_EQ(overview.workspace.pages.size(), 1);

    // Asks for one row although the database has two tables, so the result must be cut short.
    const PluginInspection inspection = finishedResult(
        manager.inspectWorkspace(id, overview.workspace.id, overview.workspace.pages.front().id,
                                 {{QStringLiteral("limit"), PluginInspectorValue::number(1)}}, database));
    const auto* table = std::get_if<PluginInspection::Table>(&inspection.content);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->result.columns, (QStringList{QStringLiteral("table"), QStringLiteral("rows")}));
    ASSERT_EQ(table->result.rows.size(), 1);
    // "big" has 3 rows against 1 in "small", so it is the one that stays.
    EXPECT_EQ(table->result.rows.at(0).at(0).value, QByteArray("big"));
    EXPECT_EQ(table->result.rows.at(0).at(1).value, QByteArray("3"));
    EXPECT_TRUE(table->result.truncated);
    ASSERT_EQ(table->metrics.size(), 1);
    // The metric covers both tables, 3 + 1 = 4, although only one is listed.
    EXPECT_EQ(table->metrics.at(0).value, QStringLiteral("4"));
}
