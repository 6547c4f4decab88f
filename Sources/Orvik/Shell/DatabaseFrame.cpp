#include "Orvik/Shell/DatabaseFrame.h"

#include "Orvik/Kit/PluginText.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace orvik {

// MARK: - OrvikWindow

OrvikWindow::OrvikWindow(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

OrvikWindow::~OrvikWindow() = default;

void OrvikWindow::setContent(QWidget* content) {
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
        layout_->addWidget(content);
        content->show();
        // The window can't be made smaller than what its content needs.
        setMinimumSize(content->minimumSizeHint().expandedTo(content->minimumSize()));
    }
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
    connect(tabs_, &QTabWidget::tabCloseRequested, this, [this](int index) {
        if (auto* window = qobject_cast<OrvikWindow*>(tabs_->widget(index)))
            closeWindow(window);
    });
    connect(tabs_, &QTabWidget::currentChanged, this, [this] {
        updateTitle();
        // A frame in the background that loses a tab does not become the main window.
        if (isActiveWindow())
            Q_EMIT activated(this);
    });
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
    connect(window, &OrvikWindow::titleChanged, this, [this, window] {
        const int at = tabs_->indexOf(window);
        if (at < 0)
            return;
        tabs_->setTabText(at, withoutMnemonic(window->title()));
        tabs_->setTabToolTip(at, window->representedPath());
        updateTitle();
    });
    tabs_->setCurrentIndex(index);
    updateTitle();
}

void DatabaseFrame::takeWindow(OrvikWindow* window) {
    const int index = tabs_->indexOf(window);
    if (index < 0)
        return;
    disconnect(window, nullptr, this, nullptr);
    tabs_->removeTab(index);
    window->setParent(nullptr);
    updateTitle();
}

bool DatabaseFrame::closeWindow(OrvikWindow* window) {
    if (tabs_->indexOf(window) < 0)
        return false;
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

void DatabaseFrame::updateTitle() {
    OrvikWindow* current = currentWindow();
    setWindowTitle(current ? current->title() : QString());
    setWindowFilePath(current ? current->representedPath() : QString());
}

} // namespace orvik
