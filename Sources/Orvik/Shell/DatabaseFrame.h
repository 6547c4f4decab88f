#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

class QDialog;
class QTabWidget;
class QVBoxLayout;

namespace orvik {

class DatabaseFrame;

// One logical window of the program: the welcome window or a database window. It lives as a tab
// of a DatabaseFrame; a frame with one tab looks like a plain window.
class OrvikWindow : public QWidget {
    Q_OBJECT
public:
    explicit OrvikWindow(const QString& title, QWidget* parent = nullptr);
    ~OrvikWindow() override;

    // Replaces the content; the previous content is deleted once control returns to the event
    // loop (it may be the widget whose action led here). The content fills the window, or, given
    // an alignment, takes its own size where that puts it. The window's minimum size follows the
    // content's minimum size.
    void setContent(QWidget* content, Qt::Alignment alignment = {});
    QWidget* content() const { return content_; }

    QString title() const { return title_; }
    void setTitle(const QString& title);
    // The file the window shows; empty for the welcome window.
    QString representedPath() const { return representedPath_; }
    void setRepresentedPath(const QString& path);

    // The frame holding the tab; none while the window is between frames.
    DatabaseFrame* frame() const;
    // Selects the tab and raises and activates its frame.
    void makeKeyAndOrderFront();
    // Asks the delegate whether the window may close, as a click on its close button does.
    void performClose();

Q_SIGNALS:
    void titleChanged();
    // The minimum size changed with the content's; `shown` is the size the window had before.
    void minimumSizeChanged(QSize shown);

protected:
    bool event(QEvent* event) override;

private:
    friend class DatabaseFrame;

    // Takes the content's minimum size as the window's own.
    void followContentMinimum();

    // Hides the window's sheets on screen and keeps them to show again.
    void holdSheets(const QList<QDialog*>& shown);

    QVBoxLayout* layout_ = nullptr;
    // Sheets hidden while the window is not its frame's current tab, in the order they were
    // hidden: a sheet opened over another before it.
    QList<QPointer<QDialog>> heldSheets_;
    QPointer<QWidget> content_;
    QString title_;
    QString representedPath_;
};

// Where a new window of the given outer size stands on a screen's available area: centred on it;
// in a direction where it is larger than the area, at the area's edge (a window larger than the
// area both ways stands at its top left corner).
QRect startingPlace(QSize outer, const QRect& available);

// A top-level window that shows one or more OrvikWindows as document-mode tabs. The tab bar
// hides itself while there is a single tab. The frame's menu bar shows the application's one
// menu model. A sheet (a dialog of its own window over the frame) belongs to the tab whose widget
// it was opened from: it is shown only while its tab is current and held back, hidden, while
// another tab is, so the current tab takes input and no sheet stands over another tab's content.
// A sheet larger than the frame makes the frame grow to hold it, within the screen; so does the
// current tab when its minimum size grows past it, the frame then growing around its centre.
class DatabaseFrame : public QMainWindow {
    Q_OBJECT
public:
    // Called for every tab that asks to close; answers whether the tab may go.
    using CloseRequest = std::function<bool(OrvikWindow*)>;

    explicit DatabaseFrame(bool acceptsTabs = true, QWidget* parent = nullptr);
    ~DatabaseFrame() override;

    QTabWidget* tabs() const { return tabs_; }
    bool acceptsTabs() const { return acceptsTabs_; }
    QList<OrvikWindow*> windows() const;
    OrvikWindow* currentWindow() const;

    // Adds the window as a tab right after `after` (at the end without it) and selects it.
    void addWindow(OrvikWindow* window, OrvikWindow* after = nullptr);
    // Takes the tab out of this frame without deleting the window.
    void takeWindow(OrvikWindow* window);

    // Set by the application delegate: asked before a tab closes.
    CloseRequest shouldClose;
    // Set by the application delegate: told right before a tab goes away for good.
    std::function<void(OrvikWindow*)> willClose;

    // Closes one tab if `shouldClose` allows it; the frame goes away with its last tab. A tab
    // that holds a sheet is made current instead, its sheet shown, and stays.
    bool closeWindow(OrvikWindow* window);

    // The sheets of `window` on screen or held back, parents before the sheets opened over them.
    QList<QDialog*> sheets(const OrvikWindow* window) const;

    // Moves the frame to its starting place on its screen (`startingPlace`). A new frame starts
    // there at 1050 by 680, and again when it first shows, when its decoration may be known; one
    // whose size is set before it shows calls this again.
    void centreOnScreen();

Q_SIGNALS:
    // The frame became the active window or its current tab changed.
    void activated(DatabaseFrame* frame);
    // Sent first thing in the destructor, while the frame is still whole.
    void aboutToBeDestroyed(DatabaseFrame* frame);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateTitle();
    // Shows the held-back sheets of the current tab and holds back those of every other tab.
    void placeSheets();
    // Grows the window, within its screen's available area, until it holds each sheet of the
    // current tab on screen, and places each sheet inside it.
    void holdSheetsWhole();
    // Grows the window, within its screen's available area, until it holds the minimum size of
    // `window` when that is the current tab, which had `shown` as its size.
    void holdWindowWhole(const OrvikWindow* window, QSize shown);
    // Grows the window, never shrinking it, to `needed` as far as its screen's available area
    // allows, keeping it inside that area: around its centre when `aroundCentre`, else from its
    // top left corner.
    void grow(QSize needed, bool aroundCentre);

    QTabWidget* tabs_ = nullptr;
    bool acceptsTabs_ = true;
    // Set while the sheets are being placed: the moves and resizes that makes are not followed.
    bool fittingSheets_ = false;
    bool shownBefore_ = false;
};

} // namespace orvik
