/*
 * Renders windows and sheets in the light and dark looks and measures from their pixels whether
 * text, symbols and borders stand out enough. A picture is taken of a window, an area of a widget
 * is mapped into it, and the colours found there become a Reading that check() holds against a
 * contrast limit. Shortfalls gather in a shared list, which each test clears at its start and
 * reports at its end. The look to build in must be set before a window is made; the look to show
 * is set afterwards, and the new palette must have arrived before the picture is taken.
 */
#include "Orvik/Grid/DataGrid.h"
#include "Orvik/Kit/SpreadsheetTable.h"
#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Preview/CellPreviewView.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Query/QueryResultGrid.h"
#include "Orvik/Query/QueryView.h"
#include "Orvik/Query/SQLEditor.h"
#include "Orvik/Shell/Appearance.h"
#include "Orvik/Snapshots/ComparisonModel.h"
#include "Orvik/Snapshots/ComparisonView.h"
#include "Orvik/Structure/SchemaEditView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Transfer/ImportView.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Window/MainToolbar.h"
#include "Orvik/Window/Sidebar.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

using namespace orvik;

namespace {

// The tests lean on these rows. The note of row 1 is NULL, which gives the grid a NULL to draw,
// "Door handle" in the last row tells that all four have loaded, and "suppliers" gives the sidebar
// a table that is not selected.
const char* const storeScript = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT);"
                                "INSERT INTO items VALUES (1, 'Anchor bolt', NULL), (2, 'Brass hinge', 'spare'),"
                                " (3, 'Copper pipe', NULL), (4, 'Door handle', 'boxed');"
                                "CREATE TABLE suppliers(id INTEGER PRIMARY KEY, name TEXT);";

using Choice = Appearance::Choice;

// What a part of the window shows: the colour most of its pixels have (its background) and the
// pixel that stands out from it most (the ink of its text or symbol).
struct Reading {
    // Both colours start out invalid and stay so when nothing could be read, which check() reports
    // as a fault.
    QColor background;
    QColor ink;
};

// Counts how often each colour occurs, takes the commonest as the background and then the colour
// with the highest contrast to it as the ink, however rare. With 80 white, 15 grey and 5 black
// pixels the background is white and the ink black. The area must therefore hold more background
// than text.
Reading read(const QImage& picture, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect inside = area.intersected(picture.rect());
    // The alpha bits are forced on, so pixels that differ only in alpha count as one colour.
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[picture.pixel(x, y) | 0xff000000u];
    Reading reading;
    // An area wholly outside the picture gives no counts, and there would be no largest entry to
    // take below.
    if (counts.empty())
        return reading;
    reading.background = QColor::fromRgb(
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
    double best = 0;
    // The background itself is among the candidates, so in an area of one colour the ink comes out
    // the same as the background.
    for (const auto& [rgb, count] : counts) {
        const double ratio = test::contrast(QColor::fromRgb(rgb), reading.background);
        if (ratio > best) {
            best = ratio;
            reading.ink = QColor::fromRgb(rgb);
        }
    }
    return reading;
}

// The colour a symbol is drawn in now: its most covered pixel.
QColor inkOf(const QIcon& icon) {
    // A fixed size and a scale of 1 keep the result independent of the screen. This format stores
    // colours not multiplied by alpha, so a pixel's colour can be read as it is.
    const QImage image = icon.pixmap(QSize(32, 32), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    // Starts fully transparent. Only a strictly higher alpha replaces it, so the first of several
    // equally covered pixels wins.
    QRgb ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > qAlpha(ink))
                ink = image.pixel(x, y);
    // Only a fully opaque pixel counts as the ink. If the strongest one has alpha 200, say, the
    // result is an invalid colour and check() reports that there was nothing to read.
    return qAlpha(ink) == 255 ? QColor::fromRgb(ink) : QColor();
}

// "xcb" is the name of Qt's X11 platform plugin.
bool underX() { return QGuiApplication::platformName() == u"xcb"; }

// The window as the screen shows it: under a real X server the pixels the server holds, else the
// widget's own rendering.
QImage picture(QWidget* window) {
    // Paints at once, so that changes still waiting for the event loop are in the picture.
    window->repaint();
    const QImage image = underX() ? window->screen()->grabWindow(window->winId()).toImage() : window->grab().toImage();
    return image.convertToFormat(QImage::Format_RGB32);
}

// Turns a rectangle in the widget's own coordinates into one in the window's picture. The window
// must be the widget's ancestor, as mapTo() requires, and the result serves directly as pixel
// positions, which fits a scale of 1.
QRect areaIn(QWidget* window, QWidget* widget, const QRect& rect) {
    return QRect(widget->mapTo(window, rect.topLeft()), rect.size());
}

// Used in the names of the screenshots. Any choice other than dark reads as light.
QString lookName(Choice choice) { return choice == Choice::dark ? QStringLiteral("dark") : QStringLiteral("light"); }

// The edge of a control, `rect` in the window's pixels: the colour just outside its left edge (the
// background it stands on) and the pixel of its outermost two rings that stands out from it most.
Reading edgeOf(const QImage& picture, const QRect& rect) {
    Reading reading;
    const QPoint outside(rect.left() - 2, rect.center().y());
    // A control less than two pixels from the picture's left edge has no such outside pixel. The
    // reading stays empty and becomes a fault in check().
    if (!picture.rect().contains(outside))
        return reading;
    reading.background = QColor::fromRgb(picture.pixel(outside));
    double best = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            // True for the two outermost pixels on each side. For a control spanning 10 to 29 in
            // both directions these are 10, 11, 28 and 29, so text or a tick further in cannot
            // pass for the border.
            const bool ring = x - rect.left() < 2 || rect.right() - x < 2 || y - rect.top() < 2 || rect.bottom() - y < 2;
            if (!ring || !picture.rect().contains(x, y))
                continue;
            const QColor pixel = QColor::fromRgb(picture.pixel(x, y));
            if (const double ratio = test::contrast(pixel, reading.background); ratio > best) {
                best = ratio;
                reading.ink = pixel;
            }
        }
    return reading;
}

// Where a check box draws its box.
QRect indicatorOf(QCheckBox* box) {
    // The style decides where the box goes, from the state and size copied out of the widget. The
    // rectangle is in the check box's own coordinates, so callers still have to map it into the
    // window.
    QStyleOptionButton option;
    option.initFrom(box);
    return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
}

} // namespace

// Each test runs once for each row of addLooks(). A part that reads badly does not end the run: it
// is added to the list of faults, so one run names all the parts that fall short in that look.
class WindowAppearanceTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::unique_ptr<Workspace> workspace_;
    // Built over *workspace_, so it has to go first, both in cleanup() and by the order of
    // declaration.
    std::unique_ptr<WorkspaceView> view_;
    // The same test object serves all tests and rows, so each test clears this list before it
    // starts.
    QStringList faults_;

    // One part of the window: its text must stand 4.5:1 from its background, a symbol 3:1, and
    // the background must belong to the look in effect unless it is a highlight of its own.
    void check(const QString& part, const Reading& reading, double least, bool ofTheLook = true) {
        const double ratio = test::contrast(reading.ink, reading.background);
        const bool dark = Appearance::isDark();
        // Without two valid colours there is no contrast to judge, so this is a fault of its own
        // and the other checks are skipped.
        if (!reading.background.isValid() || !reading.ink.isValid()) {
            faults_.append(part + QStringLiteral(": nothing to read"));
            return;
        }
        // Lightness runs from 0 to 255 and is split at 128. A background of #f0f0f0 has lightness
        // 240, so it passes in the light look and is a fault in the dark one, however readable its
        // text.
        if (ofTheLook && (reading.background.lightness() < 128) != dark)
            faults_.append(QStringLiteral("%1: background %2 does not belong to the %3 look")
                               .arg(part, reading.background.name(), dark ? u"dark" : u"light"));
        // A ratio exactly at the limit passes. One part can give two faults, one for its
        // background and one for its contrast.
        if (ratio < least)
            faults_.append(QStringLiteral("%1: %2 on %3 is %4:1, below %5:1")
                               .arg(part, reading.ink.name(), reading.background.name())
                               .arg(ratio, 0, 'f', 2)
                               .arg(least));
    }

    // The one limit for text of any size.
    void checkText(const QString& part, const QImage& image, const QRect& area) { check(part, read(image, area), 4.5); }

    // A symbol: the colour its icon draws in now, on the background the window shows behind it.
    void checkSymbol(const QString& part, const QImage& image, const QRect& area, const QIcon& icon) {
        // Only the background is kept from the picture. The area may hold text as well, as a
        // sidebar row does, and the strongest pixel could then belong to the text, so the ink
        // comes from the icon instead.
        Reading reading = read(image, area);
        reading.ink = inkOf(icon);
        check(part, reading, 3.0);
    }

    // The look a window is built in and the look it shows: the switch in the toolbar (or the
    // desktop's own switch) changes the look of windows already on screen.
    static void addLooks() {
        // The looks travel as plain integers, which need no registration with Qt's meta types, and
        // are cast back to Choice in the tests.
        QTest::addColumn<int>("built");
        QTest::addColumn<int>("shown");
        QTest::newRow("light") << int(Choice::light) << int(Choice::light);
        QTest::newRow("dark") << int(Choice::dark) << int(Choice::dark);
        QTest::newRow("light, switched to dark") << int(Choice::light) << int(Choice::dark);
        QTest::newRow("dark, switched to light") << int(Choice::dark) << int(Choice::light);
    }

    void reportFaults() {
        // Every fault gets its own line in the log before the one failing check, which gives only
        // their number.
        for (const QString& fault : std::as_const(faults_))
            qWarning("%s", qPrintable(fault));
        QVERIFY2(faults_.isEmpty(), qPrintable(QStringLiteral("%1 parts do not read").arg(faults_.size())));
    }

    // A window over `file` of the test's folder, built in the look set now, listing its `objects`
    // objects, with `table` selected and its schema read; nothing when it does not get there.
    WorkspaceView* openWindow(const QString& file, qsizetype objects, const QString& table) {
        // Expects cleanup() to have emptied both members: with an old view still there, this
        // assignment would destroy the workspace under it.
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->resize(1050, 680);
        view_->show();
        if (!QTest::qWaitForWindowExposed(view_.get()))
            return nullptr;
        workspace_->open(dir_.filePath(file));
        // The count must match exactly. One object too many or too few ends in a timeout and a
        // null result, which callers check with QVERIFY.
        if (!QTest::qWaitFor([&] { return workspace_->session() && workspace_->objects().size() == objects; },
                             test::eventWaitMilliseconds))
            return nullptr;
        workspace_->select(table);
        if (!QTest::qWaitFor([&] { return workspace_->schema() && !workspace_->busy(); }, test::eventWaitMilliseconds))
            return nullptr;
        // view_ keeps the ownership, so the pointer is good until cleanup().
        return view_.get();
    }

    // Keeps a picture beside the test program for looking at by eye. The platform is part of the
    // name, so a run under X and one without do not overwrite each other's files.
    void save(const QImage& image, const QString& name) {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(folder);
        QVERIFY(image.save(folder + QStringLiteral("/appearance-%1-%2.png").arg(name, underX() ? u"xvfb" : u"offscreen")));
    }

private Q_SLOTS:
    // The database is made once, and the tests that open it only read from it.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY(test::runScript(dir_.filePath(QStringLiteral("store.sqlite")), storeScript));
    }

    // The order matters: the view goes before the workspace it shows, and the workspace is
    // destroyed only after its closing has finished. The query history and the chosen look outlast
    // a window, so both are reset for the next row.
    void cleanup() {
        view_.reset();
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
            workspace_.reset();
        }
        QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).remove(QueryModel::historyKey);
        Appearance::useSystem();
    }

    void everyPartReadsInTheLookInEffect_data() { addLooks(); }

    void everyPartReadsInTheLookInEffect() {
        QFETCH(int, built);
        QFETCH(int, shown);
        faults_.clear();
        // Must come before the window is made, so that its widgets, styles and icons start out in
        // this look.
        Appearance::set(Choice(built));
        WorkspaceView* window = openWindow(QStringLiteral("store.sqlite"), 2, QStringLiteral("items"));
        QVERIFY(window);
        auto* grid = static_cast<DataGrid*>(window->dataGrid());
        SpreadsheetTable& table = grid->table();
        // Waits for the text of the last row and not only for the row count, so the grid has real
        // content when the picture is taken.
        QTRY_VERIFY(!workspace_->busy() && table.model()->rowCount() == 4 &&
                    table.model()->index(3, 1).data().toString() == u"Door handle");
        Appearance::set(Choice(shown));
        // A window takes the application's new palette from the event loop.
        QTRY_COMPARE(window->palette().color(QPalette::Window), QGuiApplication::palette().color(QPalette::Window));
        // For example "dark-from-light" for a window built light and switched to dark.
        const QString look = QStringLiteral("%1-from-%2").arg(lookName(Choice(shown)), lookName(Choice(built)));

        // Data mode.
        QImage image = picture(window);
        save(image, look + QStringLiteral("-data"));
        // The inset leaves out the cell's edges, where grid lines could be taken for ink. A cell
        // of 100 by 24 pixels is read as 97 by 21.
        const auto cell = [&](int row, int column) {
            return areaIn(window, table.viewport(), table.visualRect(table.model()->index(row, column)).adjusted(1, 1, -2, -2));
        };
        checkText(QStringLiteral("grid cell"), image, cell(0, 1));
        // Column 2 is the note, which is NULL in the first row.
        checkText(QStringLiteral("NULL in the grid"), image, cell(0, 2));
        QHeaderView* header = table.horizontalHeader();
        checkText(QStringLiteral("grid column title"), image,
                  areaIn(window, header,
                         QRect(header->sectionViewportPosition(1), 1, header->sectionSize(1) - 2, header->height() - 2)));

        QTreeWidget* list = window->sidebar()->list();
        QTreeWidgetItem* section = list->topLevelItem(0);
        QTreeWidgetItem* suppliers = section->child(1);
        QCOMPARE(suppliers->text(0), QStringLiteral("suppliers"));
        // A selected row would be drawn on its highlight, which need not belong to the look.
        // "items" is the selected table, so "suppliers" is read instead.
        QVERIFY(!suppliers->isSelected());
        const QRect row = list->visualItemRect(suppliers);
        checkText(QStringLiteral("sidebar table name"), image, areaIn(window, list->viewport(), row));
        // The same row as for the name, which is why the symbol's colour comes from the icon and
        // not from the strongest pixel.
        checkSymbol(QStringLiteral("sidebar table symbol"), image, areaIn(window, list->viewport(), row),
                    suppliers->icon(0));
        checkText(QStringLiteral("sidebar section title"), image,
                  areaIn(window, list->viewport(), list->visualItemRect(section)));

        auto* status = window->findChild<QLabel*>(QStringLiteral("statusState"));
        // Makes sure the label holds the text expected before its pixels are judged.
        QCOMPARE(status->text(), QStringLiteral("4 rows loaded"));
        checkText(QStringLiteral("status text"), image, areaIn(window, status, status->rect()));
        QToolButton* structure = window->modeButton(WindowMode::structure);
        checkText(QStringLiteral("mode picker"), image, areaIn(window, structure, structure->rect().adjusted(2, 2, -2, -2)));

        // The More button while its menu is open.
        QToolButton* more = window->toolbar()->buttonFor(window->toolbar()->moreMenu()->menuAction());
        // Holding the button down gives it the face it has while its menu is open, without a popup
        // that would cover the window or take over the input. It is released once the picture is
        // taken.
        more->setDown(true);
        image = picture(window);
        more->setDown(false);
        checkSymbol(QStringLiteral("More button"), image, areaIn(window, more, more->rect().adjusted(2, 2, -2, -2)),
                    more->icon());

        // Query mode, after a run.
        workspace_->setMode(WindowMode::query);
        auto* query = window->findChild<QueryView*>();
        workspace_->query().setSql(QStringLiteral("SELECT name, note FROM items ORDER BY id"));
        workspace_->query().run();
        SpreadsheetTable& results = query->grid().table();
        // The status label is read as well, so the wait also covers its text, not only the four
        // rows.
        QTRY_VERIFY(!workspace_->query().busy() && results.model()->rowCount() == 4 &&
                    !query->statusLabel().text().isEmpty());
        image = picture(window);
        save(image, look + QStringLiteral("-query"));
        QPushButton& run = query->runButton();
        // Three pixels are cut from each side to keep the button's border out of the reading.
        const QRect face = areaIn(window, &run, run.rect().adjusted(3, 3, -3, -3));
        checkText(QStringLiteral("Run button"), image, face);
        checkSymbol(QStringLiteral("Run button symbol"), image, face, run.icon());
        checkText(QStringLiteral("query status"), image, areaIn(window, &query->statusLabel(), query->statusLabel().rect()));
        checkText(QStringLiteral("query result"), image,
                  areaIn(window, results.viewport(),
                         results.visualRect(results.model()->index(1, 0)).adjusted(1, 1, -2, -2)));
        // "SELECT" is a keyword in its own colour, "name" plain text.
        const auto span = [&](int from, int to) {
            SQLEditor& editor = query->editor();
            // A cursor of its own on the document, so measuring does not move the editor's cursor
            // or change its selection.
            QTextCursor cursor(editor.document());
            cursor.setPosition(from);
            const QRect start = editor.cursorRect(cursor);
            cursor.setPosition(to);
            // Reaches from the left of the first character to the left of the one at `to`, in the
            // height of the first. Both positions must be on the same line.
            return areaIn(window, editor.viewport(),
                          QRect(start.topLeft(), QPoint(editor.cursorRect(cursor).left(), start.bottom())));
        };
        // In "SELECT name, note ..." positions 0 to 6 cover the keyword and 7 to 11 cover "name".
        checkText(QStringLiteral("SQL keyword"), image, span(0, 6));
        checkText(QStringLiteral("SQL text"), image, span(7, 11));

        // A menu of the query bar.
        QMenu* history = query->historyButton().menu();
        // popup() returns at once, where exec() would hold the test until the menu closes.
        history->popup(query->historyButton().mapToGlobal(QPoint(0, query->historyButton().height())));
        QTRY_VERIFY(history->isVisible());
        // The menu is a window of its own, so it is pictured by itself and the geometry of its
        // actions needs no mapping.
        const QImage menu = picture(history);
        checkText(QStringLiteral("history menu"), menu, history->actionGeometry(history->actions().constFirst()));
        history->hide();

        reportFaults();
    }

    // An unticked check box and the border of a field stand 3:1 from what they stand on: the box of
    // Import CSV's "Create new table", the boxes of the change rows of a comparison (What Changed
    // shows its rows in the same sheet), the fields and boxes of a schema change and those of plugin
    // fields (inspector criteria, New Database).
    void checkBoxesAndFieldBordersStandOut_data() { addLooks(); }

    void checkBoxesAndFieldBordersStandOut() {
        QFETCH(int, built);
        QFETCH(int, shown);
        faults_.clear();
        Appearance::set(Choice(built));
        const QString look = QStringLiteral("%1-from-%2").arg(lookName(Choice(shown)), lookName(Choice(built)));

        // Gathers controls from several windows first. The look is then switched once for all of
        // them, and only after that are they measured.
        QList<std::pair<QString, QWidget*>> parts;
        // Insists on an unticked box, since the outline of an empty one is what is to be measured.
        // A failure leaves only this lambda: the box is not added, and the test goes on to the
        // next part.
        const auto box = [&](const QString& part, QCheckBox* toggle) {
            QVERIFY2(toggle && !toggle->isChecked(), qPrintable(part));
            parts.append({part, toggle});
        };

        // Import CSV, over the window.
        QVERIFY(openWindow(QStringLiteral("store.sqlite"), 2, QStringLiteral("items")));
        workspace_->transfer().setShown(true);
        QTRY_VERIFY(!view_->presentedSheets().isEmpty());
        auto* import = qobject_cast<ImportView*>(view_->presentedSheets().constFirst());
        QVERIFY(import);
        QTRY_VERIFY(import->isVisible());
        box(QStringLiteral("Import CSV \"Create new table\""), import->createToggle());

        // A schema change.
        SchemaEditView schema(*workspace_, QStringLiteral("Add Column"), [](bool) {});
        schema.show();
        QVERIFY(QTest::qWaitForWindowExposed(&schema));
        box(QStringLiteral("schema change \"Required\""), schema.requiredToggle());
        parts.append({QStringLiteral("schema change name field"), schema.nameField()});

        // The change rows of a comparison.
        QTemporaryDir store;
        const auto service = std::make_shared<SnapshotService>(store.filePath(QStringLiteral("store")));
        const QString source = dir_.filePath(QStringLiteral("changes.sqlite"));
        // The folder outlives each row of looks. With the file of the previous row still there,
        // CREATE TABLE would fail.
        QFile::remove(source);
        QVERIFY(test::runScript(source, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a');"));
        const Snapshot older = finishedResult(service->create(source, std::nullopt));
        // One row added and one changed since the older snapshot, which makes the two change rows
        // the comparison must list below.
        QVERIFY(test::runScript(source, "INSERT INTO t VALUES (2, 'b'); UPDATE t SET v = 'c' WHERE id = 1;"));
        const Snapshot newer = finishedResult(service->create(source, std::nullopt));
        ComparisonView comparison({newer, older}, service, std::nullopt);
        comparison.show();
        QVERIFY(QTest::qWaitForWindowExposed(&comparison));
        comparison.compareButton()->click();
        QTRY_VERIFY(!comparison.model().busy());
        comparison.tableList()->setCurrentRow(0);
        QTRY_VERIFY(!comparison.model().loading() && comparison.rowList()->count() == 2);
        box(QStringLiteral("comparison row box"), comparison.rowCheckBox(1));

        // Plugin fields.
        PluginFieldsView::Values values{[] { return PluginInspectorValues{}; }, [](const PluginInspectorValues&) {}};
        // Like the values above, the drafts read as empty and edits to them are dropped, so the
        // fields come up blank and the check box unticked.
        PluginFieldsView::Drafts drafts{[] { return QMap<QString, QString>{}; }, [](const QMap<QString, QString>&) {}};
        QWidget host;
        // The host is a plain QWidget, so this name is what tells its screenshot from others.
        host.setObjectName(QStringLiteral("PluginFields"));
        auto* hostLayout = new QVBoxLayout(&host);
        hostLayout->setContentsMargins(16, 16, 16, 16);
        auto* fieldsView = new PluginFieldsView(values, drafts, &host);
        PluginFieldsView& fields = *fieldsView;
        hostLayout->addWidget(fieldsView);
        // The id serves as the label too, and it is also the object name by which the controls are
        // found below.
        const auto field = [](const char* id, const char* type) {
            PluginInspectorField declared;
            declared.id = QString::fromLatin1(id);
            declared.type = QString::fromLatin1(type);
            declared.label = declared.id;
            return declared;
        };
        fields.setFields({field("name", "text"), field("limit", "number"), field("since", "date"),
                          field("archived", "checkbox")});
        host.resize(440, host.sizeHint().height());
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // A control that is not found is added as null and caught by the visibility check in the
        // loop further down.
        parts.append({QStringLiteral("plugin text field"), fields.findChild<QLineEdit*>(QStringLiteral("name"))});
        parts.append({QStringLiteral("plugin number field"), fields.findChild<QLineEdit*>(QStringLiteral("limit"))});
        parts.append({QStringLiteral("plugin date field"), fields.findChild<QDateEdit*>(QStringLiteral("since"))});
        box(QStringLiteral("plugin check box"), fields.findChild<QCheckBox*>(QStringLiteral("archived")));

        Appearance::set(Choice(shown));
        // One sheet is waited for, and the events still pending are then worked off for the other
        // windows.
        QTRY_COMPARE(schema.palette().color(QPalette::Window), QGuiApplication::palette().color(QPalette::Window));
        QCoreApplication::processEvents();
        // One picture for each window, shared by the controls in it.
        QHash<QWidget*, QImage> pictures;
        for (const auto& [part, widget] : std::as_const(parts)) {
            QVERIFY2(widget && widget->isVisible(), qPrintable(part));
            widget->clearFocus();
            QWidget* window = widget->window();
            if (!pictures.contains(window)) {
                // The windows overlap on a real screen: the one read comes to the front first.
                window->raise();
                QCoreApplication::processEvents();
                pictures.insert(window, picture(window));
                const QString name = window->objectName().isEmpty() ? QString::fromLatin1(window->metaObject()->className())
                                                                    : window->objectName();
                // Only the part of a class name after the last colon is kept, so
                // "orvik::ComparisonView" is saved as "ComparisonView".
                save(pictures.value(window), look + QStringLiteral("-controls-") + name.section(u':', -1));
            }
            // A check box is measured around its box alone, since its widget also covers the
            // label. For a field the whole widget is the control.
            auto* toggle = qobject_cast<QCheckBox*>(widget);
            const QRect rect = areaIn(window, widget, toggle ? indicatorOf(toggle) : widget->rect());
            check(part, edgeOf(pictures.value(window), rect), 3.0);
        }
        reportFaults();
    }

    // The selected segment of a row of toggles stands 3:1 from the segments beside it, and the
    // text of each 4.5:1 from its own face: the cell preview's representations (Raw, Hex, JSON
    // Pretty, JSON Tree, with JSON Pretty chosen) and the window's modes.
    void selectedSegmentsStandOut_data() { addLooks(); }

    void selectedSegmentsStandOut() {
        QFETCH(int, built);
        QFETCH(int, shown);
        faults_.clear();
        Appearance::set(Choice(built));
        const QString path = dir_.filePath(QStringLiteral("segments.sqlite"));
        // Made for the first row of looks and reused by the others, which only read it.
        if (!QFile::exists(path))
            QVERIFY(test::runScript(path, "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT);"
                                          "INSERT INTO docs VALUES (1, '{\"a\": [1, 2]}');"));
        WorkspaceView* window = openWindow(QStringLiteral("segments.sqlite"), 1, QStringLiteral("docs"));
        QVERIFY(window);
        // The row is dereferenced on the next line, so it must have been loaded.
        QTRY_VERIFY(workspace_->cachedRow(0));
        workspace_->showCellPreview(*workspace_->cachedRow(0), QStringLiteral("body"));
        QTRY_VERIFY(workspace_->cellPreview().shown() && !workspace_->cellPreview().busy());
        auto* preview = window->findChild<CellPreviewView*>();
        QVERIFY(preview);
        // Nothing here picks a format: the preview has to settle on JSON Pretty by itself for a
        // cell that holds JSON.
        QTRY_VERIFY(preview->isVisible() && preview->format() == u"JSON Pretty");
        Appearance::set(Choice(shown));
        QTRY_COMPARE(preview->palette().color(QPalette::Window), QGuiApplication::palette().color(QPalette::Window));
        QCoreApplication::processEvents();
        const QString look = QStringLiteral("%1-from-%2").arg(lookName(Choice(shown)), lookName(Choice(built)));

        // Each row: its segments in order and the one selected.
        const auto checkRow = [&](const QString& row, QWidget* window, const QList<QAbstractButton*>& segments) {
            const QImage image = picture(window);
            save(image, look + QStringLiteral("-segments-") + row);
            // Kept in the order of the segments, so one index serves both lists.
            QList<Reading> faces;
            for (QAbstractButton* segment : segments) {
                faces.append(read(image, areaIn(window, segment, segment->rect().adjusted(3, 3, -3, -3))));
                // The selected segment may have a highlight of its own, so only the others must
                // have a background of the current look.
                check(row + u' ' + segment->text(), faces.constLast(), 4.5, !segment->isChecked());
            }
            const auto selected = std::find_if(segments.cbegin(), segments.cend(),
                                               [](const QAbstractButton* segment) { return segment->isChecked(); });
            // Without a selected segment there is nothing to compare its neighbours with, so this
            // is noted as a fault and the row is left.
            if (selected == segments.cend()) {
                faults_.append(row + QStringLiteral(": no segment is selected"));
                return;
            }
            const qsizetype at = selected - segments.cbegin();
            // With JSON Pretty at index 2, the neighbours are Hex at 1 and JSON Tree at 3. A
            // selected segment at either end has just one.
            for (const qsizetype neighbour : {at - 1, at + 1}) {
                if (neighbour < 0 || neighbour >= segments.size())
                    continue;
                // Puts two faces into one Reading, the neighbour's as background and the selected
                // one's as ink, so check() measures the contrast between the segments and not that
                // of their text.
                const Reading against{faces.at(neighbour).background, faces.at(at).background};
                check(row + QStringLiteral(" selected segment beside ") + segments.at(neighbour)->text(), against, 3.0,
                      false);
            }
        };
        QList<QAbstractButton*> formats;
        for (const char* name : {"Raw", "Hex", "JSON Pretty", "JSON Tree"})
            formats.append(preview->representationButton(QString::fromLatin1(name)));
        // The lambda reads every button it is given, so a name that matched none must stop the
        // test here.
        QVERIFY(!formats.contains(nullptr));
        checkRow(QStringLiteral("cell preview"), preview, formats);
        // The preview is put away first, so that the mode buttons are read from a window without
        // it.
        workspace_->cellPreview().setShown(false);
        QTRY_VERIFY(!preview->isVisible());

        QList<QAbstractButton*> modes;
        for (const WindowMode mode : {WindowMode::data, WindowMode::structure, WindowMode::query})
            modes.append(window->modeButton(mode));
        checkRow(QStringLiteral("modes"), window, modes);
        reportFaults();
    }

    void errorLinesOfSheetsRead_data() { addLooks(); }

    void errorLinesOfSheetsRead() {
        QFETCH(int, built);
        QFETCH(int, shown);
        faults_.clear();
        Appearance::set(Choice(built));
        // No file is opened here: setting the error on the workspace is enough to bring up the
        // sheet's error line. Declared before the sheet, the workspace also outlives it.
        Workspace workspace(test::windowServices());
        SchemaEditView sheet(workspace, QStringLiteral("Create Table"), [](bool) {});
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        workspace.setError(QStringLiteral("That change violates a database constraint. UNIQUE constraint failed: t.x"));
        // Switched while the error is already showing, so the colour of a line on screen has to
        // follow the new look.
        Appearance::set(Choice(shown));
        QTRY_COMPARE(sheet.palette().color(QPalette::Window), QGuiApplication::palette().color(QPalette::Window));
        QLabel* error = sheet.errorLabel();
        QVERIFY(error->isVisible());
        checkText(QStringLiteral("sheet error"), picture(&sheet), areaIn(&sheet, error, error->rect()));
        reportFaults();
    }
};

ORVIK_QTEST_MAIN(WindowAppearanceTest)
#include "tst_windowappearance.moc"
