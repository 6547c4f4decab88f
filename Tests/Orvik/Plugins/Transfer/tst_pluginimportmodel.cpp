/*
 * Takes the import model through its cycle: open names the importer and table, load reads a chosen
 * file into a preview with a column mapping, and commit writes the mapped rows. Loading and
 * committing finish later through the event loop, so the tests wait on busy or preview before
 * going on. The outcome of a commit clears preview and mapping, and a flag that a write was
 * attempted lasts until the next opening. The database is queried directly to confirm what was
 * written.
 */
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Support/AppTestMain.h"

#include <QTest>

#include <thread>

using namespace orvik;
using namespace orvik::test;

// Each test builds its own plugins and model, so rows imported by one do not show up in the counts
// of another.
class PluginImportModelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A source column goes where the table has a column of the same name as the user reads it;
    // letter case counts.
    void sameNamedColumnsArePreselected() {
        SheetPlugins plugins;
        // "café" with a combining accent, where the table's column is written with a composed one.
        plugins.answerImports({QStringLiteral("body"), QStringLiteral("LINE"), QStringLiteral("cafe\u0301"),
                               QStringLiteral("other")},
                              3);
        PluginImportModel model(plugins.shared(), plugins.snapshots);
        model.open(sheetPlugin, linesImporter.id, QStringLiteral("notes"), plugins.database, std::nullopt);
        QVERIFY(model.shown());
        model.load(plugins.file(QStringLiteral("in.txt"), "a\nb\nc\n"));
        QVERIFY(model.busy());
        QCOMPARE(model.status(), QStringLiteral("Reading chosen file…"));
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.preview(), qPrintable(model.error().value_or(QString())));
        // Source columns without a match stay in the map with an empty destination. Keys keep the
        // spelling of the source and values that of the table, so the accented name goes in with a
        // combining accent and comes out composed.
        const QMap<QString, QString> expected{{QStringLiteral("body"), QStringLiteral("body")},
                                              {QStringLiteral("LINE"), QString()},
                                              {QStringLiteral("cafe\u0301"), QStringLiteral("caf\u00e9")},
                                              {QStringLiteral("other"), QString()}};
        QCOMPARE(model.mapping(), expected);
        QCOMPARE(model.status(), QStringLiteral("3 rows ready; 3 shown in preview."));
        QCOMPARE(model.rowCount(), 3);
    }

    void aCommitConsumesThePreviewWhateverItsOutcome() {
        SheetPlugins plugins;
        plugins.answerImports({QStringLiteral("body"), QStringLiteral("position")}, 2);
        PluginImportModel model(plugins.shared(), plugins.snapshots);
        model.open(sheetPlugin, linesImporter.id, QStringLiteral("notes"), plugins.database, std::nullopt);
        const QString input = plugins.file(QStringLiteral("in.txt"), "a\nb\n");

        // Every column skipped: the manager's refusal clears the preview.
        model.load(input);
        QTRY_VERIFY(model.preview());
        // An empty destination means the column is skipped. Both were preselected by name, so both
        // have to be cleared.
        model.setMapping(QStringLiteral("body"), QString());
        model.setMapping(QStringLiteral("position"), QString());
        model.commit();
        // The flag is set by the call to commit itself, before the outcome is known, and so stays
        // set even for this refused import.
        QVERIFY(model.attemptedWrite());
        QCOMPARE(model.status(), QStringLiteral("Importing…"));
        // The preview remains on show while the import runs and goes when the outcome arrives.
        QVERIFY(model.preview());
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), QStringLiteral("Map at least one source column to distinct destination columns."));
        QCOMPARE(model.status(),
                 QStringLiteral("Import did not finish. Check the error and Plugin Edit History before retrying."));
        QVERIFY(!model.preview());
        QVERIFY(model.mapping().isEmpty());

        // The file chosen again, one column skipped.
        model.load(input);
        QTRY_VERIFY(model.preview());
        // Loading again clears the error of the refused commit, without reopening the model.
        QCOMPARE(model.error(), std::nullopt);
        model.setMapping(QStringLiteral("position"), QString());
        model.commit();
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.status(), QStringLiteral("Imported 2 rows."));
        QVERIFY(!model.preview());
        // The bodies are 1 and 2, not a and b, because the rows come from the importer's answer
        // and not from the file's text. The skipped position is NULL; without coalesce the joined
        // string would be NULL too and group_concat would leave the row out.
        QCOMPARE(valueOf(plugins.path, "SELECT group_concat(coalesce(position, 'NULL') || ':' || body) FROM notes"),
                 QStringLiteral("NULL:1,NULL:2"));
        QVERIFY(plugins.noImportDrafts());
        // Closing keeps the write flag for the palette; only the next opening clears it.
        model.close();
        QVERIFY(model.attemptedWrite());
        model.open(sheetPlugin, linesImporter.id, QStringLiteral("notes"), plugins.database, std::nullopt);
        QVERIFY(!model.attemptedWrite());
    }

    // The native road counts every staged row, while the preview shows the first 20.
    void aNativeImportNamesItsStagedTotal() {
        SheetPlugins plugins;
        QByteArray csv = "body,position\n";
        for (int row = 1; row <= 25; ++row)
            csv += "line " + QByteArray::number(row) + ',' + QByteArray::number(row) + '\n';
        PluginImportModel model(plugins.shared(), plugins.snapshots);
        model.open(sheetPlugin, csvImporter.id, QStringLiteral("notes"), plugins.database, std::nullopt);
        model.load(plugins.file(QStringLiteral("in.csv"), csv));
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.preview(), qPrintable(model.error().value_or(QString())));
        // The format came with the preview, as open was given none.
        QCOMPARE(model.nativeFormat(), QStringLiteral("csv"));
        QCOMPARE(model.status(), QStringLiteral("25 rows ready; 20 shown in preview."));
        QCOMPARE(model.rowCount(), 25);
        model.commit();
        // Unlike the plugin importer's plain "Importing…", the native road announces a recovery
        // snapshot before it writes.
        QCOMPARE(model.status(), QStringLiteral("Creating recovery snapshot, then importing…"));
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.status(), QStringLiteral("Imported 25 rows."));
        // 1 + 2 + … + 25 is 325. The count shows that the rows beyond the preview were imported,
        // and the sum that their positions arrived intact.
        QCOMPARE(valueOf(plugins.path, "SELECT count(*) || '/' || sum(position) FROM notes"), QStringLiteral("25/325"));
    }

    // A preview that arrives after the sheet moved on is handed back, never shown.
    void aLateLoadIsDiscarded_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("Cancel") << false;
        QTest::newRow("Done") << true;
    }
    void aLateLoadIsDiscarded() {
        QFETCH(bool, close);
        SheetPlugins plugins;
        PluginImportModel model(plugins.shared(), plugins.snapshots);
        model.open(sheetPlugin, linesImporter.id, QStringLiteral("notes"), plugins.database, std::nullopt);
        // Marks the run that load is about to start, for waitForRun, and serves as the base for
        // counting runs at the end.
        const std::size_t runs = plugins.runner->runCount();
        model.load(plugins.file(QStringLiteral("in.txt"), "a\n"));
        // A second choice while busy is ignored.
        model.load(plugins.file(QStringLiteral("other.txt"), "b\n"));
        const std::shared_ptr<FakePluginRunner::Run> run = plugins.runner->waitForRun(runs);
        // Set only after the run has started, so it does not answer by itself. The next line calls
        // it by hand, which fixes the moment when the reply arrives.
        plugins.answerImports({QStringLiteral("body")}, 1);
        run->reply(*plugins.answer(run->request));
        // The manager has made the preview; the sheet has not heard of it yet.
        for (int turn = 0; turn < 10000 && plugins.noImportDrafts(); ++turn)
            std::this_thread::yield();
        // Fails the test if the waiting loop ran out of turns, since without a finished draft
        // nothing late would be left to discard.
        QVERIFY(!plugins.noImportDrafts());
        if (close)
            model.close();
        else
            model.cancel();
        QCOMPARE(model.status(), close ? QString() : QStringLiteral("Cancelled; no rows imported."));
        QTRY_VERIFY(model.pendingWork().isFinished());
        // One run more, so the second file chosen while busy started none.
        QCOMPARE(plugins.runner->runCount(), runs + 1);
        QVERIFY(!model.preview());
        // The late preview's draft must be given back, or the manager would keep it for a sheet
        // that no longer wants it.
        QVERIFY(plugins.noImportDrafts());
        QCOMPARE(valueOf(plugins.path, "SELECT count(*) FROM notes"), QStringLiteral("0"));
    }

    void cancellingACommitSaysTheTableRefreshesLater() {
        SheetPlugins plugins;
        plugins.answerImports({QStringLiteral("body")}, 2);
        PluginImportModel model(plugins.shared(), plugins.snapshots);
        model.open(sheetPlugin, linesImporter.id, QStringLiteral("notes"), plugins.database, std::nullopt);
        model.load(plugins.file(QStringLiteral("in.txt"), "a\n"));
        QTRY_VERIFY(model.preview());
        {
            // Holds the manager so that the commit cannot finish before cancel is called; the work
            // resumes when the scope ends.
            HeldManager held(plugins.core());
            model.commit();
            model.cancel();
        }
        const QString stopped = QStringLiteral(
            "Stopped. A commit already completed cannot be cancelled; the table refreshes when this panel closes.");
        QCOMPARE(model.status(), stopped);
        QTRY_VERIFY(model.pendingWork().isFinished());
        // The same text must still stand after the work has ended, so a late result may not
        // overwrite it.
        QCOMPARE(model.status(), stopped);
        // Cancelling does not take the flag back, since rows may have been written by then and the
        // table has to be refreshed.
        QVERIFY(model.attemptedWrite());
        QVERIFY(!model.busy());
        QVERIFY(plugins.noImportDrafts());
    }
};

ORVIK_QTEST_MAIN(PluginImportModelTest)
#include "tst_pluginimportmodel.moc"
