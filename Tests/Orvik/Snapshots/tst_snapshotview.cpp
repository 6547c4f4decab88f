/*
 * Drives the snapshot sheet with clicks and keys, and checks that its buttons, rows, prompts and
 * closing follow SnapshotModel. A service over a temporary folder keeps the copies, the model
 * works on that service, and the sheet shows the model in a window of a Workspace, which also
 * carries the flag for whether the sheet is shown. The loadedSheet helper raises that flag, opens
 * the sheet and then loads the model, so its callers start from a settled list and estimate. A
 * sheet refers to the model it is given, so it has to be gone before cleanup destroys the model.
 */
#include "Orvik/Snapshots/SnapshotView.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include "Orvik/Shell/Appearance.h"

#include "Orvik/Snapshots/ComparisonModel.h"
#include "Orvik/Snapshots/ComparisonView.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace orvik;

namespace {

// Searches all descendants for the exact text and returns the first match, or null when there is
// none. Prompts are checked by their visible wording this way, so a changed caption makes the
// lookup fail.
QPushButton* buttonTitled(QWidget* parent, const QString& text) {
    for (QPushButton* button : parent->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Reads one label of a row by its object name, such as "snapshotTitle". A row without a widget or
// without that label gives a null string, so a comparison fails instead of crashing.
QString rowText(QListWidget* list, int row, const char* part) {
    QWidget* widget = list->itemWidget(list->item(row));
    auto* label = widget ? widget->findChild<QLabel*>(QString::fromLatin1(part)) : nullptr;
    return label ? label->text() : QString();
}

} // namespace

class TestSnapshotView : public QObject {
    Q_OBJECT

private:
    // The members are declared in the order init() builds them: each later one may rely on those
    // above, and cleanup() takes them down from the other end.
    std::unique_ptr<QTemporaryDir> folder_;
    std::shared_ptr<SnapshotService> service_;
    QString source_;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<SnapshotModel> model_;

    // Goes straight to the service and waits for it, so the model knows nothing of the snapshot
    // until it loads.
    Snapshot capture(const QString& label) { return finishedResult(service_->create(source_, label)); }

    // The sheet over a loaded model, shown as the window shows it.
    std::unique_ptr<SnapshotView> loadedSheet() {
        workspace_->snapshots().setShown(true);
        auto view = std::make_unique<SnapshotView>(workspace_->snapshotWindow(), *model_);
        // The sheet opens before the load starts, so it has to fill itself from the model's
        // changes and not from a list that was ready beforehand.
        view->open();
        model_->load(source_);
        // On failure QTRY_VERIFY does a plain `return;`, which would not compile in a function
        // that returns a value. The lambda takes that return; the failure is recorded and the
        // sheet is still handed back.
        [&] { QTRY_VERIFY(!model_->busy() && model_->estimate()); }();
        return view;
    }

private Q_SLOTS:
    void init() {
        folder_ = std::make_unique<QTemporaryDir>();
        QVERIFY(folder_->isValid());
        const QString root = folder_->filePath(QStringLiteral("store"));
        QVERIFY(QDir().mkdir(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        service_ = std::make_shared<SnapshotService>(root);
        source_ = folder_->filePath(QStringLiteral("orders.sqlite"));
        // Two small rows are enough here, since these tests care about the sheet and not about how
        // long a copy takes.
        QVERIFY(test::runScript(source_, "CREATE TABLE orders(id INTEGER PRIMARY KEY, item TEXT);"
                                         "INSERT INTO orders(item) VALUES ('tea'), ('mug');"));
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        model_ = std::make_unique<SnapshotModel>(service_);
    }

    void cleanup() {
        // The model goes before the service it works on, and the folder goes last because the
        // store and the source lie in it.
        model_.reset();
        workspace_.reset();
        service_.reset();
        folder_.reset();
    }

    void enableRulesFollowTheModel_data() {
        QTest::addColumn<int>("snapshots");
        QTest::addColumn<bool>("select");
        QTest::addColumn<bool>("busy");
        // create, list, open, rename, delete, compare, refresh, done, "No snapshots yet"
        QTest::addColumn<QString>("enabled");
        // The digits follow the order in the comment above. Here create and list are on, open,
        // rename, delete and compare are off, refresh and done are on, and the final 1 says that
        // the empty message shows.
        QTest::newRow("empty") << 0 << false << false << QStringLiteral("11000011 1");
        QTest::newRow("one, none selected") << 1 << false << false << QStringLiteral("11000011 0");
        QTest::newRow("one, selected") << 1 << true << false << QStringLiteral("11111011 0");
        // Compare needs two snapshots but no selection, so it is on here while open, rename and
        // delete stay off.
        QTest::newRow("two, none selected") << 2 << false << false << QStringLiteral("11000111 0");
        QTest::newRow("two, selected") << 2 << true << false << QStringLiteral("11111111 0");
        // While the model is busy everything in the list is off, Done included, whatever is
        // selected.
        QTest::newRow("two, selected, busy") << 2 << true << true << QStringLiteral("00000000 0");
        // The empty message hides during work even though there are still no rows.
        QTest::newRow("empty, busy") << 0 << false << true << QStringLiteral("00000000 0");
    }

    void enableRulesFollowTheModel() {
        QFETCH(int, snapshots);
        QFETCH(bool, select);
        QFETCH(bool, busy);
        QFETCH(QString, enabled);
        QList<Snapshot> made;
        // Prepending keeps the newest first, as the sheet lists them: two captures give "Copy 2",
        // "Copy 1", so made.at(row) belongs to the same row of the list.
        for (int index = 0; index < snapshots; ++index)
            made.prepend(capture(QStringLiteral("Copy %1").arg(index + 1)));
        std::unique_ptr<SnapshotView> view = loadedSheet();
        SnapshotView& sheet = *view;
        QCOMPARE(sheet.list()->count(), snapshots);
        for (int row = 0; row < snapshots; ++row) {
            // Each item carries its snapshot's id under Qt::UserRole, which ties a row to the
            // model whatever its text says.
            QCOMPARE(sheet.list()->item(row)->data(Qt::UserRole).toUuid(), made.at(row).id);
            // A label stands isolated.
            QCOMPARE(rowText(sheet.list(), row, "snapshotTitle"), isolatedPluginText(*made.at(row).label));
            QCOMPARE(rowText(sheet.list(), row, "snapshotSize"), QLocale().formattedDataSize(made.at(row).size));
            QCOMPARE(rowText(sheet.list(), row, "snapshotDate"),
                     QLocale().toString(made.at(row).timestamp.toLocalTime(), QLocale::ShortFormat));
        }
        if (select) {
            // Choosing a row in the list selects it in the model.
            sheet.list()->setCurrentRow(0);
            QCOMPARE(model_->selected(), std::optional<QUuid>(made.first().id));
        }
        if (busy) {
            // Starts a real capture. Nothing below runs the event loop until the QTRY wait, so the
            // parts are all read while the model is still busy.
            sheet.createButton()->click();
            QVERIFY(model_->busy());
        }
        // Must stay in the order of the "enabled" column, because each part adds one digit to
        // `seen` by its position.
        const QWidget* parts[] = {sheet.createButton(), sheet.list(),          sheet.openButton(),
                                  sheet.renameButton(), sheet.deleteButton(),  sheet.compareButton(),
                                  sheet.refreshButton(), sheet.doneButton()};
        QString seen;
        for (const QWidget* part : parts)
            seen += part->isEnabled() ? u'1' : u'0';
        seen += u' ';
        // isVisibleTo(&sheet) asks whether the label would show if the sheet did, so the answer
        // does not depend on the window being on screen yet.
        seen += sheet.emptyLabel()->isVisibleTo(&sheet) ? u'1' : u'0';
        QCOMPARE(seen, enabled);
        QCOMPARE(sheet.busyRow()->isVisibleTo(&sheet), busy);
        // Cancel is enabled in idle rows too; it is the busy row around it that is shown or
        // hidden.
        QCOMPARE(sheet.cancelButton()->isEnabled(), true);
        if (busy) {
            // No progress reported yet: the bar is indeterminate.
            QCOMPARE(sheet.progressBar()->maximum(), 0);
            QCOMPARE(sheet.busyStatusLabel()->text(), model_->status());
            // Lets the capture finish, so the estimate text and the model's estimate are compared
            // when both are at rest.
            QTRY_VERIFY(!model_->busy());
        }
        QVERIFY(sheet.estimateLabel()->text().startsWith(
            QStringLiteral("Estimated copy: ") + QLocale().formattedDataSize(model_->estimate()->bytes)));
        // The free space is optional: when it is known, the text ends with a middle dot, the size
        // and "available".
        if (model_->estimate()->availableBytes)
            QVERIFY(sheet.estimateLabel()->text().endsWith(
                QStringLiteral(" \u00b7 ") + QLocale().formattedDataSize(*model_->estimate()->availableBytes) +
                QStringLiteral(" available")));
    }

    void busySheetRefusesToCloseUntilCancelled() {
        capture(QStringLiteral("Kept"));
        std::unique_ptr<SnapshotView> view = loadedSheet();
        SnapshotView& sheet = *view;
        QTRY_VERIFY(sheet.isVisible());
        sheet.createButton()->click();
        QVERIFY(model_->busy());
        // Three ways to close are tried while a capture runs: reject(), close() and Escape. None
        // may hide the sheet.
        sheet.reject();
        QVERIFY(sheet.isVisible());
        // close() returns false when the widget refuses the close event.
        QVERIFY(!sheet.close());
        QVERIFY(sheet.isVisible());
        QTest::keyClick(&sheet, Qt::Key_Escape);
        QVERIFY(sheet.isVisible());
        QVERIFY(!sheet.doneButton()->isEnabled());

        QTest::mouseClick(sheet.cancelButton(), Qt::LeftButton);
        // Holds straight after the click, without a wait: cancelling frees the model at once, and
        // the same Escape that was refused above then closes the sheet.
        QVERIFY(!model_->busy());
        QVERIFY(!sheet.busyRow()->isVisibleTo(&sheet));
        // Once the busy row is gone, the status label takes over the model's message.
        QCOMPARE(sheet.statusLabel()->text(), model_->status());
        QVERIFY(sheet.statusLabel()->isVisibleTo(&sheet));
        QTest::keyClick(&sheet, Qt::Key_Escape);
        QVERIFY(!sheet.isVisible());
    }

    void createKeepsTheNameAndBlankMakesASnapshotTitledSnapshot() {
        std::unique_ptr<SnapshotView> view = loadedSheet();
        SnapshotView& sheet = *view;
        QVERIFY(sheet.emptyLabel()->isVisibleTo(&sheet));

        // The name field is still empty, so this capture gets no label and its row shows the plain
        // title.
        QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
        QVERIFY(model_->busy());
        QVERIFY(!sheet.createButton()->isEnabled());
        QVERIFY(!sheet.emptyLabel()->isVisibleTo(&sheet));
        QTRY_VERIFY(!model_->busy());
        QCOMPARE(model_->error(), std::nullopt);
        QCOMPARE(sheet.list()->count(), 1);
        QCOMPARE(rowText(sheet.list(), 0, "snapshotTitle"), QStringLiteral("Snapshot"));
        // The new snapshot is selected in the list too.
        QCOMPARE(sheet.list()->selectedItems().size(), 1);
        QCOMPARE(sheet.list()->selectedItems().first()->data(Qt::UserRole).toUuid(), *model_->selected());
        QVERIFY(sheet.openButton()->isEnabled());

        // The keys go into an empty field, so the name is exactly this text.
        QTest::keyClicks(sheet.nameField(), QStringLiteral("Before import"));
        QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
        QTRY_VERIFY(!model_->busy());
        QCOMPARE(sheet.list()->count(), 2);
        // The newest row is on top. A label the user typed is shown isolated, unlike the built-in
        // "Snapshot" title above.
        QCOMPARE(rowText(sheet.list(), 0, "snapshotTitle"), isolatedPluginText(QStringLiteral("Before import")));
        // The name stays in the field after the capture, so another click would use it again.
        QCOMPARE(sheet.nameField()->text(), QStringLiteral("Before import"));
        QCOMPARE(sheet.statusLabel()->text(), QStringLiteral("Snapshot created"));
        // The second snapshot is what turns Compare on.
        QVERIFY(sheet.compareButton()->isEnabled());
        test::saveScreenshot(&sheet, QStringLiteral("snapshot-sheet.png"), true);
    }

    // Return in the name field captures under that name, or does nothing while "Create Snapshot"
    // is off; it never closes the sheet. Return elsewhere is still "Done".
    void returnInTheNameFieldCreatesInsteadOfClosing() {
        workspace_->snapshots().setShown(true);
        // Built by hand instead of through loadedSheet(), because the first half needs a model
        // that has loaded nothing.
        SnapshotView sheet(workspace_->snapshotWindow(), *model_);
        sheet.open();
        QTRY_VERIFY(sheet.isVisible());
        QTest::keyClicks(sheet.nameField(), QStringLiteral("Before import"));

        // Nothing loaded yet, so nothing to estimate: "Create Snapshot" is off, "Done" is not.
        QVERIFY(!sheet.createButton()->isEnabled());
        QVERIFY(sheet.doneButton()->isEnabled());
        QTest::keyClick(sheet.nameField(), Qt::Key_Return);
        // The keypad's Enter is a key of its own in Qt, so it is tested beside Return.
        QTest::keyClick(sheet.nameField(), Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(sheet.isVisible());
        QVERIFY(workspace_->snapshots().shown());
        // Neither key may start a capture while Create is off, nor fall through to Done, which is
        // enabled at this point.
        QVERIFY(!model_->busy());

        model_->load(source_);
        QTRY_VERIFY(model_->canCreate());
        // The typed name is still in the field, so Return alone must capture under it.
        QTest::keyClick(sheet.nameField(), Qt::Key_Return);
        QVERIFY(model_->busy());
        QTRY_VERIFY(!model_->busy());
        QCOMPARE(model_->error(), std::nullopt);
        QVERIFY(sheet.isVisible());
        QVERIFY(workspace_->snapshots().shown());
        QCOMPARE(sheet.list()->count(), 1);
        QCOMPARE(rowText(sheet.list(), 0, "snapshotTitle"), isolatedPluginText(QStringLiteral("Before import")));
        QCOMPARE(sheet.nameField()->text(), QStringLiteral("Before import"));
        test::saveScreenshots(&sheet, QStringLiteral("snapshot-sheet-return-created.png"));

        // With the focus on the list, Return acts as Done: it hides the sheet, lowers the
        // workspace flag and makes the model let go of its source.
        QTest::keyClick(sheet.list(), Qt::Key_Return);
        QVERIFY(!sheet.isVisible());
        QVERIFY(!workspace_->snapshots().shown());
        QCOMPARE(model_->source(), std::nullopt);
    }

    void theSelectedRowsTextStandsOnTheSelection() {
        capture(QStringLiteral("Older"));
        capture(QStringLiteral("Newer"));
        // The appearance is shared by the whole program, so the choice in force is kept here and
        // put back after the loop.
        const Appearance::Choice chosen = Appearance::current();
        for (const Appearance::Choice look : {Appearance::Choice::light, Appearance::Choice::dark}) {
            Appearance::set(look);
            // Each look gets a new sheet made after the switch, and it is destroyed at the end of
            // the pass.
            std::unique_ptr<SnapshotView> view = loadedSheet();
            QListWidget* list = view->list();
            list->setCurrentRow(1);
            for (int row = 0; row < list->count(); ++row) {
                const bool selected = row == 1;
                // Row 1 is selected and lies on the highlight colour; row 0 lies on the list's
                // base colour. Each label is measured against the background it really has.
                const QColor background = list->palette().color(selected ? QPalette::Highlight : QPalette::Base);
                for (QLabel* label : list->itemWidget(list->item(row))->findChildren<QLabel*>()) {
                    // foregroundRole() names the palette entry the label draws with, so a label
                    // that keeps its usual colour on a selected row is caught.
                    const QColor ink = label->palette().color(label->foregroundRole());
                    QVERIFY2(test::contrast(ink, background) >= 4.5,
                             qPrintable(label->objectName() + (selected ? QStringLiteral(" selected") : QString())));
                }
            }
            if (look == Appearance::Choice::dark)
                test::saveScreenshots(view.get(), QStringLiteral("snapshot-sheet-selected-row.png"));
        }
        Appearance::set(chosen);
    }

    void renameAndDeleteActOnlyThroughTheirPrompts() {
        const Snapshot older = capture(QStringLiteral("Older"));
        const Snapshot newer = capture(QStringLiteral("Newer"));
        std::unique_ptr<SnapshotView> view = loadedSheet();
        SnapshotView& sheet = *view;
        model_->setSelected(older.id);
        // The newest comes first, so the older snapshot is row 1; selecting it in the model moves
        // the list's current row as well.
        QCOMPARE(sheet.list()->currentRow(), 1);

        // Rename: the field starts at the label; Cancel changes nothing, Save renames.
        for (const bool save : {false, true}) {
            QTest::mouseClick(sheet.renameButton(), Qt::LeftButton);
            // The click returns with the prompt still open, so the prompt does not block and can
            // be worked from here.
            QDialog* prompt = sheet.renamePrompt();
            QVERIFY(prompt);
            QCOMPARE(prompt->windowTitle(), QStringLiteral("Rename Snapshot"));
            QCOMPARE(sheet.renameField()->text(), QStringLiteral("Older"));
            sheet.renameField()->setText(QStringLiteral("Renamed"));
            QTest::mouseClick(buttonTitled(prompt, save ? QStringLiteral("Save") : QStringLiteral("Cancel")),
                              Qt::LeftButton);
            // The prompt may go away only after the event loop has run, hence the wait before the
            // next pass looks for a new one.
            QTRY_VERIFY(!sheet.renamePrompt());
            QTRY_VERIFY(!model_->busy());
            // Renaming does not move the row: it is still row 1 in both passes.
            QCOMPARE(rowText(sheet.list(), 1, "snapshotTitle"),
                     isolatedPluginText(save ? QStringLiteral("Renamed") : QStringLiteral("Older")));
        }

        // Delete: Cancel keeps the row, "Delete" removes it and leaves nothing selected.
        for (const bool confirm : {false, true}) {
            QTest::mouseClick(sheet.deleteButton(), Qt::LeftButton);
            QMessageBox* alert = sheet.deleteConfirmation();
            QVERIFY(alert);
            QCOMPARE(alert->text(), QStringLiteral("Delete this snapshot?"));
            QCOMPARE(alert->informativeText(),
                     QStringLiteral("This removes the saved copy permanently. Your source database is not changed."));
            QAbstractButton* remove = buttonTitled(alert, QStringLiteral("Delete"));
            // The destructive role marks Delete as the button that loses data.
            QCOMPARE(alert->buttonRole(remove), QMessageBox::DestructiveRole);
            QTest::mouseClick(confirm ? remove : buttonTitled(alert, QStringLiteral("Cancel")), Qt::LeftButton);
            QTRY_VERIFY(!sheet.deleteConfirmation());
            QTRY_VERIFY(!model_->busy());
            // Two rows remain after Cancel and one after Delete.
            QCOMPARE(sheet.list()->count(), confirm ? 1 : 2);
        }
        QCOMPARE(model_->error(), std::nullopt);
        QCOMPARE(sheet.list()->item(0)->data(Qt::UserRole).toUuid(), newer.id);
        // The selection is not passed on to the remaining row, so the buttons that act on a
        // selection turn off; Compare turns off because one snapshot is left.
        QVERIFY(sheet.list()->selectedItems().isEmpty());
        QVERIFY(!sheet.openButton()->isEnabled());
        QVERIFY(!sheet.renameButton()->isEnabled());
        QVERIFY(!sheet.deleteButton()->isEnabled());
        QVERIFY(!sheet.compareButton()->isEnabled());
    }

    // Compare… opens the comparison with the newest snapshot as After and the next as Before,
    // whichever row is selected, and captures nothing.
    void compareOpensTheComparisonAndOpenHandsTheLeaseToTheWindow() {
        const Snapshot older = capture(QStringLiteral("Older"));
        const Snapshot middle = capture(QStringLiteral("Middle"));
        const Snapshot newer = capture(QStringLiteral("Newer"));
        std::unique_ptr<SnapshotView> view = loadedSheet();
        SnapshotView& sheet = *view;

        // The pickers store the snapshot id as text, so it is parsed back into a QUuid before
        // comparing.
        const auto picked = [](QComboBox* picker) { return QUuid::fromString(picker->currentData().toString()); };
        // Row -1 clears the current row, 1 is the middle snapshot and 2 the oldest. The pair must
        // be newer and middle each time.
        for (const int row : {-1, 1, 2}) {
            sheet.list()->setCurrentRow(row);
            QTest::mouseClick(sheet.compareButton(), Qt::LeftButton);
            // QPointer turns null when the dialog is deleted, which is what the wait at the end of
            // the pass looks for.
            QPointer<ComparisonView> comparison = sheet.comparisonSheet();
            QVERIFY2(comparison, qPrintable(QString::number(row)));
            QTRY_VERIFY(comparison->isVisible());
            QCOMPARE(picked(comparison->afterPicker()), newer.id);
            QCOMPARE(picked(comparison->beforePicker()), middle.id);
            QCOMPARE(comparison->model().after(), std::optional<QUuid>(newer.id));
            QCOMPARE(comparison->model().before(), std::optional<QUuid>(middle.id));
            // Opening a comparison starts no work in the snapshot model, and the three rows stay
            // three.
            QVERIFY(!model_->busy());
            QCOMPARE(model_->snapshots().size(), 3);
            comparison->reject();
            QTRY_VERIFY(!comparison);
        }
        // Asks the store as well, in case a capture was made without the model listing it.
        QCOMPARE(finishedResult(service_->history(source_)).size(), 3);

        std::shared_ptr<SnapshotLease> opened;
        // Stands in for the window's own handling of an opened snapshot and keeps the lease, so
        // the test can see which snapshot was handed over.
        workspace_->openSnapshot = [&opened](std::shared_ptr<SnapshotLease> lease) { opened = std::move(lease); };
        // Row 2 is the oldest of three, so the lease must be for `older` and not for the newest,
        // which Compare prefers.
        sheet.list()->setCurrentRow(2);
        QTest::mouseClick(sheet.openButton(), Qt::LeftButton);
        QTRY_VERIFY(opened);
        QCOMPARE(opened->snapshot().id, older.id);
        // Handing over the lease also ends the sheet: the flag is lowered and the window hidden.
        QVERIFY(!workspace_->snapshots().shown());
        QVERIFY(!sheet.isVisible());
    }

    void doneClosesTheModelAndClearsTheFlag() {
        std::unique_ptr<SnapshotView> view = loadedSheet();
        QVERIFY(model_->source().has_value());
        QTest::mouseClick(view->doneButton(), Qt::LeftButton);
        // Done makes the model drop its source during the click itself, so no wait is needed
        // before these checks.
        QCOMPARE(model_->source(), std::nullopt);
        QVERIFY(!workspace_->snapshots().shown());
        QVERIFY(!view->isVisible());
    }
};

ORVIK_QTEST_MAIN(TestSnapshotView)

#include "tst_snapshotview.moc"
