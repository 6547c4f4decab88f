/*
 * Drives a SpreadsheetTable with simulated keys, clicks and resizes and checks its selection,
 * commands, cell editing, painting and use of the model. A selection is a set of rows crossed with
 * a set of column positions, counted in display order. Apart from the screenshot, the tests work
 * on a Fixture, which puts the table over a CountingModel inside a KeyRecorder window and logs
 * each command with the selection at that moment. Keys that the table leaves alone travel up to
 * the window, so its list tells them from keys that the table swallowed.
 */
#include "Orvik/Kit/GridCellDelegate.h"
#include "Orvik/Kit/SpreadsheetTable.h"

#include "Orvik/Support/AppTestMain.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QUndoStack>
#include <QVBoxLayout>

#include <set>

using orvik::SpreadsheetTable;
using Positions = SpreadsheetTable::ColumnPositions;

namespace {

// A table of generated text that remembers which rows the view asked for and which edits were
// committed.
class CountingModel : public QAbstractTableModel {
public:
    CountingModel(int rows, int columns) : rows_(rows), columns_(columns) {}

    // A valid parent is a cell, and the cells of a table have no children, so the count below them
    // is zero.
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : rows_; }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : columns_; }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid())
            return {};
        // Noted before the role is looked at, so asking for a font or a background counts as
        // asking for the row too. The set is mutable because data() is const.
        asked.insert(index.row());
        if (role != Qt::DisplayRole && role != Qt::EditRole)
            return {};
        // A committed edit takes the place of the generated text. Until then the cell at row 1,
        // column 2 reads "r1c2".
        return values_.value({index.row(), index.column()},
                             QStringLiteral("r%1c%2").arg(index.row()).arg(index.column()));
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return QStringLiteral("Column %1").arg(section);
        // The vertical header and the other roles fall back to Qt's defaults, which number the
        // rows from 1.
        return QAbstractTableModel::headerData(section, orientation, role);
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // Without the editable flag the view would refuse to open an editor on the cell.
        return QAbstractTableModel::flags(index) | Qt::ItemIsEditable;
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (role != Qt::EditRole)
            return false;
        // Each commit leaves one entry such as "1,2=hello" for row 1, column 2, so a test can tell
        // that an edit wrote nothing or wrote twice.
        writes.append(QStringLiteral("%1,%2=%3").arg(index.row()).arg(index.column()).arg(value.toString()));
        values_.insert({index.row(), index.column()}, value.toString());
        // Views learn of the new text only through this signal; without it the cell could keep
        // showing the old one.
        Q_EMIT dataChanged(index, index);
        return true;
    }

    mutable std::set<int> asked;
    QStringList writes;

private:
    int rows_;
    int columns_;
    QHash<QPair<int, int>, QString> values_;
};

// Receives the keys that the table passes on.
class KeyRecorder : public QWidget {
public:
    QList<int> passedOn;

protected:
    // The base handler is not called, so the event stays accepted and the key ends here.
    void keyPressEvent(QKeyEvent* event) override {
        // QTest presses the modifier keys themselves before the key.
        static const QList<int> modifierKeys{Qt::Key_Shift, Qt::Key_Control, Qt::Key_Alt, Qt::Key_Meta};
        if (!modifierKeys.contains(event->key()))
            passedOn.append(event->key());
    }
};

class Counter : public QUndoCommand {
public:
    explicit Counter(int& value) : value_(value) {}
    // QUndoStack calls redo once when a command is pushed, so pushing alone already raises the
    // value by one.
    void redo() override { ++value_; }
    void undo() override { --value_; }

private:
    // Refers to the test's own variable, which has to outlive the undo stack that owns this
    // command.
    int& value_;
};

// A window holding a table over a counting model, with every command recorded.
struct Fixture {
    explicit Fixture(int rows = 10, int columns = 5) : model(rows, columns) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(&table);
        table.setModel(&model);
        // The callbacks only record, so a command changes neither the cells nor the selection, and
        // several keys in a row can be checked against the same selection.
        table.copyCells = [this] { record(QStringLiteral("copy")); };
        table.pasteCells = [this] { record(QStringLiteral("paste")); };
        table.clearCells = [this] { record(QStringLiteral("clear")); };
        table.deleteRows = [this] { record(QStringLiteral("delete")); };
        table.editCell = [this] { record(QStringLiteral("edit")); };
        table.previewCell = [this] { record(QStringLiteral("preview")); };
        window.resize(640, 320);
    }

    void show() {
        window.show();
        // When the wait fails, QVERIFY marks the test as failed but returns just from this helper,
        // not from the test that called it.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // Command, lowest selected row and selected column positions at the time of the call.
    void record(const QString& name) {
        // Builds entries such as "copy rows 2,3,4 columns 1,2". With nothing selected the list
        // after "rows" is empty.
        QStringList columns;
        for (int position : table.cellColumns())
            columns.append(QString::number(position));
        QStringList rows;
        for (int row : table.selectedRowIndexes())
            rows.append(QString::number(row));
        commands.append(name + QStringLiteral(" rows ") + rows.join(u',') + QStringLiteral(" columns ") +
                        columns.join(u','));
    }

    // Keeps the part before the first space, so "edit rows 6 columns 3" becomes "edit".
    QStringList names() const {
        QStringList result;
        for (const QString& command : commands)
            result.append(command.section(u' ', 0, 0));
        return result;
    }

    // The position is a display position and has to be turned into a model column before an index
    // can be made. The point is in viewport coordinates, so clicks that use it must go to the
    // viewport and not to the table.
    QPoint cellCenter(int row, int position) const {
        return table.visualRect(model.index(row, table.logicalColumn(position))).center();
    }

    // The open editor (closed ones linger until deleted later).
    QLineEdit* editor() const {
        for (QLineEdit* line : table.viewport()->findChildren<QLineEdit*>()) {
            if (line->isVisible())
                return line;
        }
        return nullptr;
    }

    // The order of these members matters. They are destroyed in reverse, so the table goes before
    // its model and before the window that the layout made its parent. If the window went first,
    // it would delete the table as its child, though the table was never allocated on its own.
    KeyRecorder window;
    CountingModel model;
    SpreadsheetTable table;
    QStringList commands;
};

// The call's parentheses also shield the commas from QCOMPARE, since a macro would split a bare
// {3, 4} into two arguments.
QList<int> rows(std::initializer_list<int> list) {
    return QList<int>(list);
}

QString screenshotPath(const QString& name) {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    // mkpath also succeeds when the folder is already there, so tests can be run again without
    // removing it.
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

} // namespace

class TestSpreadsheetTable : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void freshTableFocusesColumnZero() {
        Fixture f;
        QCOMPARE(f.table.cellColumns(), Positions{0});
        QCOMPARE(f.table.uniformRowHeight(), 23);
        QCOMPARE(f.table.verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
        // Choosing a row leaves the focused column alone, which is why the commands below report
        // column 0 although no test step set it.
        f.table.selectOnlyRow(3);
        // QTest hands the key to the given widget itself, so this works although the window is
        // never shown.
        QTest::keyClick(&f.table, Qt::Key_Return);
        QTest::keyClick(&f.table, Qt::Key_Space);
        QTest::keyClick(&f.table, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(f.commands, (QStringList{QStringLiteral("edit rows 3 columns 0"),
                                          QStringLiteral("preview rows 3 columns 0"),
                                          QStringLiteral("copy rows 3 columns 0")}));
    }

    void keyMapRunsCommandsOrPassesKeysOn_data() {
        // Each row gives a key, its modifiers, the command expected and whether the window should
        // see the key. An empty command together with a false passedOn means that the key is
        // swallowed without effect, as for a plain Q.
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("passedOn");
        const Qt::KeyboardModifiers none = Qt::NoModifier;
        const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
        const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
        const auto row = [](const char* name, int key, Qt::KeyboardModifiers modifiers, const char* command,
                            bool passedOn) {
            QTest::newRow(name) << key << modifiers << QString::fromLatin1(command) << passedOn;
        };
        row("Ctrl+C", Qt::Key_C, ctrl, "copy", false);
        row("Ctrl+Shift+C", Qt::Key_C, ctrl | shift, "copy", false);
        row("Ctrl+V", Qt::Key_V, ctrl, "paste", false);
        row("Delete", Qt::Key_Delete, none, "clear", false);
        row("Backspace", Qt::Key_Backspace, none, "clear", false);
        row("Shift+Delete", Qt::Key_Delete, shift, "clear", false);
        row("Ctrl+Delete", Qt::Key_Delete, ctrl, "delete", false);
        row("Ctrl+Backspace", Qt::Key_Backspace, ctrl, "delete", false);
        row("Return", Qt::Key_Return, none, "edit", false);
        row("Shift+Return", Qt::Key_Return, shift, "edit", false);
        // Enter on the keypad arrives with KeypadModifier set, so the table must not take it for a
        // key with a foreign modifier.
        row("keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, "edit", false);
        row("F2", Qt::Key_F2, none, "edit", false);
        row("Space", Qt::Key_Space, none, "preview", false);
        row("Ctrl+Return is the view's", Qt::Key_Return, ctrl, "", true);
        row("Ctrl+X is the view's", Qt::Key_X, ctrl, "", true);
        row("Alt+C is the view's", Qt::Key_C, Qt::AltModifier, "", true);
        row("Alt+Delete is the view's", Qt::Key_Delete, Qt::AltModifier, "", true);
        row("Escape is the view's", Qt::Key_Escape, none, "", true);
        row("typing does nothing", Qt::Key_Q, none, "", false);
    }

    void keyMapRunsCommandsOrPassesKeysOn() {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(QString, command);
        QFETCH(bool, passedOn);
        Fixture f;
        f.table.selectOnlyRow(2);
        QTest::keyClick(&f.table, Qt::Key(key), modifiers);
        // Comparing the whole list also catches a key that runs its command twice or runs a second
        // one.
        QCOMPARE(f.names(), command.isEmpty() ? QStringList{} : QStringList{command});
        QCOMPARE(f.window.passedOn.contains(key), passedOn);
    }

    // A key of the map is used up even when its command has no callback, so it cannot reach the
    // window and act there. previewCell stays set, because Space follows a different rule and has
    // its own test.
    void commandsWithoutCallbackSwallowTheirKeys() {
        Fixture f;
        f.table.copyCells = nullptr;
        f.table.pasteCells = nullptr;
        f.table.clearCells = nullptr;
        f.table.deleteRows = nullptr;
        f.table.editCell = nullptr;
        f.table.selectOnlyRow(2);
        for (const auto& [key, modifiers] : {std::pair{Qt::Key_C, Qt::ControlModifier},
                                             std::pair{Qt::Key_V, Qt::ControlModifier},
                                             std::pair{Qt::Key_Delete, Qt::NoModifier},
                                             std::pair{Qt::Key_Delete, Qt::ControlModifier},
                                             std::pair{Qt::Key_Return, Qt::NoModifier}})
            QTest::keyClick(&f.table, key, modifiers);
        QVERIFY(f.window.passedOn.isEmpty());
        QCOMPARE(f.table.selectedRowIndexes(), rows({2}));
    }

    void spaceWithoutPreviewIsTheViews() {
        // The view's Space selects the current row; with a preview command Space previews instead.
        Fixture f;
        // This makes row 4 current. The empty selectRows that follows drops the selection but not
        // the current row, and the second Space needs that row to have something to select.
        f.table.selectOnlyRow(4);
        f.table.selectRows({});
        QTest::keyClick(&f.table, Qt::Key_Space);
        QCOMPARE(f.names(), QStringList{QStringLiteral("preview")});
        QVERIFY(f.table.selectedRowIndexes().isEmpty());

        f.table.previewCell = nullptr;
        QTest::keyClick(&f.table, Qt::Key_Space);
        QCOMPARE(f.table.selectedRowIndexes(), rows({4}));
    }

    void arrowsMoveAlongTheRowAndStopAtTheEdges() {
        Fixture f;
        f.table.selectOnlyRow(2);
        QTest::keyClick(&f.table, Qt::Key_Right);
        QCOMPARE(f.table.cellColumns(), Positions{1});
        // Three steps lead from position 1 to position 4, so the other five presses push against
        // the edge. They must neither wrap nor change the row; the way back is tested the same.
        for (int i = 0; i < 8; ++i)
            QTest::keyClick(&f.table, Qt::Key_Right);
        QCOMPARE(f.table.cellColumns(), Positions{4});
        QCOMPARE(f.table.currentIndex(), f.model.index(2, 4));
        for (int i = 0; i < 8; ++i)
            QTest::keyClick(&f.table, Qt::Key_Left);
        QCOMPARE(f.table.cellColumns(), Positions{0});
        QCOMPARE(f.table.selectedRowIndexes(), rows({2}));
    }

    void shiftArrowsExtendFromTheLowestColumnAndKeepOneRow() {
        Fixture f;
        f.table.selectRows({2, 3, 4});
        f.table.setCellColumns({2});
        // Starting from position 2 in rows 2 to 4, the key adds position 3 and cuts the rows down
        // to the lowest, 2.
        QTest::keyClick(&f.table, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(f.table.cellColumns(), (Positions{2, 3}));
        QCOMPARE(f.table.selectedRowIndexes(), rows({2}));

        f.table.setCellColumns({2});
        QTest::keyClick(&f.table, Qt::Key_Left, Qt::ShiftModifier);
        QCOMPARE(f.table.cellColumns(), (Positions{1, 2}));

        // Position 4 is the last one, so there is nothing to extend to and the selection stays as
        // it was.
        f.table.setCellColumns({4});
        QTest::keyClick(&f.table, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(f.table.cellColumns(), Positions{4});
    }

    void tabWrapsBetweenRowsAndStopsAtTheEnds() {
        Fixture f;
        f.table.selectOnlyRow(2);
        // Position 4 ends row 2, so Tab goes on to row 3, position 0. Backtab from there takes
        // exactly that step back.
        f.table.setCellColumns({4});
        QTest::keyClick(&f.table, Qt::Key_Tab);
        QCOMPARE(f.table.selectedRowIndexes(), rows({3}));
        QCOMPARE(f.table.cellColumns(), Positions{0});
        QTest::keyClick(&f.table, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(f.table.selectedRowIndexes(), rows({2}));
        QCOMPARE(f.table.cellColumns(), Positions{4});
        QTest::keyClick(&f.table, Qt::Key_Tab, Qt::ShiftModifier); // Shift+Tab as some tools send it
        QCOMPARE(f.table.cellColumns(), Positions{3});

        // This is the last cell of ten rows by five columns, and Tab has nowhere to go. The key
        // still counts as used, as the empty list of passed-on keys at the end shows, so it does
        // not act in the window.
        f.table.selectOnlyRow(9);
        f.table.setCellColumns({4});
        QTest::keyClick(&f.table, Qt::Key_Tab);
        QCOMPARE(f.table.selectedRowIndexes(), rows({9}));
        QCOMPARE(f.table.cellColumns(), Positions{4});

        f.table.selectOnlyRow(0);
        f.table.setCellColumns({0});
        QTest::keyClick(&f.table, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(f.table.selectedRowIndexes(), rows({0}));
        QCOMPARE(f.table.cellColumns(), Positions{0});
        QVERIFY(f.window.passedOn.isEmpty());
    }

    void movingSkipsHiddenColumnsAndFollowsDisplayOrder() {
        Fixture f;
        f.table.selectOnlyRow(1);
        f.table.setCellColumns({2});
        f.table.setColumnHidden(2, true);
        QCOMPARE(f.table.visibleColumns(), rows({0, 1, 3, 4}));
        // A hidden focused column counts as the first visible one.
        QTest::keyClick(&f.table, Qt::Key_Right);
        // With position 2 hidden the step starts from position 0 and arrives at 1. The next press
        // skips the hidden position and lands on 3.
        QCOMPARE(f.table.cellColumns(), Positions{1});
        QTest::keyClick(&f.table, Qt::Key_Right);
        QCOMPARE(f.table.cellColumns(), Positions{3});

        // Positions are display positions: after moving model column 0 to the end, position 0
        // shows model column 1.
        f.table.setColumnHidden(2, false);
        f.table.horizontalHeader()->moveSection(0, 4);
        f.table.setCellColumns({0});
        QTest::keyClick(&f.table, Qt::Key_Right);
        QCOMPARE(f.table.cellColumns(), Positions{1});
        // The display order is now 1, 2, 3, 4, 0, so position 1 shows model column 2.
        // currentIndex() speaks in model columns, hence the 2 here beside the 1 above.
        QCOMPARE(f.table.currentIndex(), f.model.index(1, 2));
    }

    void rowKeysKeepTheSelectedColumns() {
        Fixture f;
        f.show();
        f.table.selectOnlyRow(2);
        f.table.setCellColumns({3});
        QTest::keyClick(&f.table, Qt::Key_Down);
        QCOMPARE(f.table.selectedRowIndexes(), rows({3}));
        QTest::keyClick(&f.table, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(f.table.selectedRowIndexes(), rows({3, 4}));
        QCOMPARE(f.table.cellColumns(), Positions{3});
        // Home and End go to the first and last row, not along the row, and a plain press replaces
        // the extended selection with a single row. Position 3 stays selected throughout.
        QTest::keyClick(&f.table, Qt::Key_End);
        QCOMPARE(f.table.selectedRowIndexes(), rows({9}));
        QTest::keyClick(&f.table, Qt::Key_Home);
        QCOMPARE(f.table.selectedRowIndexes(), rows({0}));
        QCOMPARE(f.table.cellColumns(), Positions{3});
    }

    void commandsSeeTheSelectedRowsCrossedWithColumns() {
        Fixture f;
        f.show();
        // The click selects row 2, position 1. Shift+Right adds position 2 and has to come before
        // the Shift+Down presses, because it reduces the selection to one row; those presses then
        // add rows 3 and 4.
        QTest::mouseClick(f.table.viewport(), Qt::LeftButton, {}, f.cellCenter(2, 1));
        QTest::keyClick(&f.table, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(&f.table, Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(&f.table, Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(&f.table, Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(&f.table, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(&f.table, Qt::Key_Delete);
        QTest::keyClick(&f.table, Qt::Key_Delete, Qt::ControlModifier);
        for (const QString& command : f.commands)
            QVERIFY2(command.endsWith(QStringLiteral(" rows 2,3,4 columns 1,2")), qPrintable(command));
        QCOMPARE(f.names(), (QStringList{QStringLiteral("copy"), QStringLiteral("paste"), QStringLiteral("clear"),
                                         QStringLiteral("delete")}));
        // A cell is selected only if both its row and its column are: (3, 3) fails by the column
        // and (5, 1) by the row. Three rows times two columns make the six cells.
        QVERIFY(f.table.isCellSelected(3, 2));
        QVERIFY(!f.table.isCellSelected(3, 3));
        QVERIFY(!f.table.isCellSelected(5, 1));
        QCOMPARE(f.table.visibleSelectedCells().size(), 6);
    }

    void clicksSelectColumnsAnchoredAtTheLowest() {
        Fixture f;
        f.show();
        f.table.selectionDescription = [&f] {
            return QStringLiteral("%1 rows selected").arg(f.table.selectedRowIndexes().size());
        };
        QTest::mouseClick(f.table.viewport(), Qt::LeftButton, {}, f.cellCenter(5, 3));
        QCOMPARE(f.table.selectedRowIndexes(), rows({5}));
        QCOMPARE(f.table.cellColumns(), Positions{3});
        // The rows run from the earlier click, 5, to 7. The columns run from the clicked position
        // 1 to the lowest selected one, 3, with everything between them.
        QTest::mouseClick(f.table.viewport(), Qt::LeftButton, Qt::ShiftModifier, f.cellCenter(7, 1));
        QCOMPARE(f.table.selectedRowIndexes(), rows({5, 6, 7}));
        QCOMPARE(f.table.cellColumns(), (Positions{1, 2, 3}));
        QCOMPARE(f.table.selectionDescriptionText(), QStringLiteral("3 rows selected"));

        // The lowest of these, 2, is the anchor. A shift click on position 0 therefore gives 0 to
        // 2 and drops 3 and 4, where an anchor at 4 would have given all five.
        f.table.setCellColumns({2, 3, 4});
        QTest::mouseClick(f.table.viewport(), Qt::LeftButton, Qt::ShiftModifier, f.cellCenter(7, 0));
        QCOMPARE(f.table.cellColumns(), (Positions{0, 1, 2}));

        // A right click (the context menu) on a selected cell keeps the selection; outside it, it
        // selects the clicked cell first.
        QTest::mouseClick(f.table.viewport(), Qt::RightButton, {}, f.cellCenter(6, 1));
        QCOMPARE(f.table.selectedRowIndexes(), rows({5, 6, 7}));
        QCOMPARE(f.table.cellColumns(), (Positions{0, 1, 2}));
        QTest::mouseClick(f.table.viewport(), Qt::RightButton, {}, f.cellCenter(8, 4));
        QCOMPARE(f.table.selectedRowIndexes(), rows({8}));
        QCOMPARE(f.table.cellColumns(), Positions{4});
        QVERIFY(f.commands.isEmpty());
    }

    void doubleClickSelectsTheCellAloneAndEdits() {
        Fixture f;
        f.show();
        // Starts from a wider selection, so the double click has to narrow it to the one cell
        // before the edit command runs; the command's record shows the selection it saw.
        f.table.selectRows({1, 2});
        f.table.setCellColumns({0, 1});
        QTest::mouseDClick(f.table.viewport(), Qt::LeftButton, {}, f.cellCenter(6, 3));
        QCOMPARE(f.commands, QStringList{QStringLiteral("edit rows 6 columns 3")});

        // Below the last row there is no cell: the view handles the click, nothing is edited.
        f.commands.clear();
        // Ten rows of 23 pixels take 230, which leaves empty space at the bottom of a window 320
        // high. The indexAt check makes sure that the point really lies past the rows.
        const QPoint below(f.cellCenter(9, 1).x(), f.table.viewport()->height() - 2);
        QCOMPARE(f.table.indexAt(below), QModelIndex());
        QTest::mouseDClick(f.table.viewport(), Qt::LeftButton, {}, below);
        QVERIFY(f.commands.isEmpty());
    }

    void selectAllTakesEveryRowAndVisibleColumn() {
        Fixture f;
        f.table.setColumnHidden(1, true);
        QTest::keyClick(&f.table, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(f.table.selectedRowIndexes().size(), 10);
        QCOMPARE(f.table.cellColumns(), (Positions{0, 2, 3, 4}));

        // With no visible column there is no cell to select, so the set of positions is empty and
        // does not fall back to 0 as on a fresh table.
        for (int column = 0; column < 5; ++column)
            f.table.setColumnHidden(column, true);
        f.table.selectAll();
        QVERIFY(f.table.cellColumns().empty());
        f.table.selectCells({}, false);
        QVERIFY(f.table.cellColumns().empty());
    }

    void ctrlTabLeavesTheGridAndTabDoesNot() {
        Fixture f;
        auto* before = new QLineEdit(&f.window);
        auto* after = new QLineEdit(&f.window);
        auto* layout = static_cast<QVBoxLayout*>(f.window.layout());
        layout->insertWidget(0, before);
        layout->addWidget(after);
        // Fixes the focus chain as before, table, after, so that leaving the grid in either
        // direction has a known target.
        QWidget::setTabOrder(before, &f.table);
        QWidget::setTabOrder(&f.table, after);
        f.show();
        f.window.activateWindow();
        // QApplication::focusWidget() reports a widget only in the active window, so the focus
        // checks below depend on this wait.
        QVERIFY(QTest::qWaitForWindowActive(&f.window));
        f.table.selectOnlyRow(0);

        f.table.setFocus();
        QTest::keyClick(&f.table, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), &f.table);
        QCOMPARE(f.table.cellColumns(), Positions{1});

        QTest::keyClick(&f.table, Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(QApplication::focusWidget(), after);

        f.table.setFocus();
        QTest::keyClick(&f.table, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), before);
    }

    void gridKeysWinOverWindowShortcuts() {
        // An Edit menu's Ctrl+C must not take the key from the grid; other Ctrl keys reach it.
        Fixture f;
        QAction copyAction(QStringLiteral("Copy"));
        copyAction.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
        QAction cutAction(QStringLiteral("Cut"));
        cutAction.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
        // Adding the actions to the window makes their shortcuts live while it is active, so they
        // compete with the focused table for the same keys.
        f.window.addAction(&copyAction);
        f.window.addAction(&cutAction);
        QSignalSpy copied(&copyAction, &QAction::triggered);
        QSignalSpy cut(&cutAction, &QAction::triggered);
        f.show();
        f.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.window));
        f.table.setFocus();
        f.table.selectOnlyRow(1);
        QTest::keyClick(&f.table, Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(&f.table, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(f.names(), QStringList{QStringLiteral("copy")});
        QCOMPARE(copied.size(), 0);
        // Ctrl+X is not one of the grid's commands, so its shortcut fires once, while the action
        // for Ctrl+C stays silent because the grid's copy ran instead.
        QCOMPARE(cut.size(), 1);
    }

    void undoAndRedoDriveTheCellUndoStack() {
        Fixture f;
        int value = 0;
        QTest::keyClick(&f.table, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(f.window.passedOn, QList<int>{Qt::Key_Z}); // no stack: the window's own undo may act

        QUndoStack stack;
        f.table.setCellUndo(&stack);
        // Each push already adds one, so the value is 2 before the first key is pressed, and a
        // single undo brings it to 1.
        stack.push(new Counter(value));
        stack.push(new Counter(value));
        QTest::keyClick(&f.table, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(value, 1);
        QTest::keyClick(&f.table, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(value, 2);
        // Undo takes the value to 1, and Ctrl+Y, the second key for redo, takes it back to 2.
        QTest::keyClick(&f.table, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(&f.table, Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(value, 2);
        // The one entry is the Ctrl+Z pressed before there was a stack. With a stack set, the
        // table keeps the undo and redo keys for itself.
        QCOMPARE(f.window.passedOn.size(), 1);
    }

    void returnAndF2EditAndReturnCommits() {
        Fixture f;
        // Replaces the recording callback, so that Return and F2 really open an editor.
        f.table.editCell = [&f] { f.table.beginEditingFocusedCell(); };
        f.show();
        f.table.setFocus();
        f.table.selectOnlyRow(1);
        f.table.setCellColumns({2});

        QTest::keyClick(&f.table, Qt::Key_Return);
        QVERIFY(f.table.isEditing());
        QLineEdit* editor = f.editor();
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("r1c2"));
        // The typed text replaces "r1c2" rather than being added to it, as the write checked below
        // shows.
        QTest::keyClicks(editor, QStringLiteral("hello"));
        QTest::keyClick(editor, Qt::Key_Return);
        QVERIFY(!f.table.isEditing());
        QCOMPARE(f.model.writes, QStringList{QStringLiteral("1,2=hello")});
        QCOMPARE(f.table.selectedRowIndexes(), rows({1}));
        QCOMPARE(f.table.cellColumns(), Positions{2});
        QVERIFY(!f.editor());

        // Unchanged text writes nothing.
        QTest::keyClick(&f.table, Qt::Key_F2);
        QVERIFY(f.table.isEditing());
        QTest::keyClick(f.editor(), Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(!f.table.isEditing());
        QCOMPARE(f.model.writes.size(), 1);
        QCOMPARE(f.model.index(1, 2).data().toString(), QStringLiteral("hello"));
    }

    void escapeCancelsTheEdit() {
        Fixture f;
        f.show();
        f.table.selectOnlyRow(3);
        QVERIFY(f.table.beginEditingFocusedCell());
        QTest::keyClicks(f.editor(), QStringLiteral("typed"));
        QTest::keyClick(f.editor(), Qt::Key_Escape);
        QVERIFY(!f.table.isEditing());
        // Cancelling must not call setData at all; writing the old text back would leave an entry
        // here.
        QVERIFY(f.model.writes.isEmpty());
        QCOMPARE(f.model.index(3, 0).data().toString(), QStringLiteral("r3c0"));
    }

    void tabInTheEditorCommitsAndMovesOn() {
        Fixture f;
        f.show();
        f.table.selectOnlyRow(1);
        // The edit starts in the last cell of row 1, so Tab commits it and moves to row 2,
        // position 0, just as it does in the grid. No editor opens there by itself, so the next
        // edit has to be started again.
        f.table.setCellColumns({4});
        QVERIFY(f.table.beginEditingFocusedCell());
        QTest::keyClicks(f.editor(), QStringLiteral("x"));
        QTest::keyClick(f.editor(), Qt::Key_Tab);
        QVERIFY(!f.table.isEditing());
        QCOMPARE(f.model.writes, QStringList{QStringLiteral("1,4=x")});
        QCOMPARE(f.table.selectedRowIndexes(), rows({2}));
        QCOMPARE(f.table.cellColumns(), Positions{0});

        QVERIFY(f.table.beginEditingFocusedCell());
        QTest::keyClicks(f.editor(), QStringLiteral("y"));
        // Backtab commits in the same way and steps back over the row's start, to row 1, position
        // 4.
        QTest::keyClick(f.editor(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(f.model.writes.last(), QStringLiteral("2,0=y"));
        QCOMPARE(f.table.selectedRowIndexes(), rows({1}));
        QCOMPARE(f.table.cellColumns(), Positions{4});
    }

    void modelChangesDoNotResetTypedText() {
        Fixture f;
        f.show();
        f.table.selectOnlyRow(0);
        QVERIFY(f.table.beginEditingFocusedCell());
        QTest::keyClicks(f.editor(), QStringLiteral("abc"));
        // The signal is sent by hand for the very cell being edited. A Qt view normally reloads an
        // open editor from the model when a single cell changes, which would put "r0c0" in place
        // of the typed text.
        Q_EMIT f.model.dataChanged(f.model.index(0, 0), f.model.index(0, 0));
        QCOMPARE(f.editor()->text(), QStringLiteral("abc"));
    }

    void viewAsksOnlyForVisibleRows() {
        Fixture f(100'000, 5);
        f.show();
        // Every row asked for since the last step must be on screen after painting.
        const auto askedOnlyVisible = [&f](const char* step) {
            // grab() paints at once, so the requests that painting makes are in the set before it
            // is checked.
            f.table.viewport()->grab();
            const SpreadsheetTable::RowSpan visible = f.table.visibleRows();
            QVERIFY2(!f.model.asked.empty(), step);
            // Guards the loop below, which would prove little if the span were empty or very
            // large. At 23 pixels a row, a window 320 high shows about 13 rows and one 500 high
            // about 21, so 40 leaves room.
            QVERIFY2(visible.count > 0 && visible.count < 40, step);
            for (int row : f.model.asked)
                QVERIFY2(visible.contains(row), qPrintable(QStringLiteral("%1: row %2 asked, visible %3-%4")
                                                               .arg(QLatin1String(step))
                                                               .arg(row)
                                                               .arg(visible.first)
                                                               .arg(visible.last())));
            // Cleared after the check, so the next step is also held to account for what its keys
            // and scrolling ask for before the painting.
            f.model.asked.clear();
        };
        askedOnlyVisible("top");

        f.table.selectOnlyRow(0);
        QTest::keyClick(&f.table, Qt::Key_End);
        QCOMPARE(f.table.selectedRow(), 99'999);
        askedOnlyVisible("end");

        f.table.selectOnlyRow(50'000);
        f.table.scrollToCell(50'000, 0);
        askedOnlyVisible("middle");

        QTest::keyClick(&f.table, Qt::Key_A, Qt::ControlModifier);
        // All rows count as selected, yet the step below still allows requests for visible ones
        // only, so selecting must not read the cells.
        QCOMPARE(f.table.selectedRowIndexes().size(), 100'000);
        askedOnlyVisible("select all");

        QTest::keyClick(&f.table, Qt::Key_Q); // no type-ahead search through the rows
        QTest::keyClick(&f.table, Qt::Key_PageDown, Qt::ShiftModifier);
        QTest::keyClick(&f.table, Qt::Key_Right);
        f.window.resize(700, 500);
        askedOnlyVisible("keys and resize");

        // The prepared span reaches 8 rows beyond the visible ones at either end. If 20 rows from
        // row 20 were visible, it would start at row 12 and hold 36.
        const SpreadsheetTable::RowSpan prepared = f.table.preparedRows();
        QCOMPARE(prepared.first, f.table.visibleRows().first - 8);
        QCOMPARE(prepared.count, f.table.visibleRows().count + 16);
    }

    void resizingReportsChangedSizes() {
        Fixture f;
        f.show();
        int calls = 0;
        f.table.viewportResizing = [&calls] { ++calls; };
        f.window.resize(700, 360);
        // How often one resize reports is left open. What counts is that setting the same size
        // again adds no further call.
        QVERIFY(calls >= 1);
        const int afterResize = calls;
        f.window.resize(700, 360);
        QCOMPARE(calls, afterResize);
    }

    void selectedCellsAreOutlined() {
        Fixture f;
        f.show();
        f.table.selectRows({1, 2});
        f.table.setCellColumns({1, 2});
        // Painted once, so that all samples below come from the same picture.
        const QImage image = f.table.viewport()->grab().toImage();
        const auto edge = [&](int row, int position) {
            const QRect cell = f.table.visualRect(f.model.index(row, f.table.logicalColumn(position)));
            // One pixel in from the left lies on the outline, while inside() goes three pixels in,
            // past it. Both sample the same height, so equal colours mean that no outline was
            // drawn there.
            return image.pixelColor(cell.left() + 1, cell.center().y() + 5);
        };
        const auto inside = [&](int row, int position) {
            const QRect cell = f.table.visualRect(f.model.index(row, f.table.logicalColumn(position)));
            return image.pixelColor(cell.left() + 3, cell.center().y() + 5);
        };
        QVERIFY(edge(1, 1) != inside(1, 1));
        QVERIFY(edge(2, 2) != inside(2, 2));
        QCOMPARE(edge(1, 3), inside(1, 3)); // selected row, column not selected
        QCOMPARE(edge(4, 1), inside(4, 1)); // column selected, row not
    }

    void screenshot() {
        QStandardItemModel model(0, 5);
        // Declared before the table that shows it, so it is destroyed after the table and the view
        // never outlives its model.
        model.setHorizontalHeaderLabels({QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("email"),
                                         QStringLiteral("city"), QStringLiteral("balance")});
        const QStringList names{QStringLiteral("Ada Lovelace"), QStringLiteral("Alan Turing"),
                                QStringLiteral("Grace Hopper"), QStringLiteral("Edsger Dijkstra"),
                                QStringLiteral("Barbara Liskov"), QStringLiteral("Donald Knuth"),
                                QStringLiteral("Frances Allen")};
        const QStringList cities{QStringLiteral("London"), QStringLiteral("Manchester"), QString(),
                                 QStringLiteral("Nuenen"), QStringLiteral("Boston"), QString(),
                                 QStringLiteral("Peru, New York")};
        for (int i = 0; i < names.size(); ++i) {
            QList<QStandardItem*> items;
            items << new QStandardItem(QString::number(i + 1)) << new QStandardItem(names.at(i))
                  << new QStandardItem(names.at(i).section(u' ', 0, 0).toLower() + QStringLiteral("@example.org"));
            auto* city = new QStandardItem(cities.at(i).isEmpty() ? QStringLiteral("NULL") : cities.at(i));
            // An empty city stands for a missing value and is shown as NULL in the paler
            // placeholder colour, to set it apart from ordinary text.
            if (cities.at(i).isEmpty())
                city->setForeground(QApplication::palette().color(QPalette::PlaceholderText));
            // The balance grows with the row, with two decimals: 1250.50 in the first, 2501.00 in
            // the second.
            items << city << new QStandardItem(QString::number(1250.5 * (i + 1), 'f', 2));
            // The model takes ownership of the items, so none of them is deleted here.
            model.appendRow(items);
        }
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        SpreadsheetTable table;
        layout->addWidget(&table);
        table.setModel(&model);
        table.setAlternatingRowColors(true);
        table.horizontalHeader()->setMinimumSectionSize(60);
        table.setColumnWidth(0, 60);
        table.setColumnWidth(1, 150);
        table.setColumnWidth(2, 190);
        table.setColumnWidth(3, 140);
        table.setAccessibleName(QStringLiteral("Database spreadsheet"));
        window.resize(720, 230);
        window.show();
        // Waits for the window to be active and not just exposed, because the table holds the
        // keyboard focus only in an active window and may be painted differently without it.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        table.setFocus();
        // Two rows by two columns are selected, so the picture shows the outlined cells beside the
        // rest of their rows.
        table.selectRows({2, 3});
        table.setCellColumns({1, 2});
        const QString path = screenshotPath(QStringLiteral("spreadsheet-table.png"));
        QVERIFY(window.grab().save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }
};

ORVIK_QTEST_MAIN(TestSpreadsheetTable)
#include "tst_spreadsheettable.moc"
