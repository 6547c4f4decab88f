/*
 * Drives the What Changed sheet through clicks on its buttons, and checks its labels, its button
 * states and its confirmation alerts against WhatChangedModel and the snapshot store. A click
 * reaches the model directly or through an alert, the model works with the store, and the sheet
 * follows the model's state. Each test prepares the store first, then opens a loaded sheet on the
 * shared model and workspace. The view refers to both, so it lives inside the test and is gone
 * before they are torn down.
 */
#include "Orvik/Snapshots/WhatChangedView.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Orvik/Snapshots/ComparisonView.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace orvik;

namespace {

// The three notes stand for the three states a load can find: no selection, a selection whose
// snapshot is gone, and a usable baseline.
const QString noBaseline =
    QStringLiteral("No baseline exists. Capture one before making changes in your other application.");
const QString missingBaseline =
    QStringLiteral("The saved baseline is missing. Capture a replacement or clear the baseline.");
const QString baselineShown =
    QStringLiteral("Make changes in your other application, then compare its current database with this baseline.");

// Finds a button by its exact text, as the alert's own buttons have no accessors here. Null when
// none matches.
QAbstractButton* buttonTitled(QMessageBox* alert, const QString& text) {
    for (QAbstractButton* button : alert->buttons())
        if (button->text() == text)
            return button;
    return nullptr;
}

} // namespace

class TestWhatChangedView : public QObject {
    Q_OBJECT

private:
    // Holds the store and the source file, so it is the last to go in cleanup().
    std::unique_ptr<QTemporaryDir> folder_;
    std::shared_ptr<SnapshotService> service_;
    QString source_;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<WhatChangedModel> model_;

    std::unique_ptr<WhatChangedView> loadedSheet() {
        // Set by hand, as the sheet is made here directly. Closing it with Done must clear this
        // flag again.
        workspace_->whatChanged().setShown(true);
        auto view = std::make_unique<WhatChangedView>(workspace_->snapshotWindow(), *model_);
        // Opened before the load, so the sheet gets the baseline through the model's changes and
        // not from its first state.
        view->open();
        model_->load(source_);
        // QTRY_VERIFY contains a plain return, which doesn't compile in a function that returns a
        // value; the lambda gives it a void function to return from. It waits for the estimate
        // too, since tests dereference it.
        [&] { QTRY_VERIFY(model_->loaded() && !model_->busy() && model_->estimate()); }();
        return view;
    }

    // Removes the baseline's snapshot behind the store's back; the record still names it.
    void loseBaseline() {
        // The baseline must exist, as the snapshot is dereferenced without a check.
        const Snapshot baseline = *finishedResult(service_->baseline(source_)).snapshot;
        // A snapshot's folder is the store's root, then the database's id, then the snapshot's own
        // id.
        QVERIFY(QDir(service_->root() + u'/' + baseline.databaseID + u'/' + canonicalUuid(baseline.id))
                    .removeRecursively());
    }

    // The visible, enabled state of the sheet's buttons: capture, compare, clear, refresh, done;
    // "-" for hidden, "0"/"1" for disabled/enabled.
    static QString buttonStates(const WhatChangedView& sheet) {
        // For example "1--11" means that capture, refresh and done can be used while compare and
        // clear are hidden.
        QString seen;
        // The order of this list is the order of the characters, so the expected strings depend on
        // it.
        for (const QPushButton* button : {sheet.captureButton(), sheet.compareButton(), sheet.clearButton(),
                                          sheet.refreshButton(), sheet.doneButton()})
            seen += !button->isVisibleTo(&sheet) ? u'-' : button->isEnabled() ? u'1' : u'0';
        // isVisibleTo() asks whether a button would show if the sheet did, so the result doesn't
        // depend on the sheet being on the screen.
        return seen;
    }

private Q_SLOTS:
    void init() {
        folder_ = std::make_unique<QTemporaryDir>();
        QVERIFY(folder_->isValid());
        const QString root = folder_->filePath(QStringLiteral("store"));
        // The store's folder is made beforehand with access for its owner alone, mode 0700.
        QVERIFY(QDir().mkdir(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        service_ = std::make_shared<SnapshotService>(root);
        source_ = folder_->filePath(QStringLiteral("shop.sqlite"));
        QVERIFY(test::runScript(source_, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                                         "INSERT INTO items(name) VALUES ('tea'), ('mug');"));
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        // Uses the store in the temporary folder, which the tests also ask directly to check what
        // the model did.
        model_ = std::make_unique<WhatChangedModel>(service_);
    }

    void cleanup() {
        // In the reverse order of their making: the model before the store it works with, and the
        // store before the folder that holds its files.
        model_.reset();
        workspace_.reset();
        service_.reset();
        folder_.reset();
    }

    void buttonsFollowTheBaselineState_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("capture");
        QTest::addColumn<QString>("buttons");
        QTest::addColumn<QString>("note");
        // Without a baseline there is nothing to compare or clear, so those two are hidden, not
        // merely disabled.
        QTest::newRow("no baseline") << "none" << false << "Capture Baseline" << "1--11" << noBaseline;
        QTest::newRow("baseline") << "valid" << false << "Replace Baseline\u2026" << "11111" << baselineShown;
        // Compare is hidden for want of a snapshot, but clear stays, since the selection itself
        // still exists.
        QTest::newRow("missing baseline") << "missing" << false << "Replace Baseline\u2026" << "1-111" << missingBaseline;
        // While work runs only Done stays enabled. The buttons keep their places, so "11111"
        // becomes "00001" and "1--11" becomes "0--01".
        QTest::newRow("baseline, busy") << "valid" << true << "Replace Baseline\u2026" << "00001" << baselineShown;
        QTest::newRow("no baseline, busy") << "none" << true << "Capture Baseline" << "0--01" << noBaseline;
    }

    void buttonsFollowTheBaselineState() {
        QFETCH(QString, state);
        QFETCH(bool, busy);
        QFETCH(QString, capture);
        QFETCH(QString, buttons);
        QFETCH(QString, note);
        // Captured through the store, before the sheet exists, so the sheet has to learn of the
        // baseline from its load.
        if (state != QStringLiteral("none"))
            service_->captureBaseline(source_, std::nullopt).waitForFinished();
        if (state == QStringLiteral("missing"))
            loseBaseline();
        std::unique_ptr<WhatChangedView> view = loadedSheet();
        WhatChangedView& sheet = *view;
        // With a baseline the compare button is used, because the capture button would open a
        // confirmation and start nothing.
        if (busy) {
            // A capture runs while the baseline shown stays.
            (model_->baseline() ? sheet.compareButton() : sheet.captureButton())->click();
            QVERIFY(model_->busy());
        }
        // The title depends on whether a baseline is selected, even a missing one; the ellipsis
        // announces the confirmation.
        QCOMPARE(sheet.captureButton()->text(), capture);
        QCOMPARE(buttonStates(sheet), buttons);
        QCOMPARE(sheet.baselineNoteLabel()->text(), note);
        QCOMPARE(sheet.busyRow()->isVisibleTo(&sheet), busy);
        // The work started above must end before the fixture is torn down. The labels below are
        // checked in the idle rows alone.
        if (busy) {
            QTRY_VERIFY(!model_->busy());
            return;
        }
        // The date is built as the label is expected to build it, in local time and the default
        // locale, so the test passes in any time zone and language.
        if (state == QStringLiteral("valid"))
            QCOMPARE(sheet.baselineLabel()->text(),
                     QStringLiteral("Baseline captured ") +
                         QLocale().toString(model_->baseline()->timestamp.toLocalTime(), QLocale::ShortFormat));
        else
            QVERIFY(!sheet.baselineLabel()->isVisibleTo(&sheet));
        // Compares the start alone, so text after the size doesn't matter.
        QVERIFY(sheet.estimateLabel()->text().startsWith(QStringLiteral("Estimated size per capture: ") +
                                                         QLocale().formattedDataSize(model_->estimate()->bytes)));
    }

    // With nothing to replace there is nothing to confirm, so one click starts the capture.
    void captureWithoutBaselineActsDirectly() {
        std::unique_ptr<WhatChangedView> view = loadedSheet();
        WhatChangedView& sheet = *view;
        QTest::mouseClick(sheet.captureButton(), Qt::LeftButton);
        QVERIFY(!sheet.replaceConfirmation());
        QVERIFY(model_->busy());
        QVERIFY(sheet.busyRow()->isVisibleTo(&sheet));
        QTRY_VERIFY(!model_->busy());
        QVERIFY(model_->baseline());
        QCOMPARE(sheet.statusLabel()->text(),
                 QStringLiteral("Baseline captured. Make changes in your other app, then compare."));
        // From "1--11" to "11111": the new baseline brings out compare and clear without another
        // load.
        QCOMPARE(buttonStates(sheet), QStringLiteral("11111"));
        QCOMPARE(sheet.captureButton()->text(), QStringLiteral("Replace Baseline\u2026"));
        // The sheet has the height of what it shows now at its width: no wrapped text of it is cut
        // short, and no gap is left between its rows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // A wrapped label needs more height the narrower it is, so its height is measured against
        // heightForWidth() at the width it really has. Hidden labels are left out, as they take no
        // part in the layout.
        for (const QLabel* label : sheet.findChildren<QLabel*>()) {
            if (label->isVisibleTo(&sheet) && label->wordWrap())
                QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
        }
        // Exact equality catches both a sheet that stayed too small and one that kept too much
        // height after its rows changed.
        QCOMPARE(sheet.height(), sheet.layout()->totalHeightForWidth(sheet.width()));
        test::saveScreenshot(&sheet, QStringLiteral("what-changed-sheet.png"), true);
    }

    void replaceAndClearActOnlyThroughTheirConfirmations_data() {
        QTest::addColumn<bool>("clearing");
        QTest::addColumn<bool>("missing");
        QTest::newRow("replace") << false << false;
        QTest::newRow("clear") << true << false;
        QTest::newRow("replace a missing baseline") << false << true;
        QTest::newRow("clear a missing baseline") << true << true;
    }

    // Goes through the same alert twice on one sheet, first with Cancel and then with the acting
    // button. This also shows that a cancelled alert can be opened again.
    void replaceAndClearActOnlyThroughTheirConfirmations() {
        QFETCH(bool, clearing);
        QFETCH(bool, missing);
        // The id that must survive the cancelled round and be gone after the confirmed one.
        const QUuid first = finishedResult(service_->captureBaseline(source_, std::nullopt)).id;
        if (missing)
            loseBaseline();
        std::unique_ptr<WhatChangedView> view = loadedSheet();
        WhatChangedView& sheet = *view;
        // Holds for a missing baseline too: the model keeps the id of the selection though its
        // snapshot can't be found.
        QCOMPARE(model_->baselineID(), std::optional<QUuid>(first));

        for (const bool confirm : {false, true}) {
            QTest::mouseClick(clearing ? sheet.clearButton() : sheet.captureButton(), Qt::LeftButton);
            // The click on the sheet's button only asks; no work may have started yet.
            QVERIFY(!model_->busy());
            QMessageBox* alert = clearing ? sheet.clearConfirmation() : sheet.replaceConfirmation();
            QVERIFY(alert);
            QCOMPARE(alert->text(), clearing ? QStringLiteral("Clear the baseline?") : QStringLiteral("Replace the baseline?"));
            QCOMPARE(alert->informativeText(),
                     clearing ? QStringLiteral("This clears the baseline selection. It does not delete the saved snapshot.")
                              : QStringLiteral("Future comparisons will use the new capture. The previous snapshot "
                                               "remains in history."));
            QAbstractButton* act =
                buttonTitled(alert, clearing ? QStringLiteral("Clear Baseline") : QStringLiteral("Capture New Baseline"));
            // The destructive role sets the acting button apart from Cancel.
            QCOMPARE(alert->buttonRole(act), QMessageBox::DestructiveRole);
            QTest::mouseClick(confirm ? act : buttonTitled(alert, QStringLiteral("Cancel")), Qt::LeftButton);
            // Passes at once after Cancel, and waits for the capture or the clearing after the
            // confirmation.
            QTRY_VERIFY(!model_->busy());
            if (!confirm) {
                // Cancel must leave both sides alone, what the model shows and what the store has
                // recorded.
                QCOMPARE(model_->baselineID(), std::optional<QUuid>(first));
                QCOMPARE(finishedResult(service_->baseline(source_)).id, std::optional<QUuid>(first));
            }
        }
        QCOMPARE(model_->error(), std::nullopt);
        const BaselineSelection stored = finishedResult(service_->baseline(source_));
        if (clearing) {
            QCOMPARE(stored.id, std::nullopt);
            QCOMPARE(model_->baselineID(), std::nullopt);
            // The same state as a source that never had a baseline, also when the cleared one was
            // missing.
            QCOMPARE(buttonStates(sheet), QStringLiteral("1--11"));
        } else {
            // A replacement is a new capture with an id of its own, and it repairs a missing
            // baseline: compare is back.
            QVERIFY(stored.id && *stored.id != first);
            QCOMPARE(model_->baselineID(), stored.id);
            QCOMPARE(buttonStates(sheet), QStringLiteral("11111"));
        }
    }

    void comparisonOpensItsSheetAndClosingItClearsTheComparison() {
        std::unique_ptr<WhatChangedView> view = loadedSheet();
        WhatChangedView& sheet = *view;
        QTest::mouseClick(sheet.captureButton(), Qt::LeftButton);
        QTRY_VERIFY(!model_->busy() && model_->baseline());
        const Snapshot baseline = *model_->baseline();
        // Changes the source after the baseline, so there is something to compare.
        QVERIFY(test::runScript(source_, "INSERT INTO items(name) VALUES ('spoon');"));

        QTest::mouseClick(sheet.compareButton(), Qt::LeftButton);
        QTRY_VERIFY(model_->comparison());
        // A QPointer turns null when the sheet is deleted, which is what the check after reject()
        // waits for.
        QPointer<ComparisonView> comparison = sheet.comparisonSheet();
        QVERIFY(comparison);
        QCOMPARE(comparison->windowTitle(), QStringLiteral("What Changed?"));
        QTRY_VERIFY(comparison->isVisible());
        comparison->reject();
        QTRY_VERIFY(!comparison);
        // Closing the sheet must clear the model's comparison as well.
        QCOMPARE(model_->comparison(), std::nullopt);

        // A later comparison opens a fresh sheet.
        QTest::mouseClick(sheet.compareButton(), Qt::LeftButton);
        QTRY_VERIFY(model_->comparison());
        QVERIFY(sheet.comparisonSheet());
        // Comparing doesn't move the baseline: the second comparison starts from the same snapshot
        // as the first.
        QVERIFY(model_->comparison()->before->snapshot().id == baseline.id);

        // Done stops everything and clears the flag, the source and the comparison.
        QTest::mouseClick(sheet.doneButton(), Qt::LeftButton);
        // Checked directly after the click, so Done must clear the model's state before it
        // returns.
        QCOMPARE(model_->comparison(), std::nullopt);
        QCOMPARE(model_->source(), std::nullopt);
        QVERIFY(!workspace_->whatChanged().shown());
        // The comparison sheet may go a little later, hence the wait.
        QTRY_VERIFY(!sheet.comparisonSheet());
        QVERIFY(!sheet.isVisible());
    }
};

ORVIK_QTEST_MAIN(TestWhatChangedView)

#include "tst_whatchangedview.moc"
