#include "Orvik/Query/QueryModel.h"
#include "Orvik/Query/QueryResultGrid.h"
#include "Orvik/Query/QueryView.h"
#include "Orvik/Query/SQLEditor.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"
#include "Orvik/Grid/DataGrid.h"
#include "Orvik/Grid/DataGridModel.h"
#include "Orvik/Kit/GridCellDelegate.h"
#include "Orvik/Kit/SpreadsheetTable.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"

#include <QClipboard>
#include <QImage>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>

#include <memory>

#include <sqlite3.h>

using namespace orvik;

namespace {

const char* const itemsScript = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
                                "INSERT INTO items VALUES (10, 'apple', 1), (11, 'pear', NULL), (12, 'plum', 3);";

const char* const bigScript = "CREATE TABLE big(n INTEGER PRIMARY KEY, label TEXT);"
                              "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 11999) "
                              "INSERT INTO big SELECT x, 'row ' || x FROM c;";

// Items, and a full-text index over `pages` that is out of date: it still finds "pear", which
// its row no longer holds; a rebuild would make it find nothing.
const char* const staleIndexScript =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
    "INSERT INTO items VALUES (10, 'apple', 1), (11, 'pear', NULL), (12, 'plum', 3);"
    "CREATE TABLE pages(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO pages VALUES (1, 'apple'), (2, 'pear');"
    "CREATE VIRTUAL TABLE plain_fts USING fts5(body, content='pages', content_rowid='id');"
    "INSERT INTO plain_fts(plain_fts) VALUES ('rebuild'); UPDATE pages SET body = 'plum' WHERE id = 2;";

// A query that runs far longer than any test waits for.
// Reads the table, so the file's shared lock is held while the statement runs.
const QString endlessQuery =
    QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) "
                   "SELECT count(*) FROM items, c");

// True while a statement of another connection reads the file: no one may take it for writing.
bool beingRead(const QString& path) {
    SQLiteConnection::Options options;
    options.readOnly = false;
    auto probe = SQLiteConnection::open(path, options);
    sqlite3_busy_timeout(probe->db(), 0);
    try {
        probe->execute(QByteArrayLiteral("BEGIN EXCLUSIVE"));
        probe->execute(QByteArrayLiteral("COMMIT"));
        return false;
    } catch (const DatabaseError&) {
        return true;
    }
}

// The first value of `sql` on the file, as an integer.
std::int64_t scalar(const QString& path, const char* sql) {
    return test::readValue(path, QByteArray(sql)).integerValue();
}

bool tableExists(const QString& path, const char* name) {
    return test::readValue(path, QByteArray("SELECT count(*) FROM sqlite_schema WHERE name = '") + name + "'")
               .integerValue() == 1;
}

QString screenshotPath(const QString& name) {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name;
}

// The contrast of a cell's most prominent ink to the colour most of the cell shows.
double inkContrast(const QImage& picture, const QRect& cell) {
    QHash<QRgb, int> counts;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x)
            ++counts[picture.pixel(x, y)];
    QRgb background = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > counts.value(background))
            background = it.key();
    double most = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        most = std::max(most, test::contrast(QColor::fromRgb(it.key()), QColor::fromRgb(background)));
    return most;
}

} // namespace

class QueryModeTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    int databases_ = 0;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<WorkspaceView> view_;

    QString makeDatabase(const char* script) {
        const QString path = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        if (!test::runScript(path, script))
            return {};
        return path;
    }

    // A window over the file in Query mode.
    QueryView& openQueryView(const QString& path) {
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->resize(1100, 720);
        view_->show();
        workspace_->open(path);
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty() && !workspace_->busy()); }();
        workspace_->setMode(WindowMode::query);
        return *view_->findChild<QueryView*>();
    }

    QueryModel& query() { return workspace_->query(); }

    void runText(const QString& sql) {
        query().setSql(sql);
        query().run();
        QTRY_VERIFY(!query().busy());
    }

    static void unlock(Workspace& workspace) {
        workspace.toggleLock();
        QTRY_VERIFY(!workspace.writing());
        QVERIFY(workspace.unlocked());
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void cleanup() {
        view_.reset();
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
            workspace_.reset();
        }
        QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).remove(QueryModel::historyKey);
    }

    void resultShowsInTheGridWithStatus() {
        QueryView& view = openQueryView(makeDatabase(itemsScript));
        runText(QStringLiteral("SELECT id, name, qty FROM items ORDER BY id"));
        QVERIFY(!workspace_->error());
        QCOMPARE(query().columns(), (QStringList{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("qty")}));
        QVERIFY(query().finished());
        SpreadsheetTable& table = view.grid().table();
        QTRY_COMPARE(table.model()->rowCount(), 3);
        QCOMPARE(table.model()->index(0, 1).data().toString(), QStringLiteral("apple"));
        QCOMPARE(table.model()->index(1, 2).data().toString(), QStringLiteral("NULL"));
        QCOMPARE(table.model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("name"));
        QVERIFY2(view.statusLabel().text().startsWith(QStringLiteral("3 rows fetched \u00b7 0 rows affected \u00b7 ")),
                 qPrintable(view.statusLabel().text()));
        QVERIFY(view.statusLabel().text().endsWith(QStringLiteral(" s")));

        // The same column names keep the table's columns and their widths; other names rebuild them.
        table.setColumnWidth(1, 250);
        // The grid may redraw while the run is still busy, before its columns arrive.
        query().setSql(QStringLiteral("SELECT id, name, qty FROM items WHERE id > 10"));
        query().run();
        QVERIFY(query().busy());
        QCoreApplication::processEvents();
        QCOMPARE(table.columnWidth(1), 250);
        QTRY_VERIFY(!query().busy());
        QVERIFY2(!workspace_->error(), qPrintable(workspace_->error().value_or(QString())));
        QTRY_COMPARE(table.model()->rowCount(), 2);
        QCOMPARE(table.columnWidth(1), 250);
        runText(QStringLiteral("SELECT name AS id, id AS name FROM items"));
        QTRY_COMPARE(table.model()->columnCount(), 2);
        QCOMPARE(table.columnWidth(1), QueryResultGrid::columnWidth);
    }

    // A redraw may ask for a row after a run began and before its first page: the executor is
    // then between its new connection and the text, so no page may stand for the run yet. The
    // columns keep their widths across the empty state, whatever the run in between showed.
    void aRunIsShownOnlyFromItsFirstPage() {
        QueryView& view = openQueryView(makeDatabase(itemsScript));
        runText(QStringLiteral("SELECT id, name, qty FROM items ORDER BY id"));
        SpreadsheetTable& table = view.grid().table();
        QTRY_COMPARE(table.model()->rowCount(), 3);
        table.setColumnWidth(1, 250);

        QStringList statuses;
        QList<bool> busyWithoutColumns;
        connect(&query(), &QueryModel::statusChanged, this, [&] { statuses.append(query().status()); });
        connect(&query(), &QueryModel::revisionChanged, this,
                [&] { busyWithoutColumns.append(query().busy() || !query().columns().isEmpty()); });
        query().setSql(QStringLiteral("SELECT id, name, qty FROM items WHERE id > 10"));
        query().run();
        QVERIFY(!query().row(0));
        QTRY_VERIFY(!query().busy());
        QCOMPARE(statuses.size(), 1);
        QVERIFY2(statuses.first().startsWith(QStringLiteral("2 rows fetched")), qPrintable(statuses.first()));
        QVERIFY(!busyWithoutColumns.contains(false));
        QTRY_COMPARE(table.model()->rowCount(), 2);
        QCOMPARE(table.columnWidth(1), 250);

        // A text without rows empties the grid; the next result with the same names gets the widths back.
        runText(QStringLiteral("PRAGMA cache_size = 100"));
        QTRY_COMPARE(table.model()->columnCount(), 0);
        runText(QStringLiteral("SELECT id, name, qty FROM items"));
        QTRY_COMPARE(table.model()->rowCount(), 3);
        QCOMPARE(table.columnWidth(1), 250);
        QVERIFY(!workspace_->error());
    }

    void destructiveQueryIsConfirmedWhenUnlockedAndRefusedWhenLocked() {
        const QString path = makeDatabase(itemsScript);
        openQueryView(path);
        int asked = 0;
        bool answer = false;
        query().confirmDestructive = [&] {
            ++asked;
            return answer;
        };
        const QString drop = QStringLiteral("DROP TABLE items");

        // Locked: no question, and the read-only connection refuses the statement.
        runText(drop);
        QCOMPARE(asked, 0);
        QVERIFY(workspace_->error());
        QVERIFY2(workspace_->error()->contains(QStringLiteral("Unlock Orvik to run statements that modify data.")),
                 qPrintable(*workspace_->error()));
        QVERIFY(tableExists(path, "items"));
        workspace_->setError(std::nullopt);

        // Unlocked, answered "Cancel": nothing runs and the previous result stays.
        unlock(*workspace_);
        runText(QStringLiteral("SELECT name FROM items"));
        const std::int64_t generation = query().generation();
        query().setSql(drop);
        query().run();
        QCOMPARE(asked, 1);
        QCOMPARE(query().generation(), generation);
        QCOMPARE(query().count(), 3);
        QVERIFY(!query().busy());

        // The window was locked while the question was up: the answer no longer applies.
        query().confirmDestructive = [&] {
            ++asked;
            workspace_->toggleLock();
            return QTest::qWaitFor([&] { return !workspace_->writing() && !workspace_->unlocked(); },
                                   test::eventWaitMilliseconds);
        };
        query().run();
        QCOMPARE(asked, 2);
        QVERIFY(!query().busy());
        QCOMPARE(query().count(), 3); // locking stops the executor but keeps the cached result
        QVERIFY(tableExists(path, "items"));

        // Unlocked again and answered "Run Anyway": the table goes.
        unlock(*workspace_);
        answer = true;
        query().confirmDestructive = [&] {
            ++asked;
            return answer;
        };
        runText(drop);
        QCOMPARE(asked, 3);
        QVERIFY2(!workspace_->error(), qPrintable(workspace_->error().value_or(QString())));
        QVERIFY(!tableExists(path, "items"));
    }

    // SQLite would run a text only up to its first NUL: such a text is refused before the question,
    // runs nothing and stays out of the history.
    void textHoldingANulIsRefusedBeforeTheQuestion() {
        const QString path = makeDatabase(itemsScript);
        openQueryView(path);
        unlock(*workspace_);
        int asked = 0;
        query().confirmDestructive = [&] {
            ++asked;
            return true;
        };
        runText(QStringLiteral("SELECT name FROM items"));
        const QStringList history = query().history();
        const std::int64_t generation = query().generation();

        for (const QString& text : {QStringLiteral("DELETE FROM items") + QChar(u'\0') + QStringLiteral(" WHERE id = 10"),
                                    QStringLiteral("SELECT 1;") + QChar(u'\0') + QStringLiteral("SELECT 2")}) {
            workspace_->setError(std::nullopt);
            runText(text);
            QCOMPARE(asked, 0);
            QCOMPARE(workspace_->error().value_or(QString()),
                     QStringLiteral("The SQL text contains a NUL character. Remove it to run the statement."));
            QCOMPARE(query().generation(), generation); // the previous result stays
            QCOMPARE(query().count(), 3);
            QCOMPARE(query().history(), history);
            QCOMPARE(QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).value(QueryModel::historyKey).toStringList(),
                     history);
        }
        QCOMPARE(scalar(path, "SELECT count(*) FROM items"), 3);
    }

    // A text the word rule lets through unasked (here the rule answers no for every text) still
    // stops before a statement SQLite finds destructive: the statements before it ran and are
    // shown, and the same question asks about the rest. "Run Anyway" runs it on the same
    // connection; "Cancel" runs nothing more, and a transaction the text left open is rolled back.
    void aStatementSQLiteFindsDestructiveAsksAboutTheRest() {
        const QString path = makeDatabase(itemsScript);
        QVERIFY(test::runScript(path, "CREATE TABLE log(x); CREATE TRIGGER wipe AFTER INSERT ON log BEGIN "
                                      "DELETE FROM items WHERE id = 12; END;"));
        openQueryView(path);
        unlock(*workspace_);
        query().needsConfirmation = [](const QString&) { return false; };
        int asked = 0;
        bool answer = false;
        query().confirmDestructive = [&] {
            ++asked;
            return answer;
        };

        // What the file's triggers and SQLite itself write runs unasked.
        runText(QStringLiteral("INSERT INTO log VALUES (1); ANALYZE; SELECT count(*) FROM items"));
        QCOMPARE(asked, 0);
        QVERIFY2(!workspace_->error(), qPrintable(workspace_->error().value_or(QString())));
        QCOMPARE(query().row(0), (QList<SQLiteValue>{SQLiteValue::integer(2)}));

        const QString text = QStringLiteral("SELECT ") + QChar(0xFEFF) +
                             QStringLiteral("$a(--); INSERT OR IGNORE INTO items VALUES (13, 'fig', 1); "
                                            "DELETE FROM items; SELECT count(*) FROM items");
        query().setSql(text);
        query().run();
        QTRY_COMPARE(asked, 1);
        QTRY_VERIFY(!query().busy());
        QVERIFY(!workspace_->error());
        QVERIFY(query().columns().isEmpty());
        QVERIFY2(query().status().startsWith(QStringLiteral("0 rows fetched \u00b7 1 rows affected")),
                 qPrintable(query().status()));
        QCOMPARE(scalar(path, "SELECT count(*) FROM items"), 3);
        QCOMPARE(query().history().first(), text);

        answer = true;
        query().run();
        QTRY_COMPARE(asked, 2);
        QTRY_VERIFY(!query().busy() && query().count() == 1);
        QCOMPARE(query().row(0), (QList<SQLiteValue>{SQLiteValue::integer(0)}));
        QVERIFY(query().status().contains(QStringLiteral(" \u00b7 3 rows affected")));
        QCOMPARE(scalar(path, "SELECT count(*) FROM items"), 0);

        answer = false;
        query().setSql(
            QStringLiteral("BEGIN; INSERT INTO items VALUES (20, 'kiwi', 1); UPDATE items SET qty = 0; COMMIT"));
        query().run();
        QTRY_COMPARE(asked, 3);
        QTRY_VERIFY(workspace_->error());
        QCOMPARE(*workspace_->error(),
                 QStringLiteral("The SQL left a transaction open. It was rolled back. No changes were saved."));
        QCOMPARE(scalar(path, "SELECT count(*) FROM items"), 0);
        workspace_->setError(std::nullopt);

        // Reopened or locked while the question was up: nothing more runs, whatever the answer.
        for (const bool reopen : {true, false}) {
            query().confirmDestructive = [&] {
                ++asked;
                if (reopen) {
                    workspace_->open(path);
                    return QTest::qWaitFor([&] { return workspace_->session() && !workspace_->busy(); },
                                           test::eventWaitMilliseconds);
                }
                workspace_->toggleLock();
                return QTest::qWaitFor([&] { return !workspace_->writing() && !workspace_->unlocked(); },
                                       test::eventWaitMilliseconds);
            };
            if (reopen)
                workspace_->setMode(WindowMode::query);
            query().setSql(QStringLiteral("INSERT INTO items VALUES (%1, 'lime', 1); DELETE FROM items")
                               .arg(reopen ? 21 : 22));
            query().run();
            QTRY_COMPARE(asked, reopen ? 4 : 5);
            QTRY_VERIFY(!workspace_->writing() && !query().busy());
            QCOMPARE(scalar(path, "SELECT count(*) FROM items"), reopen ? 1 : 2);
            if (reopen)
                unlock(*workspace_);
        }
    }

    // A question asked before anything of the text ran, whether by the word rule before the run or
    // by SQLite's account of the text's first statement, shows nothing of the run: while it is up
    // the status line and the history stay as they were, and "Cancel" leaves them so. "Run Anyway"
    // publishes the run and enters the text into the history once. When statements ran before the
    // question, the window shows and remembers what ran.
    void aQuestionBeforeAnythingRanShowsNothingOfTheRun_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("ranBefore");
        QTest::addColumn<bool>("keepsResult");
        QTest::addColumn<int>("staleMatches");
        const QString rebuild = QStringLiteral("INSERT INTO plain_fts(plain_fts) VALUES('rebuild')");
        QTest::newRow("word rule, Cancel") << QStringLiteral("DELETE FROM items WHERE id = 10") << false << false
                                           << true << 1;
        QTest::newRow("first statement held, Cancel")
            << QStringLiteral("INSERT INTO plain_fts(plain_fts) VALUES('optimize');") << false << false << false << 1;
        QTest::newRow("first statement after a comment held, Cancel")
            << (QStringLiteral("-- tidy the index\n ; ") + rebuild) << false << false << false << 1;
        QTest::newRow("first statement held, Run Anyway")
            << QStringLiteral("INSERT INTO plain_fts(plain_fts) VALUES('optimize')") << true << false << false << 1;
        QTest::newRow("first statement held, rebuilt") << rebuild << true << false << false << 0;
        QTest::newRow("second statement held, Cancel")
            << (QStringLiteral("INSERT INTO items VALUES (13, 'fig', 1); ") + rebuild) << false << true << false << 1;
    }

    void aQuestionBeforeAnythingRanShowsNothingOfTheRun() {
        QFETCH(QString, text);
        QFETCH(bool, answer);
        QFETCH(bool, ranBefore);
        QFETCH(bool, keepsResult);
        QFETCH(int, staleMatches);
        const QString path = makeDatabase(staleIndexScript);
        QueryView& view = openQueryView(path);
        unlock(*workspace_);
        runText(QStringLiteral("SELECT name FROM items"));
        const QString before = query().status();
        QVERIFY2(before.startsWith(QStringLiteral("3 rows fetched")), qPrintable(before));
        const QStringList history = query().history();

        int asked = 0;
        QString statusAsked;
        QString labelAsked;
        QStringList historyAsked;
        bool busyAsked = true;
        query().confirmDestructive = [&] {
            ++asked;
            statusAsked = query().status();
            labelAsked = view.statusLabel().text();
            historyAsked = query().history();
            busyAsked = query().busy();
            return answer;
        };
        query().setSql(text);
        query().run();
        QTRY_COMPARE(asked, 1);
        QTRY_VERIFY(!query().busy() && !workspace_->writing());
        QVERIFY2(!workspace_->error(), qPrintable(workspace_->error().value_or(QString())));

        // While the question is up.
        QVERIFY(!busyAsked);
        QCOMPARE(labelAsked, statusAsked);
        if (ranBefore) {
            QVERIFY2(statusAsked.startsWith(QStringLiteral("0 rows fetched \u00b7 1 rows affected")),
                     qPrintable(statusAsked));
            QCOMPARE(historyAsked, QStringList{text} + history);
        } else {
            QCOMPARE(statusAsked, before);
            QCOMPARE(historyAsked, history);
        }

        // After the answer.
        const QStringList settings =
            QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).value(QueryModel::historyKey).toStringList();
        if (answer || ranBefore) {
            QCOMPARE(query().history(), QStringList{text} + history);
            QCOMPARE(settings, QStringList{text} + history);
        } else {
            QCOMPARE(query().history(), history);
            QCOMPARE(settings, history);
        }
        if (answer) {
            QVERIFY2(query().status().startsWith(QStringLiteral("0 rows fetched \u00b7 ")),
                     qPrintable(query().status()));
        } else if (ranBefore) {
            QCOMPARE(query().status(), statusAsked);
        } else {
            QCOMPARE(query().status(), before);
            QCOMPARE(view.statusLabel().text(), before);
        }
        // A declined run keeps the result it had not emptied yet; otherwise the grid shows no rows
        // and no placeholder row.
        QVERIFY(query().finished());
        QCOMPARE(query().count(), keepsResult ? 3 : 0);
        QTRY_COMPARE(view.grid().table().model()->rowCount(), keepsResult ? 3 : 0);
        QCOMPARE(scalar(path, "SELECT count(*) FROM plain_fts WHERE plain_fts MATCH 'pear'"), staleMatches);
        QCOMPARE(scalar(path, "SELECT count(*) FROM items"), ranBefore ? 4 : 3);
    }

    // While the window asks before a run, another request to run (Ctrl+Return, delivered by the
    // question's own event loop) is refused: one answer, one run.
    void aSecondRunDuringTheQuestionIsRefused() {
        const QString path = makeDatabase(itemsScript);
        openQueryView(path);
        unlock(*workspace_);
        int asked = 0;
        query().confirmDestructive = [&] {
            if (++asked % 2 == 1)
                query().run(); // the press the question's event loop delivers
            return true;
        };
        runText(QStringLiteral("UPDATE items SET qty = qty + 1 WHERE id = 10"));
        QTRY_VERIFY(!query().busy());
        QCOMPARE(asked, 1);
        QCOMPARE(scalar(path, "SELECT qty FROM items WHERE id = 10"), 2);

        // The same for the question about the rest of a text.
        query().needsConfirmation = [](const QString&) { return false; };
        query().setSql(QStringLiteral("SELECT 1; UPDATE items SET qty = qty + 1 WHERE id = 10"));
        query().run();
        QTRY_COMPARE(asked, 2);
        QTRY_VERIFY(!query().busy() && scalar(path, "SELECT qty FROM items WHERE id = 10") >= 3);
        QVERIFY(!workspace_->error());
        QCOMPARE(asked, 2);
        QCOMPARE(scalar(path, "SELECT qty FROM items WHERE id = 10"), 3);
    }

    void cancelStopsALongQuerySilently() {
        const QString path = makeDatabase(itemsScript);
        QueryView& view = openQueryView(path);
        runText(QStringLiteral("SELECT * FROM items"));
        QTRY_COMPARE(view.grid().table().model()->rowCount(), 3);
        QVERIFY(view.statusLabel().text().startsWith(QStringLiteral("3 rows fetched")));

        query().setSql(endlessQuery);
        query().run();
        QVERIFY(query().busy());
        QTRY_COMPARE(view.statusLabel().text(), QStringLiteral("Running\u2026"));
        // The statement is running. The wait's condition is read more than once and the file is
        // also read for a moment while the statement is prepared, so once seen it stays seen.
        bool seenReading = false;
        QTRY_VERIFY(seenReading = seenReading || beingRead(path));
        QTest::mouseClick(&view.cancelButton(), Qt::LeftButton);
        QVERIFY(!query().busy());
        QTRY_VERIFY(query().finished());
        // The run's result was never produced: no rows and no placeholder row, no error, and no
        // figures of the run before over the empty grid.
        QTRY_COMPARE(view.grid().table().model()->rowCount(), 0);
        QCOMPARE(query().count(), 0);
        QVERIFY(!workspace_->error());
        QCOMPARE(query().status(), QString());
        QCOMPARE(view.statusLabel().text(), QString());

        // The executor is usable again.
        runText(QStringLiteral("SELECT name FROM items WHERE id = 12"));
        QTRY_COMPARE(view.grid().table().model()->rowCount(), 1);
        QCOMPARE(view.grid().table().model()->index(0, 0).data().toString(), QStringLiteral("plum"));
    }

    // The query grid draws a value as the browse grid draws it: SQL NULL and the blob placeholders
    // in the quieter colour, apart from the text 'NULL', and blob sizes in the same words.
    void cellsAreDrawnAsInTheBrowseGrid() {
        const QString path = makeDatabase("CREATE TABLE cells(id INTEGER PRIMARY KEY, v);"
                                          "INSERT INTO cells(v) VALUES (NULL), ('NULL'), (x''), (x'78');");
        QueryView& view = openQueryView(path);
        workspace_->setMode(WindowMode::data);
        workspace_->select(QStringLiteral("cells"));
        SpreadsheetTable& browse = static_cast<DataGrid*>(view_->dataGrid())->table();
        QTRY_VERIFY(!workspace_->busy() && browse.model()->rowCount() == 4 &&
                    browse.model()->index(3, 1).data().toString() != DataGridModel::placeholderText);
        workspace_->setMode(WindowMode::query);
        runText(QStringLiteral("SELECT v FROM cells ORDER BY id"));
        SpreadsheetTable& results = view.grid().table();
        QTRY_COMPARE(results.model()->rowCount(), 4);

        const QStringList texts{QStringLiteral("NULL"), QStringLiteral("NULL"), QStringLiteral("BLOB \u00b7 0 bytes"),
                                QStringLiteral("BLOB \u00b7 1 byte")};
        const QList<bool> standIns{true, false, true, true};
        for (int row = 0; row < 4; ++row) {
            const QModelIndex shown = results.model()->index(row, 0);
            const QModelIndex browsed = browse.model()->index(row, 1);
            QCOMPARE(shown.data().toString(), texts.at(row));
            QCOMPARE(browsed.data().toString(), texts.at(row));
            QCOMPARE(shown.data(GridCellDelegate::standInRole).toBool(), standIns.at(row));
            QCOMPARE(browsed.data(GridCellDelegate::standInRole).toBool(), standIns.at(row));
        }

        // As painted: the stand-ins in a quieter ink than the text.
        results.clearSelection();
        const QImage picture = results.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(view_->grab().save(screenshotPath(QStringLiteral("query-null-and-blobs.png"))));
        const auto ink = [&](int row) {
            return inkContrast(picture, results.visualRect(results.model()->index(row, 0)).adjusted(2, 2, -3, -3));
        };
        for (int row : {0, 2, 3})
            QVERIFY2(ink(row) < ink(1) - 1, qPrintable(QStringLiteral("row %1: %2 against %3").arg(row).arg(ink(row)).arg(ink(1))));
    }

    void resultsPageThroughABoundedCache() {
        QueryView& view = openQueryView(makeDatabase(bigScript));
        runText(QStringLiteral("SELECT n, label FROM big ORDER BY n"));
        SpreadsheetTable& table = view.grid().table();
        // The first page and one placeholder row.
        QTRY_COMPARE(table.model()->rowCount(), 501);
        QCOMPARE(table.model()->index(500, 0).data().toString(), QStringLiteral("\u2026"));
        QVERIFY(!query().finished());

        // Drawing the placeholder row loads the next page, until the result is complete.
        QTRY_VERIFY((table.scrollToBottom(), query().finished()));
        QCOMPARE(query().count(), 12000);
        QTRY_COMPARE(table.model()->rowCount(), 12000);
        QVERIFY(query().cachedRowCount() <= QueryModel::cacheRowLimit);
        QVERIFY(!query().row(0)); // evicted; asking schedules its reload
        QTRY_VERIFY(query().row(0).has_value());
        QCOMPARE(query().row(0)->value(1).display(), QStringLiteral("row 0"));
        QVERIFY(query().row(11999).has_value() || query().runningLoadCount() > 0);
        table.scrollToTop();
        QTRY_COMPARE(table.model()->index(0, 1).data().toString(), QStringLiteral("row 0"));
        QVERIFY(!workspace_->error());
    }

    void historyKeepsTheNewestHundredAndClears() {
        QStringList stored;
        for (int i = 0; i < QueryModel::historyLength; ++i)
            stored.append(QStringLiteral("SELECT %1 AS entry").arg(i));
        const QString longEntry = QStringLiteral("SELECT name FROM items WHERE name <> 'a rather long literal that "
                                                 "goes well past the menu title length'");
        stored[3] = longEntry;
        QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).setValue(QueryModel::historyKey, stored);

        QueryView& view = openQueryView(makeDatabase(itemsScript));
        QCOMPARE(query().history(), stored);

        // A new text enters at the front and pushes out the oldest.
        runText(QStringLiteral("SELECT qty FROM items"));
        QCOMPARE(query().history().size(), QueryModel::historyLength);
        QCOMPARE(query().history().first(), QStringLiteral("SELECT qty FROM items"));
        QCOMPARE(query().history().last(), QStringLiteral("SELECT 98 AS entry"));

        // A text already there moves to the front and stands there once.
        runText(longEntry);
        QCOMPARE(query().history().first(), longEntry);
        QCOMPARE(query().history().count(longEntry), 1);
        QCOMPARE(QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).value(QueryModel::historyKey).toStringList(),
                 query().history());

        // Only the selection runs, and only the selection is remembered.
        view.editor().setPlainText(QStringLiteral("SELECT id FROM items;\nSELECT name FROM items"));
        QTextCursor cursor = view.editor().textCursor();
        cursor.setPosition(0);
        cursor.setPosition(21, QTextCursor::KeepAnchor);
        view.editor().setTextCursor(cursor);
        QTest::keyClick(&view.editor(), Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY(!query().busy());
        QCOMPARE(query().history().first(), QStringLiteral("SELECT id FROM items;"));
        QCOMPARE(query().columns(), QStringList{QStringLiteral("id")});

        // The menu: one item per entry (titles cut at 80 characters, literals and quoted names
        // isolated), a separator, Clear History.
        QMenu& menu = view.historyMenu();
        Q_EMIT menu.aboutToShow();
        const QList<QAction*> items = menu.actions();
        QCOMPARE(items.size(), QueryModel::historyLength + 2);
        QString title = longEntry.left(80).replace(QLatin1Char('&'), QStringLiteral("&&"));
        title.insert(title.indexOf(u'\''), QChar(0x2068)).append(QChar(0x2069));
        QCOMPARE(items.at(1)->text(), title);
        QVERIFY(items.at(items.size() - 2)->isSeparator());
        items.at(1)->trigger();
        QCOMPARE(query().sql(), longEntry);
        QCOMPARE(view.editor().toPlainText(), longEntry);

        items.last()->trigger();
        QVERIFY(query().history().isEmpty());
        QVERIFY(!QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).contains(QueryModel::historyKey));
    }

    void copyPutsTheSelectedCellsOnTheClipboard() {
        QueryView& view = openQueryView(makeDatabase(itemsScript));
        runText(QStringLiteral("SELECT id, name, qty, x'00ff' AS raw FROM items ORDER BY id"));
        SpreadsheetTable& table = view.grid().table();
        QTRY_COMPARE(table.model()->rowCount(), 3);
        table.selectRows({0, 1});
        table.selectCells({1, 2}, false);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        table.copy();
        const QString expected = SpreadsheetCodec::encode(
            {{QStringLiteral("apple"), QStringLiteral("1")}, {QStringLiteral("pear"), QString()}}, QLatin1Char('\t'));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), expected);

        // Blobs travel as their sizes only, so a selection holding one is refused.
        table.selectCells({3}, false);
        table.copy();
        QTRY_VERIFY(workspace_->error().has_value());
        QCOMPARE(*workspace_->error(),
                 QStringLiteral("The selection contains values too large to copy. Export the source table instead."));
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
    }

    void keywordsAreColouredAsWholeWords() {
        QueryView& view = openQueryView(makeDatabase(itemsScript));
        view.editor().setPlainText(QStringLiteral("select selection FROM t -- drop"));
        const QList<QTextLayout::FormatRange> formats = view.editor().document()->firstBlock().layout()->formats();
        QList<std::pair<int, int>> coloured;
        for (const QTextLayout::FormatRange& range : formats)
            coloured.append({range.start, range.length});
        QCOMPARE(coloured, (QList<std::pair<int, int>>{{0, 6}, {17, 4}, {27, 4}}));
        QCOMPARE(SQLHighlighter::keywords().size(), 44);
    }

    void screenshotOfQueryMode() {
        QueryView& view = openQueryView(makeDatabase(bigScript));
        runText(QStringLiteral("SELECT n, label, n * 2.5 AS scaled, NULL AS note\nFROM big\nWHERE n % 7 = 0\nORDER BY n"));
        QVERIFY2(!workspace_->error(), qPrintable(workspace_->error().value_or(QString())));
        QTRY_COMPARE(view.grid().table().model()->rowCount(), 501);
        view.grid().table().selectOnlyRow(2);
        QVERIFY(view_->grab().save(screenshotPath(QStringLiteral("query-mode.png"))));
    }
};

ORVIK_QTEST_MAIN(QueryModeTest)
#include "tst_querymode.moc"
