/*
 * Checks what happens to a half-read query result when the same window writes to its file: the
 * write must go through and the result must end early. Each test makes its own SQLite file, lets
 * openUnlocked() bring a Workspace to the point where it may write, runs a query on it and then
 * writes. The kinds of write arrive as data rows, a function paired with a query that proves the
 * change reached the file. Work finishes through the event loop, so the tests wait for busy() and
 * writing() to clear before they look at results.
 */
#include "Orvik/Workspace/Workspace.h"

#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "OrvikCore/Database/SchemaChange.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace orvik;

namespace {

// More rows than one page of a query result; the file keeps its rollback journal.
const char* const itemsScript = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1200) "
                                "INSERT INTO items SELECT x, 'row ' || x FROM c;";

SQLiteValue readValue(const QString& path, const char* sql) { return test::readValue(path, QByteArray(sql)); }

using Write = std::function<void(Workspace&)>;

} // namespace

// Lets a test data column carry the function through QVariant. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Write)

// The window's own query result, still being read, never holds the file against the window's
// own writes.
class WorkspacePendingQueryTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    // Raised before each use, so every test and data row gets a file of its own (1.sqlite,
    // 2.sqlite and so on) and no row sees what an earlier one wrote.
    int databases_ = 0;
    std::unique_ptr<Workspace> workspace_;

    // A window on `path` with its first rows loaded, unlocked.
    Workspace& openUnlocked(const QString& path) {
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        Workspace& workspace = *workspace_;
        workspace.open(path);
        // On failure QTRY_VERIFY does a plain return, which a function returning a reference can't
        // have, so the waits sit in a void lambda. A failed wait therefore leaves only the lambda;
        // the failure is recorded, but the caller still gets its workspace and goes on.
        [&] {
            QTRY_VERIFY(workspace.session() && workspace.schema() && !workspace.busy());
            QTRY_VERIFY(!workspace.rows().cache().rows().isEmpty());
            workspace.toggleLock();
            QTRY_VERIFY(workspace.unlocked() && !workspace.writing());
        }();
        return workspace;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // Qt Test calls this after every test function and data row, failed ones included. The pointer
    // is null if the test stopped before opening a window.
    void cleanup() {
        if (workspace_) {
            workspace_->close();
            // close() only starts the closing; the workspace is destroyed once its future reports
            // the end.
            QTRY_VERIFY(workspace_->closed().isFinished());
            workspace_.reset();
        }
    }

    void writeEndsThePendingQuery_data() {
        QTest::addColumn<Write>("write");
        QTest::addColumn<QByteArray>("check"); // a query on the file that answers 1 once written

        // The browsed row 0 is taken to be the one with id 1, which is the id the check asks for;
        // the delete case relies on the same.
        QTest::newRow("edit") << Write([](Workspace& w) {
            const DatabaseRow row = w.rows().cache().rows().value(0);
            w.apply({CellChange{row, QStringLiteral("name"), SQLiteValue::text("edited"), std::nullopt}},
                    std::nullopt, true);
        }) << QByteArray("SELECT name = 'edited' FROM items WHERE id = 1");
        QTest::newRow("insert") << Write([](Workspace& w) {
            w.insert(Workspace::Draft{{QStringLiteral("name"), SQLiteValue::text("new")}});
        }) << QByteArray("SELECT count(*) FROM items WHERE name = 'new'");
        QTest::newRow("delete") << Write([](Workspace& w) {
            // Answers the confirmation in code, as no user is there to do it.
            w.confirmDelete = [](int) { return true; };
            w.remove({w.rows().cache().rows().value(0)});
        }) << QByteArray("SELECT count(*) = 0 FROM items WHERE id = 1");
        QTest::newRow("schema change") << Write([](Workspace& w) {
            NewColumn id;
            id.name = QStringLiteral("id");
            id.type = QStringLiteral("INTEGER");
            id.primaryKey = true;
            w.modifySchema(SchemaChange::createTable(QStringLiteral("fresh"), {id}));
        }) << QByteArray("SELECT count(*) FROM sqlite_schema WHERE name = 'fresh'");
    }

    void writeEndsThePendingQuery() {
        QFETCH(Write, write);
        QFETCH(QByteArray, check);
        const QString path = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        QVERIFY(test::runScript(path, itemsScript));
        // The rollback journal is what makes the test meaningful: in this mode an open read
        // statement keeps a shared lock that stops another connection from committing. In WAL mode
        // readers don't block a writer, and the test would pass without the query being ended.
        QCOMPARE(readValue(path, "PRAGMA journal_mode").textValue(), QStringLiteral("delete"));

        Workspace& workspace = openUnlocked(path);

        // The first page is spooled; the statement stays open for the rest.
        QueryModel& query = workspace.query();
        query.setSql(QStringLiteral("SELECT id, name FROM items ORDER BY id"));
        query.run();
        QTRY_VERIFY(!query.busy());
        // A run on an unlocked window refreshes the browsed rows.
        QTRY_VERIFY(!workspace.busy() && workspace.rows().cache().rows().contains(0));
        // Exactly one page of the 1200 rows has been read, and with finished() false the statement
        // is still open. Without this the write below would have nothing to end.
        QCOMPARE(query.count(), QueryExecutor::pageRowLimit);
        QVERIFY(!query.finished());
        QVERIFY(!query.truncated());

        write(workspace);
        // The write must count as running as soon as the call returns; otherwise the wait below
        // could succeed before it had begun.
        QVERIFY(workspace.writing());
        QTRY_VERIFY(!workspace.writing() && !workspace.busy());
        QVERIFY2(!workspace.error(), qPrintable(workspace.error().value_or(QString())));
        QCOMPARE(readValue(path, check.constData()).integerValue(), 1);

        // The result keeps the rows it spooled and says that it ends early.
        QVERIFY(query.truncated());
        QVERIFY(query.finished());
        QCOMPARE(query.count(), QueryExecutor::pageRowLimit);
        // A missing row turns into an empty list and then a default value, so it fails the
        // comparison instead of reading an empty optional.
        QCOMPARE(query.row(0).value_or(QList<SQLiteValue>()).value(0), SQLiteValue::integer(1));
    }

    void finishedQueryIsLeftAsItIs() {
        const QString path = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        QVERIFY(test::runScript(path, itemsScript));
        Workspace& workspace = openUnlocked(path);

        QueryModel& query = workspace.query();
        // Three rows fit in one page, so the statement has run to its end before the write and
        // there is nothing to cut short.
        query.setSql(QStringLiteral("SELECT id FROM items WHERE id <= 3"));
        query.run();
        QTRY_VERIFY(!query.busy());
        QTRY_VERIFY(!workspace.busy() && workspace.rows().cache().rows().contains(0));
        QVERIFY(query.finished());

        const DatabaseRow row = workspace.rows().cache().rows().value(0);
        workspace.apply({CellChange{row, QStringLiteral("name"), SQLiteValue::text("edited"), std::nullopt}},
                        std::nullopt, false);
        QTRY_VERIFY(!workspace.writing() && !workspace.busy());
        QVERIFY2(!workspace.error(), qPrintable(workspace.error().value_or(QString())));
        QVERIFY(!query.truncated());
        QCOMPARE(query.count(), 3);
    }
};

ORVIK_QTEST_MAIN(WorkspacePendingQueryTest)
#include "tst_workspacependingquery.moc"
