// The snapshot and What-Changed sheets in a real window: from the toolbar to a read-only tab and
// to a comparison.
#include "Orvik/Shell/AppDelegate.h"
#include "Orvik/Shell/DatabaseFrame.h"
#include "Orvik/Snapshots/ComparisonModel.h"
#include "Orvik/Snapshots/ComparisonView.h"
#include "Orvik/Snapshots/SQLPatchView.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Snapshots/SnapshotView.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Snapshots/WhatChangedView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Window/LiveDatabaseNotice.h"
#include "Orvik/Window/MainToolbar.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "Support/PatientDatabase.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QComboBox>
#include <QCheckBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace orvik;

namespace {

// A connection of another program to the file, kept open so its write-ahead log stays; it waits
// for the window's lock as such a program would.
class OutsideConnection {
public:
    // A failed open is only logged and leaves connection_ null; the test then fails at its first
    // run(), not inside the constructor.
    explicit OutsideConnection(const QString& path) : path_(path) {
        try {
            connection_ = test::openPatiently(path, true);
        } catch (const DatabaseError& error) {
            qWarning("outside connection failed: %s", qPrintable(error.detail()));
        }
    }

    // Tells only whether the whole script ran without error and returns no rows, so a test that
    // wants to check data has to write a query that fails when the data is wrong.
    bool run(const char* script) {
        if (!connection_)
            return false;
        const test::PatientAnswer answer = test::runPatiently(connection_, path_, QByteArray(script));
        if (!answer.ok())
            qWarning("outside write failed: %s", qPrintable(answer.failure));
        return answer.ok();
    }

private:
    QString path_;
    // Null when the file could not be opened. Otherwise held as long as this object lives.
    std::shared_ptr<SQLiteConnection> connection_;
};

// Returns the first sheet of the wanted type the window presents, or null when there is none. The
// pointer is borrowed and ends with the sheet.
template <class Sheet>
Sheet* presented(WorkspaceView* view) {
    for (QDialog* dialog : view->presentedSheets())
        if (auto* sheet = qobject_cast<Sheet*>(dialog))
            return sheet;
    return nullptr;
}

} // namespace

// Both tests start a whole application delegate on a database file of their own in the shared
// folder, while an OutsideConnection plays the other program writing to that file. The outside
// connection creates the file before launch() opens it. The models work asynchronously, so a step
// that starts something is followed by a wait for "not busy" or for a button to become enabled.
class TestSnapshotFlow : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    // Declared after the folder, so it is destroyed first should a test leave it behind. Null
    // until launch() and again after cleanup().
    std::unique_ptr<AppDelegate> delegate_;

    // Borrowed pointers, usable until cleanup() closes the windows. They stay null from the point
    // where launch() failed.
    struct Window {
        OrvikWindow* window = nullptr;
        WorkspaceView* view = nullptr;
        Workspace* workspace = nullptr;
    };

    // Starts the delegate with the path as a command-line argument and waits until the database is
    // open and its schema read.
    Window launch(const QString& path) {
        delegate_ = std::make_unique<AppDelegate>();
        // The hooks have to be in place before launching: errors go to the log, choosing files
        // yields none, and quitting does nothing, so closing the last window does not end the test
        // run.
        delegate_->reportOpenError = [](const QString& failed, const std::exception_ptr& error, OrvikWindow*) {
            qWarning("open failed: %s: %s", qPrintable(failed), qPrintable(AppDelegate::describe(error)));
        };
        delegate_->chooseFiles = [] { return QStringList(); };
        delegate_->quitApplication = [] {};
        delegate_->applicationDidFinishLaunching({QStringLiteral("orvik"), path});
        Window opened;
        // QCOMPARE and QVERIFY leave the function by a plain return, which does not compile in one
        // that returns a Window, so the checks sit in a lambda returning void.
        [&] {
            QCOMPARE(delegate_->windows().size(), 1);
            opened.window = delegate_->windows().first();
            opened.view = qobject_cast<WorkspaceView*>(opened.window->content());
            opened.workspace = delegate_->model(opened.window);
            QVERIFY(opened.view && opened.workspace);
            QTRY_VERIFY(opened.workspace->session() && opened.workspace->schema());
        }();
        return opened;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void cleanup() {
        // A test that failed before launch() has nothing to close.
        if (!delegate_)
            return;
        // The windows are asked for again in the second round, so one that is still there after
        // the first gets another request to close.
        for (int round = 0; round < 2; ++round)
            for (OrvikWindow* window : delegate_->windows())
                window->performClose();
        // Closing goes on in the background; the delegate may be destroyed only when no window is
        // still being closed.
        QTRY_COMPARE(delegate_->closingCount(), 0);
        delegate_.reset();
    }

    void snapshotsFromTheToolbarToAReadOnlyTab() {
        const QString path = dir_.filePath(QStringLiteral("ledger.sqlite"));
        // Must outlive the window's work: SQLite removes the write-ahead log when the last
        // connection closes, and the banner tested below depends on that log.
        OutsideConnection outside(path);
        QVERIFY(outside.run("PRAGMA journal_mode=WAL; CREATE TABLE entries(id INTEGER PRIMARY KEY, memo TEXT);"
                            "INSERT INTO entries(memo) VALUES ('opening balance');"));
        const Window main = launch(path);
        MainToolbar* toolbar = main.view->toolbar();

        // The three toolbar entries and the live-file banner open the real sheets.
        struct Opener {
            const char* name;
            std::function<void()> trigger;
            bool whatChanged;
        };
        LiveDatabaseNotice* notice = main.view->liveDatabaseNotice();
        const Opener openers[] = {
            {"Snapshots…", [toolbar] { toolbar->snapshotsAction()->trigger(); }, false},
            {"Create Snapshot…", [toolbar] { toolbar->createSnapshotAction()->trigger(); }, false},
            {"What Changed?", [toolbar] { toolbar->whatChangedAction()->trigger(); }, true},
            {"banner", [notice] {
                 // The banner button is reached in two steps: the write-ahead-log button has to
                 // appear, and pressing it brings out the one that creates a snapshot. A failure
                 // here leaves only the lambda; the missing sheet is then reported under the
                 // opener's name.
                 QTRY_VERIFY(notice->walButton()->isVisible());
                 notice->walButton()->click();
                 QTRY_VERIFY(notice->createSnapshotButton()->isVisible());
                 QTest::mouseClick(notice->createSnapshotButton(), Qt::LeftButton);
             }, false},
        };
        for (const Opener& opener : openers) {
            opener.trigger();
            QDialog* sheet = opener.whatChanged ? static_cast<QDialog*>(presented<WhatChangedView>(main.view))
                                                : presented<SnapshotView>(main.view);
            QVERIFY2(sheet, opener.name);
            QTRY_VERIFY2(sheet->isVisible(), opener.name);
            // Lets the sheet finish its first loading before Escape, so the next opener does not
            // meet work left over from this one.
            if (opener.whatChanged)
                QTRY_VERIFY(main.workspace->whatChanged().loaded() && !main.workspace->whatChanged().busy());
            else
                QTRY_VERIFY(main.workspace->snapshots().estimate() && !main.workspace->snapshots().busy());
            QTest::keyClick(sheet, Qt::Key_Escape);
            QVERIFY2(main.view->presentedSheets().isEmpty(), opener.name);
            // Both models have to know that their sheet is gone, not just the window.
            QVERIFY(!main.workspace->snapshots().shown() && !main.workspace->whatChanged().shown());
        }

        toolbar->snapshotsAction()->trigger();
        SnapshotView* sheet = presented<SnapshotView>(main.view);
        QVERIFY(sheet);
        QCOMPARE(sheet->fileLabel()->text(), QStringLiteral("ledger.sqlite"));
        SnapshotModel& snapshots = main.workspace->snapshots();
        QTRY_VERIFY(sheet->createButton()->isEnabled());
        // The first snapshot is taken without a name, the second below with one.
        QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
        QTRY_VERIFY(!snapshots.busy());
        QCOMPARE(snapshots.error(), std::nullopt);
        // Written between the two snapshots: one inserted and one updated row, which are the two
        // rows the comparison has to list.
        QVERIFY(outside.run("INSERT INTO entries(memo) VALUES ('late payment');"
                            "UPDATE entries SET memo = 'opening balance, corrected' WHERE id = 1;"));
        QTest::keyClicks(sheet->nameField(), QStringLiteral("After payment"));
        QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
        QTRY_VERIFY(!snapshots.busy());
        QCOMPARE(sheet->list()->count(), 2);

        QVERIFY(sheet->compareButton()->isEnabled());
        QTest::mouseClick(sheet->compareButton(), Qt::LeftButton);
        // A guarded pointer turns null when the sheet is deleted, which is how the test later sees
        // that it is gone.
        QPointer<ComparisonView> comparison = sheet->comparisonSheet();
        QVERIFY(comparison);
        QTRY_VERIFY(comparison->isVisible());
        QCOMPARE(comparison->windowTitle(), QStringLiteral("Compare Snapshots"));

        // Compare, tick both changed rows and save the patch that turns the newer copy back into
        // the older one; it applies to a copy of the file with the shell stopping at any error.
        QTest::mouseClick(comparison->compareButton(), Qt::LeftButton);
        QTRY_VERIFY(comparison->model().completed());
        QTRY_COMPARE(comparison->rowList()->count(), 2);
        QVERIFY(!comparison->previewButton()->isEnabled());
        comparison->rowCheckBox(0)->click();
        comparison->rowCheckBox(1)->click();
        // Turns the patch around: it has to remove 'late payment' and give row 1 its old memo
        // back.
        comparison->directionPicker()->setCurrentIndex(1); // After → Before
        QVERIFY(comparison->previewButton()->isEnabled());
        QTest::mouseClick(comparison->previewButton(), Qt::LeftButton);
        QTRY_VERIFY(comparison->patchView() && comparison->patchView()->isVisible());
        const QString patchPath = dir_.filePath(QStringLiteral("undo-payment.sql"));
        comparison->patchView()->saveTo(patchPath);
        QCOMPARE(comparison->patchView()->status(),
                 QStringLiteral("Patch saved. Snapshot and source databases were not modified."));
        const QString copy = dir_.filePath(QStringLiteral("ledger-copy.sqlite"));
        // VACUUM INTO writes the current content, including what is still in the write-ahead log,
        // to a new file, so the patch never touches the live one.
        QVERIFY(outside.run(qPrintable(QStringLiteral("VACUUM INTO '%1';").arg(copy))));
        QProcess shell;
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.setStandardInputFile(patchPath);
        // Needs the sqlite3 program on the search path. With -bail it stops at the first error and
        // exits with a code other than 0; its error text is merged into the output and so appears
        // in the failure message.
        shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), copy});
        QVERIFY(shell.waitForFinished(60000));
        QVERIFY2(shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0, shell.readAll().constData());
        // The query fails (abs of the smallest integer overflows) unless the copy holds exactly the
        // older row.
        OutsideConnection reverted(copy);
        // A patch that missed the insert would give 'opening balance|late payment', one that
        // missed the update 'opening balance, corrected'; both take the failing branch, and run()
        // returns false.
        QVERIFY(reverted.run("SELECT CASE WHEN (SELECT group_concat(memo, '|') FROM entries) = 'opening balance' "
                             "THEN 1 ELSE abs(-9223372036854775807 - 1) END;"));
        // Closed from the inside out: the patch sheet first, then the comparison that presented
        // it, each awaited before going on.
        comparison->patchView()->reject();
        QTRY_VERIFY(!comparison->patchView());
        comparison->reject();
        QTRY_VERIFY(!comparison);

        // The older one opens read-only in a tab of its own; the window's own tab stays.
        const QUuid older = snapshots.snapshots().last().id;
        sheet->list()->setCurrentRow(1);
        QTest::mouseClick(sheet->openButton(), Qt::LeftButton);
        QTRY_COMPARE(delegate_->modelCount(), 2);
        QTRY_VERIFY(main.view->presentedSheets().isEmpty());
        QVERIFY(!main.workspace->snapshots().shown());
        // The new tab must have become the current one. Its session opens asynchronously, so it is
        // awaited before the read-only state and the lease are looked at.
        Workspace* snapshotTab = delegate_->currentModel();
        QVERIFY(snapshotTab && snapshotTab != main.workspace);
        QTRY_VERIFY(snapshotTab->session() && snapshotTab->schema());
        QVERIFY(snapshotTab->readOnlySnapshot());
        QCOMPARE(snapshotTab->snapshotLease()->snapshot().id, older);
        QVERIFY(!main.workspace->readOnlySnapshot());

        // A snapshot tab offers none of the openers.
        OrvikWindow* tabWindow = nullptr;
        for (OrvikWindow* window : delegate_->windows())
            if (delegate_->model(window) == snapshotTab)
                tabWindow = window;
        QVERIFY(tabWindow);
        auto* tabView = qobject_cast<WorkspaceView*>(tabWindow->content());
        QVERIFY(tabView);
        MainToolbar* tabToolbar = tabView->toolbar();
        QVERIFY(!tabToolbar->snapshotsAction()->isEnabled());
        QVERIFY(!tabToolbar->createSnapshotAction()->isEnabled());
        QVERIFY(!tabToolbar->whatChangedAction()->isEnabled());
        // Triggered all the same: even then no sheet may appear and neither model may count as
        // shown.
        tabToolbar->snapshotsAction()->trigger();
        tabToolbar->whatChangedAction()->trigger();
        tabView->liveDatabaseNotice()->createSnapshotButton()->click();
        QVERIFY(tabView->presentedSheets().isEmpty());
        QVERIFY(!snapshotTab->snapshots().shown() && !snapshotTab->whatChanged().shown());
    }

    void whatChangedComparesTheCurrentDatabaseWithItsBaseline() {
        const QString path = dir_.filePath(QStringLiteral("stock.sqlite"));
        OutsideConnection outside(path);
        QVERIFY(outside.run("CREATE TABLE stock(id INTEGER PRIMARY KEY, item TEXT, count INTEGER);"
                            "INSERT INTO stock(item, count) VALUES ('bolts', 40), ('nuts', 55);"));
        const Window main = launch(path);
        main.view->toolbar()->whatChangedAction()->trigger();
        auto* sheet = presented<WhatChangedView>(main.view);
        QVERIFY(sheet);
        WhatChangedModel& whatChanged = main.workspace->whatChanged();
        QTRY_VERIFY(sheet->captureButton()->isEnabled());
        // The caption tells whether a baseline exists; with one it becomes "Replace Baseline…", as
        // the end of this test checks.
        QCOMPARE(sheet->captureButton()->text(), QStringLiteral("Capture Baseline"));
        QTest::mouseClick(sheet->captureButton(), Qt::LeftButton);
        QTRY_VERIFY(!whatChanged.busy());
        QVERIFY(whatChanged.baseline());

        // Changed after the baseline was captured, so the file and its baseline differ when they
        // are compared.
        QVERIFY(outside.run("UPDATE stock SET count = 12 WHERE item = 'bolts';"));
        QVERIFY(sheet->compareButton()->isVisible());
        QTest::mouseClick(sheet->compareButton(), Qt::LeftButton);
        // The comparison sheet does not open within the click, so it is awaited before the pointer
        // to it is taken.
        QTRY_VERIFY(sheet->comparisonSheet());
        QPointer<ComparisonView> comparison = sheet->comparisonSheet();
        QCOMPARE(comparison->windowTitle(), QStringLiteral("What Changed?"));
        QTRY_VERIFY(comparison->isVisible());
        // Rejected without waiting for a result, so closing has to work whether or not the
        // comparison has finished.
        comparison->reject();
        QTRY_VERIFY(!comparison);
        // The prepared pair must be dropped along with its sheet.
        QCOMPARE(whatChanged.comparison(), std::nullopt);

        // Closing the sheet forgets the source; opening it again loads the baseline afresh.
        QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
        QTRY_VERIFY(main.view->presentedSheets().isEmpty());
        QCOMPARE(whatChanged.source(), std::nullopt);
        main.view->toolbar()->whatChangedAction()->trigger();
        // Looked up again, because the earlier pointer belongs to the sheet that was closed.
        sheet = presented<WhatChangedView>(main.view);
        QVERIFY(sheet);
        QTRY_VERIFY(whatChanged.loaded() && !whatChanged.busy());
        QCOMPARE(sheet->captureButton()->text(), QStringLiteral("Replace Baseline\u2026"));
    }
};

ORVIK_QTEST_MAIN(TestSnapshotFlow)

#include "tst_snapshotflow.moc"
