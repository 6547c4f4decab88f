/*
 * Runs one export from end to end through the real runner. A sample plugin is enabled, its
 * registered exporters are read, a preview is prepared from a two-row table, and the preview is
 * saved by its id. Preview text and file bytes are compared with the same string, so the test
 * fails if the save writes anything other than what was previewed.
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

// The sample Markdown exporter, found in the user root, enabled with consent and run by the real
// runner on the first rows of a table; the text it returns is the file saved.
TEST(PluginExportWithRunner, TheSampleMarkdownExporterSavesItsText) {
    SampleManager samples{QStringLiteral("markdown-export")};
    PluginManager& manager = samples.manager();
    const QTemporaryDir& folder = samples.folder();
    const QString id = QStringLiteral("com.example.markdown-export");
    const std::optional<InstalledPlugin> enabled = samples.enable(id);
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(enabled->enabled);
    EXPECT_EQ(enabled->error, std::nullopt);
    const QList<PluginExporter> exporters = finishedResult(manager.exporters()).value(id);
    ASSERT_EQ(exporters.size(), 1);
    EXPECT_EQ(exporters.at(0).id, QStringLiteral("markdown"));

    TemporaryDatabases databases;
    const auto database = std::make_shared<PluginDatabase>(databases.create(
        QStringLiteral("people.sqlite"),
        "CREATE TABLE people(id INTEGER, name TEXT); INSERT INTO people VALUES (1, 'a|b'), (2, NULL);"));
    finishedResult(database->prepare());

    const PluginExportPreview preview =
        finishedResult(manager.prepareExport(id, QStringLiteral("markdown"), QStringLiteral("people"), database));
    // The pipe in a|b is escaped so that it does not end the Markdown cell, and the NULL name
    // becomes an empty cell rather than the word NULL.
    const QString expected = QStringLiteral("| id | name |\n| --- | --- |\n| 1 | a\\|b |\n| 2 |  |\n");
    EXPECT_EQ(preview.text, expected);
    EXPECT_EQ(preview.fileExtension, QStringLiteral("md"));

    const QString destination = folder.path() + QStringLiteral("/people.md");
    // The result is the number of exported rows, 2 here. The destination does not exist yet, so
    // never() is enough.
    EXPECT_EQ(finishedResult(manager.saveExport(preview.id, destination, true, PluginExportReplace::never())), 2);
    QFile saved(destination);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), expected.toUtf8());
}
