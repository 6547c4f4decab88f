// The plugin edit history sheet in a real window: a recovery snapshot opens read-only in a tab of
// its own beside the window's tab.
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Plugins/History/HistoryView.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Shell/AppDelegate.h"
#include "Orvik/Shell/DatabaseFrame.h"
#include "Orvik/Shell/ProcessServices.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/PluginRunSupport.h"

#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace orvik;
using namespace orvik::test;

// The one test runs in two phases over a single SQLite file. A manager and import model built by
// hand first bring in two rows, which leaves a history entry with a snapshot behind. An
// application delegate then opens the same file, and its history sheet has to find that entry and
// open the snapshot.
class PluginHistoryRecoveryTest : public QObject {
    Q_OBJECT

private:
    // A member rather than a local, so that cleanup() can still close the windows when a failed
    // check returns early from the test.
    std::unique_ptr<AppDelegate> delegate_;

private Q_SLOTS:
    void cleanup() {
        if (!delegate_)
            return;
        // The window list is asked for afresh in the second round, so a window still listed after
        // the first gets another close request.
        for (int round = 0; round < 2; ++round)
            for (OrvikWindow* window : delegate_->windows())
                window->performClose();
        // Closing goes on after performClose() returns. The wait runs the event loop until no
        // window is closing, and only then is the delegate destroyed.
        QTRY_COMPARE(delegate_->closingCount(), 0);
        delegate_.reset();
    }

    void aRecoverySnapshotOpensInANewReadOnlyTab() {
        QTemporaryDir files;
        const QString path = files.filePath(QStringLiteral("stock.sqlite"));
        QVERIFY(runScript(path, "CREATE TABLE t(name TEXT, qty INTEGER);"));
        const QString input = files.filePath(QStringLiteral("rows.csv"));
        writeFile(input, "name,qty\napple,3\npear,5\n");

        // Two rows imported through a plugin's native CSV importer, run by the real runner, by a
        // manager that keeps its edit history where the window's own manager reads it.
        {
            const QString id = QStringLiteral("com.example.csv-import");
            writeFile(files.filePath(QStringLiteral("user/csv-import.orvik-plugin/manifest.json")),
                      ManagerRoots::manifest(id, QStringLiteral("CSV Import"),
                                             {QStringLiteral("file.readSelected"), QStringLiteral("database.write")}));
            // The script declares no commands and one importer. Its id 'csv' is the name the
            // import model opens below.
            writeFile(files.filePath(QStringLiteral("user/csv-import.orvik-plugin/main.js")),
                      "function main(request) {\n"
                      "    return { commands: [], importers: [{ id: 'csv', title: 'CSV', nativeFormat: 'csv' }] };\n"
                      "}\n");
            const auto manager = std::make_shared<PluginManager>(
                files.filePath(QStringLiteral("bundled")), files.filePath(QStringLiteral("user")),
                ensureDataFolder() + QStringLiteral("/plugin-approvals.json"),
                patientRunner(),
                managerServices(files.path()));
            // Discovery has to finish before the plugin can be enabled by id. It reads the folder
            // written above, so the manifest and script must already be there.
            finishedResult(manager->discover());
            const std::optional<InstalledPlugin> enabled =
                ManagerRoots::row(finishedResult(manager->setEnabled(id, true, true)), id);
            QVERIFY(enabled && enabled->enabled);
            const auto database = std::make_shared<PluginDatabase>(path);
            finishedResult(database->prepare());
            // The commit below inserts into table t, so writing is switched on before the import
            // model gets the database.
            database->writePolicy()->update(true);
            PluginImportModel import(manager, ProcessServices::snapshots());
            import.open(id, QStringLiteral("csv"), QStringLiteral("t"), database, QStringLiteral("csv"));
            import.load(input);
            // Loading goes on in the background. When it ends without a preview, the next check
            // prints the model's error.
            QTRY_VERIFY(!import.busy());
            QVERIFY2(import.preview(), qPrintable(import.error().value_or(QString())));
            import.commit();
            QTRY_VERIFY(!import.busy());
            // The heading line "name,qty" is not a row: of the three lines in the file, apple and
            // pear are counted.
            QCOMPARE(import.status(), QStringLiteral("Imported 2 rows."));
            import.close();
            // The model, the database and the manager all go at the end of this block, so pending
            // work has to finish first.
            QTRY_VERIFY(import.pendingWork().isFinished());
        }

        delegate_ = std::make_unique<AppDelegate>();
        delegate_->reportOpenError = [](const QString& failed, const std::exception_ptr& error, OrvikWindow*) {
            qWarning("open failed: %s: %s", qPrintable(failed), qPrintable(AppDelegate::describe(error)));
        };
        // An empty choice stands for the file dialog and the quit handler does nothing, so neither
        // can interrupt the test.
        delegate_->chooseFiles = [] { return QStringList(); };
        delegate_->quitApplication = [] {};
        // The list is laid out like a command line: the program's name first, then the file to
        // open.
        delegate_->applicationDidFinishLaunching({QStringLiteral("orvik"), path});
        QCOMPARE(delegate_->windows().size(), 1);
        OrvikWindow* window = delegate_->windows().first();
        auto* view = qobject_cast<WorkspaceView*>(window->content());
        Workspace* workspace = delegate_->model(window);
        QVERIFY(view && workspace);
        QTRY_VERIFY(workspace->session() && workspace->schema());

        workspace->showPluginHistory();
        QCOMPARE(view->presentedSheets().size(), 1);
        auto* sheet = qobject_cast<PluginHistoryView*>(view->presentedSheets().front());
        QVERIFY(sheet);
        PluginHistoryModel& history = workspace->pluginHistory();
        QTRY_VERIFY(!history.busy());
        QVERIFY2(!history.error(), qPrintable(history.error().value_or(QString())));
        // The sheet must list the one import made above and nothing else.
        QCOMPARE(sheet->list()->count(), 1);
        QVERIFY(history.entries().first().snapshot);
        // The id is copied before the click, because opening the snapshot also dismisses the
        // sheet.
        const QUuid recovery = history.entries().first().snapshot->id;
        sheet->list()->setCurrentRow(0);
        QVERIFY(sheet->openButton()->isVisible());
        QTest::mouseClick(sheet->openButton(), Qt::LeftButton);

        // A second tab holds the snapshot taken before the rows arrived; the sheet is gone and the
        // window's own tab still shows the file itself.
        QTRY_COMPARE(delegate_->modelCount(), 2);
        QTRY_VERIFY(view->presentedSheets().isEmpty());
        QVERIFY(!workspace->pluginHistory().shown());
        Workspace* tab = delegate_->currentModel();
        QVERIFY(tab && tab != workspace);
        QTRY_VERIFY(tab->session() && tab->schema());
        QVERIFY(tab->readOnlySnapshot());
        // Matching ids show that the tab holds the very snapshot named by the history entry, not
        // just some read-only copy.
        QCOMPARE(tab->snapshotLease()->snapshot().id, recovery);
        QCOMPARE(valueOf(tab->snapshotLease()->databasePath(), "SELECT count(*) FROM t"), QStringLiteral("0"));
        QVERIFY(!workspace->readOnlySnapshot());
        QCOMPARE(valueOf(path, "SELECT count(*) FROM t"), QStringLiteral("2"));
        // The delegate counts the new tab as a window of its own, hence two.
        QCOMPARE(delegate_->windows().size(), 2);
    }
};

ORVIK_QTEST_MAIN(PluginHistoryRecoveryTest)
#include "tst_pluginhistoryrecovery.moc"
