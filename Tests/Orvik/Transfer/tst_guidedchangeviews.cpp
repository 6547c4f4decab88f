/*
 * Tests the two sheets that drive a guided change, one cleaning up a column and one reconciling a
 * table with a CSV file, by working their controls as a user would. Both sheets take the window's
 * GuidedChangeModel: a change of input moves its generation on, a preview fills its review, and a
 * confirmed save commits it. open() supplies the model over an unlocked window, and reconcile()
 * supplies a sheet whose CSV has been read. Reading, previewing and saving all finish through the
 * event loop, so a test waits for loading() or busy() to fall before it checks a result.
 */
#include "Orvik/Transfer/CSVReconcileView.h"
#include "Orvik/Transfer/ChangeReviewView.h"
#include "Orvik/Transfer/GuidedChangeModel.h"
#include "Orvik/Transfer/GuidedCleanupView.h"

#include "OrvikCore/Foundation/Settings.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Workspace/Workspace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace orvik;

namespace {

// The declared types matter: int(11) and REAL decide which conversion the reconcile sheet
// proposes. Two names carry a blank and 'Cy' does not, so a trim has one row to leave alone.
const char* const peopleScript =
    "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, age int(11), score REAL);"
    "INSERT INTO people VALUES (1, ' Ann', 30, 1.5), (2, 'Bob ', 40, 2.5), (3, 'Cy', 50, 3.5);";

} // namespace

// Each test has its own folder, file and window; the window is declared last so that it is
// destroyed before the folder.
class GuidedChangeViewsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
    std::unique_ptr<Workspace> workspace_;

    GuidedChangeModel& open() {
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        workspace_->open(path_);
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty()); }();
        workspace_->select(QStringLiteral("people"));
        // Waits for the schema but not for rows: the sheets are built from the table's columns,
        // and no test here picks rows in the grid.
        [&] { QTRY_VERIFY(workspace_->schema() && !workspace_->busy()); }();
        workspace_->toggleLock();
        [&] { QTRY_VERIFY(!workspace_->writing() && workspace_->unlocked()); }();
        GuidedChangeModel& model = workspace_->guidedChanges();
        model.workspace = workspace_->guidedChangeWindow();
        model.updateAccess();
        return model;
    }

    // The file is closed, and so flushed, when `file` goes out of scope on return, before a sheet
    // is given the path. The check sits in a lambda because the macro returns without a value.
    QString writeCSV(const QString& name, const QByteArray& bytes) {
        const QString path = dir_->filePath(name);
        QFile file(path);
        [&] { QVERIFY(file.open(QIODevice::WriteOnly)); }();
        file.write(bytes);
        return path;
    }

    // A reconcile sheet with `csv` read.
    std::unique_ptr<CSVReconcileView> reconcile(GuidedChangeModel& model, const QString& csv) {
        auto view = std::make_unique<CSVReconcileView>(model, *workspace_->schema());
        // setFile() only starts the reading. Headers and mapping are filled once loading() has
        // fallen, which is why callers can use them straight away.
        view->setFile(csv);
        [&] { QTRY_VERIFY(!view->loading()); }();
        return view;
    }

private Q_SLOTS:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        path_ = dir_->filePath(QStringLiteral("people.sqlite"));
        QVERIFY(test::runScript(path_, peopleScript));
    }

    void cleanup() {
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
        }
        workspace_.reset();
    }

    void cleanupSheetPreviewsAndSavesOnlyRealChanges() {
        GuidedChangeModel& model = open();
        GuidedCleanupView view(model, workspace_->schema()->columns);
        view.show();
        // Key columns are not offered; the first offered column is chosen.
        QCOMPARE(view.columnPicker()->count(), 3);
        QCOMPARE(view.column(), QStringLiteral("name"));
        QVERIFY(view.findField()->isHidden());
        // Operation 1 is one that needs a text to find, so its field appears; going back to 0 must
        // hide it again from the preview's inputs.
        view.operationPicker()->setCurrentIndex(1);
        QVERIFY(!view.findField()->isHidden());
        view.operationPicker()->setCurrentIndex(0);
        view.scopePicker()->setCurrentIndex(1); // the whole filtered result
        QVERIFY(!view.saveButton()->isEnabled());
        QTest::mouseClick(view.previewButton(), Qt::LeftButton);
        QVERIFY(model.busy());
        // While the preview runs the sheet cannot be finished with Done, and Cancel is offered
        // instead.
        QVERIFY(!view.doneButton()->isEnabled());
        QVERIFY(!view.cancelButton()->isHidden());
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.review(), qPrintable(model.error().value_or(QString())));
        // ' Ann' and 'Bob ' change and 'Cy' does not, so three rows in scope give two updates and
        // one unchanged.
        QCOMPARE(view.reviewView()->summaryLabel()->text(),
                 QStringLiteral("3 rows in scope \u00b7 0 insert \u00b7 2 update \u00b7 1 unchanged/skipped \u00b7 0 errors"));
        QVERIFY2(view.reviewView()->changesText().contains(QStringLiteral("After:  id: 1 | name: Ann |")),
                 qPrintable(view.reviewView()->changesText()));
        QVERIFY(view.saveButton()->isEnabled());
        test::saveScreenshot(&view, QStringLiteral("cleanup-review.png"));

        // Save asks first; "Cancel" does nothing.
        QTest::mouseClick(view.saveButton(), Qt::LeftButton);
        QVERIFY(view.confirmation());
        QCOMPARE(view.confirmation()->text(), QStringLiteral("Save exactly these reviewed changes?"));
        // Another press while the question is up asks nothing more.
        view.saveButton()->click();
        QCOMPARE(view.findChildren<QMessageBox*>().size(), 1);

        // "Empty text to NULL" finds nothing to change: nothing to save.
        view.confirmation()->reject();
        view.operationPicker()->setCurrentIndex(2);
        QVERIFY(!model.review());
        QTest::mouseClick(view.previewButton(), Qt::LeftButton);
        QTRY_VERIFY(!model.busy());
        QVERIFY(model.review());
        // A review with no changes is still a review, so Save has to look at changed() and not
        // just at whether a review exists.
        QCOMPARE(model.review()->changed(), 0);
        QVERIFY(!view.saveButton()->isEnabled());
    }

    void everyInputChangeInvalidates() {
        GuidedChangeModel& model = open();
        const QString csv = writeCSV(QStringLiteral("people.csv"), "id,name,age\n1,Ann,31\n");
        GuidedCleanupView cleanup(model, workspace_->schema()->columns);
        // Both sheets share one model, so a change in either must move the same generation on.
        std::unique_ptr<CSVReconcileView> sheet = reconcile(model, csv);
        QCOMPARE(sheet->headers().size(), 3);
        // Each step must really alter its control, since Qt's pickers, boxes and fields send no
        // change signal when given the value they already hold. Setting the mode to 0 counts
        // because a new sheet does not start there, and the NULL box is ticked before its field is
        // emptied.
        const std::function<void()> changes[] = {
            [&] { cleanup.scopePicker()->setCurrentIndex(1); },
            [&] { cleanup.columnPicker()->setCurrentIndex(1); },
            [&] { cleanup.operationPicker()->setCurrentIndex(1); },
            [&] { cleanup.findField()->setText(QStringLiteral("a")); },
            [&] { cleanup.replacementField()->setText(QStringLiteral("b")); },
            [&] { sheet->modePicker()->setCurrentIndex(0); },
            [&] { sheet->keyToggle()->setChecked(true); },
            [&] { sheet->nullToggle()->setChecked(true); },
            [&] { sheet->nullField()->setText(QString()); },
            [&] { sheet->destinationPicker(1)->setCurrentIndex(0); },
            [&] { sheet->conversionPicker(2)->setCurrentIndex(2); },
        };
        int index = 0;
        for (const auto& change : changes) {
            const std::uint64_t before = model.generation();
            change();
            // Asks for an increase and not for exactly one step, as a single change may invalidate
            // more than once. The index in the message tells which entry of the list failed.
            QVERIFY2(model.generation() > before, qPrintable(QString::number(index)));
            ++index;
        }
        // With the box ticked an emptied field is still a token, one that matches empty text, and
        // differs from having no token at all.
        QCOMPARE(sheet->nullToken(), std::optional<QString>(QString()));
        QCOMPARE(sheet->mapping().at(1).destination, QString());
        QCOMPARE(sheet->mapping().at(2).conversion, CSVConversion::real);
    }

    void reconcileSheetReadsHeadersAndDelimiters() {
        GuidedChangeModel& model = open();
        const QString csv = writeCSV(QStringLiteral("people.csv"), "id,name,age,score,other\n4,Dan,20,1,x\n");
        std::unique_ptr<CSVReconcileView> view = reconcile(model, csv);
        QCOMPARE(view->headers(), (QStringList{"id", "name", "age", "score", "other"}));
        // int(11) reads as an exact integer; REAL, TEXT and unmatched headers as text.
        const QList<CSVColumnMapping> expected{{"id", CSVConversion::integer},
                                               {"name", CSVConversion::text},
                                               {"age", CSVConversion::integer},
                                               {"score", CSVConversion::text},
                                               {"", CSVConversion::text}};
        QCOMPARE(view->mapping(), expected);
        // Headers and mapping are complete by now, so the unconfirmed key is what holds the
        // preview back.
        QVERIFY(!view->previewButton()->isEnabled()); // the key is not confirmed yet

        // The bytes are the character codes of the delimiters. Comma comes last because the sheet
        // starts with it: picking it first would change nothing, and ending on it lets the files
        // below be split correctly.
        const struct {
            const char* name;
            int byte;
        } delimiters[] = {{"Tab", 9}, {"Semicolon", 59}, {"Comma", 44}};
        for (const auto& entry : delimiters) {
            // Ticked again in every round, so that the check after the pick can see it being
            // cleared.
            view->keyToggle()->setChecked(true);
            view->delimiterPicker()->setCurrentText(QString::fromLatin1(entry.name));
            QCOMPARE(int(view->options().delimiter), entry.byte);
            // A new dialect is confirmed again and read again.
            QVERIFY(!view->keyToggle()->isChecked());
            QTRY_VERIFY(!view->loading());
        }

        // Duplicate names, or more than 64 columns, never fill the list, and the error line says why.
        QByteArray wide;
        // Builds c0 to c64, which is 65 names and so one more than the limit.
        for (int column = 0; column < 65; ++column)
            wide += (column ? "," : "") + QByteArray("c") + QByteArray::number(column);
        const QString files[] = {writeCSV(QStringLiteral("twice.csv"), "id,id\n1,2\n"),
                                 writeCSV(QStringLiteral("wide.csv"), wide + "\n")};
        for (const QString& file : files) {
            model.invalidate();
            view->setFile(file);
            QTRY_VERIFY(!view->loading());
            QVERIFY(view->headers().isEmpty());
            QVERIFY(view->mapping().isEmpty());
            QVERIFY(model.error() && !model.error()->isEmpty());
            QVERIFY(!view->previewButton()->isEnabled());
        }
    }

    void reconcileSheetPreviewsAndSaves() {
        GuidedChangeModel& model = open();
        const QString csv = writeCSV(QStringLiteral("people.csv"), "id,name,age\n1,Ann,31\n2,Bob ,40\n4,Dan,20\n");
        std::unique_ptr<CSVReconcileView> view = reconcile(model, csv);
        view->show();
        QCOMPARE(view->keyToggle()->text(), QStringLiteral("Match using declared primary key: id"));
        view->keyToggle()->setChecked(true);
        QVERIFY(view->previewButton()->isEnabled());
        QTest::mouseClick(view->previewButton(), Qt::LeftButton);
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.review(), qPrintable(model.error().value_or(QString())));
        // Id 4 is not in the table and is inserted; id 1 gets a new name and age and is updated.
        // Id 2 repeats the stored row, trailing blank included, so it counts as neither.
        QCOMPARE(model.review()->inserted, 1);
        QCOMPARE(model.review()->updated, 1);
        // An inserted row has no earlier values to show, so the review says so in their place.
        QVERIFY(view->reviewView()->changesText().contains(QStringLiteral("Before: Absent row")));
        QVERIFY(view->saveButton()->isEnabled());
        test::saveScreenshot(view.get(), QStringLiteral("reconcile-review.png"));

        QTest::mouseClick(view->saveButton(), Qt::LeftButton);
        QMessageBox* confirmation = view->confirmation();
        QVERIFY(confirmation);
        QCOMPARE(confirmation->text(), QStringLiteral("Apply this reviewed CSV?"));
        // Looks the button up by its label, which also checks that the question says a snapshot is
        // made first.
        QAbstractButton* save = nullptr;
        for (QAbstractButton* button : confirmation->buttons())
            if (button->text() == QStringLiteral("Create Snapshot and Save"))
                save = button;
        QVERIFY(save);
        save->click();
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        // One insert and one update make the two saved changes.
        QCOMPARE(model.status(), QStringLiteral("Saved 2 changes. Recovery copy is available in Snapshots."));
    }

    void profilesFollowTheTableDefinitionAndHeaderOrder() {
        GuidedChangeModel& model = open();
        std::unique_ptr<CSVReconcileView> view =
            reconcile(model, writeCSV(QStringLiteral("abc.csv"), "id,name,age\n1,a,2\n"));
        // The prefix "CSVMapping." is 11 characters long, and 64 characters follow it, which the
        // check below requires to have no capitals.
        QCOMPARE(view->profileKey().size(), 11 + 64);
        QVERIFY(view->profileKey().startsWith(QStringLiteral("CSVMapping.")));
        QCOMPARE(view->profileKey().mid(11), view->profileKey().mid(11).toLower());
        // Mode 1 is update only and destination 0 is Skip. Both differ from what a new sheet
        // proposes, so finding them in the second sheet proves that they were loaded.
        view->modePicker()->setCurrentIndex(1);
        view->destinationPicker(2)->setCurrentIndex(0);
        view->saveProfile();
        QCOMPARE(view->profileMessage(), QStringLiteral("Mapping saved for this schema and these headers."));
        QVERIFY(Settings::value(view->profileKey()).toByteArray().startsWith('{'));

        // Same definition and headers: loads, without a NULL token, leaving the key unconfirmed.
        std::unique_ptr<CSVReconcileView> again =
            reconcile(model, writeCSV(QStringLiteral("abc2.csv"), "id,name,age\n9,z,1\n"));
        // Puts a NULL token in place first, so that the checks below show loading clears it
        // instead of finding the defaults untouched.
        again->nullToggle()->setChecked(true);
        again->nullField()->setText(QStringLiteral("nil"));
        again->loadProfile();
        QCOMPARE(again->profileMessage(), QStringLiteral("Mapping loaded; review the primary key before previewing."));
        QCOMPARE(again->mode(), CSVReconcileMode::updateOnly);
        QCOMPARE(again->mapping().at(2).destination, QString());
        QCOMPARE(again->destinationPicker(2)->currentText(), QStringLiteral("Skip"));
        QVERIFY(!again->nullToggle()->isChecked());
        QCOMPARE(again->nullField()->text(), QStringLiteral("NULL"));
        QVERIFY(!again->keyToggle()->isChecked());

        // Another header order finds nothing.
        std::unique_ptr<CSVReconcileView> reordered =
            reconcile(model, writeCSV(QStringLiteral("acb.csv"), "id,age,name\n1,2,a\n"));
        reordered->loadProfile();
        QCOMPARE(reordered->profileMessage(), QStringLiteral("No mapping matches this schema and these headers."));
        // A failed lookup leaves the sheet as it was: still the starting mode, not the saved one.
        QCOMPARE(reordered->mode(), CSVReconcileMode::both);

        // A changed table definition finds nothing.
        const QString key = view->profileKey();
        QVERIFY(test::runScript(path_, "ALTER TABLE people ADD COLUMN note TEXT;"));
        workspace_->refresh();
        // The column is added on another connection, so the window learns of it only by
        // refreshing. The next sheet is built from the window's schema and must not get the old
        // four columns.
        QTRY_VERIFY(workspace_->schema() && workspace_->schema()->columns.size() == 5);
        std::unique_ptr<CSVReconcileView> altered =
            reconcile(model, writeCSV(QStringLiteral("abc3.csv"), "id,name,age\n1,a,2\n"));
        QVERIFY(altered->profileKey() != key);
        altered->loadProfile();
        QCOMPARE(altered->profileMessage(), QStringLiteral("No mapping matches this schema and these headers."));
    }

    void sheetsRefuseEscapeWhileBusy() {
        GuidedChangeModel& model = open();
        GuidedCleanupView cleanup(model, workspace_->schema()->columns);
        CSVReconcileView reconcile(model, *workspace_->schema());
        // The casts give both sheets the same pointer type, which a braced list in a range-based
        // for needs.
        for (QDialog* sheet : {static_cast<QDialog*>(&cleanup), static_cast<QDialog*>(&reconcile)}) {
            sheet->show();
            QTRY_VERIFY(sheet->isVisible());
            // Sets the flag by hand, so the sheet's refusal can be tested without a preview that
            // might end in the middle of it.
            model.setBusy(true);
            QTest::keyClick(sheet, Qt::Key_Escape);
            QVERIFY(sheet->isVisible());
            // Escape and close() reach a dialog by different ways, so both are tried; close()
            // returns false when the sheet refuses it.
            QVERIFY(!sheet->close());
            QVERIFY(sheet->isVisible());
            model.setBusy(false);
            QTest::keyClick(sheet, Qt::Key_Escape);
            QVERIFY(!sheet->isVisible());
        }
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so moc's output for it has to be included at
// the end, after the definition.
ORVIK_QTEST_MAIN(GuidedChangeViewsTest)
#include "tst_guidedchangeviews.moc"
