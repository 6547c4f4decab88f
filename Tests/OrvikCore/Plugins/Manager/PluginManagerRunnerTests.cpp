#include "OrvikCore/Plugins/Support/SampleManager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace orvik;
using namespace orvik::test;

// The whole road through the real runner: a user plugin found in its root, enabled with consent,
// registered by running it; once its bytes change, the approval no longer holds.
TEST(PluginManagerWithRunner, ASamplePluginIsEnabledListsItsCommandsAndComesBackDisabledOnceEdited) {
    SampleManager samples{QStringLiteral("row-count")};
    PluginManager& manager = samples.manager();
    const QString package = samples.userRoot() + QStringLiteral("/row-count.orvik-plugin");
    const QString id = QStringLiteral("com.example.row-count");

    const std::optional<InstalledPlugin> found = ManagerRoots::row(finishedResult(manager.discover()), id);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->executionAllowed);
    EXPECT_FALSE(found->enabled);

    const std::optional<InstalledPlugin> enabled =
        ManagerRoots::row(finishedResult(manager.setEnabled(id, true, true)), id);
    EXPECT_TRUE(enabled->enabled);
    EXPECT_EQ(enabled->error, std::nullopt);
    EXPECT_EQ(enabled->commands,
              (QList<PluginCommand>{{std::nullopt, QStringLiteral("count"), QStringLiteral("Count Rows of This Table")}}));
    EXPECT_EQ(ManagerRoots::row(finishedResult(manager.discover()), id)->commands.size(), 1);

    QFile entry(package + QStringLiteral("/main.js"));
    ASSERT_TRUE(entry.open(QIODevice::Append));
    entry.write("// edited\n");
    entry.close();
    const std::optional<InstalledPlugin> edited = ManagerRoots::row(finishedResult(manager.discover()), id);
    EXPECT_FALSE(edited->enabled);
    EXPECT_TRUE(edited->commands.isEmpty());
    EXPECT_EQ(edited->error, std::nullopt);
}

// Every example plugin shipped with the documentation passes the manager's registration checks
// through the real runner, so none of them is an example that cannot be enabled.
TEST(PluginManagerWithRunner, EveryExamplePluginRegistersWithoutError) {
    const QDir examples(QStringLiteral(ORVIK_PLUGIN_EXAMPLES));
    const QStringList packages = examples.entryList({QStringLiteral("*.orvik-plugin")}, QDir::Dirs, QDir::Name);
    ASSERT_FALSE(packages.isEmpty());
    SampleManager samples;
    for (const QString& name : packages)
        samples.copyExample(name.chopped(int(sizeof(".orvik-plugin")) - 1));
    PluginManager& manager = samples.manager();
    const QList<InstalledPlugin> found = finishedResult(manager.discover());
    ASSERT_EQ(found.size(), packages.size());
    for (const InstalledPlugin& plugin : found) {
        SCOPED_TRACE(plugin.id.toStdString());
        EXPECT_EQ(plugin.error, std::nullopt);
        const std::optional<InstalledPlugin> enabled =
            ManagerRoots::row(finishedResult(manager.setEnabled(plugin.id, true, true)), plugin.id);
        ASSERT_TRUE(enabled);
        EXPECT_TRUE(enabled->enabled);
        EXPECT_EQ(enabled->error, std::nullopt);
    }
}
