/*
 * Checks the import sheet against a real SQLite file, from its first state through preview and
 * encoding errors to a finished import. For each test, init() builds a new database, open() puts a
 * workspace over it, and an ImportView works on that workspace's transfer model. Previews arrive
 * asynchronously, so tests change a control, call settle(), and then look at the text, the error
 * or the import button. The workspace is shared through workspace_, which cleanup() closes before
 * destroying it.
 */
#include "Orvik/Transfer/ImportView.h"

#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

using namespace orvik;

namespace {

// The view gives the tests something that can be selected like a table but cannot take imported
// rows.
const char* const script = "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, city TEXT);"
                           "INSERT INTO people VALUES (1, 'Alice', 'Oslo');"
                           "CREATE VIEW oslo AS SELECT * FROM people WHERE city = 'Oslo';";

// A failed check here records the failure and returns from this helper alone; the calling test
// carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class ImportViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
    std::unique_ptr<Workspace> workspace_;

    // Opening and loading the schema finish later, so both are polled before returning. The waits
    // sit in lambdas because QTRY_VERIFY contains a plain return, which would not compile in a
    // function that returns a reference. An empty name leaves nothing selected.
    Workspace& open(const QString& table) {
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        workspace_->open(path_);
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty()); }();
        if (!table.isEmpty()) {
            workspace_->select(table);
            [&] { QTRY_VERIFY(workspace_->schema() && !workspace_->busy()); }();
        }
        return *workspace_;
    }

    QString csv(const QString& name, const QByteArray& bytes) {
        const QString path = dir_->filePath(name);
        writeFile(path, bytes);
        return path;
    }

    // Waits until every preview asked for so far has been read and its result delivered.
    static void settle(ImportView& view, TransferModel& model) {
        // Queues one more preview with the view's current source and options. Waiting for it
        // covers the earlier ones as long as the worker takes requests in order, so a worker that
        // ran previews in parallel would break this helper.
        const QFuture<QList<QStringList>> last =
            model.worker().preview(view.source().value_or(QString()), view.options());
        QTRY_VERIFY(last.isFinished());
        // A finished future does not mean the view has its result yet; that still comes through
        // the event loop.
        QVERIFY(orvik::test::handlePostedEvents());
    }

private Q_SLOTS:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        path_ = dir_->filePath(QStringLiteral("people.sqlite"));
        QVERIFY(test::runScript(path_, script));
    }

    // Also called by hand between table cases. The reset leaves workspace_ null, so the automatic
    // call after the test then has nothing to close.
    void cleanup() {
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
        }
        workspace_.reset();
    }

    void freshSheetShowsTheInitialState() {
        open(QStringLiteral("people"));
        ImportView view(workspace_->transfer());
        QCOMPARE(view.chooseButton()->text(), QStringLiteral("Choose CSV File\u2026"));
        QVERIFY(!view.createToggle()->isChecked());
        QCOMPARE(view.nameField()->text(), QStringLiteral("imported"));
        // The view is never shown in this test, so isVisible() would be false for each child;
        // isHidden() tells whether the field itself was hidden.
        QVERIFY(view.nameField()->isHidden());
        // U+2068 and U+2069 isolate the table name, so a right-to-left name cannot reorder the
        // rest of the label.
        QCOMPARE(view.destinationLabel()->text(), QStringLiteral("Destination: \u2068people\u2069"));
        QVERIFY(view.headerToggle()->isChecked());
        QCOMPARE(view.delimiterPicker()->currentText(), QStringLiteral("Comma"));
        QCOMPARE(view.delimiterPicker()->count(), 3);
        QCOMPARE(view.encodingPicker()->itemText(1), QStringLiteral("Latin-1"));
        QCOMPARE(view.previewText()->height(), 130);
        QVERIFY(view.previewText()->isReadOnly());
        QVERIFY(!view.importButton()->isEnabled()); // no file yet

        view.createToggle()->setChecked(true);
        QVERIFY(!view.nameField()->isHidden());
        QVERIFY(view.destinationLabel()->isHidden());

        // This workspace never opens a database, so its sheet has no table to offer as
        // destination.
        Workspace nothingSelected(test::windowServices());
        ImportView empty(nothingSelected.transfer());
        QCOMPARE(empty.destinationLabel()->text(), QStringLiteral("Select a table first"));
    }

    void importNeedsAFileAPreviewAndAnEditableDestination() {
        const QString source = csv(QStringLiteral("people.csv"), "id,name,city\n2,Bob,Bergen\n");
        // The last case keeps the view selected yet expects an enabled button: once a new table is
        // asked for, the selection no longer matters, only the name does.
        const struct {
            const char* name;
            const char* selected;
            bool create;
            const char* table;
            bool enabled;
        } cases[] = {
            {"into the selected table", "people", false, "", true},
            {"into a view", "oslo", false, "", false},
            {"new table without a name", "people", true, "", false},
            {"new table with a name", "oslo", true, "people2", true},
        };
        for (const auto& entry : cases) {
            open(QString::fromUtf8(entry.selected));
            ImportView view(workspace_->transfer());
            view.setSource(source);
            QCOMPARE(view.chooseButton()->text(), QStringLiteral("people.csv"));
            settle(view, workspace_->transfer());
            // The preview must have succeeded in each case, so that a disabled button can only be
            // blamed on the destination.
            QVERIFY2(!view.error(), qPrintable(view.error().value_or(QString())));
            view.createToggle()->setChecked(entry.create);
            view.nameField()->setText(QString::fromUtf8(entry.table));
            QVERIFY2(view.importButton()->isEnabled() == entry.enabled, entry.name);
            cleanup();
        }
    }

    void previewShowsTheRecordsAndFollowsTheDelimiter() {
        open(QStringLiteral("people"));
        ImportView view(workspace_->transfer());
        view.setSource(csv(QStringLiteral("semicolons.csv"), "id;name\n2;Bob\n3;Tab\there\n"));
        settle(view, workspace_->transfer());
        // One field per record; a field holding a TAB is quoted.
        QCOMPARE(view.previewText()->toPlainText(), QStringLiteral("id;name\n2;Bob\n\"3;Tab\there\""));

        // Now each record splits in two and the preview joins fields with a TAB. Only the field
        // that holds a TAB itself keeps its quotes, so 3;Tab\there becomes 3, TAB, "Tab\there".
        view.delimiterPicker()->setCurrentText(QStringLiteral("Semicolon"));
        QCOMPARE(view.options().delimiter, std::uint8_t(59));
        settle(view, workspace_->transfer());
        QCOMPARE(view.previewText()->toPlainText(), QStringLiteral("id\tname\n2\tBob\n3\t\"Tab\there\""));
        view.delimiterPicker()->setCurrentText(QStringLiteral("Tab"));
        QCOMPARE(view.options().delimiter, std::uint8_t(9));
    }

    void onlyTheLastOfQuickReloadsIsShown() {
        open(QStringLiteral("people"));
        ImportView view(workspace_->transfer());
        view.setSource(csv(QStringLiteral("people.csv"), "id,name\n2,Bob\n"));
        settle(view, workspace_->transfer());
        // Recording starts after the first preview has settled, so that its text is not counted.
        QStringList shown;
        connect(view.previewText(), &QPlainTextEdit::textChanged, this,
                [&] { shown.append(view.previewText()->toPlainText()); });
        // Both reads are queued before either returns; the first one's result is stale.
        view.headerToggle()->setChecked(false);
        view.delimiterPicker()->setCurrentText(QStringLiteral("Semicolon"));
        view.headerToggle()->setChecked(true);
        settle(view, workspace_->transfer());
        // Split at semicolons, id,name is a single field without a TAB and appears unquoted. One
        // entry in the list proves that no stale result reached the text on the way.
        QCOMPARE(shown, QStringList{QStringLiteral("id,name\n2,Bob")});
        QVERIFY(view.options().header);
    }

    void latin1ReadAsUtf8ShowsTheEncodingError() {
        open(QStringLiteral("people"));
        ImportView view(workspace_->transfer());
        // The error label can only report itself visible when its parent is on screen.
        view.show();
        // Byte F8 is ø in Latin-1 but cannot occur in valid UTF-8, so the default encoding has to
        // fail on this file.
        view.setSource(csv(QStringLiteral("latin1.csv"), "id,name,city\n2,Bj\xf8rn,T\xf8nsberg\n"));
        settle(view, workspace_->transfer());
        QCOMPARE(view.error(), std::optional<QString>(
                                   QStringLiteral("The CSV encoding is invalid. Choose the matching encoding.")));
        QVERIFY(view.errorLabel()->isVisible());
        QCOMPARE(view.errorLabel()->text(), *view.error());
        QVERIFY(!view.importButton()->isEnabled());

        // Choosing another encoding reads the same file again; the error must go without the
        // source being set anew.
        view.encodingPicker()->setCurrentText(QStringLiteral("Latin-1"));
        settle(view, workspace_->transfer());
        QVERIFY(!view.error());
        QVERIFY(!view.errorLabel()->isVisible());
        QVERIFY(view.previewText()->toPlainText().contains(QStringLiteral("Bj\u00f8rn")));
        QVERIFY(view.importButton()->isEnabled());
    }

    void sheetImportsIntoTheWindowAndCloses() {
        Workspace& workspace = open(QStringLiteral("people"));
        workspace.toggleLock();
        // Unlocking ends asynchronously, and the import is refused while the window is locked or
        // another write runs.
        QTRY_VERIFY(!workspace.writing() && workspace.unlocked());
        WorkspaceView window(workspace);
        window.resize(1000, 640);
        window.show();
        workspace.showImport();
        QCOMPARE(window.presentedSheets().size(), 1);
        auto* sheet = qobject_cast<ImportView*>(window.presentedSheets().constFirst());
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        // The quoted comma keeps Carla's record at three fields, and C3 B8 is ø in UTF-8.
        sheet->setSource(csv(QStringLiteral("more people.csv"),
                             "id,name,city\n2,Bob,Bergen\n3,Carla,\"Troms\xc3\xb8, Norway\"\n4,Dan,Oslo\n"));
        settle(*sheet, workspace.transfer());
        test::saveScreenshot(sheet, QStringLiteral("import-sheet.png"));
        QVERIFY(sheet->importButton()->isEnabled());

        QTest::mouseClick(sheet->importButton(), Qt::LeftButton);
        // Checked without waiting: the sheet closes on the click itself, while the import may
        // still be running. Its end is awaited below.
        QVERIFY(!workspace.transfer().shown());
        QVERIFY(window.presentedSheets().isEmpty());
        QTRY_VERIFY(!workspace.transfer().busy());
        QCOMPARE(workspace.transfer().status(), QStringLiteral("Imported 3 rows"));

        // Each opening starts over.
        workspace.showImport();
        auto* again = qobject_cast<ImportView*>(window.presentedSheets().constFirst());
        QVERIFY(again);
        QVERIFY(!again->source());
        QCOMPARE(again->chooseButton()->text(), QStringLiteral("Choose CSV File\u2026"));
        // Dismissing the sheet must also reset the model's shown flag, not just close the dialog.
        again->reject();
        QVERIFY(!workspace.transfer().shown());
    }
};

ORVIK_QTEST_MAIN(ImportViewTest)
#include "tst_importview.moc"
