/*
 * Drives a WorkspaceView over throwaway SQLite files and checks three things side by side: what
 * the widgets show, what the Workspace behind them holds, and what ends up in the file. Most tests
 * write a database from a script, open a window over it, act through buttons, keys or workspace
 * calls, then wait in the event loop for loads and writes to end. The workspace and view of the
 * current test are shared members, torn down after it with the view going first. Prompts that
 * block in their own loop are answered by a timer that has to be armed before the call that opens
 * them.
 */
#include "Orvik/Window/WorkspaceView.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Database/RecoveryBackup.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "Orvik/Grid/DataGrid.h"
#include "Orvik/Grid/DataGridModel.h"
#include "Orvik/Kit/SpreadsheetTable.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Window/FilterBar.h"
#include "Orvik/Window/LiveDatabaseNotice.h"
#include "Orvik/Window/MainToolbar.h"
#include "Orvik/Window/ObjectMenu.h"
#include "Orvik/Window/Sidebar.h"
#include "Orvik/Window/StatusPill.h"
#include "Orvik/Kit/TableSearchField.h"
#include "Orvik/Info/DatabaseInfoModel.h"
#include "Orvik/Workspace/Workspace.h"
#include "Support/KilledWriter.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>
#include <memory>

using namespace orvik;

namespace {

// Row counts in the tests rest on these values. Ages 34, 17, 71 and 45 put Alice and Dan between
// 18 and 65, and a NULL email belongs to Bob and Dan, so both filters together leave Dan. "ali"
// matches Alice's row alone, and "ORD" matches one table and one view.
const char* const peopleScript =
    "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, email TEXT, age INTEGER);"
    "INSERT INTO people VALUES (1, 'Alice', 'alice@example.com', 34), (2, 'Bob', NULL, 17),"
    " (3, 'Carla', 'carla@example.com', 71), (4, 'Dan', NULL, 45);"
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, person INTEGER, total REAL);"
    "INSERT INTO orders VALUES (1, 1, 9.5);"
    "CREATE TABLE archive(id INTEGER PRIMARY KEY, note TEXT);"
    "CREATE VIEW adults AS SELECT * FROM people WHERE age >= 18;"
    "CREATE VIEW order_totals AS SELECT person, sum(total) AS total FROM orders GROUP BY person;";

// A small shop, close to the sample the build makes, for looking at the whole window.
const char* const shopScript =
    "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT, city TEXT, age INTEGER,"
    " joined TEXT NOT NULL);"
    "INSERT INTO customers(name, email, city, age, joined) VALUES"
    " ('Ada Lindqvist', 'ada@lindqvist.se', 'Uppsala', 36, '2021-03-14'),"
    " ('Bruno Castell', 'bruno.castell@example.com', 'Girona', 52, '2020-11-02'),"
    " ('Chiara Bellandi', NULL, 'Bologna', 29, '2022-06-21'),"
    " ('Daan de Vries', 'daan@devries.nl', 'Utrecht', 44, '2019-01-08'),"
    " ('Elif Aydın', 'elif.aydin@example.com', 'İzmir', 31, '2023-02-17'),"
    " ('Fatima Okafor', 'fatima@okafor.ng', 'Lagos', 27, '2021-09-30'),"
    " ('Gustav Nyberg', NULL, 'Tromsø', 63, '2018-05-12'),"
    " ('Hana Novak', 'hana.novak@example.cz', 'Brno', 39, '2022-12-01'),"
    " ('Ines Carvalho', 'ines@carvalho.pt', 'Porto', 58, '2020-04-26'),"
    " ('Jonas Weber', 'jonas.weber@example.de', 'Freiburg', 22, '2024-01-15'),"
    " ('Kaisa Mäkelä', 'kaisa@makela.fi', 'Tampere', 47, '2019-08-19'),"
    " ('Luca Romano', NULL, 'Napoli', 35, '2021-07-07'),"
    " ('Marta Kowalska', 'marta.k@example.pl', 'Kraków', 41, '2020-02-29'),"
    " ('Nils Andersen', 'nils@andersen.dk', 'Aarhus', 19, '2023-10-10'),"
    " ('Olga Petrova', 'olga.petrova@example.com', 'Tallinn', 54, '2018-12-24'),"
    " ('Pablo Ortega', 'pablo@ortega.es', 'Sevilla', 33, '2022-03-03');"
    "CREATE TABLE products(id INTEGER PRIMARY KEY, sku TEXT NOT NULL UNIQUE, name TEXT NOT NULL, price REAL,"
    " stock INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO products(sku, name, price, stock) VALUES ('TEA-001', 'Green tea', 4.5, 120),"
    " ('TEA-002', 'Black tea', 3.9, 80), ('MUG-010', 'Stoneware mug', 12.0, 35);"
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES customers(id),"
    " placed TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open');"
    "INSERT INTO orders(customer_id, placed, status) VALUES (1, '2024-02-01', 'shipped'), (4, '2024-02-03', 'open');"
    "CREATE TABLE order_items(order_id INTEGER NOT NULL, product_id INTEGER NOT NULL, quantity INTEGER NOT NULL,"
    " PRIMARY KEY (order_id, product_id)) WITHOUT ROWID;"
    "CREATE TABLE stock_log(product_id INTEGER NOT NULL, change INTEGER NOT NULL, at TEXT);"
    "CREATE VIEW open_orders AS SELECT * FROM orders WHERE status = 'open';"
    "CREATE VIEW customer_cities AS SELECT city, count(*) AS customers FROM customers GROUP BY city;";

using test::runScript;

// Reads from the file by its path instead of asking the workspace, so a test sees what was really
// written. The statement should yield a single integer, such as a count(*).
std::int64_t countOf(const QString& path, const char* sql) {
    return test::readValue(path, QByteArray(sql)).integerValue();
}

// Pictures go into a folder beside the test executable, created on first use; mkpath also succeeds
// when the folder is already there.
QString screenshotPath(const QString& name) {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

// Runs `drive` on the first modal dialog that opens (the prompts block in their own loop).
void whenModal(std::function<void(QWidget*)> drive) {
    // Must be armed before the call that opens the dialog: that call does not return until the
    // dialog closes, but its nested event loop still delivers this timer. The callers' callbacks
    // capture locals by reference, so the dialog has to be answered before those locals go out of
    // scope.
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, drive = std::move(drive)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // Stopped before driving the dialog, because the callback may run the event loop and a
        // further tick would drive the same dialog twice. Deletion is deferred since this lambda
        // belongs to the timer's connection and is still running.
        poll->stop();
        poll->deleteLater();
        drive(modal);
    });
    // Ticks every 10 ms and goes on until a modal widget appears, so arm it only where a prompt is
    // expected.
    poll->start(10);
}

// Compares the whole text and searches nested children too. Gives null when no button matches, and
// the callers use the result unchecked, so a changed button text shows up as a crash in the test.
QPushButton* buttonNamed(QWidget* dialog, const QString& text) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Looks at the menu's own actions and not inside its submenus. The text must match exactly,
// including the single ellipsis character (U+2026) in titles such as "Rename…".
QAction* actionNamed(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Keeps the order of the bar's chips, so comparing the list also checks that a new filter is
// appended at the end.
QStringList chipTitles(FilterBar* bar) {
    QStringList titles;
    for (FilterChip* chip : bar->chips())
        titles.append(chip->text());
    return titles;
}

// Counts the writes a workspace starts (schema changes, inserts, lock changes).
struct WriteCounter {
    // A write raises the signal when it starts and again when it ends; counting just the signals
    // at which writing() is true makes that one. Create the counter after unlocking, or the lock
    // change is counted as well.
    explicit WriteCounter(Workspace& workspace) {
        QObject::connect(&workspace, &Workspace::writingChanged, &context, [this, &workspace] {
            if (workspace.writing())
                ++started;
        });
    }
    // Receiver of the connection. When the counter goes out of scope this object is destroyed and
    // the connection with it, so the workspace, which outlives the counter, cannot call a lambda
    // holding a dead `this`.
    QObject context;
    int started = 0;
};

} // namespace

// Member order matters here: members are destroyed in reverse, so view_ goes before the workspace_
// it refers to, and both go before the directory holding their files.
class WorkspaceViewTest : public QObject {
    Q_OBJECT

private:
    // Holds the databases and the exported files, and removes them when the test object is
    // destroyed.
    QTemporaryDir dir_;
    // Not reset between tests, so each call of makeDatabase gets a file of its own (1.sqlite,
    // 2.sqlite and so on) and no test sees another's changes.
    int databases_ = 0;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<WorkspaceView> view_;

    // Runs the script on a path not used before and returns that path; nothing is opened in a
    // window yet.
    QString makeDatabase(const char* script) {
        const QString path = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        // QVERIFY returns from the enclosing function without a value, which does not compile in
        // one returning QString. Inside a lambda called on the spot the return leaves just the
        // lambda: the failure is recorded and the path is still handed back. openView uses the
        // same trick around its waits.
        [&] { QVERIFY(runScript(path, script)); }();
        return path;
    }

    // A window over `path`, opened, with `table` selected and loaded when given.
    WorkspaceView& openView(const QString& path, const QString& table = {},
                            std::shared_ptr<SnapshotLease> lease = {}) {
        // Assigning here destroys a previous workspace while the previous view still refers to it,
        // so a test that opens a second window calls cleanup() first. Passing a lease makes the
        // window a snapshot tab.
        workspace_ = std::make_unique<Workspace>(test::windowServices(), std::move(lease));
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->resize(1200, 800);
        view_->show();
        workspace_->open(path);
        // Opening finishes later, in the event loop. The wait also asks for a non-empty object
        // list, so the database must hold at least one table or view.
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty()); }();
        if (!table.isEmpty()) {
            workspace_->select(table);
            // Once the schema is there and nothing is busy, callers can compare row counts and
            // status text without waiting again.
            [&] { QTRY_VERIFY(workspace_->schema() && !workspace_->busy()); }();
        }
        return *view_;
    }

    // Toggles, so it expects a locked workspace; called on an unlocked one it would lock it and
    // fail the last check. The toggle runs as a write, hence the wait before looking at the
    // result.
    static void unlock(Workspace& workspace) {
        workspace.toggleLock();
        QTRY_VERIFY(!workspace.writing());
        QVERIFY(workspace.unlocked());
    }

    // Waits for a running write and a running load to end. It returns at once when neither flag is
    // set, so work that begins later still needs a wait of its own.
    static void settle(Workspace& workspace) { QTRY_VERIFY(!workspace.writing() && !workspace.busy()); }

    // Which items of the toolbar and its More menu are enabled, as one line of 1s and 0s in the
    // order of `enableColumns`.
    static QString enabledPattern(const MainToolbar& toolbar) {
        // The order here fixes the position of each character in the expected strings. These 14
        // actions plus one character for the export submenus make 15 in total.
        const QList<QAction*> items{toolbar.lockAction(),          toolbar.newRowAction(),
                                    toolbar.filterAction(),        toolbar.automationsAction(),
                                    toolbar.databaseInfoAction(),  toolbar.whatChangedAction(),
                                    toolbar.createSnapshotAction(), toolbar.pluginHistoryAction(),
                                    toolbar.snapshotsAction(),     toolbar.newTableAction(),
                                    toolbar.importAction(),        toolbar.cleanUpAction(),
                                    toolbar.reconcileAction(),     toolbar.countRowsAction()};
        QString pattern;
        for (QAction* item : items)
            pattern += item->isEnabled() ? u'1' : u'0';
        // The three export submenus share one rule; a disagreement shows as '?'.
        const QList<QMenu*>& exports = toolbar.exportMenus();
        const bool first = exports.at(0)->isEnabled();
        const bool same = exports.at(1)->isEnabled() == first && exports.at(2)->isEnabled() == first;
        // No expected string contains '?', so submenus that disagree fail the comparison whatever
        // the other items show.
        pattern += same ? (first ? u'1' : u'0') : u'?';
        return pattern;
    }

private Q_SLOTS:
    // Qt Test runs this once before the tests. A failure here stops the run, which is wanted
    // because without the directory no database could be written.
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // Qt Test calls this after each test function and each data row, also after a failed one. A
    // test may call it by hand to open a second window; running it again with nothing open does no
    // harm, because both pointers are then null.
    void cleanup() {
        // The view goes first because it refers to the workspace. The workspace is then closed and
        // given time to finish, since closing completes in the event loop, and is destroyed last.
        view_.reset();
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
            workspace_.reset();
        }
    }

    void freshViewShowsThePlaceholderAndDataMode() {
        // Local objects instead of openView, because the state before a file has opened is what is
        // being checked. The view is declared second so that it is destroyed first.
        Workspace workspace(test::windowServices());
        WorkspaceView view(workspace);
        QCOMPARE(view.minimumSize(), QSize(780, 480));
        QVERIFY(!view.filterEditor()->isVisible());
        QCOMPARE(view.filterEditor()->conditionPicker()->currentText(), QStringLiteral("Equals"));
        QVERIFY(view.sidebar()->findField()->text().isEmpty());
        QCOMPARE(view.sidebar()->findField()->placeholderText(), QStringLiteral("Find table"));
        // This window is never shown, so isVisible() would be false for its child widgets whatever
        // their state. isVisibleTo(&view) tells whether the child would appear if the window did.
        QVERIFY(view.findChild<QWidget*>(QStringLiteral("emptyState"))->isVisibleTo(&view));
        QVERIFY(view.modeButton(WindowMode::data)->isChecked());
        QCOMPARE(view.statusText(), QStringLiteral("0 rows loaded"));
        QVERIFY(!view.statusCancelButton()->isVisibleTo(&view));
        QCOMPARE(view.toolbar()->statusPill()->stateText(), QStringLiteral("Read Only"));
        QCOMPARE(view.toolbar()->statusPill()->toolTip(), QStringLiteral("Read only. Click the lock to enable editing."));
        // Nothing seen on disk yet: the live database notice takes no space.
        QVERIFY(!view.liveDatabaseNotice()->isVisibleTo(&view));
    }

    void sidebarListsTablesAndViewsAndFindsByName() {
        WorkspaceView& view = openView(makeDatabase(peopleScript));
        Sidebar* sidebar = view.sidebar();
        // Each section keeps the order of the workspace's object list.
        QStringList tables;
        QStringList views;
        for (const DatabaseObject& object : workspace_->objects())
            (object.kind == u"table" ? tables : views).append(object.name);
        QCOMPARE(tables.size(), 3);
        QCOMPARE(views.size(), 2);
        QCOMPARE(sidebar->shownNames(QStringLiteral("table")), tables);
        QCOMPARE(sidebar->shownNames(QStringLiteral("view")), views);
        QCOMPARE(sidebar->list()->topLevelItem(0)->text(0), QStringLiteral("Tables"));
        QCOMPARE(sidebar->list()->topLevelItem(1)->text(0), QStringLiteral("Views"));

        // Typed in capitals to show that finding ignores case: "ORD" leaves `orders` among the
        // tables and `order_totals` among the views. As both sections have a match, both headings
        // stay visible.
        QTest::keyClicks(sidebar->findField(), QStringLiteral("ORD"));
        QCOMPARE(sidebar->shownNames(QStringLiteral("table")), QStringList{QStringLiteral("orders")});
        QCOMPARE(sidebar->shownNames(QStringLiteral("view")), QStringList{QStringLiteral("order_totals")});
        QVERIFY(!sidebar->list()->topLevelItem(0)->isHidden());
        QVERIFY(!sidebar->list()->topLevelItem(1)->isHidden());

        // Choosing a row selects the object; the workspace's selection shows in the list.
        QTreeWidgetItem* orders = sidebar->list()->topLevelItem(0)->child(tables.indexOf(QStringLiteral("orders")));
        // The index counts all three tables although the find text leaves just one showing. The
        // tree therefore has to hide the rows that do not match and keep them in place; removing
        // them would shift the positions.
        sidebar->list()->setCurrentItem(orders);
        QCOMPARE(workspace_->selected(), std::optional<QString>(QStringLiteral("orders")));
        QTRY_VERIFY(workspace_->schema() && !workspace_->busy());
        // The wording does not change for a single row, so "1 rows" is the expected text.
        QCOMPARE(view.statusText(), QStringLiteral("1 rows loaded"));
        // The other direction, from workspace to list. "ORD" is still in the find field and does
        // not match `adults`, so this also shows that a row filtered out of sight can become the
        // current one.
        workspace_->select(QStringLiteral("adults"));
        QCOMPARE(sidebar->list()->currentItem()->text(0), QStringLiteral("adults"));

        sidebar->findField()->clear();
        QCOMPARE(sidebar->shownNames(QStringLiteral("table")).size(), 3);
    }

    // End loads the next page each time it reaches the placeholder row; a table chosen next in the
    // sidebar starts at its own first row with its first page alone, wherever the last one was left.
    void aTableShownAnewStartsAtItsFirstRowWithOnePage() {
        // Both tables get 5000 rows, enough for several pages, but `a` has two columns and `b` has
        // ten. The column count later tells which table the grid is showing.
        const QString path = makeDatabase(
            "CREATE TABLE a(id INTEGER PRIMARY KEY, name TEXT);"
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) "
            "INSERT INTO a SELECT x, 'a ' || x FROM n;"
            "CREATE TABLE b(id INTEGER PRIMARY KEY, c1, c2, c3, c4, c5, c6, c7, c8, c9);"
            "INSERT INTO b(id, c1) SELECT id, 'b ' || id FROM a;");
        WorkspaceView& view = openView(path, QStringLiteral("a"));
        auto* grid = static_cast<DataGrid*>(view.dataGrid());
        SpreadsheetTable& table = grid->table();
        // The extra row is the placeholder that stands for the rows not loaded yet.
        QTRY_COMPARE(table.model()->rowCount(), BrowsedRows::pageAlignment + 1);
        table.setFocus();
        table.selectOnlyRow(0);
        // Each press must load exactly one more page. After the first there are two pages and the
        // placeholder, after the fourth five pages and the placeholder. Waiting inside the loop
        // matters: a second End sent before the page arrived would reach the same placeholder
        // again.
        for (int press = 1; press <= 4; ++press) {
            QTest::keyClick(&table, Qt::Key_End);
            QTRY_COMPARE(table.model()->rowCount(), BrowsedRows::pageAlignment * (press + 1) + 1);
        }
        // The row at the top edge is no longer the first, so the check for row 0 further down
        // really proves a reset.
        QVERIFY(table.rowAt(0) > 0);

        // The table is chosen while the grid is being resized, which holds its updates back (a
        // window edge dragged, or the row numbers' column widening as they grew).
        grid->resize(grid->width() - 8, grid->height());
        QTreeWidget* list = view.sidebar()->list();
        QTreeWidgetItem* b = list->topLevelItem(0)->child(1);
        QCOMPARE(b->text(0), QStringLiteral("b"));
        // A real click on the viewport, because visualItemRect gives viewport coordinates. The
        // check above makes sure that the second child is `b` before it is clicked.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(b).center());
        QCOMPARE(workspace_->selected(), std::optional<QString>(QStringLiteral("b")));
        // A positive row count alone could still come from `a`. Ten columns, id and c1 to c9, show
        // that the grid has moved on to `b`.
        QTRY_VERIFY(grid->model().columnCount() == 10 && workspace_->rowCount() > 0 && !workspace_->busy());
        // Lets work that was posted but not yet run take effect before the scroll position is
        // read.
        QVERIFY(test::handlePostedEvents());
        QCOMPARE(table.rowAt(0), 0);
        QCOMPARE(table.model()->index(0, 1).data().toString(), QStringLiteral("b 1"));
        // One page and no load under way: had the scroll position of `a` been carried over, the
        // grid would have asked for pages further down in `b`.
        QCOMPARE(workspace_->rowCount(), BrowsedRows::pageAlignment);
        QCOMPARE(workspace_->rows().runningLoadCount(), 0);
    }

    void searchFieldAppliesTheTextAfterThePauseAndTakesFocusOnRequest() {
        WorkspaceView& view = openView(makeDatabase(peopleScript), QStringLiteral("people"));
        // Key focus needs an active window, and the focus checks below depend on it.
        QApplication::setActiveWindow(&view);
        QVERIFY(QTest::qWaitForWindowActive(&view));
        TableSearchField* field = view.toolbar()->searchField();
        QCOMPARE(field->size(), QSize(210, 28));
        QCOMPARE(field->accessibleName(), QStringLiteral("Search current table"));
        QVERIFY(!field->hasFocus()); // being shown takes no focus

        QTest::keyClicks(field, QStringLiteral("ali"));
        // Two values are kept apart: search() follows the field as it is typed, while
        // request().search is what the rows are loaded with and changes only after the pause. The
        // filter bar goes by the request, so it is still hidden here.
        QCOMPARE(workspace_->search(), QStringLiteral("ali"));
        QVERIFY(workspace_->request().search.isEmpty()); // still waiting for the pause
        QVERIFY(!view.filterBar()->isVisibleTo(&view));
        QTRY_COMPARE(workspace_->request().search, QStringLiteral("ali"));
        QTRY_VERIFY(!workspace_->busy());
        QCOMPARE(workspace_->rowCount(), 1);
        QCOMPARE(view.toolbar()->statusPill()->filterText(), QStringLiteral("1 filter"));
        QVERIFY(view.filterBar()->isVisibleTo(&view));
        QCOMPARE(view.filterBar()->countLabel()->text(), QStringLiteral("Filtered (1)"));
        QCOMPARE(chipTitles(view.filterBar()), QStringList{QStringLiteral("Search: ali")});
        QCOMPARE(view.filterBar()->chips().at(0)->toolTip(), QStringLiteral("Remove search: ali"));

        // Raising the request keeps the text and moves the focus into the field.
        view.sidebar()->list()->setFocus();
        QTRY_VERIFY(!field->hasFocus());
        workspace_->requestSearchFocus();
        QTRY_VERIFY(field->hasFocus());
        QCOMPARE(field->text(), QStringLiteral("ali"));

        // The search chip empties the field and the request at once.
        QTest::mouseClick(view.filterBar()->chips().at(0), Qt::LeftButton);
        QCOMPARE(field->text(), QString());
        QVERIFY(workspace_->request().search.isEmpty());
        QTRY_VERIFY(!workspace_->busy());
        QCOMPARE(workspace_->rowCount(), 4);
        QVERIFY(!view.filterBar()->isVisibleTo(&view));
    }

    void filterEditorAppendsChipsAndClearAllRemovesThem() {
        WorkspaceView& view = openView(makeDatabase(peopleScript), QStringLiteral("people"));
        FilterEditor* editor = view.filterEditor();
        // The item carries a count in brackets once filters exist, as in "Filters (2)"; with none
        // there must be no bracket.
        QVERIFY(!view.toolbar()->filterAction()->text().contains(u'('));

        view.toolbar()->filterAction()->trigger();
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->width(), FilterEditor::editorWidth);
        QCOMPARE(editor->columnPicker()->currentText(), QStringLiteral("id"));
        editor->columnPicker()->setCurrentText(QStringLiteral("age"));
        editor->conditionPicker()->setCurrentText(QStringLiteral("Between"));
        QVERIFY(editor->secondField()->isVisibleTo(editor));
        QTest::keyClicks(editor->valueField(), QStringLiteral("18"));
        QTest::keyClicks(editor->secondField(), QStringLiteral("65"));
        QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
        QVERIFY(!editor->isVisible());
        // The column's name and the values stand isolated from the condition's words.
        const QString between = QStringLiteral("\u2068age\u2069 Between \u206818\u2069 and \u206865\u2069");
        const QString noEmail = QStringLiteral("\u2068email\u2069 Is NULL");
        QCOMPARE(chipTitles(view.filterBar()), QStringList{between});
        settle(*workspace_);
        // Of the ages 34, 17, 71 and 45, those of Alice and Dan lie between 18 and 65.
        QCOMPARE(workspace_->rowCount(), 2);

        // The editor keeps condition and values, but starts again at the first column.
        view.toolbar()->filterAction()->trigger();
        QCOMPARE(editor->columnPicker()->currentText(), QStringLiteral("id"));
        QCOMPARE(editor->conditionPicker()->currentText(), QStringLiteral("Between"));
        QCOMPARE(editor->valueField()->text(), QStringLiteral("18"));
        editor->columnPicker()->setCurrentText(QStringLiteral("email"));
        editor->conditionPicker()->setCurrentText(QStringLiteral("Is NULL"));
        QVERIFY(!editor->valueField()->isVisibleTo(editor));
        QTest::keyClick(editor->secondField(), Qt::Key_Return); // Apply is the default button
        QCOMPARE(chipTitles(view.filterBar()),
                 (QStringList{between, noEmail}));
        QCOMPARE(view.filterBar()->chips().at(1)->toolTip(), QStringLiteral("Remove filter: ") + noEmail);
        QCOMPARE(view.filterBar()->countLabel()->text(), QStringLiteral("Filtered (2)"));
        QCOMPARE(view.toolbar()->filterAction()->text(), QStringLiteral("Filters (2)"));
        QCOMPARE(view.toolbar()->filterAction()->toolTip(),
                 QStringLiteral("2 active filters \u2014 add a filter"));
        settle(*workspace_);
        // Filters combine with AND: the first lets through Alice and Dan, the second Bob and Dan.
        QCOMPARE(workspace_->rowCount(), 1); // Dan, 45, no email
        QCOMPARE(view.emptyRowsText(), QString());

        // Removing one chip leaves the other.
        QTest::mouseClick(view.filterBar()->chips().at(0), Qt::LeftButton);
        QCOMPARE(chipTitles(view.filterBar()), QStringList{noEmail});
        settle(*workspace_);
        // With the age filter gone, the NULL emails of Bob and Dan are left.
        QCOMPARE(workspace_->rowCount(), 2);

        // A filter that matches nothing says so under the grid.
        view.toolbar()->filterAction()->trigger();
        editor->columnPicker()->setCurrentText(QStringLiteral("name"));
        editor->conditionPicker()->setCurrentText(QStringLiteral("Equals"));
        // setText replaces the "18" the editor has kept; typing keys would have added to it.
        editor->valueField()->setText(QStringLiteral("Nobody"));
        QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
        settle(*workspace_);
        QCOMPARE(view.emptyRowsText(), QStringLiteral("No rows match these filters."));

        QTest::mouseClick(view.filterBar()->clearAllButton(), Qt::LeftButton);
        QVERIFY(workspace_->request().filters.isEmpty());
        QVERIFY(chipTitles(view.filterBar()).isEmpty());
        QVERIFY(!view.filterBar()->isVisibleTo(&view));
        QCOMPARE(view.toolbar()->filterAction()->text(), QStringLiteral("Filter"));
        settle(*workspace_);
        QCOMPARE(workspace_->rowCount(), 4);
    }

    void toolbarItemsFollowTheWindowState() {
        // lock, New Row, Filter | Automations, Database Info, What Changed?, Create Snapshot,
        // Plugin Edit History, Snapshots, New Table, Import CSV, Clean Up Rows, Reconcile CSV,
        // Count Rows, the export submenus
        struct State {
            const char* name;
            const char* expected;
        };
        // The three characters of the first part are lock, New Row and Filter. For example "101"
        // "111111100011" means that New Row is off, that Import CSV, Clean Up Rows and Reconcile
        // CSV are off, and that the rest is on. New Table is on while locked, because choosing it
        // then shows a hint in the status bar.
        const QList<State> table{
            {"before a file has opened", "100" "000000000000"},
            {"locked, table selected", "101" "111111100011"},
            {"unlocked", "111" "111111111111"},
            {"unlocked, view selected", "101" "111111111111"},
            {"unlocked, writing", "001" "111111000011"},
            {"locked, transfer busy", "101" "111111100010"},
            {"snapshot tab", "001" "010010000011"},
        };
        // Looks up the expected string by the state's name. The return after the comparison ends
        // the search, so QFAIL is reached only for a name that is not in the table, such as a
        // misspelt one.
        const auto expect = [&](const char* name, const MainToolbar& toolbar) {
            for (const State& state : table)
                if (qstrcmp(state.name, name) == 0) {
                    QCOMPARE(enabledPattern(toolbar), QLatin1String(state.expected));
                    return;
                }
            QFAIL(name);
        };

        const QString path = makeDatabase(peopleScript);
        {
            // A scope of its own, so that this view and then its workspace are gone before the
            // window over a file is opened.
            Workspace unopened(test::windowServices());
            WorkspaceView view(unopened);
            expect("before a file has opened", *view.toolbar());
        }
        WorkspaceView& view = openView(path, QStringLiteral("people"));
        MainToolbar& toolbar = *view.toolbar();
        expect("locked, table selected", toolbar);
        // Sets the busy flag without running a transfer. Compared with the locked state only the
        // last character changes, the one for the export submenus.
        workspace_->transfer().setBusy(true);
        expect("locked, transfer busy", toolbar);
        workspace_->transfer().setBusy(false);
        unlock(*workspace_);
        expect("unlocked", toolbar);
        workspace_->select(QStringLiteral("adults"));
        QTRY_VERIFY(workspace_->schema() && !workspace_->busy());
        expect("unlocked, view selected", toolbar);
        workspace_->select(QStringLiteral("people"));
        QTRY_VERIFY(workspace_->schema() && !workspace_->busy());
        // No event loop runs between the toggle and the comparison, so the write cannot end in
        // between. Until it ends the workspace still counts as unlocked, and the lock item is
        // disabled along with the items that would write.
        workspace_->toggleLock(); // locking runs as a write until it ends
        QVERIFY(workspace_->writing() && workspace_->unlocked());
        expect("unlocked, writing", toolbar);
        settle(*workspace_);
        // Called by hand because openView must not replace a workspace that still has a view.
        // `view` and `toolbar` refer to destroyed objects from here on, which is why the checks
        // below go through view_.
        cleanup();

        // The same file opened with a lease. Filter, Database Info, Plugin Edit History, Count
        // Rows and the exports stay on; the lock item is off, so editing cannot be enabled here.
        openView(path, QStringLiteral("people"), std::make_shared<SnapshotLease>(Snapshot(), path, FileLock::adopt(-1, true)));
        expect("snapshot tab", *view_->toolbar());
        QCOMPARE(view_->toolbar()->lockAction()->toolTip(), QStringLiteral("Historical snapshots are always read-only"));
        QCOMPARE(view_->toolbar()->statusPill()->stateText(), QStringLiteral("Snapshot \u00b7 Read Only"));
    }

    void lockItemAndPillFollowTheLock() {
        WorkspaceView& view = openView(makeDatabase(peopleScript), QStringLiteral("people"));
        MainToolbar& toolbar = *view.toolbar();
        QCOMPARE(toolbar.lockAction()->toolTip(), QStringLiteral("Read Only \u2014 Click to enable editing"));
        QCOMPARE(toolbar.buttonFor(toolbar.lockAction())->accessibleName(), QStringLiteral("Read Only"));
        toolbar.lockAction()->trigger();
        settle(*workspace_);
        QVERIFY(workspace_->unlocked());
        QCOMPARE(toolbar.lockAction()->toolTip(),
                 QStringLiteral("Editing Enabled \u2014 Click to return to read-only mode"));
        QCOMPARE(toolbar.buttonFor(toolbar.lockAction())->accessibleName(), QStringLiteral("Editing Enabled"));
        QCOMPARE(toolbar.statusPill()->stateText(), QStringLiteral("Editing"));
        QCOMPARE(toolbar.statusPill()->toolTip(),
                 QStringLiteral("Editing enabled. Changes save directly to the database."));

        // Export entries export the current table through the transfer model; "Selected Rows…"
        // passes the grid's selection, an empty one when nothing is selected.
        TransferModel& transfer = workspace_->transfer();
        QStringList proposed;
        // Answers in place of the user: it notes the file name offered and returns a new path in
        // the temporary directory for each call, so the exports do not overwrite one another.
        transfer.chooseDestination = [&](const QString& name) -> std::optional<QString> {
            proposed.append(name);
            return dir_.filePath(QStringLiteral("toolbar-export-%1").arg(proposed.size()));
        };
        QCOMPARE(toolbar.exportMenus().at(1)->title(), QStringLiteral("Export JSON"));
        // No rows are selected, so this export ends with an error instead of a file. The error is
        // cleared afterwards so that the next export starts without one.
        actionNamed(toolbar.exportMenus().at(0), QStringLiteral("Selected Rows\u2026"))->trigger();
        QTRY_VERIFY(!transfer.busy());
        QCOMPARE(transfer.status(), QStringLiteral("Export stopped."));
        QCOMPARE(workspace_->error(), std::optional<QString>(QStringLiteral("Select rows to export first.")));
        workspace_->setError(std::nullopt);
        actionNamed(toolbar.exportMenus().at(2), QStringLiteral("Entire Table\u2026"))->trigger();
        QTRY_VERIFY(!transfer.busy());
        QCOMPARE(transfer.status(), QStringLiteral("Exported 4 rows"));
        // Two names although just one export succeeded: the destination is asked for before the
        // empty selection is noticed. The extension follows the submenu, CSV at position 0 and SQL
        // at position 2.
        QCOMPARE(proposed, (QStringList{QStringLiteral("people.csv"), QStringLiteral("people.sql")}));
    }

    void objectMenuFollowsTheObjectKindAndTheLock() {
        openView(makeDatabase(peopleScript), QStringLiteral("people"));
        const DatabaseObject adults{QStringLiteral("adults"), QStringLiteral("view"), {}};
        SidebarObjectMenu viewMenu(*workspace_, adults);
        QStringList titles;
        for (QAction* action : viewMenu.actions())
            titles.append(action->text());
        // The menu of a view has no Rename or Delete at all, whereas that of a locked table shows
        // both disabled.
        QCOMPARE(titles, (QStringList{QStringLiteral("Open"), QStringLiteral("View Structure"),
                                      QStringLiteral("Copy Name"), QStringLiteral("Export")}));
        QVERIFY(!actionNamed(viewMenu.exportMenu(), QStringLiteral("SQL\u2026"))->isEnabled());
        QVERIFY(actionNamed(viewMenu.exportMenu(), QStringLiteral("CSV\u2026"))->isEnabled());
        // The window had `people` selected in data mode, so the action has to change both the
        // selection and the mode.
        actionNamed(&viewMenu, QStringLiteral("View Structure"))->trigger();
        QCOMPARE(workspace_->selected(), std::optional<QString>(QStringLiteral("adults")));
        QCOMPARE(workspace_->mode(), WindowMode::structure);
        QVERIFY(!view_->findChild<QWidget*>(QStringLiteral("dataContent"))->isVisible());
        actionNamed(&viewMenu, QStringLiteral("Copy Name"))->trigger();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("adults"));

        const DatabaseObject people{QStringLiteral("people"), QStringLiteral("table"), {}};
        {
            SidebarObjectMenu locked(*workspace_, people);
            QVERIFY(!actionNamed(&locked, QStringLiteral("Rename\u2026"))->isEnabled());
            QVERIFY(!actionNamed(&locked, QStringLiteral("Delete\u2026"))->isEnabled());
        }
        unlock(*workspace_);
        // Set before the menu is built, so the check does not depend on an existing menu following
        // later changes. A busy transfer turns off exporting but leaves Rename and Delete enabled.
        workspace_->transfer().setBusy(true);
        SidebarObjectMenu unlocked(*workspace_, people);
        QVERIFY(actionNamed(&unlocked, QStringLiteral("Rename\u2026"))->isEnabled());
        QVERIFY(actionNamed(&unlocked, QStringLiteral("Delete\u2026"))->isEnabled());
        QVERIFY(!unlocked.exportMenu()->isEnabled());
        workspace_->transfer().setBusy(false);
    }

    void renameAndDropPromptsSendOneSchemaChange_data() {
        // An empty `button` means that no prompt may appear. `changes` is the number of writes
        // that must start, and `remainingTable` is the name the table has afterwards, empty when
        // it was dropped.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("changes");
        QTest::addColumn<QString>("remainingTable");

        QTest::newRow("rename") << "rename" << true << "clients" << "Rename" << 1 << "clients";
        // Spaces around the name are part of it and must reach the database untrimmed.
        QTest::newRow("rename keeps spaces") << "rename" << true << " clients " << "Rename" << 1 << " clients ";
        // Confirming the current name or an empty one closes the prompt without starting a write,
        // so the table stays as it was.
        QTest::newRow("rename to the same name") << "rename" << true << "people" << "Rename" << 0 << "people";
        QTest::newRow("rename to nothing") << "rename" << true << "" << "Rename" << 0 << "people";
        QTest::newRow("rename cancelled") << "rename" << true << "clients" << "Cancel" << 0 << "people";
        QTest::newRow("rename while locked") << "rename" << false << "" << "" << 0 << "people";
        QTest::newRow("drop") << "drop" << true << "" << "Delete Table" << 1 << "";
        QTest::newRow("drop cancelled") << "drop" << true << "" << "Cancel" << 0 << "people";
        QTest::newRow("drop while locked") << "drop" << false << "" << "" << 0 << "people";
    }

    void renameAndDropPromptsSendOneSchemaChange() {
        QFETCH(QString, operation);
        QFETCH(bool, unlocked);
        QFETCH(QString, typed);
        QFETCH(QString, button);
        QFETCH(int, changes);
        QFETCH(QString, remainingTable);

        const QString path = makeDatabase(peopleScript);
        WorkspaceView& view = openView(path, QStringLiteral("people"));
        if (unlocked)
            unlock(*workspace_);
        // Created after unlocking, so that the write of the lock change is not in the count.
        WriteCounter writes(*workspace_);

        QString message;
        bool prompted = false;
        // Without a prompt the poll would find nothing, live on past this data row and answer a
        // dialog of a later one with references to dead locals. The rows for a locked window
        // therefore do not arm it.
        if (!button.isEmpty())
            whenModal([&](QWidget* dialog) {
                prompted = true;
                // One callback serves both prompts: the one for dropping is a message box whose
                // text is checked later, and the one for renaming has a field found by its object
                // name.
                if (auto* box = qobject_cast<QMessageBox*>(dialog))
                    message = box->text();
                if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("newName"))) {
                    QCOMPARE(field->text(), QStringLiteral("people"));
                    QCOMPARE(field->size(), QSize(280, 24));
                    field->setText(typed);
                }
                buttonNamed(dialog, button)->click();
            });
        const DatabaseObject people{QStringLiteral("people"), QStringLiteral("table"), {}};
        if (operation == u"rename")
            renameObject(*workspace_, people, &view);
        else
            dropObject(*workspace_, people, &view);
        // The prompt blocks inside renameObject or dropObject, so by now it has been answered if
        // there was one.
        QCOMPARE(prompted, !button.isEmpty());
        if (operation == u"drop" && prompted)
            QCOMPARE(message, QStringLiteral("Delete table \u201c\u2068people\u2069\u201d?"));
        settle(*workspace_);
        QTRY_COMPARE(writes.started, changes);

        const std::int64_t peopleTables = countOf(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'people'");
        QCOMPARE(peopleTables, remainingTable == u"people" ? 1 : 0);
        if (!remainingTable.isEmpty() && remainingTable != u"people") {
            // The name is quoted because " clients " has spaces at both ends, which SQL would drop
            // from an unquoted name. Four rows show that the data moved with the rename.
            const QByteArray sql = "SELECT count(*) FROM \"" + remainingTable.toUtf8() + "\"";
            QCOMPARE(countOf(path, sql.constData()), 4);
            // The sidebar gets the new name when the object list has been read again, some time
            // after the write, hence the wait.
            QTRY_VERIFY(view.sidebar()->shownNames(QStringLiteral("table")).contains(remainingTable));
        }
    }

    void objectMenuRenameOpensThePromptAfterTheMenu() {
        const QString path = makeDatabase(peopleScript);
        WorkspaceView& view = openView(path, QStringLiteral("people"));
        unlock(*workspace_);
        WriteCounter writes(*workspace_);
        // Armed before the action is triggered. The wait for the write below runs the event loop,
        // so the prompt is answered whether it opens inside trigger() or after it has returned.
        whenModal([](QWidget* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("newName"))->setText(QStringLiteral("clients"));
            buttonNamed(dialog, QStringLiteral("Rename"))->click();
        });
        SidebarObjectMenu menu(*workspace_, {QStringLiteral("people"), QStringLiteral("table"), {}}, view.sidebar());
        actionNamed(&menu, QStringLiteral("Rename\u2026"))->trigger();
        QTRY_COMPARE(writes.started, 1);
        settle(*workspace_);
        QTRY_VERIFY(view.sidebar()->shownNames(QStringLiteral("table")).contains(QStringLiteral("clients")));
    }

    void insertRowDoesNothingWhenTheDraftHasGone() {
        const QString path = makeDatabase(peopleScript);
        WorkspaceView& view = openView(path, QStringLiteral("people"));
        unlock(*workspace_);
        QApplication::setActiveWindow(&view);
        QVERIFY(QTest::qWaitForWindowActive(&view));

        // A field being typed in that, when its editing ends, finds the draft gone (as the grid
        // does when the window was locked or the table switched while a cell was open).
        auto* editor = new QLineEdit(&view);
        editor->show();
        // A line edit signals the end of editing when it loses the focus, so the draft disappears
        // at the very moment Insert Row is handled. With the workspace as receiver, the connection
        // cannot outlive it.
        connect(editor, &QLineEdit::editingFinished, workspace_.get(), [this] { workspace_->setDraft(std::nullopt); });

        QVERIFY(!view.draftBar()->isVisibleTo(&view));
        view.toolbar()->newRowAction()->trigger();
        QVERIFY(workspace_->draft().has_value());
        QVERIFY(view.draftBar()->isVisibleTo(&view));
        editor->setFocus();
        QTRY_VERIFY(editor->hasFocus());
        QTest::keyClicks(editor, QStringLiteral("Eve"));

        WriteCounter writes(*workspace_);
        // click() moves no focus, unlike a mouse click. The button's handler has to take the focus
        // from the editor itself, which ends the edit, and must look for the draft after that;
        // looking before would insert a draft that is gone.
        view.insertRowButton()->click(); // a click that leaves the focus where it is
        QVERIFY(!editor->hasFocus());
        QVERIFY(!workspace_->draft());
        QVERIFY(!view.draftBar()->isVisibleTo(&view));
        // Gives an insert that was merely queued the chance to start, so that the count of zero
        // means something.
        QVERIFY(orvik::test::handlePostedEvents());
        QCOMPARE(writes.started, 0);
        QCOMPARE(countOf(path, "SELECT count(*) FROM people"), 4);

        // With the draft still there, Insert Row inserts it (an empty draft takes the defaults).
        delete editor;
        view.toolbar()->newRowAction()->trigger();
        QVERIFY(view.insertRowButton()->isEnabled());
        QTest::mouseClick(view.insertRowButton(), Qt::LeftButton);
        QCOMPARE(writes.started, 1);
        settle(*workspace_);
        QCOMPARE(countOf(path, "SELECT count(*) FROM people"), 5);
        QVERIFY(!workspace_->draft());

        // "Cancel" drops the draft without writing.
        view.toolbar()->newRowAction()->trigger();
        QTest::mouseClick(view.cancelDraftButton(), Qt::LeftButton);
        QVERIFY(!workspace_->draft());
        // Still the one write of the insert above; cancelling added none.
        QCOMPARE(writes.started, 1);
    }

    void lockingWritesTheCellBeingTypedFirst() {
        const QString path = makeDatabase(peopleScript);
        WorkspaceView& view = openView(path, QStringLiteral("people"));
        QApplication::setActiveWindow(&view);
        QVERIFY(QTest::qWaitForWindowActive(&view));
        auto* grid = qobject_cast<DataGrid*>(view.dataGrid());
        QVERIFY(grid);
        SpreadsheetTable& table = grid->table();
        MainToolbar& toolbar = *view.toolbar();

        // Once with the toolbar button, once with its key pressed in the editor.
        for (const bool byKey : {false, true}) {
            // Needed in both passes, because the first one ends with the window locked.
            unlock(*workspace_);
            const int row = byKey ? 1 : 0;
            // Waits until the values of the row are in the cache, not just until the table knows
            // how many rows there are.
            QTRY_VERIFY(table.rowCount() >= 4 && workspace_->cachedRow(row));
            table.setFocus();
            table.selectOnlyRow(row);
            // Column 1 is `name`, after `id`.
            table.selectCells({1}, false);
            QVERIFY(table.beginEditingFocusedCell());
            auto* editor = table.findChild<QLineEdit*>();
            QVERIFY(editor);
            QTRY_VERIFY(editor->hasFocus());
            // Selected so that typing replaces the old name instead of adding to it.
            editor->selectAll();
            const QString typed = byKey ? QStringLiteral("Zoe") : QStringLiteral("Yann");
            QTest::keyClicks(editor, typed);

            if (byKey)
                QTest::keyClick(editor, Qt::Key_L, Qt::ControlModifier);
            else
                QTest::mouseClick(toolbar.buttonFor(toolbar.lockAction()), Qt::LeftButton);
            // Locking has to write the open cell first, since a locked workspace takes no edits.
            // The file is read once both the edit and the lock change are through.
            QTRY_VERIFY(!workspace_->unlocked() && !workspace_->writing());
            QVERIFY(!table.isEditing());
            const QString written = QStringLiteral("SELECT count(*) FROM people WHERE id = %1 AND name = '%2'");
            // Row 0 holds id 1 and row 1 holds id 2, so the passes look for id 1 named Yann and id
            // 2 named Zoe.
            QCOMPARE(countOf(path, qPrintable(written.arg(row + 1).arg(typed))), 1);
            QVERIFY(!workspace_->error());
        }
    }

    void sheetsFollowTheirFlagsAndTheErrorAlertClearsTheError() {
        WorkspaceView& view = openView(makeDatabase(peopleScript), QStringLiteral("people"));
        QVERIFY(view.presentedSheets().isEmpty());
        // Remembered to show that closing the sheet moves the generation on, which makes work
        // begun for the old one count as outdated.
        const std::int64_t infoGeneration = workspace_->databaseInfo().generation();

        view.toolbar()->databaseInfoAction()->trigger();
        QVERIFY(workspace_->databaseInfo().shown());
        QCOMPARE(view.presentedSheets().size(), 1);
        QDialog* sheet = view.presentedSheets().at(0);
        QCOMPARE(sheet->windowTitle(), QStringLiteral("Database Info"));
        QVERIFY(sheet->isVisible());
        QTest::mouseClick(buttonNamed(sheet, QStringLiteral("Done")), Qt::LeftButton);
        QVERIFY(!workspace_->databaseInfo().shown());
        QVERIFY(view.presentedSheets().isEmpty());
        QVERIFY(workspace_->databaseInfo().generation() > infoGeneration); // dismissing cancels it

        // Clearing the flag from the model closes the sheet too.
        workspace_->transfer().setShown(true);
        QCOMPARE(view.presentedSheets().size(), 1);
        workspace_->transfer().setShown(false);
        QVERIFY(view.presentedSheets().isEmpty());

        // Locked: "New Table…" shows the read-only hint in the status bar instead of a sheet.
        view.toolbar()->newTableAction()->trigger();
        QVERIFY(!workspace_->createTableShown());
        QCOMPARE(view.statusText(), QStringLiteral("Read only \u2014 click the lock to edit."));

        workspace_->setError(QStringLiteral("disk I/O error"));
        QTRY_VERIFY(view.errorAlert() && view.errorAlert()->isVisible());
        QCOMPARE(view.errorAlert()->windowTitle(), QStringLiteral("Orvik"));
        QCOMPARE(view.errorAlert()->text(), QStringLiteral("disk I/O error"));
        QTest::mouseClick(view.errorAlert()->button(QMessageBox::Ok), Qt::LeftButton);
        QVERIFY(!workspace_->error());
        // The same text again: the alert has to reappear for an error equal to the last one, which
        // works because dismissing it cleared the error.
        workspace_->setError(QStringLiteral("disk I/O error"));
        QTRY_VERIFY(view.errorAlert() && view.errorAlert()->isVisible());
        // Rejecting is what Escape does to a dialog; it has to clear the error just as the OK
        // button does.
        view.errorAlert()->reject();
        QVERIFY(!workspace_->error());
    }

    void anUnfinishedChangeIsRolledBackOnlyWhenTheUserAgrees_data() {
        QTest::addColumn<bool>("agree");
        QTest::newRow("Roll Back and Open") << true;
        QTest::newRow("Cancel") << false;
    }

    // A file that another program was killed in the middle of changing: the window asks before
    // it rolls the change back (after copying the file and its journal), and opens nothing when
    // the answer is Cancel.
    void anUnfinishedChangeIsRolledBackOnlyWhenTheUserAgrees() {
        QFETCH(bool, agree);
        const QString path = makeDatabase(test::killedWriterScript);
        // Leaves SQLite's rollback journal next to the database. It holds the pages as they were
        // before the change, and SQLite needs it to undo that change.
        QVERIFY(test::leaveUnfinishedChange(path));
        const QString journal = path + QStringLiteral("-journal");
        QVERIFY(QFileInfo::exists(journal));
        // Built by hand because openView waits for a session, which the Cancel row never gets, and
        // because the prompt has to be armed before the file is opened.
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->show();

        QString question;
        QStringList buttons;
        whenModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            question = box->text();
            for (QAbstractButton* button : box->buttons())
                buttons.append(button->text());
            QTest::mouseClick(buttonNamed(box, agree ? QStringLiteral("Roll Back and Open") : QStringLiteral("Cancel")),
                              Qt::LeftButton);
        });
        std::optional<QString> failure;
        // Called with the error when opening fails. `failure` stays empty on success, which the
        // agreeing row checks.
        workspace_->open(path, [&](const std::exception_ptr& error) { failure = failureSentence(error); });
        if (agree) {
            QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty());
            QVERIFY(!failure);
            // Rolling back uses up the journal, so its absence shows that the rollback ran to its
            // end.
            QVERIFY(!QFileInfo::exists(journal));
            QCOMPARE(test::firstValue(path, "PRAGMA integrity_check"), QStringLiteral("ok"));
            QCOMPARE(test::firstValue(path, "SELECT count(*) FROM t WHERE v = zeroblob(300)"), QStringLiteral("2000"));
            // Exactly one copy was taken before the rollback changed the file.
            QCOMPARE(recoveryBackups(workspace_->database().backupDirectory()).size(), 1);
        } else {
            QTRY_VERIFY(failure);
            QCOMPARE(*failure, QStringLiteral("The file was not opened. It still holds a change that another program "
                                              "left unfinished."));
            QVERIFY(!workspace_->session());
            // After Cancel the journal must still be there, as it is what a later rollback would
            // work from, and no copy has been taken.
            QVERIFY(QFileInfo::exists(journal));
            QVERIFY(recoveryBackups(OpenDatabase::backupDirectory(path)).isEmpty());
        }
        QCOMPARE(question, QStringLiteral("Another program stopped in the middle of a change to this file. Roll the "
                                          "unfinished change back and open the file?"));
        // Sorted because the order of the buttons in a message box depends on the platform's
        // style.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Roll Back and Open")}));
    }

    void modePickerSwitchesTheContentAndStatusBarCountsRows() {
        WorkspaceView& view = openView(makeDatabase(peopleScript), QStringLiteral("people"));
        QCOMPARE(view.statusText(), QStringLiteral("4 rows loaded"));
        view.toolbar()->countRowsAction()->trigger();
        // Read without waiting: the counting state must show as soon as the action has been
        // triggered, together with the Cancel button, which goes away when the count arrives.
        QCOMPARE(workspace_->countStatus(), QStringLiteral("Counting\u2026"));
        QVERIFY(view.statusCancelButton()->isVisibleTo(&view));
        // The count is added after the number of loaded rows; the two can differ when a table has
        // more rows than have been loaded.
        QTRY_COMPARE(view.statusText(), QStringLiteral("4 rows loaded 4 matching rows"));
        QVERIFY(!view.statusCancelButton()->isVisibleTo(&view));

        QWidget* data = view.findChild<QWidget*>(QStringLiteral("dataContent"));
        // Checked in both directions: here the button changes the workspace's mode, and further
        // down the workspace's mode changes the button.
        QTest::mouseClick(view.modeButton(WindowMode::query), Qt::LeftButton);
        QCOMPARE(workspace_->mode(), WindowMode::query);
        QVERIFY(!data->isVisible());
        QVERIFY(view.modeButton(WindowMode::query)->isChecked());
        workspace_->setMode(WindowMode::data);
        QVERIFY(data->isVisible());
        QVERIFY(view.modeButton(WindowMode::data)->isChecked());
    }

    // Mostly makes pictures for a person to look at; the checks see to it that the states were
    // reached and that the window pictures were saved.
    void screenshotOfTheWholeWindow() {
        WorkspaceView& view = openView(makeDatabase(shopScript), QStringLiteral("customers"));
        unlock(*workspace_);
        // The grid holds its updates back until its size has settled after the window appeared
        // (only for the picture: nothing below depends on it).
        QTest::qWait(400);
        QVERIFY(view.grab().save(screenshotPath(QStringLiteral("workspace-view-editing.png"))));

        view.toolbar()->filterAction()->trigger();
        FilterEditor* editor = view.filterEditor();
        editor->columnPicker()->setCurrentText(QStringLiteral("age"));
        editor->conditionPicker()->setCurrentText(QStringLiteral("Between"));
        editor->valueField()->setText(QStringLiteral("25"));
        editor->secondField()->setText(QStringLiteral("60"));
        editor->grab().save(screenshotPath(QStringLiteral("workspace-view-filter-editor.png")));
        QTest::mouseClick(editor->applyButton(), Qt::LeftButton);
        QTest::keyClicks(view.toolbar()->searchField(), QStringLiteral("a"));
        // Waits out the pause of the search field. Without it settle could return before the
        // search had begun to load, and the picture would show the rows from before.
        QTRY_COMPARE(workspace_->request().search, QStringLiteral("a"));
        settle(*workspace_);
        view.toolbar()->newRowAction()->trigger();
        view.toolbar()->countRowsAction()->trigger();
        QTRY_VERIFY(workspace_->countStatus().endsWith(QStringLiteral("matching rows")));
        QTest::qWait(400); // again, after the bars above the grid appeared; only for the picture
        QVERIFY(view.grab().save(screenshotPath(QStringLiteral("workspace-view.png"))));
        view.toolbar()->databaseInfoAction()->trigger();
        QCOMPARE(view.presentedSheets().size(), 1);
        QVERIFY(view.presentedSheets().at(0)->grab().save(screenshotPath(QStringLiteral("workspace-view-sheet.png"))));

        // Declared after the workspace it refers to, the empty window is destroyed first when the
        // test ends.
        Workspace unopened(test::windowServices());
        WorkspaceView empty(unopened);
        empty.resize(1200, 800);
        empty.show();
        QVERIFY(empty.grab().save(screenshotPath(QStringLiteral("workspace-view-empty.png"))));
    }
};

// Supplies the program's main function. The include after it is needed because a class with
// Q_OBJECT is declared in a .cpp file, where moc's code for it has to be brought in by hand.
ORVIK_QTEST_MAIN(WorkspaceViewTest)
#include "tst_workspaceview.moc"
