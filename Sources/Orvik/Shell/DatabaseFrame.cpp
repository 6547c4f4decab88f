#include "Orvik/Shell/DatabaseFrame.h"

#include "Orvik/Kit/PluginText.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QScopedValueRollback>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace orvik {

namespace {

// The tab a sheet was opened from: the OrvikWindow among the ancestors of its parent.
OrvikWindow* tabOf(const QWidget* sheet) {
    for (QWidget* ancestor = sheet->parentWidget(); ancestor; ancestor = ancestor->parentWidget())
        if (auto* window = qobject_cast<OrvikWindow*>(ancestor))
            return window;
    return nullptr;
}

// How many windows stand between `sheet` and its tab: a sheet opened over another counts more.
int sheetDepth(const QWidget* sheet) {
    int depth = 0;
    for (const QWidget* ancestor = sheet->parentWidget(); ancestor && !qobject_cast<const OrvikWindow*>(ancestor);
         ancestor = ancestor->parentWidget())
        depth += ancestor->isWindow() ? 1 : 0;
    return depth;
}

// `rect` moved as little as it takes to stand inside `bounds`; one larger than `bounds` keeps its
// top left corner at the top left of `bounds`.
QRect keptInside(QRect rect, const QRect& bounds) {
    rect.moveRight(qMin(rect.right(), bounds.right()));
    rect.moveBottom(qMin(rect.bottom(), bounds.bottom()));
    rect.moveLeft(qMax(rect.left(), bounds.left()));
    rect.moveTop(qMax(rect.top(), bounds.top()));
    return rect;
}

// A rectangle of the given size centred on `centre`, kept inside `available`.
QRect placedAround(QSize outer, QPoint centre, const QRect& available) {
    QRect place(QPoint(), outer);
    place.moveCenter(centre);
    return keptInside(place, available);
}

} // namespace

QRect startingPlace(QSize outer, const QRect& available) {
    return placedAround(outer, available.center(), available);
}

// MARK: - OrvikWindow

OrvikWindow::OrvikWindow(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

OrvikWindow::~OrvikWindow() = default;

void OrvikWindow::setContent(QWidget* content, Qt::Alignment alignment) {
    if (content_ == content)
        return;
    if (content_) {
        layout_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = content;
    if (content) {
        content->setParent(this);
        content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout_->addWidget(content, 0, alignment);
        content->show();
        followContentMinimum();
    }
}

bool OrvikWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // Sent when the content's size limits change, among other things.
    if (event->type() == QEvent::LayoutRequest)
        followContentMinimum();
    return handled;
}

void OrvikWindow::followContentMinimum() {
    if (!content_)
        return;
    // The window can't be made smaller than what its content needs.
    const QSize needed = content_->minimumSizeHint().expandedTo(content_->minimumSize());
    if (needed == minimumSize())
        return;
    // A larger minimum makes the window grow at once: the frame is told what it held before.
    const QSize shown = size();
    setMinimumSize(needed);
    Q_EMIT minimumSizeChanged(shown);
}

void OrvikWindow::setTitle(const QString& title) {
    if (title_ == title)
        return;
    title_ = title;
    Q_EMIT titleChanged();
}

void OrvikWindow::setRepresentedPath(const QString& path) {
    representedPath_ = path;
    Q_EMIT titleChanged();
}

DatabaseFrame* OrvikWindow::frame() const {
    for (QWidget* ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto* frame = qobject_cast<DatabaseFrame*>(ancestor))
            return frame;
    }
    return nullptr;
}

void OrvikWindow::makeKeyAndOrderFront() {
    DatabaseFrame* host = frame();
    if (!host)
        return;
    host->tabs()->setCurrentWidget(this);
    if (host->isMinimized())
        host->showNormal();
    else
        host->show();
    host->raise();
    host->activateWindow();
    Q_EMIT host->activated(host);
}

void OrvikWindow::holdSheets(const QList<QDialog*>& shown) {
    // The sheets opened over others first: hiding a parent first could take its child with it.
    for (auto sheet = shown.crbegin(); sheet != shown.crend(); ++sheet) {
        if (!(*sheet)->isVisible())
            continue;
        QDialog* held = *sheet;
        held->hide();
        heldSheets_.append(held);
        // A sheet answered or closed by its model while held back is not shown again.
        disconnect(held, &QDialog::finished, this, nullptr);
        connect(held, &QDialog::finished, this, [this, held] { heldSheets_.removeAll(held); });
    }
    heldSheets_.removeAll(nullptr);
}

void OrvikWindow::performClose() {
    if (DatabaseFrame* host = frame())
        host->closeWindow(this);
}

// MARK: - DatabaseFrame

DatabaseFrame::DatabaseFrame(bool acceptsTabs, QWidget* parent) : QMainWindow(parent), acceptsTabs_(acceptsTabs) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(true);
    tabs_->setTabsClosable(true);
    tabs_->setMovable(true);
    tabs_->setTabBarAutoHide(true);
    tabs_->setElideMode(Qt::ElideMiddle);
    tabs_->tabBar()->setExpanding(true);
    setCentralWidget(tabs_);
    resize(1050, 680);
    centreOnScreen();
    connect(tabs_, &QTabWidget::tabCloseRequested, this, [this](int index) {
        if (auto* window = qobject_cast<OrvikWindow*>(tabs_->widget(index)))
            closeWindow(window);
    });
    connect(tabs_, &QTabWidget::currentChanged, this, [this] {
        placeSheets();
        updateTitle();
        // A frame in the background that loses a tab does not become the main window.
        if (isActiveWindow())
            Q_EMIT activated(this);
    });
    // A sheet shown while its tab is in the background is held back as soon as it shows.
    qApp->installEventFilter(this);
}

DatabaseFrame::~DatabaseFrame() { Q_EMIT aboutToBeDestroyed(this); }

QList<OrvikWindow*> DatabaseFrame::windows() const {
    QList<OrvikWindow*> result;
    for (int index = 0; index < tabs_->count(); ++index) {
        if (auto* window = qobject_cast<OrvikWindow*>(tabs_->widget(index)))
            result.append(window);
    }
    return result;
}

OrvikWindow* DatabaseFrame::currentWindow() const { return qobject_cast<OrvikWindow*>(tabs_->currentWidget()); }

void DatabaseFrame::addWindow(OrvikWindow* window, OrvikWindow* after) {
    const int afterIndex = after ? tabs_->indexOf(after) : -1;
    const int index = afterIndex >= 0 ? afterIndex + 1 : tabs_->count();
    tabs_->insertTab(index, window, withoutMnemonic(window->title()));
    tabs_->setTabToolTip(index, window->representedPath());
    connect(window, &OrvikWindow::minimumSizeChanged, this,
            [this, window](QSize shown) { holdWindowWhole(window, shown); });
    connect(window, &OrvikWindow::titleChanged, this, [this, window] {
        const int at = tabs_->indexOf(window);
        if (at < 0)
            return;
        tabs_->setTabText(at, withoutMnemonic(window->title()));
        tabs_->setTabToolTip(at, window->representedPath());
        updateTitle();
    });
    tabs_->setCurrentIndex(index);
    // Also when the tab was already current: a window that joins from another frame brings its
    // held sheets.
    placeSheets();
    updateTitle();
}

void DatabaseFrame::takeWindow(OrvikWindow* window) {
    const int index = tabs_->indexOf(window);
    if (index < 0)
        return;
    disconnect(window, nullptr, this, nullptr);
    // The window's sheets go with it, hidden, and show again once it is current in a frame.
    window->holdSheets(sheets(window));
    tabs_->removeTab(index);
    window->setParent(nullptr);
    updateTitle();
}

bool DatabaseFrame::closeWindow(OrvikWindow* window) {
    if (tabs_->indexOf(window) < 0)
        return false;
    // A sheet's question is still open: the tab comes forward with it instead of going.
    if (!sheets(window).isEmpty()) {
        tabs_->setCurrentWidget(window);
        return false;
    }
    if (shouldClose && !shouldClose(window))
        return false;
    if (willClose)
        willClose(window);
    takeWindow(window);
    window->deleteLater();
    if (tabs_->count() == 0) {
        // A real close, so the application ends with its last window.
        close();
        deleteLater();
    }
    return true;
}

void DatabaseFrame::closeEvent(QCloseEvent* event) {
    // The close button of the frame closes each of its tabs in turn; a tab that refuses (or the
    // last database tab turning into the welcome window) keeps the frame open.
    const QList<OrvikWindow*> open = windows();
    for (OrvikWindow* window : open)
        closeWindow(window);
    if (tabs_->count() > 0)
        event->ignore();
    else
        event->accept();
}

void DatabaseFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        Q_EMIT activated(this);
}

void DatabaseFrame::showEvent(QShowEvent* event) {
    if (!std::exchange(shownBefore_, true))
        centreOnScreen();
    QMainWindow::showEvent(event);
}

bool DatabaseFrame::eventFilter(QObject* watched, QEvent* event) {
    const bool shown = event->type() == QEvent::Show;
    if ((shown || event->type() == QEvent::Resize) && watched->isWidgetType()) {
        auto* sheet = qobject_cast<QDialog*>(watched);
        OrvikWindow* window = sheet && sheet->isWindow() ? tabOf(sheet) : nullptr;
        if (window && window->frame() == this) {
            if (window != currentWindow()) {
                if (shown)
                    QMetaObject::invokeMethod(this, &DatabaseFrame::placeSheets, Qt::QueuedConnection);
            } else if (sheet->isVisible()) {
                holdSheetsWhole();
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void DatabaseFrame::holdSheetsWhole() {
    OrvikWindow* current = currentWindow();
    if (!current || fittingSheets_)
        return;
    const QScopedValueRollback fitting(fittingSheets_, true);
    QList<QDialog*> shown = sheets(current);
    shown.removeIf([](const QDialog* sheet) { return !sheet->isVisible(); });
    if (shown.isEmpty())
        return;

    QSize needed = size();
    for (const QDialog* sheet : shown)
        needed = needed.expandedTo(sheet->frameGeometry().size());
    grow(needed, false);

    // Each sheet centred over the window it was opened from and kept inside this one; parents
    // first, so a sheet over another is placed over where its parent now stands.
    const QRect area = geometry();
    for (QDialog* sheet : shown) {
        const QWidget* below = sheet->parentWidget() ? sheet->parentWidget()->window() : this;
        const QRect over = below == this ? area : below->geometry();
        QRect outer(QPoint(), sheet->frameGeometry().size());
        outer.moveCenter(over.center());
        outer = keptInside(outer, area);
        if (outer.topLeft() != sheet->frameGeometry().topLeft())
            sheet->move(outer.topLeft());
    }
}

void DatabaseFrame::holdWindowWhole(const OrvikWindow* window, QSize shown) {
    // Before the frame shows, its layout gives it the tab's minimum size, and showing centres it.
    if (window != currentWindow() || !isVisible())
        return;
    grow(size() + (window->minimumSize() - shown).expandedTo(QSize(0, 0)), true);
}

void DatabaseFrame::grow(QSize needed, bool aroundCentre) {
    const QSize decoration = frameGeometry().size() - size();
    const QRect available = screen()->availableGeometry();
    needed = needed.boundedTo(available.size() - decoration).expandedTo(size());
    if (needed == size())
        return;
    const QRect outer = frameGeometry();
    const QRect place = aroundCentre ? placedAround(needed + decoration, outer.center(), available)
                                     : keptInside(QRect(outer.topLeft(), needed + decoration), available);
    resize(needed);
    move(place.topLeft());
}

QList<QDialog*> DatabaseFrame::sheets(const OrvikWindow* window) const {
    QList<QDialog*> result;
    const QList<QDialog*> dialogs = window->findChildren<QDialog*>();
    for (QDialog* dialog : dialogs)
        if (dialog->isWindow() && dialog->isVisible())
            result.append(dialog);
    for (const QPointer<QDialog>& held : window->heldSheets_)
        if (held && !result.contains(held.data()))
            result.append(held.data());
    std::stable_sort(result.begin(), result.end(),
                     [](const QDialog* a, const QDialog* b) { return sheetDepth(a) < sheetDepth(b); });
    return result;
}

void DatabaseFrame::centreOnScreen() {
    const QSize decoration = frameGeometry().size() - size();
    move(startingPlace(size() + decoration, screen()->availableGeometry()).topLeft());
}

void DatabaseFrame::placeSheets() {
    OrvikWindow* current = currentWindow();
    for (OrvikWindow* window : windows()) {
        if (window != current) {
            window->holdSheets(sheets(window));
            continue;
        }
        // Parents first, so a sheet opened over another shows above it.
        const QList<QPointer<QDialog>> held = std::exchange(window->heldSheets_, {});
        for (auto sheet = held.crbegin(); sheet != held.crend(); ++sheet)
            if (*sheet) {
                disconnect(*sheet, &QDialog::finished, window, nullptr);
                (*sheet)->show();
            }
    }
}

void DatabaseFrame::updateTitle() {
    OrvikWindow* current = currentWindow();
    setWindowTitle(current ? current->title() : QString());
    setWindowFilePath(current ? current->representedPath() : QString());
}

} // namespace orvik
