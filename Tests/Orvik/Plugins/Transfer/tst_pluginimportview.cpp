/*
 * Runs the sheets for plugin imports and exports against real SQLite files. The first test writes
 * a small plugin and a CSV file to disk, opens the import model on a table and then works the
 * sheet's own widgets, so control passes from file panel to preview, column mapping, confirmation
 * and write; results are read from both the model and the database file. The second goes through a
 * whole Workspace and its view, where sheets come and go with their models' shown flags. Order
 * matters throughout: the model is opened before its sheet is examined, and each background step
 * is waited for before the next press.
 */
#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Plugins/Transfer/PluginExportView.h"
#include "Orvik/Plugins/Transfer/PluginImportView.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace orvik;
using namespace orvik::test;

namespace {

// Finds a descendant by object name and type, and gives null when either differs. Callers use the
// result at once, so these names have to match the ones the views set.
template <class T>
T* child(QWidget& parent, const char* name) {
    return parent.findChild<T*>(QString::fromLatin1(name));
}

// Reads the label that QMessageBox itself creates for its informative text, under Qt's internal
// object name. A box without that label yields an empty string, which fails a text check instead
// of crashing the test.
QString bodyOf(QMessageBox& box) {
    const auto* body = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    return body ? body->text() : QString();
}

} // namespace

class PluginImportViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A plugin whose importer has the application read CSV itself, through the real runner: two
    // rows chosen, mapped, confirmed and imported. The confirmation offers to import only while
    // the window is unlocked, following its lock while it is open.
    void importsTwoRowsThroughTheNativeCSVImporter() {
        SampleManager samples;
        const QString id = QStringLiteral("com.example.csv-import");
        const QString package = samples.userRoot() + QStringLiteral("/csv-import.orvik-plugin");
        writeFile(package + QStringLiteral("/manifest.json"),
                  ManagerRoots::manifest(id, QStringLiteral("CSV Import"),
                                         {QStringLiteral("file.readSelected"), QStringLiteral("database.write")}));
        // No parsing code is needed: the script only registers an importer. Its id 'csv' is the
        // one passed to model.open() below.
        writeFile(package + QStringLiteral("/main.js"),
                  "function main(request) {\n"
                  "    return { commands: [], importers: [{ id: 'csv', title: 'CSV', nativeFormat: 'csv' }] };\n"
                  "}\n");
        const std::optional<InstalledPlugin> enabled = samples.enable(id);
        QVERIFY(enabled && enabled->enabled);
        QCOMPARE(enabled->error, std::nullopt);
        const QString path = samples.folder().filePath(QStringLiteral("main.sqlite"));
        // The file supplies only a name and a quantity, so `note` has no source and must end up
        // null. `qty` differs from the file's "Qty" in case on purpose, for the mapping checks.
        runSQL(path, "CREATE TABLE t(name TEXT, qty INTEGER, note TEXT);");
        const auto database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        const QString input = samples.folder().filePath(QStringLiteral("rows.csv"));
        writeFile(input, "name,Qty\napple,3\npear,5\n");

        // An aliasing pointer with an empty owner: it points at the manager but never deletes it.
        // `samples` is declared first and so outlives the model that uses it.
        const std::shared_ptr<PluginManager> manager(std::shared_ptr<PluginManager>(), &samples.manager());
        PluginImportModel model(manager,
                                std::make_shared<SnapshotService>(samples.folder().filePath(QStringLiteral("snaps"))));
        model.open(id, QStringLiteral("csv"), QStringLiteral("t"), database, QStringLiteral("csv"));
        QWidget window;
        window.resize(900, 700);
        window.show();
        // Owned by `window`, which is declared after `model` and so destroyed before it; the sheet
        // never outlives the model it refers to.
        auto* sheet = new PluginImportView(model, &window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        // U+2068 and U+2069 isolate the table name, so that its writing direction cannot reorder
        // the words around it.
        QCOMPARE(child<QLabel>(*sheet, "importTitle")->text(), QStringLiteral("Import into \u2068t\u2069"));
        auto* import = child<QPushButton>(*sheet, "importRowsButton");
        QVERIFY(!import->isEnabled());

        child<QPushButton>(*sheet, "chooseImportFile")->click();
        // The click returns with the panel open instead of blocking in a nested event loop, which
        // lets the test fill the panel in.
        QFileDialog* panel = sheet->openPanel();
        QVERIFY(panel);
        QCOMPARE(panel->fileMode(), QFileDialog::ExistingFile);
        panel->setDirectory(samples.folder().path());
        panel->selectFile(input);
        // accept() is protected in QFileDialog but public in QDialog. The cast only makes it
        // callable; the virtual call still runs the file dialog's own version.
        static_cast<QDialog*>(panel)->accept();
        QTRY_VERIFY(!model.busy());
        // On failure the test prints the model's error, which says more than a missing preview.
        QVERIFY2(model.preview(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(child<QLabel>(*sheet, "importStatus")->text(), QStringLiteral("2 rows ready; 2 shown in preview."));
        QCOMPARE(child<PluginInspectorTable>(*sheet, "importRows")->model()->rowCount(), 2);
        QComboBox* name = sheet->picker(QStringLiteral("name"));
        QComboBox* quantity = sheet->picker(QStringLiteral("Qty"));
        QVERIFY(name && quantity);
        // Each source column's label stands isolated from its row.
        const auto* mapping = qobject_cast<QFormLayout*>(quantity->parentWidget()->layout());
        QVERIFY(mapping);
        QCOMPARE(qobject_cast<QLabel*>(mapping->labelForField(quantity))->text(), isolatedName(QStringLiteral("Qty")));
        QCOMPARE(name->currentText(), QStringLiteral("name"));
        // Letter case counts: "Qty" starts skipped; the user sends it to "qty".
        QCOMPARE(quantity->currentText(), QStringLiteral("Skip"));
        // "Skip" plus the three columns of t: name, qty and note.
        QCOMPARE(quantity->count(), 4);
        quantity->setCurrentIndex(quantity->findText(QStringLiteral("qty")));
        // Setting the index in code does not emit activated(), which Qt keeps for a user's choice,
        // so the test emits it to have the mapping updated.
        Q_EMIT quantity->activated(quantity->currentIndex());
        QCOMPARE(model.mapping().value(QStringLiteral("Qty")), QStringLiteral("qty"));
        QVERIFY(import->isEnabled());
        saveScreenshot(sheet, QStringLiteral("plugin-import-sheet.png"));

        // Two presses show one confirmation.
        import->click();
        import->click();
        QCOMPARE(sheet->findChildren<QMessageBox*>().size(), 1);
        QMessageBox* confirmation = sheet->confirmation();
        QVERIFY(confirmation);
        QCOMPARE(confirmation->text(), QStringLiteral("Save these rows?"));
        QVERIFY(bodyOf(*confirmation).startsWith(
            QStringLiteral("Insert 2 rows into \u2068t\u2069 in one transaction. Saving requires an unlocked database.")));
        // The window's lock, as the window hands it to the plugin host and its features.
        const auto unlock = [&](bool unlocked) {
            // The policy governs the database's writes, while the model has to be told so that an
            // open confirmation follows. Both are given the same state here.
            database->writePolicy()->update(unlocked);
            model.accessChanged(unlocked ? WriteAccess::writable : WriteAccess::readOnly);
        };
        auto* importRows = child<QPushButton>(*confirmation, "confirmImport");
        // Nothing has unlocked the write policy yet, so the confirmation starts out locked.
        QVERIFY(!importRows->isEnabled());
        saveScreenshot(confirmation, QStringLiteral("plugin-import-locked-confirmation.png"));
        unlock(true);
        QVERIFY(importRows->isEnabled());
        unlock(false);
        QVERIFY(!importRows->isEnabled());
        unlock(true);
        importRows->click();
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.status(), QStringLiteral("Imported 2 rows."));
        // Each row joins name, quantity and the type of note, so apple with 3 and no note gives
        // "apple:3:null"; group_concat puts a comma between rows.
        QCOMPARE(valueOf(path, "SELECT group_concat(name || ':' || qty || ':' || typeof(note)) FROM t"),
                 QStringLiteral("apple:3:null,pear:5:null"));
        QVERIFY(model.attemptedWrite());
    }

    // The window shows the import sheet over the palette while the import model's flag is set;
    // whichever way it goes, the write flag stays for the window to read after the model closes.
    void thePaletteShowsTheSheetAndTakesItsWriteFlag() {
        SheetPlugins plugins;
        Workspace workspace(test::windowServices());
        WorkspaceView view(workspace);
        view.resize(900, 600);
        view.show();
        PluginImportModel& import = workspace.pluginImport();
        PluginExportModel& exporting = workspace.pluginExport();
        QVERIFY(workspace.features().contains(&import));
        QVERIFY(workspace.features().contains(&exporting));
        workspace.setPluginPaletteShown(true);
        QCOMPARE(view.presentedSheets().size(), 1);
        // Import and export sheets are children of the palette's sheet, so the lookups below start
        // from it and not from the window.
        QDialog* paletteSheet = view.presentedSheets().front();
        import.open(sheetPlugin, linesImporter.id, QStringLiteral("notes"), plugins.database, std::nullopt);
        QVERIFY(import.shown());
        auto* sheet = paletteSheet->findChild<PluginImportView*>();
        QVERIFY(sheet);
        QVERIFY(sheet->isVisible());
        import.setAttemptedWrite(true);
        // Escape goes to the import sheet alone. The sheet is removed through the event loop,
        // hence the wait, and `sheet` must not be used afterwards.
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTRY_VERIFY(!paletteSheet->findChild<PluginImportView*>());
        QVERIFY(!import.shown());
        // Table and database are cleared on closing, but the record of an attempted write to rows
        // survives.
        QCOMPARE(import.attemptedWriteScope(), AttemptedWrite::rows);
        QCOMPARE(import.table(), QString());
        QCOMPARE(import.database(), nullptr);

        // The export sheet follows its model the same way.
        exporting.open(sheetPlugin, markdownExporter.id, QStringLiteral("few"), plugins.database, std::nullopt);
        QVERIFY(paletteSheet->findChild<PluginExportView*>());
        // Here the model's flag is cleared directly, with no key press, to show that the sheet
        // follows the model.
        exporting.setShown(false);
        QTRY_VERIFY(!paletteSheet->findChild<PluginExportView*>());
        QCOMPARE(exporting.table(), QString());
    }
};

ORVIK_QTEST_MAIN(PluginImportViewTest)
#include "tst_pluginimportview.moc"
