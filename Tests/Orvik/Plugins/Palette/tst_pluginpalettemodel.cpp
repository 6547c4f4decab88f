// The command palette's model over the real plugin manager, whose plugin runs a scripted runner
// answers: listing by mode, the input a run receives, grants, logs, actions, installing and
// enabling, the import and export sheets it has the window open and the window's write flags.

#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Palette/PalettePlugins.h"
#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Support/AppTestMain.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

using namespace orvik;
using namespace orvik::test;

// Each test builds its own Palette, so nothing carries over from one test to the next. Calls on
// the model change some state before they return and finish the rest through the event loop. A
// test therefore reads the immediate state first, waits with SETTLE, then reads the outcome, and
// takes what a plugin received from the runner's last request. Tests that need a run in flight
// hold the script, note the run count before the start as the index of the coming run, wait for
// that run and answer it by hand.
class PluginPaletteModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Opens the palette once per kind of cell value. The selection text, the cell and the typed
    // value are captured by separate rules: integers and null give only a typed value, short text
    // gives all three, and infinity, not-a-number and deferred text give none of them.
    void commandModeCapturesTheSelectedCell() {
        Palette palette;
        PluginCellSelection cell;
        cell.table = QStringLiteral("t");
        cell.column = QStringLiteral("x");
        // One byte more than 64 KiB (64 x 1,024 = 65,536). At this length the typed value is left
        // out, while the selection text and the cell still come along whole.
        const QByteArray longText(65537, 'a');
        const struct {
            const char* name;
            SQLiteValue value;
            std::optional<QString> selection;
            bool cell;
            std::optional<PluginSQLValue> captured;
        } cases[] = {
            {"integer", SQLiteValue::integer(5), std::nullopt, false, typed("integer", QByteArray("5"))},
            {"text", SQLiteValue::text("abc"), QStringLiteral("abc"), true, typed("text", QByteArray("abc"))},
            {"null", SQLiteValue::null(), std::nullopt, false, typed("null", std::nullopt)},
            {"text of 65,537 bytes", SQLiteValue::text(longText), QString::fromLatin1(longText), true, std::nullopt},
            {"infinity", SQLiteValue::real(std::numeric_limits<double>::infinity()), std::nullopt, false,
             std::nullopt},
            {"not a number", SQLiteValue::real(std::nan("")), std::nullopt, false, std::nullopt},
            {"deferred text", SQLiteValue::largeText(100000), std::nullopt, false, std::nullopt},
        };
        // The row's name goes into each check, so a failure tells which value it was.
        for (const auto& row : cases) {
            palette.model->open({.selection = row.value,
                                 .database = palette.database,
                                 .cell = cell,
                                 .importTable = QStringLiteral("t")});
            // Read before the listing has settled, because open() itself makes the capture.
            // Waiting first would hide a capture that came too late.
            const PluginContext& context = palette.model->context();
            QVERIFY2(context.selection == row.selection, row.name);
            QVERIFY2(context.cell.has_value() == row.cell, row.name);
            QVERIFY2(context.value == row.captured, row.name);
            // The table is shared whatever the cell holds. No permission revision is set, as
            // nothing has been granted yet.
            QVERIFY2(context.table == QStringLiteral("t") && !context.permissionRevision, row.name);
            // Lets this row's listing end, so that the next open() does not start while one is
            // still under way.
            SETTLE(*palette.model);
        }
        // The other modes share nothing.
        palette.model->openTableActions(QStringLiteral("t"), palette.database);
        // Comparing with an empty context checks every field at once, including the table, which
        // this mode knows by name but does not put into the shared input.
        QCOMPARE(palette.model->context(), PluginContext());
        SETTLE(*palette.model);
    }

    // One model goes through the three modes, and each opening refills the same catalog. Jobs are
    // gone in table mode while importers stay, as there is a table to import into. Database mode
    // leaves the database actions and empties the lists of table actions, importers and exporters.
    void eachModeListsItsOwnOfferings() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open({.database = palette.database, .importTable = QStringLiteral("t")});
        // The listing must count as work at once. If busy() rose later, SETTLE could pass before
        // the listing had begun and the checks below would read empty lists.
        QVERIFY(model.busy());
        SETTLE(model);
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(model.catalog().plugins().size(), 2);
        QCOMPARE(model.catalog().jobs().size(), 1);
        // The lists are keyed by plugin. The fixture has Alpha offer "count" and "fix", hence 2,
        // while Beta offers nothing but its command.
        QCOMPARE(model.catalog().tableActions().value(alpha).size(), 2);
        QCOMPARE(model.catalog().databaseActions().value(alpha).size(), 2);
        QCOMPARE(model.catalog().importers().value(alpha).size(), 1);
        QCOMPARE(model.catalog().exporters().value(alpha).size(), 1);
        // A finished listing brings the revision of the permissions. A grant shared without one is
        // refused when it is run, as aStaleGrantIsRefused shows.
        QVERIFY(model.catalog().permissionRevision());

        model.openTableActions(QStringLiteral("t"), palette.database);
        SETTLE(model);
        QVERIFY(model.catalog().jobs().isEmpty());
        QCOMPARE(model.tableName(), std::optional<QString>(QStringLiteral("t")));
        // The import table follows from the table the actions were opened on; it is not passed
        // separately here.
        QCOMPARE(model.importTable(), std::optional<QString>(QStringLiteral("t")));
        QCOMPARE(model.catalog().tableActions().value(alpha).size(), 2);
        QCOMPARE(model.catalog().importers().value(alpha).size(), 1);

        model.openDatabaseActions(palette.database);
        SETTLE(model);
        QVERIFY(model.databaseActionMode());
        QVERIFY(model.catalog().tableActions().isEmpty() && model.catalog().importers().isEmpty() &&
                model.catalog().exporters().isEmpty());
        QCOMPARE(model.catalog().databaseActions().value(alpha).size(), 2);
        QVERIFY(!model.importTable());
        // No table: importers open nothing here.
        model.openImporter(alpha, QStringLiteral("csv"));
        QVERIFY(!palette.window->pluginImport().shown());
    }

    // Holds a listing's run, closes the palette in the meantime and then answers the run. The late
    // answer must neither fill the lists, nor set an error, nor make the model busy again.
    void closingWhileTheListingWaitsPublishesNothing() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        // Must be set before open(): the script then returns no reply for a registration, and the
        // run stays open until the test answers it.
        palette.holdRegistrations = true;
        // Honoured late: the held registration ends only when the test answers it.
        palette.roots.runner->honourCancellation = false;
        // Runs are indexed from 0, so the count so far is the index of the next run to start.
        const std::size_t before = palette.roots.runner->runCount();
        model.open({.database = palette.database});
        // Makes sure the registration has really started. Closing earlier could meet no run at
        // all, and the test would then prove nothing.
        palette.roots.runner->waitForRun(before);
        model.close();
        // Closing ends the wait at once, although the held run has not been answered.
        QVERIFY(!model.busy());
        palette.holdRegistrations = false;
        // The bound is read anew on each pass, so a run that starts while earlier ones are being
        // answered is taken in too.
        for (std::size_t index = before; index < palette.roots.runner->runCount(); ++index) {
            const auto run = palette.roots.runner->waitForRun(index);
            run->reply(palette.registrations.at(Palette::pluginOf(run->request)));
        }
        // An absence cannot be waited for. Handling the posted events gives a wrongly published
        // listing the chance to arrive before the checks.
        QVERIFY(handlePostedEvents(10));
        QVERIFY(model.catalog().jobs().isEmpty() && model.catalog().tableActions().isEmpty());
        QVERIFY(!model.error());
        QVERIFY(!model.busy());
    }

    // The first listing succeeds, so that there is something to keep. After the second one fails,
    // the plugins of the first stay listed, but the offerings and the revision are gone, so a
    // grant shared from then on has no revision to stand on.
    void aFailedListingKeepsThePluginsAndRefusesLaterGrants() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open({.database = palette.database});
        SETTLE(model);
        QCOMPARE(model.catalog().plugins().size(), 2);
        // The approvals can no longer be read: discovery fails.
        QFile approvals(palette.roots.state());
        // Truncating makes the single brace written below the whole content, rather than a change
        // to the start of a file that still holds its approvals.
        QVERIFY(approvals.open(QIODevice::WriteOnly | QIODevice::Truncate));
        approvals.write("{");
        approvals.close();
        model.open({.database = palette.database});
        SETTLE(model);
        QVERIFY(model.error());
        QCOMPARE(model.catalog().plugins().size(), 2);
        QVERIFY(!model.catalog().permissionRevision());
        QVERIFY(model.catalog().jobs().isEmpty());
    }

    // Sharing is accepted even though the model has no revision yet; the refusal comes only when a
    // run would use the grant.
    void aStaleGrantIsRefused() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        // Shared while no revision is known (before any listing).
        model.shareClipboard(QStringLiteral("hello"), palette.plugin(beta));
        QCOMPARE(model.grantPlugin(), std::optional<QString>(beta));
        model.run(palette.plugin(beta), command(go), false);
        SETTLE(model);
        QCOMPARE(model.error().value_or(QString()),
                 QStringLiteral("Shared input permission changed. Reopen Commands and share the input again."));
        // The refused run has used up the grant as well, so the input must be shared again before
        // another try.
        QVERIFY(!model.grantPlugin());
    }

    // Makes three runs after one opening: Beta with its own grant, Alpha while a grant for Beta is
    // pending, and Beta again. What each received is read from the runner. The same selection,
    // grid and table are on offer every time, and the plugin's permissions decide what reaches it.
    void aRunGetsTheSharedInputItsPluginMayRead() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        PluginQueryResult grid;
        grid.columns = {QStringLiteral("x")};
        grid.rows = {{typed("integer", QByteArray("7"))}};
        // Without a database Alpha's confirmed runs need no unlocked window.
        model.open({.selection = SQLiteValue::text("abc"), .grid = grid, .importTable = QStringLiteral("t")});
        SETTLE(model);

        // Beta holds no "selection.read": nothing of the selection, but its own grant.
        model.shareClipboard(QStringLiteral("for beta"), palette.plugin(beta));
        model.run(palette.plugin(beta), command(go), false);
        SETTLE(model);
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        PluginContext sent = palette.lastRequest().context;
        QCOMPARE(sent.clipboard, std::optional<QString>(QStringLiteral("for beta")));
        // The revision travels with a grant. Alpha's run below carries neither clipboard text nor
        // revision.
        QVERIFY(sent.permissionRevision);
        QVERIFY(!sent.selection && !sent.value && !sent.grid && !sent.table);
        // The scripted runner answers with the clipboard text it was given, so this output shows
        // the grant's whole way to the plugin and back.
        QCOMPARE(model.runOutput().output()->text, QStringLiteral("for beta"));
        // Beta holds neither "clipboard.write" nor "file.writeSelected". Alpha holds both and may
        // do both further down.
        QVERIFY(!model.runOutput().canCopy() && !model.runOutput().canSave());

        // A grant for Beta is used up by Alpha's run without reaching it, and is gone after.
        model.shareClipboard(QStringLiteral("for beta"), palette.plugin(beta));
        model.run(palette.plugin(alpha), command(go), true);
        // Read before the run ends: a grant is taken when a run starts, whichever plugin is run
        // and however the run turns out.
        QVERIFY(!model.grantPlugin());
        SETTLE(model);
        sent = palette.lastRequest().context;
        QVERIFY(!sent.clipboard && !sent.permissionRevision);
        QCOMPARE(sent.selection, std::optional<QString>(QStringLiteral("abc")));
        QCOMPARE(sent.grid, std::optional<PluginQueryResult>(grid));
        QCOMPARE(sent.table, std::optional<QString>(QStringLiteral("t")));
        QVERIFY(model.runOutput().canCopy() && model.runOutput().canSave());
        QCOMPARE(model.runOutput().plugin(), std::optional<QString>(alpha));
        // Runs Beta once more without sharing, to show that its grant did not come back after
        // Alpha's run passed it over.
        model.run(palette.plugin(beta), command(go), false);
        SETTLE(model);
        QVERIFY(!palette.lastRequest().context.clipboard);
    }

    // The last argument of run() says that the user has confirmed. Alpha holds "database.write",
    // so a run without confirmation is refused and counts as no write.
    void editingCommandsRunOnlyConfirmed() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open({.database = palette.database});
        SETTLE(model);
        model.run(palette.plugin(alpha), command(go), false);
        SETTLE(model);
        QCOMPARE(model.error().value_or(QString()), QStringLiteral("Confirm this editing command before running it."));
        QVERIFY(!model.attemptedWrite());
        model.run(palette.plugin(alpha), command(go), true);
        // The flag rises as the confirmed run starts, before its outcome is known. It records an
        // attempt, so the test does not ask whether the run succeeded.
        QVERIFY(model.attemptedWrite());
        SETTLE(model);
    }

    // The model holds one grant at a time, either clipboard text or a file, for one plugin.
    // Sharing text drops a file, attaching a file drops the text, and starting a run uses up
    // whichever is there.
    void clipboardAndFileGrants() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        const QString limit = QStringLiteral("Clipboard must contain at most 64 KiB of text.");
        const InstalledPlugin plugin = palette.plugin(alpha);
        // The limit counts UTF-8 bytes, not characters. The second row has 65,535 + 1 = 65,536
        // characters but 65,535 + 2 = 65,537 bytes, one too many. Absent text is refused with the
        // same message, whereas empty text is a valid grant.
        const struct {
            const char* name;
            std::optional<QString> text;
            bool accepted;
        } cases[] = {
            {"65,536 bytes", QString(65536, u'a'), true},
            {"65,535 bytes and a two-byte character", QString(65535, u'a') + QChar(0xE9), false},
            {"no text", std::nullopt, false},
            {"empty text", QString(), true},
        };
        for (const auto& row : cases) {
            // Without this, a grant accepted in an earlier row could stand in for one that this
            // row should have been refused.
            model.clearGrant();
            model.shareClipboard(row.text, plugin);
            QVERIFY2(model.clipboardGrant().has_value() == row.accepted, row.name);
            if (!row.accepted)
                QVERIFY2(model.error() == limit && !model.grantPlugin(), row.name);
        }

        const QString notes = palette.folder.filePath(QStringLiteral("notes.txt"));
        QFile file(notes);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("some notes");
        file.close();
        // Shares text first, so that attaching the file has a grant to replace.
        model.shareClipboard(QStringLiteral("shared"), plugin);
        model.attachFile(notes, plugin);
        // The file is attached through the event loop, so its grant can be read only after the
        // model has settled.
        SETTLE(model);
        QVERIFY(!model.clipboardGrant());
        // The grant carries the bare file name, not the path it was read from.
        QCOMPARE(model.fileGrant()->name, QStringLiteral("notes.txt"));
        QCOMPARE(model.grantPlugin(), std::optional<QString>(alpha));
        model.shareClipboard(QStringLiteral("shared"), plugin);
        QVERIFY(!model.fileGrant() && model.clipboardGrant());

        // While a task runs: sharing changes nothing, attaching drops the pending grant.
        palette.holdCommands = true;
        const std::size_t before = palette.roots.runner->runCount();
        model.run(palette.plugin(beta), command(go), false);
        // Waits until the command is really running, so that the sharing below meets a busy model.
        const auto held = palette.roots.runner->waitForRun(before);
        model.shareClipboard(QStringLiteral("late"), plugin);
        QVERIFY(!model.grantPlugin());
        // Not even the plugin that is running can be given input in the middle of its run.
        model.shareClipboard(QStringLiteral("shared"), palette.plugin(beta));
        QVERIFY(!model.grantPlugin());
        held->reply(outputReply(QStringLiteral("done")));
        SETTLE(model);
        model.shareClipboard(QStringLiteral("kept"), plugin);
        palette.holdCommands = true;
        model.run(palette.plugin(beta), command(go), false);
        // Exactly one command run has started since the count was taken, so the second one stands
        // at the next index.
        const auto second = palette.roots.runner->waitForRun(before + 1);
        model.attachFile(notes, plugin);
        QVERIFY(!model.grantPlugin() && !model.fileGrant());
        second->reply(outputReply(QStringLiteral("done")));
        SETTLE(model);
        // The file is not attached afterwards either: a request made during a run is dropped, not
        // kept for later.
        QVERIFY(!model.fileGrant());
    }

    // The run is held open, so the test can send the events itself and look at the log after each
    // stage.
    void aRunKeepsItsFirstSixtyFourEvents() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        palette.holdCommands = true;
        const std::size_t before = palette.roots.runner->runCount();
        model.run(palette.plugin(beta), command(go), false);
        const auto run = palette.roots.runner->waitForRun(before);
        // The runner was handed a way to report events; without it the calls to event() below
        // would have nothing to reach.
        QVERIFY(run->jobEvent);
        // Each event waits for the model's answer before the next is sent, as a run's do.
        for (int index = 0; index < 65; ++index) {
            QFuture<void> answered = run->event(PluginJobEvent{QStringLiteral("log"), std::nullopt, std::nullopt,
                                                               QStringLiteral("info"), QString::number(index)});
            QTRY_VERIFY(answered.isFinished());
        }
        // The messages run from "0" to "64", which makes 65. The log keeps "0" to "63", so it is
        // the newest event that is dropped once the log is full, not the oldest.
        QCOMPARE(model.runOutput().logs().size(), 64);
        QCOMPARE(model.runOutput().logs().last().message, std::optional<QString>(QStringLiteral("63")));

        // A cancelled run's events are refused.
        model.cancel();
        // Cancelling empties the log at once, so anything found in it later must have come from
        // the late event.
        QVERIFY(model.runOutput().logs().isEmpty());
        QFuture<void> late = run->event(PluginJobEvent{QStringLiteral("log"), std::nullopt, std::nullopt,
                                                       std::nullopt, QStringLiteral("late")});
        QTRY_VERIFY(late.isFinished());
        // The refusal may show as a cancelled future or as a failed one. Only an event that was
        // answered normally would fail this check.
        QVERIFY(wasCancelled(late) || failureOf(late) != QStringLiteral("(no failure)"));
        QVERIFY(model.runOutput().logs().isEmpty());
    }

    // An action that writes is handed to the window's job model, and the palette itself starts
    // nothing. An action that reads is run by the palette, which then shows the output.
    void actionsReadOrGoToTheJobPanel() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        PluginJobModel& job = palette.window->pluginJob();
        const InstalledPlugin plugin = palette.plugin(alpha);
        model.openTableActions(QStringLiteral("t"), palette.database);
        SETTLE(model);
        model.runTableAction(plugin, command(QStringLiteral("fix"), QStringLiteral("write")));
        // Both are read at once: the hand-over happens inside the call, and the palette does not
        // become busy.
        QVERIFY(job.shown() && !model.busy());
        const PluginJob opened = job.item()->job;
        // The action is turned into a job with its own id, title and mode. The fixture makes
        // titles by upper-casing the id, so "fix" becomes "FIX".
        QCOMPARE(opened, (PluginJob{QStringLiteral("fix"), QStringLiteral("FIX"), QStringLiteral("write"), true,
                                    std::nullopt}));
        QCOMPARE(job.database(), palette.database);
        QVERIFY(!job.workspace());
        // The context names the action and its table. For a database action, further down, the
        // table is absent.
        QCOMPARE(job.actionContext(),
                 std::optional<PluginJobActionContext>({QStringLiteral("fix"), QStringLiteral("t")}));

        // A read action shows its output, which may be copied but never saved.
        model.runTableAction(plugin, command(QStringLiteral("count")));
        SETTLE(model);
        QVERIFY2(model.runOutput().output(), qPrintable(model.error().value_or(QString())));
        QVERIFY(model.runOutput().canCopy() && !model.runOutput().canSave());
        QCOMPARE(palette.lastRequest().tableName, std::optional<QString>(QStringLiteral("t")));

        model.openDatabaseActions(palette.database);
        SETTLE(model);
        // Opening the palette in another mode takes away the job panel that the write action had
        // left open.
        QVERIFY(!job.shown());
        model.runDatabaseAction(plugin, command(QStringLiteral("sweep"), QStringLiteral("write")));
        QCOMPARE(job.actionContext(),
                 std::optional<PluginJobActionContext>({QStringLiteral("sweep"), std::nullopt}));

        // Without a database a write action takes the read path, which the manager refuses.
        model.openTableActions(QStringLiteral("t"), nullptr);
        SETTLE(model);
        model.runTableAction(plugin, command(QStringLiteral("fix"), QStringLiteral("write")));
        SETTLE(model);
        QVERIFY(!job.shown());
        QCOMPARE(model.error().value_or(QString()), QStringLiteral("This table action is unavailable or disabled."));
    }

    // Runs an action and shares some text first, so that enable() has an output and a grant to
    // clear. Both must go as soon as a change of plugins starts, whether or not it succeeds.
    void enablingRefreshesTheListsEvenWhenItFails() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.openDatabaseActions(palette.database);
        SETTLE(model);
        model.runDatabaseAction(palette.plugin(alpha), command(QStringLiteral("census"), QStringLiteral("read")));
        SETTLE(model);
        QVERIFY(model.runOutput().output());
        model.shareClipboard(QStringLiteral("x"), palette.plugin(alpha));

        model.enable(palette.plugin(beta), false);
        // Read before the manager has answered, as the clearing must not wait for the outcome.
        QVERIFY(!model.runOutput().output() && !model.runOutput().canCopy() && !model.grantPlugin());
        SETTLE(model);
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QVERIFY(!palette.plugin(beta).enabled);
        // Every list, whatever the mode.
        QCOMPARE(model.catalog().jobs().size(), 1);
        // A refused change still brings the lists in line with the manager.
        InstalledPlugin missing = palette.plugin(beta);
        // Changes only the id of the copy, so that the manager is asked for a plugin it does not
        // have.
        missing.id = QStringLiteral("com.example.missing");
        model.enable(missing, true);
        SETTLE(model);
        QCOMPARE(model.error().value_or(QString()), QStringLiteral("Plugin is not installed."));
        QCOMPARE(model.catalog().plugins().size(), 2);
        QCOMPARE(model.catalog().jobs().size(), 1);
        QVERIFY(model.catalog().permissionRevision());
    }

    // The review reads the package and keeps it in the catalog, and install() then takes it from
    // there. Without a review install() has nothing to do, which is how a second call stays
    // without effect.
    void aReviewedPackageInstallsOnceAndDisabled() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        // The package is made in the test's own folder, not among the user's plugins, so the
        // manager does not have it until it is installed.
        const QString package =
            ManagerRoots::addPackage(palette.folder.path(), QStringLiteral("com.example.gamma"), {},
                                     QStringLiteral("Gamma"));
        model.catalog().reviewInstall(package);
        SETTLE(model);
        QVERIFY2(model.catalog().installReview(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(model.catalog().installReview()->manifest.name, QStringLiteral("Gamma"));
        model.shareClipboard(QStringLiteral("x"), palette.plugin(alpha));
        model.install();
        // The review is taken as the installation starts, not when it ends, so a quick second call
        // cannot install the same package again.
        QVERIFY(!model.catalog().installReview() && !model.grantPlugin());
        SETTLE(model);
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        const InstalledPlugin installed = palette.plugin(QStringLiteral("com.example.gamma"));
        // A new plugin arrives disabled and without commands, since nothing of it has been listed
        // yet.
        QVERIFY(!installed.enabled && installed.commands.isEmpty());
        // Counted again here, so that the comparison covers the second call alone.
        const std::size_t runs = palette.roots.runner->runCount();
        model.install();
        QVERIFY(!model.busy());
        QCOMPARE(palette.roots.runner->runCount(), runs);
    }

    // The sheets belong to the window; the palette passes them its table and database. A listed
    // importer also brings the format it declares, here "csv".
    void importAndExportSheetsOpenOnTheTable() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        PluginImportModel& import = palette.window->pluginImport();
        PluginExportModel& exporting = palette.window->pluginExport();
        model.open({.database = palette.database, .importTable = QStringLiteral("t")});
        SETTLE(model);
        model.openImporter(alpha, QStringLiteral("csv"));
        QVERIFY(import.shown());
        QCOMPARE(import.table(), QStringLiteral("t"));
        QCOMPARE(import.nativeFormat(), std::optional<QString>(QStringLiteral("csv")));
        QCOMPARE(import.database(), palette.database);
        // An id that the catalog does not list still opens the sheet, but without a native format.
        model.openExporter(alpha, QStringLiteral("unlisted"));
        QVERIFY(exporting.shown());
        QCOMPARE(exporting.exporter(), QStringLiteral("unlisted"));
        QVERIFY(!exporting.nativeFormat());
    }

    // The flag must outlive the import sheet and the palette, because the window reads it after
    // they have gone. Only the next opening of the palette clears it.
    void theImportWriteFlagLastsUntilTheNextOpening() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        PluginImportModel& import = palette.window->pluginImport();
        // What the window reads of the import when the palette goes.
        const auto wrote = [&] { return import.attemptedWriteScope() == AttemptedWrite::rows; };
        model.open({.database = palette.database, .importTable = QStringLiteral("t")});
        SETTLE(model);
        model.openImporter(alpha, QStringLiteral("csv"));
        import.setAttemptedWrite(true);
        // The import sheet goes away.
        import.close();
        QVERIFY(wrote());
        // A later import that commits nothing leaves the flag set.
        model.openImporter(alpha, QStringLiteral("csv"));
        import.close();
        QVERIFY(wrote());
        model.close();
        QVERIFY(wrote());

        // A read-only use of the palette afterwards is no write.
        model.openImporter(alpha, QStringLiteral("csv"));
        import.setAttemptedWrite(true);
        model.close();
        model.open({.database = palette.database, .importTable = QStringLiteral("t")});
        // Read before the listing settles, as open() itself must clear the flag. A flag left over
        // from the import would make this read-only use look like a write.
        QVERIFY(!wrote() && !import.attemptedWrite());
        SETTLE(model);
        model.close();
        QVERIFY(!wrote());
    }

    // Output that could be copied when it arrived may no longer be copied later, so copy() asks
    // the manager each time and writes to the clipboard only after the answer.
    void copyingAsksTheManagerAgain() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open({});
        SETTLE(model);
        model.shareClipboard(QStringLiteral("copied"), palette.plugin(alpha));
        model.run(palette.plugin(alpha), command(go), true);
        SETTLE(model);
        QVERIFY(model.runOutput().canCopy());
        QClipboard* clipboard = QGuiApplication::clipboard();
        // Puts a known other text on the clipboard, so that both a copy made and a copy refused
        // can be told apart from it.
        clipboard->setText(QStringLiteral("before"));
        model.runOutput().copy();
        QTRY_COMPARE(clipboard->text(), QStringLiteral("copied"));

        // Disabled since its output arrived: nothing is copied.
        clipboard->setText(QStringLiteral("before"));
        // Changes the manager directly, past the model, which therefore still holds the output and
        // does not learn of the change by itself.
        finishedResult(palette.manager->setEnabled(alpha, false, false));
        model.runOutput().copy();
        // The manager answers in order: once it answered this question, the model's has its answer.
        QVERIFY(!finishedResult(palette.manager->mayCopy(alpha)));
        // The answer still has to reach the model through the event loop; a wrong copy would be
        // made here.
        QVERIFY(handlePostedEvents(10));
        QCOMPARE(clipboard->text(), QStringLiteral("before"));
    }

    // The manager keeps a command's output under an id so that it can be saved later. Saving
    // writes a new file and never replaces one, and closing the palette lets the manager drop what
    // it kept.
    void aKeptOutputIsSavedOnceThenDiscardedOnClosing() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open({});
        SETTLE(model);
        // Nothing was shared, so the script answers "none", the text expected in the file below.
        model.run(palette.plugin(alpha), command(go), true);
        SETTLE(model);
        QVERIFY2(model.runOutput().output() && model.runOutput().output()->publicationID,
                 qPrintable(model.error().value_or(QString())));
        QVERIFY(model.runOutput().canSave());
        const QString destination = palette.folder.filePath(QStringLiteral("Result.txt"));
        model.runOutput().save(destination);
        SETTLE(model);
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QFile saved(destination);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("none"));
        saved.close();
        // The same name is refused; the file stays as it was.
        model.runOutput().save(destination);
        SETTLE(model);
        QVERIFY(model.error());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("none"));

        // Looks at the manager's state on the manager's own thread, as reading it from the test's
        // thread could clash with work going on there.
        const auto keeps = [&] {
            return palette.roots.onManager([&] { return palette.roots.core().commandOutputs.count(alpha) != 0; });
        };
        QVERIFY(keeps());
        model.close();
        // Closing only asks for the output to be dropped. The manager does so on its own thread,
        // so the check has to wait.
        QTRY_VERIFY(!keeps());
    }
};

ORVIK_QTEST_MAIN(PluginPaletteModelTest)
#include "tst_pluginpalettemodel.moc"
