// Every way of closing a window's sheet clears the flag that shows it.
#include "Orvik/Window/WorkspaceView.h"

#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/Automation/AutomationView.h"
#include "Orvik/Plugins/Common/RawDatabaseButton.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Structure/SchemaEditView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Transfer/ImportView.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/Workspace.h"

#include <QDialog>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

using namespace orvik;

// Each test opens a fresh workspace and view, then shows a sheet and dismisses it twice, once by
// its button and once by Escape. After each pass the flag in the model must be off and the view
// must present no sheet. Both passes use the same window, so the second also shows that a
// dismissed sheet can be opened again.
class SheetDismissalTest : public QObject {
    Q_OBJECT

private:
    // One folder serves all the tests, so sheets.sqlite outlives each of them.
    QTemporaryDir dir_;
    std::unique_ptr<Workspace> workspace_;
    // Built over *workspace_ and declared after it, so it is also destroyed first if cleanup() has
    // not run.
    std::unique_ptr<WorkspaceView> view_;

    // Gives a shown view over a workspace with "people" selected and its schema read. The view
    // stays owned by view_, so the reference holds until cleanup().
    WorkspaceView& openView() {
        const QString path = dir_.filePath(QStringLiteral("sheets.sqlite"));
        // QVERIFY returns without a value, which a function returning a reference does not allow,
        // so it sits in a lambda. A failure is recorded but leaves only the lambda; openView()
        // itself goes on. IF NOT EXISTS lets later tests reuse the file.
        [&] { QVERIFY(test::runScript(path, "CREATE TABLE IF NOT EXISTS people(id INTEGER PRIMARY KEY, name TEXT);")); }();
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->show();
        workspace_->open(path);
        // The table can be selected only once the object list has arrived.
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty()); }();
        workspace_->select(QStringLiteral("people"));
        [&] { QTRY_VERIFY(workspace_->schema() && !workspace_->busy()); }();
        return *view_;
    }

    enum class Dismiss { button, escape };

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void cleanup() {
        // The view goes first because it was built over the workspace.
        view_.reset();
        workspace_.reset();
    }

    void automationSheetLeavesForTheRawDatabase() {
        WorkspaceView& view = openView();
        for (const Dismiss dismiss : {Dismiss::button, Dismiss::escape}) {
            // Carried into each failure message, so that it tells which of the two passes went
            // wrong.
            const char* label = dismiss == Dismiss::button ? "View Raw Database" : "Escape";
            workspace_->showAutomation();
            // The flag and the sheet are checked without waiting: showAutomation() has to set both
            // before it returns.
            QVERIFY2(workspace_->automation().shown(), label);
            QVERIFY2(view.presentedSheets().size() == 1, label);
            auto* sheet = qobject_cast<PluginAutomationView*>(view.presentedSheets().at(0));
            QVERIFY2(sheet, label);
            // The click or key press goes to the sheet itself, so it must be on screen first.
            QTRY_VERIFY2(sheet->isVisible(), label);
            if (dismiss == Dismiss::button)
                QTest::mouseClick(sheet->rawDatabaseButton(), Qt::LeftButton);
            else
                QTest::keyClick(sheet, Qt::Key_Escape);
            // No wait here either: the flag must be off by the time the simulated click or key
            // press returns.
            QVERIFY2(!workspace_->automation().shown(), label);
            QVERIFY2(view.presentedSheets().isEmpty(), label);
        }
    }

    void guidedChangeSheetsClearTheirFlagOnDoneAndEscape() {
        WorkspaceView& view = openView();
        // Both flags sit on Workspace itself, so pointers to its getter and setter are enough to
        // run the two sheets through the same steps.
        struct Case {
            const char* name;
            bool (Workspace::*shown)() const;
            void (Workspace::*setShown)(bool);
        };
        const Case cases[] = {
            {"clean up", &Workspace::cleanupShown, &Workspace::setCleanupShown},
            {"reconcile", &Workspace::reconcileShown, &Workspace::setReconcileShown},
        };
        for (const Case& c : cases) {
            for (const Dismiss dismiss : {Dismiss::button, Dismiss::escape}) {
                // For example "clean up / Done" or "reconcile / Escape".
                const QByteArray label = QByteArray(c.name) + (dismiss == Dismiss::button ? " / Done" : " / Escape");
                (workspace_.get()->*c.setShown)(true);
                QVERIFY2(view.presentedSheets().size() == 1, label);
                QDialog* sheet = view.presentedSheets().at(0);
                QTRY_VERIFY2(sheet->isVisible(), label);
                if (dismiss == Dismiss::button) {
                    // The button is found by its visible text. The pointer stays null when no
                    // button says "Done", and the check after the loop catches that before the
                    // click.
                    QPushButton* done = nullptr;
                    for (QPushButton* button : sheet->findChildren<QPushButton*>())
                        if (button->text() == QStringLiteral("Done"))
                            done = button;
                    QVERIFY2(done, label);
                    QTest::mouseClick(done, Qt::LeftButton);
                } else {
                    QTest::keyClick(sheet, Qt::Key_Escape);
                }
                QVERIFY2(!(workspace_.get()->*c.shown)(), label);
                QVERIFY2(view.presentedSheets().isEmpty(), label);
            }
        }
    }

    void snapshotSheetsClearTheirFlagOnDoneAndEscape() {
        WorkspaceView& view = openView();
        // These flags sit on models inside the workspace, so a getter of Workspace cannot be
        // pointed to. A lambda that captures nothing reaches through the workspace instead and
        // converts to a plain function pointer.
        struct Case {
            const char* name;
            void (Workspace::*show)();
            bool (*shown)(Workspace&);
        };
        const Case cases[] = {
            {"snapshots", &Workspace::showSnapshots, [](Workspace& w) { return w.snapshots().shown(); }},
            {"what changed", &Workspace::showWhatChanged, [](Workspace& w) { return w.whatChanged().shown(); }},
        };
        for (const Case& c : cases) {
            for (const Dismiss dismiss : {Dismiss::button, Dismiss::escape}) {
                const QByteArray label = QByteArray(c.name) + (dismiss == Dismiss::button ? " / Done" : " / Escape");
                (workspace_.get()->*c.show)();
                // One sheet exactly: a leftover from the previous pass would make it two.
                QVERIFY2(view.presentedSheets().size() == 1, label);
                QDialog* sheet = view.presentedSheets().at(0);
                QTRY_VERIFY2(sheet->isVisible(), label);
                // The sheet cannot be dismissed while its model loads.
                QTRY_VERIFY2(!workspace_->snapshots().busy() && !workspace_->whatChanged().busy(), label);
                if (dismiss == Dismiss::button) {
                    QPushButton* done = nullptr;
                    for (QPushButton* button : sheet->findChildren<QPushButton*>())
                        if (button->text() == QStringLiteral("Done"))
                            done = button;
                    QVERIFY2(done, label);
                    QTest::mouseClick(done, Qt::LeftButton);
                } else {
                    QTest::keyClick(sheet, Qt::Key_Escape);
                }
                QVERIFY2(!c.shown(*workspace_), label);
                QVERIFY2(view.presentedSheets().isEmpty(), label);
            }
        }
    }

    // This sheet has "Cancel" where the others have "Done". Beyond the flag and the sheet, each
    // dismissal must leave the transfer model idle.
    void importSheetClearsItsFlagOnCancelAndEscape() {
        WorkspaceView& view = openView();
        for (const Dismiss dismiss : {Dismiss::button, Dismiss::escape}) {
            // There is no separate call to show this sheet: setting the flag on the transfer model
            // is what makes the view present it.
            workspace_->transfer().setShown(true);
            QCOMPARE(view.presentedSheets().size(), 1);
            auto* sheet = qobject_cast<ImportView*>(view.presentedSheets().at(0));
            QVERIFY(sheet);
            QTRY_VERIFY(sheet->isVisible());
            if (dismiss == Dismiss::button) {
                QPushButton* cancel = nullptr;
                for (QPushButton* button : sheet->findChildren<QPushButton*>())
                    if (button->text() == QStringLiteral("Cancel"))
                        cancel = button;
                QVERIFY(cancel);
                QTest::mouseClick(cancel, Qt::LeftButton);
            } else {
                QTest::keyClick(sheet, Qt::Key_Escape);
            }
            QVERIFY(!workspace_->transfer().shown());
            QVERIFY(view.presentedSheets().isEmpty());
            QVERIFY(!workspace_->transfer().busy());
        }
    }

    // Dismissing the sheet must also leave the database as it was, so the object count at the end
    // is still 1, the "people" table alone.
    void createTableSheetClearsItsFlagOnCancelAndEscape() {
        WorkspaceView& view = openView();
        workspace_->toggleLock();
        // Unlocking may take a moment, so the test waits for writing() to settle before it reads
        // unlocked().
        QTRY_VERIFY(!workspace_->writing());
        QVERIFY(workspace_->unlocked());
        for (const Dismiss dismiss : {Dismiss::button, Dismiss::escape}) {
            workspace_->showCreateTable();
            QVERIFY(workspace_->createTableShown());
            QCOMPARE(view.presentedSheets().size(), 1);
            auto* sheet = qobject_cast<SchemaEditView*>(view.presentedSheets().at(0));
            QVERIFY(sheet);
            QTRY_VERIFY(sheet->isVisible());
            if (dismiss == Dismiss::button)
                QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
            else
                QTest::keyClick(sheet, Qt::Key_Escape);
            // Unlike the other sheets, this one is given time to close: both checks wait on the
            // event loop instead of expecting the result at once.
            QTRY_VERIFY(!workspace_->createTableShown());
            QTRY_VERIFY(view.presentedSheets().isEmpty());
        }
        // Nothing was created.
        QCOMPARE(workspace_->objects().size(), 1);
    }
};

ORVIK_QTEST_MAIN(SheetDismissalTest)

#include "tst_sheetdismissal.moc"
