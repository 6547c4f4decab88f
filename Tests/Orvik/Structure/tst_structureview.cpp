/*
 * Checks the structure page of a table or view and the sheet that edits its schema, on real SQLite
 * files opened through a Workspace. Selecting an object makes the workspace load its schema; the
 * page then reads further details, so tests wait for both before they compare. An edit goes from
 * the Modify menu to the sheet, from the sheet to the workspace as a SchemaChange, and on to the
 * file, where a separate query confirms it. Changes need the workspace unlocked first. One test
 * runs the page inside the whole window and saves pictures of it.
 */
#include "Orvik/Kit/SQLTextLabel.h"
#include "Orvik/Structure/SchemaEditView.h"
#include "Orvik/Structure/StructureView.h"

#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/SchemaChange.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace orvik;

namespace {

// One object of each kind the page shows. The tests rely on its details: books has five columns,
// the last generated; plain is STRICT and has no indexes, keys or triggers; and books_title is the
// name that a second index must collide with.
const char* const libraryScript =
    "CREATE TABLE authors(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'anon');"
    "CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT NOT NULL,"
    " author_id INTEGER REFERENCES authors(id) ON DELETE CASCADE, pages INTEGER DEFAULT 0,"
    " slug TEXT GENERATED ALWAYS AS (lower(title)) VIRTUAL);"
    "CREATE UNIQUE INDEX books_title ON books(title);"
    "CREATE TRIGGER books_touch AFTER UPDATE ON books BEGIN SELECT 1; END;"
    "CREATE TABLE plain(a TEXT) STRICT;"
    "CREATE VIEW titles AS SELECT title FROM books;"
    "INSERT INTO authors VALUES (1, 'Ann');"
    "INSERT INTO books(id, title, author_id, pages) VALUES (1, 'Dune', 1, 412), (2, 'Emma', 1, 300);";

// Reads the file itself rather than the workspace, so it sees what was really written.
std::int64_t countOf(const QString& path, const QString& sql) {
    return test::readValue(path, sql.toUtf8()).integerValue();
}

// The pictures go beside the test program, in a folder made on first use.
QString screenshotPath(const QString& name) {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

// Looks an entry up by its exact title; null when the menu doesn't have it.
QAction* menuEntry(const StructureView& view, const QString& title) {
    for (QAction* action : view.modifyMenu()->actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

using Fill = std::function<void(SchemaEditView*)>;

} // namespace

// Lets QVariant carry a Fill, which a test data column needs. The macro has to stand outside the
// namespaces.
Q_DECLARE_METATYPE(Fill)

class StructureViewTest : public QObject {
    Q_OBJECT

private:
    // One folder serves the whole run; the tests are kept apart by a file of their own in it.
    QTemporaryDir dir_;
    QString path_;
    int databases_ = 0;
    // Kept by the fixture and not by the test, so the views, which are locals of a test, are
    // destroyed before the workspace they refer to.
    std::unique_ptr<Workspace> workspace_;

    // Waits twice: select() needs an open session, and the schema must be that of the table asked
    // for, not of an object shown before. The checks stand in lambdas because QTRY_VERIFY returns
    // without a value.
    Workspace& open(const QString& table) {
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        workspace_->open(path_);
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->busy()); }();
        workspace_->select(table);
        [&] {
            QTRY_VERIFY(workspace_->schema() && workspace_->schema()->object.name == table && !workspace_->busy());
        }();
        return *workspace_;
    }

    // Unlocking runs as a write of the workspace, so the lock is looked at once that has ended. It
    // toggles, so the workspace must be locked before the call.
    static void unlock(Workspace& workspace) {
        workspace.toggleLock();
        QTRY_VERIFY(!workspace.writing());
        QVERIFY(workspace.unlocked());
    }

private Q_SLOTS:
    void init() {
        QVERIFY(dir_.isValid());
        // Gives 1.sqlite, 2.sqlite and so on, one for each test and data row, so no test sees
        // another's changes.
        path_ = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        QVERIFY(test::runScript(path_, libraryScript));
    }

    void cleanup() { workspace_.reset(); }

    void showsColumnsIndexesForeignKeysAndTriggers() {
        Workspace& workspace = open(QStringLiteral("books"));
        StructureView view(workspace);
        view.resize(760, 560);
        view.show();
        // The details are read after the view is shown and arrive later than the schema.
        QTRY_VERIFY(view.details());

        QCOMPARE(view.nameLabel()->text(), QStringLiteral("books"));
        QVERIFY(!view.findChild<QLabel*>(QStringLiteral("strict"))->isVisibleTo(&view));
        // The headers are compared as a whole list, so a new, missing or moved column shows up
        // here before the row texts, which depend on the order.
        QTableWidget* columns = view.columnTable();
        QStringList headers;
        for (int i = 0; i < columns->columnCount(); ++i)
            headers.append(columns->horizontalHeaderItem(i)->text());
        QCOMPARE(headers, (QStringList{QStringLiteral("Column"), QStringLiteral("Type"), QStringLiteral("Required"),
                                       QStringLiteral("Primary Key"), QStringLiteral("Default"),
                                       QStringLiteral("Generated")}));
        // Joins the cells with bars, so empty ones still count: "id|INTEGER||1||" is not marked
        // required, is first in the primary key, and has neither a default nor a generated mark.
        const auto rowText = [columns](int row) {
            QStringList cells;
            for (int i = 0; i < columns->columnCount(); ++i)
                cells.append(columns->item(row, i)->text());
            return cells.join(u'|');
        };
        QCOMPARE(columns->rowCount(), 5);
        QCOMPARE(rowText(0), QStringLiteral("id|INTEGER||1||"));
        QCOMPARE(rowText(1), QStringLiteral("title|TEXT|Yes|||"));
        // The 0 is the default of pages, in the fifth cell; an empty cell means no default.
        QCOMPARE(rowText(3), QStringLiteral("pages|INTEGER|||0|"));
        QCOMPARE(rowText(4), QStringLiteral("slug|TEXT||||Yes"));

        const QStringList indexes = view.sectionLines(QStringLiteral("Indexes"));
        QCOMPARE(indexes.size(), 1);
        // Names stand isolated from the text beside them.
        QVERIFY2(indexes[0].startsWith(QStringLiteral("\u2068books_title\u2069   Unique   \u2068title\u2069")),
                 qPrintable(indexes[0]));
        const QStringList keys = view.sectionLines(QStringLiteral("Foreign Keys"));
        QCOMPARE(keys.size(), 1);
        // The key reads as the column, then the table and column it refers to, each in its own
        // pair of marks with the full stop outside them.
        QVERIFY2(keys[0].startsWith(QStringLiteral("\u2068author_id\u2069   \u2068authors\u2069.\u2068id\u2069   ")),
                 qPrintable(keys[0]));
        const QStringList triggers = view.sectionLines(QStringLiteral("Triggers"));
        QCOMPARE(triggers.size(), 1);
        QVERIFY(triggers[0].startsWith(QStringLiteral("\u2068books_touch\u2069   CREATE TRIGGER")));
        QVERIFY(view.createStatement().startsWith(QStringLiteral("CREATE TABLE books(")));
        // Locked: the menu is off, whatever is selected.
        QVERIFY(!view.modifyButton()->isEnabled());

        // A STRICT table without indexes, keys or triggers; the old details never show under it.
        workspace.select(QStringLiteral("plain"));
        // The name changes first and the sections follow when their read ends, so both are waited
        // for.
        QTRY_COMPARE(view.nameLabel()->text(), QStringLiteral("plain"));
        // An empty section shows one line, "None", instead of no lines.
        QTRY_COMPARE(view.sectionLines(QStringLiteral("Indexes")), QStringList{QStringLiteral("None")});
        QCOMPARE(view.sectionLines(QStringLiteral("Foreign Keys")), QStringList{QStringLiteral("None")});
        QCOMPARE(view.sectionLines(QStringLiteral("Triggers")), QStringList{QStringLiteral("None")});
        QVERIFY(view.findChild<QLabel*>(QStringLiteral("strict"))->isVisibleTo(&view));

        // A view shows its columns and its CREATE VIEW text, and the same seven actions.
        workspace.select(QStringLiteral("titles"));
        QTRY_COMPARE(view.nameLabel()->text(), QStringLiteral("titles"));
        QCOMPARE(view.columnTable()->rowCount(), 1);
        QVERIFY(view.createStatement().startsWith(QStringLiteral("CREATE VIEW titles")));
        // The menu doesn't shrink for a view; it has the same entries as for a table.
        QCOMPARE(view.modifyMenu()->actions().size(), 7);

        // Without a schema only the bottom bar remains, its menu following the lock alone.
        workspace.select(std::nullopt);
        QTRY_VERIFY(!workspace.schema());
        // The statement must be emptied too, not just hidden with the content.
        QCOMPARE(view.createStatement(), QString());
        QVERIFY(!view.findChild<QWidget*>(QStringLiteral("structureContent"))->isVisibleTo(&view));
        // With no object selected, the lock is the one thing left that can enable the menu.
        unlock(workspace);
        QVERIFY(view.modifyButton()->isEnabled());
    }

    // A table, a column, a literal and a trigger named with a right-to-left override: the CREATE
    // statement shows each name and literal isolated with its characters kept, so the statement
    // after them reads as written, the rows of the sections isolate their names too, and a copy
    // of the statement, whole or in part, is the SQL the file holds.
    void namesWithAnOverrideLeaveTheStatementInOrder() {
        // U+202E makes the text after it run from right to left. It is built from its number, so
        // this source keeps its own order on the screen.
        const QString rlo(QChar(0x202E));
        const QString table = QStringLiteral("abc") + rlo + QStringLiteral("def");
        // Its lines end as a file written elsewhere may end them.
        const QString sql = QStringLiteral("CREATE TABLE \"%1\"(id INTEGER PRIMARY KEY,\r\n  v TEXT DEFAULT 'q%2r', "
                                           "up REFERENCES \"%1\"(id))")
                                .arg(table, rlo);
        // arg() applies to the trigger's text alone, where %1 is the override and %2 the table.
        // The temporary byte array lives until the end of the whole call, so its pointer stays
        // valid for runScript().
        QVERIFY(test::runScript(path_, (sql + QStringLiteral(";CREATE TRIGGER \"t%1r\" AFTER UPDATE ON \"%2\" "
                                                             "BEGIN SELECT 1; END;")
                                                  .arg(rlo, table))
                                           .toUtf8()
                                           .constData()));
        Workspace& workspace = open(table);
        StructureView view(workspace);
        view.resize(760, 560);
        view.show();
        QTRY_VERIFY(view.details());

        // The three texts that hold an override: the table's name, the default's literal and the
        // trigger's name.
        const QStringList names{table, QStringLiteral("q") + rlo + QStringLiteral("r"), u't' + rlo + u'r'};
        QStringList shown{view.createStatement()};
        for (const QString& section : {QStringLiteral("Indexes"), QStringLiteral("Foreign Keys"), QStringLiteral("Triggers")})
            shown += view.sectionLines(section);
        // The statement and one line from each section: "None" for the indexes, the self-reference
        // and the trigger.
        QCOMPARE(shown.size(), 4);
        for (const QString& text : std::as_const(shown))
            QVERIFY2(!test::directionFault(text, names), qPrintable(text));
        // Every character of the statement is kept, the marks aside.
        QString characters = view.createStatement();
        // U+2068 and U+2069 open and close an isolate. With those taken out the text must equal
        // the SQL, the CR LF included.
        characters.remove(QChar(0x2068)).remove(QChar(0x2069));
        QCOMPARE(characters, sql);
        test::saveScreenshot(&view, QStringLiteral("structure-override-names.png"));

        SQLTextLabel* label = view.createStatementLabel();
        label->setFocus();
        label->selectAll();
        // Emptied first, so text from an earlier copy can't pass for this one.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
        // The label shows isolation marks, but they must not reach the clipboard, or the pasted
        // SQL would differ from the file's.
        QCOMPARE(QGuiApplication::clipboard()->text(), sql);
        // From inside the name to inside the literal, through the Edit menu's copy slot.
        // The label's positions count a line's CR LF as one.
        const QString text = label->text();
        // Turns an index of the string into a position of the label by taking off one for each CR
        // LF before it. The "r" comes after the line break, so its position is one less than its
        // index; the "b" comes before it and keeps its own.
        const auto position = [&](qsizetype index) { return int(index - text.left(index).count(QStringLiteral("\r\n"))); };
        // The first small "b" is in the table's name and the first small "r" in the literal, since
        // the words of the SQL before them have neither letter in small. So the selection starts
        // and ends inside two isolated parts.
        const int from = position(text.indexOf(u'b'));
        label->setSelection(from, position(text.indexOf(u'r') + 1) - from);
        QGuiApplication::clipboard()->clear();
        // Called by its name through the meta-object, without a key press.
        QVERIFY(QMetaObject::invokeMethod(label, "copy"));
        // The same two letters are looked up in the original SQL, whose indexes differ because it
        // has no marks.
        QCOMPARE(QGuiApplication::clipboard()->text(), sql.mid(sql.indexOf(u'b'), sql.indexOf(u'r') + 1 - sql.indexOf(u'b')));

        // The trigger's row copies as its name, as shown, and its statement as the file holds it.
        const QList<SQLTextLabel*> triggerRows = view.findChildren<SQLTextLabel*>(QStringLiteral("line"));
        // Just the trigger's row is a label named "line" here; the table has no index, and its
        // key's row is not one of these.
        QCOMPARE(triggerRows.size(), 1);
        triggerRows[0]->setFocus();
        triggerRows[0]->selectAll();
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(triggerRows[0], Qt::Key_C, Qt::ControlModifier);
        // The name in front comes without the override, while the statement after it keeps the
        // override in both names.
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("tr   CREATE TRIGGER \"t%1r\" AFTER UPDATE ON \"%2\" BEGIN SELECT 1; END").arg(rlo, table));
    }

    // Changes the selection while the details of the first table are still being read, and checks
    // that the late answer is not shown under the second.
    void aReadForThePreviousSelectionIsDropped() {
        Workspace& workspace = open(QStringLiteral("books"));
        StructureView view(workspace);
        view.show(); // starts reading the details of "books"
        workspace.select(QStringLiteral("plain"));
        QTRY_COMPARE(view.nameLabel()->text(), QStringLiteral("plain"));
        QTRY_VERIFY(!workspace.busy());
        QTRY_COMPARE(view.sectionLines(QStringLiteral("Indexes")), QStringList{QStringLiteral("None")});
        // Every read started on the way has ended once one queued after them on the same reader
        // has, and their answers are handled: none of them may bring back the old details.
        const auto last = workspace.reader().objects();
        QTRY_VERIFY(last.isFinished());
        // A finished read still has to be handled by the view. Running the posted events gives a
        // stale answer its chance to do harm before the last checks.
        QVERIFY(orvik::test::handlePostedEvents());
        QCOMPARE(view.sectionLines(QStringLiteral("Indexes")), QStringList{QStringLiteral("None")});
        QCOMPARE(view.sectionLines(QStringLiteral("Triggers")), QStringList{QStringLiteral("None")});
    }

    // Each row names a menu entry, fills in its sheet and gives a query on the file. The drops ask
    // for count(*) = 0, which SQLite answers with 1 when the object is gone, so one check serves
    // all rows.
    void schemaChangesGoThroughTheSheet_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<Fill>("fill");
        QTest::addColumn<QString>("check"); // a query that answers 1 after the change
        // The lambda keeps just the pointer. That is enough for the string literals passed here,
        // which outlive this function.
        const auto typeName = [](const char* text) {
            return Fill([text](SchemaEditView* sheet) { QTest::keyClicks(sheet->nameField(), QLatin1String(text)); });
        };
        // The action's title is also the name of the row, so a failure names the edit it came
        // from.
        const auto row = [](const char* action, Fill fill, const char* check) {
            QTest::newRow(action) << QString::fromLatin1(action) << std::move(fill) << QString::fromLatin1(check);
        };
        // Only the name is typed; the check covers the column the sheet proposes by itself, an
        // INTEGER primary key called id.
        row("Create Table", typeName("shelves"),
            "SELECT count(*) FROM pragma_table_info('shelves') WHERE name = 'id' AND pk = 1 AND type = 'INTEGER'");
        row("Rename Table", typeName("volumes"), "SELECT count(*) FROM sqlite_schema WHERE name = 'volumes'");
        // dflt_value holds the default as SQL text, quotes included. So the typed 'none' is
        // compared with '''none''', the same text written as an SQL literal. TEXT is the sheet's
        // own proposal.
        row(
            "Add Column",
            [](SchemaEditView* sheet) {
                QTest::keyClicks(sheet->nameField(), QStringLiteral("isbn"));
                sheet->requiredToggle()->click();
                QTest::keyClicks(sheet->defaultField(), QStringLiteral("'none'"));
            },
            "SELECT count(*) FROM pragma_table_info('books') WHERE name = 'isbn' AND \"notnull\" = 1"
            " AND type = 'TEXT' AND dflt_value = '''none'''");
        row(
            "Rename Column",
            [](SchemaEditView* sheet) {
                // The picker starts at the first column, id, so the column to rename has to be
                // chosen.
                sheet->columnPicker()->setCurrentText(QStringLiteral("pages"));
                QTest::keyClicks(sheet->nameField(), QStringLiteral("page_count"));
            },
            "SELECT count(*) FROM pragma_table_info('books') WHERE name = 'page_count'");
        // The inner query takes the first column of the new index, to show that it covers pages
        // and not the column the picker starts with.
        row(
            "Create Index",
            [](SchemaEditView* sheet) {
                QTest::keyClicks(sheet->nameField(), QStringLiteral("books_pages"));
                sheet->columnPicker()->setCurrentText(QStringLiteral("pages"));
                sheet->uniqueToggle()->click();
            },
            "SELECT count(*) FROM pragma_index_list('books') WHERE name = 'books_pages' AND \"unique\" = 1"
            " AND (SELECT name FROM pragma_index_info('books_pages')) = 'pages'");
        // Without the index's name typed in, the sheet can't be applied.
        row("Drop Index", typeName("books_title"), "SELECT count(*) = 0 FROM sqlite_schema WHERE name = 'books_title'");
        // Dropping the table needs no input, so the step that fills in the sheet does nothing.
        row("Drop Table", [](SchemaEditView*) {}, "SELECT count(*) = 0 FROM sqlite_schema WHERE name = 'books'");
    }

    void schemaChangesGoThroughTheSheet() {
        QFETCH(QString, action);
        QFETCH(Fill, fill);
        QFETCH(QString, check);
        Workspace& workspace = open(QStringLiteral("books"));
        unlock(workspace);
        StructureView view(workspace);
        view.show();
        QVERIFY(view.modifyButton()->isEnabled());
        QAction* entry = menuEntry(view, action);
        QVERIFY(entry);
        // Goes through the menu's own action, so the link from the entry to the sheet is tested
        // too.
        entry->trigger();
        SchemaEditView* sheet = view.sheet();
        QVERIFY(sheet && sheet->isVisible());
        QCOMPARE(sheet->action(), action);
        fill(sheet);
        QVERIFY(sheet->applyButton()->isEnabled());
        QTest::mouseClick(sheet->applyButton(), Qt::LeftButton);
        // While the change runs the sheet can be neither cancelled nor dismissed.
        QVERIFY(workspace.writing());
        QVERIFY(!sheet->cancelButton()->isEnabled());
        QVERIFY(!sheet->applyButton()->isEnabled());
        // Closing now would lose the place where an error is shown, so reject() must do nothing.
        sheet->reject();
        QVERIFY(view.showing());
        // On success the sheet closes by itself.
        QTRY_VERIFY(!view.showing());
        // Waits for the write and the reload after it before the file is read from outside.
        QTRY_VERIFY(!workspace.writing() && !workspace.busy());
        QVERIFY2(!workspace.error(), qPrintable(workspace.error().value_or(QString())));
        QCOMPARE(countOf(path_, check), 1);
        // One change leaves one backup file.
        QCOMPARE(QDir(workspace.backupDirectory()).entryList(QDir::Files).size(), 1);
    }

    // The name typed is that of an index the script has already made, so the sheet lets it through
    // and SQLite refuses it.
    void aFailedChangeKeepsTheSheetOpenWithTheError() {
        Workspace& workspace = open(QStringLiteral("books"));
        unlock(workspace);
        StructureView view(workspace);
        view.show();
        view.choose(QStringLiteral("Create Index"));
        SchemaEditView* sheet = view.sheet();
        QVERIFY(!sheet->errorLabel()->isVisibleTo(sheet));
        QTest::keyClicks(sheet->nameField(), QStringLiteral("books_title"));
        // Return in the field applies the sheet, as the button would.
        QTest::keyClick(sheet->nameField(), Qt::Key_Return);
        QTRY_VERIFY(workspace.error() && !workspace.writing());
        QVERIFY(view.showing());
        // The same sheet with the same text: it was not closed and opened again, so the input can
        // be corrected.
        QCOMPARE(view.sheet(), sheet);
        QCOMPARE(sheet->nameField()->text(), QStringLiteral("books_title"));
        QVERIFY(sheet->errorLabel()->isVisibleTo(sheet));
        QVERIFY(sheet->errorLabel()->text().contains(QStringLiteral("already exists")));
        // Cancel was off during the write and must come back after a failure, or the sheet could
        // not be left.
        QVERIFY(sheet->cancelButton()->isEnabled());
        QTest::keyClick(sheet, Qt::Key_Escape);
        QVERIFY(!view.showing());
        // The sheet stops showing at once, but its object goes a little later, hence the wait.
        QTRY_VERIFY(!view.sheet());
    }

    void enableRulesAndDefaultsOfTheSheet() {
        Workspace& workspace = open(QStringLiteral("books"));
        StructureView view(workspace);
        view.show();

        // Locked: nothing can be applied, whatever is typed.
        view.choose(QStringLiteral("Rename Table"));
        // The name alone would be enough to apply; here the lock is what holds the button back.
        QTest::keyClicks(view.sheet()->nameField(), QStringLiteral("volumes"));
        QVERIFY(!view.sheet()->applyButton()->isEnabled());
        unlock(workspace);
        // The open sheet follows the lock: the button comes on without another key being typed.
        QVERIFY(view.sheet()->applyButton()->isEnabled());
        QTest::mouseClick(view.sheet()->cancelButton(), Qt::LeftButton);
        QVERIFY(!view.showing());

        view.choose(QStringLiteral("Create Table"));
        SchemaEditView* create = view.sheet();
        QCOMPARE(create->applyButton()->text(), QStringLiteral("Create Table"));
        QCOMPARE(create->firstColumnField()->text(), QStringLiteral("id"));
        QCOMPARE(create->typePicker()->currentText(), QStringLiteral("INTEGER"));
        QVERIFY(create->primaryKeyToggle()->isChecked());
        // The defaults don't fill in the table's name, so there is nothing to apply yet.
        QVERIFY(!create->applyButton()->isEnabled());
        // Spaces count as typed: they enable the button and go into the change.
        QTest::keyClicks(create->nameField(), QStringLiteral(" shelf "));
        QVERIFY(create->applyButton()->isEnabled());
        // A column name of spaces alone doesn't count as filled in, though the spaces around "
        // shelf " are kept.
        create->firstColumnField()->setText(QStringLiteral("  "));
        QVERIFY(!create->applyButton()->isEnabled());
        create->firstColumnField()->setText(QStringLiteral("code"));
        // The reference needs both halves. Its column field shows up when a table is typed, and
        // until that is filled in too the change can't be applied.
        QVERIFY(!create->referenceColumnField()->isVisibleTo(create));
        QTest::keyClicks(create->referenceTableField(), QStringLiteral("authors"));
        QVERIFY(create->referenceColumnField()->isVisibleTo(create));
        QVERIFY(!create->applyButton()->isEnabled());
        QTest::keyClicks(create->referenceColumnField(), QStringLiteral("id"));
        QVERIFY(create->applyButton()->isEnabled());
        // With the table gone the reference is off, so its column no longer matters for the
        // button.
        create->referenceTableField()->clear();
        QVERIFY(create->applyButton()->isEnabled());
        NewColumn expected;
        expected.name = QStringLiteral("code");
        expected.type = QStringLiteral("INTEGER");
        expected.primaryKey = true;
        // The column typed earlier stays in the change though no table goes with it, so the
        // expected value has to name it as well.
        expected.referenceColumn = QStringLiteral("id");
        // Also shows that the spaces around the table's name reach the change untrimmed.
        QCOMPARE(create->change(), SchemaChange::createTable(QStringLiteral(" shelf "), {expected}));
        create->reject();

        // Each presentation starts afresh.
        view.choose(QStringLiteral("Create Table"));
        // Nothing typed into the cancelled sheet, such as " shelf ", may come back.
        QCOMPARE(view.sheet()->nameField()->text(), QString());
        view.sheet()->reject();

        view.choose(QStringLiteral("Add Column"));
        SchemaEditView* add = view.sheet();
        // Null, not hidden: the sheet for adding a column is built without this toggle.
        QVERIFY(!add->primaryKeyToggle());
        QCOMPARE(add->typePicker()->currentText(), QStringLiteral("TEXT"));
        QTest::keyClicks(add->nameField(), QStringLiteral("isbn"));
        NewColumn added;
        added.name = QStringLiteral("isbn");
        added.type = QStringLiteral("TEXT");
        QCOMPARE(add->change(), SchemaChange::addColumn(QStringLiteral("books"), added));
        add->reject();

        view.choose(QStringLiteral("Rename Column"));
        QCOMPARE(view.sheet()->column(), QStringLiteral("id"));
        // All five columns of books can be renamed, the generated one among them.
        QCOMPARE(view.sheet()->columnPicker()->count(), 5);
        view.sheet()->reject();

        view.choose(QStringLiteral("Drop Table"));
        // The table to drop is the selected one, so there is no name to type and the button is on
        // from the start. A warning stands in the sheet instead.
        QVERIFY(!view.sheet()->nameField());
        QVERIFY(view.sheet()->applyButton()->isEnabled());
        QVERIFY(view.sheet()->findChild<QLabel*>(QStringLiteral("dropWarning")));
        view.sheet()->reject();

        view.choose(QStringLiteral("Drop Index"));
        // Unlike dropping the table, this needs the index's name first.
        QVERIFY(!view.sheet()->applyButton()->isEnabled());
        QTest::keyClicks(view.sheet()->nameField(), QStringLiteral("books_title"));
        QVERIFY(view.sheet()->applyButton()->isEnabled());
        view.sheet()->reject();
    }

    void createTableSheetOfTheWindowAndScreenshots() {
        Workspace& workspace = open(QStringLiteral("books"));
        WorkspaceView window(workspace);
        window.resize(1100, 700);
        window.show();
        workspace.setMode(WindowMode::structure);
        // The page is found inside the window rather than made here, so its place in the real
        // layout is tested.
        auto* structure = window.findChild<StructureView*>();
        QVERIFY(structure);
        // A page that is not yet visible or has no details would give an empty picture.
        QTRY_VERIFY(structure->isVisible() && structure->details());
        QTRY_VERIFY(!workspace.busy());
        // save() answers false when the file can't be written, which fails the test.
        QVERIFY(window.grab().save(screenshotPath(QStringLiteral("structure-view.png"))));

        unlock(workspace);
        QVERIFY(structure->modifyButton()->isEnabled());
        QVERIFY(window.grab().save(screenshotPath(QStringLiteral("structure-view-unlocked.png"))));
        structure->choose(QStringLiteral("Add Column"));
        QTest::keyClicks(structure->sheet()->nameField(), QStringLiteral("isbn"));
        // Typing a table brings out the reference's column field, so the picture shows the sheet
        // with it.
        QTest::keyClicks(structure->sheet()->referenceTableField(), QStringLiteral("authors"));
        QVERIFY(structure->sheet()->grab().save(screenshotPath(QStringLiteral("structure-sheet.png"))));
        structure->sheet()->reject();

        // The window's "New Table" flag presents the same sheet for "Create Table".
        workspace.showCreateTable();
        // The flag belongs to the workspace, and the window answers it with a sheet; both sides
        // are checked.
        QVERIFY(workspace.createTableShown());
        QCOMPARE(window.presentedSheets().size(), 1);
        // The cast gives null for any other kind of sheet, which the next check catches.
        auto* sheet = qobject_cast<SchemaEditView*>(window.presentedSheets().at(0));
        QVERIFY(sheet);
        QCOMPARE(sheet->action(), QStringLiteral("Create Table"));
        QTest::keyClicks(sheet->nameField(), QStringLiteral("shelves"));
        QVERIFY(sheet->grab().save(screenshotPath(QStringLiteral("structure-create-table.png"))));
        QTest::mouseClick(sheet->applyButton(), Qt::LeftButton);
        // Applying must clear the flag as well as close the sheet.
        QTRY_VERIFY(!workspace.createTableShown());
        QTRY_VERIFY(window.presentedSheets().isEmpty());
        QTRY_VERIFY(!workspace.writing() && !workspace.busy());
        // The new table becomes the selection, and the page behind the sheet moves on to it
        // without a click.
        QCOMPARE(workspace.selected(), std::optional<QString>(QStringLiteral("shelves")));
        QTRY_COMPARE(structure->nameLabel()->text(), QStringLiteral("shelves"));
    }
};

ORVIK_QTEST_MAIN(StructureViewTest)
#include "tst_structureview.moc"
