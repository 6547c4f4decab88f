/*
 * Drives the comparison sheet and the SQL patch sheet through their own buttons, lists and
 * pickers, against snapshots of a real SQLite file. The snapshot pair and the service are made
 * once and shared, while the tests build their own views on top of them. Comparing, loading rows
 * and building a patch finish in the event loop, so a test waits with the QTRY macros before it
 * reads lists or labels. A comparison is refused while an earlier one in the process still holds
 * its result, so a test that ran one has to release it, by finish() or by destroying the view,
 * before the next begins.
 */
#include "Orvik/Snapshots/ComparisonModel.h"
#include "Orvik/Snapshots/ComparisonView.h"
#include "Orvik/Snapshots/SQLPatchView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace orvik;

namespace {

// "items" gains 3 rows, changes 2 and loses 1; "bulk" gains 120 rows (two pages); "extra" is new.
const char* const beforeScript =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
    "INSERT INTO items SELECT i, 'v' || i FROM n;"
    "CREATE TABLE bulk(id INTEGER PRIMARY KEY, v TEXT);";
// Runs on the same file as the script above, so the two snapshots differ by exactly these
// statements. The totals checked later follow from it: 3 + 120 = 123 inserted, 2 updated, 1
// deleted, and "extra" is created without rows, so it adds nothing to them.
const char* const afterScript =
    "INSERT INTO items VALUES (21, 'new a'), (22, 'new b'), (23, 'new c');"
    "UPDATE items SET v = 'changed' WHERE id IN (4, 5);"
    "DELETE FROM items WHERE id = 9;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
    "INSERT INTO bulk SELECT i, 'b' || i FROM n;"
    "CREATE TABLE extra(id INTEGER PRIMARY KEY);";

// Takes the future by value so that the temporary a service call returns can be passed straight in
// and moved on.
template <class T>
T await(QFuture<T> future) {
    return finishedResult(std::move(future));
}

// Expected texts are built with the locale and time zone of the machine running the test, so the
// comparisons hold wherever it runs.
QString shortDate(const QDateTime& time) { return QLocale().toString(time.toLocalTime(), QLocale::ShortFormat); }

// Writes a picture only on request; a folder that cannot be made or a failed save is ignored and
// does not fail the test.
void screenshot(QWidget* widget, const QString& name) {
    const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // Children added to a shown widget appear on the next pass of the event loop; this only lets
    // the picture settle, nothing is checked after it.
    QTest::qWait(50);
    widget->grab().save(QDir(folder).filePath(name));
}

// A file that cannot be opened yields a marker instead of an empty array, so a missing file never
// passes for one that was written empty.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

// Qt Test runs the private slots as tests and calls initTestCase() once before them; a slot ending
// in _data supplies the rows for the slot of the same name. The private helpers use QVERIFY too,
// which on failure returns from the helper only: the failure is recorded, but the calling test
// goes on with its next line.
class ComparisonViewTest : public QObject {
    Q_OBJECT

private:
    // Declared first and therefore destroyed last: the service and the snapshots go before the
    // folder with their files is removed.
    QTemporaryDir folder_;
    std::shared_ptr<SnapshotService> service_;
    // Newest first, as the snapshot sheet lists them; the older one has no label.
    QList<Snapshot> snapshots_;

    // Closes the sheet and waits until its engine let go of the result, so the next comparison
    // of this process is not refused.
    void finish(ComparisonView& view) {
        view.doneButton()->click();
        QVERIFY(!view.isVisible());
        // The expression is evaluated anew on each attempt, so the engine is asked again until it
        // reports no result folder.
        QTRY_VERIFY(await(view.model().engine().resultFolder()).isEmpty());
    }

    // Presses Compare and returns once the comparison has completed and the rows of the table
    // shown first are loaded, so callers can read the row list straight away.
    void compareToEnd(ComparisonView& view) {
        view.compareButton()->click();
        // Checked without waiting: the click itself has to mark the model busy, otherwise the wait
        // for "not busy" below would succeed before anything had started.
        QVERIFY(view.model().busy());
        QVERIFY(view.cancelButton()->isVisible());
        QTRY_VERIFY(!view.model().busy());
        // On failure the message carries the model's error, or its status line when there is no
        // error.
        QVERIFY2(view.model().completed(), qPrintable(view.model().error().value_or(view.model().status())));
        // Loading the rows of a table is a state of its own that can outlast the comparison, so it
        // needs a second wait.
        QTRY_VERIFY(!view.model().loading());
    }

    // Finds the table by the id kept in the item's user role, so tests do not depend on the order
    // of the list. An unknown id leaves the current row as it was, and the comparison after the
    // loop then reports the table that is really selected.
    void selectTable(ComparisonView& view, const QString& id) {
        for (int index = 0; index < view.tableList()->count(); ++index)
            if (view.tableList()->item(index)->data(Qt::UserRole).toString() == id)
                view.tableList()->setCurrentRow(index);
        QCOMPARE(view.model().selectedTable(), id);
        QTRY_VERIFY(!view.model().loading());
    }

private Q_SLOTS:
    // Builds the shared pair. The order matters: first script, older snapshot, second script on
    // the same file, newer snapshot.
    void initTestCase() {
        QVERIFY(folder_.isValid());
        const QString root = folder_.filePath(QStringLiteral("store"));
        QVERIFY(QDir().mkpath(root));
        // Folders made by mkpath get default permissions, so the store is narrowed to its owner in
        // a step of its own, before the service is created on it.
        QVERIFY(QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        service_ = std::make_shared<SnapshotService>(root);
        const QString source = folder_.filePath(QStringLiteral("source.sqlite"));
        QVERIFY(test::runScript(source, beforeScript));
        // Waiting here keeps the rows of the second script out of the older snapshot.
        const Snapshot older = await(service_->create(source, std::nullopt));
        QVERIFY(test::runScript(source, afterScript));
        const Snapshot newer = await(service_->create(source, QStringLiteral("after")));
        snapshots_ = {newer, older};
    }

    void summaryLines_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("updated");
        QTest::addColumn<int>("deleted");
        QTest::addColumn<QString>("expected");
        // A counter of zero is still printed once another one is not: 3, 0 and 12 give "+3  ~0
        // −12". The minus is U+2212, not a hyphen.
        QTest::newRow("changes") << "Compared" << 3 << 0 << 12 << QStringLiteral("+3  ~0  \u221212");
        QTest::newRow("none") << "Compared" << 0 << 0 << 0 << QStringLiteral("No row changes");
        // With the status "Added" the line names the kind and the status, although the counters
        // are the same zeros as in the row above.
        QTest::newRow("added table") << "Added" << 0 << 0 << 0 << QStringLiteral("table · Added");
    }
    void summaryLines() {
        QFETCH(QString, status);
        QFETCH(int, inserted);
        QFETCH(int, updated);
        QFETCH(int, deleted);
        QFETCH(QString, expected);
        // The members are filled by position, so the three counters must stay in the order
        // inserted, updated, deleted.
        TableDifference table{QStringLiteral("t"), QStringLiteral("table"), status, QString(), inserted, updated,
                              deleted, std::nullopt, std::nullopt};
        QCOMPARE(ComparisonView::summary(table), expected);
    }

    void pickersListSnapshotsByTitle() {
        ComparisonView view(snapshots_, service_, std::nullopt);
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("Compare Snapshots"));
        QVERIFY(!view.sinceLabel());
        QCOMPARE(view.beforePicker()->count(), 2);
        const Snapshot& unlabelled = snapshots_[1];
        // Without a prepared pair the older snapshot is preselected as "before" and the newer as
        // "after". A missing label is replaced by "Snapshot"; the name stands between the Unicode
        // isolate marks U+2068 and U+2069, which keep right-to-left text in it from reordering the
        // date and the four id digits behind it.
        QCOMPARE(view.beforePicker()->currentText(),
                 QStringLiteral("\u2068Snapshot\u2069 · ") + shortDate(unlabelled.timestamp) + QStringLiteral(" · ") +
                     unlabelled.id.toString(QUuid::WithoutBraces).left(4));
        QVERIFY(view.afterPicker()->currentText().startsWith(QStringLiteral("\u2068after\u2069 · ")));
    }

    // When Compare can be pressed.
    void compareEnabled_data() {
        QTest::addColumn<int>("listed");
        QTest::addColumn<int>("pickBefore"); // -1: leave the preselection
        QTest::addColumn<bool>("enabled");
        QTest::newRow("two snapshots") << 2 << -1 << true;
        // Index 0 is the newest snapshot, which the "after" picker already holds, so both sides
        // become the same.
        QTest::newRow("same snapshot twice") << 2 << 0 << false;
        QTest::newRow("one snapshot") << 1 << -1 << true;
    }
    void compareEnabled() {
        QFETCH(int, listed);
        QFETCH(int, pickBefore);
        QFETCH(bool, enabled);
        // The list is newest first, so a length of 1 keeps only the newer snapshot.
        ComparisonView view(snapshots_.mid(0, listed), service_, std::nullopt);
        view.show();
        if (pickBefore >= 0) {
            view.beforePicker()->setCurrentIndex(pickBefore);
            // The picker has to reach the model at once, and the status has to ask for a new press
            // of Compare.
            QCOMPARE(view.model().before(), snapshots_[pickBefore].id);
            QCOMPARE(view.model().status(), QStringLiteral("Choose Compare to compare the selected snapshots."));
        }
        QCOMPARE(view.compareButton()->isEnabled(), enabled);
        // In the row with two different snapshots this does start a comparison, which the cancel
        // below ends before the sheet is closed; on a disabled button click() has no effect.
        view.compareButton()->click(); // one snapshot: starts nothing
        if (listed < 2)
            QVERIFY(!view.model().busy());
        view.model().cancel();
        finish(view);
    }

    // Paging, ticking rows, the patch sheet and how the sheet ends.
    void ticksPreviewAndPaging() {
        ComparisonView view(snapshots_, service_, std::nullopt);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.placeholderLabel()->text(), QStringLiteral("Choose two snapshots and compare."));
        QVERIFY(!view.previewButton()->isEnabled());
        compareToEnd(view);
        QVERIFY(!view.cancelButton()->isVisible());
        // The tables counted are "items" and "bulk". "extra" appears only in the coverage line
        // below, both as the one table not compared by rows and as the one schema change.
        QCOMPARE(view.totalsLabel()->text(),
                 QStringLiteral("2 tables with row changes · 123 inserted · 2 updated · 1 deleted"));
        QCOMPARE(view.coverageLabel()->text(),
                 QStringLiteral("Row totals cover 2 compared tables only. 1 tables not row-compared · 1 schema "
                                "changes."));

        // An added table shows its definition instead of rows.
        selectTable(view, QStringLiteral("table:extra"));
        QCOMPARE(view.detailPane(), view.otherPane());
        QVERIFY(view.otherTexts().contains(QStringLiteral("Added")));
        screenshot(&view, QStringLiteral("comparison-added-table.png"));

        // Two pages of inserted rows.
        selectTable(view, QStringLiteral("table:bulk"));
        QCOMPARE(view.detailPane(), view.comparedPane());
        // A page holds 100 rows, so the 120 rows of "bulk" split into 100 and 20; the differing
        // counts also show when the second page has replaced the first.
        QCOMPARE(view.rowList()->count(), 100);
        QCOMPARE(view.pageLabel()->text(), QStringLiteral("Page 1"));
        QVERIFY(!view.previousButton()->isEnabled());
        QVERIFY(view.nextButton()->isEnabled());
        view.nextButton()->click();
        QTRY_COMPARE(view.rowList()->count(), 20);
        QCOMPARE(view.pageLabel()->text(), QStringLiteral("Page 2"));
        QVERIFY(view.previousButton()->isEnabled());
        QVERIFY(!view.nextButton()->isEnabled());

        selectTable(view, QStringLiteral("table:items"));
        // 3 inserted, 2 updated and 1 deleted row fit on one page, so neither paging button is
        // enabled.
        QCOMPARE(view.rowList()->count(), 6);
        QVERIFY(!view.previousButton()->isEnabled());
        QVERIFY(!view.nextButton()->isEnabled());
        // The first text of the pane is the explanation of the table, the second the prompt shown
        // while no row is selected.
        QCOMPARE(view.valueTexts().value(1), QStringLiteral("Select a changed row to inspect its values."));
        QVERIFY(!view.previewButton()->isEnabled());
        QCheckBox* first = view.rowCheckBox(0);
        QVERIFY(first);
        QCOMPARE(first->toolTip(), QStringLiteral("Include this change in SQL patch"));
        first->click();
        QVERIFY(view.previewButton()->isEnabled());
        // Has to be one of the two rows set to 'changed'; selecting the same row below proves it
        // by its values.
        view.rowCheckBox(3)->click(); // an updated row
        QCOMPARE(view.selectedCountLabel()->text(), QStringLiteral("2 selected"));
        QCOMPARE(view.model().patchRowIDs().size(), 2);

        // Selecting a row for its values is separate from ticking it for the patch. The cells
        // arrive later, hence the waits.
        view.rowList()->setCurrentRow(3);
        QTRY_VERIFY(!view.model().cells().isEmpty());
        QTRY_VERIFY(view.valueTexts().contains(QStringLiteral("\u2068v\u2069 · Changed")));
        QVERIFY(view.valueTexts().contains(QStringLiteral("After: TEXT \"changed\"")));
        screenshot(&view, QStringLiteral("comparison-sheet.png"));

        // Index 1 is the backward direction, as the title "After → Before" of the patch sheet
        // confirms.
        view.directionPicker()->setCurrentIndex(1);
        view.previewButton()->click();
        QTRY_VERIFY(view.patchView());
        SQLPatchView* sheet = view.patchView();
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QCOMPARE(sheet->titleLabel()->text(), QStringLiteral("SQL Patch · After → Before"));
        QCOMPARE(sheet->patch().rowCount, 2);
        QCOMPARE(sheet->textView()->toPlainText(), view.model().patch()->sql);
        QVERIFY(sheet->countLabel()->text().startsWith(QStringLiteral("2 selected row changes. Export only;")));
        screenshot(sheet, QStringLiteral("patch-sheet.png"));
        // The model drops its patch at once, but the sheet itself goes only on a later pass of the
        // event loop. The local pointer must not be used from here on.
        sheet->closeButton()->click();
        QVERIFY(!view.model().patch());
        QTRY_VERIFY(!view.patchView());
        QCOMPARE(view.model().patchRowIDs().size(), 2); // the marks stay

        finish(view);
        // Closing also discards a finished comparison, so the status no longer speaks of a
        // complete result.
        QCOMPARE(view.model().status(), QStringLiteral("Cancelled — no complete result"));
    }

    // The values of a row belong to its table: choosing another table, or going back to the
    // first, leaves nothing of them on the pane.
    void switchingTablesClearsTheSelectedRowsValues() {
        ComparisonView view(snapshots_, service_, std::nullopt);
        view.resize(920, 720);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        compareToEnd(view);
        // Evaluated after each switch, because the explanation belongs to the table selected at
        // that moment. A table must be selected, as the optional is read without a check.
        const auto emptyPane = [&view] {
            const std::optional<TableDifference> table = view.model().table();
            return QStringList{table->explanation, QStringLiteral("Select a changed row to inspect its values.")};
        };
        // Two ways of leaving a row: straight to another table that has rows, and by way of
        // "extra", whose pane shows no rows, back to the table the row came from.
        for (const QString& next : {QStringLiteral("table:bulk"), QStringLiteral("table:extra")}) {
            selectTable(view, QStringLiteral("table:items"));
            view.rowList()->setCurrentRow(3);
            QTRY_VERIFY(view.valueTexts().contains(QStringLiteral("\u2068v\u2069 · Changed")));
            selectTable(view, next);
            if (next == QStringLiteral("table:extra")) {
                QCOMPARE(view.detailPane(), view.otherPane());
                selectTable(view, QStringLiteral("table:items"));
            }
            QCOMPARE(view.detailPane(), view.comparedPane());
            QVERIFY(view.model().cells().isEmpty());
            QCOMPARE(view.valueTexts(), emptyPane());
            // Every label left on the pane is one of those texts: none of the old row hides
            // behind them.
            QCOMPARE(view.valuesPane()->findChildren<QLabel*>().size(), emptyPane().size());
        }
        test::saveScreenshots(&view, QStringLiteral("comparison-table-switched.png"));
        finish(view);
    }

    // With a prepared pair the comparison starts once the sheet is shown; Escape closes the model.
    void preparedPairStartsByItself() {
        // The baseline comes first, so the indexes run against the newest-first list: 1 is the
        // older snapshot, 0 the newer.
        PreparedSnapshotComparison pair{await(service_->open(snapshots_[1])), await(service_->open(snapshots_[0]))};
        ComparisonView view(snapshots_, service_, pair);
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("What Changed?"));
        QVERIFY(!view.pickerRow());
        QCOMPARE(view.sinceLabel()->text(), QStringLiteral("Since baseline ") + shortDate(snapshots_[1].timestamp));
        QCOMPARE(view.capturedLabel()->text(),
                 QStringLiteral("Compared with capture from ") + shortDate(snapshots_[0].timestamp));
        // Building the view must not start anything; the first show does, and the model is busy
        // before show() returns.
        QVERIFY(!view.model().busy());
        view.show();
        QVERIFY(view.model().busy());
        QTRY_VERIFY(!view.model().busy());
        QVERIFY2(view.model().completed(), qPrintable(view.model().error().value_or(QString())));
        QCOMPARE(view.tableList()->count(), view.model().tables().size());
        QVERIFY(view.tableList()->currentItem());
        view.hide();
        view.show(); // shown again: no second comparison
        QVERIFY(!view.model().busy());

        QTest::keyClick(&view, Qt::Key_Escape);
        QVERIFY(!view.isVisible());
        QVERIFY(!view.model().completed());
        // The same wait as in finish(), repeated here because this sheet is closed by Escape and
        // not by its Done button.
        QTRY_VERIFY(await(view.model().engine().resultFolder()).isEmpty());
    }

    // A table the engine refuses to patch as a whole (here: the database has a trigger) keeps
    // "Preview SQL Patch…" off once the sheet has said so, whatever rows are ticked, also after
    // another table was shown in between.
    void aTableThatCannotBePatchedTurnsThePreviewOff() {
        const QString source = folder_.filePath(QStringLiteral("triggered.sqlite"));
        QVERIFY(test::runScript(source, "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
                                        "CREATE TABLE log(n INTEGER PRIMARY KEY, at);"
                                        "CREATE TRIGGER noted AFTER UPDATE ON t BEGIN INSERT INTO log(at) VALUES (1); END;"
                                        "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');"));
        const Snapshot older = await(service_->create(source, std::nullopt));
        // Updates rows 1 and 2, and the trigger fires for both, so "t" gets two updated rows and
        // "log" two inserted ones. The INSERT above fires nothing, as the trigger reacts to
        // updates only.
        QVERIFY(test::runScript(source, "UPDATE t SET v = v || '!' WHERE id < 3;"));
        const Snapshot newer = await(service_->create(source, std::nullopt));
        ComparisonView view({newer, older}, service_, std::nullopt);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        compareToEnd(view);

        selectTable(view, QStringLiteral("table:t"));
        QCOMPARE(view.rowList()->count(), 2);
        view.rowCheckBox(0)->click();
        // The refusal is known only after a patch was asked for, so the first tick still enables
        // the button.
        QVERIFY(view.previewButton()->isEnabled());
        view.previewButton()->click();
        QTRY_VERIFY(!view.model().busy());
        const QString refusal = QString::fromUtf8(ReviewedTable::triggersRefusal);
        QCOMPARE(view.model().error(), std::optional<QString>(refusal));
        QVERIFY(!view.previewButton()->isEnabled());
        view.rowCheckBox(1)->click();
        QVERIFY(!view.previewButton()->isEnabled());
        test::saveScreenshots(&view, QStringLiteral("comparison-patch-refused.png"));

        // The refusal is kept per table: "log" shows no error and can be ticked for a preview, and
        // coming back to "t" brings the refusal up again.
        selectTable(view, QStringLiteral("table:log"));
        QCOMPARE(view.model().error(), std::nullopt);
        view.rowCheckBox(0)->click();
        QVERIFY(view.previewButton()->isEnabled());
        selectTable(view, QStringLiteral("table:t"));
        QCOMPARE(view.model().error(), std::optional<QString>(refusal));
        // Whether the earlier ticks were kept or dropped, one row is ticked after this click: row
        // 1 in the first case, row 0 in the second. The button is therefore off because of the
        // refusal, not for want of a selection.
        view.rowCheckBox(0)->click();
        QVERIFY(!view.previewButton()->isEnabled());
        finish(view);
    }

    // A sheet may go while its comparison runs, with a row ticked and the patch sheet open.
    void destroyedWhileWorking() {
        // Held by pointer so that the test decides when the view dies: first with its patch sheet
        // open, then in the middle of a comparison.
        auto view = std::make_unique<ComparisonView>(snapshots_, service_, std::nullopt);
        view->show();
        compareToEnd(*view);
        view->rowCheckBox(0)->click();
        view->previewButton()->click();
        QTRY_VERIFY(view->patchView());
        view.reset();
        view = std::make_unique<ComparisonView>(snapshots_, service_, std::nullopt);
        view->show();
        view->compareButton()->click();
        QVERIFY(view->model().busy());
        view.reset();
        // The engine of the discarded sheet is gone: a new comparison is not refused.
        ComparisonView next(snapshots_, service_, std::nullopt);
        next.show();
        compareToEnd(next);
        finish(next);
    }

    // How a save ends, by the chosen name.
    void savePatch_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("status");
        QTest::newRow("not .sql") << "x.txt" << false << QStringLiteral("Choose a new .sql file.");
        // Only the beginning is given, because the reason that follows can differ between systems;
        // the test checks the ending separately.
        QTest::newRow("existing file") << "taken.sql" << true << QStringLiteral("Could not save: ");
        QTest::newRow("capital extension")
            << "x.SQL" << false << QStringLiteral("Patch saved. Snapshot and source databases were not modified.");
    }
    void savePatch() {
        QFETCH(QString, name);
        QFETCH(bool, exists);
        QFETCH(QString, status);
        QTemporaryDir target;
        const QString path = target.filePath(name);
        if (exists) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("keep me");
        }
        // The é takes two bytes in UTF-8, so comparing the saved bytes also checks the encoding.
        const SQLPatch patch{QStringLiteral("-- é patch\nUPDATE t SET v = 1;\n"), 1, PatchDirection::forward};
        SQLPatchView sheet(patch);
        sheet.show();
        QVERIFY(sheet.status().isEmpty());
        // Goes past the file panel and hands over the path directly, as if it had been chosen
        // there.
        sheet.saveTo(path);
        QVERIFY(sheet.status().startsWith(status));
        // The patch sheet stays open after a success as well as after a refusal.
        QVERIFY(sheet.isVisible());
        if (exists) {
            QVERIFY(sheet.status().endsWith(QStringLiteral(". Choose a new file; existing files are never replaced.")));
            QCOMPARE(contents(path), QByteArray("keep me"));
        } else if (name.endsWith(QStringLiteral(".txt"))) {
            QVERIFY(!QFile::exists(path));
        } else {
            QCOMPARE(contents(path), patch.sql.toUtf8());
        }
    }

    void savePanelProposesName() {
        QTemporaryDir target;
        SQLPatchView sheet(SQLPatch{QStringLiteral("SELECT 1;\n"), 1, PatchDirection::forward});
        sheet.show();
        sheet.saveButton()->click();
        QFileDialog* panel = sheet.savePanel();
        QVERIFY(panel);
        QVERIFY(panel->isVisible());
        // The panel does not ask about overwriting, since the sheet itself refuses an existing
        // file.
        QVERIFY(panel->testOption(QFileDialog::DontConfirmOverwrite));
        // The panel returns a full path; section -1 is the part behind the last slash.
        QCOMPARE(panel->selectedFiles().value(0).section(u'/', -1), QStringLiteral("orvik-patch.sql"));
        panel->setDirectory(target.path());
        panel->selectFile(QStringLiteral("orvik-patch.sql"));
        // accept() is protected in QFileDialog, so it is called by name through the slot that
        // QDialog declares.
        QVERIFY(QMetaObject::invokeMethod(panel, "accept"));
        QCOMPARE(sheet.status(), QStringLiteral("Patch saved. Snapshot and source databases were not modified."));
        QCOMPARE(contents(target.filePath(QStringLiteral("orvik-patch.sql"))), QByteArray("SELECT 1;\n"));
    }
};

ORVIK_QTEST_MAIN(ComparisonViewTest)
#include "tst_comparisonview.moc"
