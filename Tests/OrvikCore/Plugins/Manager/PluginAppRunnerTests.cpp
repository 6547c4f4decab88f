/*
 * Runs complete plugins, a sample App and the built-in Notes App with its template, through a
 * manager and reads the resulting SQLite files back. Each test enables its plugins first, since
 * offers are read from enabled ones, then creates or opens a database and unlocks its writes. A
 * creation takes a policy of its own because no database exists yet; an opened database carries
 * its own policy and has to be prepared before the manager uses it. Upgrades and write jobs go in
 * two steps, a plan that is inspected and then a call that carries it out or discards it.
 */
#include "OrvikCore/Plugins/Support/SampleManager.h"

#include "OrvikCore/Plugins/Support/AppFiles.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace orvik;
using namespace orvik::test;

// The sample App plugin through the real runner: a new App database, a seeded template database,
// and an upgrade from version 1 to 2 behind a listed recovery snapshot.
TEST(PluginAppWithRunner, TheNotesSampleCreatesSeedsAndUpgradesItsDatabases) {
    SampleManager samples{QStringLiteral("notes-app")};
    PluginManager& manager = samples.manager();
    const QTemporaryDir& folder = samples.folder();
    const std::shared_ptr<const PluginAppMigrations> rules = pluginAppRules();
    const QString id = QStringLiteral("com.example.notes-app");
    const std::optional<InstalledPlugin> enabled = samples.enable(id);
    // Fatal checks stop the test here, because the indexing and the expected texts below mean
    // nothing if the plugin did not register.
    ASSERT_TRUE(enabled && enabled->enabled);
    ASSERT_EQ(enabled->error, std::nullopt);

    const QList<InstalledApp> apps = finishedResult(manager.apps());
    ASSERT_EQ(apps.size(), 1);
    EXPECT_EQ(apps[0].app.latestVersion(), 2);
    const QList<InstalledTemplate> templates = finishedResult(manager.templates());
    ASSERT_EQ(templates.size(), 1);
    EXPECT_EQ(templates[0].dependencyError, std::nullopt);

    // This policy serves the two creations only. The database opened for the upgrade further down
    // has a policy of its own, which is unlocked separately.
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    const QString appPath = folder.filePath(QStringLiteral("notes.sqlite"));
    finishedResult(manager.createApp(id, QStringLiteral("notes"), appPath, policy, true));
    // A new file runs through every migration, not just the newest: versions 1 and 2 are both
    // recorded, which is the latest version 2 seen above. The count of 0 in turn shows that the
    // table exists and that a plain App creation adds no rows.
    EXPECT_EQ(firstValue(appPath, "SELECT group_concat(version) FROM _orvik_migrations"), QStringLiteral("1,2"));
    EXPECT_EQ(firstValue(appPath, "SELECT count(*) FROM notes"), QStringLiteral("0"));

    const QString templatePath = folder.filePath(QStringLiteral("reading.sqlite"));
    finishedResult(manager.createTemplate(id, QStringLiteral("reading-list"), true,
                                          PluginInspectorValues{{QStringLiteral("owner"), PluginInspectorValue::text(QStringLiteral("Ann"))}},
                                          templatePath, policy, true));
    // The entered owner, Ann, makes the first row and the sample rows follow it. The inner query
    // sorts by id so that the joined text reflects the order of insertion.
    EXPECT_EQ(firstValue(templatePath, "SELECT group_concat(body, ',') FROM (SELECT body FROM notes ORDER BY id)"),
              QStringLiteral("Ann,Buy milk,Call Ann"));

    // A database an earlier version of the plugin made, at version 1.
    const QString oldPath = folder.filePath(QStringLiteral("old.sqlite"));
    // The definition is copied and cut to its first migration, so the file made from it stops at
    // version 1 while the enabled plugin still offers version 2. The listed App itself stays as it
    // was.
    PluginApp first = apps[0].app;
    first.migrations = {first.migrations.at(0)};
    createAppFile(first, id, oldPath);
    // This row is written before the upgrade so that the end of the test can tell a migrated table
    // from one that was created anew.
    runScript(openWritable(oldPath), "INSERT INTO notes(body) VALUES ('kept')");

    // The database is opened with the App rules, which the upgrade needs to read and migrate the
    // file, and it must be prepared before a plan can be made from it.
    const auto database = std::make_shared<PluginDatabase>(oldPath, monotonicSeconds, rules);
    finishedResult(database->prepare());
    database->writePolicy()->update(true);
    const auto snapshots = std::make_shared<SnapshotService>(folder.path() + QStringLiteral("/snapshots"));
    // Making the plan changes nothing in the file. It stands at version 1 of 2, so exactly one
    // migration is pending, and the same plan is then handed to the upgrade.
    const PluginAppUpgradePlan plan = finishedResult(manager.appUpgradePlan(id, QStringLiteral("notes"), database));
    EXPECT_EQ(plan.currentVersion, 1);
    ASSERT_EQ(plan.pending().size(), 1);
    const PluginAppUpgradeResult result = finishedResult(manager.upgradeApp(plan, database, true, snapshots));
    EXPECT_EQ(result.version, 2);
    ASSERT_TRUE(result.snapshot);
    // The snapshot is found under the path of the database it was taken from, so a user looking up
    // this file's history would see it.
    EXPECT_EQ(finishedResult(snapshots->history(oldPath)).size(), 1);
    // The old row survives, and the column that version 2 added is null for it. Joining null with
    // || gives null in SQLite, so ifnull is needed to get a readable kept:null instead of no text.
    EXPECT_EQ(firstValue(oldPath, "SELECT body || ':' || ifnull(pinned, 'null') FROM notes"), QStringLiteral("kept:null"));
    EXPECT_EQ(firstValue(oldPath, "SELECT count(*) FROM tags"), QStringLiteral("0"));
}

// The built-in Notes App and its template through the real runner: both are offered once
// enabled, the template only while the App's plugin is enabled too; an App file holds the three
// tables at version 3, and a template file the team's note before the sample rows.
TEST(PluginAppWithRunner, TheBuiltInNotesAppAndTemplateCreateTheirDatabases) {
    SampleManager builtIn{SampleManager::BuiltIn{}};
    PluginManager& manager = builtIn.manager();
    const QString app = QStringLiteral("com.orvik.notes-app");
    const QString notesTemplate = QStringLiteral("com.orvik.notes-template");
    // The template's plugin is enabled before the App's plugin on purpose: in the opposite order
    // the missing dependency could not be observed.
    const std::optional<InstalledPlugin> templatePlugin = builtIn.enable(notesTemplate);
    ASSERT_TRUE(templatePlugin && templatePlugin->enabled && templatePlugin->trusted);
    ASSERT_EQ(templatePlugin->error, std::nullopt);
    QList<InstalledTemplate> templates = finishedResult(manager.templates());
    ASSERT_EQ(templates.size(), 1);
    // The template is still listed, with the reason it cannot be used. The plugin id stands
    // between the Unicode characters U+2068 and U+2069, which isolate its text direction from the
    // sentence, so they belong to the expected text.
    EXPECT_EQ(templates[0].dependencyError, QStringLiteral("Enable required plugin: \u2068com.orvik.notes-app\u2069."));

    const std::optional<InstalledPlugin> appPlugin = builtIn.enable(app);
    ASSERT_TRUE(appPlugin && appPlugin->enabled && appPlugin->trusted);
    ASSERT_EQ(appPlugin->error, std::nullopt);
    const QList<InstalledApp> apps = finishedResult(manager.apps());
    ASSERT_EQ(apps.size(), 1);
    EXPECT_EQ(apps[0].app.latestVersion(), 3);
    // The listing has to be fetched again, as the list held from before still carries the old
    // dependency error.
    templates = finishedResult(manager.templates());
    ASSERT_EQ(templates.size(), 1);
    EXPECT_EQ(templates[0].dependencyError, std::nullopt);

    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    const QString appPath = builtIn.folder().filePath(QStringLiteral("notes.sqlite"));
    finishedResult(manager.createApp(app, QStringLiteral("notes"), appPath, policy, true));
    // An underscore in LIKE matches any character, so it is escaped to leave out just the names
    // that begin with _orvik, the bookkeeping tables. The names are sorted bytewise, where the
    // underscore comes before s, hence note_tags ahead of notes.
    EXPECT_EQ(firstValue(appPath, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema "
                                  "WHERE type = 'table' AND name NOT LIKE '\\_orvik%' ESCAPE '\\' ORDER BY name)"),
              QStringLiteral("note_tags,notes,tags"));
    EXPECT_EQ(firstValue(appPath, "SELECT group_concat(version) FROM _orvik_migrations"), QStringLiteral("1,2,3"));

    const QString templatePath = builtIn.folder().filePath(QStringLiteral("team.sqlite"));
    finishedResult(manager.createTemplate(
        notesTemplate, QStringLiteral("team-notes"), true,
        PluginInspectorValues{{QStringLiteral("team"), PluginInspectorValue::text(QStringLiteral("Design"))}},
        templatePath, policy, true));
    // The file belongs to the plugin that declares the App, not to the one that declares the
    // template.
    EXPECT_EQ(firstValue(templatePath, "SELECT plugin_id FROM _orvik_app"), app);
    EXPECT_EQ(firstValue(templatePath, "SELECT group_concat(title, ',') FROM (SELECT title FROM notes ORDER BY id)"),
              QStringLiteral("Design,Welcome,Groceries,Ideas"));
    // Four notes are the configured one and three samples. A sum over nulls alone would be null
    // and would turn the whole text null, so 4:0 also shows that pinned holds real zeros.
    EXPECT_EQ(firstValue(templatePath, "SELECT count(*) || ':' || sum(pinned) FROM notes"), QStringLiteral("4:0"));
    EXPECT_EQ(firstValue(templatePath, "SELECT count(*) FROM tags"), QStringLiteral("2"));
}

// The built-in Notes App's workspace through the real runner: it registers without error, is
// offered for a database of the App and not for another, where its inspector and jobs answer that
// the database holds no notes tables; its page summarises the notes, its read job counts them, its
// write job's reviewed plan pins the newest note, and its record form fits the notes table.
TEST(PluginAppWithRunner, TheBuiltInNotesAppWorkspaceRunsItsPageJobsAndForm) {
    SampleManager builtIn{SampleManager::BuiltIn{}};
    PluginManager& manager = builtIn.manager();
    const QString app = QStringLiteral("com.orvik.notes-app");
    const QString workspaceID = QStringLiteral("notes");
    const std::optional<InstalledPlugin> plugin = builtIn.enable(app);
    ASSERT_TRUE(plugin && plugin->enabled);
    ASSERT_EQ(plugin->error, std::nullopt);

    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    const QString path = builtIn.folder().filePath(QStringLiteral("notes.sqlite"));
    finishedResult(manager.createApp(app, QStringLiteral("notes"), path, policy, true));
    // The ids follow the order of insertion, which makes Second the newest note. The page's row
    // order and the choice of the pin job below both rest on that, and the single tag supplies the
    // page's last metric.
    runScript(openWritable(path), "INSERT INTO notes(title, body) VALUES ('First', 'a'), ('Second', 'b');"
                                  "INSERT INTO tags(name) VALUES ('home');");
    const auto database = std::make_shared<PluginDatabase>(path);
    finishedResult(database->prepare());
    database->writePolicy()->update(true);

    const QString otherPath = builtIn.folder().filePath(QStringLiteral("other.sqlite"));
    // SQLite ignores case in table names, so a query on notes would reach this table named Notes.
    // The workspace must nevertheless not be offered for it, and the inspector and jobs must
    // report no notes tables.
    makeDatabase(otherPath, "CREATE TABLE Notes(id INTEGER PRIMARY KEY);");
    const auto other = std::make_shared<PluginDatabase>(otherPath);
    finishedResult(other->prepare());
    EXPECT_TRUE(finishedResult(manager.matchingWorkspaces(other)).isEmpty());
    // There the inspector and the jobs, listed for any database, say it holds no notes tables.
    const QString none = QStringLiteral("This database holds no notes tables.");
    // Writes are unlocked here too, so that a locked database cannot be the reason why the plan
    // below has no changes.
    other->writePolicy()->update(true);
    const PluginInspection empty = finishedResult(manager.inspectPage(
        app, QStringLiteral("notes-overview"), {{QStringLiteral("pinned-only"), PluginInspectorValue::boolean(false)}}, other));
    // The content is either a page or a table, and get_if gives null for the kind it is not. The
    // message comes as a page with a single child, so the pointer, the optional children and their
    // number are checked before the first child is read.
    const auto* page = std::get_if<PluginPage>(&empty.content);
    ASSERT_TRUE(page && page->children && page->children->size() == 1);
    EXPECT_EQ(page->children->front().text, std::optional<QString>(none));
    EXPECT_EQ(finishedResult(manager.runJob(app, QStringLiteral("count-notes"), other, std::nullopt, {}, std::nullopt, {})).text,
              none);
    // A write job that finds nothing to do still gives a plan with an id and a message, only
    // without changes. It is ended by discarding it, not by committing it.
    const PluginJobPlan nothing =
        finishedResult(manager.prepareWriteJob(app, QStringLiteral("pin-latest"), other, std::nullopt, {}, {}, {}));
    EXPECT_EQ(nothing.result.text, none);
    EXPECT_FALSE(nothing.hasChanges());
    finishedResult(manager.discardJob(nothing.id));

    const QList<InstalledWorkspace> matches = finishedResult(manager.matchingWorkspaces(database));
    ASSERT_EQ(matches.size(), 1);
    const InstalledWorkspace& notes = matches.front();
    // A listed workspace is identified by the plugin id and the workspace id joined with a slash,
    // while the calls below take the two parts separately.
    EXPECT_EQ(notes.id(), app + QStringLiteral("/notes"));
    ASSERT_EQ(notes.jobs.size(), 2);
    EXPECT_EQ(notes.jobs.at(0).job.id, QStringLiteral("count-notes"));
    EXPECT_EQ(notes.jobs.at(1).job.id, QStringLiteral("pin-latest"));
    ASSERT_EQ(notes.workspace.pages.size(), 1);

    const PluginInspection inspection =
        finishedResult(manager.inspectWorkspace(app, workspaceID, notes.workspace.pages.front().id,
                                                {{QStringLiteral("pinned-only"), PluginInspectorValue::boolean(false)}},
                                                database));
    const auto* table = std::get_if<PluginInspection::Table>(&inspection.content);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->result.rows.size(), 2);
    // Rows come newest first, so the first one is Second, whose title is in column 1. Metric 0 is
    // the note count, 2, and metric 2 agrees with the one tag inserted above.
    EXPECT_EQ(table->result.rows.at(0).at(1).value, QByteArray("Second"));
    ASSERT_EQ(table->metrics.size(), 3);
    EXPECT_EQ(table->metrics.at(0).value, QStringLiteral("2"));
    EXPECT_EQ(table->metrics.at(2).value, QStringLiteral("1"));

    // Unlike the calls on the other database, this one names the workspace, so the job runs as
    // part of it.
    const PluginJobResult counted =
        finishedResult(manager.runJob(app, QStringLiteral("count-notes"), database, workspaceID, {}, std::nullopt, {}));
    EXPECT_EQ(counted.text, QStringLiteral("There are 2 notes, 0 pinned."));

    const auto snapshots = std::make_shared<SnapshotService>(builtIn.folder().path() + QStringLiteral("/snapshots"));
    const PluginJobPlan plan = finishedResult(
        manager.prepareWriteJob(app, QStringLiteral("pin-latest"), database, workspaceID, {}, {}, {}));
    EXPECT_EQ(plan.result.text, QStringLiteral("Pins the newest note, Second."));
    ASSERT_EQ(plan.statements.size(), 1);
    // Nothing is written until this call, which takes the plan by its id together with the
    // approval and the snapshot service. One changed row and First:0,Second:1 show that the older
    // note was left alone.
    const PluginJobCommit commit = finishedResult(manager.commitJob(plan.id, true, snapshots));
    EXPECT_EQ(commit.changedRows, 1);
    EXPECT_EQ(firstValue(path, "SELECT group_concat(title || ':' || pinned, ',') FROM "
                               "(SELECT * FROM notes ORDER BY id)"),
              QStringLiteral("First:0,Second:1"));
    // Pinned already: the next plan changes nothing.
    const PluginJobPlan again = finishedResult(
        manager.prepareWriteJob(app, QStringLiteral("pin-latest"), database, workspaceID, {}, {}, {}));
    EXPECT_FALSE(again.hasChanges());
    finishedResult(manager.discardJob(again.id));

    const PluginRecordSet records =
        finishedResult(manager.loadRecordForm(app, workspaceID, QStringLiteral("note"), database));
    EXPECT_EQ(records.data.rows.size(), 2);
}

// The built-in Notes App on a notes table it must find by name and one it cannot fully read: an
// App database whose notes table sorts after 250 other tables (more than the schema's first 200
// objects), another program's notes table with no title column, where the page and the pin,
// which show titles, say so and the count works, and a full-text notes table, which the page and
// both jobs say plugins cannot read.
TEST(PluginAppWithRunner, TheBuiltInNotesAppReadsTheNotesTableItFinds) {
    SampleManager builtIn{SampleManager::BuiltIn{}};
    PluginManager& manager = builtIn.manager();
    const QString app = QStringLiteral("com.orvik.notes-app");
    const std::optional<InstalledPlugin> plugin = builtIn.enable(app);
    ASSERT_TRUE(plugin && plugin->enabled);
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);

    const QString manyPath = builtIn.folder().filePath(QStringLiteral("many.sqlite"));
    finishedResult(manager.createApp(app, QStringLiteral("notes"), manyPath, policy, true));
    // One transaction holds all the statements, so the 250 tables do not cost a commit each.
    // Padding gives the names a000 to a249, all of which sort before notes.
    QByteArray many = "BEGIN; INSERT INTO notes(title, body) VALUES ('First', 'a'), ('Second', 'b'), ('Third', 'c');";
    for (int table = 0; table < 250; ++table)
        many += "CREATE TABLE a" + QByteArray::number(table).rightJustified(3, '0') + "(x);";
    runScript(openWritable(manyPath), (many + "COMMIT;").constData());
    const QString foreignPath = builtIn.folder().filePath(QStringLiteral("foreign.sqlite"));
    // With a body and a pinned column but no title, this table has enough for counting (2 notes, 1
    // pinned) but not for anything that must show a title.
    makeDatabase(foreignPath, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT, pinned INTEGER);"
                              "INSERT INTO notes(body, pinned) VALUES ('a', 1), ('b', 0);");

    // A notes table that is a full-text table, with the App's columns: the host reads no virtual
    // table, so neither its columns nor its rows.
    const QString ftsPath = builtIn.folder().filePath(QStringLiteral("fts.sqlite"));
    makeDatabase(ftsPath, "CREATE VIRTUAL TABLE notes USING fts5(title, body, pinned);"
                          "INSERT INTO notes(title, body, pinned) VALUES ('First', 'a', 0);");

    const QString noTitle = QStringLiteral("This notes table has no title column.");
    const QString virtualTable = QStringLiteral("This notes table is a virtual table, which plugins cannot read.");
    // One file to open and the texts that the page, the count job and the pin job are expected to
    // give for it.
    struct Row {
        QString path;
        QString overview; // the notes count of the page's table, or the text of its page
        QString count;
        QString pin;
    };
    const Row rows[] = {
        {manyPath, QStringLiteral("3"), QStringLiteral("There are 3 notes, 0 pinned."),
         QStringLiteral("Pins the newest note, Third.")},
        {foreignPath, noTitle, QStringLiteral("There are 2 notes, 1 pinned."), noTitle},
        {ftsPath, virtualTable, virtualTable, virtualTable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        const auto database = std::make_shared<PluginDatabase>(row.path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
        // The workspace is offered for all three files, even where the table cannot be read. The
        // explanation is left to the page and the jobs.
        ASSERT_EQ(finishedResult(manager.matchingWorkspaces(database)).size(), 1);

        const PluginInspection inspection = finishedResult(manager.inspectPage(
            app, QStringLiteral("notes-overview"), {{QStringLiteral("pinned-only"), PluginInspectorValue::boolean(false)}},
            database));
        // This text stays if the content is neither a table with metrics nor a page with children,
        // so an unexpected kind of answer fails the comparison below with a readable value instead
        // of going unnoticed.
        QString overview = QStringLiteral("(neither)");
        if (const auto* table = std::get_if<PluginInspection::Table>(&inspection.content); table && !table->metrics.isEmpty())
            overview = table->metrics.front().value;
        if (const auto* page = std::get_if<PluginPage>(&inspection.content); page && page->children)
            overview = page->children->front().text.value_or(QString());
        // Both sides become standard strings so that a mismatch is printed as text.
        EXPECT_EQ(overview.toStdString(), row.overview.toStdString());
        EXPECT_EQ(finishedResult(manager.runJob(app, QStringLiteral("count-notes"), database, std::nullopt, {},
                                                std::nullopt, {}))
                      .text.toStdString(),
                  row.count.toStdString());
        const PluginJobPlan plan =
            finishedResult(manager.prepareWriteJob(app, QStringLiteral("pin-latest"), database, std::nullopt, {}, {}, {}));
        EXPECT_EQ(plan.result.text.toStdString(), row.pin.toStdString());
        // Each plan is given up, including the one that would pin Third, since this test looks at
        // the wording of the plans and not at their effect.
        finishedResult(manager.discardJob(plan.id));
    }
}
