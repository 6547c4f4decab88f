// The New Database window's model over the real plugin manager and the real App rules: dropped
// operations, closing during a creation, number drafts, refused templates, enabling in place and
// the files a success leaves.

#include "Orvik/Plugins/Apps/AppCreationPlugins.h"
#include "Orvik/Support/AppTestMain.h"

#include <QFile>

using namespace orvik;
using namespace orvik::test;

// Each test builds its own AppCreation, so plugin folders, runner script and output folder start
// fresh. Plugins a test needs are enabled through the manager before the model loads. Accepted
// work finishes through the event loop and is read only after SETTLE; a refusal is checked
// straight after the call, as it must start nothing.
class PluginAppCreationModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void operationsAskedForDuringALoadAreDropped() {
        AppCreation creation;
        creation.enable({notesApp, notesTemplate});
        // The lists come from the manager because the model has not loaded yet, and they are
        // fetched before the hold is set, while the runner still answers.
        const QList<InstalledTemplate> templates = finishedResult(creation.manager->templates());
        const QList<InstalledApp> apps = finishedResult(creation.manager->apps());
        QCOMPARE(templates.size(), 1);
        QCOMPARE(apps.size(), 1);

        *creation.holdRegistrations = true;
        // With the hold on, the script gives no reply, so this load's registration runs stay open
        // and the model stays busy through the three creations below.
        creation.model->load();
        QVERIFY(creation.model->busy());
        creation.model->createBlank(creation.destination(QStringLiteral("blank.sqlite")));
        creation.model->create(apps[0], creation.destination(QStringLiteral("app.sqlite")));
        // A draft that would be refused is not even looked at.
        creation.model->setNumberDrafts(templates[0], {{QStringLiteral("size"), QStringLiteral("many")}});
        creation.model->create(templates[0], creation.destination(QStringLiteral("team.sqlite")));
        // The one operation is the load itself. A creation that got through would raise the count,
        // and the refused draft "many" would set an error.
        QCOMPARE(creation.model->activeOperations(), 1);
        QCOMPARE(creation.model->error(), std::nullopt);

        // Clears the hold before answering the open runs, so a run started meanwhile is answered
        // by the script. Without it SETTLE would time out.
        creation.releaseRegistrations();
        SETTLE(*creation.model);
        QCOMPARE(creation.model->activeOperations(), 0);
        QCOMPARE(creation.model->apps().size(), 1);
        QCOMPARE(creation.model->templates().size(), 1);
        // files() lists hidden names too, so a leftover staging file would also fail this.
        QVERIFY(creation.files().isEmpty());
        QVERIFY(creation.createdPaths.isEmpty());
    }

    // Closed while the file is being built (the staging file's flush held) or once it is
    // published (the folder's flush held): the first leaves nothing, the second its file; neither
    // is shown, and the operation counts until its task has ended. The window's owner also
    // switches writes off; the cancellation alone stops the creation too.
    void closingDuringACreationCancelsItAndCountsItUntilItEnds_data() {
        QTest::addColumn<int>("heldSync");
        QTest::addColumn<bool>("writesOff");
        QTest::addColumn<bool>("published");
        // Flush 1 is the staging file's, so the cancellation is seen before publishing and no file
        // remains. Flush 2, in the last row, is the folder's, when the file already has its final
        // name.
        QTest::newRow("before its last check") << 1 << true << false;
        QTest::newRow("cancelled alone") << 1 << false << false;
        QTest::newRow("past its last check") << 2 << true << true;
    }
    void closingDuringACreationCancelsItAndCountsItUntilItEnds() {
        QFETCH(int, heldSync);
        QFETCH(bool, writesOff);
        QFETCH(bool, published);
        AppCreation creation;
        creation.load();
        // Set before the creation starts, because the flush callback reads this plain int on
        // another thread. No file was created earlier in the test, so the count still starts from
        // 0.
        creation.sync->at = heldSync;
        const QString destination = creation.destination(QStringLiteral("a.sqlite"));
        creation.model->createBlank(destination);
        // Returns once the creation's thread is parked inside the chosen flush, so close() lands
        // at a known point instead of racing the task.
        QVERIFY(creation.sync->waitUntilReached());

        // As the window's owner does when the window closes.
        if (writesOff)
            creation.model->policy()->update(false);
        creation.model->close();
        // close() frees the model at once, while the operation stays counted because its task is
        // still blocked in the flush.
        QVERIFY(!creation.model->busy());
        QCOMPARE(creation.model->activeOperations(), 1);
        // Delivers whatever close() posted, so the count checked next is not 1 merely because an
        // event was still waiting.
        QVERIFY(handlePostedEvents());
        QCOMPARE(creation.model->activeOperations(), 1);

        // The parked flush waits without a time limit, so the task can end only after this.
        creation.sync->release();
        QTRY_COMPARE(creation.model->activeOperations(), 0);
        QCOMPARE(creation.model->error(), std::nullopt);
        QCOMPARE(creation.model->created(), std::nullopt);
        QVERIFY(creation.createdPaths.isEmpty());
        QCOMPARE(creation.files(), published ? QStringList{QStringLiteral("a.sqlite")} : QStringList());
    }

    void aFolderThatCannotBeFlushedIsAWarningBesideTheSuccess() {
        AppCreation creation;
        creation.load();
        creation.sync->at = 2;
        // A failing flush returns -1 with EIO at once instead of parking, so no release() is
        // needed. Flush 1 still goes to the real fsync, and only the folder's fails.
        creation.sync->fail = true;
        const QString destination = creation.destination(QStringLiteral("a.sqlite"));
        creation.model->createBlank(destination);
        SETTLE(*creation.model);
        QCOMPARE(creation.model->error(), std::nullopt);
        QCOMPARE(creation.model->created(), destination);
        QCOMPARE(creation.createdPaths, QStringList{destination});
        // value(0) yields an empty optional when no warning was recorded, so the comparison fails
        // instead of reading past the end of the list.
        QCOMPARE(creation.warnings.value(0), QString::fromUtf8(pluginAppServiceMessages::notFlushedFolder));
        QCOMPARE(creation.files(), QStringList{QStringLiteral("a.sqlite")});
    }

    void numberDraftsAreWholeFiniteNumbersInTheCLocale_data() {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("stored"); // empty: refused
        QTest::newRow("decimal point") << QStringLiteral("1.5") << QStringLiteral("1.5");
        // The expected text is what SQLite gives back from the REAL column, not the draft: "1e3"
        // is stored as 1000 and read as "1000.0".
        QTest::newRow("exponent") << QStringLiteral("1e3") << QStringLiteral("1000.0");
        QTest::newRow("hexadecimal") << QStringLiteral("0x10") << QStringLiteral("16.0");
        QTest::newRow("decimal comma") << QStringLiteral("1,5") << QString();
        QTest::newRow("leading space") << QStringLiteral(" 1") << QString();
        QTest::newRow("trailing space") << QStringLiteral("1 ") << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("infinity") << QStringLiteral("inf") << QString();
        QTest::newRow("negative infinity") << QStringLiteral("-infinity") << QString();
        QTest::newRow("not a number") << QStringLiteral("nan") << QString();
    }
    void numberDraftsAreWholeFiniteNumbersInTheCLocale() {
        QFETCH(QString, draft);
        QFETCH(QString, stored);
        AppCreation creation;
        creation.enable({notesApp, notesTemplate});
        creation.load();
        const InstalledTemplate* team = creation.findTemplate(teamKey);
        QVERIFY(team);
        creation.model->setNumberDrafts(*team, {{QStringLiteral("size"), draft}});
        const QString destination = creation.destination(QStringLiteral("team.sqlite"));
        creation.model->create(*team, destination);
        if (stored.isEmpty()) {
            // Checked without running the event loop: the refusal happens inside create(), before
            // any operation is counted or file made.
            QVERIFY(!creation.model->busy());
            QCOMPARE(creation.model->error(), QStringLiteral("Enter a number for \"\u2068Team size\u2069\"."));
            QCOMPARE(creation.model->activeOperations(), 0);
            QVERIFY(creation.files().isEmpty());
            return;
        }
        SETTLE(*creation.model);
        QCOMPARE(creation.model->error(), std::nullopt);
        QCOMPARE(firstValue(destination, "SELECT size FROM teams"), stored);
    }

    void aTemplateWhoseDependencyIsMissingIsRefusedWithItsReason() {
        AppCreation creation;
        // The App's plugin is installed but left disabled. The template is still listed, carrying
        // the reason in dependencyError, and create() reports that same text.
        creation.enable({notesTemplate});
        creation.load();
        const InstalledTemplate* team = creation.findTemplate(teamKey);
        QVERIFY(team);
        const QString reason = QStringLiteral("Enable required plugin: \u2068com.orvik.notes-app\u2069.");
        QCOMPARE(team->dependencyError, reason);
        creation.model->create(*team, creation.destination(QStringLiteral("team.sqlite")));
        QVERIFY(!creation.model->busy());
        QCOMPARE(creation.model->error(), reason);
        QCOMPARE(creation.model->activeOperations(), 0);
        QVERIFY(creation.files().isEmpty());
    }

    void enablingForgetsTheEnteredValuesAndListsTheNewState() {
        AppCreation creation;
        creation.enable({notesTemplate});
        creation.load();
        QVERIFY(creation.model->apps().isEmpty());
        // A copy, since findTemplate() points into the model's list and enabling refreshes it. The
        // copy keeps its old dependencyError, so the new state is looked up again below.
        const InstalledTemplate team = *creation.findTemplate(teamKey);
        QCOMPARE(creation.model->numbers(team),
                 (QMap<QString, QString>{{QStringLiteral("size"), QStringLiteral("3.0")}}));
        creation.model->setConfiguration(team,
                                         {{QStringLiteral("name"), PluginInspectorValue::text(QStringLiteral("Ops"))},
                                          {QStringLiteral("size"), PluginInspectorValue::number(3)}});
        creation.model->setNumberDrafts(team, {{QStringLiteral("size"), QStringLiteral("12")}});
        creation.model->setSampleChoice(team, true);
        // Shows that the entered name is in effect before enabling; otherwise the return to "My
        // team" at the end would prove nothing.
        QCOMPARE(*creation.model->inputs(team).value(QStringLiteral("name")).textValue(), QStringLiteral("Ops"));

        const InstalledPlugin* app = nullptr;
        for (const InstalledPlugin& plugin : creation.model->plugins())
            if (plugin.id == notesApp)
                app = &plugin;
        QVERIFY(app && !app->enabled);
        creation.model->enable(*app);
        SETTLE(*creation.model);
        QCOMPARE(creation.model->error(), std::nullopt);
        QVERIFY(creation.model->configuration().isEmpty());
        QVERIFY(creation.model->numberDrafts().isEmpty());
        QVERIFY(creation.model->sampleChoices().isEmpty());
        QVERIFY(creation.findApp(notesKey));
        QCOMPARE(creation.findTemplate(teamKey)->dependencyError, std::nullopt);
        QCOMPARE(*creation.model->inputs(team).value(QStringLiteral("name")).textValue(), QStringLiteral("My team"));
    }

    void successfulCreationsCallDidCreateOnceAndLeaveOnlyTheirFiles() {
        AppCreation creation;
        creation.enable({notesApp, notesTemplate});
        creation.load();
        const InstalledApp notes = *creation.findApp(notesKey);
        const InstalledTemplate team = *creation.findTemplate(teamKey);

        const QString app = creation.destination(QStringLiteral("notes.sqlite"));
        creation.model->create(notes, app);
        SETTLE(*creation.model);
        QCOMPARE(creation.model->created(), app);
        QCOMPARE(creation.createdPaths, QStringList{app});
        QCOMPARE(creation.model->activeOperations(), 0);
        // All three migrations ran and were recorded in order. An App created without a template
        // gets its tables but no rows, hence the 0 teams below.
        QCOMPARE(firstValue(app, "SELECT group_concat(version) FROM _orvik_migrations"), QStringLiteral("1,2,3"));
        QCOMPARE(firstValue(app, "SELECT count(*) FROM teams"), QStringLiteral("0"));

        const PluginInspectorValue design = PluginInspectorValue::text(QStringLiteral("Design"));
        creation.model->setConfiguration(
            team, {{QStringLiteral("name"), design}, {QStringLiteral("size"), PluginInspectorValue::number(3)}});
        // The draft wins over the configured number: size is 3 in the configuration and "4.5" in
        // the draft, and the file holds Design:4.5.
        creation.model->setNumberDrafts(team, {{QStringLiteral("size"), QStringLiteral("4.5")}});
        creation.model->setSampleChoice(team, true);
        const QString sampled = creation.destination(QStringLiteral("sampled.sqlite"));
        creation.model->create(team, sampled);
        SETTLE(*creation.model);
        QCOMPARE(creation.model->error(), std::nullopt);
        QCOMPARE(firstValue(sampled, "SELECT name || ':' || size FROM teams"), QStringLiteral("Design:4.5"));
        QCOMPARE(firstValue(sampled, "SELECT (SELECT count(*) FROM notes) || ':' || (SELECT count(*) FROM tags)"),
                 QStringLiteral("3:4"));

        // Without a sample choice no sample rows come along.
        creation.model->close();
        // Closing and loading again drops the entered values as well as the sample choice, so the
        // next file gets the template's initial My team and 3.0 instead of Design and 4.5.
        creation.load();
        const QString plain = creation.destination(QStringLiteral("plain.sqlite"));
        creation.model->create(team, plain);
        SETTLE(*creation.model);
        QCOMPARE(firstValue(plain, "SELECT name || ':' || size FROM teams"), QStringLiteral("My team:3.0"));
        QCOMPARE(firstValue(plain, "SELECT count(*) FROM notes"), QStringLiteral("0"));

        // Paths are in order of creation, while files() sorts by name, so plain comes before
        // sampled there. The exact list also rules out leftover journal or staging files.
        QCOMPARE(creation.createdPaths, (QStringList{app, sampled, plain}));
        QCOMPARE(creation.files(), (QStringList{QStringLiteral("notes.sqlite"), QStringLiteral("plain.sqlite"),
                                                QStringLiteral("sampled.sqlite")}));
    }

    void aFailedDiscoveryShowsItsErrorAndBlankFilesStillWork() {
        AppCreation creation;
        // The built-in folder cannot be listed.
        QDir(creation.roots.bundled()).removeRecursively();
        // A regular file now stands where the folder was, so the path exists but cannot be listed.
        // This has to happen before load(), which runs the discovery.
        writeFile(creation.roots.bundled(), "not a folder");
        creation.load();
        QVERIFY(creation.model->error());
        QVERIFY(creation.model->plugins().isEmpty());

        const QString destination = creation.destination(QStringLiteral("a.sqlite"));
        creation.model->createBlank(destination);
        SETTLE(*creation.model);
        // The successful creation also clears the error left by the failed discovery.
        QCOMPARE(creation.model->error(), std::nullopt);
        QCOMPARE(creation.model->created(), destination);
        QCOMPARE(firstValue(destination, "PRAGMA user_version"), QStringLiteral("0"));
    }
};

ORVIK_QTEST_MAIN(PluginAppCreationModelTest)
#include "tst_pluginappcreationmodel.moc"
