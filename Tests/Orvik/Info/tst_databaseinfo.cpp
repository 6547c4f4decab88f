/*
 * Checks, against real SQLite files, how database facts travel from an inspection through a model
 * to the sheet that displays them. Script-built databases are inspected through a session;
 * hand-filled results cover states that are hard to produce on disk. Loading marks the model busy
 * before returning and delivers its result or error later, so the tests assert the busy state
 * first and then wait with the QTRY macros. A generation number on the model advances with loads,
 * cancels and dismissals, and the tests use it to prove that superseded inspections stay silent.
 * The last test drives the same path through the main window.
 */
#include "Orvik/Info/DatabaseInfoView.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/MainToolbar.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Info/DatabaseInfoModel.h"
#include "Orvik/Workspace/Workspace.h"
#include "Support/PatientDatabase.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

using namespace orvik;

namespace {

// A WAL database with two declared tables (one with a foreign key and a UNIQUE column), an
// explicit index, a view, a trigger and an FTS5 table with its five shadow tables.
const char* const walScript =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE people(id INTEGER PRIMARY KEY, email TEXT UNIQUE, name TEXT);"
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, person INTEGER REFERENCES people(id), total REAL);"
    "CREATE INDEX orders_person ON orders(person);"
    "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;"
    "CREATE TRIGGER orders_touch AFTER INSERT ON orders BEGIN SELECT 1; END;"
    "CREATE VIRTUAL TABLE notes USING fts5(body);"
    "INSERT INTO people(email, name) VALUES ('a@example.com', 'Ada'), ('b@example.com', 'Bruno');"
    "INSERT INTO orders(person, total) VALUES (1, 250.0), (2, 12.5);";

// Compared as a whole with the view's notes, so a wording change in the view has to be repeated
// here.
const QString declarationsNote =
    QStringLiteral("Includes FTS shadow tables and automatic indexes. Foreign keys and FTS describe declarations, not "
                   "integrity or extension availability. File sizes may change while another app writes.");
// Expected after declarationsNote, and only when inspectionComplete is false.
const QString incompleteNote =
    QStringLiteral("Capability inspection reached its schema limit; detected features may be incomplete.");
const QString reading = QStringLiteral("Reading database information\u2026");

// mkpath also succeeds when the folder already exists, so each caller can ask without checking. If
// it cannot be created, the caller's QVERIFY on save() reports it.
QString screenshotPath(const QString& name) {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

// Asks the SQLite library itself, so the expected text follows whatever version the test runs with
// instead of a fixed number. Gives an empty string when the query returns no row.
QString sqliteVersion(const QString& path) {
    auto connection = SQLiteConnection::open(path, SQLiteConnection::Options());
    SQLiteStatement statement = connection->prepare(QByteArrayLiteral("SELECT sqlite_version()"));
    return statement.step() ? statement.value(0, true).display() : QString();
}

// A complete, hand-made result for the row tests. The three file sizes take one FileObservation
// state each: present, missing and unavailable. ftsModules is left unset, which together with
// inspectionComplete reads as "None".
DatabaseInfo sampleInfo() {
    DatabaseInfo info;
    info.sqliteVersion = QStringLiteral("3.40.1");
    info.journalMode = QStringLiteral("DELETE");
    info.pageSize = 4096;
    info.tables = 3;
    info.databaseSize = FileObservation::present(8192);
    info.walSize = FileObservation::missing();
    info.shmSize = FileObservation::unavailable();
    info.capabilities.hasForeignKeys = false;
    info.capabilities.inspectionComplete = true;
    return info;
}

} // namespace

// Qt Test runs the private slots on one instance, so the temporary directory and the counter are
// shared by the tests, while each test builds its own database, workspace and model.
class DatabaseInfoTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    // Incremented before use, so the first file is shop-1.sqlite, the next shop-2.sqlite. A test
    // therefore does not meet tables or WAL files left by an earlier one.
    int databases_ = 0;

    QString makeDatabase(const char* script) {
        const QString path = dir_.filePath(QStringLiteral("shop-%1.sqlite").arg(++databases_));
        // QVERIFY expands to a plain return on failure, which does not compile in a function
        // returning QString. The lambda gives it a void scope; a failure is still recorded, but
        // only the lambda is left and the path is returned regardless.
        [&] { QVERIFY(test::runScript(path, script)); }();
        return path;
    }

    // Another program's writable connection, kept open so the WAL companions stay on disk; it
    // waits for the window's lock as such a program would.
    static std::shared_ptr<SQLiteConnection> keepWriting(const QString& path) {
        // The caller must hold the returned pointer for as long as it needs the companions: SQLite
        // normally checkpoints and deletes the -wal and -shm files when the last connection
        // closes.
        auto connection = test::openPatiently(path, true);
        const test::PatientAnswer written = test::runPatiently(
            connection, path, QByteArrayLiteral("INSERT INTO orders(person, total) VALUES (1, 3.0)"));
        // Wrapped in a lambda for the same reason as in makeDatabase: this function returns a
        // value.
        [&] { QVERIFY2(written.ok(), qPrintable(written.failure)); }();
        return connection;
    }

    static void openWorkspace(Workspace& workspace, const QString& path) {
        workspace.open(path);
        // Opening finishes through the event loop, so both the session and the object list are
        // awaited; the tests pass the session to load() straight afterwards.
        QTRY_VERIFY(workspace.session() && !workspace.objects().isEmpty());
    }

private Q_SLOTS:
    void showsTheFactsOfAWalDatabaseAndFollowsTheLock() {
        const QString path = makeDatabase(walScript);
        const auto writer = keepWriting(path);
        QVERIFY(QFileInfo::exists(path + QStringLiteral("-wal")));
        Workspace workspace(test::windowServices());
        openWorkspace(workspace, path);
        DatabaseInfoModel& model = workspace.databaseInfo();
        DatabaseInfoView view(workspace.database(), model);
        view.show();
        // Before the first load the view is idle: no status text and no rows.
        QCOMPARE(view.statusText(), QString());
        QVERIFY(view.rowLabels().isEmpty());

        model.load(workspace.session());
        // These checks must come before the first QTRY macro, which spins the event loop and may
        // let the result arrive.
        QVERIFY(model.busy());
        QCOMPARE(view.statusText(), reading);
        QVERIFY(!view.refreshButton()->isEnabled());
        QVERIFY(view.grab().save(screenshotPath(QStringLiteral("database-info-reading.png"))));
        QTRY_VERIFY(model.info());
        QVERIFY(!model.busy());
        QVERIFY(view.refreshButton()->isEnabled());
        QCOMPARE(view.statusText(), QString());

        // Compares the whole list, so a row that is added, removed or moved fails here.
        QCOMPARE(view.rowLabels(),
                 QStringList({QStringLiteral("Size"), QStringLiteral("SQLite runtime"), QStringLiteral("Journal mode"),
                              QStringLiteral("Page size"), QStringLiteral("Tables"), QStringLiteral("Views"),
                              QStringLiteral("Indexes"), QStringLiteral("Triggers"), QStringLiteral("WAL size"),
                              QStringLiteral("SHM size"), QStringLiteral("Declared foreign keys"),
                              QStringLiteral("Declared FTS"), QStringLiteral("Editing")}));
        const DatabaseInfo& info = *model.info();
        QCOMPARE(view.value(QStringLiteral("Journal mode")), QStringLiteral("WAL"));
        QCOMPARE(view.value(QStringLiteral("SQLite runtime")), sqliteVersion(path));
        QCOMPARE(view.value(QStringLiteral("Page size")), QStringLiteral("4096 bytes"));
        QCOMPARE(view.value(QStringLiteral("Tables")), QStringLiteral("8")); // 2 + notes and its 5 shadow tables
        QCOMPARE(view.value(QStringLiteral("Views")), QStringLiteral("1"));
        QCOMPARE(view.value(QStringLiteral("Indexes")), QStringLiteral("2")); // with the UNIQUE one
        QCOMPARE(view.value(QStringLiteral("Triggers")), QStringLiteral("1"));
        QCOMPARE(info.walSize.kind, FileObservation::Kind::present);
        QCOMPARE(info.shmSize.kind, FileObservation::Kind::present);
        // The exact sizes of the database and WAL files depend on what SQLite wrote, so these rows
        // are compared with the formatted observation rather than with fixed text.
        QCOMPARE(view.value(QStringLiteral("Size")), DatabaseInfoView::fileSizeText(info.databaseSize));
        QCOMPARE(view.value(QStringLiteral("WAL size")), DatabaseInfoView::fileSizeText(info.walSize));
        QVERIFY(view.value(QStringLiteral("WAL size")).endsWith(QStringLiteral("kB")));
        // Sizes use decimal units: 32768 / 1000 = 32.768, rounded to 33 kB.
        QCOMPARE(view.value(QStringLiteral("SHM size")), QStringLiteral("33 kB")); // 32768 bytes
        QCOMPARE(view.value(QStringLiteral("Declared foreign keys")), QStringLiteral("Yes"));
        QCOMPARE(view.value(QStringLiteral("Declared FTS")), QStringLiteral("FTS5"));
        QCOMPARE(view.value(QStringLiteral("Editing")), QStringLiteral("Locked \u2014 read only"));
        QCOMPARE(view.notes(), QStringList{declarationsNote});

        // Only the "Editing" row follows the window while the sheet is open.
        workspace.toggleLock();
        // Unlocking may complete after toggleLock() returns, hence the wait. The journal mode
        // checked below shows that the inspected rows survive the change.
        QTRY_COMPARE(view.value(QStringLiteral("Editing")), QStringLiteral("Enabled"));
        QVERIFY(workspace.unlocked());
        QCOMPARE(view.value(QStringLiteral("Journal mode")), QStringLiteral("WAL"));

        QVERIFY(view.grab().save(screenshotPath(QStringLiteral("database-info.png"))));
    }

    // Qt Test pairs this with the slot of the same name without "_data" and runs that slot once
    // per row. Values must be streamed in the order of the columns above.
    void rowsReadTheResultAsDesigned_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("incomplete");
        QTest::addColumn<int>("variant");
        // variant 0: sampleInfo(); 1: foreign keys unknown, no FTS, inspection incomplete;
        // 2: several FTS modules, foreign keys declared.
        QTest::newRow("size present") << "Size" << "8 kB" << false << 0;
        QTest::newRow("wal missing") << "WAL size" << "Not present" << false << 0;
        QTest::newRow("shm unavailable") << "SHM size" << "Unavailable" << false << 0;
        QTest::newRow("no foreign keys") << "Declared foreign keys" << "No" << false << 0;
        QTest::newRow("no fts, complete") << "Declared FTS" << "None" << false << 0;
        QTest::newRow("journal verbatim") << "Journal mode" << "DELETE" << false << 0;
        // An unset optional differs from false: false reads "No", unset reads "Unknown".
        QTest::newRow("foreign keys unknown") << "Declared foreign keys" << "Unknown" << true << 1;
        // The same empty module list as in "no fts, complete"; only inspectionComplete turns
        // "None" into "Unknown", since a partial search cannot rule FTS out.
        QTest::newRow("no fts, incomplete") << "Declared FTS" << "Unknown" << true << 1;
        QTest::newRow("fts list") << "Declared FTS" << "FTS3, FTS5" << false << 2;
        QTest::newRow("foreign keys") << "Declared foreign keys" << "Yes" << false << 2;
    }

    void rowsReadTheResultAsDesigned() {
        QFETCH(QString, label);
        QFETCH(QString, expected);
        QFETCH(bool, incomplete);
        QFETCH(int, variant);
        // Each row starts from a fresh sample, so a variant changes only the fields it sets.
        DatabaseInfo info = sampleInfo();
        if (variant == 1) {
            info.capabilities.hasForeignKeys = std::nullopt;
            info.capabilities.inspectionComplete = false;
        } else if (variant == 2) {
            info.capabilities.hasForeignKeys = true;
            info.capabilities.ftsModules = QStringList{QStringLiteral("FTS3"), QStringLiteral("FTS5")};
        }
        Workspace workspace(test::windowServices());
        DatabaseInfoModel model;
        DatabaseInfoView view(workspace.database(), model);
        // Set after the view exists, so the view has to pick up the change; no inspection runs
        // here.
        model.setInfo(info);
        QCOMPARE(view.value(label), expected);
        QCOMPARE(view.notes(), incomplete ? QStringList({declarationsNote, incompleteNote}) : QStringList{declarationsNote});
        // An error hides the result; being busy hides both.
        model.setError(QStringLiteral("disk I/O error"));
        QCOMPARE(view.value(label), QString());
        QCOMPARE(view.statusText(), QStringLiteral("disk I/O error"));
        model.setBusy(true);
        QCOMPARE(view.statusText(), reading);
    }

    void fileSizesReadLikeAFileManager() {
        QCOMPARE(DatabaseInfoView::fileSizeText(FileObservation::present(0)), QStringLiteral("0 bytes"));
        QCOMPARE(DatabaseInfoView::fileSizeText(FileObservation::present(512)), QStringLiteral("512 bytes"));
        QCOMPARE(DatabaseInfoView::fileSizeText(FileObservation::present(4096)), QStringLiteral("4 kB"));
        // Rounding to whole kB would give 1000 kB, so the value moves up to the next unit.
        QCOMPARE(DatabaseInfoView::fileSizeText(FileObservation::present(999'999)), QStringLiteral("1 MB"));
        QCOMPARE(DatabaseInfoView::fileSizeText(FileObservation::present(1'536'000)), QStringLiteral("1.5 MB"));
        // Precision grows with the unit: 1,536,000 bytes keep one decimal as MB, while
        // 2,345,678,901 bytes keep two as GB.
        QCOMPARE(DatabaseInfoView::fileSizeText(FileObservation::present(2'345'678'901)), QStringLiteral("2.35 GB"));
    }

    void aFailedInspectionShowsItsMessageAndRefreshStartsAgain() {
        const QString path = makeDatabase(walScript);
        Workspace workspace(test::windowServices());
        openWorkspace(workspace, path);
        // A second session on the same file, closed before use so that its inspection must fail.
        // The workspace's own session stays open, which lets the refresh further down succeed.
        auto closed = std::make_shared<DatabaseSession>(path);
        closed->close().waitForFinished();
        DatabaseInfoModel& model = workspace.databaseInfo();
        DatabaseInfoView view(workspace.database(), model);
        model.load(closed);
        QTRY_VERIFY(model.error());
        QVERIFY(!model.busy());
        QVERIFY(!model.info());
        QCOMPARE(view.statusText(), QStringLiteral("This database session is closed."));
        QVERIFY(view.rowLabels().isEmpty());
        QVERIFY(view.notes().isEmpty());
        QVERIFY(view.grab().save(screenshotPath(QStringLiteral("database-info-error.png"))));

        // "Refresh" inspects the workspace's own session.
        QVERIFY(view.refreshButton()->isEnabled());
        view.refreshButton()->click();
        QVERIFY(model.busy());
        QVERIFY(!model.error());
        QTRY_VERIFY(model.info());
        QCOMPARE(view.value(QStringLiteral("Journal mode")), QStringLiteral("WAL"));
    }

    void aReplacedOrCancelledInspectionPublishesNothing() {
        const QString path = makeDatabase(walScript);
        auto session = std::make_shared<DatabaseSession>(path);
        DatabaseInfoModel model;
        int results = 0;
        // The signal also fires for changes that leave no result, so only those with one are
        // counted.
        connect(&model, &DatabaseInfoModel::infoChanged, &model, [&] { results += model.info() ? 1 : 0; });
        const std::int64_t start = model.generation();

        model.load(session);
        model.load(session); // replaces the first
        QCOMPARE(model.generation(), start + 2);
        QVERIFY(model.busy());
        QTRY_VERIFY(model.info());
        // Inspections of a session run in turn, so the first had already ended when the second's
        // result arrived. Had it been published too, the count would be 2.
        QCOMPARE(results, 1);

        // A cancel wipes the result and returns to idle; what was running then stays silent. The
        // session's inspections run one at a time, so the next result is the barrier.
        model.load(session);
        model.cancel();
        // Two loads, a third load and the cancel each advance the number by one: start + 4.
        QCOMPARE(model.generation(), start + 4);
        QVERIFY(!model.busy());
        QVERIFY(!model.info());
        QVERIFY(!model.error());
        model.load(session);
        QTRY_VERIFY(model.info());
        QCOMPARE(results, 2);
        QVERIFY(!model.error());
    }

    void theWindowShowsTheSheetAndDoneEscapeAndReturnDismissIt() {
        const QString path = makeDatabase(walScript);
        const auto writer = keepWriting(path);
        Workspace workspace(test::windowServices());
        WorkspaceView window(workspace);
        window.resize(1000, 700);
        window.show();
        openWorkspace(workspace, path);
        DatabaseInfoModel& model = workspace.databaseInfo();

        // Triggers the toolbar action and returns the sheet, or null unless the model is flagged
        // as shown and exactly one sheet of the right type is up.
        const auto present = [&]() -> DatabaseInfoView* {
            window.toolbar()->databaseInfoAction()->trigger();
            if (!workspace.databaseInfo().shown() || window.presentedSheets().size() != 1)
                return nullptr;
            return qobject_cast<DatabaseInfoView*>(window.presentedSheets().at(0));
        };
        // Dismissal has to clear both sides: the window's sheet and the model's flag, activity,
        // result and error.
        const auto dismissed = [&] {
            return !workspace.databaseInfo().shown() && window.presentedSheets().isEmpty() && !model.busy() &&
                   !model.info() && !model.error();
        };

        // Each showing starts afresh: "Reading…" first, never an old result.
        using Dismiss = std::function<void(DatabaseInfoView*)>;
        const QList<Dismiss> ways{
            [](DatabaseInfoView* sheet) { sheet->doneButton()->click(); },
            [](DatabaseInfoView* sheet) { QTest::keyClick(sheet, Qt::Key_Escape); },
            [](DatabaseInfoView* sheet) { QTest::keyClick(sheet, Qt::Key_Return); },
            [](DatabaseInfoView* sheet) { sheet->close(); },
        };
        for (const Dismiss& dismiss : ways) {
            DatabaseInfoView* sheet = present();
            QVERIFY(sheet);
            QVERIFY(sheet->isVisible());
            QCOMPARE(sheet->windowTitle(), QStringLiteral("Database Info"));
            QCOMPARE(sheet->statusText(), reading);
            QTRY_COMPARE(sheet->value(QStringLiteral("Journal mode")), QStringLiteral("WAL"));
            // Read while the model is idle with a result, so the later comparison shows that
            // dismissal advances the number even with nothing running.
            const std::int64_t generation = model.generation();
            dismiss(sheet);
            QVERIFY(dismissed());
            QVERIFY(model.generation() > generation);
        }

        // Dismissing during an inspection interrupts it, and nothing arrives afterwards.
        DatabaseInfoView* sheet = present();
        QVERIFY(sheet);
        // No waiting between present() and the click, so the inspection is still under way when
        // Done is pressed.
        QVERIFY(model.busy());
        sheet->doneButton()->click();
        QVERIFY(dismissed());
        sheet = present();
        QVERIFY(sheet);
        QCOMPARE(sheet->statusText(), reading);
        QTRY_VERIFY(model.info());
        QCOMPARE(sheet->value(QStringLiteral("Journal mode")), QStringLiteral("WAL"));

        // The workspace clearing the flag closes the sheet and wipes the result too.
        workspace.databaseInfo().setShown(false);
        QVERIFY(dismissed());
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included after it
// for the slots and meta-object to be compiled in.
ORVIK_QTEST_MAIN(DatabaseInfoTest)
#include "tst_databaseinfo.moc"
