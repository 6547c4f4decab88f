/*
 * Runs the application shell as a user would, against real SQLite files in a temporary folder, and
 * checks windows, tabs, menus, sheets, updates and snapshots. A typical test builds an AppDelegate
 * through launch(), acts on it by menu items, tab closes or file hand-offs, and then polls,
 * because databases open, write and close in the background. The delegate's alerts, open panel and
 * quit call are replaced by recorders, so errors_ and quits_ hold what a user would have seen.
 * Files in the temporary folder outlive a single test, while the delegate and both recorders start
 * afresh at each launch. After a test, open sheets are rejected first, then the windows are
 * closed, and the delegate is destroyed once the background closes have ended.
 */
#include "Orvik/Shell/AppDelegate.h"
#include "Orvik/Grid/DataGrid.h"
#include "Orvik/Kit/SpreadsheetTable.h"
#include "Orvik/Kit/WindowModalChildren.h"
#include "Orvik/Plugins/Apps/AppCreationModel.h"
#include "Orvik/Shell/Appearance.h"
#include "Orvik/Shell/DatabaseFrame.h"
#include "Orvik/Shell/MainMenu.h"
#include "Orvik/Shell/MemoryUsage.h"
#include "Orvik/Shell/ProcessServices.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Document/RecentDocuments.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"
#include "Orvik/Shell/SingleInstance.h"
#include "Orvik/Shell/Updater.h"
#include "Orvik/Shell/WelcomeWindow.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Window/MainToolbar.h"
#include "Orvik/Window/Sidebar.h"
#include "Orvik/Window/StatusPill.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Transfer/ExportFormat.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QMenu>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <memory>

using namespace orvik;

namespace {

// Tests count on this content: five customers with ids 1 to 5 in this order and four columns, so
// id 1 is Ada in Uppsala. Changing a name or a row shifts the numbers expected in the export, undo
// and grid checks.
const char* const shopScript =
    "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, joined TEXT);"
    "INSERT INTO customers(name, city, joined) VALUES ('Ada Lindqvist', 'Uppsala', '2021-03-14'),"
    " ('Bruno Castell', 'Girona', '2020-11-02'), ('Chiara Bellandi', 'Bologna', '2022-06-21'),"
    " ('Daan de Vries', 'Utrecht', '2019-01-08'), ('Elif Aydin', 'Izmir', '2023-02-17');"
    "CREATE TABLE products(id INTEGER PRIMARY KEY, sku TEXT NOT NULL, name TEXT, price REAL);"
    "INSERT INTO products(sku, name, price) VALUES ('TEA-001', 'Green tea', 4.5), ('MUG-010', 'Mug', 12.0);";

// One captured call of the delegate's reportOpenError: the path that failed and the error already
// turned into its sentence.
struct OpenError {
    QString path;
    QString sentence;
};

} // namespace

// QtTest runs the private slots below as tests; a slot ending in _data supplies the rows for the
// slot of the same name. The helpers stay outside the slots section so that they are not run as
// tests themselves.
class AppShellTest : public QObject {
    Q_OBJECT

private:
    // Shared by all tests of the run and deleted with the test object. Two tests that use the same
    // file name therefore share the file and the changes made to it.
    QTemporaryDir dir_;
    // Stays null until a test calls makeDelegate(). The filter test never does, which is why
    // cleanup() checks it first.
    std::unique_ptr<AppDelegate> delegate_;
    QList<OpenError> errors_;
    // Counts calls of quitApplication since the last makeDelegate(), not since the start of the
    // test.
    int quits_ = 0;

    // Builds the file on first use only. A later call with the same name returns the file as
    // earlier steps left it and ignores the script, so a test that edits rows needs a name of its
    // own.
    QString database(const QString& name, const char* script = shopScript) {
        const QString path = dir_.filePath(name);
        if (!QFile::exists(path))
            test::runScript(path, script);
        return path;
    }

    // A delegate whose alerts and open panel are captured instead of shown.
    AppDelegate& makeDelegate() {
        // The new delegate is constructed before the old one is destroyed. The recorders are
        // emptied only after that, so whatever the old delegate reported while going away is
        // dropped too.
        delegate_ = std::make_unique<AppDelegate>();
        errors_.clear();
        // The exception is turned into text right here, so tests compare the sentence a user would
        // read. The window argument is not recorded.
        delegate_->reportOpenError = [this](const QString& path, const std::exception_ptr& error, OrvikWindow*) {
            errors_.append({path, AppDelegate::describe(error)});
        };
        // Returns no files at once, where a real panel would wait for a click.
        delegate_->chooseFiles = [] { return QStringList(); };
        quits_ = 0;
        // Only counts the request, so the test process keeps running and can check what happened.
        delegate_->quitApplication = [this] { ++quits_; };
        return *delegate_;
    }

    // The recorders must be in place before launching, since opening the files starts inside this
    // call. The leading "orvik" fills the place of the program path, which the argument filter
    // skips.
    void launch(const QStringList& files) { makeDelegate().applicationDidFinishLaunching(QStringList{QStringLiteral("orvik")} + files); }

    // Saves the picture in a screenshots folder beside the test binary. It also resizes and shows
    // the frame, so it belongs at the end of a test that checks sizes.
    static void saveScreenshot(QWidget* frame, const QString& name) {
        frame->resize(1050, 680);
        frame->show();
        QTest::qWait(200); // only lets the picture settle before it is taken; nothing is checked
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(folder);
        // A failed save marks the test as failed but returns only from this helper; the calling
        // test goes on.
        QVERIFY(frame->grab().save(folder + u'/' + name));
    }

    // Accepts null so that it can be polled before the window has a model. The schema counts as
    // well as the session, so a workspace with no table selected is not open by this measure.
    static bool isOpen(Workspace* workspace) { return workspace && workspace->session() && workspace->schema(); }

    // A snapshot of a fresh copy of the shop database in the program's store, which lies in this
    // test's own home folder.
    Snapshot storeSnapshot(const QString& label) {
        // A fresh UUID as the name gives each call its own source file, unlike database(), which
        // reuses one.
        const QString source =
            dir_.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".sqlite"));
        test::runScript(source, shopScript);
        return finishedResult(ProcessServices::snapshots()->create(source, label));
    }

    // The store keeps a snapshot under root, then the database's ID, then the snapshot's own UUID.
    // That folder holds database.sqlite and metadata.json, which the tests below address by name.
    static QString snapshotFolder(const Snapshot& snapshot) {
        return ProcessServices::snapshots()->root() + u'/' + snapshot.databaseID + u'/' + canonicalUuid(snapshot.id);
    }

private Q_SLOTS:
    // Runs once before the tests. If the temporary folder could not be made, QtTest skips the rest
    // instead of failing each test on its own.
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // QtTest calls this after each test and each data row, also after one that failed halfway, so
    // it cannot assume which windows or sheets are left.
    void cleanup() {
        if (delegate_) {
            // A sheet left open keeps its tab; a test that stopped early leaves none behind.
            for (DatabaseFrame* frame : delegate_->frames())
                for (OrvikWindow* window : frame->windows())
                    for (QDialog* sheet : frame->sheets(window))
                        sheet->reject();
            // Let every close finish before the delegate goes.
            // Closing every window twice also closes the welcome window the last one becomes.
            for (int round = 0; round < 2; ++round) {
                // The window list is read again for each round. With tabs A and B, the first round
                // removes A and turns B into the welcome window, and the second round removes B.
                for (OrvikWindow* window : delegate_->windows())
                    window->performClose();
            }
            // Windows leave the list during performClose() itself, so this is checked at once.
            // Their workspaces still close in the background, so the count after it is polled.
            QVERIFY(delegate_->windows().isEmpty());
            QTRY_COMPARE(delegate_->closingCount(), 0);
        }
        // Also drops a delegate that has nothing left open, so the next test starts from null.
        delegate_.reset();
    }

    void launchArgumentsAreFilteredBySuffix_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("mixed") << QStringList{"orvik", "a.sqlite", "b.txt", "c.db"} << QStringList{"a.sqlite", "c.db"};
        // Suffixes are compared with their case: DATA.SQLITE is dropped, while the longer suffix
        // sqlite3 is accepted.
        QTest::newRow("case-sensitive") << QStringList{"orvik", "DATA.SQLITE", "archive.sqlite3"}
                                        << QStringList{"archive.sqlite3"};
        // The first argument is the program itself. It is skipped even though its name ends in .db
        // here.
        QTest::newRow("program path skipped") << QStringList{"/x/orvik.db"} << QStringList{};
    }
    // The filter is a static call that needs neither a delegate nor the files themselves; these
    // names exist nowhere on disk.
    void launchArgumentsAreFilteredBySuffix() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expected);
        QCOMPARE(AppDelegate::databaseArguments(arguments), expected);
    }

    // The text file is filtered out of the arguments, so this launch has to end like one without
    // any file: one window, no workspace and no error.
    void launchWithoutDatabaseShowsOneWelcomeWindow() {
        launch({QStringLiteral("notes.txt")});
        QCOMPARE(delegate_->windows().size(), 1);
        OrvikWindow* window = delegate_->windows().first();
        QCOMPARE(window->title(), QStringLiteral("Orvik"));
        QVERIFY(qobject_cast<WelcomeWindow*>(window->content()));
        QCOMPARE(delegate_->modelCount(), 0);
        // A lone welcome window shows no tab bar; screenshotOfAFrameWithTwoTabs checks that two
        // tabs bring it up.
        QVERIFY(!window->frame()->tabs()->tabBar()->isVisible());
        saveScreenshot(window->frame(), QStringLiteral("appshell-welcome.png"));
    }

    // Tabs and their titles exist as soon as launch() returns, while the databases behind them
    // open later. That is why the titles are compared directly and isOpen() is polled.
    void twoFilesAtLaunchOpenAsTwoTabsOfOneFrame() {
        const QString first = database(QStringLiteral("first.sqlite"));
        const QString second = database(QStringLiteral("R&D.db"));
        launch({first, dir_.filePath(QStringLiteral("ignored.txt")), second});
        const QList<OrvikWindow*> windows = delegate_->windows();
        QCOMPARE(windows.size(), 2);
        QCOMPARE(delegate_->frames().size(), 1);
        DatabaseFrame* frame = delegate_->frames().first();
        QCOMPARE(frame->tabs()->count(), 2);
        // U+2068 and U+2069 are Unicode isolates around the file name. They keep a name in a
        // right-to-left script from reordering the text next to it, and they are part of the
        // title, so comparisons must include them.
        QCOMPARE(frame->tabs()->tabText(0), QStringLiteral("\u2068first.sqlite\u2069"));
        // An ampersand of the file's name shows as itself, never as a shortcut.
        QCOMPARE(frame->tabs()->tabText(1), QStringLiteral("\u2068R&&D.db\u2069"));
        // The represented path is the plain path, without the isolates or the doubled ampersand of
        // the tab's text.
        QCOMPARE(windows.at(1)->representedPath(), second);
        QTRY_VERIFY(isOpen(delegate_->model(windows.at(0))));
        QTRY_VERIFY(isOpen(delegate_->model(windows.at(1))));

        // A third file handed over later joins the same frame, right after the current tab.
        frame->tabs()->setCurrentIndex(0);
        // With tab 0 current, the new tab lands at index 1 and becomes current, and the former
        // second tab moves to index 2.
        delegate_->openFiles({database(QStringLiteral("third.sqlite"))});
        QCOMPARE(frame->tabs()->count(), 3);
        QCOMPARE(frame->tabs()->tabText(1), QStringLiteral("\u2068third.sqlite\u2069"));
        QCOMPARE(frame->tabs()->currentIndex(), 1);
    }

    // The process makes one admission of four runners, and every plugin manager a window works
    // through, the New Database window's too, runs its plugins through it.
    void everyWindowRunsPluginsThroughTheProcesssOneAdmission() {
        const std::shared_ptr<PluginRunnerAdmission> admission = ProcessServices::runnerAdmission();
        QVERIFY(admission);
        QCOMPARE(admission->capacity(), 4);
        // A second call has to return the same object; a new admission per call would give each
        // caller four runners of its own.
        QCOMPARE(ProcessServices::runnerAdmission(), admission);
        // Follows a manager down to the admission its runner uses. A null manager or a runner of
        // another type gives null, which fails the comparison instead of crashing the test.
        const auto admissionOf = [](const std::shared_ptr<PluginManager>& manager) -> PluginRunnerAdmission* {
            auto* runner = manager ? dynamic_cast<PluginRuntimeRunner*>(manager->runner().get()) : nullptr;
            return runner ? &runner->runtime().admission() : nullptr;
        };
        // Addresses are compared, not capacities: two separate admissions of four would look alike
        // by number.
        QCOMPARE(admissionOf(ProcessServices::plugins()), admission.get());

        launch({database(QStringLiteral("admission-one.sqlite")), database(QStringLiteral("admission-two.sqlite"))});
        const QList<OrvikWindow*> windows = delegate_->windows();
        QCOMPARE(windows.size(), 2);
        for (OrvikWindow* window : windows) {
            Workspace* workspace = delegate_->model(window);
            QVERIFY(workspace);
            QCOMPARE(admissionOf(workspace->services().plugins), admission.get());
            QTRY_VERIFY(isOpen(workspace));
        }
        // The New Database window's manager is reached through the delegate, not through a
        // workspace, so the loop above does not cover it.
        QCOMPARE(admissionOf(delegate_->appCreator().manager()), admission.get());
    }

    void aFileThatIsNotADatabaseClosesItsTabAndIsReported() {
        const QString good = database(QStringLiteral("good.sqlite"));
        const QString bad = dir_.filePath(QStringLiteral("bad.sqlite"));
        QFile file(bad);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The suffix passes the launch filter, but 4096 bytes of x lack the header of a SQLite
        // file. The failure therefore comes from SQLite and not from the filter.
        file.write(QByteArray(4096, 'x'));
        file.close();

        launch({good, bad});
        // Once the error has arrived the tab must already be gone, so the window checks after it
        // are not polled.
        QTRY_COMPARE(errors_.size(), 1);
        QCOMPARE(AppDelegate::openErrorTitle(errors_.first().path), QStringLiteral("Couldn\u2019t open \u2068bad.sqlite\u2069"));
        QVERIFY2(errors_.first().sentence.startsWith(QStringLiteral("SQLite cannot recognize this file.")),
                 qPrintable(errors_.first().sentence));
        QCOMPARE(delegate_->windows().size(), 1);
        QCOMPARE(delegate_->windows().first()->title(), QStringLiteral("\u2068good.sqlite\u2069"));
        QCOMPARE(delegate_->frames().first()->tabs()->count(), 1);

        // When it was the only database window, the window stays as the welcome window.
        launch({dir_.filePath(QStringLiteral("missing.sqlite"))});
        // The second launch emptied errors_, so this one error belongs to the path that does not
        // exist.
        QTRY_COMPARE(errors_.size(), 1);
        QCOMPARE(delegate_->windows().size(), 1);
        QCOMPARE(delegate_->windows().first()->title(), QStringLiteral("Orvik"));
        QCOMPARE(delegate_->modelCount(), 0);
    }

    void closingTheLastDatabaseTabBringsBackTheWelcomeWindow() {
        launch({database(QStringLiteral("one.sqlite")), database(QStringLiteral("two.sqlite"))});
        QList<OrvikWindow*> windows = delegate_->windows();
        // Waits for the second database because that is the one closed first; the close then has
        // an open session to end.
        QTRY_VERIFY(isOpen(delegate_->model(windows.at(1))));

        // One of two tabs: just that tab goes; its workspace closes in the background.
        windows.at(1)->performClose();
        QCOMPARE(delegate_->windows().size(), 1);
        QCOMPARE(delegate_->frames().first()->tabs()->count(), 1);
        // The tab disappeared at once, but its workspace may still be closing. Waiting here keeps
        // that close out of the counts checked further down.
        QTRY_COMPARE(delegate_->closingCount(), 0);

        // The last one: the same window turns into the welcome window.
        OrvikWindow* last = delegate_->windows().first();
        last->performClose();
        // The pointer is compared, not just the number of windows: the window is reused and not
        // replaced by a new one.
        QCOMPARE(delegate_->windows(), QList<OrvikWindow*>{last});
        QCOMPARE(last->title(), QStringLiteral("Orvik"));
        QVERIFY(last->representedPath().isEmpty());
        QTRY_VERIFY(qobject_cast<WelcomeWindow*>(last->content()));
        QCOMPARE(delegate_->modelCount(), 0);
        QTRY_COMPARE(delegate_->closingCount(), 0);
        // With no database open or closing, an update may be installed even though a window is
        // still there.
        QVERIFY(delegate_->canInstallUpdate());

        // A database opened now goes into that very window.
        delegate_->open(database(QStringLiteral("one.sqlite")));
        // Opening from the welcome window fills that window, so no empty welcome window stays
        // behind next to the database.
        QCOMPARE(delegate_->windows(), QList<OrvikWindow*>{last});
        QCOMPARE(last->title(), QStringLiteral("\u2068one.sqlite\u2069"));

        // Closing the welcome window closes it for good.
        last->performClose();
        // The close before this one only turned the database window into the welcome window; this
        // one removes it.
        last->performClose();
        QVERIFY(delegate_->windows().isEmpty());
    }

    // Covers both sides: without a waiting update, quitting is allowed with a database open. With
    // one, quitting is refused until the last workspace has closed and finishUpdate() has run the
    // held installation.
    void aWaitingUpdateHoldsBackQuittingUntilEveryDatabaseHasClosed() {
        launch({database(QStringLiteral("update.sqlite"))});
        int explained = 0;
        delegate_->appUpdater().setExplainClosure([&explained] { ++explained; });
        // This leaves the delegate in its terminating state, so the second half of the test
        // launches a new one.
        QVERIFY(delegate_->applicationShouldTerminate()); // nothing requested yet
        QVERIFY(delegate_->terminating());

        launch({database(QStringLiteral("update.sqlite"))});
        // The counter has to be set again, since the updater is now reached through a new
        // delegate.
        delegate_->appUpdater().setExplainClosure([&explained] { ++explained; });
        explained = 0;
        bool installed = false;
        // True means the installation is held back: the callback is kept and not run. Postponing
        // explains itself once, and the refused quit below explains again, which gives the counts
        // 1 and 2.
        QVERIFY(delegate_->appUpdater().postponeInstallation([&installed] { installed = true; }));
        QCOMPARE(explained, 1);
        QVERIFY(!delegate_->applicationShouldTerminate());
        QCOMPARE(explained, 2);
        QVERIFY(!delegate_->terminating());

        delegate_->windows().first()->performClose(); // becomes the welcome window
        QTRY_COMPARE(delegate_->closingCount(), 0);
        QVERIFY(delegate_->canInstallUpdate());
        // Runs the callback handed to postponeInstallation(), which is what sets installed.
        delegate_->appUpdater().finishUpdate();
        QVERIFY(installed);
        QVERIFY(delegate_->applicationShouldTerminate());
    }

    void closingTheLastWindowAsksWhatQuittingAsks() {
        launch({database(QStringLiteral("last.sqlite"))});
        int explained = 0;
        delegate_->appUpdater().setExplainClosure([&explained] { ++explained; });
        QTRY_VERIFY(isOpen(delegate_->model(delegate_->windows().first())));
        QVERIFY(delegate_->appUpdater().postponeInstallation([] {}));
        // Postponing has already explained once. Resetting the counter makes the 1 expected below
        // belong to the refused close alone.
        explained = 0;

        // The database window turns into the welcome window; its workspace is still closing, so
        // closing that last window is refused like Quit, and nothing quits.
        OrvikWindow* last = delegate_->windows().first();
        last->performClose();
        // The close is still running here because no event loop has turned since performClose().
        // The next close relies on that: waiting in between would let it succeed.
        QVERIFY(delegate_->closingCount() > 0);
        last->performClose();
        QCOMPARE(explained, 1);
        QCOMPARE(delegate_->windows(), QList<OrvikWindow*>{last});
        QVERIFY(!delegate_->terminating());
        // A refused close must neither remove the window nor ask for the quit.
        QCOMPARE(quits_, 0);

        // Once the close has ended the check agrees: the window goes and the program quits.
        QTRY_COMPARE(delegate_->closingCount(), 0);
        // The same call as the refused one; only the finished background close makes the
        // difference.
        last->performClose();
        QVERIFY(delegate_->windows().isEmpty());
        QVERIFY(delegate_->terminating());
        QCOMPARE(quits_, 1);

        // Without a waiting update, closing the last (welcome) window quits at once.
        launch({});
        // launch() has set quits_ back to 0, so the 1 checked below is a new quit and not the one
        // from before.
        delegate_->windows().first()->performClose();
        QVERIFY(delegate_->windows().isEmpty());
        QCOMPARE(quits_, 1);
    }

    void aFolderGivenAtLaunchIsReportedAsNotARegularFile() {
        const QString folder = dir_.filePath(QStringLiteral("folder.d"));
        QVERIFY(QDir().mkpath(folder));
        // The argument filter lets the folder through, so the refusal comes from opening it and
        // the user gets a sentence instead of a silent skip.
        QCOMPARE(AppDelegate::databaseArguments({QStringLiteral("orvik"), folder}), QStringList{folder});
        launch({folder});
        QTRY_COMPARE(errors_.size(), 1);
        QCOMPARE(errors_.first().path, folder);
        QCOMPARE(errors_.first().sentence, QStringLiteral("This is not a regular file."));
        QCOMPARE(delegate_->windows().size(), 1);
        QCOMPARE(delegate_->windows().first()->title(), QStringLiteral("Orvik"));
    }

    void theWindowToolbarCarriesTheAppearanceSwitchAndTheMemoryLabel() {
        // One object serves the whole process, so its setting outlives this test's windows. The
        // test switches it off at the start and again at the end to leave other tests a known
        // state.
        MemoryUsage& usage = MemoryUsage::shared();
        usage.setEnabled(false);
        launch({database(QStringLiteral("controls.sqlite"))});
        OrvikWindow* window = delegate_->windows().first();
        auto* view = qobject_cast<WorkspaceView*>(window->content());
        QVERIFY(view);
        MainToolbar* toolbar = view->toolbar();

        // The appearance switch is the last item of the bar, and switches the look.
        auto* appearance = toolbar->findChild<AppearanceButton*>();
        QVERIFY(appearance);
        QList<QWidget*> items;
        // Goes through the toolbar's actions because they give the order of the items; a search
        // for child widgets would not. Actions without a visible widget are left out.
        for (QAction* action : toolbar->actions())
            if (QWidget* widget = toolbar->widgetForAction(action); widget && widget->isVisible())
                items.append(widget);
        QVERIFY(items.size() >= 2);
        QCOMPARE(items.at(items.size() - 2), appearance); // only the end margin follows
        QVERIFY(appearance->isEnabled());
        // The starting look depends on the system, so the test checks that a click flips it, not
        // that it ends up dark.
        const bool dark = Appearance::isDark();
        appearance->click();
        QCOMPARE(Appearance::isDark(), !dark);
        QCOMPARE(appearance->toolTip(), Appearance::toggleTitle(!dark));
        Appearance::useSystem();

        // The memory label sits beside the status pill, only while the setting is on, and the
        // footprint is sampled only while it shows.
        auto* memory = toolbar->statusDisplay()->findChild<MemoryUsageLabel*>();
        QVERIFY(memory);
        QVERIFY(!memory->isVisible());
        // Neither the label nor the sampling may run while the setting is off.
        QVERIFY(!usage.monitoring());
        usage.setEnabled(true);
        QTRY_VERIFY(memory->isVisible());
        // Beside the pill means to its right, without overlapping it.
        QVERIFY(memory->geometry().left() > toolbar->statusPill()->geometry().right());
        QVERIFY(usage.monitoring());
        // The amount can change between two samples, so the label is given time to catch up with
        // the text.
        QTRY_COMPARE(memory->text(), usage.amountText());
        QTRY_VERIFY(usage.bytes().has_value());
        usage.setEnabled(false);
        QVERIFY(!memory->isVisible());
        QVERIFY(!usage.monitoring());

        // With the setting on but no window showing the label, nothing is sampled.
        usage.setEnabled(true);
        QTRY_VERIFY(usage.monitoring());
        window->performClose(); // the window becomes the welcome window
        QTRY_VERIFY(!usage.monitoring());
        // Sampling has stopped because no label shows, not because the setting was changed.
        QVERIFY(usage.enabled());
        usage.setEnabled(false);
    }

    // Puts the window through seven situations, records which commands are enabled in each as a
    // row of digits, and compares the rows at the end.
    void menuValidation() {
        launch({});
        MainMenu& menu = *delegate_->mainMenu();
        // The order of the titles fixes the place of each digit. The delegate has 18 items and the
        // table 12: the nine export items, three formats by three scopes, are sampled with one
        // scope per format. Their titles carry the format in front because each scope title occurs
        // three times.
        const QStringList titles{
            "New Database\u2026", "Open\u2026", "Open Database in New Tab\u2026", "New Table\u2026",
            "Import CSV\u2026", "CSV/Entire Table\u2026", "JSON/Filtered Result\u2026", "SQL/Selected Rows\u2026",
            "Find in Current Table", "Show Memory Usage", "Command Palette\u2026", "Database Actions\u2026",
        };
        // Every item that targets the delegate is in the table.
        QCOMPARE(menu.delegateItems().size(), 3 + 2 + 9 + 1 + 1 + 2);
        // Validates first, since the enabled states are refreshed there, and then writes one digit
        // per title. An unknown title returns a text that cannot equal a row of digits, so the
        // comparison names it.
        const auto states = [&] {
            menu.validate();
            QString row;
            for (const QString& title : titles) {
                QAction* item = menu.item(title);
                if (!item)
                    return QStringLiteral("missing ") + title;
                row += item->isEnabled() ? u'1' : u'0';
            }
            return row;
        };
        QList<std::pair<QString, QString>> seen;
        // Welcome window only.
        seen.append({QStringLiteral("welcome"), states()});

        delegate_->open(database(QStringLiteral("menu.sqlite")));
        Workspace* workspace = delegate_->currentModel();
        QVERIFY(workspace);
        QTRY_VERIFY(isOpen(workspace));
        // Replaces the function that reports the selected rows, so the selection is set by the
        // test and does not depend on what the grid has selected.
        workspace->selectedIndices = [] { return QSet<int>(); };
        seen.append({QStringLiteral("locked"), states()});

        workspace->selectedIndices = [] { return QSet<int>{0}; };
        seen.append({QStringLiteral("locked, a row selected"), states()});
        workspace->selectedIndices = [] { return QSet<int>(); };

        workspace->toggleLock();
        // Unlocking ends in the background. Reading the menu before then would record a state in
        // between.
        QTRY_VERIFY(workspace->unlocked() && !workspace->writing());
        seen.append({QStringLiteral("unlocked"), states()});

        // Marks a transfer as running without starting one, so the state holds for as long as the
        // test needs it.
        workspace->transfer().setBusy(true);
        seen.append({QStringLiteral("unlocked, export running"), states()});
        workspace->transfer().setBusy(false);

        workspace->select(std::nullopt);
        // Without a selected table the schema goes away, so isOpen() would be false here although
        // the database is still open.
        QTRY_VERIFY(!workspace->schema());
        seen.append({QStringLiteral("no table selected"), states()});

        const QString snapshot = database(QStringLiteral("snapshot.sqlite"));
        // The lease is built by hand around an ordinary copy of the shop file, with a default
        // Snapshot and -1 as its descriptor. A lease is enough to make the tab a snapshot tab; the
        // store is not involved.
        OrvikWindow* snapshotTab =
            delegate_->openDatabase(snapshot, std::make_shared<SnapshotLease>(Snapshot(), snapshot, FileLock::adopt(-1, true)));
        Workspace* snapshotWorkspace = delegate_->model(snapshotTab);
        QTRY_VERIFY(isOpen(snapshotWorkspace));
        QCOMPARE(delegate_->currentModel(), snapshotWorkspace);
        // A default Snapshot shows the word Snapshot in the title, where a labelled one shows its
        // label.
        QVERIFY(snapshotTab->title().startsWith(QStringLiteral("\u2068Snapshot\u2069 \u2014 ")));
        snapshotWorkspace->toggleLock(); // refused in a snapshot
        snapshotWorkspace->selectedIndices = [] { return QSet<int>(); };
        seen.append({QStringLiteral("snapshot tab"), states()});

        // Read the rows against each other: a selected row turns on only the eighth digit,
        // unlocking turns on only Import, and a running export turns off the three exports but not
        // Import. The snapshot row equals the locked one, so New Table is offered in both.
        const QList<std::pair<QString, QString>> expected{
            //  NewDb Open Tab NewTable Import Entire Filtered Selected Find Memory Palette Actions
            {QStringLiteral("welcome"), QStringLiteral("111000000100")},
            {QStringLiteral("locked"), QStringLiteral("111101101111")},
            {QStringLiteral("locked, a row selected"), QStringLiteral("111101111111")},
            {QStringLiteral("unlocked"), QStringLiteral("111111101111")},
            {QStringLiteral("unlocked, export running"), QStringLiteral("111110001111")},
            {QStringLiteral("no table selected"), QStringLiteral("111110000111")},
            {QStringLiteral("snapshot tab"), QStringLiteral("111101101111")},
        };
        for (qsizetype index = 0; index < expected.size(); ++index) {
            // Comparing the names first keeps the two lists in step and shows in a failure which
            // situation went wrong.
            QCOMPARE(seen.at(index).first, expected.at(index).first);
            QCOMPARE(seen.at(index).second, expected.at(index).second);
        }

        // The check mark of "Show Memory Usage" follows the indicator.
        QAction* memory = menu.item(QStringLiteral("Show Memory Usage"));
        // The item is triggered twice, so the setting ends as it began.
        const bool before = delegate_->memoryUsageEnabled();
        memory->trigger();
        menu.validate();
        QCOMPARE(memory->isChecked(), !before);
        memory->trigger();
        menu.validate();
        QCOMPARE(memory->isChecked(), before);
    }

    void editMenuUndoNamesItsStepAndNothingIsUndoneAcrossADeletion() {
        launch({});
        MainMenu& menu = *delegate_->mainMenu();
        QAction* undo = menu.item(MenuCommand::undo);
        QAction* redo = menu.item(MenuCommand::redo);
        const QString path = database(QStringLiteral("undo.sqlite"));
        // Reads the value from the file and not from the workspace's cached rows, so it shows what
        // was really written.
        const auto city = [&](int id) {
            return test::readValue(path, QStringLiteral("SELECT city FROM customers WHERE id = %1").arg(id).toUtf8())
                .display();
        };
        // The texts of Undo and Redo change during validation, so they are read after it.
        const auto titles = [&] {
            menu.validate();
            return undo->text() + u'|' + redo->text();
        };
        delegate_->open(path);
        Workspace* workspace = delegate_->currentModel();
        QTRY_VERIFY(isOpen(workspace));
        workspace->select(QStringLiteral("customers"));
        QTRY_VERIFY(workspace->rows().cachedRowCount() == 5 && !workspace->busy());
        workspace->toggleLock();
        QTRY_VERIFY(workspace->unlocked() && !workspace->writing());
        QCOMPARE(titles(), QStringLiteral("Undo|Redo"));
        // The menu acts on the window's own list, not on a focused field's.
        if (QWidget* focused = QApplication::focusWidget())
            focused->clearFocus();

        // The last argument makes the change a step of the undo list. The two later edits pass
        // false: they are written, but the list does not move.
        workspace->apply({CellChange{*workspace->cachedRow(0), QStringLiteral("city"), SQLiteValue::text("Lund"),
                                     std::nullopt}},
                         std::nullopt, true);
        QTRY_VERIFY(!workspace->writing());
        QCOMPARE(city(1), QStringLiteral("Lund"));
        QCOMPARE(titles(), QStringLiteral("Undo Edit Cells|Redo"));

        // Undo and Redo from the menu while a write runs leave the list where it is.
        workspace->apply({CellChange{*workspace->cachedRow(2), QStringLiteral("city"), SQLiteValue::text("Rome"),
                                     std::nullopt}},
                         std::nullopt, false);
        // The write has begun but cannot end before the event loop turns, so the Undo below is
        // certain to meet a running write.
        QVERIFY(workspace->writing());
        undo->trigger();
        // Still 1: the Undo was ignored and the edit without a step added nothing.
        QCOMPARE(workspace->undo().index(), 1);
        QTRY_VERIFY(!workspace->writing());
        // The same Undo works once the write is over and puts Ada's city back from Lund to
        // Uppsala.
        undo->trigger();
        QTRY_COMPARE(city(1), QStringLiteral("Uppsala"));
        QTRY_VERIFY(!workspace->writing());
        QCOMPARE(titles(), QStringLiteral("Undo|Redo Edit Cells"));
        // Written without a step of its own, this edit leaves the waiting Redo in place and serves
        // only to keep the workspace writing.
        workspace->apply({CellChange{*workspace->cachedRow(2), QStringLiteral("city"), SQLiteValue::text("Milan"),
                                     std::nullopt}},
                         std::nullopt, false);
        redo->trigger();
        QCOMPARE(workspace->undo().index(), 0);
        QTRY_VERIFY(!workspace->writing());
        redo->trigger();
        QTRY_COMPARE(city(1), QStringLiteral("Lund"));
        QTRY_VERIFY(!workspace->writing() && !workspace->busy());

        // A deletion has no step of its own; undoing the edit before it is no longer offered.
        workspace->confirmDelete = [](int) { return true; };
        // Removes the second of five rows, with the question answered yes by the function set
        // above. Undo must then be empty, although the edit to row 1 had been redone.
        workspace->remove({*workspace->cachedRow(1)});
        QTRY_VERIFY(workspace->rows().cachedRowCount() == 4 && !workspace->writing() && !workspace->busy());
        QCOMPARE(titles(), QStringLiteral("Undo|Redo"));
        undo->trigger();
        // Lets anything the trigger may have queued run first; otherwise an undo that started late
        // would slip past the checks below.
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(!workspace->writing());
        QCOMPARE(city(1), QStringLiteral("Lund"));
        QVERIFY(!workspace->error());
    }

    // The Edit menu offers what the focused control or the window can do: Undo and Redo follow
    // the window's undo list (locking empties it) unless a text field has steps of its own, Cut
    // needs selected text it may change, and Paste on a locked window shows the read-only hint.
    void editMenuFollowsTheWindowAndTheFocus() {
        launch({database(QStringLiteral("edit-menu.sqlite"))});
        OrvikWindow* window = delegate_->windows().first();
        Workspace* workspace = delegate_->model(window);
        QTRY_VERIFY(isOpen(workspace));
        workspace->select(QStringLiteral("customers"));
        QTRY_VERIFY(workspace->rows().cachedRowCount() == 5 && !workspace->busy());
        // Menu commands go to the key window, and the window system activates windows in its own
        // time, so the next line polls for it.
        window->frame()->activateWindow();
        QTRY_COMPARE(delegate_->keyWindow(), window);
        auto* view = qobject_cast<WorkspaceView*>(window->content());
        QVERIFY(view);
        MainMenu& menu = *delegate_->mainMenu();
        const QList<QAction*> items{menu.item(MenuCommand::undo), menu.item(MenuCommand::redo),
                                    menu.item(MenuCommand::cut), menu.item(MenuCommand::copy),
                                    menu.item(MenuCommand::paste)};
        // Undo, Redo, Cut, Copy, Paste as 1 (enabled) or 0, after the menu was validated.
        const auto states = [&] {
            // Sends the signal a menu emits before it opens, so the states are refreshed the way a
            // user's click would do it. Index 2 is Edit, after Orvik and File.
            Q_EMIT menu.menus().at(2)->aboutToShow(); // Edit
            QString row;
            for (const QAction* item : items)
                row += item->isEnabled() ? u'1' : u'0';
            return row;
        };
        // Waits for the focus to arrive, as the states depend on it. A failure in here returns
        // from the lambda only, and the test goes on.
        const auto focus = [&](QWidget* widget) {
            widget->setFocus();
            QTRY_COMPARE(QApplication::focusWidget(), widget);
        };

        SpreadsheetTable* grid = view->dataGrid()->findChild<SpreadsheetTable*>();
        QVERIFY(grid);
        focus(grid);
        // On a locked window the grid offers Copy, and Paste stays on because it is what brings up
        // the read-only hint.
        QCOMPARE(states(), QStringLiteral("00011"));
        // Waits for all four columns and five rows, so the picture shows a filled grid.
        QTRY_VERIFY(grid->model()->columnCount() == 4 && grid->model()->rowCount() == 5);
        test::saveScreenshots(window->frame(), QStringLiteral("edit-menu-locked-window.png"));
        QMenu* edit = menu.menus().at(2);
        edit->adjustSize();
        test::saveScreenshots(edit, QStringLiteral("edit-menu-locked.png"));

        // Paste where the focused control takes no paste still tells why nothing happens.
        focus(view->sidebar()->list());
        // The hint must be off beforehand, or the check after Paste would prove nothing.
        QVERIFY(!workspace->readOnlyHint());
        items[4]->trigger();
        QVERIFY(workspace->readOnlyHint());

        // Unlocked, an edit is a step of the window; locking takes it away.
        workspace->toggleLock();
        QTRY_VERIFY(workspace->unlocked() && !workspace->writing());
        focus(grid);
        workspace->apply({CellChange{*workspace->cachedRow(0), QStringLiteral("city"), SQLiteValue::text("Lund"),
                                     std::nullopt}},
                         std::nullopt, true);
        QTRY_VERIFY(!workspace->writing());
        // The edit has turned on Undo. Triggering it below swaps the first two digits to 01, and
        // locking then clears both.
        QCOMPARE(states(), QStringLiteral("10011"));
        items[0]->trigger();
        QTRY_VERIFY(!workspace->writing() && !workspace->busy());
        QCOMPARE(states(), QStringLiteral("01011"));
        workspace->toggleLock();
        QTRY_VERIFY(!workspace->unlocked() && !workspace->writing());
        QCOMPARE(states(), QStringLiteral("00011"));

        // A text field answers for itself.
        QLineEdit* find = view->sidebar()->findField();
        focus(find);
        // The empty field has no steps and no selection, so Undo, Redo and Cut are off.
        QCOMPARE(states(), QStringLiteral("00011"));
        QTest::keyClicks(find, QStringLiteral("cust"));
        // Undo is now the field's own: the window's list is still empty and locked.
        QCOMPARE(states(), QStringLiteral("10011"));
        find->selectAll();
        QCOMPARE(states(), QStringLiteral("10111"));
        // Cut runs through the menu and has to act on the field, which it leaves empty.
        items[2]->trigger();
        QCOMPARE(find->text(), QString());
        // A read-only field may not lose text, so Cut stays off despite the selection. Undo is off
        // as well, since setText() clears a line edit's history.
        find->setReadOnly(true);
        find->setText(QStringLiteral("cust"));
        find->selectAll();
        QCOMPARE(states(), QStringLiteral("00011"));
        find->setReadOnly(false);
        find->clear();
    }

    void menusKeepTheirLayoutTitlesAndKeys() {
        launch({});
        MainMenu& menu = *delegate_->mainMenu();
        // Empties the recent files, which other tests fill, so that the submenu is just its
        // separator and Clear Menu.
        RecentDocuments::clear();
        menu.rebuildOpenRecent();
        // Each menu as its items in order: separators as "-", keys in brackets, submenus in braces.
        std::function<QString(const QMenu*)> layout = [&](const QMenu* parent) {
            QStringList items;
            for (const QAction* action : parent->actions()) {
                if (action->isSeparator())
                    items.append(QStringLiteral("-"));
                else if (action->menu())
                    items.append(action->text() + u'{' + layout(action->menu()) + u'}');
                else if (action->shortcut().isEmpty())
                    items.append(action->text());
                else
                    items.append(action->text() + u'[' + action->shortcut().toString() + u']');
            }
            // QKeySequence::toString() uses the portable spelling by default, so the keys read the
            // same on each platform.
            return items.join(u'|');
        };
        QStringList menus;
        for (const QMenu* top : menu.menus())
            menus.append(top->title() + u':' + layout(top));
        // Used for all three formats: arg() replaces each %1 in the File text with a single call.
        const QString scopes = QStringLiteral("Entire Table\u2026|Filtered Result\u2026|Selected Rows\u2026");
        const QStringList expected{
            QStringLiteral("Orvik:About Orvik|Check for Updates\u2026|Automatically Check for Updates|"
                           "Finish Update\u2026|-|Quit Orvik[Ctrl+Q]"),
            QStringLiteral("File:New Database\u2026[Ctrl+N]|Open\u2026[Ctrl+O]|Open Recent{-|Clear Menu}|"
                           "Open Database in New Tab\u2026[Ctrl+T]|Close Tab[Ctrl+W]|New Table\u2026|"
                           "Import CSV\u2026|Export{CSV{%1}|JSON{%1}|SQL{%1}}")
                .arg(scopes),
            QStringLiteral("Edit:Undo[Ctrl+Z]|Redo[Ctrl+Shift+Z]|Cut[Ctrl+X]|Copy[Ctrl+C]|Paste[Ctrl+V]|"
                           "Select All[Ctrl+A]|-|Find in Current Table[Ctrl+F]"),
            QStringLiteral("View:Show Memory Usage"),
            QStringLiteral("Tools:Command Palette\u2026[Ctrl+Shift+P]|Database Actions\u2026"),
            QStringLiteral("Window:Minimize[Ctrl+M]|Zoom|-|Move Tab to New Window|Merge All Windows|"
                           "Show Next Tab[Ctrl+}]|Show Previous Tab[Ctrl+{]"),
        };
        QCOMPARE(menus, expected);
        QCOMPARE(menu.windowMenu()->title(), QStringLiteral("Window"));

        // Two items that run the same function are still two commands, each with its own key.
        QAction* open = menu.item(MenuCommand::open);
        // Both commands open a database, so each is looked up by command and then by title; the
        // two ways must give the same item.
        QAction* inNewTab = menu.item(MenuCommand::openInNewTab);
        QCOMPARE(open, menu.item(QStringLiteral("Open\u2026")));
        QCOMPARE(inNewTab, menu.item(QStringLiteral("Open Database in New Tab\u2026")));
        // The export items share one command, so the format and scope have to come from the item
        // and not from the command.
        QVERIFY(MainMenu::command(menu.item(QStringLiteral("SQL/Filtered Result\u2026"))) == MenuCommand::exportRows);
        // An item that runs no menu command gives an empty result.
        QVERIFY(!MainMenu::command(menu.item(QStringLiteral("Check for Updates\u2026"))));
    }

    void exportItemsHandTheirFormatAndScopeToTheWindow() {
        launch({database(QStringLiteral("export.sqlite"))});
        Workspace* workspace = delegate_->currentModel();
        QVERIFY(workspace);
        QTRY_VERIFY(isOpen(workspace));
        workspace->select(QStringLiteral("customers"));
        QTRY_VERIFY(workspace->schema() && !workspace->busy());
        // The filtered result holds 2 of the 5 customers; the grid selects its first row.
        BrowseRequest filtered;
        // The search matches Bruno Castell and Chiara Bellandi, the two names that contain "ll".
        filtered.search = QStringLiteral("ll");
        workspace->setRequest(filtered);
        QTRY_VERIFY(!workspace->busy());
        // Index 0 counts within the filtered rows, not the whole table.
        workspace->selectedIndices = [] { return QSet<int>{0}; };
        TransferModel& transfer = workspace->transfer();
        QStringList proposed;
        // Takes the place of the save panel: it records the proposed name and returns a different
        // file per call, menu-export-1 to menu-export-9, so no export meets a file written before.
        transfer.chooseDestination = [&](const QString& name) -> std::optional<QString> {
            proposed.append(name);
            return dir_.filePath(QStringLiteral("menu-export-%1").arg(proposed.size()));
        };
        MainMenu& menu = *delegate_->mainMenu();
        QStringList outcomes;
        QStringList expectedNames;
        QStringList expectedOutcomes;
        for (const auto& [extension, title] : {std::pair{"csv", "CSV"}, std::pair{"json", "JSON"},
                                               std::pair{"sql", "SQL"}}) {
            for (const char* scope : {"/Entire Table\u2026", "/Filtered Result\u2026", "/Selected Rows\u2026"}) {
                // Export items are off while a transfer runs, so the menu is validated again
                // before each of the nine exports.
                menu.validate();
                QAction* item = menu.item(QString::fromUtf8(title) + QString::fromUtf8(scope));
                QVERIFY(item && item->isEnabled());
                item->trigger();
                QTRY_VERIFY(!transfer.busy());
                outcomes.append(transfer.status());
                // The proposed name comes from the table and the format; the scope does not change
                // it.
                expectedNames.append(QStringLiteral("customers.") + QString::fromUtf8(extension));
            }
            // Five rows in the table, two that match the search and one selected. The wording
            // stays plural for one row.
            expectedOutcomes << QStringLiteral("Exported 5 rows") << QStringLiteral("Exported 2 rows")
                             << QStringLiteral("Exported 1 rows");
        }
        QCOMPARE(proposed, expectedNames);
        QCOMPARE(outcomes, expectedOutcomes);
    }

    void findInTableSwitchesToDataModeAndAsksForSearchFocus() {
        launch({database(QStringLiteral("find.sqlite"))});
        OrvikWindow* window = delegate_->windows().first();
        Workspace* workspace = delegate_->model(window);
        QTRY_VERIFY(isOpen(workspace));
        // Starts from the other mode, so that the switch to data is visible to the check.
        workspace->setMode(WindowMode::structure);
        window->frame()->activateWindow();
        QTRY_COMPARE(delegate_->keyWindow(), window);
        // The focus request is a counter and may already be above zero, so the test compares with
        // its value before the command.
        const auto before = workspace->searchFocusRequest();
        delegate_->mainMenu()->item(QStringLiteral("Find in Current Table"))->trigger();
        QCOMPARE(workspace->mode(), WindowMode::data);
        QCOMPARE(workspace->searchFocusRequest(), before + 1);
    }

    void aSecondInstanceHandsItsFilesToTheFirst() {
        QTemporaryDir sockets;
        // This folder does not exist yet; listen() has to create it, which lets the test look at
        // the permissions it is given.
        const QString folder = sockets.filePath(QStringLiteral("instance"));
        SingleInstance first(folder);
        SingleInstance second(folder);
        // Nobody listens yet: the second would become the first.
        QVERIFY(!second.handOff({QStringLiteral("x.sqlite")}, 500));
        QVERIFY(first.listen());
        // Masks out the bits that must be clear: the group cannot list the folder, and others can
        // neither list nor enter it.
        QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
                 QFileDevice::Permissions());

        // The delegate is not launched, so there is no welcome window and the handed-over file
        // makes the only one.
        makeDelegate();
        connect(&first, &SingleInstance::filesReceived, delegate_.get(), &AppDelegate::openFiles);
        QSignalSpy received(&first, &SingleInstance::filesReceived);
        const QString path = database(QStringLiteral("handed.sqlite"));
        // The second process blocks on its socket; here it runs on another thread.
        QFuture<bool> handed = QtConcurrent::run([&second, path] { return second.handOff({path}); });
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toStringList(), QStringList{path});
        // The thread refers to second, a local of this test, so it must have finished before the
        // test returns.
        QTRY_VERIFY(handed.isFinished());
        QVERIFY(finishedResult(handed));
        QCOMPARE(delegate_->windows().size(), 1);
        QCOMPARE(delegate_->windows().first()->title(), QStringLiteral("\u2068handed.sqlite\u2069"));
    }

    // A second `orvik` hands over every file it was given: the running program opens each, whatever
    // its name, and reports the ones it cannot open.
    void handedOverFilesOpenWhateverTheirNames() {
        QTemporaryDir sockets;
        const QString folder = sockets.filePath(QStringLiteral("instance"));
        SingleInstance first(folder);
        SingleInstance second(folder);
        QVERIFY(first.listen());
        // acceptHandOffs() connects the delegate itself, where the test before this one connected
        // the signal by hand. The delegate has no window yet.
        makeDelegate().acceptHandOffs(first);
        // A valid database without a suffix: the filter for launch arguments would drop it.
        const QString shop = database(QStringLiteral("shop-copy"));
        const QString notes = dir_.filePath(QStringLiteral("notes.txt"));
        {
            QFile file(notes);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(2048, 'n'));
        }
        // Drops the program name but, unlike databaseArguments(), keeps files of any suffix. Both
        // names therefore reach the running program, which opens one and reports the other.
        const QStringList files = AppDelegate::handedOverFiles({QStringLiteral("orvik"), shop, notes});
        QFuture<bool> handed = QtConcurrent::run([&second, files] { return second.handOff(files); });
        QTRY_VERIFY(handed.isFinished());
        QVERIFY(finishedResult(handed));
        QTRY_COMPARE(errors_.size(), 1);
        QCOMPARE(errors_.first().path, notes);
        QVERIFY2(errors_.first().sentence.contains(QStringLiteral("not be a SQLite database")),
                 qPrintable(errors_.first().sentence));
        // The tab of the text file goes away once it is found unreadable, which leaves the
        // database's window.
        QTRY_COMPARE(delegate_->windows().size(), 1);
        OrvikWindow* window = delegate_->windows().first();
        QCOMPARE(window->title(), QStringLiteral("\u2068shop-copy\u2069"));
        QTRY_VERIFY(isOpen(delegate_->model(window)));
    }

    void openRecentListsTheRecentFilesThenClearMenu() {
        launch({});
        MainMenu& menu = *delegate_->mainMenu();
        RecentDocuments::clear();
        menu.rebuildOpenRecent();
        QList<QAction*> items = menu.openRecentMenu()->actions();
        // An empty list still has the separator and Clear Menu, so recent files come on top of
        // these two.
        QCOMPARE(items.size(), 2);
        QVERIFY(items.at(0)->isSeparator());
        QCOMPARE(items.at(1)->text(), QStringLiteral("Clear Menu"));

        const QString path = database(QStringLiteral("recent.sqlite"));
        delegate_->open(path);
        // The menu is rebuilt only after the open has finished, so the file is in the list by
        // then.
        QTRY_VERIFY(isOpen(delegate_->currentModel()));
        menu.rebuildOpenRecent();
        items = menu.openRecentMenu()->actions();
        QCOMPARE(items.size(), 3);
        QCOMPARE(items.at(0)->text(), QStringLiteral("recent.sqlite"));
        // The item shows the bare name and carries the full path as its data, so files of one name
        // in different folders stay distinct.
        QCOMPARE(items.at(0)->data().toString(), path);
    }

    // The two rows reach the same copy by different ways: directly at launch, and later through a
    // symbolic link that lies outside the store.
    void aSnapshotCopyOpensAsAReadOnlySnapshotTab_data() {
        QTest::addColumn<bool>("throughLink");
        QTest::addColumn<bool>("onCommandLine");
        QTest::newRow("on the command line") << false << true;
        QTest::newRow("through a link from outside the store") << true << false;
    }

    void aSnapshotCopyOpensAsAReadOnlySnapshotTab() {
        QFETCH(bool, throughLink);
        QFETCH(bool, onCommandLine);
        const Snapshot snapshot = storeSnapshot(QStringLiteral("Before cleanup"));
        const QString copy = snapshotFolder(snapshot) + QStringLiteral("/database.sqlite");
        QString asked = copy;
        if (throughLink) {
            asked = dir_.filePath(QStringLiteral("kept-link.sqlite"));
            // The name is fixed and QFile::link() does not replace an existing file, so a link
            // from an earlier call has to go first.
            QFile::remove(asked);
            QVERIFY(QFile::link(copy, asked));
        }
        if (onCommandLine) {
            launch({asked});
        } else {
            launch({});
            delegate_->open(asked);
        }
        // The model can appear after the call has returned, so its count is polled before anything
        // else is read.
        QTRY_COMPARE(delegate_->modelCount(), 1);
        QCOMPARE(delegate_->windows().size(), 1);
        OrvikWindow* window = delegate_->windows().first();
        Workspace* workspace = delegate_->model(window);
        QTRY_VERIFY(isOpen(workspace));
        QVERIFY(errors_.isEmpty());
        QVERIFY(workspace->readOnlySnapshot());
        QVERIFY(workspace->snapshotLease());
        QCOMPARE(workspace->snapshotLease()->snapshot().id, snapshot.id);
        // The lease and the window both name the copy in the store, even when the link was opened.
        QCOMPARE(workspace->snapshotLease()->databasePath(), copy);
        // A real descriptor shows that the lease holds an open file, unlike the hand-made lease
        // with -1 in menuValidation().
        QVERIFY(workspace->snapshotLease()->descriptor() >= 0);
        QCOMPARE(window->representedPath(), copy);
        QVERIFY2(window->title().startsWith(QStringLiteral("\u2068Before cleanup\u2069 \u2014 ")), qPrintable(window->title()));
    }

    // Two ways to miss a completed copy: the wrong file in a finished snapshot's folder, and the
    // right file name in a folder that was never published.
    void filesOfTheStoreOtherThanACompletedCopyAreRefused_data() {
        QTest::addColumn<bool>("staging");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("metadata") << false << QStringLiteral("metadata.json")
                                  << QStringLiteral("Not a completed snapshot database.");
        QTest::newRow("copy in a staging folder") << true << QStringLiteral("database.sqlite")
                                                  << QStringLiteral("Invalid snapshot metadata.");
    }

    void filesOfTheStoreOtherThanACompletedCopyAreRefused() {
        QFETCH(bool, staging);
        QFETCH(QString, name);
        QFETCH(QString, sentence);
        const Snapshot snapshot = storeSnapshot(QStringLiteral("Kept"));
        QString folder = snapshotFolder(snapshot);
        if (staging) {
            // A staging folder holding what a capture writes before it publishes.
            const QString partial = ProcessServices::snapshots()->root() + u'/' + snapshot.databaseID +
                                    QStringLiteral("/.partial-") + canonicalUuid(QUuid::createUuid());
            // mkdir() makes one level only, which is enough because storeSnapshot() has already
            // made the database's folder.
            QVERIFY(QDir().mkdir(partial));
            for (const QString& file : {QStringLiteral("database.sqlite"), QStringLiteral("metadata.json")})
                QVERIFY(QFile::copy(folder + u'/' + file, partial + u'/' + file));
            folder = partial;
        }
        const QString asked = folder + u'/' + name;
        launch({});
        delegate_->open(asked);
        QTRY_COMPARE(errors_.size(), 1);
        // The error names the path as it was asked for.
        QCOMPARE(errors_.first().path, asked);
        QVERIFY2(errors_.first().sentence.contains(sentence), qPrintable(errors_.first().sentence));
        QCOMPARE(delegate_->modelCount(), 0);
    }

    // A sheet belongs to the tab it was opened from: a file handed over while it is open opens a
    // tab in front that takes input, the sheet held back until its own tab is current again, still
    // asking. A sheet opened while its tab is behind waits for it; a tab holding a sheet does not
    // close.
    void aSheetStaysWithItsTab() {
        launch({database(QStringLiteral("shop.sqlite"))});
        DatabaseFrame* frame = delegate_->frames().first();
        OrvikWindow* shop = delegate_->windows().first();
        Workspace* model = delegate_->model(shop);
        QTRY_VERIFY(isOpen(model) && !model->busy());
        frame->show();
        // frame->sheets() also lists sheets that are held back, so comparing it with this visible
        // subset tells a hidden sheet from a closed one.
        const auto shownSheets = [frame](OrvikWindow* window) {
            QList<QDialog*> shown;
            for (QDialog* sheet : frame->sheets(window))
                if (sheet->isVisible())
                    shown.append(sheet);
            return shown;
        };
        // The frame takes input: no sheet of its own blocks it.
        const auto takesInput = [frame] {
            return !hasVisibleWindowModalDialog(frame) && !QApplication::activeModalWidget();
        };

        // A sheet its model shows.
        model->showSnapshots();
        QTRY_COMPARE(shownSheets(shop).size(), 1);
        // A QPointer turns null when the dialog is destroyed, which the checks below use to tell
        // closed from hidden.
        const QPointer<QDialog> snapshots = shownSheets(shop).constFirst();
        QVERIFY(!takesInput());
        delegate_->openFiles({database(QStringLiteral("second.sqlite"))});
        QCOMPARE(frame->tabs()->count(), 2);
        OrvikWindow* second = frame->currentWindow();
        QVERIFY(second != shop);
        QTRY_VERIFY(!snapshots->isVisible());
        QVERIFY(takesInput());
        // Hidden but still listed: the sheet was held back, not closed.
        QCOMPARE(frame->sheets(shop), QList<QDialog*>{snapshots.data()});
        QTRY_VERIFY(isOpen(delegate_->model(second)));
        QCOMPARE(frame->windowTitle(), second->title());

        // Closing the tab behind brings it forward with its sheet; it stays.
        QVERIFY(!frame->closeWindow(shop));
        QCOMPARE(frame->currentWindow(), shop);
        QTRY_VERIFY(snapshots && snapshots->isVisible());
        // The refused close must not have changed the model's own record that the sheet is shown.
        QVERIFY(model->snapshots().shown());

        // A sheet the model shows while its tab is behind waits for the tab.
        frame->tabs()->setCurrentWidget(second);
        QTRY_VERIFY(!snapshots->isVisible());
        model->snapshots().setShown(false);
        // Here the dialog is destroyed and not just hidden, and that may take a turn of the event
        // loop.
        QTRY_VERIFY(!snapshots);
        QVERIFY(frame->sheets(shop).isEmpty());
        model->showSnapshots();
        QTRY_COMPARE(frame->sheets(shop).size(), 1);
        // The sheet exists but must not show over the second tab, which keeps taking input.
        QTRY_VERIFY(shownSheets(shop).isEmpty());
        QVERIFY(takesInput());
        frame->tabs()->setCurrentWidget(shop);
        QTRY_COMPARE(shownSheets(shop).size(), 1);
        // Closed by its model while held back, a sheet does not come back.
        frame->tabs()->setCurrentWidget(second);
        QTRY_VERIFY(shownSheets(shop).isEmpty());
        model->snapshots().setShown(false);
        QTRY_VERIFY(frame->sheets(shop).isEmpty());
        frame->tabs()->setCurrentWidget(shop);
        // Gives the event loop a turn, so a sheet that wrongly came back would have the chance to
        // appear before the check.
        QTest::qWait(0);
        QVERIFY(frame->sheets(shop).isEmpty());

        // A sheet opened over another goes and comes back with it, the one below shown first.
        model->showSnapshots();
        QTRY_COMPARE(shownSheets(shop).size(), 1);
        // Serves as the parent of the message box, which makes that box a sheet over this one.
        QDialog* below = shownSheets(shop).constFirst();
        const QPointer<QMessageBox> over =
            new QMessageBox(QMessageBox::Information, QStringLiteral("Over"), QStringLiteral("Over"), QMessageBox::Ok, below);
        over->open();
        // The order counts here: the list runs from the lower sheet to the upper one, and it must
        // be the same after hiding and showing.
        QTRY_COMPARE(shownSheets(shop), (QList<QDialog*>{below, over.data()}));
        frame->tabs()->setCurrentWidget(second);
        QTRY_VERIFY(shownSheets(shop).isEmpty());
        QCOMPARE(frame->sheets(shop), (QList<QDialog*>{below, over.data()}));
        QVERIFY(takesInput());
        frame->tabs()->setCurrentWidget(shop);
        QTRY_COMPARE(shownSheets(shop), (QList<QDialog*>{below, over.data()}));
        // The upper sheet is closed first, since it is a child of the lower one.
        over->accept();
        model->snapshots().setShown(false);
        QTRY_VERIFY(frame->sheets(shop).isEmpty());

        // A question that waits for its answer: the hand-off comes while it asks, the question is
        // held back and still open, and its answer, given once its tab is current, is the one
        // the caller gets.
        bool answered = false;
        QPointer<QMessageBox> question;
        // confirmDeletion() further down does not return until it is answered, so these steps are
        // queued beforehand and run in the event loop it spins. The locals captured by reference
        // stay alive for that whole time.
        QTimer::singleShot(0, frame, [&] {
            question = qobject_cast<QMessageBox*>(shownSheets(shop).value(0));
            QVERIFY(question);
            delegate_->openFiles({database(QStringLiteral("third.sqlite"))});
            QVERIFY(frame->currentWindow() != shop);
            QTRY_VERIFY(!question->isVisible());
            QVERIFY(takesInput());
            // The answer can only be given with the question visible, so its tab is brought
            // forward first.
            frame->tabs()->setCurrentWidget(shop);
            QTRY_VERIFY(question->isVisible());
            for (QAbstractButton* button : question->buttons())
                if (button->text() == u"Delete")
                    button->click();
        });
        // Blocks here while the queued steps open a tab, come back and click Delete. True shows
        // that this click reached the caller although the question was hidden in between.
        answered = DataGrid::confirmDeletion(shop->content(), 2);
        QVERIFY(answered);
        QTRY_VERIFY(frame->sheets(shop).isEmpty());
        // The shop tab, the second one and the third one handed over during the question.
        QCOMPARE(frame->tabs()->count(), 3);
    }

    void windowMenuMovesTabsBetweenFrames() {
        launch({database(QStringLiteral("left.sqlite")), database(QStringLiteral("right.sqlite"))});
        QCOMPARE(delegate_->frames().size(), 1);
        DatabaseFrame* frame = delegate_->frames().first();
        frame->tabs()->setCurrentIndex(1);
        frame->activateWindow();
        // The menu acts on the key window, so the test waits until that is the second tab;
        // otherwise the wrong tab could move.
        QTRY_COMPARE(delegate_->keyWindow(), delegate_->windows().at(1));
        delegate_->mainMenu()->item(QStringLiteral("Move Tab to New Window"))->trigger();
        QCOMPARE(delegate_->frames().size(), 2);
        QCOMPARE(frame->tabs()->count(), 1);
        // Moving a tab keeps its place in the delegate's list of windows; only its frame changes.
        QCOMPARE(delegate_->windows().at(1)->frame(), delegate_->frames().at(1));

        delegate_->mainMenu()->item(QStringLiteral("Merge All Windows"))->trigger();
        // The tabs move over, but the emptied frame may go a little later, so the number of frames
        // is polled.
        QTRY_COMPARE(delegate_->frames().size(), 1);
        QCOMPARE(delegate_->frames().first()->tabs()->count(), 2);
    }

    // A new window starts centred on its screen's available area; in a direction where it is
    // larger than the area it stands at the area's edge.
    void newWindowsStartCentredOnTheirScreen_data() {
        QTest::addColumn<QSize>("outer");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("topLeft");
        // Half of the free space on each side: (1440 - 1050) / 2 = 195 and (900 - 680) / 2 = 110.
        QTest::newRow("fits") << QSize(1050, 680) << QRect(0, 0, 1440, 900) << QPoint(195, 110);
        // The origin of the area is added: 1440 + (1920 - 1050) / 2 = 1875 and 32 + (1048 - 680) /
        // 2 = 216.
        QTest::newRow("below a panel, on a second screen")
            << QSize(1050, 680) << QRect(1440, 32, 1920, 1048) << QPoint(1875, 216);
        // Centring would give a negative x, so the left edge is used; y is still centred at (768 -
        // 680) / 2 = 44.
        QTest::newRow("wider than the screen") << QSize(1050, 680) << QRect(0, 0, 1024, 768) << QPoint(0, 44);
        // The reverse case: x is centred at (1024 - 600) / 2 = 212, and y stays at the top edge.
        QTest::newRow("taller than the screen") << QSize(600, 680) << QRect(0, 0, 1024, 600) << QPoint(212, 0);
        // The edge is that of the available area, here (10, 20), and not the zero point of the
        // screen.
        QTest::newRow("larger both ways") << QSize(1050, 680) << QRect(10, 20, 800, 600) << QPoint(10, 20);
    }

    void newWindowsStartCentredOnTheirScreen() {
        QFETCH(QSize, outer);
        QFETCH(QRect, available);
        QFETCH(QPoint, topLeft);
        // The size comes back unchanged, so a window larger than the area is not shrunk to fit.
        QCOMPARE(startingPlace(outer, available), QRect(topLeft, outer));
        // The rows test the calculation alone. The part with real windows does not depend on the
        // row, so it runs for one of them.
        if (QByteArray(QTest::currentDataTag()) != "fits")
            return;

        // Each frame the program makes starts there at 1050 by 680: the first one, and one a tab
        // moves out to.
        launch({database(QStringLiteral("first.sqlite")), database(QStringLiteral("second.sqlite"))});
        delegate_->frames().first()->tabs()->setCurrentIndex(1);
        delegate_->frames().first()->activateWindow();
        QTRY_COMPARE(delegate_->keyWindow(), delegate_->windows().at(1));
        delegate_->mainMenu()->item(QStringLiteral("Move Tab to New Window"))->trigger();
        QCOMPARE(delegate_->frames().size(), 2);
        for (DatabaseFrame* frame : delegate_->frames()) {
            QCOMPARE(frame->size(), QSize(1050, 680));
            // The starting place is worked out for the outer frame with its title bar, while the
            // 1050 by 680 checked before is the size without it.
            const QRect place = startingPlace(frame->frameGeometry().size(), frame->screen()->availableGeometry());
            QCOMPARE(frame->frameGeometry().topLeft(), place.topLeft());
        }
    }

    void screenshotOfAFrameWithTwoTabs() {
        launch({database(QStringLiteral("shop.sqlite")), database(QStringLiteral("warehouse.sqlite"))});
        DatabaseFrame* frame = delegate_->frames().first();
        // Both tabs must be open and idle, or the picture could catch one while it loads.
        for (OrvikWindow* window : delegate_->windows())
            QTRY_VERIFY(isOpen(delegate_->model(window)) && !delegate_->model(window)->busy());
        // The tab in front has asked for its rows and knows it has all of them.
        QTRY_VERIFY(delegate_->model(frame->currentWindow())->finished());
        QVERIFY(frame->tabs()->tabBar()->isVisible());
        // Nothing is drawn below the window's content: no status bar, no size grip.
        QVERIFY(!frame->findChild<QStatusBar*>());
        // A status bar or size grip would take room below the content, so the test makes sure none
        // was created anywhere in the frame.
        QVERIFY(frame->findChildren<QSizeGrip*>().isEmpty());
        saveScreenshot(frame, QStringLiteral("appshell-two-tabs.png"));
    }
};

// Provides the main function for this test class. The moc file is included after it because a
// Q_OBJECT class defined in a source file needs its generated code in the same unit.
ORVIK_QTEST_MAIN(AppShellTest)
#include "tst_appshell.moc"
