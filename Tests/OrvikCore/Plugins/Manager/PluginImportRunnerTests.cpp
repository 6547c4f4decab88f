/*
 * Takes the sample importer through a whole import with a real plugin run: enable, preview,
 * commit, then a look at the table and the history. The preview's id links the two halves, since
 * the commit names only that id and a column mapping. Database, write policy and input file must
 * be ready before the preview is requested.
 */
#include "OrvikCore/Plugins/Support/SampleManager.h"

#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace orvik;
using namespace orvik::test;

// The sample importer, run by the real runner, parses the chosen file; its rows are previewed and
// then committed as one recorded import.
TEST(PluginImportWithRunner, TheSampleLinesImporterPreviewsAndCommitsItsRows) {
    SampleManager samples{QStringLiteral("lines-import")};
    PluginManager& manager = samples.manager();
    const QTemporaryDir& folder = samples.folder();
    const QString id = QStringLiteral("com.example.lines-import");
    const std::optional<InstalledPlugin> enabled = samples.enable(id);
    ASSERT_TRUE(enabled && enabled->enabled);
    EXPECT_EQ(enabled->error, std::nullopt);
    const QList<PluginImporter> importers = finishedResult(manager.importers()).value(id);
    ASSERT_EQ(importers.size(), 1);
    EXPECT_EQ(importers.front().id, QStringLiteral("lines"));

    TemporaryDatabases databases;
    const QString path = databases.create(QStringLiteral("main.sqlite"), "CREATE TABLE notes(position INTEGER, body TEXT);");
    const auto database = std::make_shared<PluginDatabase>(path);
    finishedResult(database->prepare());
    // Turns writes on for this database; a commit is refused while the policy is off.
    database->writePolicy()->update(true);
    const QString input = folder.path() + QStringLiteral("/notes.txt");
    // Mixes line endings and holds an empty line. The carriage return is dropped and the empty
    // line gives no row, so "second" gets number 2 and three rows remain.
    writeFile(input, "first\r\n\nsecond\nthird\n");

    const PluginImportPreview preview =
        finishedResult(manager.prepareImport(id, QStringLiteral("lines"), input, QStringLiteral("notes"), database));
    EXPECT_EQ(preview.data.columns, (QStringList{QStringLiteral("number"), QStringLiteral("line")}));
    ASSERT_EQ(preview.data.rows.size(), 3);
    EXPECT_EQ(preview.data.rows.at(2).at(1).value, QByteArray("third"));

    const auto snapshots = std::make_shared<SnapshotService>(folder.path() + QStringLiteral("/snapshots"));
    // The mapping goes by position: source column "number" fills position and "line" fills body.
    EXPECT_EQ(finishedResult(manager.commitImport(preview.id, {QStringLiteral("position"), QStringLiteral("body")}, true,
                                                  snapshots)),
              3);
    // The inner ORDER BY hands the rows over by position, so the expected text does not depend on
    // the order of insertion.
    SQLiteStatement rows = openWritable(path)->prepare(
        QByteArrayLiteral("SELECT group_concat(position || ':' || body, ',') FROM (SELECT * FROM notes ORDER BY position)"));
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.value(0).textValue(), QStringLiteral("1:first,2:second,3:third"));

    // Opens the history from its folder, which shows that the entry was stored there and not just
    // kept by the manager.
    const PluginHistoryDatabase history(folder.path() + QStringLiteral("/app/PluginHistory"));
    const QList<PluginHistoryEntry> entries = history.page(std::nullopt, std::nullopt, 10);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.front().operation, QStringLiteral("Import: notes"));
    EXPECT_EQ(entries.front().outcome, QStringLiteral("committed"));
}
