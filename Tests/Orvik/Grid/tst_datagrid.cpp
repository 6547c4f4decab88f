/*
 * Drives a data grid and its workspace through simulated clicks and keys, then checks both what
 * the grid shows and what the SQLite file holds. Each test calls open, which builds a new
 * database, workspace and window; cell reads the grid's model, while cellOf and itemCount query
 * the file. Loads, writes and reloads end some time after the call that starts them, so tests wait
 * for a condition before they compare. A window starts locked, and tests that edit call unlock
 * first. cleanup takes the grid and the workspace down again in that order.
 */
#include "Orvik/Grid/DataGrid.h"

#include "OrvikCore/Database/PastePlan.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "Orvik/Grid/DataGridModel.h"
#include "Orvik/Kit/SpreadsheetTable.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Workspace/Workspace.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryDir>

#include <memory>
#include <optional>

using namespace orvik;

namespace {

// Ids start at 10, so a row index cannot pass for an id: table row 1 is id 11, the row whose note
// is NULL.
const char* const itemsScript = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, note TEXT);"
                                "INSERT INTO items VALUES (10, 'a', 1, 'first'), (11, 'b', 2, NULL),"
                                " (12, 'c', 3, 'a longer note that does not fit into its column');";

// Row r holds id r + 1 and the name made from it, so row 3 is 'item 00004' and a loaded row can be
// checked from its index alone. The recursion stops at 20,000 rows, enough to leave the table
// unfinished after open.
const char* const bigScript =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, note TEXT);"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
    "INSERT INTO items SELECT x, printf('item %05d', x), x % 7, NULL FROM n;";

// The first column of the first row of a query, read from the file the window may still be
// writing.
SQLiteValue readValue(const QString& path, const QString& sql) { return test::readValue(path, sql.toUtf8()); }

// Takes the id stored in the row, not its position in the grid. The column name goes into the SQL
// text, since SQLite binds values only; callers pass plain names.
SQLiteValue cellOf(const QString& path, const char* column, int id) {
    return readValue(path, QStringLiteral("SELECT %1 FROM items WHERE id = %2").arg(QLatin1String(column)).arg(id));
}

std::int64_t itemCount(const QString& path) {
    return readValue(path, QStringLiteral("SELECT count(*) FROM items")).integerValue();
}

} // namespace

class DataGridTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString path_;
    int databases_ = 0;
    // Declared ahead of the grid, which is built on a reference to it: members are destroyed in
    // reverse order, so the grid goes first.
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<DataGrid> grid_;

    // A workspace on a new database browsing "items", and a grid on it in a window of its own.
    DataGrid& open(const char* script) {
        path_ = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        // QVERIFY and QTRY_VERIFY leave a function with a plain return, which one that returns a
        // reference cannot contain, hence the lambdas. A failed check ends only its lambda but is
        // still recorded against the test.
        [&] { QVERIFY(test::runScript(path_, script)); }();
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        workspace_->open(path_);
        [&] { QTRY_VERIFY(workspace_->schema() && workspace_->session() && !workspace_->busy()); }();
        workspace_->select(QStringLiteral("items"));
        grid_ = std::make_unique<DataGrid>(*workspace_);
        grid_->resize(900, 600);
        grid_->show();
        [&] { QVERIFY(QTest::qWaitForWindowExposed(grid_.get())); }();
        // Every script given to open must create items with four columns and at least one row, or
        // this wait runs out.
        [&] { QTRY_VERIFY(grid_->model().columnCount() == 4 && grid_->model().rowCount() > 0); }();
        return *grid_;
    }

    // toggleLock switches either way, so this is for a workspace that is still locked. Tests may
    // edit only after the wait, when the workspace is unlocked and no write is running.
    void unlock() {
        workspace_->toggleLock();
        QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());
    }

    // The text as displayed, so SQL NULL reads "NULL" here and the row that asks for more reads as
    // placeholderText; checks on stored values go through cellOf.
    QString cell(int row, int column) const { return grid_->model().index(row, column).data().toString(); }

    // Selects table rows and column positions as a user's clicks would leave them.
    void select(const QList<int>& rows, const SpreadsheetTable::ColumnPositions& columns) {
        SpreadsheetTable& table = grid_->table();
        // rows must not be empty, since first() needs an element. The single row replaces what was
        // selected before, then the full list and the columns are applied.
        table.selectOnlyRow(rows.first());
        table.selectRows(rows);
        table.selectCells(columns, false);
    }

    // The point lies 20 pixels into the section, clear of its edge, where a press would begin to
    // resize the column and not sort it.
    void clickHeader(int column) {
        QHeaderView* header = grid_->table().horizontalHeader();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 20, header->height() / 2));
    }

    void saveScreenshot(const QString& name) {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(folder);
        QVERIFY(grid_->grab().save(folder + QLatin1Char('/') + name));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // Runs after each test and data row, failed ones included, so the workspace may not exist yet.
    // The grid goes before the workspace it refers to, and the workspace is destroyed only when
    // its close has finished.
    void cleanup() {
        grid_.reset();
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
            workspace_.reset();
        }
    }

    void scrollingALargeTableKeepsTheCacheBounded() {
        DataGrid& grid = open(bigScript);
        SpreadsheetTable& table = grid.table();
        QCOMPARE(cell(0, 1), QStringLiteral("item 00001"));
        QCOMPARE(cell(1, 3), QStringLiteral("NULL"));
        // Unfinished: the rows known so far and the placeholder that asks for more.
        QVERIFY(!workspace_->finished());
        // The extra row is the placeholder; it is the last one, at index rowCount() of the
        // workspace.
        QCOMPARE(grid.model().rowCount(), workspace_->rowCount() + 1);
        QCOMPARE(cell(grid.model().rowCount() - 1, 0), DataGridModel::placeholderText);

        int largestCache = 0;
        int mostLoads = 0;
        // Keeps the peaks seen after each step, because a bound that was exceeded for a while
        // would not show in the final values.
        const auto watch = [&] {
            largestCache = std::max(largestCache, workspace_->rows().cachedRowCount());
            mostLoads = std::max(mostLoads, workspace_->rows().runningLoadCount());
        };
        // Down to the end: every arrival at the bottom extends the table by one page, however
        // long each page takes to come (the deadline only ends a hung test).
        const QDeadlineTimer patience(120'000);
        // The row count alone would not do: 19,999 rows and the placeholder also make 20,000, so
        // the workspace must report that it is finished.
        while (!(workspace_->finished() && grid.model().rowCount() == 20000) && !patience.hasExpired()) {
            table.scrollToBottom();
            QTest::qWait(5);
            watch();
        }
        QCOMPARE(grid.model().rowCount(), 20000);
        QTRY_COMPARE(cell(19999, 0), QStringLiteral("20000"));

        // Back up in large steps: evicted pages load again where the view looks.
        QScrollBar* bar = table.verticalScrollBar();
        while (bar->value() > 0) {
            // setValue stops at the minimum of 0, so the loop ends even when the last step is
            // shorter than 20 pages.
            bar->setValue(bar->value() - 20 * bar->pageStep());
            const int top = table.rowAt(0);
            // Ids run with the row index here, so a top row at index 6,000 must read 6001 once its
            // page is back.
            QTRY_COMPARE(cell(top, 0), QString::number(top + 1));
            watch();
        }
        QCOMPARE(cell(0, 1), QStringLiteral("item 00001"));
        QVERIFY2(largestCache <= BrowsedRows::cacheRowLimit, qPrintable(QString::number(largestCache)));
        QVERIFY(mostLoads <= BrowsedRows::concurrentLoads);
    }

    // Clicks on one header go from ascending to descending to no sort. Row 0 reads a both
    // ascending and unsorted, so the request and the indicator tell those two apart.
    void headerClicksCycleTheSort() {
        DataGrid& grid = open(itemsScript);
        QHeaderView* header = grid.table().horizontalHeader();
        QCOMPARE(header->sortIndicatorSection(), -1);

        clickHeader(1);
        QCOMPARE(workspace_->request().sort, std::optional<TableSort>(TableSort{QStringLiteral("name"), true}));
        QCOMPARE(header->sortIndicatorSection(), 1);
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
        QTRY_COMPARE(cell(0, 1), QStringLiteral("a"));

        clickHeader(1);
        QCOMPARE(workspace_->request().sort, std::optional<TableSort>(TableSort{QStringLiteral("name"), false}));
        QCOMPARE(header->sortIndicatorSection(), 1);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QTRY_COMPARE(cell(0, 1), QStringLiteral("c"));

        clickHeader(1);
        QVERIFY(!workspace_->request().sort);
        QCOMPARE(header->sortIndicatorSection(), -1);
        QTRY_COMPARE(cell(0, 1), QStringLiteral("a"));
        QCOMPARE(grid.model().columnCount(), 4); // a reload of the same table keeps its columns

        // The header menu copies the clicked column's name and hides or shows columns.
        QMenu menu;
        grid.populateHeaderMenu(menu, 2);
        const QList<QAction*> items = menu.actions();
        QCOMPARE(items.size(), 6); // copy, separator, four columns
        QCOMPARE(items[0]->text(), QStringLiteral("Copy Column Name"));
        items[0]->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("qty"));
        // Entries 0 and 1 are the copy command and the separator, so entry 3 is column 1, name.
        // Triggering it unticks the column, which leaves 0, 2 and 3 visible.
        QVERIFY(items[3]->isChecked());
        items[3]->trigger();
        QCOMPARE(grid.table().visibleColumns(), QList<int>({0, 2, 3}));
    }

    // On a locked window every editing command says why it does nothing, whether or not a row
    // is selected; nothing is written.
    void lockedWindowCommandsShowTheReadOnlyHint_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("rowSelected");
        for (const bool selected : {false, true}) {
            const char* const rows = selected ? "a row selected" : "nothing selected";
            QTest::addRow("Paste, %s", rows) << QStringLiteral("Paste") << selected;
            QTest::addRow("Ctrl+V, %s", rows) << QStringLiteral("Ctrl+V") << selected;
            QTest::addRow("Set NULL, %s", rows) << QStringLiteral("Set NULL") << selected;
            QTest::addRow("Delete key, %s", rows) << QStringLiteral("Delete") << selected;
            QTest::addRow("Delete Row, %s", rows) << QStringLiteral("Delete Row\u2026") << selected;
        }
    }
    void lockedWindowCommandsShowTheReadOnlyHint() {
        QFETCH(QString, command);
        QFETCH(bool, rowSelected);
        DataGrid& grid = open(itemsScript);
        SpreadsheetTable& table = grid.table();
        table.setFocus();
        if (rowSelected)
            select({1}, {1});
        else
            QVERIFY(table.selectedRowIndexes().isEmpty());
        QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
        QVERIFY(!workspace_->readOnlyHint());

        if (command == QStringLiteral("Paste")) {
            table.paste(); // what the Edit menu calls on the focused grid
        } else if (command == QStringLiteral("Ctrl+V")) {
            QTest::keyClick(&table, Qt::Key_V, Qt::ControlModifier);
        } else if (command == QStringLiteral("Delete")) {
            QTest::keyClick(&table, Qt::Key_Delete);
        } else {
            // Set NULL and Delete Row have no key press in this test and are reached as actions of
            // the table, found by their exact text.
            QAction* item = nullptr;
            for (QAction* action : table.actions())
                if (action->text() == command)
                    item = action;
            QVERIFY(item);
            item->trigger();
        }
        QVERIFY(workspace_->readOnlyHint());
        // Neither a write nor a read of the selection may be under way, or the file could still
        // change after the comparisons below.
        QVERIFY(!workspace_->writing() && !workspace_->selectionBusy());
        QCOMPARE(cellOf(path_, "name", 11).textValue(), QStringLiteral("b"));
        QCOMPARE(itemCount(path_), 3);
    }

    void editInPlaceAndUndo() {
        DataGrid& grid = open(itemsScript);
        SpreadsheetTable& table = grid.table();
        select({1}, {1});
        // Locked: Return shows the read-only hint and opens no editor.
        QTest::keyClick(&table, Qt::Key_Return);
        QVERIFY(!table.isEditing());
        QVERIFY(workspace_->readOnlyHint());

        unlock();
        QTest::keyClick(&table, Qt::Key_Return);
        QVERIFY(table.isEditing());
        auto* editor = table.findChild<QLineEdit*>();
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("b"));
        // Nothing clears the editor first: typing replaces the old text, as the stored result
        // Bravo, and not bBravo or Bravob, shows.
        QTest::keyClicks(editor, QStringLiteral("Bravo"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(cellOf(path_, "name", 11).textValue(), QStringLiteral("Bravo"));
        QTRY_COMPARE(cell(1, 1), QStringLiteral("Bravo"));
        QVERIFY(!table.isEditing());

        // A NULL cell starts with an empty editor; leaving it unchanged writes nothing.
        select({1}, {3});
        QTest::keyClick(&table, Qt::Key_Return);
        editor = table.findChild<QLineEdit*>();
        QVERIFY(editor && editor->isVisible());
        QCOMPARE(editor->text(), QString());
        QTest::keyClick(editor, Qt::Key_Return);
        // The count is still 1, from the edit to Bravo: an empty string written over NULL would
        // have added a second step.
        QCOMPARE(workspace_->undo().count(), 1);

        workspace_->undo().undo();
        QTRY_COMPARE(cellOf(path_, "name", 11).textValue(), QStringLiteral("b"));
        QTRY_COMPARE(cell(1, 1), QStringLiteral("b"));
        QVERIFY(cellOf(path_, "note", 11).isNull());
    }

    void copyTwoColumnsAndPasteThemIntoAnotherRow() {
        DataGrid& grid = open(itemsScript);
        SpreadsheetTable& table = grid.table();
        unlock();
        select({0}, {1, 2});
        // Emptied so that the wait below can end only with this copy.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&table, Qt::Key_C, Qt::ControlModifier);
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("a\t1"));

        // One selected cell is enough to paste two: the fields fill the columns from there to the
        // right, a into name and 1 into qty, and leave note alone.
        select({2}, {1});
        QTest::keyClick(&table, Qt::Key_V, Qt::ControlModifier);
        QTRY_COMPARE(cellOf(path_, "qty", 12).integerValue(), 1);
        QCOMPARE(cellOf(path_, "name", 12).textValue(), QStringLiteral("a"));
        QCOMPARE(cellOf(path_, "note", 12).textValue(), QStringLiteral("a longer note that does not fit into its column"));
        QCOMPARE(cellOf(path_, "name", 11).textValue(), QStringLiteral("b"));
        QTRY_COMPARE(cell(2, 1), QStringLiteral("a"));
        QCOMPARE(workspace_->undo().count(), 1); // one step for the whole paste

        // Three fields from the last column run past the table: nothing is written.
        QGuiApplication::clipboard()->setText(QStringLiteral("x\ty\tz"));
        // Column 3 is the last, and x, y and z would need columns 3 to 5. The paste is refused as
        // a whole, so not even x reaches note.
        select({1}, {3});
        grid.paste();
        QTRY_COMPARE(workspace_->error(),
                     std::optional<QString>(QStringLiteral("The paste extends beyond the table columns.")));
        QVERIFY(cellOf(path_, "note", 11).isNull());
    }

    void undoAndRedoKeysWaitWhileAWriteRuns() {
        DataGrid& grid = open(itemsScript);
        SpreadsheetTable& table = grid.table();
        unlock();
        // Starts a write and returns while it still runs, which the last check confirms; the key
        // presses below depend on that. The row must be in the cache, because the change carries
        // the row it was read from.
        const auto write = [&](int row, const QString& column, const SQLiteValue& value, bool registerUndo) {
            const std::optional<DatabaseRow> cached = workspace_->cachedRow(row);
            QVERIFY(cached);
            workspace_->apply({CellChange{*cached, column, value, std::nullopt}}, std::nullopt, registerUndo);
            QVERIFY(workspace_->writing());
        };
        // Waits for the reload after the write as well, so the next write starts from fresh rows.
        const auto settle = [&] { QTRY_VERIFY(!workspace_->writing() && !workspace_->busy()); };
        const auto name = [&] { return cellOf(path_, "name", 10).textValue(); };
        const auto pressUndo = [&] { QTest::keyClick(&table, Qt::Key_Z, Qt::ControlModifier); };
        const auto pressRedo = [&] { QTest::keyClick(&table, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); };
        table.setFocus();

        write(0, QStringLiteral("name"), SQLiteValue::text("Alpha"), true);
        settle();
        QCOMPARE(name(), QStringLiteral("Alpha"));

        // Undo pressed while another write runs: neither the list nor the file moves.
        write(1, QStringLiteral("qty"), SQLiteValue::integer(20), false);
        pressUndo();
        QCOMPARE(workspace_->undo().index(), 1);
        settle();
        // Still Alpha after the write has ended: the press was dropped, not kept for later.
        QCOMPARE(name(), QStringLiteral("Alpha"));
        pressUndo();
        settle();
        QCOMPARE(workspace_->undo().index(), 0);
        QCOMPARE(name(), QStringLiteral("a"));

        // The same for redo.
        write(1, QStringLiteral("qty"), SQLiteValue::integer(21), false);
        pressRedo();
        QCOMPARE(workspace_->undo().index(), 0);
        settle();
        QCOMPARE(name(), QStringLiteral("a"));
        pressRedo();
        settle();
        QCOMPARE(workspace_->undo().index(), 1);
        QCOMPARE(name(), QStringLiteral("Alpha"));
        QCOMPARE(cellOf(path_, "qty", 11).integerValue(), 21);
        QVERIFY(!workspace_->error());
    }

    void pasteIntoRowsNotLoadedYetSaysToScrollToThem() {
        DataGrid& grid = open(bigScript);
        QTRY_VERIFY(workspace_->rows().runningLoadCount() == 0 && !workspace_->busy());
        unlock();
        QStringList lines;
        // Ten lines more than the rows known so far, pasted from row 0, so the last ones fall on
        // rows that the workspace has not read.
        for (int line = 0; line < workspace_->rowCount() + 10; ++line)
            lines.append(QStringLiteral("pasted %1").arg(line));
        QGuiApplication::clipboard()->setText(lines.join(u'\n'));
        select({0}, {1});
        grid.paste();
        const QString sentence =
            QStringLiteral("Paste needs the rows below the selected cell to be loaded. Scroll to them and paste again.");
        QTRY_COMPARE(workspace_->error(), std::optional<QString>(sentence));
        QCOMPARE(cellOf(path_, "name", 1).textValue(), QStringLiteral("item 00001"));
        QVERIFY(!workspace_->writing());
    }

    void pasteRefusalsReachTheErrorLineAndWriteNothing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sentence");
        // The first two texts pass one limit each by the least amount: a single line of byteLimit
        // + 1 letters, and rowLimit + 1 lines of two bytes each, far below the limit on bytes.
        QTest::newRow("over 32 MB") << QString(PastePlan::byteLimit + 1, u'x')
                                    << QStringLiteral("Paste is limited to 32 MB. Import CSV for larger data.");
        QTest::newRow("over 10,000 rows") << QStringLiteral("x\n").repeated(PastePlan::rowLimit + 1)
                                          << QStringLiteral(
                                                 "Paste at most 10,000 rows at a time. Import CSV for larger data.");
        // Pasted from name, the third field falls on note, which is generated in this test's
        // table; the two columns before it would accept theirs.
        QTest::newRow("onto a generated column")
            << QStringLiteral("x\t5\ty")
            << QStringLiteral("Generated columns cannot be changed. No cells were pasted.");
    }

    void pasteRefusalsReachTheErrorLineAndWriteNothing() {
        QFETCH(QString, text);
        QFETCH(QString, sentence);
        DataGrid& grid = open("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER,"
                              " note TEXT GENERATED ALWAYS AS (name || '!') VIRTUAL);"
                              "INSERT INTO items(id, name, qty) VALUES (10, 'a', 1), (11, 'b', 2), (12, 'c', 3);");
        unlock();
        QGuiApplication::clipboard()->setText(text);
        select({0}, {1});
        grid.paste();
        QTRY_COMPARE(workspace_->error(), std::optional<QString>(sentence));
        QVERIFY(!workspace_->writing());
        QCOMPARE(cellOf(path_, "name", 10).textValue(), QStringLiteral("a"));
        QCOMPARE(cellOf(path_, "qty", 10).integerValue(), 1);
        QCOMPARE(cellOf(path_, "name", 11).textValue(), QStringLiteral("b"));
        QCOMPARE(itemCount(path_), 3);
        QVERIFY(!workspace_->undo().canUndo());
    }

    void copyRefusesLargeValuesAndKeepsTheClipboard_data() {
        QTest::addColumn<int>("row");
        QTest::newRow("blob") << 1;
        QTest::newRow("text over 64 KiB") << 2;
    }

    void copyRefusesLargeValuesAndKeepsTheClipboard() {
        QFETCH(int, row);
        // note has no declared type, so it keeps blobs and text as given. hex writes two digits
        // for each byte: 40,000 zero bytes become 80,000 characters, over the 65,536 of 64 KiB.
        // The blob has only 16 bytes, so its size is not what gets it refused.
        DataGrid& grid = open("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, note);"
                              "INSERT INTO items VALUES (10, 'a', 1, 'small'), (11, 'b', 2, zeroblob(16)),"
                              " (12, 'c', 3, hex(zeroblob(40000)));");
        QTRY_COMPARE(grid.model().rowCount(), 3);
        QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
        select({row}, {1, 3});
        QTest::keyClick(&grid.table(), Qt::Key_C, Qt::ControlModifier);
        QTRY_COMPARE(workspace_->error(),
                     std::optional<QString>(QStringLiteral(
                         "The selection contains large values. Export to copy their complete contents.")));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));

        // The same columns of a row without large values still copy.
        select({0}, {1, 3});
        QTest::keyClick(&grid.table(), Qt::Key_C, Qt::ControlModifier);
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("a\tsmall"));
    }

    void setNullAndDeleteActOnlyOnTheSelectedRows() {
        DataGrid& grid = open(itemsScript);
        SpreadsheetTable& table = grid.table();
        unlock();
        // Rows 0 and 2 are ids 10 and 12; id 11 between them is the control that both commands
        // must leave alone.
        select({0, 2}, {1, 2});
        QCOMPARE(grid.selectionIndices(), QSet<int>({0, 2}));
        QTest::keyClick(&table, Qt::Key_Delete);
        QTRY_VERIFY(cellOf(path_, "name", 12).isNull());
        QVERIFY(cellOf(path_, "qty", 12).isNull());
        QVERIFY(cellOf(path_, "name", 10).isNull());
        QCOMPARE(cellOf(path_, "name", 11).textValue(), QStringLiteral("b"));
        QTRY_COMPARE(cell(0, 1), QStringLiteral("NULL"));
        QTRY_COMPARE(grid.model().rowCount(), 3); // the placeholder goes once the end is known
        // The reload after the write has ended too: a selection read across a reload is dropped.
        QTRY_VERIFY(!workspace_->writing() && !workspace_->busy());
        saveScreenshot(QStringLiteral("datagrid.png"));

        QList<int> asked;
        bool answer = false;
        // Records how many rows the workspace asks about and gives the answer set at the time, so
        // the same key can be tried with no and then with yes.
        workspace_->confirmDelete = [&](int rows) {
            asked.append(rows);
            return answer;
        };
        QTest::keyClick(&table, Qt::Key_Delete, Qt::ControlModifier);
        QTRY_COMPARE(asked, QList<int>{2});
        QTRY_VERIFY(!workspace_->selectionBusy());
        QCOMPARE(itemCount(path_), 3);

        answer = true;
        QTest::keyClick(&table, Qt::Key_Delete, Qt::ControlModifier);
        QTRY_COMPARE(itemCount(path_), 1);
        QCOMPARE(cellOf(path_, "name", 11).textValue(), QStringLiteral("b"));
        QTRY_COMPARE(grid.model().rowCount(), 1);
        QTRY_COMPARE(cell(0, 0), QStringLiteral("11"));
    }

    void draftRowComesFirst() {
        DataGrid& grid = open(itemsScript);
        SpreadsheetTable& table = grid.table();
        unlock();
        QTRY_COMPARE(grid.model().rowCount(), 3);
        workspace_->startDraft();
        // The draft takes row 0 and moves the stored rows down by one, so id 10 is now at row 1.
        QTRY_COMPARE(grid.model().rowCount(), 4);
        QCOMPARE(table.selectedRow(), 0);
        QCOMPARE(cell(0, 1), DataGridModel::draftDefaultText);
        QCOMPARE(cell(1, 0), QStringLiteral("10"));
        // The draft is selected but has no stored row, so it does not count among the indices.
        QVERIFY(grid.selectionIndices().isEmpty());

        // Set NULL and editing change the draft only.
        table.selectCells({1}, false);
        QTest::keyClick(&table, Qt::Key_Delete);
        // The fallback text tells a stored NULL from a column the draft has no value for, which
        // would give "unset".
        QCOMPARE(workspace_->draft()->value(QStringLiteral("name"), SQLiteValue::text("unset")), SQLiteValue::null());
        QCOMPARE(cell(0, 1), QStringLiteral("NULL"));
        table.selectCells({2}, false);
        QTest::keyClick(&table, Qt::Key_Return);
        auto* editor = table.findChild<QLineEdit*>();
        QVERIFY(editor && editor->isVisible());
        QCOMPARE(editor->text(), QString());
        QTest::keyClicks(editor, QStringLiteral("7"));
        QTest::keyClick(editor, Qt::Key_Return);
        // The typed 7 is kept as an integer, not as text, for the INTEGER column.
        QCOMPARE(workspace_->draft()->value(QStringLiteral("qty")), SQLiteValue::integer(7));
        QCOMPARE(cell(0, 2), QStringLiteral("7"));

        QGuiApplication::clipboard()->setText(QStringLiteral("x\ty"));
        grid.paste();
        QCOMPARE(workspace_->error(),
                 std::optional<QString>(QStringLiteral("Insert the new row before pasting multiple cells into it.")));
        QCOMPARE(itemCount(path_), 3);
        QVERIFY(!workspace_->undo().canUndo());
    }

    // Filling in a new row: Tab ends the cell and moves to the next, where typing goes on.
    void typingAfterTabInTheDraftFillsTheNextCell() {
        // Both name and qty are NOT NULL without a default, so the insert at the end succeeds only
        // if the typing after Tab reached qty.
        DataGrid& grid = open("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER NOT NULL, "
                              "note TEXT); INSERT INTO items VALUES (10, 'a', 1, NULL);");
        SpreadsheetTable& table = grid.table();
        unlock();
        workspace_->startDraft();
        QTRY_VERIFY(grid.model().hasDraft() && table.selectedRow() == 0);
        table.selectCells({1}, false);
        QTest::keyClick(&table, Qt::Key_Return);
        // A closed editor can remain a child of the table for a while, so only a visible one
        // counts.
        const auto openEditor = [&]() -> QWidget* {
            for (QLineEdit* editor : table.findChildren<QLineEdit*>()) {
                if (editor->isVisible())
                    return editor;
            }
            return nullptr;
        };
        QVERIFY(openEditor());
        QTest::keyClicks(openEditor(), QStringLiteral("kiwi"));
        QTest::keyClick(openEditor(), Qt::Key_Tab);
        QCOMPARE(table.focusedColumn(), 2);
        // The keys go where the user's keys would go: an open editor, else the grid.
        QWidget* typing = openEditor();
        QTest::keyClicks(typing ? typing : &table, QStringLiteral("4"));
        QTest::keyClick(typing ? typing : &table, Qt::Key_Return);
        QCOMPARE(workspace_->draft()->value(QStringLiteral("name")), SQLiteValue::text("kiwi"));
        QCOMPARE(workspace_->draft()->value(QStringLiteral("qty")), SQLiteValue::integer(4));
        test::saveScreenshots(&grid, QStringLiteral("draft-after-tab.png"));

        workspace_->insert(*workspace_->draft());
        QTRY_VERIFY(!workspace_->draft());
        QVERIFY2(!workspace_->error(), qPrintable(workspace_->error().value_or(QString())));
        QCOMPARE(itemCount(path_), 2);
        QCOMPARE(readValue(path_, QStringLiteral("SELECT qty FROM items WHERE name = 'kiwi'")), SQLiteValue::integer(4));
    }

    void columnWidthsAreRememberedPerTableShape() {
        DataGrid& grid = open(itemsScript);
        // The table is added without the workspace taking part, so refresh has to read the schema
        // again.
        QVERIFY(test::runScript(path_, "CREATE TABLE other(x TEXT, y TEXT)"));
        workspace_->refresh();
        QTRY_VERIFY(workspace_->objects().size() == 2 && !workspace_->busy());
        SpreadsheetTable& table = grid.table();
        QCOMPARE(table.columnWidth(1), DataGrid::defaultColumnWidth);
        table.setColumnWidth(1, 250);

        workspace_->select(QStringLiteral("other"));
        QTRY_COMPARE(grid.model().columnNames(), QStringList({QStringLiteral("x"), QStringLiteral("y")}));
        // Column 1 exists in both tables; the 250 set for items must not carry over to y.
        QCOMPARE(table.columnWidth(1), DataGrid::defaultColumnWidth);
        workspace_->select(QStringLiteral("items"));
        QTRY_COMPARE(grid.model().columnCount(), 4);
        QCOMPARE(table.columnWidth(1), 250);

        // A new column is a new shape: every column starts at the default width.
        QVERIFY(test::runScript(path_, "ALTER TABLE items ADD COLUMN extra TEXT"));
        workspace_->refresh();
        QTRY_COMPARE(grid.model().columnCount(), 5);
        QCOMPARE(table.columnWidth(1), DataGrid::defaultColumnWidth);
    }

    void pluginSelectionsAreBounded() {
        DataGrid& grid = open(bigScript);
        // Row 3 holds id 4. Exactly one cell is selected, which gives the plugin a single value
        // and the column it came from.
        select({3}, {1});
        QCOMPARE(workspace_->pluginSelection(), std::optional<SQLiteValue>(SQLiteValue::text("item 00004")));
        const std::optional<PluginCellSelection> cell = workspace_->pluginCellSelection();
        QVERIFY(cell);
        QCOMPARE(cell->column, QStringLiteral("name"));
        QCOMPARE(cell->text, QStringLiteral("item 00004"));

        QList<int> rows;
        for (int row = 0; row < 40; ++row)
            rows.append(row);
        // 40 rows of two columns are 80 cells. The block stops at 32 rows, 64 cells, and truncated
        // says that rows are left out. With more than one cell there is no single value.
        select(rows, {0, 1});
        QVERIFY(!workspace_->pluginSelection());
        std::optional<PluginQueryResult> block = workspace_->pluginGridSelection();
        QVERIFY(block);
        QCOMPARE(block->columns, QStringList({QStringLiteral("id"), QStringLiteral("name")}));
        QCOMPARE(block->rows.size(), 32);
        QVERIFY(block->truncated);

        // Four columns: 16 rows make 64 cells, a 17th would pass the bound.
        grid.table().selectCells({0, 1, 2, 3}, false);
        // The 40 rows stay selected; only the columns were widened.
        block = workspace_->pluginGridSelection();
        QCOMPARE(block->rows.size(), 16);
        // Two rows of four make 8 cells, below the bound, so the block is whole.
        select({0, 1}, {0, 1, 2, 3});
        block = workspace_->pluginGridSelection();
        QCOMPARE(block->rows.size(), 2);
        QVERIFY(!block->truncated);
    }
};

ORVIK_QTEST_MAIN(DataGridTest)

#include "tst_datagrid.moc"
