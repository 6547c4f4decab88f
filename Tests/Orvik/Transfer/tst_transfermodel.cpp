/*
 * Drives exports and imports through the transfer model on a real SQLite file and checks status
 * texts, the busy flag, the window's write state and the rows on disk. init() writes the database,
 * open() puts a workspace over it with a table selected, and unlock() comes before an import that
 * is meant to run. Transfers finish asynchronously, so tests start one, check what must hold at
 * once, then poll until busy() is false before judging the outcome. Some tests set busy and status
 * by hand to reach a state without a running transfer.
 */
#include "Orvik/Transfer/TransferModel.h"

#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Transfer/TransferStatus.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

using namespace orvik;

namespace {

// 1,200 orders, a small table and a view.
const char* const ordersScript =
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT, total REAL);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)"
    " INSERT INTO orders SELECT i, 'customer ' || i, i * 1.5 FROM n;"
    "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT);"
    "INSERT INTO people VALUES (1, 'Alice'), (2, 'Bob');"
    "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;";

// Queries the database by path instead of asking the workspace, so the count does not depend on
// what the window has loaded.
std::int64_t countOf(const QString& path, const QByteArray& sql) { return test::readValue(path, sql).integerValue(); }

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Looks at the workspace's own object list, which is refreshed some time after an import; poll it
// rather than checking once.
bool listed(const Workspace& workspace, const QString& name) {
    const QList<DatabaseObject>& objects = workspace.objects();
    return std::any_of(objects.cbegin(), objects.cend(), [&](const DatabaseObject& object) { return object.name == name; });
}

} // namespace

class TransferModelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
    std::unique_ptr<Workspace> workspace_;

    // A window over a fresh copy of the orders database with `table` selected.
    Workspace& open(const QString& table = QStringLiteral("orders"), std::shared_ptr<SnapshotLease> lease = {}) {
        // Without a lease this is an ordinary window; passing one makes it a snapshot tab.
        workspace_ = std::make_unique<Workspace>(test::windowServices(), std::move(lease));
        workspace_->open(path_);
        // The lambdas keep the plain return inside QTRY_VERIFY out of this function, which returns
        // a reference.
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty()); }();
        workspace_->select(table);
        [&] { QTRY_VERIFY(workspace_->schema() && !workspace_->busy()); }();
        return *workspace_;
    }

    // toggleLock() flips the state, so call this once on a locked window; a second call would lock
    // it again. The pending write has to end before the lock state is final.
    static void unlock(Workspace& workspace) {
        workspace.toggleLock();
        QTRY_VERIFY(!workspace.writing());
        QVERIFY(workspace.unlocked());
    }

private Q_SLOTS:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        path_ = dir_->filePath(QStringLiteral("orders.sqlite"));
        QVERIFY(test::runScript(path_, ordersScript));
    }

    // Waits for the close to finish before destroying the workspace. The table test calls this
    // after each case too, and the null check lets the later automatic call pass.
    void cleanup() {
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
        }
        workspace_.reset();
    }

    void exportReportsProgressAndTheRowCount() {
        Workspace& workspace = open();
        TransferModel& transfer = workspace.transfer();
        const QString destination = dir_->filePath(QStringLiteral("orders.json"));
        QString proposed;
        // Stands in for the save panel: it is given the proposed file name and returns the chosen
        // path, or nullopt when the user cancels.
        transfer.chooseDestination = [&](const QString& name) -> std::optional<QString> {
            proposed = name;
            return destination;
        };
        QStringList statuses;
        connect(&transfer, &TransferModel::statusChanged, this, [&] { statuses.append(transfer.status()); });

        transfer.exportRows(ExportFormat::json, true);
        QCOMPARE(proposed, QStringLiteral("orders.json"));
        // busy() must be true as soon as exportRows() returns; otherwise the wait below could pass
        // before the export had begun.
        QVERIFY(transfer.busy());
        QTRY_VERIFY(!transfer.busy());
        QVERIFY2(!workspace.error(), qPrintable(workspace.error().value_or(QString())));
        // The final count may also arrive as a progress report before the outcome replaces it.
        statuses.removeAll(QStringLiteral("Exported 1200 rows\u2026"));
        // Progress comes every 500 rows, so 1,200 rows give reports at 500 and 1,000. The removal
        // above matches only the text ending in an ellipsis, so the outcome line stays in the
        // list.
        QCOMPARE(statuses, (QStringList{QStringLiteral("Exporting\u2026"), QStringLiteral("Exported 500 rows\u2026"),
                                        QStringLiteral("Exported 1000 rows\u2026"),
                                        QStringLiteral("Exported 1200 rows")}));
        QVERIFY(QFile::exists(destination));
    }

    void cancelledExportStopsSilently() {
        Workspace& workspace = open();
        TransferModel& transfer = workspace.transfer();
        TransferStatus status(transfer);
        const QString destination = dir_->filePath(QStringLiteral("cancelled.csv"));
        transfer.chooseDestination = [&](const QString&) -> std::optional<QString> { return destination; };
        // The export waits at its first write until Cancel was pressed, then sees its cancellation.
        QSemaphore pressed;
        // The hook has to run off the test's thread: it blocks until the release below, which the
        // test reaches only after exportRows() has returned and Cancel was clicked.
        transfer.worker().setBeforeWriteForTesting([&](int) {
            pressed.acquire();
            CancellationToken::checkCurrent();
        });
        transfer.exportRows(ExportFormat::csv, true);
        QVERIFY(transfer.busy());
        QVERIFY(!status.cancelButton()->isHidden());
        QTest::mouseClick(status.cancelButton(), Qt::LeftButton);
        // Each write takes one permit, so the large number keeps further writes from blocking
        // should the hook run more than once.
        pressed.release(1000);
        QTRY_VERIFY(!transfer.busy());
        QCOMPARE(transfer.status(), QStringLiteral("Export stopped."));
        QVERIFY(!workspace.error()); // a cancellation is not reported
        // Cancelling before the first write must leave no file behind, not even an empty one.
        QVERIFY(!QFile::exists(destination));
        QVERIFY(status.cancelButton()->isHidden());
    }

    void cancelledSavePanelChangesNothing() {
        Workspace& workspace = open();
        TransferModel& transfer = workspace.transfer();
        // Serves as a marker: if a cancelled panel touched the status, this text would be gone
        // after the call.
        transfer.setStatus(QStringLiteral("Exported 3 rows"));
        // Only the object is filled in, as the proposed file name needs no more than its name.
        TableSchema viewSchema;
        viewSchema.object = DatabaseObject{QStringLiteral("big_orders"), QStringLiteral("view"), {}};
        const struct {
            ExportFormat format;
            std::optional<TableSchema> schema;
            const char* proposed;
        } cases[] = {
            {ExportFormat::csv, std::nullopt, "orders.csv"},
            {ExportFormat::json, std::nullopt, "orders.json"},
            {ExportFormat::sql, std::nullopt, "orders.sql"},
            // The sidebar names its own object.
            {ExportFormat::csv, viewSchema, "big_orders.csv"},
        };
        for (const auto& entry : cases) {
            QString proposed;
            transfer.chooseDestination = [&](const QString& name) -> std::optional<QString> {
                proposed = name;
                return std::nullopt;
            };
            // With no schema given, the name comes from the selected table, orders, and the
            // extension from the format. A given schema wins over the selection, hence
            // big_orders.csv while orders is still selected.
            transfer.exportRows(entry.format, true, std::nullopt, entry.schema);
            QCOMPARE(proposed, QString::fromUtf8(entry.proposed));
            QVERIFY(!transfer.busy());
            QCOMPARE(transfer.status(), QStringLiteral("Exported 3 rows"));
        }
    }

    void exportDoesNothingWhileBusyOrWithoutATable() {
        Workspace& workspace = open();
        TransferModel& transfer = workspace.transfer();
        int asked = 0;
        transfer.chooseDestination = [&](const QString&) -> std::optional<QString> {
            ++asked;
            return dir_->filePath(QStringLiteral("never.csv"));
        };
        // Sets the flag alone, with no transfer behind it, so the refusal can only come from the
        // busy check.
        transfer.setBusy(true);
        transfer.exportRows(ExportFormat::csv, true);
        QCOMPARE(asked, 0);
        QVERIFY(transfer.status().isEmpty());
        transfer.setBusy(false);

        Workspace unopened(test::windowServices());
        // Sharing the callback lets the one counter cover both workspaces; had either of them
        // opened the panel, asked would no longer be 0.
        unopened.transfer().chooseDestination = transfer.chooseDestination;
        unopened.transfer().exportRows(ExportFormat::csv, true);
        QCOMPARE(asked, 0);
        QVERIFY(!unopened.transfer().busy());
    }

    // Every case must leave the window untouched: no task, no status, no rows.
    void importDoesNothingWhenTheWindowMayNotWrite() {
        const QString source = dir_->filePath(QStringLiteral("people.csv"));
        writeFile(source, "id,name\n3,Carla\n");
        // One value for each reason to refuse an import. The locked case needs no preparation,
        // because a window starts out locked.
        enum class Setup { locked, snapshot, writing, busy };
        const struct {
            const char* name;
            Setup setup;
        } cases[] = {{"locked window", Setup::locked},
                     {"snapshot tab", Setup::snapshot},
                     {"another write runs", Setup::writing},
                     {"a transfer runs", Setup::busy}};
        for (const auto& entry : cases) {
            Workspace& workspace =
                entry.setup == Setup::snapshot
                    ? open(QStringLiteral("people"),
                           std::make_shared<SnapshotLease>(Snapshot(), path_, FileLock::adopt(-1, true)))
                    : open(QStringLiteral("people"));
            TransferModel& transfer = workspace.transfer();
            // Takes a ticket only in the writing case, yet is released in all four, so release()
            // has to accept an empty ticket.
            WriteTicket other;
            // These two cases are unlocked first; otherwise the lock would refuse the import and
            // hide the condition under test.
            if (entry.setup == Setup::writing || entry.setup == Setup::busy)
                unlock(workspace);
            if (entry.setup == Setup::writing)
                other = workspace.gate().take();
            if (entry.setup == Setup::busy)
                transfer.setBusy(true);
            transfer.importCSV(source, QStringLiteral("people"), false, CSVOptions());
            QVERIFY2(transfer.status().isEmpty(), entry.name);
            QVERIFY2(!transfer.task.isRunning(), entry.name);
            // The flag must be just as the setup left it: true where the test set it, false in the
            // other three cases.
            QVERIFY2(transfer.busy() == (entry.setup == Setup::busy), entry.name);
            other.release();
            transfer.setBusy(false);
            // With the test's own ticket given back, a write still held here would have been taken
            // by the refused import.
            QVERIFY2(!workspace.writing(), entry.name);
            // Delivers whatever is still queued, so that work started by mistake gets a chance to
            // show before the rows are counted.
            QVERIFY2(orvik::test::handlePostedEvents(), entry.name);
            // The script inserts two people; importing Carla would make it three.
            QVERIFY2(countOf(path_, "SELECT count(*) FROM people") == 2, entry.name);
            cleanup();
        }
    }

    void successfulImportAnnouncesTheTableAndRefreshes() {
        const PluginAutomationRule onStock =
            test::automationRule(PluginAutomationTrigger::imported, QStringLiteral("stock"));
        // Stored before the window opens, so that the workspace finds the rule when it loads its
        // automations.
        test::storeAutomationRules(path_, {onStock});
        Workspace& workspace = open(QStringLiteral("people"));
        // An import that ended before the rules were loaded might find none to trigger.
        QTRY_VERIFY(!workspace.automation().loading());
        unlock(workspace);
        TransferModel& transfer = workspace.transfer();
        const QString source = dir_->filePath(QStringLiteral("new.csv"));
        writeFile(source, "sku,count\nA-1,3\nB-2,5\nC-3,8\n");

        // The true asks for a new table called stock. The header line names its columns and is not
        // counted, which leaves three rows.
        transfer.importCSV(source, QStringLiteral("stock"), true, CSVOptions());
        QVERIFY(transfer.busy());
        QVERIFY(workspace.writing()); // the import holds the window's write until it ends
        QCOMPARE(transfer.status(), QStringLiteral("Importing\u2026"));
        QTRY_VERIFY(!transfer.busy());
        QVERIFY2(!workspace.error(), qPrintable(workspace.error().value_or(QString())));
        QCOMPARE(transfer.status(), QStringLiteral("Imported 3 rows"));
        QVERIFY(!workspace.writing());
        // The rule is bound to stock, so exactly its id must be waiting in the inbox once that
        // table has been imported.
        QCOMPARE(workspace.automation().inbox().pending, QList<QUuid>{onStock.id});
        QTRY_VERIFY(listed(workspace, QStringLiteral("stock")));
        QCOMPARE(countOf(path_, "SELECT count(*) FROM stock"), 3);
    }

    void importIntoATableWithTriggersNamesItsRecoveryCopy() {
        // The trigger is added before the window opens, so the schema it loads already includes
        // it.
        QVERIFY(test::runScript(path_, "CREATE TABLE audit(note TEXT);"
                                       "CREATE TRIGGER people_audit AFTER INSERT ON people"
                                       " BEGIN INSERT INTO audit VALUES (new.name); END;"));
        Workspace& workspace = open(QStringLiteral("people"));
        unlock(workspace);
        TransferModel& transfer = workspace.transfer();
        const QString source = dir_->filePath(QStringLiteral("more.csv"));
        writeFile(source, "id,name\n3,Carla\n");
        transfer.importCSV(source, QStringLiteral("people"), false, CSVOptions());
        QTRY_VERIFY(!transfer.busy());
        QVERIFY2(!workspace.error(), qPrintable(workspace.error().value_or(QString())));
        QCOMPARE(transfer.status(), QStringLiteral("Imported 1 rows. Recovery copy is available in Snapshots."));
        // The trigger writes one audit row per inserted person, so a count of 1 shows that it
        // fired for the single imported row.
        QCOMPARE(countOf(path_, "SELECT count(*) FROM audit"), 1);
    }

    void failedImportIsReportedAndWritesNothing() {
        // Names no table, unlike the rule for stock above; even so, a failed import must leave
        // nothing pending.
        test::storeAutomationRules(path_, {test::automationRule(PluginAutomationTrigger::imported)});
        Workspace& workspace = open(QStringLiteral("people"));
        QTRY_VERIFY(!workspace.automation().loading());
        unlock(workspace);
        TransferModel& transfer = workspace.transfer();
        // The file was never written, so the import gets past the window's checks and fails on its
        // source.
        transfer.importCSV(dir_->filePath(QStringLiteral("missing.csv")), QStringLiteral("people"), false,
                           CSVOptions());
        QTRY_VERIFY(!transfer.busy());
        QCOMPARE(transfer.status(), QStringLiteral("Import stopped; no changes committed."));
        QVERIFY(workspace.error());
        // A failed import has to give back the window's write as well, or later writes would stay
        // blocked.
        QVERIFY(!workspace.writing());
        QVERIFY(workspace.automation().inbox().pending.isEmpty());
        QCOMPARE(countOf(path_, "SELECT count(*) FROM people"), 2);
    }

    void statusBarFollowsTheModelBelowTheModePicker() {
        open();
        WorkspaceView view(*workspace_);
        view.resize(1000, 640);
        view.show();
        // The visibility checks below mean something only once the window is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        TransferModel& transfer = workspace_->transfer();
        auto* status = view.findChild<TransferStatus*>();
        QVERIFY(status);
        QVERIFY(!status->isVisible());

        // Busy and status are set directly, which holds the bar in a chosen state without racing a
        // real export.
        transfer.setBusy(true);
        transfer.setStatus(QStringLiteral("Exported 500 rows\u2026"));
        QTRY_VERIFY(status->isVisible());
        QCOMPARE(status->statusLabel()->text(), QStringLiteral("Exported 500 rows\u2026"));
        QVERIFY(status->cancelButton()->isVisible());
        QWidget* modeRow = view.findChild<QWidget*>(QStringLiteral("modeRow"));
        QVERIFY(modeRow);
        // Both points are mapped into the window's coordinates: the top of the status bar must not
        // lie above the bottom edge of the mode row.
        QVERIFY(status->mapTo(&view, QPoint(0, 0)).y() >= modeRow->mapTo(&view, QPoint(0, modeRow->height())).y());
        test::saveScreenshot(&view, QStringLiteral("transfer-status.png"));

        // The outcome line stays; Cancel goes with the transfer.
        transfer.setStatus(QStringLiteral("Exported 1200 rows"));
        transfer.setBusy(false);
        QVERIFY(status->isVisible());
        QVERIFY(!status->cancelButton()->isVisible());
        // Idle with an empty status is the state that hides the bar; while text remains it stays
        // up, as checked just before.
        transfer.setStatus(QString());
        QVERIFY(!status->isVisible());
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included here for the
// Q_OBJECT code to be built.
ORVIK_QTEST_MAIN(TransferModelTest)
#include "tst_transfermodel.moc"
