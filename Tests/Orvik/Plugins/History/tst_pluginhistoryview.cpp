/*
 * Checks the history sheet as a user meets it: what its rows say, which details and warnings
 * follow the selection, and how it closes. One test takes the whole route, from a plugin on disk
 * through an import and its history entry to the opened recovery snapshot; another writes entries
 * directly to reach states an import does not leave behind. The model holds the page and the
 * selection while the sheet displays them, so tests change one side and look at the other. Model
 * loads are waited for through busy() before widgets are inspected.
 */
#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Plugins/History/HistoryView.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

using namespace orvik;
using namespace orvik::test;

namespace {

// The texts of the labels in a list row, top to bottom.
QStringList rowTexts(QListWidget& list, int row) {
    QStringList texts;
    // A row without a widget gives an empty list, so the callers' checks on size or text fail
    // instead of reading through a null pointer.
    if (QWidget* widget = list.itemWidget(list.item(row)))
        for (const QLabel* label : widget->findChildren<QLabel*>())
            texts.append(label->text());
    return texts;
}

} // namespace

class PluginHistoryViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Two rows imported through a plugin's native CSV importer, run by the real runner, are one
    // committed entry of the file's history, whose recovery snapshot (the table before the rows
    // arrived) opens read-only and closes the sheet.
    void listsAnImportAndOpensItsRecoverySnapshot() {
        SampleManager samples;
        const QString id = QStringLiteral("com.example.csv-import");
        const QString package = samples.userRoot() + QStringLiteral("/csv-import.orvik-plugin");
        writeFile(package + QStringLiteral("/manifest.json"),
                  ManagerRoots::manifest(id, QStringLiteral("CSV Import"),
                                         {QStringLiteral("file.readSelected"), QStringLiteral("database.write")}));
        // The script only declares an importer with a native format and holds no parsing code, so
        // the rows have to be read by the application's own CSV importer.
        writeFile(package + QStringLiteral("/main.js"),
                  "function main(request) {\n"
                  "    return { commands: [], importers: [{ id: 'csv', title: 'CSV', nativeFormat: 'csv' }] };\n"
                  "}\n");
        // The package files must be on disk before this call, which looks the plugin up by its id.
        const std::optional<InstalledPlugin> enabled = samples.enable(id);
        QVERIFY(enabled && enabled->enabled);
        const QString path = samples.folder().filePath(QStringLiteral("main.sqlite"));
        runSQL(path, "CREATE TABLE t(name TEXT, qty INTEGER);");
        const auto database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
        const QString input = samples.folder().filePath(QStringLiteral("rows.csv"));
        writeFile(input, "name,qty\napple,3\npear,5\n");

        // Points at the manager without owning it; samples is declared first in this test and
        // therefore outlives the models that use the pointer.
        const std::shared_ptr<PluginManager> manager(std::shared_ptr<PluginManager>(), &samples.manager());
        const auto snapshots = std::make_shared<SnapshotService>(samples.folder().filePath(QStringLiteral("snaps")));
        PluginImportModel import(manager, snapshots);
        import.open(id, QStringLiteral("csv"), QStringLiteral("t"), database, QStringLiteral("csv"));
        import.load(input);
        QTRY_VERIFY(!import.busy());
        // The commit below works on the loaded preview, so a failed load stops the test here and
        // prints the model's own error.
        QVERIFY2(import.preview(), qPrintable(import.error().value_or(QString())));
        import.commit();
        QTRY_VERIFY(!import.busy());
        QCOMPARE(import.status(), QStringLiteral("Imported 2 rows."));

        PluginHistoryModel history(manager);
        QWidget window;
        window.resize(900, 760);
        window.show();
        std::shared_ptr<SnapshotLease> opened;
        // The window owns the sheet as its parent. It is declared after the history model, so it
        // is destroyed first and takes the sheet along while the model still exists.
        auto* sheet = new PluginHistoryView(
            history, snapshots, [&opened](std::shared_ptr<SnapshotLease> lease) { opened = std::move(lease); }, &window);
        // The import was given the path as written, but the history is opened by the canonical
        // one. Where the temporary folder is reached through a link the two differ, and the entry
        // must still be found.
        history.open(QFileInfo(path).canonicalFilePath());
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QTRY_VERIFY(!history.busy());
        QVERIFY2(!history.error(), qPrintable(history.error().value_or(QString())));
        QListWidget* list = sheet->list();
        QCOMPARE(list->count(), 1);
        const QStringList texts = rowTexts(*list, 0);
        QCOMPARE(texts.size(), 3);
        // The operation names the table; it stands isolated.
        QCOMPARE(texts[0], isolatedPluginText(QStringLiteral("Streaming import: t")));
        // Only the end of this line is compared; what stands before the separator is left out of
        // the check.
        QVERIFY2(texts[1].endsWith(QStringLiteral(" · Committed")), qPrintable(texts[1]));
        QCOMPARE(texts[2], id);
        // One entry is far less than a page of 50, so nothing older can follow. This button stays
        // in place but disabled, whereas the open button is hidden until an entry with a snapshot
        // is selected.
        QVERIFY(!sheet->olderButton()->isEnabled());
        QVERIFY(!sheet->openButton()->isVisible());

        // Here the selection travels from the list to the model; the details test sets it on the
        // model instead.
        list->setCurrentRow(0);
        QCOMPARE(history.selected(), history.entries().first().id);
        QVERIFY(sheet->rowsLabel()->isVisible());
        QCOMPARE(sheet->rowsLabel()->text(), QStringLiteral("2 rows changed"));
        QVERIFY(!sheet->sourceWarning()->isVisible());
        QVERIFY(!sheet->outcomeWarning()->isVisible());
        QVERIFY(sheet->openButton()->isVisible());
        saveScreenshot(sheet, QStringLiteral("plugin-history-sheet.png"));

        sheet->openButton()->click();
        // The lease arrives later through the callback given to the sheet. By the time it is
        // there, the sheet must already be hidden.
        QTRY_VERIFY(opened);
        QVERIFY(!sheet->isVisible());
        // The copy taken before the write: read-only, without the imported rows.
        QVERIFY(!(QFileInfo(opened->databasePath()).permissions() &
                  (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther)));
        // The copy counts 0 rows and the live file 2, which shows that the snapshot was taken
        // before the import wrote and that opening it left the live file as it was.
        QCOMPARE(valueOf(opened->databasePath(), "SELECT count(*) FROM t"), QStringLiteral("0"));
        QCOMPARE(valueOf(path, "SELECT count(*) FROM t"), QStringLiteral("2"));
    }

    // The details follow the selected entry: its count, the warnings and whether a snapshot opens.
    void detailsFollowTheSelectedEntry() {
        ManagerRoots roots;
        QTemporaryDir files;
        const QString path = files.filePath(QStringLiteral("a.sqlite"));
        runSQL(path, "CREATE TABLE t(a);");
        const QString source = QFileInfo(path).canonicalFilePath();
        PluginHistoryDatabase& store = *roots.core().historyStore;
        const QString plugin = QStringLiteral("com.example.history");
        // Written to an earlier file at this path, and never finished.
        const PluginHistoryEntry interrupted = store.begin(plugin, QStringLiteral("<b>Interrupted</b>"), source, {});
        // The second file is created while the first still exists, so the two have separate
        // identities on disk. The first must then be removed, because QFile::rename does not
        // overwrite.
        runSQL(files.filePath(QStringLiteral("new.sqlite")), "CREATE TABLE t(a);");
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(files.filePath(QStringLiteral("new.sqlite")), path));
        const PluginHistoryEntry uncounted = store.begin(plugin, QStringLiteral("Uncounted"), source, {});
        // Committed but without a row count: the sheet must hide the count rather than show a
        // zero.
        store.finish(uncounted, true, std::nullopt);

        PluginHistoryModel history(std::shared_ptr<PluginManager>(std::shared_ptr<PluginManager>(), roots.manager.get()));
        QWidget window;
        window.show();
        // No snapshot service and no callback are needed, because neither entry has a snapshot and
        // the open button stays hidden.
        auto* sheet = new PluginHistoryView(history, nullptr, {}, &window);
        history.open(source);
        sheet->open();
        QTRY_VERIFY(!history.busy());
        QCOMPARE(sheet->list()->count(), 2);
        // Row 1 is the interrupted entry, since the newer one is listed first.
        const QStringList texts = rowTexts(*sheet->list(), 1);
        // The angle brackets must remain in the label's text as the operation was written.
        QCOMPARE(texts.value(0), isolatedPluginText(QStringLiteral("<b>Interrupted</b>")));
        QVERIFY2(texts.value(1).endsWith(QStringLiteral(" · Outcome unknown — inspect before retrying")),
                 qPrintable(texts.value(1)));

        struct Case {
            const char* name;
            QUuid id;
            bool sourceWarning;
            bool outcomeWarning;
        };
        // The uncounted entry was begun after the swap and finished, so it gets no warning. The
        // interrupted one gets both: the file was replaced after it, and its outcome is unknown.
        for (const Case& entry : {Case{"uncounted", uncounted.id, false, false},
                                  Case{"interrupted", interrupted.id, true, true}}) {
            history.setSelected(entry.id);
            QVERIFY2(!sheet->rowsLabel()->isVisible(), entry.name);
            QCOMPARE(sheet->sourceWarning()->isVisible(), entry.sourceWarning);
            QCOMPARE(sheet->outcomeWarning()->isVisible(), entry.outcomeWarning);
            QVERIFY2(sheet->noSnapshotLabel()->isVisible(), entry.name);
            QVERIFY2(!sheet->openButton()->isVisible(), entry.name);
        }

        // Escape clears the model with the sheet.
        QTest::keyClick(sheet, Qt::Key_Escape);
        QVERIFY(!sheet->isVisible());
        QVERIFY(history.entries().isEmpty());
        QVERIFY(!history.source());
    }

    // The window shows this sheet for its history flag, and taking it away closes the model.
    void theWindowShowsTheSheet() {
        Workspace workspace(test::windowServices());
        WorkspaceView view(workspace);
        view.resize(900, 700);
        view.show();
        QVERIFY(workspace.features().contains(&workspace.pluginHistory()));
        QTemporaryDir files;
        // This file is never created; opening its history still ends in an empty page, for which
        // the sheet shows its empty label.
        workspace.pluginHistory().open(files.filePath(QStringLiteral("none.sqlite")));
        workspace.pluginHistory().setShown(true);
        QCOMPARE(view.presentedSheets().size(), 1);
        auto* sheet = qobject_cast<PluginHistoryView*>(view.presentedSheets().front());
        QVERIFY(sheet);
        QTRY_VERIFY(!workspace.pluginHistory().busy());
        QVERIFY(sheet->emptyLabel()->isVisible());
        // Only the flag is cleared here, yet the sheet must leave the window and the model must
        // forget its source.
        workspace.pluginHistory().setShown(false);
        QVERIFY(view.presentedSheets().isEmpty());
        QVERIFY(!workspace.pluginHistory().source());
    }

    // Rows show every outcome, written by a plugin or not, as one of the three labels.
    void outcomeLabels() {
        QCOMPARE(PluginHistoryView::outcomeLabel(QStringLiteral("committed")), QStringLiteral("Committed"));
        QCOMPARE(PluginHistoryView::outcomeLabel(QStringLiteral("notCommitted")), QStringLiteral("Not committed"));
        QCOMPARE(PluginHistoryView::outcomeLabel(QStringLiteral("unknown")),
                 QStringLiteral("Outcome unknown — inspect before retrying"));
        // An outcome that is not one of the recognised words falls back to the cautious label
        // instead of being shown raw or taken as a success or failure.
        QCOMPARE(PluginHistoryView::outcomeLabel(QStringLiteral("rolledBack")),
                 QStringLiteral("Outcome unknown — inspect before retrying"));
    }
};

ORVIK_QTEST_MAIN(PluginHistoryViewTest)
#include "tst_pluginhistoryview.moc"
