// The workspaces panel over its model: the status lines and rows of the list, the entered
// workspace with its page picker, Jobs and Records menus and their sheets, Escape as "View Raw
// Database", the palette's Workspaces sheet leaving the palette, the window growing to hold the
// sheet, and the built-in Notes App's workspace run by the real runner.

#include "Orvik/Plugins/Common/RawDatabaseButton.h"
#include "Orvik/Plugins/Inspectors/InspectorView.h"
#include "Orvik/Plugins/Jobs/JobView.h"
#include "Orvik/Plugins/Jobs/PluginRecordFormView.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Plugins/Palette/PaletteView.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceView.h"
#include "Orvik/Plugins/Workspaces/WorkspacePlugins.h"
#include "Orvik/Shell/DatabaseFrame.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

using namespace orvik;
using namespace orvik::test;

namespace {

// In milliseconds, so three minutes. It is an upper bound for waits on the real runner; a wait
// ends as soon as its condition holds.
constexpr int realRunner = 180000;

// Gives the raw action texts in menu order, so an ampersand doubled against mnemonics comes back
// as "&&". The button must have a menu, since it is used unchecked.
QStringList actionTexts(const QToolButton* menu) {
    QStringList texts;
    for (const QAction* action : menu->menu()->actions())
        texts.append(action->text());
    return texts;
}

// Reads the items in order without opening the picker's popup.
QStringList pickerTitles(const QComboBox* picker) {
    QStringList titles;
    for (int index = 0; index < picker->count(); ++index)
        titles.append(picker->itemText(index));
    return titles;
}

// A panel over `model` whose "View Raw Database" counts its presses, shown in a window.
struct Shown {
    // Declared before `view` because members are built in that order, and the view's constructor
    // takes this window as its parent.
    QWidget window;
    int rawPresses = 0;
    // Owned by `window` and deleted with it.
    PluginWorkspaceView* view;

    // The callback captures `this`, so a Shown has to stay where it was built. The model is only
    // referred to, so tests declare it before the Shown.
    explicit Shown(PluginWorkspaceModel& model)
        : view(new PluginWorkspaceView(model, [this] { ++rawPresses; }, &window)) {
        window.resize(900, 800);
        window.show();
        view->open();
    }
};

} // namespace

class PluginWorkspaceViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Takes the list through its states in turn: checking, filled with two rows, and empty once no
    // workspace applies.
    void theListShowsItsStatusAndRows() {
        WorkspacePlugins plugins;
        const auto model = plugins.model();
        Shown shown(*model);
        PluginWorkspaceView& view = *shown.view;
        QCOMPARE(view.size(), QSize(760, 740));
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("Workspaces"));
        QCOMPARE(view.rawDatabaseButton()->text(), QStringLiteral("View Raw Database"));
        QCOMPARE(view.rawDatabaseButton()->accessibleName(), QStringLiteral("View Raw Database"));

        // With the manager's executor held, the listing cannot finish, so the checking row can be
        // examined without a race. The returned call may be made only once, because the promise
        // behind it accepts a single value.
        const std::function<void()> release = plugins.holdManager();
        model->open(plugins.database);
        QVERIFY(view.checkingRow()->isVisible());
        QVERIFY(!view.emptyLabel()->isVisible() && !view.errorLabel()->isVisible());
        release();
        QTRY_VERIFY(!model->busy());
        QVERIFY(!view.checkingRow()->isVisible() && !view.emptyLabel()->isVisible());
        // Plugin texts as they stand.
        QCOMPARE(view.rowTitles(), (QStringList{isolatedPluginText(bareTitle), isolatedPluginText(QStringLiteral("Desk"))}));
        // The Bare title contains "<b>plain</b>", which automatic format detection could render as
        // bold; plain text shows the tags as characters.
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("workspaceRowTitle"))->textFormat(), Qt::PlainText);
        // Bare is listed ahead of Desk, so the button at index 1 opens Desk here and in the tests
        // below.
        QCOMPARE(view.openButtons().size(), 2);
        QCOMPARE(view.openButtons().at(1)->text(), QStringLiteral("Open Workspace"));
        QVERIFY(!view.pagePicker()->isVisible());
        saveScreenshot(&view, QStringLiteral("plugin-workspaces-list.png"));

        // Nothing applies: the hint, and no rows.
        finishedResult(plugins.manager->setEnabled(desk, false, false));
        // Both matching workspaces belong to the plugin just disabled, and "spare" declares none,
        // so nothing is left to match. The listing has to be asked for again, because a
        // configuration change empties the panel until it is reopened.
        model->open(plugins.database);
        QTRY_VERIFY(!model->busy());
        QVERIFY(view.emptyLabel()->isVisible());
        QCOMPARE(view.emptyLabel()->text(),
                 QStringLiteral("No matching workspaces. Enable a bundled workspace plugin in Installed plugins."));
        QVERIFY(view.rowTitles().isEmpty());
    }

    // A failed listing shows its sentence, and not the hint.
    void aFailedListingShowsItsErrorAlone() {
        // Fifteen further workspaces and the two of "desk" make 17, one over the limit of 16. The
        // fifteen match no database, so what counts is the number declared and not the number that
        // would be listed.
        WorkspacePlugins plugins(15);
        const auto model = plugins.model();
        Shown shown(*model);
        model->open(plugins.database);
        QTRY_VERIFY(!model->busy());
        QVERIFY(shown.view->errorLabel()->isVisible());
        QCOMPARE(shown.view->errorLabel()->text(),
                 QStringLiteral("Enable fewer workspace plugins (maximum 16 workspace matches)."));
        QVERIFY(!shown.view->emptyLabel()->isVisible() && !shown.view->checkingRow()->isVisible());
        QVERIFY(shown.view->rowTitles().isEmpty());
        saveScreenshot(shown.view, QStringLiteral("plugin-workspaces-error.png"));
    }

    // Follows one panel from the list into Desk, through its pages, a page run and the job and
    // record sheets, then closes the model and enters Bare, which has neither jobs nor forms.
    void anEnteredWorkspaceShowsItsPagesJobsAndRecords() {
        WorkspacePlugins plugins;
        const auto model = plugins.model();
        Shown shown(*model);
        PluginWorkspaceView& view = *shown.view;
        model->open(plugins.database);
        QTRY_VERIFY(!model->busy());
        QTest::mouseClick(view.openButtons().at(1), Qt::LeftButton);
        QCOMPARE(model->active()->id(), deskID);
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("\u2068Desk\u2069"));
        QVERIFY(!view.openButtons().at(0)->isVisible());
        QCOMPARE(pickerTitles(view.pagePicker()),
                 (QStringList{isolatedPluginText(QStringLiteral("Main")), isolatedPluginText(QStringLiteral("Second"))}));
        QCOMPARE(view.pagePicker()->currentText(), isolatedPluginText(QStringLiteral("Main")));
        QVERIFY(view.page()->isVisible());
        // The page "main" names the inspector "look", and the page's title comes from that
        // inspector.
        QCOMPARE(view.page()->titleLabel()->text(), QStringLiteral("\u2068Inspector look\u2069"));
        QCOMPARE(actionTexts(view.jobsMenu()),
                 (QStringList{isolatedPluginText(QStringLiteral("Tally")), isolatedPluginText(QStringLiteral("Fill"))}));
        // The form's title has a single ampersand. In a menu that would mark a mnemonic and
        // vanish, so the action carries it doubled; the tags stay as they are.
        QCOMPARE(actionTexts(view.recordsMenu()), QStringList{isolatedPluginText(QStringLiteral("Row && <i>one</i>"))});

        view.pagePicker()->setCurrentIndex(1);
        // setCurrentIndex() does not emit activated(), so the test emits it in the user's place to
        // make the model change page.
        Q_EMIT view.pagePicker()->activated(1);
        QCOMPARE(model->pageID(), QStringLiteral("second"));
        QCOMPARE(view.page()->titleLabel()->text(), QStringLiteral("\u2068Inspector other\u2069"));

        // The page runs: Jobs waits, Records does not.
        const std::size_t runs = plugins.runner->runCount();
        // A held inspection gets no reply from the scripted runner, so the page stays busy until
        // the test answers it by hand.
        plugins.script->holdInspections = true;
        QTest::mouseClick(view.page()->runButton(), Qt::LeftButton);
        QVERIFY(model->inspector().busy());
        QVERIFY(!view.jobsMenu()->isEnabled() && view.recordsMenu()->isEnabled());
        // `runs` was counted before the click, so it is the index of the run that the click
        // started. The reply holds no inspection, yet it ends the run, and that is enough for Jobs
        // to come back.
        plugins.runner->waitForRun(runs)->reply(PluginReply());
        QTRY_VERIFY(view.jobsMenu()->isEnabled());

        // The job opens in a sheet of its own; closing it closes the job.
        view.jobsMenu()->menu()->actions().at(0)->trigger();
        QVERIFY(view.jobSheet() && view.jobSheet()->isVisible());
        QCOMPARE(view.jobSheet()->titleLabel()->text(), QStringLiteral("\u2068Tally\u2069"));
        QTest::mouseClick(view.jobSheet()->doneButton(), Qt::LeftButton);
        // The sheet goes away through the event loop, so its absence is waited for; afterwards the
        // model must have dropped the job as well.
        QTRY_VERIFY(!view.jobSheet());
        QVERIFY(!model->jobShown() && !model->jobModel().item());

        view.recordsMenu()->menu()->actions().at(0)->trigger();
        QVERIFY(view.recordSheet() && view.recordSheet()->isVisible());
        // The records are read in the background and arrive after the sheet is already showing.
        QTRY_VERIFY(model->recordModel().records());
        QTest::mouseClick(view.recordSheet()->doneButton(), Qt::LeftButton);
        QTRY_VERIFY(!view.recordSheet());
        QVERIFY(!model->recordShown() && !model->recordModel().request());

        // A sheet the model takes away goes without a dismissal of its own.
        model->openJob(tally);
        QVERIFY(view.jobSheet());
        // Closing the model with a job open has to take the sheet down too, with no press on Done.
        model->close();
        QTRY_VERIFY(!view.jobSheet());

        // Without jobs and forms, neither menu shows.
        model->open(plugins.database);
        // The close emptied the listing, so it is run again, and enter() does nothing while a
        // listing is still running.
        QTRY_VERIFY(!model->busy());
        model->enter(bareID);
        // The label shows the ampersand as it stands, so it is not doubled here as it is in the
        // Records menu.
        QCOMPARE(view.titleLabel()->text(), QChar(0x2068) + bareTitle + QChar(0x2069));
        QCOMPARE(view.titleLabel()->textFormat(), Qt::PlainText);
        // Bare leaves its jobs unset and gives an empty list of forms; either way the menu stays
        // hidden.
        QVERIFY(!view.jobsMenu()->isVisible() && !view.recordsMenu()->isVisible());
        // The picker shows even though Bare has a single page.
        QVERIFY(view.pagePicker()->isVisible());
    }

    // Escape presses "View Raw Database", also from inside the page; a window manager's close
    // only closes the sheet.
    void escapePressesViewRawDatabase() {
        WorkspacePlugins plugins;
        const auto model = plugins.model();
        Shown shown(*model);
        PluginWorkspaceView& view = *shown.view;
        QTest::keyClick(&view, Qt::Key_Escape);
        QCOMPARE(shown.rawPresses, 1);
        // The callback here only counts. The panel stays open because leaving is up to whoever
        // supplied the callback, not to the Escape key itself.
        QVERIFY(view.isVisible());

        model->open(plugins.database);
        QTRY_VERIFY(!model->busy());
        model->enter(deskID);
        auto* field = view.page()->findChild<QLineEdit*>();
        QVERIFY(field);
        // Escape is sent to the field with the focus, not to the panel, so this checks that the
        // key still gets through from inside the page, and counts once.
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Escape);
        QCOMPARE(shown.rawPresses, 2);

        QTest::mouseClick(view.rawDatabaseButton(), Qt::LeftButton);
        QCOMPARE(shown.rawPresses, 3);
        // close() bypasses the button, so the count has to stay at three.
        view.close();
        QVERIFY(!view.isVisible());
        QCOMPARE(shown.rawPresses, 3);
    }

    // The palette's "Workspaces…" has the window list the workspaces for the palette's database
    // over the palette; "View Raw Database" closes the panel, the palette and its sheet.
    void viewRawDatabaseLeavesThePalette() {
        WorkspacePlugins plugins;
        // The window's services get the fixture's manager through a non-owning pointer, so
        // `plugins` is declared first in order to outlive the workspace.
        Workspace workspace(test::windowServices(plugins.shared()));
        WorkspaceView window(workspace);
        window.resize(900, 800);
        window.show();
        PluginPaletteModel& palette = workspace.pluginPalette();
        PluginWorkspaceModel& model = workspace.pluginWorkspaces();
        palette.open({.database = plugins.database});
        workspace.setPluginPaletteShown(true);
        // value(0) gives null for an empty list and the cast passes null on, so a palette that did
        // not appear fails the check below instead of reading past the end.
        auto* paletteView = qobject_cast<PluginPaletteView*>(window.presentedSheets().value(0));
        QVERIFY(paletteView);
        QTRY_VERIFY(!palette.busy() && paletteView->workspacesButton()->isVisible());
        QTest::mouseClick(paletteView->workspacesButton(), Qt::LeftButton);
        auto* sheet = paletteView->findChild<PluginWorkspaceView*>();
        QVERIFY(sheet && sheet->isVisible());
        // Compares pointers: the panel must work on the very database object the palette was
        // opened with, not on another one for the same file.
        QCOMPARE(model.database(), plugins.database);
        QTRY_VERIFY(!model.busy() && sheet->openButtons().size() == 2);
        QTest::mouseClick(sheet->openButtons().at(1), Qt::LeftButton);
        QVERIFY(model.active());

        // Here the callback is the window's own, so one key press leaves the panel, the palette
        // and the palette's sheet together.
        QTest::keyClick(sheet, Qt::Key_Escape);
        QVERIFY(!workspace.pluginPaletteShown());
        // The shown flag drops at once, but the sheets leave through the event loop and have to be
        // waited for.
        QTRY_VERIFY(window.presentedSheets().isEmpty());
        QVERIFY(!model.shown() && !model.active() && !model.database() && !palette.database());

        // Closing the sheet alone leaves the palette open.
        palette.open({.database = plugins.database});
        workspace.setPluginPaletteShown(true);
        // Looked up afresh, because the earlier pointer belonged to the palette sheet that has
        // since left the window.
        paletteView = qobject_cast<PluginPaletteView*>(window.presentedSheets().value(0));
        QVERIFY(paletteView);
        QTRY_VERIFY(!palette.busy());
        QTest::mouseClick(paletteView->workspacesButton(), Qt::LeftButton);
        sheet = paletteView->findChild<PluginWorkspaceView*>();
        QVERIFY(sheet);
        sheet->close();
        QTRY_VERIFY(!paletteView->findChild<PluginWorkspaceView*>());
        QVERIFY(paletteView->isVisible() && palette.database());
        // The panel lets go of the database when its sheet closes, while the palette beneath it
        // keeps its own.
        QVERIFY(!model.database());
    }

    // The sheet is taller than a database window at its first size: the window grows as much as
    // the sheet needs, within the screen, and the sheet with the menus and sheets it opens stands
    // whole inside it; the window keeps that size when they go.
    void theWindowGrowsToHoldTheSheet() {
        WorkspacePlugins plugins;
        Workspace workspace(test::windowServices(plugins.shared()));
        auto* window = new WorkspaceView(workspace);
        const std::unique_ptr<DatabaseFrame> frame = showInFrame(window);
        // Taken before any sheet opens, as the size that later growth is measured against.
        const QSize first = frame->size();
        PluginPaletteModel& palette = workspace.pluginPalette();
        palette.open({.database = plugins.database});
        workspace.setPluginPaletteShown(true);
        auto* paletteView = qobject_cast<PluginPaletteView*>(window->presentedSheets().value(0));
        QVERIFY(paletteView);
        QTRY_VERIFY(!palette.busy() && paletteView->workspacesButton()->isVisible());
        QTest::mouseClick(paletteView->workspacesButton(), Qt::LeftButton);
        auto* sheet = paletteView->findChild<PluginWorkspaceView*>();
        QVERIFY(sheet && sheet->isVisible());
        QTRY_VERIFY(!workspace.pluginWorkspaces().busy() && sheet->openButtons().size() == 2);
        QCOMPARE(sheet->size(), QSize(760, 740));
        const QRect available = frame->screen()->availableGeometry();
        // The height that the window system adds around the frame's contents. It is taken off the
        // screen's available height, so that the whole frame, title bar included, fits.
        const int decoration = frame->frameGeometry().height() - frame->height();
        // Makes sure the test has something to show: if the first size already held the sheet, no
        // growth would be needed.
        QVERIFY(sheet->frameGeometry().height() > first.height());
        // The smaller of need and room. With a sheet 770 high, 1080 available and 30 of
        // decoration, the limit is 1050 and the window becomes 770 high; with only 700 available
        // it stops at 670.
        QCOMPARE(frame->height(), qMin(sheet->frameGeometry().height(), available.height() - decoration));
        QCOMPARE(frame->width(), first.width());
        // The helper returns the faults it finds, so an empty list means that the windows over the
        // frame stand as they should.
        QCOMPARE(windowsOverFaults(frame.get(), QStringLiteral("tall-sheet-workspaces.png")), QStringList());

        QTest::mouseClick(sheet->openButtons().at(1), Qt::LeftButton);
        QMenu* jobs = sheet->jobsMenu()->menu();
        // popup() returns at once, where a press on the button would wait for the menu to close.
        // The point is the button's lower left corner in screen coordinates.
        jobs->popup(sheet->jobsMenu()->mapToGlobal(QPoint(0, sheet->jobsMenu()->height())));
        QVERIFY(jobs->isVisible());
        QCOMPARE(windowsOverFaults(frame.get(), QStringLiteral("tall-sheet-workspaces-menu.png")), QStringList());
        // trigger() runs the action but does not close the menu as a click would, so the menu is
        // closed separately.
        jobs->actions().at(0)->trigger();
        jobs->close();
        QVERIFY(sheet->jobSheet() && sheet->jobSheet()->isVisible());
        QCOMPARE(windowsOverFaults(frame.get(), QStringLiteral("tall-sheet-workspaces-job.png")), QStringList());

        // Measured while the job sheet is still open, so any growth that sheet caused is included
        // in the size that has to remain.
        const QSize grown = frame->size();
        QTest::mouseClick(sheet->jobSheet()->doneButton(), Qt::LeftButton);
        QTRY_VERIFY(!sheet->jobSheet());
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTRY_VERIFY(window->presentedSheets().isEmpty());
        QCOMPARE(frame->size(), grown);
    }

    // The built-in Notes App through the real runner: its workspace is offered for a notes
    // database, its page summarises the notes, and its read job counts them.
    void theBuiltInNotesWorkspace() {
        // Unlike the other tests, this one has no scripted replies: the plugin's code really runs,
        // which is why its waits use the longer limit.
        SampleManager builtIn{SampleManager::BuiltIn{}};
        const std::optional<InstalledPlugin> notesApp = builtIn.enable(QStringLiteral("com.orvik.notes-app"));
        QVERIFY(notesApp && !notesApp->error);
        const auto policy = std::make_shared<PluginWritePolicy>();
        // Unlocked before createApp(), which is handed this policy and makes the database file.
        policy->update(true);
        const QString path = builtIn.folder().filePath(QStringLiteral("notes.sqlite"));
        finishedResult(builtIn.manager().createApp(QStringLiteral("com.orvik.notes-app"), QStringLiteral("notes"), path,
                                                   policy, true));
        // Three notes with one pinned (0 + 1 + 0). The page's row count and the job's sentence at
        // the end both rest on these figures.
        QVERIFY(runScript(path, "INSERT INTO notes(title, body, pinned) VALUES ('Groceries', 'Milk, bread', 0),"
                                " ('Ideas', 'Tag notes to find them again.', 1), ('Call Ann', 'About Friday', 0);"
                                "INSERT INTO tags(name) VALUES ('home'), ('work');"));
        const auto database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        // The deleter does nothing because `builtIn` owns the manager and outlives the model.
        const std::shared_ptr<PluginManager> manager(&builtIn.manager(), [](PluginManager*) {});
        const QString snapshots = builtIn.folder().filePath(QStringLiteral("snapshots"));
        PluginWorkspaceModel model(manager, std::make_shared<SnapshotService>(snapshots));
        Shown shown(model);
        PluginWorkspaceView& view = *shown.view;
        model.open(database);
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), realRunner);
        QCOMPARE(view.rowTitles(), QStringList{isolatedPluginText(QStringLiteral("Notes"))});
        saveScreenshot(&view, QStringLiteral("plugin-workspaces-notes-list.png"));

        QTest::mouseClick(view.openButtons().at(0), Qt::LeftButton);
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("\u2068Notes\u2069"));
        QCOMPARE(actionTexts(view.jobsMenu()), (QStringList{isolatedPluginText(QStringLiteral("Count Notes")),
                                                           isolatedPluginText(QStringLiteral("Pin Newest Note"))}));
        QCOMPARE(actionTexts(view.recordsMenu()), QStringList{isolatedPluginText(QStringLiteral("Note"))});
        QTest::mouseClick(view.page()->runButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!model.inspector().busy(), realRunner);
        // The model stops being busy on failure too, so the output is checked separately, and the
        // runner's error is printed if there is none.
        QVERIFY2(model.inspector().output(), qPrintable(model.inspector().error().value_or(QString())));
        QCOMPARE(model.inspector().result()->rows.size(), 3);
        saveScreenshot(&view, QStringLiteral("plugin-workspace-notes-page.png"));

        // Index 0 is "Count Notes", the read job.
        view.jobsMenu()->menu()->actions().at(0)->trigger();
        QVERIFY(view.jobSheet());
        // Opening the sheet does not start the job; its Run button does.
        QTest::mouseClick(view.jobSheet()->runButton(), Qt::LeftButton);
        // Waits for any state other than running, so a failed job ends the wait early and its
        // error is printed by the next check.
        QTRY_VERIFY_WITH_TIMEOUT(model.jobModel().state() != PluginJobState::running, realRunner);
        QVERIFY2(model.jobModel().result(), qPrintable(model.jobModel().error().value_or(QString())));
        QCOMPARE(model.jobModel().result()->text, QStringLiteral("There are 3 notes, 1 pinned."));
        model.close();
    }
};

ORVIK_QTEST_MAIN(PluginWorkspaceViewTest)
#include "tst_pluginworkspaceview.moc"
