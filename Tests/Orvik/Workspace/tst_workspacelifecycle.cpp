/*
 * Drives a whole Workspace against real SQLite files and pins down what it publishes, and in which
 * order, while a database is opened, refreshed, replaced on disk and closed. A test writes a file
 * with runScript, opens its path and lets the event loop run until a schema, a session or a
 * failure arrives, because opening completes asynchronously. Other programs are imitated by
 * running a script on the same path or renaming a file over it. Tests that get a file open finish
 * with close and a wait for closed(), so the shutdown has ended before the workspace is destroyed.
 */
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "Orvik/Query/QueryModel.h"
#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "OrvikCore/Document/RecentDocuments.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <unistd.h>

using namespace orvik;

namespace {

using test::runScript;

// Tests rely on alpha being the object selected first, on beta being next in line when alpha is
// dropped, and on there being exactly two objects.
const char* const script = "CREATE TABLE alpha(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
                           "INSERT INTO alpha VALUES (1, 'a', 1), (2, 'b', 2);"
                           "CREATE TABLE beta(x);";

// Records the order in which the workspace publishes its lifecycle fields.
struct Recorder {
    QStringList events;
    // The lambdas hold this recorder's address, so it must not be copied or moved. It has to be
    // built before open() is called, or early signals are lost.
    explicit Recorder(Workspace& workspace) {
        QObject::connect(&workspace, &Workspace::urlChanged, [this] { events << QStringLiteral("url"); });
        QObject::connect(&workspace, &Workspace::objectsChanged, [this] { events << QStringLiteral("objects"); });
        QObject::connect(&workspace, &Workspace::sessionChanged, [this] { events << QStringLiteral("session"); });
        QObject::connect(&workspace, &Workspace::selectedChanged, [this] { events << QStringLiteral("selected"); });
    }
};

// Asks for a read and waits, because waitForFinished rethrows the exception stored in the future.
// Only the exact "No database is open." detail counts as closed: a read that succeeds, or one that
// fails for another reason, gives false.
bool readerIsClosed(DatabaseReader& reader) {
    try {
        reader.objects().waitForFinished();
    } catch (const DatabaseError& error) {
        return error.detail() == QStringLiteral("No database is open.");
    }
    return false;
}

} // namespace

class WorkspaceLifecycleTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    // Raised before use, so the first file is db1.sqlite and no test gets a file that an earlier
    // one changed.
    int counter_ = 0;

    QString freshDatabase() {
        const QString path = dir_.filePath(QStringLiteral("db%1.sqlite").arg(++counter_));
        runScript(path, script);
        return path;
    }

private Q_SLOTS:
    void openPublishesUrlObjectsSessionThenSelection() {
        const QString path = freshDatabase();
        Workspace workspace(test::windowServices());
        Recorder recorder(workspace);
        workspace.open(path);
        QTRY_VERIFY(workspace.schema().has_value());
        // Comparing the whole list checks the order and also that each field was announced exactly
        // once. An extra or repeated signal fails it too.
        QCOMPARE(recorder.events, (QStringList{QStringLiteral("url"), QStringLiteral("objects"), QStringLiteral("session"),
                                               QStringLiteral("selected")}));
        QCOMPARE(workspace.selected(), std::optional<QString>(QStringLiteral("alpha")));
        QCOMPARE(workspace.objects().size(), 2);
        QCOMPARE(RecentDocuments::paths().value(0), path);
        QVERIFY(!workspace.unlocked());
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    void openingAWalDatabaseIsNoOutsideChange() {
        const QString path = dir_.filePath(QStringLiteral("wal.sqlite"));
        // WAL mode is stored in the database file, so the workspace gets it without asking. SQLite
        // removes the -wal file when the last connection closes, which the next check confirms
        // before the workspace opens the path.
        runScript(path, "PRAGMA journal_mode = WAL; CREATE TABLE t(x);");
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
        Workspace workspace(test::windowServices());
        workspace.open(path);
        QTRY_VERIFY(workspace.schema().has_value());
        // What the opening's own reading did is taken for the window's own once it has ended.
        QTRY_VERIFY(workspace.opened().isFinished());
        // The observation is the baseline that later changes are measured against. Writing before
        // it exists could make the insert below part of the baseline.
        QTRY_VERIFY(workspace.liveDatabase().observation().has_value());
        // The window's own read made the companions; no banner for that.
        QVERIFY(!workspace.liveDatabase().changed());
        // The counterpart to the check above: a write from another connection must be reported, so
        // the quiet opening is not just a monitor that never fires.
        runScript(path, "INSERT INTO t VALUES (1);");
        QTRY_VERIFY(workspace.liveDatabase().changed());
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    void aFileWithoutObjectsSelectsNothing() {
        const QString path = dir_.filePath(QStringLiteral("empty.sqlite"));
        // Setting user_version makes SQLite write a valid database header without creating any
        // table, so the file opens normally but lists no objects.
        runScript(path, "PRAGMA user_version = 1;");
        Workspace workspace(test::windowServices());
        workspace.open(path);
        // Waits for the session instead of the schema, since no table is selected whose schema
        // could arrive.
        QTRY_VERIFY(workspace.session() != nullptr);
        QVERIFY(workspace.objects().isEmpty());
        QVERIFY(!workspace.selected().has_value());
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    void aFailedOpenReportsOnceAndPublishesNothing() {
        Workspace workspace(test::windowServices());
        int failures = 0;
        QString sentence;
        workspace.open(dir_.filePath(QStringLiteral("missing.sqlite")), [&](const std::exception_ptr& error) {
            ++failures;
            // An exception_ptr can only be inspected by throwing it again. Only DatabaseError is
            // expected here; another type would leave the callback.
            try {
                std::rethrow_exception(error);
            } catch (const DatabaseError& failure) {
                sentence = failure.errorDescription();
            }
        });
        QTRY_COMPARE(failures, 1);
        QVERIFY(!sentence.isEmpty());
        QVERIFY(!workspace.url().has_value());
        QVERIFY(!workspace.error().has_value()); // the callback took it
        // A path enters the recent documents only through a successful opening, as the first test
        // shows for an existing file.
        QVERIFY(!RecentDocuments::paths().contains(dir_.filePath(QStringLiteral("missing.sqlite"))));
    }

    void closeDuringOpenPublishesNothing() {
        const QString path = freshDatabase();
        Workspace workspace(test::windowServices());
        Recorder recorder(workspace);
        workspace.open(path);
        // Called before control returns to the event loop, so the opening is still under way and
        // its result must be dropped when it comes.
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
        // Delivers what is still queued, so a late publication would show up in the recorder
        // before the list is checked.
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(recorder.events.isEmpty());
        QVERIFY(workspace.session() == nullptr);
        QVERIFY(readerIsClosed(workspace.reader()));
    }

    void twoOpeningsOnlyTheSecondPublishes() {
        const QString first = freshDatabase();
        const QString second = freshDatabase();
        Workspace workspace(test::windowServices());
        int failures = 0;
        // This path does not exist and would fail on its own. Being overtaken by the second
        // opening must silence its callback, so failures stays 0.
        workspace.open(dir_.filePath(QStringLiteral("nothing-here.sqlite")), [&](const std::exception_ptr&) { ++failures; });
        workspace.open(second);
        QTRY_VERIFY(workspace.schema().has_value());
        QCOMPARE(workspace.url(), std::optional<QString>(second));
        QCOMPARE(failures, 0);
        Q_UNUSED(first);
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    void closeStopsEverythingAndReleasesTheLeaseLast() {
        const QString path = freshDatabase();
        int pipeEnds[2];
        QCOMPARE(::pipe(pipeEnds), 0);
        // The lease's lock takes over the write end of a pipe. That makes its release visible from
        // outside: the read end reports end of file only once the write end is closed.
        auto lease = std::make_shared<SnapshotLease>(Snapshot{}, path, FileLock::adopt(pipeEnds[1], true));
        Workspace workspace(test::windowServices(), lease);
        QVERIFY(workspace.readOnlySnapshot());
        // Drops the test's own reference, leaving the workspace to keep the lease alive. Otherwise
        // the pipe would stay open after the close and the final read would block.
        lease.reset();
        workspace.open(path);
        QTRY_VERIFY(workspace.schema().has_value());
        // A snapshot tab never samples its file.
        QVERIFY(!workspace.liveDatabase().sampling());
        QVERIFY(!workspace.liveDatabase().observation().has_value());
        workspace.toggleLock(); // refused for a snapshot
        QVERIFY(!workspace.writing());
        // Fetched before closing, because session() is null afterwards and the revocation could
        // not be checked through it.
        const auto pluginDatabase = workspace.session()->pluginDatabase();

        workspace.close();
        // These checks run without returning to the event loop: session, plugin access and lease
        // are let go within close() itself, while the connections are checked only after closed()
        // has finished.
        QVERIFY(workspace.session() == nullptr);
        QVERIFY(pluginDatabase->isRevoked());
        QVERIFY(!workspace.snapshotLease());
        QTRY_VERIFY(workspace.closed().isFinished());
        QVERIFY(readerIsClosed(workspace.reader()));
        QVERIFY(readerIsClosed(workspace.countReader()));
        QVERIFY(readerIsClosed(workspace.selectionReader()));
        QVERIFY(!finishedResult(workspace.writer().isUnlocked()));
        // The lease's descriptor is closed: the pipe's reader sees the end.
        char byte = 0;
        // Nothing is ever written to the pipe, so 0 can only mean end of file.
        QCOMPARE(::read(pipeEnds[0], &byte, 1), 0);
        ::close(pipeEnds[0]);
    }

    void replacementLocksRevokesAndClosesTheQuery() {
        const QString path = freshDatabase();
        Workspace workspace(test::windowServices());
        workspace.open(path);
        QTRY_VERIFY(workspace.schema().has_value());
        workspace.toggleLock();
        QTRY_VERIFY(workspace.unlocked());
        workspace.startDraft();
        QVERIFY(workspace.draft().has_value());
        QVERIFY(workspace.blocksUpdateClosure());
        const auto pluginDatabase = workspace.session()->pluginDatabase();
        // Plugins may write only while the window is unlocked; the same policy object is checked
        // again after the replacement.
        QVERIFY(pluginDatabase->writePolicy()->enabled());

        // Another program saves a new file over the path.
        const QString replacement = dir_.filePath(QStringLiteral("replacement.sqlite"));
        runScript(replacement, "CREATE TABLE gamma(y);");
        // A rename swaps the directory entry in one step. Connections already open keep the old
        // file, while the path now leads to one holding only gamma.
        QVERIFY(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(path).constData()) == 0);

        QTRY_VERIFY(workspace.liveDatabase().requiresReopen());
        QTRY_VERIFY(!workspace.unlocked());
        QVERIFY(!workspace.draft().has_value());
        QVERIFY(pluginDatabase->isRevoked());
        QVERIFY(!pluginDatabase->writePolicy()->enabled());
        // The window's unlocked flag and the writer's own lock are separate states, so both have
        // to be seen to fall.
        QTRY_VERIFY(!finishedResult(workspace.writer().isUnlocked()));
        // The rows already shown stay.
        QCOMPARE(workspace.selected(), std::optional<QString>(QStringLiteral("alpha")));
        QVERIFY(!workspace.allowEditing());

        // Reopening opens the new file at the path, read-only.
        workspace.refresh();
        QTRY_COMPARE(workspace.selected(), std::optional<QString>(QStringLiteral("gamma")));
        QVERIFY(!workspace.unlocked());
        QTRY_VERIFY(!workspace.liveDatabase().requiresReopen());
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    void refreshKeepsTheFiltersThatStillFit() {
        const QString path = freshDatabase();
        Workspace workspace(test::windowServices());
        workspace.open(path);
        QTRY_VERIFY(workspace.schema().has_value());
        BrowseRequest request;
        // One filter uses a column that survives the change below, while the other filter and the
        // sort use qty, which is dropped.
        request.filters = {TableFilter(QStringLiteral("name"), FilterOperator::notNull, {}),
                           TableFilter(QStringLiteral("qty"), FilterOperator::greater, SQLiteValue::integer(0))};
        request.sort = TableSort{QStringLiteral("qty"), false};
        workspace.setRequest(request);
        workspace.reload();
        QTRY_VERIFY(workspace.schema().has_value());

        runScript(path, "ALTER TABLE alpha DROP COLUMN qty; CREATE TABLE delta(z);");
        workspace.refresh();
        // alpha, beta and the new delta make three. Of the two filters only the one on name is
        // left, and the sort on qty goes entirely, while the selection stays.
        QTRY_COMPARE(workspace.objects().size(), 3);
        QTRY_COMPARE(workspace.request().filters.size(), 1);
        QCOMPARE(workspace.request().filters.first().column, QStringLiteral("name"));
        QVERIFY(!workspace.request().sort.has_value());
        QCOMPARE(workspace.selected(), std::optional<QString>(QStringLiteral("alpha")));

        // The browsed table is dropped elsewhere: the first object takes its place.
        runScript(path, "DROP TABLE alpha;");
        workspace.refresh();
        QTRY_COMPARE(workspace.selected(), std::optional<QString>(QStringLiteral("beta")));
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }
};

// The Q_OBJECT class is defined in this source file, so moc's output is included after it, where
// the full class definition is known.
ORVIK_QTEST_MAIN(WorkspaceLifecycleTest)
#include "tst_workspacelifecycle.moc"
