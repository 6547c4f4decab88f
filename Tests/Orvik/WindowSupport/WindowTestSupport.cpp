/*
 * Gives window tests a shared set of services, ready-made automation rules, screenshots and a
 * check of the windows stacked over a frame. The snapshot store and the automation store are
 * function-local statics over one temporary folder, so storeAutomationRules writes into the very
 * store that windowServices hands out. The check in windowsOverFaults first compares the geometry
 * of those windows and their buttons with the frame's, then paints them all into one picture and
 * searches it for black. Pictures reach the disk only when ORVIK_SCREENSHOT_DIR is set.
 */
#include "Orvik/WindowSupport/WindowTestSupport.h"

#include "Orvik/Shell/Appearance.h"
#include "Orvik/Shell/DatabaseFrame.h"
#include "Orvik/Shell/ProcessServices.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QWidget>
#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace orvik::test {

namespace {

// The folder of the test windows' snapshot store and automation rules, made on first use and
// removed when the test process ends.
const QTemporaryDir& scratchFolder() {
    // QTemporaryDir replaces the trailing XXXXXX with characters of its own, so test processes
    // running side by side get separate folders.
    static const QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/orvik-test-services-XXXXXX"));
    return folder;
}

const std::shared_ptr<SnapshotService>& scratchSnapshots() {
    // Building the store calls scratchFolder(), so the folder is complete before the store is.
    // Statics are destroyed in reverse order, so this reference is dropped before the folder is
    // removed.
    static const auto store = std::make_shared<SnapshotService>(scratchFolder().filePath(QStringLiteral("Snapshots")));
    return store;
}

const std::shared_ptr<PluginAutomationStore>& scratchAutomationRules() {
    static const auto store = std::make_shared<PluginAutomationStore>(
        resolvedEntryPath(scratchFolder().filePath(QStringLiteral("Automation"))));
    return store;
}

} // namespace

std::shared_ptr<PluginManager> processPlugins() { return ProcessServices::plugins(); }

WindowServices windowServices(std::shared_ptr<PluginManager> plugins) {
    // Two windows made in one process share both stores; only the plugin manager can differ
    // between them.
    return WindowServices{plugins ? std::move(plugins) : processPlugins(), scratchSnapshots(),
                          scratchAutomationRules()};
}

void storeAutomationRules(const QString& path, const QList<PluginAutomationRule>& rules) {
    PluginAutomationStore& store = *scratchAutomationRules();
    const QString identity = PluginAutomationStore::identityOf(path);
    // The write takes what the store now holds for this identity as its third argument, so the
    // read must use the same identity and come right before it.
    store.write(rules, identity, store.read(identity));
}

PluginAutomationRule automationRule(PluginAutomationTrigger trigger, const QString& matching, const QString& title) {
    // The members are filled by position, so a new order in PluginAutomationRule must be followed
    // here. Each call makes a new id, which keeps two rules built from the same arguments apart.
    return PluginAutomationRule{
        QUuid::createUuid(), title, true, trigger, matching,
        {PluginAutomationStep{QStringLiteral("com.example.jobs"), QStringLiteral("report"), QString(64, u'0'), {}}}};
}

void saveScreenshots(QWidget* widget, const QString& name) {
    const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // "sheet.png" and "sheet" both give the stem "sheet", and so the files "sheet-light.png" and
    // "sheet-dark.png".
    const QString stem = name.endsWith(QStringLiteral(".png")) ? name.chopped(4) : name;
    const Appearance::Choice chosen = Appearance::current();
    for (const auto& [choice, suffix] : {std::pair{Appearance::Choice::light, "-light.png"},
                                         std::pair{Appearance::Choice::dark, "-dark.png"}}) {
        Appearance::set(choice);
        // Widgets a layout took in are shown, and layouts run, on the next pass of the event loop.
        QCoreApplication::processEvents();
        // The pass above can itself post layout requests; these are delivered now, to every
        // receiver, so that the picture shows the finished layout.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const bool saved = widget->grab().save(folder + u'/' + stem + QLatin1String(suffix));
        // A failing QVERIFY returns from this function at once, so the appearance has to be put
        // back before it, or later tests would run in the wrong one.
        if (!saved)
            Appearance::set(chosen);
        QVERIFY(saved);
    }
    Appearance::set(chosen);
}

std::unique_ptr<DatabaseFrame> showInFrame(QWidget* content) {
    auto frame = std::make_unique<DatabaseFrame>();
    auto* window = new OrvikWindow(QStringLiteral("Window"));
    // The content goes in before the frame is shown, so the first layout already counts it. The
    // caller must keep the returned pointer, as the frame is destroyed with it.
    window->setContent(content);
    frame->addWindow(window);
    frame->show();
    return frame;
}

namespace {

// The window `window` stands over: its parent's window; none for a window of its own.
QWidget* windowBelow(const QWidget* window) {
    // The climb has to start at the parent: window() of a window is that window itself, and the
    // loop in depthOver would never end.
    QWidget* parent = window->parentWidget();
    return parent ? parent->window() : nullptr;
}

// How many windows `window` stands over down to `frame`; 0 when it does not stand over `frame`.
int depthOver(const QWidget* window, const QWidget* frame) {
    int depth = 0;
    // For a menu over a sheet over `frame`, the first step finds the sheet (depth 1) and the
    // second the frame, giving 2; the sheet itself gives 1. The comparison starts below `window`,
    // so the frame does not count as standing over itself.
    for (QWidget* below = windowBelow(window); below; below = windowBelow(below)) {
        ++depth;
        if (below == frame)
            return depth;
    }
    return 0;
}

QString describe(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// Whether `image` holds a square of `side` by `side` pure black pixels.
bool holdsBlackSquare(const QImage& image, int side) {
    // RGB32 stores each pixel as one 32-bit QRgb, which the cast of the scan lines below relies
    // on.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    // Per column, the black pixels standing in a row up to the current line.
    std::vector<int> down(static_cast<std::size_t>(rgb.width()), 0);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        int across = 0;
        for (int x = 0; x < rgb.width(); ++x) {
            int& column = down[static_cast<std::size_t>(x)];
            // The mask drops the top byte, which is not part of the colour; one pixel of another
            // colour starts the column's count again.
            column = (line[x] & 0xffffff) == 0 ? column + 1 : 0;
            across = column >= side ? across + 1 : 0;
            if (across >= side)
                return true;
        }
    }
    return false;
}

} // namespace

QStringList windowsOverFaults(QWidget* frame, const QString& name) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QStringList faults;
    // `frame` must be a window, since only then is its geometry in screen coordinates. This
    // rectangle leaves out the title bar and borders, which frameGeometry() includes.
    const QRect area = frame->geometry();
    const QRect outer = frame->frameGeometry();
    const QRect available = frame->screen()->availableGeometry();
    // Only the top and bottom edges are compared. Both bottoms are the last line inside their
    // rectangle, so a window that exactly fills the height passes.
    if (outer.top() < available.top() || outer.bottom() > available.bottom())
        faults << QStringLiteral("the window (%1) reaches past the available area (%2)")
                      .arg(describe(outer), describe(available));

    std::vector<std::pair<int, QWidget*>> over;
    // The list holds the windows of the whole application, also hidden ones and those of other
    // frames; depth and visibility sort them out.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (const int depth = depthOver(window, frame); depth > 0 && window->isVisible())
            over.emplace_back(depth, window);
    }
    // Each window is painted after those it stands over.
    std::stable_sort(over.begin(), over.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QRect bounds = area;
    for (const auto& [depth, window] : over) {
        const QRect shown = window->frameGeometry();
        // The picture grows to take in a window that stands outside the frame, so that the fault
        // can be seen in it.
        bounds |= shown;
        if (!area.contains(shown))
            faults << QStringLiteral("%1 (%2) stands outside the window (%3)")
                          .arg(nameOf(window), describe(shown), describe(area));
        for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            // The part its scroll areas show; a button scrolled out of sight is left alone.
            const QRect seen = button->visibleRegion().boundingRect();
            // findChildren also descends into windows parented to this one. Their buttons are
            // skipped here and checked with their own window, so none is reported twice.
            if (button->window() != window || !button->isVisible() || seen.isEmpty())
                continue;
            // The visible part is in the button's own coordinates. A button at 100,700 of 80x30
            // that shows only its upper 10 lines is judged as 100,700 80x10.
            const QRect placed(button->mapToGlobal(seen.topLeft()), seen.size());
            if (!area.contains(placed))
                faults << QStringLiteral("the button \"%1\" of %2 (%3) stands outside the window (%4)")
                              .arg(button->text(), nameOf(window), describe(placed), describe(area));
        }
    }

    QImage picture(bounds.size(), QImage::Format_RGB32);
    // Places that no window paints keep this black, which is what the search at the end finds.
    picture.fill(Qt::black);
    {
        // The inner block ends the painter before the picture is saved and read.
        QPainter painter(&picture);
        painter.drawPixmap(area.topLeft() - bounds.topLeft(), frame->grab());
        // grab() renders a window without its decoration, so it is placed by geometry() and not by
        // frameGeometry(). Subtracting the corner of `bounds` turns screen positions into picture
        // positions: 100,50 in bounds starting at 80,50 is painted at 20,0.
        for (const auto& [depth, window] : over)
            painter.drawPixmap(window->geometry().topLeft() - bounds.topLeft(), window->grab());
    }
    if (const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR"); !folder.isEmpty()) {
        QDir().mkpath(folder);
        // QImage picks the file format from the suffix, so `name` must carry one, such as ".png".
        if (!picture.save(folder + u'/' + name))
            faults << QStringLiteral("the picture could not be saved as ") + name;
    }
    // Black must fill 32 pixels both ways to count: a strip 31 pixels high passes however long it
    // is.
    if (holdsBlackSquare(picture, 32))
        faults << QStringLiteral("the picture of the window (%1) holds a block of black").arg(describe(bounds));
    return faults;
}

} // namespace orvik::test
