/*
 * Drives a Workspace against real SQLite files and checks both what reaches the file and what the
 * window then shows: edits, undo, drafts, deletions, schema changes, row selection, alerts and
 * plugin panels. Most tests go through open(), which waits for the three sample rows, then
 * unlock(), then one request, then settle(), and at last compare the file, read by a separate
 * helper, with the window's cache and state. Work runs asynchronously, so a result is checked
 * after a QTRY wait, while a refusal is checked at once because it must start nothing. Each test
 * run has its own database, so no rows carry over from one to the next.
 */
#include "Orvik/Workspace/Workspace.h"

#include "Orvik/Transfer/TransferModel.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>

using namespace orvik;

namespace {

// Positions 0, 1 and 2 of the grid are ids 10, 11 and 12, and the tests rely on that mapping. Ids
// start at 10 so that a test can insert smaller ones ahead of them. The view keeps the rows with
// qty 1 and 2, hence the two rows an export of it reports.
const char* const itemsScript = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
                                "INSERT INTO items VALUES (10, 'a', 1), (11, 'b', 2), (12, 'c', 3);"
                                "CREATE VIEW cheap AS SELECT * FROM items WHERE qty < 3;";

using test::runScript;

// The first column of the first row of a query, read from the file the window may still be
// writing.
SQLiteValue readValue(const QString& path, const char* sql) { return test::readValue(path, QByteArray(sql)); }

std::int64_t itemCount(const QString& path) { return readValue(path, "SELECT count(*) FROM items").integerValue(); }

// The temporary QByteArray lives until the end of the full expression, so the pointer from
// constData() stays valid for the whole call to readValue().
QString nameOf(const QString& path, int id) {
    return readValue(path, QStringLiteral("SELECT name FROM items WHERE id = %1").arg(id).toUtf8().constData())
        .textValue();
}

SQLiteValue text(const char* value) { return SQLiteValue::text(value); }

} // namespace

// The slots share one temporary directory but not a database: init() writes a new file and
// cleanup() closes the window. A slot whose name ends in _data supplies the rows for the slot of
// the same name without that ending, and init() and cleanup() run around each row.
class WorkspaceEditingTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString path_;
    // Raised before each use, so the files are 1.sqlite, 2.sqlite and so on, and a test does not
    // meet a file that an earlier window had open.
    int databases_ = 0;
    // Null until open() is called. Tests that build their own Workspace on the stack leave it
    // null, which is why cleanup() tests it first.
    std::unique_ptr<Workspace> workspace_;

    // Opens the test database in a new workspace and waits until its first page is cached.
    Workspace& open(std::shared_ptr<SnapshotLease> lease = {}) {
        // A lease turns the window into a read-only snapshot; the empty default gives an ordinary
        // window, which starts out locked.
        workspace_ = std::make_unique<Workspace>(test::windowServices(), std::move(lease));
        workspace_->open(path_);
        // The QTRY macros leave the enclosing function with a plain return when they fail, which
        // does not compile in a function that returns a reference. Each therefore sits in a void
        // lambda. A failed wait leaves just that lambda: the failure is recorded and open()
        // carries on.
        [&] { QTRY_VERIFY(workspace_->schema() && workspace_->session() && !workspace_->busy()); }();
        workspace_->select(QStringLiteral("items"));
        [&] { QTRY_VERIFY(workspace_->schema() && !workspace_->busy()); }();
        // Needs exactly three rows in items at this moment. A test that wants more rows there must
        // add them after open(), or put them in another table beforehand.
        [&] { QTRY_COMPARE(workspace_->rows().cache().rows().size(), 3); }();
        return *workspace_;
    }

    // Expects a locked window: toggleLock() flips the state, so a second call would lock it again.
    // Unlocking runs as a task that counts as writing, so the result can be read when writing()
    // has dropped.
    static void unlock(Workspace& workspace) {
        workspace.toggleLock();
        QTRY_VERIFY(!workspace.writing());
        QVERIFY(workspace.unlocked());
    }

    // Waits for the write and for any loading that follows it. It can be called straight after a
    // request because writing() is already true when an accepted write call returns, as the undo
    // and schema tests check; otherwise the wait could pass before the work began.
    static void settle(Workspace& workspace) { QTRY_VERIFY(!workspace.writing() && !workspace.busy()); }

    // A change of one cached row's column.
    static CellChange change(Workspace& workspace, int position, const QString& column, SQLiteValue value) {
        // value() yields a default-constructed row for a position that is not cached instead of
        // failing, so the caller must pass a position that open() has loaded, 0 to 2 for items.
        return CellChange{workspace.rows().cache().rows().value(position), column, std::move(value), std::nullopt};
    }

private Q_SLOTS:
    void init() {
        QVERIFY(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        QVERIFY(runScript(path_, itemsScript));
    }

    // The window is closed first and destroyed when closed() has finished, so that its pending
    // work on the file ends while the object still exists. Qt Test also calls this after a failed
    // test.
    void cleanup() {
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
            workspace_.reset();
        }
    }

    void editUndoAndRedoWriteTheFile() {
        Workspace& workspace = open();
        unlock(workspace);
        // Position 1 is id 11, whose name goes from 'b' to 'B'. The last argument asks for an undo
        // entry; editOfAPlainColumnRereadsOnlyThatRow passes false and gets none.
        workspace.apply({change(workspace, 1, QStringLiteral("name"), text("B"))}, std::nullopt, true);
        settle(workspace);
        QCOMPARE(nameOf(path_, 11), QStringLiteral("B"));
        QVERIFY(workspace.undo().canUndo());
        QCOMPARE(workspace.undo().undoText(), QStringLiteral("Edit Cells"));
        QCOMPARE(workspace.undo().count(), 1);

        workspace.undo().undo();
        // Undoing is itself an asynchronous write to the file, so the value is not back until
        // settle() returns.
        QVERIFY(workspace.writing());
        settle(workspace);
        QCOMPARE(nameOf(path_, 11), QStringLiteral("b"));
        // Column order is id, name, qty, so index 1 is the name. The cache has to follow the file
        // after an undo as well as after an edit.
        QCOMPARE(workspace.rows().cache().rows().value(1).values.at(1), text("b"));
        QVERIFY(workspace.undo().canRedo());
        QCOMPARE(workspace.undo().count(), 1); // undoing registers nothing new

        workspace.undo().redo();
        settle(workspace);
        QCOMPARE(nameOf(path_, 11), QStringLiteral("B"));
        QVERIFY(workspace.undo().canUndo());
        QVERIFY(!workspace.undo().canRedo());
    }

    void editOfAPlainColumnRereadsOnlyThatRow() {
        Workspace& workspace = open();
        unlock(workspace);
        // Another program changes a different row: only a reload would show it.
        QVERIFY(runScript(path_, "UPDATE items SET name = 'elsewhere' WHERE id = 12"));
        // Both counters are taken after the outside change and before the edit. An unchanged
        // generation means that the table was not browsed anew, while a higher revision shows that
        // the cached row was still replaced.
        const std::uint64_t generation = workspace.browseGeneration();
        const std::int64_t revision = workspace.revision();

        workspace.apply({change(workspace, 0, QStringLiteral("qty"), SQLiteValue::integer(7))}, std::nullopt, false);
        settle(workspace);
        QCOMPARE(workspace.browseGeneration(), generation);
        QVERIFY(workspace.revision() > revision);
        QCOMPARE(workspace.rows().cache().rows().value(0).values.at(2), SQLiteValue::integer(7));
        // The file now says 'elsewhere' for id 12. Finding the old 'c' in the cache proves that
        // the edit of row 0 did not read the other rows again.
        QCOMPARE(workspace.rows().cache().rows().value(2).values.at(1), text("c"));
        QVERIFY(!workspace.undo().canUndo()); // registered only when asked
    }

    void editsThatMayMoveRowsReload_data() {
        QTest::addColumn<bool>("filtered");
        QTest::addColumn<QString>("column");
        // Each row isolates one reason to reload. Here the filter is on qty but the edit is to
        // name, so an active filter is enough even when the edited column is not the filtered one.
        QTest::newRow("filter active") << true << QStringLiteral("name");
        // The sort set by the test is on qty, so this reload comes from the edited column being
        // the row's identity and not from the sort.
        QTest::newRow("identity column") << false << QStringLiteral("id");
        QTest::newRow("sort column") << false << QStringLiteral("qty");
    }

    void editsThatMayMoveRowsReload() {
        QFETCH(bool, filtered);
        QFETCH(QString, column);
        Workspace& workspace = open();
        unlock(workspace);
        // The filter qty > 0 lets all three rows through, since their values are 1, 2 and 3. The
        // wait for three cached rows therefore holds in both branches.
        BrowseRequest request;
        if (filtered)
            request.filters.append(TableFilter(QStringLiteral("qty"), FilterOperator::greater, SQLiteValue::integer(0)));
        else
            request.sort = TableSort{QStringLiteral("qty"), true};
        workspace.setRequest(request);
        workspace.reload();
        QTRY_VERIFY(!workspace.busy() && workspace.rows().cache().rows().size() == 3);
        // Read after the reload just requested has finished; taken earlier, that reload alone
        // would make the comparison below succeed.
        const std::uint64_t generation = workspace.browseGeneration();

        // Both values lie beyond those in the table, 20 above the ids 10 to 12 and 9 above the
        // quantities 1 to 3, so they collide with no existing row.
        const SQLiteValue value = column == u"id" ? SQLiteValue::integer(20) : SQLiteValue::integer(9);
        workspace.apply({change(workspace, 0, column, value)}, std::nullopt, true);
        settle(workspace);
        QVERIFY(workspace.browseGeneration() != generation);
        QVERIFY(workspace.error() == std::nullopt);
    }

    void lockedWindowRefusesAndRestartsTheHint() {
        Workspace& workspace = open();
        // allowEditing() does more than answer: on a locked window it also puts up the hint and
        // starts the timer that belongs to it.
        QVERIFY(!workspace.allowEditing());
        QVERIFY(workspace.readOnlyHint());
        // Keeps a handle on the first timer, so that its cancellation can still be seen after the
        // window has put another in its place. A second refusal has to cancel the old timer, or
        // the hint would be taken down on the first one's schedule.
        const GuiTask first = workspace.readOnlyHintTimer();
        QVERIFY(first.isRunning());

        QVERIFY(!workspace.allowEditing());
        QVERIFY(first.isCancelled());
        QVERIFY(workspace.readOnlyHintTimer().isRunning());
        QVERIFY(!workspace.readOnlyHintTimer().isCancelled());

        // A locked window writes nothing.
        workspace.apply({change(workspace, 1, QStringLiteral("name"), text("B"))}, std::nullopt, true);
        // Checked without waiting: a refused edit must not even begin a task.
        QVERIFY(!workspace.writing());
        workspace.startDraft();
        QVERIFY(!workspace.draft());

        // Unlocking takes the hint away.
        unlock(workspace);
        QVERIFY(!workspace.readOnlyHint());
        QVERIFY(workspace.readOnlyHintTimer().isCancelled());
        QVERIFY(workspace.allowEditing());
    }

    void snapshotTabNeverUnlocks() {
        Workspace& workspace = open(std::make_shared<SnapshotLease>(Snapshot(), path_, FileLock::adopt(-1, true)));
        QVERIFY(workspace.readOnlySnapshot());
        // For a snapshot this starts no task at all, so the checks that follow need no wait.
        workspace.toggleLock();
        QVERIFY(!workspace.writing());
        QVERIFY(!workspace.unlocked());
        QVERIFY(!workspace.allowEditing());
        QVERIFY(!workspace.readOnlyHint()); // nothing to unlock, so no hint either
        workspace.showSnapshots();
        QVERIFY(!workspace.snapshots().shown());
    }

    void draftInsertsARow() {
        // Two rules are stored, one for items and one for a table that is not written to. Just the
        // first may appear in the inbox at the end, which shows that the queue is matched by
        // table.
        const PluginAutomationRule onItems =
            test::automationRule(PluginAutomationTrigger::inserted, QStringLiteral("items"));
        test::storeAutomationRules(
            path_, {onItems, test::automationRule(PluginAutomationTrigger::inserted, QStringLiteral("other"))});
        Workspace& workspace = open();
        // The rules are stored before the window opens and have to be loaded before the row is
        // inserted, since the insertion is matched against them.
        QTRY_VERIFY(!workspace.automation().loading());
        unlock(workspace);
        workspace.startDraft();
        QCOMPARE(workspace.draft(), std::optional<Workspace::Draft>(Workspace::Draft()));
        QVERIFY(workspace.blocksUpdateClosure());

        // Only name is given. SQLite fills an INTEGER PRIMARY KEY by itself, here with 13, one
        // above the largest id of 12, and qty has no default and becomes NULL.
        workspace.insert(Workspace::Draft{{QStringLiteral("name"), text("d")}});
        settle(workspace);
        QCOMPARE(itemCount(path_), 4);
        QVERIFY(!workspace.draft());
        QTRY_COMPARE(workspace.rows().cache().rows().size(), 4);
        // The insertion queues the rules on its table.
        QCOMPARE(workspace.automation().inbox().pending, QList<QUuid>{onItems.id});
    }

    void failedInsertKeepsTheDraft() {
        QVERIFY(runScript(path_, "CREATE TABLE strict_items(id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
        Workspace& workspace = open();
        unlock(workspace);
        workspace.select(QStringLiteral("strict_items"));
        // Waiting for the object's name, and not merely for some schema, makes sure that the draft
        // is started on strict_items and not on items, which was selected before.
        QTRY_VERIFY(workspace.schema() && workspace.schema()->object.name == u"strict_items" && !workspace.busy());
        workspace.startDraft();
        // An empty draft leaves name NULL and so breaks its NOT NULL constraint. The draft has to
        // outlive the failure, so that the values typed into it can be corrected and sent again.
        workspace.insert(Workspace::Draft());
        settle(workspace);
        QVERIFY(workspace.draft());
        QVERIFY(workspace.error());
    }

    void deleteNeedsConfirmation() {
        Workspace& workspace = open();
        unlock(workspace);
        const QList<DatabaseRow> rows{workspace.rows().cache().rows().value(0), workspace.rows().cache().rows().value(1)};

        // confirmDelete is not set at this point. A missing callback counts as a refusal, not as
        // consent.
        workspace.remove(rows); // no way to ask: nothing happens
        QVERIFY(!workspace.writing());

        int asked = 0;
        // The callback receives the number of rows, 2 here, and its answer decides: with false, no
        // write starts and all three rows stay.
        workspace.confirmDelete = [&](int rowCount) {
            asked = rowCount;
            return false;
        };
        workspace.remove(rows);
        QCOMPARE(asked, 2);
        QVERIFY(!workspace.writing());
        QCOMPARE(itemCount(path_), 3);

        workspace.confirmDelete = [](int) { return true; };
        workspace.remove(rows);
        settle(workspace);
        QCOMPARE(itemCount(path_), 1);
        QTRY_COMPARE(workspace.rows().cache().rows().size(), 1);
    }

    // A request that a question's event loop delivers while the question is up (a key press, a
    // menu) asks nothing and changes nothing, whichever road it takes: one answer, one change.
    void aRequestDuringAQuestionIsRefused() {
        Workspace& workspace = open();
        unlock(workspace);
        const QList<DatabaseRow> rows{workspace.rows().cache().rows().value(0)};
        int asked = 0;
        // Counts how often it is asked and offers to drop the table. If a nested request were let
        // through, asked would go too high and the table would be lost, so either check would
        // catch it.
        const auto dropItems = [&]() -> std::optional<SchemaChange> {
            ++asked;
            return SchemaChange::dropTable(QStringLiteral("items"));
        };
        workspace.confirmDelete = [&](int) {
            // Only the first question issues nested requests; without this test, a nested removal
            // that was wrongly let through would ask again and recurse without end. As it should
            // run, asked goes to 1, both nested calls return unasked, and the outer removal takes
            // the count from 3 to 2.
            if (++asked == 1) {
                workspace.remove(rows);
                workspace.askSchemaChange(dropItems);
            }
            return true;
        };
        workspace.remove(rows);
        settle(workspace);
        QCOMPARE(asked, 1);
        QCOMPARE(itemCount(path_), 2);
        QVERIFY(!workspace.error());

        // Read again after the deletion, so it names a row that still exists. Its removal would
        // succeed if it were let through, and the count of 2 below would then be 1.
        const QList<DatabaseRow> others{workspace.rows().cache().rows().value(0)};
        // The same rule with the roles exchanged: a schema prompt is up while a removal and
        // another prompt arrive. asked goes from 1 to 2 for the outer prompt alone, and the table
        // is renamed with both of its rows.
        workspace.askSchemaChange([&]() -> std::optional<SchemaChange> {
            ++asked;
            workspace.remove(others);
            workspace.askSchemaChange(dropItems);
            return SchemaChange::renameTable(QStringLiteral("items"), QStringLiteral("goods"));
        });
        settle(workspace);
        QCOMPARE(asked, 2);
        QCOMPARE(readValue(path_, "SELECT count(*) FROM goods").integerValue(), 2);
        QVERIFY(!workspace.error());

        // Locked while the prompt was up: the change it gave no longer applies.
        workspace.askSchemaChange([&]() -> std::optional<SchemaChange> {
            workspace.toggleLock();
            return SchemaChange::dropTable(QStringLiteral("goods"));
        });
        // Locking is a task that counts as writing, so the wait covers it. The two rows still in
        // goods show that the drop was discarded.
        QTRY_VERIFY(!workspace.writing() && !workspace.unlocked());
        QCOMPARE(readValue(path_, "SELECT count(*) FROM goods").integerValue(), 2);
    }

    // The rows a deletion guards are those the selection read, with what it kept of the values
    // it did not load: another program's change of a blob while the question is up stops it.
    void deleteIsGuardedByTheSelectionsUnloadedValues() {
        QVERIFY(runScript(path_, "ALTER TABLE items ADD COLUMN photo BLOB; UPDATE items SET photo = x'00';"));
        Workspace& workspace = open();
        unlock(workspace);
        // The change to the blob is made inside the question, after the selection was read and
        // before the delete runs. Returning the script's result means that a failed script
        // declines the deletion, and the wait for an error then fails instead of passing for the
        // wrong reason.
        workspace.confirmDelete = [&](int) {
            return runScript(path_, "UPDATE items SET photo = x'01' WHERE id = 10;");
        };
        workspace.resolveSelection({0}, [&](QList<DatabaseRow> rows) { workspace.remove(rows); });
        // The error is awaited before settle(), because the removal starts from the callback of
        // resolveSelection(). Until that callback runs nothing is being written, and settle()
        // could return too early.
        QTRY_VERIFY(workspace.error());
        settle(workspace);
        QCOMPARE(*workspace.error(), QStringLiteral("This row changed externally. Refresh before deleting."));
        QCOMPARE(itemCount(path_), 3);
        QCOMPARE(readValue(path_, "SELECT photo FROM items WHERE id = 10"), SQLiteValue::blob("\x01"));
    }

    void deleteRechecksTheWindowAfterConfirmation_data() {
        QTest::addColumn<bool>("reopen");
        QTest::newRow("locked meanwhile") << false;
        QTest::newRow("session changed meanwhile") << true;
    }

    void deleteRechecksTheWindowAfterConfirmation() {
        QFETCH(bool, reopen);
        Workspace& workspace = open();
        unlock(workspace);
        // Answers yes after pulling the ground away, either by opening the file anew or by
        // locking. The removal must look at session and lock again once the answer is in; what it
        // saw before asking no longer holds.
        workspace.confirmDelete = [&](int) {
            if (reopen)
                workspace.open(path_);
            else
                workspace.toggleLock();
            return true;
        };
        workspace.remove({workspace.rows().cache().rows().value(0)});
        // The two cases wait for different things. Reopening must leave no write running, so that
        // is checked at once. Locking is itself a write task, so writing() may be true here for
        // that reason and is waited out.
        if (reopen) {
            QVERIFY(!workspace.writing());
            QTRY_VERIFY(workspace.session() && workspace.schema() && !workspace.busy());
        } else {
            QTRY_VERIFY(!workspace.writing());
            QVERIFY(!workspace.unlocked());
        }
        QCOMPARE(itemCount(path_), 3);
    }

    void createTableBacksUpAndSelectsIt() {
        Workspace& workspace = open();
        unlock(workspace);
        // Gives the window an undo entry to lose: a schema change must discard the history, as
        // checked below.
        workspace.apply({change(workspace, 1, QStringLiteral("name"), text("B"))}, std::nullopt, true);
        settle(workspace);
        QVERIFY(workspace.undo().canUndo());

        bool completed = false;
        NewColumn id;
        id.name = QStringLiteral("id");
        id.type = QStringLiteral("INTEGER");
        id.primaryKey = true;
        workspace.modifySchema(SchemaChange::createTable(QStringLiteral("fresh"), {id}), [&] { completed = true; });
        QVERIFY(workspace.writing());
        QTRY_VERIFY(completed);
        settle(workspace);
        // The backup directory depends on the database path, which is new for this test, so it
        // starts empty and one file means one backup for this change.
        QCOMPARE(QDir(workspace.backupDirectory()).entryList(QDir::Files).size(), 1);
        // The window moves to the new table in structure mode with a default request, because
        // filters or a sort made for the previous table need not fit this one.
        QCOMPARE(workspace.selected(), std::optional<QString>(QStringLiteral("fresh")));
        QCOMPARE(workspace.mode(), WindowMode::structure);
        QCOMPARE(workspace.request(), BrowseRequest());
        QVERIFY(!workspace.undo().canUndo());
        QTRY_VERIFY(workspace.schema() && workspace.schema()->object.name == u"fresh");
        QVERIFY(readValue(path_, "SELECT count(*) FROM sqlite_schema WHERE name = 'fresh'").integerValue() == 1);
    }

    void failedSchemaChangeSkipsTheCompletion() {
        Workspace& workspace = open();
        unlock(workspace);
        bool completed = false;
        // The table does not exist, so the change fails. The completion callback is reserved for
        // success; a failure shows up through error().
        workspace.modifySchema(SchemaChange::dropTable(QStringLiteral("missing")), [&] { completed = true; });
        settle(workspace);
        QVERIFY(!completed);
        QVERIFY(workspace.error());
    }

    void backupFolderIsNamedByThePathHash() {
        // With no file opened there is no path to hash, and the name falls back to the hash of the
        // word "database". It has 15 hexadecimal digits instead of 16, so padding it would point
        // to a different folder.
        Workspace unopened(test::windowServices());
        // FNV-1a 64 of "database" is below 2^60: no leading zero is written.
        QCOMPARE(unopened.backupDirectory(), dataFolder() + QStringLiteral("/Backups/6b3ad3149ad2458"));
        Workspace& workspace = open();
        QVERIFY(workspace.backupDirectory() != unopened.backupDirectory());
        QVERIFY(workspace.backupDirectory().startsWith(dataFolder() + QStringLiteral("/Backups/")));
    }

    void selectionResolvesCheckedRows() {
        Workspace& workspace = open();
        std::optional<QList<DatabaseRow>> resolved;
        // Positions are given as 2, 0 but the rows come back in grid order: id 10 from position 0,
        // then id 12 from position 2.
        workspace.resolveSelection({2, 0}, [&](QList<DatabaseRow> rows) { resolved = rows; });
        QVERIFY(workspace.selectionBusy());
        QTRY_VERIFY(resolved && !workspace.selectionBusy());
        QCOMPARE(resolved->size(), 2);
        QCOMPARE(resolved->at(0).identity, QList<SQLiteValue>{SQLiteValue::integer(10)});
        QCOMPARE(resolved->at(1).identity, QList<SQLiteValue>{SQLiteValue::integer(12)});
    }

    void selectionAfterRowsMovedIsRefused() {
        Workspace& workspace = open();
        // Ids 1 and 2 go in ahead of the cached rows, so positions 0 and 1 now hold them instead
        // of 10 and 11. Resolving compares what it reads with the identities delivered earlier and
        // refuses, where handing over the new rows would let a later deletion hit the wrong ones.
        QVERIFY(runScript(path_, "INSERT INTO items VALUES (1, 'x', 1), (2, 'y', 2)"));
        bool called = false;
        workspace.resolveSelection({0, 1}, [&](QList<DatabaseRow>) { called = true; });
        QTRY_VERIFY(!workspace.selectionBusy());
        QVERIFY(!called);
        QCOMPARE(workspace.error(),
                 std::optional<QString>(QStringLiteral("The selected rows moved. Refresh and select them again.")));
    }

    void selectionOfUndeliveredPositionIsRefused() {
        Workspace& workspace = open();
        bool called = false;
        // Three rows were loaded, so position 7 has no identity to check against. One such
        // position refuses the whole selection, position 1 included, and does so before any read
        // begins, hence no wait.
        workspace.resolveSelection({1, 7}, [&](QList<DatabaseRow>) { called = true; });
        QVERIFY(!workspace.selectionBusy());
        QVERIFY(!called);
        QCOMPARE(workspace.error(), std::optional<QString>(QStringLiteral(
                                        "Some selected rows are no longer loaded. Refresh and select them again.")));
    }

    void selectionOfEvictedPositionIsStillChecked() {
        // The cache forgets a position; the identity delivered there still guards it. Scrolling a
        // table of more rows than the cache holds lets the first page go.
        QVERIFY(runScript(path_, "CREATE TABLE many(id INTEGER PRIMARY KEY);"
                                 "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 6000) "
                                 "INSERT INTO many SELECT x FROM n;"));
        Workspace& workspace = open();
        workspace.select(QStringLiteral("many"));
        QTRY_VERIFY(workspace.schema() && workspace.schema()->object.name == u"many" && !workspace.busy());
        // Reads one row in every hundred, waiting for each to arrive, until position 1 has left
        // the cache. The bound on index ends the loop if it is not evicted, and the check after
        // the loop then reports that.
        for (int index = 0; workspace.rows().cache().find(1) && index < 6000; index += 100)
            QTRY_VERIFY(workspace.row(index));
        QVERIFY(!workspace.rows().cache().find(1));
        // Ids run from 1, so position 1 held id 2. With that row gone, position 1 holds id 3,
        // which differs from the identity remembered for it.
        QVERIFY(runScript(path_, "DELETE FROM many WHERE id = 2"));
        bool called = false;
        workspace.resolveSelection({1}, [&](QList<DatabaseRow>) { called = true; });
        QTRY_VERIFY(!workspace.selectionBusy());
        QVERIFY(!called);
        QCOMPARE(workspace.error(),
                 std::optional<QString>(QStringLiteral("The selected rows moved. Refresh and select them again.")));
    }

    void lockingDropsDraftAndUndo() {
        Workspace& workspace = open();
        unlock(workspace);
        workspace.apply({change(workspace, 1, QStringLiteral("name"), text("B"))}, std::nullopt, true);
        settle(workspace);
        workspace.startDraft();
        QVERIFY(workspace.draft());
        // The baseline for the check after locking: plugins may write while the window is
        // unlocked.
        QVERIFY(workspace.session()->pluginDatabase()->writePolicy()->enabled());

        workspace.toggleLock();
        // Plugins lose write access before the lock task runs.
        QVERIFY(!workspace.session()->pluginDatabase()->writePolicy()->enabled());
        QVERIFY(workspace.writing());
        QTRY_VERIFY(!workspace.writing());
        QVERIFY(!workspace.unlocked());
        QVERIFY(!workspace.draft());
        // Locking empties the history altogether, redo entries included, so unlocking later does
        // not bring old edits back.
        QCOMPARE(workspace.undo().count(), 0);
        QVERIFY(!workspace.allowEditing());
    }

    // Each row pairs one kind of write with the exact alert. The expected texts end at SQLite's
    // message, without the bracketed statement that queryFailuresKeepTheirStatement expects for a
    // query.
    void alertsOfTheWindowsOwnWritesLeaveOutItsSQL_data() {
        QTest::addColumn<QByteArray>("setup");
        QTest::addColumn<QString>("write");
        QTest::addColumn<bool>("lockedElsewhere");
        QTest::addColumn<QString>("alert");
        const QString constraint = QStringLiteral("That change violates a database constraint. ");
        // The index makes names unique, and the test then renames id 11 to 'a', which id 10
        // already has. The characters U+2068 and U+2069 are directional isolates placed around
        // each identifier, so they belong to the expected text.
        QTest::newRow("edit") << QByteArray("CREATE UNIQUE INDEX item_names ON items(name)") << QStringLiteral("edit")
                              << false << constraint + QStringLiteral("UNIQUE constraint failed: \u2068items\u2069.\u2068name\u2069");
        // A row in uses refers to item 10, the row at position 0 that the test deletes. SQLite
        // enforces this only on connections where foreign keys are switched on, so the case also
        // shows that the window's writer does so.
        QTest::newRow("delete") << QByteArray("CREATE TABLE uses(item INTEGER REFERENCES items(id));"
                                              "INSERT INTO uses VALUES (10)")
                                << QStringLiteral("delete") << false
                                << constraint + QStringLiteral("FOREIGN KEY constraint failed");
        QTest::newRow("insert") << QByteArray() << QStringLiteral("insert") << false
                                << constraint + QStringLiteral("UNIQUE constraint failed: \u2068items\u2069.\u2068id\u2069");
        QTest::newRow("locked elsewhere")
            << QByteArray() << QStringLiteral("edit") << true
            << QStringLiteral("Another connection is holding a database lock. Wait for its transaction to finish, "
                              "then try again. database is locked");
    }

    void alertsOfTheWindowsOwnWritesLeaveOutItsSQL() {
        QFETCH(QByteArray, setup);
        QFETCH(QString, write);
        QFETCH(bool, lockedElsewhere);
        QFETCH(QString, alert);
        if (!setup.isEmpty())
            QVERIFY(runScript(path_, setup.constData()));
        Workspace& workspace = open();
        unlock(workspace);
        // Declared outside the block below so that the connection, and with it the lock, lasts
        // until the test ends. Inside the block it would close before the edit is attempted.
        std::shared_ptr<SQLiteConnection> other;
        if (lockedElsewhere) {
            SQLiteConnection::Options options;
            options.readOnly = false;
            other = SQLiteConnection::open(path_, options);
            // BEGIN IMMEDIATE takes SQLite's write lock without changing anything. It comes after
            // unlock(), so the edit is the write that meets the lock.
            other->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
        }
        if (write == u"edit") {
            workspace.apply({change(workspace, 1, QStringLiteral("name"), text("a"))}, std::nullopt, false);
        } else if (write == u"delete") {
            workspace.confirmDelete = [](int) { return true; };
            workspace.remove({workspace.rows().cache().rows().value(0)});
        } else {
            workspace.startDraft();
            workspace.insert({{QStringLiteral("id"), SQLiteValue::integer(10)}});
        }
        settle(workspace);
        QCOMPARE(workspace.error().value_or(QString()), alert);
    }

    void queryFailuresKeepTheirStatement() {
        Workspace workspace(test::windowServices());
        // naming() attaches the statement to the error. For a query the user typed, the window
        // shows it in brackets after the message. The failure travels from the query model to the
        // window's error without a database being opened.
        const DatabaseError failure = DatabaseError(QStringLiteral("no such table: gone"), 1).naming("SELECT * FROM gone");
        workspace.query().onFailure(std::make_exception_ptr(failure));
        QCOMPARE(workspace.error(), std::optional<QString>(QStringLiteral("no such table: gone [SELECT * FROM gone]")));
    }

    void showReportsOnlyRealErrors() {
        Workspace workspace(test::windowServices());
        // Cancellation is an expected outcome and raises no alert. Code 9 is SQLite's interrupt
        // result, and 9 | (1 << 8) is 265, an extended code whose low byte is still 9, so the
        // comparison has to use the primary code.
        workspace.show(std::make_exception_ptr(Cancelled()));
        workspace.show(std::make_exception_ptr(DatabaseError(QStringLiteral("interrupted"), 9)));
        workspace.show(std::make_exception_ptr(DatabaseError(QStringLiteral("interrupted"), 9 | (1 << 8))));
        QVERIFY(!workspace.error());
        workspace.show(std::make_exception_ptr(FileError(2, QStringLiteral("/x"), QStringLiteral("Cannot read /x."))));
        QCOMPARE(workspace.error(), std::optional<QString>(QStringLiteral("Cannot read /x.")));
        workspace.show(std::make_exception_ptr(DatabaseError(QStringLiteral("Plain."), 1)));
        QCOMPARE(workspace.error(), std::optional<QString>(QStringLiteral("Plain.")));
    }

    // MARK: Panels

    void panelOpenersKeepTheirPreconditions() {
        Workspace& workspace = open();
        // Still locked: creating a table is refused with the hint, and the import panel stays
        // shut. The same two calls succeed after unlock() below.
        workspace.showCreateTable();
        QVERIFY(!workspace.createTableShown());
        QVERIFY(workspace.readOnlyHint());
        workspace.showImport();
        QVERIFY(!workspace.transfer().shown());

        // The refusals come first because the palette stays shown once it has opened. A view is
        // refused although it exists, and a table is refused if the database does not have it.
        workspace.showTableActions(DatabaseObject{QStringLiteral("cheap"), QStringLiteral("view"), {}});
        QVERIFY(!workspace.pluginPaletteShown());
        workspace.showTableActions(DatabaseObject{QStringLiteral("gone"), QStringLiteral("table"), {}});
        QVERIFY(!workspace.pluginPaletteShown());
        workspace.showTableActions(DatabaseObject{QStringLiteral("items"), QStringLiteral("table"), {}});
        QVERIFY(workspace.pluginPaletteShown());
        QCOMPARE(workspace.pluginPalette().tableName(), std::optional<QString>(QStringLiteral("items")));

        // The preview reads, so a locked window may show it.
        workspace.showCellPreview(workspace.rows().cache().rows().value(0), QStringLiteral("name"));
        QVERIFY(workspace.cellPreview().shown());

        unlock(workspace);
        workspace.showCreateTable();
        QVERIFY(workspace.createTableShown());
        workspace.showImport();
        QVERIFY(workspace.transfer().shown());
    }

    void pluginCommandsGetTheGridOnlyInDataMode() {
        Workspace& workspace = open();
        workspace.pluginSelection = [] { return std::optional<SQLiteValue>(SQLiteValue::integer(5)); };
        workspace.showPluginCommands();
        QVERIFY(workspace.pluginPaletteShown());
        // The integer 5 reaches plugins as a type name together with its text, not as a
        // SQLiteValue.
        QCOMPARE(workspace.pluginPalette().context().value,
                 std::optional<PluginSQLValue>(PluginSQLValue{QStringLiteral("integer"), QByteArray("5")}));
        QCOMPARE(workspace.pluginPalette().importTable(), std::optional<QString>(QStringLiteral("items")));
        // The palette has to use the session's own plugin database, because that is the one whose
        // write policy locking switches off.
        QVERIFY(workspace.pluginPalette().database() == workspace.session()->pluginDatabase());

        // Two things change before the second call: the mode becomes query and the selection
        // becomes a view. Neither a value nor an import table may be offered then; the test does
        // not separate which change removes which.
        workspace.setMode(WindowMode::query);
        workspace.select(QStringLiteral("cheap"));
        QTRY_VERIFY(workspace.schema() && workspace.schema()->object.name == u"cheap");
        workspace.showPluginCommands();
        QVERIFY(!workspace.pluginPalette().context().value);
        QVERIFY(!workspace.pluginPalette().importTable());
    }

    void finishingPluginCommandsActsOnWrites() {
        Workspace& workspace = open();
        unlock(workspace);
        workspace.apply({change(workspace, 1, QStringLiteral("name"), text("B"))}, std::nullopt, true);
        settle(workspace);

        // Read-only commands leave everything as it was.
        std::uint64_t generation = workspace.browseGeneration();
        workspace.finishPluginCommands();
        QVERIFY(workspace.undo().canUndo());
        QCOMPARE(workspace.browseGeneration(), generation);

        // A plugin import reloads the table.
        workspace.pluginImport().setAttemptedWrite(true);
        // The flag alone stands for an import. An attempted write is enough to drop the undo
        // history and reload, since the rows that its entries describe may no longer be as they
        // were.
        workspace.finishPluginCommands();
        QVERIFY(!workspace.undo().canUndo());
        QVERIFY(workspace.browseGeneration() != generation);
    }

    void exportReadsTheObjectsSchema() {
        Workspace& workspace = open();
        // The sidebar exports the whole object it names, whatever the window shows.
        QString proposed;
        const QString destination = dir_.filePath(QStringLiteral("cheap-export.csv"));
        // Takes the place of the file dialog: it records the suggested name and returns a fixed
        // path. Returning nullopt would mean that no destination was chosen.
        workspace.transfer().chooseDestination = [&](const QString& name) -> std::optional<QString> {
            proposed = name;
            return destination;
        };
        workspace.exportObject(DatabaseObject{QStringLiteral("cheap"), QStringLiteral("view"), {}}, ExportFormat{});
        // The view's schema is read before the destination is asked for, so the suggested name
        // arrives later and serves as the sign that the export is under way.
        QTRY_COMPARE(proposed, QStringLiteral("cheap.csv"));
        QTRY_VERIFY(!workspace.transfer().busy());
        QVERIFY2(!workspace.error(), qPrintable(workspace.error().value_or(QString())));
        QCOMPARE(workspace.transfer().status(), QStringLiteral("Exported 2 rows"));
        QFile exported(destination);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        QCOMPARE(exported.readLine().trimmed(), QByteArray("id,name,qty")); // the view's three columns

        // A schema that cannot be read is reported, and nothing is exported.
        Workspace unopened(test::windowServices());
        bool reached = false;
        unopened.transfer().chooseDestination = [&](const QString&) -> std::optional<QString> {
            reached = true;
            return std::nullopt;
        };
        unopened.exportObject(DatabaseObject{QStringLiteral("items"), QStringLiteral("table"), {}}, ExportFormat{});
        QTRY_VERIFY(unopened.error());
        QVERIFY(!reached);
    }
};

// The class carries Q_OBJECT inside a .cpp file, so the moc output has to be included after it. It
// holds the meta-object through which Qt Test finds the private slots to run.
ORVIK_QTEST_MAIN(WorkspaceEditingTest)
#include "tst_workspaceediting.moc"
