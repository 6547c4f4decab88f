/*
 * Takes the export model through its cycle without a sheet: open names a plugin, exporter and
 * table, generate asks for a preview, save writes it, and cancel or close abandons it. Generating
 * and saving finish later through the event loop, so the tests check busy and status right after a
 * call and then wait with QTRY macros. A preview is good for one save, whether that save succeeds
 * or is refused. The closing test leaves the model aside and checks how progress counts cross from
 * a worker thread to the GUI thread.
 */
#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "OrvikCore/Foundation/CoalescedProgress.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "OrvikCore/Plugins/Support/ConfirmedReplace.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace orvik;
using namespace orvik::test;

namespace {

// An unreadable path gives "(missing)" and not an empty array, so a comparison can tell a file
// that was not written from one written empty.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

} // namespace

// Qt Test calls the private slots one by one and runs a slot once per row of the matching _data
// function. The export tests build their own plugins and model, so no state passes from one to the
// next.
class PluginExportModelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A plugin exporter knows whether rows were left out and says so, while the native preview can
    // only promise "up to 20", since its save reads the table again.
    void aPreviewNamesWhatWillBeSaved_data() {
        QTest::addColumn<QString>("exporter");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("rows");
        QTest::newRow("more rows than a plugin exporter sees")
            << markdownExporter.id << QStringLiteral("many")
            << QStringLiteral("20 rows previewed · More rows exist; only this subset will be saved.") << 20;
        QTest::newRow("every row") << markdownExporter.id << QStringLiteral("few") << QStringLiteral("3 rows previewed.")
                                   << 3;
        QTest::newRow("no rows") << markdownExporter.id << QStringLiteral("empty")
                                 << QStringLiteral("0 rows previewed.") << 0;
        QTest::newRow("native") << csvExporter.id << QStringLiteral("many")
                                << QStringLiteral("Up to 20 rows previewed. Save exports the whole table as it exists "
                                                  "at save time.")
                                << 20;
    }
    void aPreviewNamesWhatWillBeSaved() {
        QFETCH(QString, exporter);
        QFETCH(QString, table);
        QFETCH(QString, status);
        QFETCH(int, rows);
        SheetPlugins plugins;
        plugins.answerExports();
        PluginExportModel model(plugins.shared());
        // The palette hands over no format: the preview brings the exporter's own.
        model.open(sheetPlugin, exporter, table, plugins.database, std::nullopt);
        QVERIFY(model.shown());
        // Opening shows the sheet but makes no preview; that takes an explicit generate.
        QVERIFY(!model.preview());
        model.generate();
        // Busy and the status change inside generate itself, before the event loop runs, so they
        // can be checked without waiting.
        QVERIFY(model.busy());
        QCOMPARE(model.status(), QStringLiteral("Preparing preview…"));
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QVERIFY(model.preview());
        QCOMPARE(model.preview()->data.rows.size(), rows);
        QCOMPARE(model.status(), status);
        // Open was given no format, so the CSV value can only have come with the preview. The
        // Markdown exporter has none and must stay empty.
        QCOMPARE(model.nativeFormat(), exporter == csvExporter.id ? csvExporter.nativeFormat : std::nullopt);
        // The suffix states the limit, not the count: the table with 3 rows still gives
        // "few-first-20.md". A native export covers the whole table and takes just the extension,
        // as in "many.csv".
        QCOMPARE(model.defaultFileName(), table + (exporter == csvExporter.id ? QStringLiteral(".csv")
                                                                              : QStringLiteral("-first-20.md")));
    }

    void theDefaultFileNameIsShortAndHasNoSlashNorDirectionControl() {
        SheetPlugins plugins;
        plugins.answerExports();
        // 79 letters plus "e" with its combining accent read as 80 characters but take 81 UTF-16
        // units. A cut at 80 units would lose the accent; the right cut drops exactly "tail".
        const QString longName = QString(79, u'a') + QStringLiteral("e\u0301") + QStringLiteral("tail");
        // The tables have to exist under these odd names, because the names are compared after a
        // successful preview. Quoting lets the identifiers hold a slash and direction controls.
        runSQL(plugins.path, QStringLiteral("CREATE TABLE \"%1\"(n); CREATE TABLE \"a/b\"(n);"
                                            "CREATE TABLE \"\u202Eabc\u200F\u2066def\u2069\u061C\"(n);")
                                 .arg(longName)
                                 .toUtf8()
                                 .constData());
        const struct {
            QString table;
            QString name;
        } rows[] = {
            // 80 characters as read: the accented letter is one, kept whole.
            {longName, QString(79, u'a') + QStringLiteral("e\u0301") + QStringLiteral("-first-20.md")},
            {QStringLiteral("a/b"), QStringLiteral("a_b-first-20.md")},
            // A save panel's field would show the name turned around by its direction controls.
            {QStringLiteral("\u202Eabc\u200F\u2066def\u2069\u061C"), QStringLiteral("abcdef-first-20.md")},
        };
        // One model is reopened for the three tables, so a name left over from the previous
        // opening would show up as a mismatch.
        PluginExportModel model(plugins.shared());
        for (const auto& row : rows) {
            model.open(sheetPlugin, markdownExporter.id, row.table, plugins.database, std::nullopt);
            model.generate();
            QTRY_VERIFY(!model.busy());
            QVERIFY2(model.preview(), qPrintable(model.error().value_or(QString())));
            QCOMPARE(model.defaultFileName(), row.name);
        }
    }

    void aSaveConsumesThePreviewWhateverItsOutcome() {
        SheetPlugins plugins;
        plugins.answerExports();
        PluginExportModel model(plugins.shared());
        model.open(sheetPlugin, markdownExporter.id, QStringLiteral("many"), plugins.database, std::nullopt);
        model.generate();
        QTRY_VERIFY(model.preview());
        const QString destination = plugins.files.filePath(QStringLiteral("many.md"));
        // The destination does not exist yet, so a save with no confirmed replacement is enough
        // here.
        model.save(destination, PluginExportReplace::never());
        QCOMPARE(model.status(), QStringLiteral("Saving…"));
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.status(), QStringLiteral("Saved 20 previewed rows."));
        // A successful save uses the preview up, so saving again takes a new generate.
        QVERIFY(!model.preview());
        // This content is also the baseline for the refused save below, which must leave it
        // untouched.
        QCOMPARE(contents(destination), QByteArray("rows: 20\n"));
        // Nothing to save until a new preview is made.
        model.save(destination, confirmedReplace(destination));
        // Checked without waiting: with no preview, save starts no work, even though the
        // replacement of the file was confirmed this time.
        QVERIFY(!model.busy());

        // A file that is there but whose replacement nobody confirmed stays as it is.
        plugins.answer = [](const PluginRequest&) -> std::optional<PluginReply> {
            PluginReply reply;
            // The text differs from what the file holds, so an overwrite that should have been
            // refused would be seen in its contents.
            reply.exportedText = QStringLiteral("new\n");
            return reply;
        };
        // A new preview needs no reopening; the model keeps its exporter and table after a save.
        model.generate();
        QTRY_VERIFY(model.preview());
        model.save(destination, PluginExportReplace::never());
        QTRY_VERIFY(!model.busy());
        // The reason goes to the error and the way forward to the status, so both have to be
        // checked after a refusal.
        QCOMPARE(model.error(), QStringLiteral("Confirm replacement of the existing export file."));
        QCOMPARE(model.status(), QStringLiteral("Export not saved. Generate a new preview to retry."));
        // A refused save consumes the preview as well, and the manager must not keep its draft
        // either.
        QVERIFY(!model.preview());
        QCOMPARE(contents(destination), QByteArray("rows: 20\n"));
        QVERIFY(plugins.noExportDrafts());

        // The whole table through the native road.
        model.open(sheetPlugin, csvExporter.id, QStringLiteral("many"), plugins.database, csvExporter.nativeFormat);
        // Reopening with another exporter moves the same model from the plugin's text to the
        // native format.
        model.generate();
        QTRY_VERIFY(model.preview());
        const QString whole = plugins.files.filePath(QStringLiteral("many.csv"));
        model.save(whole, PluginExportReplace::never());
        QTRY_VERIFY(!model.busy());
        // The preview stops at 20 rows, but a native save reads the table itself and so reports
        // all 30.
        QCOMPARE(model.status(), QStringLiteral("Saved 30 rows."));
        // One header line and 30 rows make 31 line ends.
        QCOMPARE(contents(whole).count('\n'), 31);
    }

    // A preview that arrives after the sheet moved on is handed back, never shown.
    void aLatePreviewIsDiscarded_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("Cancel") << false;
        QTest::newRow("Done") << true;
    }
    void aLatePreviewIsDiscarded() {
        QFETCH(bool, close);
        // No automatic answer is set here. The test replies to the run by hand, which lets it
        // choose the moment between the finished preview and its delivery.
        SheetPlugins plugins;
        PluginExportModel model(plugins.shared());
        model.open(sheetPlugin, markdownExporter.id, QStringLiteral("few"), plugins.database, std::nullopt);
        // Taken before generate, the count points waitForRun at the run that is about to start,
        // and later shows that just one was added.
        const std::size_t runs = plugins.runner->runCount();
        model.generate();
        // A second press while busy starts nothing.
        model.generate();
        const std::shared_ptr<FakePluginRunner::Run> run = plugins.runner->waitForRun(runs);
        PluginReply reply;
        reply.exportedText = QStringLiteral("late");
        run->reply(reply);
        // The manager has made the preview; the sheet has not heard of it yet.
        for (int turn = 0; turn < 10000 && plugins.noExportDrafts(); ++turn)
            std::this_thread::yield();
        // The loop above gives up after 10000 turns, so this check stops the test if no draft was
        // made. It yields without running the event loop, which keeps the finished preview from
        // reaching the model too early.
        QVERIFY(!plugins.noExportDrafts());
        if (close)
            model.close();
        else
            model.cancel();
        // Close leaves no message behind, while cancel keeps the sheet open and has to say what
        // happened.
        QCOMPARE(model.status(), close ? QString() : QStringLiteral("Cancelled; no file saved."));
        QVERIFY(!model.busy());
        // The model stops being busy at once, but the abandoned work still has to finish before
        // its draft can be checked.
        QTRY_VERIFY(model.pendingWork().isFinished());
        QCOMPARE(plugins.runner->runCount(), runs + 1);
        QVERIFY(!model.preview());
        QVERIFY(plugins.noExportDrafts());
    }

    void cancellingASaveSaysTheFileMayRemain() {
        SheetPlugins plugins;
        plugins.answerExports();
        PluginExportModel model(plugins.shared());
        model.open(sheetPlugin, markdownExporter.id, QStringLiteral("few"), plugins.database, std::nullopt);
        model.generate();
        QTRY_VERIFY(model.preview());
        const QString destination = plugins.files.filePath(QStringLiteral("few.md"));
        {
            // While the manager is held the save cannot complete, so cancel is sure to arrive
            // first. Leaving the scope lets the work go on.
            HeldManager held(plugins.core());
            model.save(destination, PluginExportReplace::never());
            model.cancel();
        }
        QCOMPARE(model.status(), QStringLiteral("Stopped. A file already saved remains at the chosen destination."));
        QTRY_VERIFY(model.pendingWork().isFinished());
        // Compared a second time once the work is over: the late outcome of the save must not
        // replace the message given at cancel.
        QCOMPARE(model.status(), QStringLiteral("Stopped. A file already saved remains at the chosen destination."));
        QVERIFY(!model.busy());
        QVERIFY(plugins.noExportDrafts());
    }

    // Counts reported from another thread reach the GUI thread as the newest one, one delivery per
    // burst, and none once the owner is gone.
    void progressFromAnotherThreadIsCoalesced() {
        // Declared before the owner and the progress object, because the handler appends to it by
        // reference.
        QList<std::int64_t> delivered;
        auto owner = std::make_unique<QObject>();
        const CoalescedProgress progress(owner.get(), [&](std::int64_t count) { delivered.append(count); });
        const std::function<void(std::int64_t)> report = progress.reporter();
        const auto burst = [&](std::int64_t from) {
            std::thread reporter([&] {
                for (std::int64_t count = from; count < from + 1000; ++count)
                    report(count);
            });
            // Joining blocks the GUI thread until the burst is over, so no delivery can be handled
            // halfway through and the result does not depend on timing.
            reporter.join();
        };
        burst(1);
        // Counts 1 to 1000 were reported, and only the newest arrives.
        QTRY_COMPARE(delivered, (QList<std::int64_t>{1000}));
        burst(1001);
        // A second delivery shows that handling the first one made room for another to be posted.
        QTRY_COMPARE(delivered, (QList<std::int64_t>{1000, 2000}));
        burst(2001);
        // The third burst's delivery is posted; its owner goes before it is handled, and with the
        // owner any timer that would deliver later.
        owner.reset();
        // Gives a surviving delivery its chance to run; 3000 would then be in the list.
        QCoreApplication::processEvents();
        QCOMPARE(delivered, (QList<std::int64_t>{1000, 2000}));
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code is included
// after it.
ORVIK_QTEST_MAIN(PluginExportModelTest)
#include "tst_pluginexportmodel.moc"
