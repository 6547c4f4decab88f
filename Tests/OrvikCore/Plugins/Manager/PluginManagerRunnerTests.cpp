#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "Support/PluginRunSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace orvik;
using namespace orvik::test;

// The whole road through the real runner: a user plugin found in its root, enabled with consent,
// registered by running it; once its bytes change, the approval no longer holds.
TEST(PluginManagerWithRunner, ASamplePluginIsEnabledListsItsCommandsAndComesBackDisabledOnceEdited) {
    QTemporaryDir folder;
    const QString sample = QStringLiteral(ORVIK_PLUGIN_EXAMPLES "/row-count.orvik-plugin");
    const QString package = folder.path() + QStringLiteral("/user/row-count.orvik-plugin");
    for (const char* file : {"manifest.json", "main.js"}) {
        QFile original(sample + u'/' + QString::fromUtf8(file));
        ASSERT_TRUE(original.open(QIODevice::ReadOnly));
        writeFile(package + u'/' + QString::fromUtf8(file), original.readAll());
    }
    const auto runner = std::make_shared<PluginRuntimeRunner>(QStringLiteral(ORVIK_PLUGIN_RUNNER), patientTimeout,
                                                              PluginRuntime::Spare::none);
    PluginManager manager(folder.path() + QStringLiteral("/bundled"), folder.path() + QStringLiteral("/user"),
                          folder.path() + QStringLiteral("/app/plugin-approvals.json"), runner);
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
    QTemporaryDir folder;
    const QDir examples(QStringLiteral(ORVIK_PLUGIN_EXAMPLES));
    const QStringList packages = examples.entryList({QStringLiteral("*.orvik-plugin")}, QDir::Dirs, QDir::Name);
    ASSERT_FALSE(packages.isEmpty());
    for (const QString& name : packages)
        for (const QString& file : QDir(examples.filePath(name)).entryList(QDir::Files)) {
            QFile original(examples.filePath(name) + u'/' + file);
            ASSERT_TRUE(original.open(QIODevice::ReadOnly));
            writeFile(folder.path() + QStringLiteral("/user/") + name + u'/' + file, original.readAll());
        }
    const auto runner = std::make_shared<PluginRuntimeRunner>(QStringLiteral(ORVIK_PLUGIN_RUNNER), patientTimeout,
                                                              PluginRuntime::Spare::none);
    PluginManager manager(folder.path() + QStringLiteral("/bundled"), folder.path() + QStringLiteral("/user"),
                          folder.path() + QStringLiteral("/app/plugin-approvals.json"), runner);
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
