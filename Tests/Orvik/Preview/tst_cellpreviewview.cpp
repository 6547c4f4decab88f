// The cell preview sheet and its tree view, over real previews loaded from database cells.
#include "Orvik/Preview/CellPreviewView.h"

#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Preview/PreviewTreeView.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Query/QueryView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "Support/PluginRunSupport.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QCoreApplication>
#include <QClipboard>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QPromise>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QFileInfo>
#include <QToolButton>

#include <memory>

using namespace orvik;

namespace {

// A plugin manager with one installed plugin whose previewers answer when the test says so.
class FakePlugins : public PluginManager {
public:
    // Handed out as it is, with no filter by storage type; choosing the ones that fit the cell is
    // left to the model.
    QList<InstalledPreviewer> installed;
    bool copyAllowed = false;
    // The latest run only, null until a previewer is started. A new run replaces the promise, and
    // one that was still open is destroyed, which cancels its future.
    std::shared_ptr<QPromise<PluginOutput>> pending;

    QFuture<QList<InstalledPreviewer>> cellPreviewers() override { return QtFuture::makeReadyFuture(installed); }
    // The arguments are ignored, because these tests look at the sheet and not at what is sent to
    // the plugin.
    QFuture<PluginOutput> preview(const QString&, const QString&, const PluginPreviewInput&,
                                  CancellationToken) override {
        pending = std::make_shared<QPromise<PluginOutput>>();
        pending->start();
        return pending->future();
    }
    QFuture<bool> mayCopy(const QString&) override { return QtFuture::makeReadyFuture(copyAllowed); }
};

// The id becomes part of the name: "words" gives "Look at words", and the menu then shows it with
// the plugin's name "Inspector".
InstalledPreviewer previewer(const QString& id, const QStringList& storageTypes) {
    return InstalledPreviewer{QStringLiteral("com.example.inspect"), QStringLiteral("Inspector"),
                              PluginPreviewer{id, QStringLiteral("Look at ") + id, storageTypes}};
}

// A leaf has no child list at all, unlike a branch, whose list is present even when empty.
PreviewTreeNode leaf(const QString& id, const QString& label, const QString& value) {
    return PreviewTreeNode{id, label, value, std::nullopt};
}

// `children` may be empty. Such a node must look like a leaf in the tree, without an arrow to
// expand it.
PreviewTreeNode branch(const QString& id, const QString& label, const QString& value,
                       QList<PreviewTreeNode> children) {
    return PreviewTreeNode{id, label, value, std::move(children)};
}

// Encodes a real picture, so the sheet has to recognise and decode the format from the bytes.
QByteArray pngBytes() {
    QImage image(160, 90, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QPainter painter(&image);
    painter.fillRect(20, 20, 60, 50, QColor(250, 200, 40));
    // Painting must be finished before the image is encoded; save() reads the pixels the painter
    // has written.
    painter.end();
    // Given no array of its own, QBuffer writes into an internal one, which data() returns
    // afterwards.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data();
}

QByteArray pdfBytes() {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner block is needed: the document is completed when painting ends. The painter is
        // destroyed first, then the writer, and only then is the buffer read.
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A6));
        // At 72 dots per inch one unit is one point, so the coordinates below are points on the A6
        // page.
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.fillRect(QRect(20, 20, 120, 60), QColor(200, 60, 60));
        painter.drawText(QPoint(20, 120), QStringLiteral("Orvik cell preview"));
    }
    return buffer.data();
}

} // namespace

// One temporary folder serves the whole class, so the tests must not share file names;
// databaseWith() numbers its files for that reason.
class CellPreviewViewTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Raised before use, so the first database is cell1.sqlite and no later call opens an earlier
    // file.
    int databases_ = 0;

    // A new database whose table "t" holds `value` in column "v" of row 1.
    QString databaseWith(const SQLiteValue& value) {
        const QString path = dir_.filePath(QStringLiteral("cell%1.sqlite").arg(++databases_));
        SQLiteConnection::Options options;
        // The file does not exist yet, so the connection has to be writable and allowed to create
        // it.
        options.readOnly = false;
        options.create = true;
        const auto connection = SQLiteConnection::open(path, options);
        // "v" has no declared type, so SQLite stores the value with the type it was bound with: a
        // blob stays a blob and text stays text.
        connection->execute(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
        // The value is bound rather than written into the statement, so zero bytes, quotes and
        // invalid UTF-8 arrive unchanged.
        connection->execute(QStringLiteral("INSERT INTO t(id, v) VALUES(1, ?)"), {value});
        return path;
    }

    // Starts loading the cell as the grid does: read again by its row identity.
    static void loadCell(CellPreviewModel& model, const QString& path, std::int64_t byteCount) {
        TableSchema schema;
        schema.object = DatabaseObject{QStringLiteral("t"), QStringLiteral("table"),
                                       QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v)")};
        DatabaseColumn id;
        id.name = QStringLiteral("id");
        id.type = QStringLiteral("INTEGER");
        DatabaseColumn v;
        v.name = QStringLiteral("v");
        schema.columns = {id, v};
        // The identity names the column, and row.identity below gives its value at the same
        // position: id = 1.
        schema.identity = {QStringLiteral("id")};
        DatabaseRow row;
        // The grid's value is made from a byte count alone, even for a text cell. The preview must
        // come from reading the cell again, never from this copy.
        row.values = {SQLiteValue::integer(1), SQLiteValue::largeBlob(byteCount)};
        row.identity = {SQLiteValue::integer(1)};
        model.load(path, schema, row, QStringLiteral("v"));
    }

    // A sheet over `model`, shown while the load of the cell holding `value` runs, as the window
    // shows it; returns once the load has finished.
    std::unique_ptr<CellPreviewView> showCell(CellPreviewModel& model, const SQLiteValue& value) {
        // The model has to outlive the returned view, which works on it by reference; callers
        // therefore declare the model first.
        const QString path = databaseWith(value);
        loadCell(model, path, value.bytes().size());
        auto view = std::make_unique<CellPreviewView>(model);
        // The load is already running here, so the sheet opens in its busy state and fills in
        // later.
        view->open();
        // The Qt Test macros leave the function with a plain return when they fail, which does not
        // compile in a function that returns a pointer. This lambda, called on the spot, gives
        // them one that returns nothing.
        [&] {
            QTRY_VERIFY(view->isVisible());
            QTRY_VERIFY(!model.busy());
            QVERIFY2(model.preview(), qPrintable(model.error().value_or(QString())));
        }();
        // The lambda's failure ends only the lambda, so it is asked for here. Callers check for
        // the null pointer before using the view.
        if (QTest::currentTestFailed())
            return nullptr;
        return view;
    }

    // Joins the names in the order the sheet offers them, so a comparison covers the order as well
    // as the choice.
    static QString offered(const CellPreviewView& view) { return view.representations().join(u','); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // The expected texts hold grouped numbers such as 3,145,728, which would be written
        // differently under another locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // MARK: Tree view

    void treeShowsItsRootsExpandedOneLevel() {
        PreviewTreeView tree;
        tree.resize(640, 300);
        tree.show();
        // One root with three children, the middle one a branch whose child list is empty.
        tree.setNodes({branch(QStringLiteral("$"), QStringLiteral("$"), QStringLiteral("Object · 3 keys"),
                              {leaf(QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("1")),
                               branch(QStringLiteral("b"), QStringLiteral("b"), QStringLiteral("Array · 0 items"), {}),
                               leaf(QStringLiteral("c"), QStringLiteral("c"), QStringLiteral("true"))})});
        QAbstractItemModel* items = tree.model();
        QCOMPARE(items->rowCount(), 1);
        const QModelIndex root = items->index(0, 0);
        QVERIFY(tree.isExpanded(root));
        QCOMPARE(items->rowCount(root), 3);
        for (int row = 0; row < 3; ++row) {
            const QModelIndex child = items->index(row, 0, root);
            // An empty list of children is no more expandable than none.
            QVERIFY2(!items->hasChildren(child), qPrintable(child.data().toString()));
            // A row has a rectangle only when it is laid out in the view, so this shows that the
            // root is really open on screen and not just marked so.
            QVERIFY(!tree.visualRect(child).isEmpty());
        }
        // Label and value are wrapped in directional isolates one by one, so a right-to-left key
        // can't pull the dot or the value out of order.
        QCOMPARE(items->index(1, 0, root).data().toString(), QStringLiteral("\u2068b\u2069  \u00b7  \u2068Array · 0 items\u2069"));
        QCOMPARE(items->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Key and value"));
        QVERIFY(!tree.isHeaderHidden());
        QCOMPARE(tree.columnWidth(0), 600);
        QCOMPARE(tree.visualRect(root).height(), 24);
        QVERIFY(tree.alternatingRowColors());
        QCOMPARE(tree.accessibleName(), QStringLiteral("Expandable data tree"));
        QCOMPARE(tree.accessibleDescription(),
                 QStringLiteral("Use Left and Right Arrow to collapse and expand selected nodes."));

        // No nodes: an empty outline that keeps its header.
        tree.setNodes({});
        QCOMPARE(items->rowCount(), 0);
        QVERIFY(!tree.isHeaderHidden());
    }

    void treeKeepsTheExpansionOfAnEqualTree() {
        // Two calls with the same argument give equal but separate trees. A different argument
        // changes only the deepest leaf, two levels below the first root.
        const auto build = [](const QString& deepValue) {
            return QList<PreviewTreeNode>{
                branch(QStringLiteral("$"), QStringLiteral("$"), QStringLiteral("Object · 1 key"),
                       {branch(QStringLiteral("$.a"), QStringLiteral("a"), QStringLiteral("Array · 1 item"),
                               {leaf(QStringLiteral("$.a[0]"), QStringLiteral("[0]"), deepValue)})}),
                leaf(QStringLiteral("note"), QStringLiteral("note"), QStringLiteral("second root"))};
        };
        PreviewTreeView tree;
        tree.show();
        tree.setNodes(build(QStringLiteral("1")));
        QAbstractItemModel* items = tree.model();
        const QModelIndex inner = items->index(0, 0, items->index(0, 0));
        QVERIFY(!tree.isExpanded(inner)); // below the roots everything starts collapsed
        // Both nodes are moved away from their starting state, the inner one opened and the root
        // closed, so a tree that was reset would show it at either place.
        tree.expand(inner);
        tree.collapse(items->index(0, 0));

        tree.setNodes(build(QStringLiteral("1"))); // equal, newly built
        // The indexes are fetched again after setNodes(), because those from before need not be
        // valid any more.
        QVERIFY(!tree.isExpanded(items->index(0, 0)));
        QVERIFY(tree.isExpanded(items->index(0, 0, items->index(0, 0))));

        // One changed value deep in the tree makes it a different tree: the roots are open again
        // and the level below is closed.
        tree.setNodes(build(QStringLiteral("2")));
        const QModelIndex root = items->index(0, 0);
        QVERIFY(tree.isExpanded(root));
        QVERIFY(!tree.isExpanded(items->index(0, 0, root)));
        QCOMPARE(items->index(0, 0, items->index(0, 0, root)).data().toString(), QStringLiteral("\u2068[0]\u2069  \u00b7  \u20682\u2069"));
    }

    void treeShowsTheRootLineOfACellsJsonTree() {
        PreviewTreeView tree;
        // The root line is made from the object itself: two keys give "Object · 2 keys", and the
        // tree holds two rows below it.
        tree.setNodes(PreviewTreeNode::json(QJsonObject{{QStringLiteral("b"), 2}, {QStringLiteral("a"), 1}}));
        QCOMPARE(tree.model()->index(0, 0).data().toString(), QStringLiteral("\u2068$\u2069  \u00b7  \u2068Object \u00b7 2 keys\u2069"));
        QCOMPARE(tree.model()->rowCount(tree.model()->index(0, 0)), 2);
    }

    // MARK: Sheet

    void sheetOpensOnTheRepresentationOfTheValue_data() {
        // `format` is the representation the sheet must choose by itself when it opens; `copies`
        // says whether the copy button is enabled in that representation.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("blob");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("shown"); // "text" or "image"
        QTest::addColumn<bool>("copies");
        QTest::newRow("plain text") << QByteArray("hello") << false << QStringLiteral("Raw") << QStringLiteral("text")
                                    << true;
        QTest::newRow("json") << QByteArray(R"({"name":"Ada","tags":[1,2,3]})") << false
                              << QStringLiteral("JSON Pretty") << QStringLiteral("text") << true;
        QTest::newRow("png") << pngBytes() << true << QStringLiteral("Image") << QStringLiteral("image") << false;
        QTest::newRow("pdf") << pdfBytes() << true << QStringLiteral("PDF") << QStringLiteral("image") << false;
        // The value is XML text, yet the sheet must open it as a property list and not as raw
        // text.
        QTest::newRow("xml property list")
            << QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>a</key>)"
                          R"(<integer>1</integer></dict></plist>)")
            << false << QStringLiteral("Property List") << QStringLiteral("text") << true;
    }

    void sheetOpensOnTheRepresentationOfTheValue() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, blob);
        QFETCH(QString, format);
        QFETCH(QString, shown);
        QFETCH(bool, copies);
        CellPreviewModel model(std::make_shared<PluginManager>());
        // The same kind of byte array is stored as blob or text. The storage type is part of the
        // case, not only the content.
        const auto view = showCell(model, blob ? SQLiteValue::blob(bytes) : SQLiteValue::text(bytes));
        QVERIFY(view);
        QCOMPARE(view->format(), format);
        QVERIFY2(view->representations().contains(format), qPrintable(offered(*view)));
        QVERIFY(view->representationButton(format)->isChecked());
        // The two views have different types, so both are cast to QWidget to give the conditional
        // a single type.
        QWidget* expected = shown == u"image" ? static_cast<QWidget*>(view->imageView())
                                              : static_cast<QWidget*>(view->textView());
        QCOMPARE(view->valueWidget(), expected);
        QCOMPARE(view->copyButton()->isEnabled(), copies);
        if (shown == u"text")
            QCOMPARE(view->textView()->toPlainText(), view->displayText());
        if (format == u"PDF") {
            QVERIFY(view->pdfSummaryLabel()->isVisible());
            QCOMPARE(view->pdfSummaryLabel()->text(), *model.preview()->pdfSummary);
        }
        if (format == u"JSON Pretty") {
            QCOMPARE(view->displayText(), *model.preview()->prettyJSON);
            // The full list in its order. There is no "Plugin" entry, as no plugin has given an
            // output.
            QCOMPARE(offered(*view), QStringLiteral("Raw,Hex,JSON Pretty,JSON Tree"));
        }
        // Every other representation can be chosen, and Raw can always be copied.
        view->representationButton(QStringLiteral("Raw"))->click();
        QCOMPARE(view->format(), QStringLiteral("Raw"));
        QVERIFY(view->copyButton()->isEnabled());
        QCOMPARE(view->valueWidget(), view->textView());
        QVERIFY(!view->pdfSummaryLabel()->isVisible());
    }

    void jsonTreeShowsTheTreeAndCopiesTheOutline() {
        CellPreviewModel model(std::make_shared<PluginManager>());
        // The nested object, with an array inside it, gives the tree more than one level.
        const auto view =
            showCell(model, SQLiteValue::text(QByteArrayLiteral(R"({"b":{"c":[true,null]},"a":1})")));
        QVERIFY(view);
        // Both are optional and are read without a check below. The nodes fill the tree widget,
        // while the outline is the text that goes to the clipboard.
        QVERIFY(model.preview()->treeNodes && model.preview()->jsonTree);
        view->representationButton(QStringLiteral("JSON Tree"))->click();
        QCOMPARE(view->valueWidget(), view->treeView());
        QCOMPARE(view->treeView()->nodes(), *model.preview()->treeNodes);
        // A real click rather than a direct call, so a disabled button would leave the clipboard
        // as it was and fail the test.
        QTest::mouseClick(view->copyButton(), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), *model.preview()->jsonTree);
    }

    void largeBlobShowsAPartialPreview() {
        auto plugins = std::make_shared<FakePlugins>();
        // This previewer takes blobs, and the menu does appear for the small one. When it is
        // hidden for the large blob, a missing match can't be the reason.
        plugins->installed = {previewer(QStringLiteral("bytes"), {QStringLiteral("blob")})};
        CellPreviewModel model(plugins);

        // A small complete blob may go to the plugin: the menu is offered.
        auto view = showCell(model, SQLiteValue::blob(QByteArray(16, 'x')));
        QVERIFY(view);
        // isHidden() tells whether the widget itself was hidden, whatever the state of its
        // parents. isVisible() would also be false while the sheet is not on screen.
        QTRY_VERIFY(!view->pluginMenuButton()->isHidden());
        QVERIFY(view->partialLabel()->isHidden());
        QCOMPARE(view->saveButton()->text(), QStringLiteral("Save Bytes\u2026"));

        // 3 * 1024 * 1024 = 3,145,728 bytes, three times what a preview captures.
        QByteArray large(3 * 1024 * 1024, '\0');
        for (qsizetype index = 0; index < large.size(); ++index)
            large[index] = char('a' + index % 26);
        // The second sheet is built and loaded before the assignment destroys the first, so for a
        // while two sheets follow the same model.
        view = showCell(model, SQLiteValue::blob(large));
        QVERIFY(view);
        // The storage label gives the size of the whole value, not that of the part which was
        // captured.
        QCOMPARE(view->storageLabel()->text(), QStringLiteral("BLOB \u00b7 3,145,728 bytes"));
        QVERIFY(!view->partialLabel()->isHidden());
        // 1,048,576 is 1024 * 1024, the captured part. The other two thirds of this value are not
        // in the preview.
        QCOMPARE(view->partialLabel()->text(),
                 QStringLiteral("Partial preview: first 1,048,576 bytes only. Export the table for the full value."));
        // Saving stays possible, but the button's text changes, since only the captured bytes
        // would be written.
        QCOMPARE(view->saveButton()->text(), QStringLiteral("Save Preview Bytes\u2026"));
        QVERIFY(view->saveButton()->isEnabled());
        QVERIFY(orvik::test::handlePostedEvents()); // the plugin listing has arrived meanwhile
        QVERIFY(view->pluginMenuButton()->isHidden());
    }

    void displayIsCappedAtUserPerceivedCharacters_data() {
        // The limit counts characters as a reader sees them, not UTF-16 units. The rows with
        // combining accents tell the two apart.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const QString limit(65536, u'x');
        QTest::newRow("exactly the limit") << limit << limit;
        // 65537 characters: the "y" is dropped and the note follows on a line of its own.
        QTest::newRow("one more") << limit + u'y' << limit + QStringLiteral("\nDisplay truncated.");
        QString combined;
        // 65536 pairs of "e" and a combining accent are 131072 UTF-16 units but only 65536
        // characters, so nothing is cut.
        for (int index = 0; index < 65536; ++index)
            combined += QStringLiteral("e\u0301");
        QTest::newRow("combining pairs at the limit") << combined << combined;
        // One pair too many. The cut falls between two pairs, so no "e" loses its accent.
        QTest::newRow("combining pairs over the limit")
            << combined + QStringLiteral("e\u0301") << combined + QStringLiteral("\nDisplay truncated.");
        QTest::newRow("short") << QStringLiteral("abc") << QStringLiteral("abc");
    }

    void displayIsCappedAtUserPerceivedCharacters() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        // The capping needs neither model nor sheet, so it is tested on its own.
        QCOMPARE(CellPreviewView::capped(text), shown);
    }

    void longTextShowsAndCopiesTheCappedText() {
        CellPreviewModel model(std::make_shared<PluginManager>());
        QString text;
        // Plain letters and accented pairs take turns: 70000 characters in 105000 UTF-16 units. A
        // cut that counted units would land in a different place.
        for (int index = 0; index < 70000; ++index)
            text += index % 2 ? QStringLiteral("e\u0301") : QString(QChar(u'a' + index % 26));
        const auto view = showCell(model, SQLiteValue::text(text.toUtf8()));
        QVERIFY(view);
        QCOMPARE(view->format(), QStringLiteral("Raw"));
        // Finds the expected cut separately, with Qt's grapheme boundaries. After 65536 steps,
        // 32768 single letters and 32768 pairs, `end` is 98304.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        qsizetype end = 0;
        for (int count = 0; count < 65536; ++count)
            end = finder.toNextBoundary();
        const QString expected = text.left(end) + QStringLiteral("\nDisplay truncated.");
        QCOMPARE(view->textView()->toPlainText(), expected);
        QTest::mouseClick(view->copyButton(), Qt::LeftButton);
        // What is copied is the text on display, with its note, and not the full value.
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
    }

    void invalidUtf8InRawPointsToHex() {
        const QString path = databaseWith(SQLiteValue::null());
        // The database is only there to be opened; the bytes come from the literal in the query.
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        // FF and FE can't occur in UTF-8, and the final C3 lacks the byte that has to follow it,
        // so these bytes can't be shown as text.
        executor.start(QStringLiteral("SELECT X'FF41FE00C3' AS payload"), std::nullopt, QueryConsent::confirmed)
            .waitForFinished();
        CellPreviewModel model(std::make_shared<PluginManager>());
        model.loadQuery(executor, 0, 0, QStringLiteral("payload"), path);
        CellPreviewView view(model);
        view.open();
        QTRY_VERIFY(!model.busy());
        QVERIFY(model.preview());
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("payload"));
        QCOMPARE(view.format(), QStringLiteral("Raw"));
        QCOMPARE(view.textView()->toPlainText(), QStringLiteral("Not valid UTF-8. Choose Hex to inspect the bytes."));
        view.representationButton(QStringLiteral("Hex"))->click();
        // The same captured bytes are still fully readable here, which is why the message in Raw
        // points to Hex.
        QCOMPARE(view.textView()->toPlainText(), model.preview()->hex);
    }

    void failedLoadShowsTheErrorWithoutAPreviewBlock() {
        const QString path = databaseWith(SQLiteValue::null());
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        executor.start(QStringLiteral("SELECT 1"), std::nullopt, QueryConsent::confirmed).waitForFinished();
        CellPreviewModel model(std::make_shared<PluginManager>());
        // The result has a single row, so row 7 makes the load fail.
        model.loadQuery(executor, 7, 0, QStringLiteral("1"), path);
        CellPreviewView view(model);
        view.open();
        QTRY_VERIFY(view.isVisible());
        QVERIFY(!view.busyRow()->isHidden());
        QTRY_VERIFY(model.error());
        QVERIFY(view.busyRow()->isHidden());
        QVERIFY(!view.errorLabel()->isHidden());
        QCOMPARE(view.errorLabel()->text(), *model.error());
        // The whole block is hidden, not only the value, so no controls for a missing preview
        // remain beside the error.
        QVERIFY(view.previewBlock()->isHidden());
        // With no preview to choose a representation for, the format is Raw.
        QCOMPARE(view.format(), QStringLiteral("Raw"));
    }

    void escapeAndDoneCloseTheModelAndTheSheet_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("escape") << true;
        QTest::newRow("done") << false;
    }

    void escapeAndDoneCloseTheModelAndTheSheet() {
        QFETCH(bool, escape);
        CellPreviewModel model(std::make_shared<PluginManager>());
        const QString path = databaseWith(SQLiteValue::text(QByteArrayLiteral("value")));
        CellPreviewView view(model);
        // The sheet is opened before the load starts, unlike in showCell(), so the load is still
        // running when the key or the click arrives.
        view.open();
        QTRY_VERIFY(view.isVisible());
        loadCell(model, path, 5);
        QVERIFY(model.busy());
        QVERIFY(!view.busyRow()->isHidden());
        // Generation and task are kept from before the close: one shows that the model was closed,
        // the other lets the test wait for the work it dropped.
        const std::uint64_t generation = model.generation();
        const GuiTask running = model.task();
        if (escape)
            QTest::keyClick(&view, Qt::Key_Escape);
        else
            QTest::mouseClick(view.doneButton(), Qt::LeftButton);
        QVERIFY(!view.isVisible());
        QVERIFY(!model.busy());
        // Only a rise is asked for, not an exact step, so it does not matter whether closing the
        // sheet raises the number more than once.
        QVERIFY(model.generation() > generation);
        // The dropped load must have ended, and its events must have been handled, before an empty
        // preview proves that its late answer was ignored.
        QTRY_VERIFY(!running.isRunning());
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(!model.preview());
        QVERIFY(!model.error());
    }

    void pluginPreviewSwitchesToItsOutput() {
        auto plugins = std::make_shared<FakePlugins>();
        // Two previewers, but only the first takes text. The second must not reach the menu of
        // this cell.
        plugins->installed = {previewer(QStringLiteral("words"), {QStringLiteral("text")}),
                              previewer(QStringLiteral("numbers"), {QStringLiteral("integer")})};
        CellPreviewModel model(plugins);
        const auto view = showCell(model, SQLiteValue::text(QByteArrayLiteral("plain words")));
        QVERIFY(view);
        QTRY_VERIFY(!view->pluginMenuButton()->isHidden());
        const QList<QAction*> items = view->pluginMenuButton()->menu()->actions();
        QCOMPARE(items.size(), 1); // only the previewer of text cells
        // Previewer and plugin name are isolated separately, so a name in a right-to-left script
        // leaves the dash between them in place.
        QCOMPARE(items.at(0)->text(), QStringLiteral("\u2068Look at words\u2069 \u2014 \u2068Inspector\u2069"));
        items.at(0)->trigger();
        QVERIFY(model.pluginBusy());
        // The menu is disabled while a run is open and is enabled again once the output has
        // arrived.
        QVERIFY(!view->pluginMenuButton()->isEnabled());
        QVERIFY(!view->pluginBusyRow()->isHidden());
        QTRY_VERIFY(plugins->pending);
        // The output carries both a text and a tree. The sheet must show the tree, as the check on
        // valueWidget() below confirms.
        const QList<PreviewTreeNode> tree{leaf(QStringLiteral("w"), QStringLiteral("words"), QStringLiteral("2"))};
        plugins->pending->addResult(
            PluginOutput{QStringLiteral("Word count"), QStringLiteral("2 words"), tree, std::nullopt});
        plugins->pending->finish();
        QTRY_VERIFY(!model.pluginBusy());
        // Nobody clicks the "Plugin" button: the sheet changes to the output by itself when the
        // run succeeds.
        QCOMPARE(view->format(), QStringLiteral("Plugin"));
        QVERIFY(view->representations().contains(QStringLiteral("Plugin")));
        QVERIFY(!view->pluginTitleLabel()->isHidden());
        QCOMPARE(view->pluginTitleLabel()->text(), QStringLiteral("\u2068Word count\u2069"));
        QCOMPARE(view->valueWidget(), view->treeView());
        QVERIFY(!view->copyButton()->isEnabled()); // the plugin may not use the clipboard
        QVERIFY(view->pluginMenuButton()->isEnabled());
        // The missing permission concerns the plugin's output only. The cell's own text can be
        // copied as before, and the plugin's title disappears with its output.
        view->representationButton(QStringLiteral("Raw"))->click();
        QVERIFY(view->copyButton()->isEnabled());
        QVERIFY(view->pluginTitleLabel()->isHidden());
    }

    // The sample hexadecimal previewer, found in a user root, enabled and run by the real runner,
    // renders a blob cell in the sheet. The picture is saved for a person to look at: in
    // ORVIK_SCREENSHOT_DIR when set, else in "screenshots" beside the test program.
    void pluginPreviewerRendersACellThroughTheRunner() {
        // Everything the manager works with lies under this folder: the bundled and user packages
        // and the record of approvals.
        const QString root = dir_.filePath(QStringLiteral("plugins"));
        const QString sample = QStringLiteral(ORVIK_PLUGIN_EXAMPLES "/hex-preview.orvik-plugin");
        const QString package = root + QStringLiteral("/user/hex-preview.orvik-plugin");
        QVERIFY(QDir().mkpath(package));
        // QFile::copy() does not replace an existing file, so this relies on the package folder
        // being new in this run.
        for (const QString& file : {QStringLiteral("manifest.json"), QStringLiteral("main.js")})
            QVERIFY(QFile::copy(sample + u'/' + file, package + u'/' + file));
        const auto runner = test::patientRunner();
        const auto manager = std::make_shared<PluginManager>(root + QStringLiteral("/bundled"),
                                                             root + QStringLiteral("/user"),
                                                             root + QStringLiteral("/app/plugin-approvals.json"),
                                                             runner, test::managerServices(root));
        const QString id = QStringLiteral("com.example.hex-preview");
        // Discovery has to finish before the plugin is enabled by its id. Both steps go through
        // the real runner's manager and may be slow, hence the limit of 180000 ms, three minutes.
        QFuture<QList<InstalledPlugin>> enabling = manager->discover();
        QTRY_VERIFY_WITH_TIMEOUT(enabling.isFinished(), 180'000);
        enabling = manager->setEnabled(id, true, true);
        QTRY_VERIFY_WITH_TIMEOUT(enabling.isFinished(), 180'000);
        // Other plugins pass by the first condition; the sample itself must be enabled and free of
        // errors, or its error is printed.
        for (const InstalledPlugin& plugin : enabling.result())
            QVERIFY2(plugin.id != id || (plugin.enabled && !plugin.error), qPrintable(plugin.error.value_or(QString())));

        CellPreviewModel model(manager);
        // The length is given because the array holds a zero byte, at which a plain string would
        // end after "Orvik". 5 letters, 5 binary bytes and 11 for " cell bytes" make 21.
        const QByteArray bytes("Orvik\x00\x01\x02\xfe\xff cell bytes", 21);
        const auto view = showCell(model, SQLiteValue::blob(bytes));
        QVERIFY(view);
        view->resize(720, 520);
        QTRY_VERIFY(!view->pluginMenuButton()->isHidden());
        const QList<QAction*> items = view->pluginMenuButton()->menu()->actions();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.at(0)->text(), QStringLiteral("\u2068Hexadecimal\u2069 \u2014 \u2068Hex Preview\u2069"));
        items.at(0)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!model.pluginBusy(), 180'000);
        QVERIFY2(!model.pluginError(), qPrintable(model.pluginError().value_or(QString())));
        QCOMPARE(view->format(), QStringLiteral("Plugin"));
        QCOMPARE(view->pluginTitleLabel()->text(), QStringLiteral("\u206821 bytes\u2069"));
        QCOMPARE(view->valueWidget(), view->textView());
        // Sixteen bytes fill the first line and the remaining five, "bytes", go on the second. The
        // isolates are set around each line and not around the whole text.
        QCOMPARE(view->textView()->toPlainText(),
                 QStringLiteral("\u20684f 72 76 69 6b 00 01 02 fe ff 20 63 65 6c 6c 20\u2069\n\u206862 79 74 65 73\u2069"));
        QVERIFY(!view->copyButton()->isEnabled()); // the sample has no clipboard.write

        const QString folder = qEnvironmentVariable(
            "ORVIK_SCREENSHOT_DIR", QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(view->grab().save(QDir(folder).filePath(QStringLiteral("cell-preview-plugin.png"))));
    }

    void saveWritesTheCapturedBytesAndReportsRefusals() {
        CellPreviewModel model(std::make_shared<PluginManager>());
        // Eight bytes: two control bytes, "saved" and ff, which is not valid UTF-8. They would not
        // survive being written as text.
        const QByteArray bytes("\x01\x02saved\xff", 8);
        const auto view = showCell(model, SQLiteValue::blob(bytes));
        QVERIFY(view);
        const QString target = dir_.filePath(QStringLiteral("saved.bin"));
        // Both rounds use the same target. The first creates it, so that the second finds it in
        // the way and must be refused.
        for (const bool exists : {false, true}) {
            QTest::mouseClick(view->saveButton(), Qt::LeftButton);
            QFileDialog* panel = view->savePanel();
            QVERIFY(panel);
            QCOMPARE(panel->acceptMode(), QFileDialog::AcceptSave);
            // The dialog's own question about overwriting is turned off, because the answer could
            // not matter: the save refuses an existing file in any case.
            QVERIFY(panel->testOption(QFileDialog::DontConfirmOverwrite));
            QCOMPARE(QFileInfo(panel->selectedFiles().value(0)).fileName(), QStringLiteral("cell-preview.bin"));
            panel->selectFile(target);
            // accept() is protected in QFileDialog but public in QDialog. Called through the base
            // class, it still runs the file dialog's version.
            static_cast<QDialog*>(panel)->accept();
            if (!exists) {
                QTRY_VERIFY(!view->saving());
                QFile saved(target);
                QVERIFY(saved.open(QIODevice::ReadOnly));
                QCOMPARE(saved.readAll(), bytes);
                QVERIFY(!view->saveAlert());
            } else {
                // Existing files are never overwritten: the refusal is shown, the file is kept.
                QTRY_VERIFY(view->saveAlert());
                QCOMPARE(view->saveAlert()->text(),
                         QStringLiteral("Could not create the preview file. Choose a new filename; existing files are "
                                        "never overwritten."));
                QFile saved(target);
                QVERIFY(saved.open(QIODevice::ReadOnly));
                QCOMPARE(saved.readAll(), bytes);
                // Closing the alert ends the second round and leaves the sheet itself open.
                view->saveAlert()->accept();
            }
        }
    }

    // A query cell whose window database is no longer known saves as if it came from nowhere, so
    // a name beside the database is not refused as one of its companions.
    void queryCellWithoutADatabaseSavesBesideAnyFile() {
        const QString path = databaseWith(SQLiteValue::null());
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        // 'companion' has nine letters, which is the file size expected at the end.
        executor.start(QStringLiteral("SELECT 'companion' AS c"), std::nullopt, QueryConsent::confirmed)
            .waitForFinished();
        CellPreviewModel model(std::make_shared<PluginManager>());
        CellPreviewView view(model);
        view.open();
        // The order matters. The refused save must come first, while the target does not exist;
        // the save without a known database then creates it.
        for (const bool known : {true, false}) {
            model.loadQuery(executor, 0, 0, QStringLiteral("c"), known ? std::optional<QString>(path) : std::nullopt);
            QTRY_VERIFY(model.preview());
            // SQLite keeps its write-ahead log under the database's name with "-wal" added. A
            // preview saved there could be taken for the log, so it is refused while the database
            // is known.
            const QString target = path + QStringLiteral("-wal");
            QTest::mouseClick(view.saveButton(), Qt::LeftButton);
            QVERIFY(view.savePanel());
            view.savePanel()->selectFile(target);
            static_cast<QDialog*>(view.savePanel())->accept();
            if (known) {
                QTRY_VERIFY(view.saveAlert());
                QVERIFY(!QFile::exists(target));
                view.saveAlert()->accept();
            } else {
                // A new QFileInfo is made for each try, so the size is read afresh and not from an
                // earlier, cached answer.
                QTRY_COMPARE(QFileInfo(target).size(), qint64(9));
                QVERIFY(!view.saveAlert());
            }
        }
    }

    void windowShowsThePreviewSheetOverItsModel() {
        const QString path = dir_.filePath(QStringLiteral("window.sqlite"));
        // The name holds JSON text, so the sheet should open on JSON Pretty although the column is
        // declared as TEXT.
        QVERIFY(test::runScript(path, "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT);"
                                      "INSERT INTO people VALUES(1, '{\"a\":1}');"));
        Workspace workspace(test::windowServices());
        // Held by a pointer so that the test can destroy the window before it closes the
        // workspace.
        auto view = std::make_unique<WorkspaceView>(workspace);
        view->show();
        workspace.open(path);
        // The waits build on one another: the table must be listed before it is selected, and its
        // schema and rows loaded before a cell of the first row can be shown.
        QTRY_VERIFY(workspace.session() && !workspace.objects().isEmpty());
        workspace.select(QStringLiteral("people"));
        QTRY_VERIFY(workspace.schema() && !workspace.busy());
        QTRY_VERIFY(!workspace.rows().cache().rows().isEmpty());
        // The second round does more than try the other button: it shows that the sheet can be
        // opened again after it was closed.
        for (const bool escape : {true, false}) {
            workspace.showCellPreview(workspace.rows().cache().rows().value(0), QStringLiteral("name"));
            QVERIFY(workspace.cellPreview().shown());
            QCOMPARE(view->presentedSheets().size(), 1);
            auto* sheet = qobject_cast<CellPreviewView*>(view->presentedSheets().at(0));
            QVERIFY(sheet);
            QTRY_VERIFY(sheet->isVisible());
            QCOMPARE(sheet->titleLabel()->text(), QStringLiteral("\u2068people\u2069.\u2068name\u2069"));
            QTRY_VERIFY(workspace.cellPreview().preview());
            QCOMPARE(sheet->format(), QStringLiteral("JSON Pretty"));
            if (escape)
                QTest::keyClick(sheet, Qt::Key_Escape);
            else
                QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
            // Checked without waiting: by the time the key or click returns, the workspace, the
            // window's list of sheets and the model must agree that the sheet is closed.
            QVERIFY(!workspace.cellPreview().shown());
            QVERIFY(view->presentedSheets().isEmpty());
            QVERIFY(!workspace.cellPreview().preview());
        }
        // The window refers to the workspace and therefore goes first. The workspace may be
        // destroyed only after its closing has finished, hence the wait below.
        view.reset();
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    void queryResultCellOpensThePreviewSheet() {
        const QString path = dir_.filePath(QStringLiteral("query.sqlite"));
        QVERIFY(test::runScript(path, "CREATE TABLE docs(body TEXT);"));
        Workspace workspace(test::windowServices());
        {
            // The block makes the window end before the workspace is closed, as view.reset() does
            // in the test above.
            WorkspaceView window(workspace);
            window.show();
            workspace.open(path);
            // The window must be open and idle before it is switched to query mode.
            QTRY_VERIFY(workspace.session() && !workspace.objects().isEmpty() && !workspace.busy());
            workspace.setMode(WindowMode::query);
            auto* queryView = window.findChild<QueryView*>();
            QVERIFY(queryView);
            QueryModel& query = workspace.query();
            // Selects a literal, so the result is known whatever the table holds. The raw string
            // spares escaping the JSON quotes.
            query.setSql(QStringLiteral(R"(SELECT '{"k":[1,2]}' AS doc)"));
            query.run();
            QTRY_VERIFY(!query.busy() && query.count() == 1);

            query.preview(0, 0);
            QVERIFY(query.previewShown());
            auto* sheet = queryView->findChild<CellPreviewView*>();
            QVERIFY(sheet);
            QTRY_VERIFY(sheet->isVisible());
            QCOMPARE(sheet->titleLabel()->text(), QStringLiteral("doc"));
            // The format is Raw until the value arrives, so it is awaited. Once it is JSON Pretty
            // the preview exists and can be read below.
            QTRY_COMPARE(sheet->format(), QStringLiteral("JSON Pretty"));
            QCOMPARE(sheet->textView()->toPlainText(), *query.cellPreview().preview()->prettyJSON);
            // The sheet is deleted after it closes, and a QPointer turns null when that happens. A
            // plain pointer could not show it.
            const QPointer<CellPreviewView> shown(sheet);
            QTest::keyClick(sheet, Qt::Key_Escape);
            QVERIFY(!query.previewShown());
            QVERIFY(!query.cellPreview().preview());
            QTRY_VERIFY(!shown);
        }
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    // Pictures of the sheet for a person to look at, saved when ORVIK_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
        // Skipped rather than passed, so the test report shows that no pictures were made.
        if (folder.isEmpty())
            QSKIP("ORVIK_SCREENSHOT_DIR is not set");
        QVERIFY(QDir().mkpath(folder));
        // The pictures to take: file name, cell value and the representation to choose, which need
        // not be the one the sheet opens on.
        const struct {
            const char* name;
            SQLiteValue value;
            QString format;
        } shots[] = {
            {"cell-preview-json-tree",
             SQLiteValue::text(QByteArrayLiteral(R"({"name":"Ada Lovelace","born":1815,"languages":["English",)"
                                                 R"("French"],"notes":{"engine":"Analytical","published":true}})")),
             QStringLiteral("JSON Tree")},
            {"cell-preview-image", SQLiteValue::blob(pngBytes()), QStringLiteral("Image")},
            {"cell-preview-pdf", SQLiteValue::blob(pdfBytes()), QStringLiteral("PDF")},
        };
        for (const auto& shot : shots) {
            // A fresh model for each picture, declared before its view so that the view is
            // destroyed first.
            CellPreviewModel model(std::make_shared<PluginManager>());
            const auto view = showCell(model, shot.value);
            QVERIFY(view);
            // The button is missing when the representation is not offered. The click is then left
            // out, and the comparison below reports the format that is shown.
            if (QAbstractButton* button = view->representationButton(shot.format))
                button->click();
            QCOMPARE(view->format(), shot.format);
            QTest::qWait(50); // only lets the picture settle before it is taken; nothing is checked
            const QString file = QDir(folder).filePath(QString::fromLatin1(shot.name) + QStringLiteral(".png"));
            QVERIFY(view->grab().save(file));
        }
    }
};

// Starts the class's private slots as tests; its Q_OBJECT code comes from the moc file included
// below.
ORVIK_QTEST_MAIN(CellPreviewViewTest)

#include "tst_cellpreviewview.moc"
