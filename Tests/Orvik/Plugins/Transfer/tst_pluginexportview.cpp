/*
 * Checks the export sheet and the table that shows its rows, by finding widgets by object name and
 * clicking them as a user would. The table is tested alone first, for cell text and column widths.
 * Then an export runs from the preview button through the save panel and the question about
 * overwriting to the written file. The last test changes the destination between the user's answer
 * and the write, and expects the save to be refused.
 */
#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "Orvik/Plugins/Transfer/PluginExportView.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

using namespace orvik;
using namespace orvik::test;

namespace {

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// The search goes through the whole widget tree and gives null when no child has both the name and
// the type. Callers use the result directly, so renaming a widget in the sheet makes these tests
// crash, not fail.
template <class T>
T* child(QWidget& parent, const char* name) {
    return parent.findChild<T*>(QString::fromLatin1(name));
}

} // namespace

class PluginExportViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theInspectorTableShowsEachTypeAsOneLine_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("shown");
        // Longer than the 80 characters a cell shows, so the blob row also checks the cut.
        const QByteArray base64(300, 'A');
        QTest::newRow("null") << QStringLiteral("null") << QByteArray() << QStringLiteral("NULL");
        QTest::newRow("blob") << QStringLiteral("blob") << base64
                              << QStringLiteral("BLOB (base64): ") + QString(80, u'A');
        QTest::newRow("empty blob") << QStringLiteral("blob") << QByteArray() << QStringLiteral("BLOB (base64): ");
        QTest::newRow("text bytes") << QStringLiteral("textBytes") << QByteArray("/w==")
                                    << QStringLiteral("Non-UTF-8 text (base64): /w==");
        // The smallest 64-bit integer travels as text, so it must come out digit for digit.
        QTest::newRow("integer") << QStringLiteral("integer") << QByteArray("-9223372036854775808")
                                 << QStringLiteral("-9223372036854775808");
        QTest::newRow("markup stays text") << QStringLiteral("text") << QByteArray("<b>x</b>")
                                           << QStringLiteral("<b>x</b>");
    }
    void theInspectorTableShowsEachTypeAsOneLine() {
        QFETCH(QString, type);
        QFETCH(QByteArray, value);
        QFETCH(QString, shown);
        // A default QByteArray is null, so the "null" and "empty blob" rows both arrive without a
        // value. Their type alone decides between "NULL" and an empty blob's prefix.
        PluginSQLValue cell{type, value.isNull() ? std::nullopt : std::optional<QByteArray>(value)};
        QCOMPARE(PluginInspectorTable::cellText(cell), shown);
    }

    void theInspectorTableKeepsWidthsWhileItsColumnsStay() {
        PluginInspectorTable table;
        // Two columns but a row with a single cell, which is the short row looked at below.
        table.setResult(PluginQueryResult{{QStringLiteral("a"), QStringLiteral("b")},
                                          {{PluginSQLValue{QStringLiteral("null"), std::nullopt}}},
                                          false});
        QCOMPARE(table.columnWidth(0), 180);
        // A short row shows an empty cell at its end.
        QCOMPARE(table.model()->index(0, 1).data().toString(), QString());
        // Takes the place of a user dragging the column edge, with a width different from the
        // initial 180.
        table.setColumnWidth(0, 90);
        // Same column names in the same order: the rows go, the user's width stays.
        table.setResult(PluginQueryResult{{QStringLiteral("a"), QStringLiteral("b")}, {}, false});
        QCOMPARE(table.columnWidth(0), 90);
        QCOMPARE(table.model()->rowCount(), 0);
        // The same names in another order count as new columns, so the width returns to 180.
        table.setResult(PluginQueryResult{{QStringLiteral("b"), QStringLiteral("a")}, {}, false});
        QCOMPARE(table.columnWidth(0), 180);
    }

    // The sample Markdown exporter through the real runner: twenty rows previewed and saved over a
    // file the user agreed to replace in the save panel.
    void exportsTwentyRowsThroughTheSheet() {
        SampleManager samples{QStringLiteral("markdown-export")};
        const QString id = QStringLiteral("com.example.markdown-export");
        const std::optional<InstalledPlugin> enabled = samples.enable(id);
        QVERIFY(enabled && enabled->enabled);
        const QString path = samples.folder().filePath(QStringLiteral("main.sqlite"));
        // The recursive query gives ids 1 to 25, five more than a preview takes, so the limit
        // shows both in the status and in the saved file.
        runSQL(path, "CREATE TABLE items(id INTEGER, name TEXT);"
                     "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 25)"
                     " INSERT INTO items SELECT n, 'item ' || n FROM c;");
        const auto database = std::make_shared<PluginDatabase>(path);
        // Preparing the database runs on its own, and its result is awaited before the model uses
        // the database.
        finishedResult(database->prepare());
        // The aliasing constructor with an empty owner gives a shared pointer that owns nothing.
        // The manager still belongs to samples, which is declared earlier and so outlives the
        // model.
        const std::shared_ptr<PluginManager> manager(std::shared_ptr<PluginManager>(), &samples.manager());
        PluginExportModel model(manager);
        model.open(id, QStringLiteral("markdown"), QStringLiteral("items"), database, std::nullopt);

        QWidget window;
        window.resize(900, 700);
        window.show();
        // The window owns the sheet. It is declared after the model, so both are destroyed before
        // the model they refer to.
        auto* sheet = new PluginExportView(model, &window);
        sheet->open();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        // The isolate characters around the table name keep a right-to-left name from reordering
        // the words of the title.
        QCOMPARE(child<QLabel>(*sheet, "exportTitle")->text(), QStringLiteral("Export from \u2068items\u2069"));
        auto* save = child<QPushButton>(*sheet, "saveExport");
        QCOMPARE(save->text(), QStringLiteral("Save Previewed Rows…"));
        // There is nothing to save before a preview.
        QVERIFY(!save->isEnabled());

        child<QPushButton>(*sheet, "previewRows")->click();
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(child<PluginInspectorTable>(*sheet, "exportRows")->model()->rowCount(), 20);
        QCOMPARE(child<QLabel>(*sheet, "exportStatus")->text(),
                 QStringLiteral("20 rows previewed · More rows exist; only this subset will be saved."));
        auto* fileText = child<QPlainTextEdit>(*sheet, "filePreview");
        // The file text stays folded away until its toggle is pressed, though the preview has
        // already arrived.
        QVERIFY(!fileText->isVisible());
        child<QToolButton>(*sheet, "filePreviewToggle")->click();
        QVERIFY(fileText->isVisible());
        QVERIFY(fileText->toPlainText().startsWith(QStringLiteral("| id | name |\n")));
        QVERIFY(save->isEnabled());
        saveScreenshot(sheet, QStringLiteral("plugin-export-sheet.png"));

        const QString destination = samples.folder().filePath(QStringLiteral("items-first-20.md"));
        // The file must exist before the panel is accepted, or no question about replacing it
        // would come up.
        writeFile(destination, "old\n");
        save->click();
        PluginExportSavePanel* panel = sheet->savePanel();
        QVERIFY(panel);
        // The panel's own question is what confirms a replacement, so it must not be switched off.
        QVERIFY(!panel->testOption(QFileDialog::DontConfirmOverwrite));
        QCOMPARE(panel->selectedFiles().value(0).section(u'/', -1), QStringLiteral("items-first-20.md"));
        panel->setDirectory(samples.folder().path());
        panel->selectFile(destination);
        // Qt asks before the file is replaced; the user agrees.
        QString question;
        // Queued before accept, because the message box runs its own event loop inside that call
        // and nothing after it would run until the box closes. The timer fires in that loop and
        // presses Yes.
        QTimer::singleShot(0, this, [&question] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                question = box->text();
                box->button(QMessageBox::Yes)->click();
            }
        });
        panel->accept();
        // The text stays empty if no box came up, so this also proves that the question was asked.
        QVERIFY(question.contains(QStringLiteral("already exists")));
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.status(), QStringLiteral("Saved 20 previewed rows."));
        const QByteArray saved = contents(destination);
        // Two heading lines and 20 rows make 22 line ends.
        QCOMPARE(saved.count('\n'), 22);
        QVERIFY(saved.contains("| 20 | item 20 |\n"));
        // The table has a row 21, so its absence shows that the previewed subset was saved and not
        // the table.
        QVERIFY(!saved.contains("item 21"));
        // The save used up the preview, which disables the button again.
        QVERIFY(!save->isEnabled());
    }

    // Only the file the user confirmed replacing is replaced: not one that appears once the panel
    // has closed, nor one swapped in for the confirmed file after the answer.
    void onlyTheConfirmedFileIsReplaced_data() {
        // Tells whether a file is at the destination when the panel asks, and so whether the user
        // has a file to confirm.
        QTest::addColumn<bool>("existed");
        QTest::newRow("a new file appears") << false;
        QTest::newRow("the confirmed file is swapped") << true;
    }
    void onlyTheConfirmedFileIsReplaced() {
        QFETCH(bool, existed);
        SheetPlugins plugins;
        plugins.answerExports();
        PluginExportModel model(plugins.shared());
        model.open(sheetPlugin, markdownExporter.id, QStringLiteral("few"), plugins.database, std::nullopt);
        QWidget window;
        window.show();
        // Created after its parent window, the sheet is destroyed first and takes itself off the
        // window's children. The other order would make the window delete an object on the stack.
        PluginExportView sheet(model, &window);
        sheet.open();
        model.generate();
        QTRY_VERIFY(model.preview());
        child<QPushButton>(sheet, "saveExport")->click();
        PluginExportSavePanel* panel = sheet.savePanel();
        QVERIFY(panel);
        const QString destination = plugins.files.filePath(QStringLiteral("chosen.md"));
        // Written after the panel opened but before it is accepted, which is when the overwrite
        // question is decided.
        if (existed)
            writeFile(destination, "old\n");
        // Keeps a copy of what the panel passed on, for checking after the signal has been
        // handled.
        std::optional<PluginExportReplace> handedOn;
        connect(panel, &PluginExportSavePanel::destinationChosen, this,
                [&](const QString&, const PluginExportReplace& replace) {
                    handedOn = replace;
                    // Another program puts its file at the path right after the panel closed.
                    const QString other = plugins.files.filePath(QStringLiteral("other.md"));
                    writeFile(other, "theirs\n");
                    // Renaming puts a different file at the path, where writing to the path would
                    // change the contents of the confirmed one. A check by path alone could not
                    // tell the two apart.
                    QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(destination).constData()), 0);
                });
        panel->setDirectory(plugins.files.path());
        panel->selectFile(destination);
        // When no file existed there is no question; the cast then gives null and the timer does
        // nothing.
        QTimer::singleShot(0, this, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->button(QMessageBox::Yes)->click();
        });
        {
            // The save waits behind the manager until the file is there.
            HeldManager held(plugins.core());
            panel->accept();
        }
        QVERIFY(handedOn);
        // A confirmed file is recorded only if one was there to ask about.
        QCOMPARE(handedOn->confirmedFile.has_value(), existed);
        QTRY_VERIFY(!model.busy());
        // Both cases end in the same refusal: in one nothing was confirmed, in the other the file
        // at the path is no longer the confirmed one.
        QCOMPARE(model.error(), QStringLiteral("Confirm replacement of the existing export file."));
        QCOMPARE(contents(destination), QByteArray("theirs\n"));
    }
};

ORVIK_QTEST_MAIN(PluginExportViewTest)
#include "tst_pluginexportview.moc"
