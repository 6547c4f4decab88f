/*
 * Runs the application around its database windows: launch, opening files, menu commands, error
 * boxes and quitting. A path goes through open() to openDatabase(), which pairs a Workspace with a
 * window in models_; closing the window takes the pair apart and keeps the workspace in
 * closingWorkspaces_ until its close work ends. Frames ask windowShouldClose() first and call
 * windowWillClose() afterwards. A window in windows_ without an entry in models_ is a welcome
 * window, free to be reused. State that commands depend on is announced with validationNeeded.
 */
#include "Orvik/Shell/AppDelegate.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "Orvik/Kit/Icons.h"
#include "Orvik/Shell/Appearance.h"
#include "Orvik/Shell/DatabaseFrame.h"
#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "Orvik/Shell/MainMenu.h"
#include "Orvik/Shell/MemoryUsage.h"
#include "Orvik/Shell/SingleInstance.h"
#include "Orvik/Shell/Updater.h"
#include "Orvik/Shell/WelcomeWindow.h"
#include "Orvik/Plugins/Apps/AppCreationModel.h"
#include "Orvik/Plugins/Apps/AppCreationView.h"
#include "Orvik/Shell/ProcessServices.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Window/MainToolbar.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "Orvik/Kit/PluginText.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QApplication>
#include <QException>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QToolButton>
#include <QWindow>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace orvik {

namespace {

const QString programTitle = QStringLiteral("Orvik");

// The write end is written by the signal handler, the read end watched on the GUI thread.
int terminationPipe[2] = {-1, -1};

// A signal handler may call only a few functions; write() is one of them, Qt's are not. So it
// leaves a byte in the pipe, and the GUI thread does the quitting.
void onTerminationSignal(int) {
    const char byte = 1;
    const ssize_t written = ::write(terminationPipe[1], &byte, 1);
    // A failed write can be ignored: if the pipe is full, unread bytes are already waiting to
    // trigger the quit.
    static_cast<void>(written);
}

// The program's own controls in a database window's toolbar: the memory-use label beside the
// status pill while the indicator is on, and the appearance switch at the end.
void installProgramControls(MainToolbar& toolbar) {
    MemoryUsage& usage = MemoryUsage::shared();
    auto* memory = new MemoryUsageLabel(usage, toolbar.statusDisplay());
    toolbar.addStatusAccessory(memory);
    // The signal reports changes only, so the present state is applied once here.
    memory->setVisible(usage.enabled());
    QObject::connect(&usage, &MemoryUsage::enabledChanged, memory,
                     [memory, &usage] { memory->setVisible(usage.enabled()); });
    toolbar.addTrailingControl(new AppearanceButton(&toolbar));
}

} // namespace

// The behaviour that opens dialogs or quits is stored in replaceable functions, which get their
// defaults here. appCreator_ reads services_.plugins, so services_ must be declared before it:
// members are initialised in declaration order.
AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent), appUpdater_(std::make_unique<AppUpdater>()), services_(ProcessServices::window()),
      appCreator_(std::make_unique<PluginAppCreationModel>(services_.plugins, ProcessServices::apps())) {
    reportOpenError = [this](const QString& path, const std::exception_ptr& error, OrvikWindow* window) {
        defaultReportOpenError(path, error, window);
    };
    reportCreationWarning = [this](const QString& path, const QString& warning, OrvikWindow* window) {
        defaultReportCreationWarning(path, warning, window);
    };
    chooseFiles = [this] {
        OrvikWindow* window = keyWindow() ? keyWindow() : mainWindow();
        return QFileDialog::getOpenFileNames(window ? window->frame() : nullptr, QStringLiteral("Open"));
    };
    makeWelcomeContent = [](std::function<void()>, std::function<void(const QString&)> openURL) -> QWidget* {
        auto* welcome = new WelcomeWindow;
        // The File menu carries Ctrl+O for every window; the button keeps its click.
        welcome->openButton()->setShortcut(QKeySequence());
        QObject::connect(welcome, &WelcomeWindow::openRequested, welcome, [openURL](const QStringList& paths) {
            for (const QString& path : paths)
                openURL(path);
        });
        return welcome;
    };
    quitApplication = [] { QApplication::quit(); };
    memoryUsageEnabled = [] { return MemoryUsage::shared().enabled(); };
    setMemoryUsageEnabled = [](bool on) { MemoryUsage::shared().setEnabled(on); };
    QPointer<AppDelegate> weak(this);
    // The updater asks this before it installs; once the delegate is gone, the answer is no.
    appUpdater_->setReadyForInstallation([weak] { return weak && weak->canInstallUpdate(); });
    // Which commands apply depends on the active window, so each change of focus calls for a new
    // check.
    connect(qApp, &QApplication::focusChanged, this, [this] { Q_EMIT validationNeeded(); });
}

AppDelegate::~AppDelegate() {
    // The process ends with its workspaces: nothing is closed one by one, and nothing is
    // validated any more while the windows go.
    disconnect(qApp, nullptr, this, nullptr);
    delete menu_;
    menu_ = nullptr;
    lastActiveFrame_ = nullptr;
    // The list is copied and emptied first, so that nothing running during the deletions finds a
    // frame that is half gone.
    const QList<DatabaseFrame*> open = frames_;
    frames_.clear();
    for (DatabaseFrame* frame : open) {
        // Without these callbacks, deleting a frame cannot start the normal closing of its
        // windows.
        frame->shouldClose = {};
        frame->willClose = {};
        disconnect(frame, nullptr, this, nullptr);
        delete frame;
    }
    // Workspaces go after the frames because the views inside the frames refer to them; release()
    // still waits for a view that is left.
    for (Workspace* workspace : std::as_const(models_))
        release(workspace);
    for (Workspace* workspace : std::as_const(closingWorkspaces_))
        release(workspace);
}

// MARK: - Launch

QStringList AppDelegate::databaseArguments(const QStringList& arguments) {
    QStringList result;
    // Counting starts at 1 because the first argument is the program itself: orvik, a.db and
    // notes.txt give only a.db.
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        const QString& argument = arguments.at(index);
        // A folder is taken too, so that it is refused with a message instead of in silence.
        if (argument.endsWith(QStringLiteral(".sqlite")) || argument.endsWith(QStringLiteral(".db")) ||
            argument.endsWith(QStringLiteral(".sqlite3")) || QFileInfo(argument).isDir())
            result.append(argument);
    }
    return result;
}

QStringList AppDelegate::handedOverFiles(const QStringList& arguments) {
    // No file-name filter: a file the running program cannot open is reported there.
    return arguments.mid(1);
}

void AppDelegate::acceptHandOffs(SingleInstance& instance) {
    connect(&instance, &SingleInstance::filesReceived, this, [this](const QStringList& paths) {
        // An empty list means the program was started again without files, which is treated like a
        // request to bring it forward.
        if (!paths.isEmpty()) {
            openFiles(paths);
            return;
        }
        bool visible = false;
        // Only plain top-level windows count; dialogs, menus and tool tips have other window
        // types.
        for (QWindow* window : QGuiApplication::topLevelWindows())
            visible = visible || (window->isVisible() && window->type() == Qt::Window);
        applicationShouldHandleReopen(visible);
    });
}

// The appearance is applied and the quit rule set before any window exists. Windows come last:
// first those for the arguments, then the welcome window if there are none.
void AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        Appearance::apply(*application);
    // Closing the last window quits through applicationShouldTerminate(), not around it.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    quitOnTerminationSignals();
    if (!menu_)
        menu_ = new MainMenu(*this);
    appUpdater_->start();
    for (const QString& argument : databaseArguments(arguments))
        open(QFileInfo(argument).absoluteFilePath());
    // A snapshot opens later, through its watcher, so with only snapshots as arguments the list is
    // still empty here. The welcome window shown then is the one openDatabase() reuses.
    if (windows().isEmpty())
        welcome();
    if (OrvikWindow* window = keyWindow() ? keyWindow() : (windows().isEmpty() ? nullptr : windows().last()))
        window->makeKeyAndOrderFront();
}

void AppDelegate::quitOnTerminationSignals() {
    // The pipe and the handlers belong to the process, so the static initialiser sets them up
    // once, however many delegates are made.
    static const bool installed = [] {
        // The pipe does not block, so the handler cannot hang on a full pipe and the reading loop
        // below ends when it is empty. Close-on-exec keeps it from child processes.
        if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        // System calls interrupted by the signal are restarted instead of failing.
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        return true;
    }();
    if (!installed)
        return;
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Emptying the pipe turns several signals into one quit; bytes left behind would make the
        // notifier fire again.
        while (::read(terminationPipe[0], bytes, sizeof bytes) > 0) {
        }
        terminate();
    });
}

// Without a visible window the welcome window appears; otherwise the window used last comes
// forward, or the newest one if none was active.
void AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows)
        welcome();
    else if (OrvikWindow* window = mainWindow() ? mainWindow() : (windows().isEmpty() ? nullptr : windows().last()))
        window->makeKeyAndOrderFront();
}

void AppDelegate::openFiles(const QStringList& paths) {
    for (const QString& path : paths)
        open(QFileInfo(path).absoluteFilePath());
}

void AppDelegate::newWindowForTab() { openFile(); }

// MARK: - Windows

QList<OrvikWindow*> AppDelegate::windows() const {
    // The guarded pointers can be null after a window was destroyed, so those are skipped. The
    // window for creating a database is not in this list, so code that counts windows does not see
    // it.
    QList<OrvikWindow*> result;
    for (const QPointer<OrvikWindow>& window : windows_) {
        if (window)
            result.append(window);
    }
    return result;
}

QList<DatabaseFrame*> AppDelegate::frames() const { return frames_; }

// Null whenever the active window is not one of the delegate's frames, for example while a dialog
// is in front or another program is active.
OrvikWindow* AppDelegate::keyWindow() const {
    auto* frame = qobject_cast<DatabaseFrame*>(QApplication::activeWindow());
    if (!frame || !frames_.contains(frame))
        return nullptr;
    return frame->currentWindow();
}

// Falls back to the frame that was active last, so a command still finds its window while a dialog
// has the focus.
OrvikWindow* AppDelegate::mainWindow() const {
    if (OrvikWindow* key = keyWindow())
        return key;
    return lastActiveFrame_ ? lastActiveFrame_->currentWindow() : nullptr;
}

void AppDelegate::frameActivated(DatabaseFrame* frame) {
    lastActiveFrame_ = frame;
    Q_EMIT validationNeeded();
}

DatabaseFrame* AppDelegate::makeFrame(bool acceptsTabs) {
    // The one shared menu is made by whichever runs first, this or
    // applicationDidFinishLaunching().
    if (!menu_)
        menu_ = new MainMenu(*this);
    auto* frame = new DatabaseFrame(acceptsTabs);
    menu_->install(frame->menuBar());
    // The frame asks the first callback whether a window may close and tells the second that it is
    // closing; the bookkeeping for windows and workspaces hangs on both.
    frame->shouldClose = [this](OrvikWindow* window) { return windowShouldClose(window); };
    frame->willClose = [this](OrvikWindow* window) { windowWillClose(window); };
    connect(frame, &DatabaseFrame::activated, this, &AppDelegate::frameActivated);
    if (acceptsTabs) {
        // The tab bar's "+" starts a new tab from the open panel.
        auto* newTab = new QToolButton(frame->tabs());
        newTab->setAutoRaise(true);
        newTab->setIcon(symbolIcon(Symbol::plus));
        newTab->setText(QStringLiteral("+"));
        newTab->setToolTip(QStringLiteral("Open Database in New Tab"));
        connect(newTab, &QToolButton::clicked, this, &AppDelegate::newWindowForTab);
        frame->tabs()->setCornerWidget(newTab, Qt::TopRightCorner);
    }
    frames_.append(frame);
    // The frame is already being destroyed here, so its pointer is only compared and removed,
    // never followed.
    connect(frame, &DatabaseFrame::aboutToBeDestroyed, this, [this, frame] {
        frames_.removeAll(frame);
        if (lastActiveFrame_ == frame)
            lastActiveFrame_ = nullptr;
        Q_EMIT validationNeeded();
    });
    return frame;
}

// The window enters windows_ but not models_, which is how openDatabase() recognises it as free
// for a database.
OrvikWindow* AppDelegate::makeWindow(QWidget* content, const QString& title, bool show) {
    auto* window = new OrvikWindow(title);
    window->setContent(content);
    DatabaseFrame* frame = makeFrame();
    frame->addWindow(window);
    windows_.append(window);
    if (show)
        window->makeKeyAndOrderFront();
    Q_EMIT windowsChanged();
    return window;
}

void AppDelegate::welcome() {
    const QList<OrvikWindow*> existing = windows();
    // Any existing window will do, a database window too; a new welcome window is made only when
    // there is none.
    if (!existing.isEmpty()) {
        existing.last()->makeKeyAndOrderFront();
        return;
    }
    QWidget* content = makeWelcomeContent([this] { openFile(); }, [this](const QString& path) { open(path); });
    makeWindow(content, programTitle, true);
}

void AppDelegate::openFile() {
    // A cancelled file dialog returns an empty list, so nothing is opened.
    const QStringList chosen = chooseFiles ? chooseFiles() : QStringList();
    for (const QString& path : chosen)
        open(path);
}

void AppDelegate::openRecent(const QString& path) {
    if (!path.isEmpty())
        open(path);
}

void AppDelegate::open(const QString& path) {
    if (!SnapshotService::isManagedSnapshot(path)) {
        openDatabase(path, nullptr);
        return;
    }
    // A file of the snapshot store opens as a read-only snapshot tab that holds a lease on its
    // snapshot; the store says which files are snapshots.
    using LeaseWatcher = QFutureWatcher<std::shared_ptr<SnapshotLease>>;
    auto* watcher = new LeaseWatcher(this);
    // The signal is connected before the future is set, so a future that has already finished is
    // not missed.
    connect(watcher, &LeaseWatcher::finished, this, [this, watcher, path] {
        watcher->deleteLater();
        std::shared_ptr<SnapshotLease> lease;
        try {
            // result() throws again what the opening threw, which is why it stands inside the try
            // block.
            lease = watcher->result();
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // Failures classed as silent end here without a message box.
            if (!isSilentFailure(error))
                reportOpenError(path, error, keyWindow());
            return;
        }
        if (lease)
            openDatabase(lease->databasePath(), std::move(lease));
    });
    watcher->setFuture(services_.snapshots->open(path));
}

// Chooses a window, builds the workspace and its view, registers them and only then starts the
// opening. The window is returned before the opening has ended; a failure arrives later in the
// callback. The lease is null for an ordinary file.
OrvikWindow* AppDelegate::openDatabase(const QString& path, std::shared_ptr<SnapshotLease> lease) {
    const QList<OrvikWindow*> collected = windows();
    OrvikWindow* reuse = nullptr;
    for (OrvikWindow* window : collected) {
        // A window without a workspace shows the welcome content, so the database takes its place
        // instead of a new tab.
        if (!models_.contains(window)) {
            reuse = window;
            break;
        }
    }
    OrvikWindow* host = nullptr;
    if (!reuse) {
        // The new tab goes beside the key window, then the main window, if their frames take tabs,
        // and otherwise beside the newest window.
        OrvikWindow* key = keyWindow();
        OrvikWindow* main = mainWindow();
        if (key && collected.contains(key) && key->frame() && key->frame()->acceptsTabs())
            host = key;
        else if (main && collected.contains(main) && main->frame() && main->frame()->acceptsTabs())
            host = main;
        else if (!collected.isEmpty())
            host = collected.last();
    }

    auto* workspace = new Workspace(services_, lease);
    QPointer<AppDelegate> weakSelf(this);
    // A snapshot opened from inside this workspace gets its own window, and the lease passes on to
    // that window's workspace.
    workspace->openSnapshot = [weakSelf](std::shared_ptr<SnapshotLease> opened) {
        if (weakSelf && opened)
            weakSelf->openDatabase(opened->databasePath(), opened);
    };
    // Watching begins before the opening starts, so its first changes already reach the menus.
    watch(workspace);

    // The desktop shows the program's name after the title: the file's name stands isolated.
    const QString title = isolatedName(QFileInfo(path).fileName());
    auto* view = new WorkspaceView(*workspace);
    installProgramControls(*view->toolbar());
    views_.insert(workspace, view);
    OrvikWindow* window = reuse;
    if (window) {
        window->setContent(view);
        window->setTitle(title);
    } else {
        window = new OrvikWindow(title);
        window->setContent(view);
        // Without a host that has a frame, the window gets a frame of its own.
        if (host && host->frame()) {
            host->frame()->addWindow(window, host);
        } else {
            makeFrame()->addWindow(window);
        }
        windows_.append(window);
    }
    // The entry has to exist before the opening starts, because the failure callback looks the
    // workspace up here.
    models_.insert(window, workspace);
    window->setRepresentedPath(lease ? lease->databasePath() : path);
    if (lease)
        window->setTitle(lease->snapshot().timedTitle());
    window->makeKeyAndOrderFront();
    Q_EMIT windowsChanged();

    QPointer<OrvikWindow> weakWindow(window);
    QPointer<Workspace> weakWorkspace(workspace);
    workspace->open(lease ? lease->databasePath() : path, [weakSelf, weakWindow, weakWorkspace,
                                                           path](const std::exception_ptr& error) {
        // By the time a failure arrives, the window may be closed or show another database. The
        // workspace must still be the one registered for it, or the callback would close the wrong
        // content.
        if (!weakSelf || !weakWindow || !weakWorkspace || weakSelf->models_.value(weakWindow) != weakWorkspace)
            return;
        weakWindow->performClose();
        // The parent is chosen after closing, from the windows that are left. If the failed one
        // was the only window, windowShouldClose() has turned it into the welcome window, and the
        // message appears there.
        const QList<OrvikWindow*> remaining = weakSelf->windows();
        OrvikWindow* parent = weakSelf->keyWindow();
        if (!remaining.contains(parent))
            parent = remaining.isEmpty() ? nullptr : remaining.last();
        weakSelf->reportOpenError(path, error, parent);
    });
    return window;
}

void AppDelegate::watch(Workspace* workspace) {
    // Each signal leads to the same new check of the commands. An object connected here must also
    // be disconnected in closeWorkspace(), or a closing workspace would keep triggering it.
    const auto revalidate = [this] { Q_EMIT validationNeeded(); };
    connect(workspace, &Workspace::schemaChanged, this, revalidate);
    connect(workspace, &Workspace::writingChanged, this, revalidate);
    connect(workspace, &Workspace::unlockedChanged, this, revalidate);
    connect(workspace, &Workspace::sessionChanged, this, revalidate);
    connect(workspace, &Workspace::urlChanged, this, revalidate);
    connect(&workspace->transfer(), &TransferModel::busyChanged, this, revalidate);
    connect(&workspace->liveDatabase(), &LiveDatabaseModel::observationChanged, this, revalidate);
    connect(&workspace->undo(), &QUndoStack::canUndoChanged, this, revalidate);
    connect(&workspace->undo(), &QUndoStack::canRedoChanged, this, revalidate);
    connect(&workspace->undo(), &QUndoStack::undoTextChanged, this, revalidate);
    connect(&workspace->undo(), &QUndoStack::redoTextChanged, this, revalidate);
}

// The view refers to its workspace, so the workspace must go last: while the view exists, its
// destruction triggers the deletion, otherwise the workspace is deleted at once.
void AppDelegate::release(Workspace* workspace) {
    const QPointer<QWidget> view = views_.take(workspace);
    if (view)
        connect(view, &QObject::destroyed, workspace, &QObject::deleteLater);
    else
        delete workspace;
}

void AppDelegate::createAppDatabase() {
    // The window is built on first use and then kept, as closing merely hides it.
    if (!appCreationWindow_) {
        auto* window = new OrvikWindow(QStringLiteral("New Database"));
        // The content keeps its fixed width in the middle of the window; the window grows when
        // the content does (an error line, the plugin list).
        window->setContent(new PluginAppCreationView(*appCreator_, [this] { closeAppCreation(); }),
                           Qt::AlignCenter);
        // This frame takes no tabs, so openDatabase() does not place a database beside the form.
        makeFrame(false)->addWindow(window);
        appCreationWindow_ = window;
        QPointer<AppDelegate> weak(this);
        appCreator_->didCreate = [weak](const QString& path, const std::optional<QString>& warning) {
            if (!weak)
                return;
            // The form is hidden before the new file opens, so the hidden frame no longer counts
            // as the last active one.
            weak->closeAppCreation();
            weak->open(path);
            // The file is there: what went wrong after it was published is said over its window.
            if (warning)
                weak->reportCreationWarning(path, *warning,
                                            weak->lastActiveFrame_ ? weak->lastActiveFrame_->currentWindow() : nullptr);
        };
    }
    // Each showing starts afresh: writes are allowed again after closeAppCreation() forbade them,
    // and whatever an earlier use left is closed before the form loads.
    appCreator_->policy()->update(true);
    appCreator_->close();
    appCreator_->load();
    appCreationWindow_->makeKeyAndOrderFront();
}

OrvikWindow* AppDelegate::appCreationWindow() const { return appCreationWindow_.data(); }

void AppDelegate::closeAppCreation() {
    // Writes stop first, so the creation's next check refuses; then the running task is
    // cancelled and what it finishes with is not shown.
    appCreator_->policy()->update(false);
    appCreator_->close();
    DatabaseFrame* frame = appCreationWindow_ ? appCreationWindow_->frame() : nullptr;
    if (!frame)
        return;
    frame->hide();
    // Otherwise menu commands would fall back to a frame that is no longer visible.
    if (lastActiveFrame_ == frame)
        lastActiveFrame_ = nullptr;
    Q_EMIT validationNeeded();
}

// Both callers take the window out of models_ first, so commands no longer reach the workspace
// while it closes.
void AppDelegate::closeWorkspace(Workspace* workspace) {
    if (!workspace)
        return;
    disconnect(workspace, nullptr, this, nullptr);
    disconnect(&workspace->transfer(), nullptr, this, nullptr);
    disconnect(&workspace->liveDatabase(), nullptr, this, nullptr);
    disconnect(&workspace->undo(), nullptr, this, nullptr);
    // The connections are cut before this call, so signals sent while closing no longer reach the
    // delegate.
    workspace->close();
    // The workspace stays alive until its close work has ended; the view that showed it goes
    // first (its deletion was asked for before this one).
    const QUuid id = QUuid::createUuid();
    // While the workspace is listed here, canInstallUpdate() answers no, so an update waits for
    // the close work.
    closingWorkspaces_.insert(id, workspace);
    auto* watcher = new QFutureWatcher<void>(this);
    QPointer<AppDelegate> weak(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [weak, watcher, id] {
        watcher->deleteLater();
        if (!weak)
            return;
        // The entry leaves the list before validationNeeded goes out, so that check already sees
        // the workspace as closed.
        if (Workspace* done = weak->closingWorkspaces_.take(id))
            weak->release(done);
        Q_EMIT weak->validationNeeded();
    });
    watcher->setFuture(workspace->closed());
}

// False does not always mean refusal: it also covers windows that were hidden or turned into the
// welcome window instead of closing.
bool AppDelegate::windowShouldClose(OrvikWindow* window) {
    if (window && window == appCreationWindow_) {
        // Kept for the next use: it hides instead of closing.
        closeAppCreation();
        return false;
    }
    Workspace* workspace = models_.value(window);
    // An update has been requested but this workspace cannot close for it yet, so the user gets an
    // explanation and the window stays.
    if (appUpdater_->installationRequested() && workspace && workspace->blocksUpdateClosure()) {
        appUpdater_->explain();
        return false;
    }
    // The quit has already been approved, so no window asks again or turns into a welcome window.
    if (terminating_)
        return true;
    // With a single database open, the first close leaves the welcome window; closing that one
    // then reaches the quit check below.
    if (workspace && models_.size() == 1 && windows().size() == 1) {
        // The last database window stays on screen as the welcome window.
        models_.remove(window);
        closeWorkspace(workspace);
        window->setRepresentedPath(QString());
        window->setTitle(programTitle);
        window->setContent(
            makeWelcomeContent([this] { openFile(); }, [this](const QString& path) { open(path); }));
        Q_EMIT windowsChanged();
        Q_EMIT validationNeeded();
        return false;
    }
    // The last window going is the program quitting, so it asks what Quit asks.
    if (windows() == QList<OrvikWindow*>{window}) {
        if (!applicationShouldTerminate())
            return false;
        // The window is still open at this point, so the quit waits until windowWillClose() has
        // removed it.
        quitAfterLastWindow_ = true;
    }
    return true;
}

void AppDelegate::windowWillClose(OrvikWindow* window) {
    // A welcome window has no entry, so take() gives null and there is nothing to close.
    if (Workspace* workspace = models_.take(window))
        closeWorkspace(workspace);
    windows_.removeAll(QPointer<OrvikWindow>(window));
    // Drops the entries whose windows were already destroyed.
    windows_.removeAll(nullptr);
    Q_EMIT windowsChanged();
    Q_EMIT validationNeeded();
    if (quitAfterLastWindow_ && windows().isEmpty()) {
        quitAfterLastWindow_ = false;
        if (quitApplication)
            quitApplication();
    }
}

bool AppDelegate::applicationShouldTerminate() {
    if (!appUpdater_->installationRequested() || canInstallUpdate()) {
        // From here on windowShouldClose() lets the windows close without further questions.
        terminating_ = true;
        return true;
    }
    appUpdater_->explain();
    return false;
}

// Returns false when a pending update holds the quit back; true means that quitting was asked for,
// not that it has finished.
bool AppDelegate::terminate() {
    if (!applicationShouldTerminate())
        return false;
    if (quitApplication)
        quitApplication();
    return true;
}

Workspace* AppDelegate::currentModel() const {
    // A key window without a workspace does not end the search: the current window of the last
    // active frame is tried next.
    if (Workspace* workspace = models_.value(keyWindow()))
        return workspace;
    return lastActiveFrame_ ? models_.value(lastActiveFrame_->currentWindow()) : nullptr;
}

// Nothing may be open, still closing or being created, since an installation would cut that work
// off.
bool AppDelegate::canInstallUpdate() const {
    return models_.isEmpty() && closingWorkspaces_.isEmpty() && appCreator_->activeOperations() == 0;
}

// MARK: - Errors

QString AppDelegate::openErrorTitle(const QString& path) {
    return QStringLiteral("Couldn\u2019t open ") + isolatedName(QFileInfo(path).fileName());
}

QString AppDelegate::describe(const std::exception_ptr& error) {
    return failureSentence(error, QStringLiteral("The file couldn\u2019t be opened."));
}

void AppDelegate::defaultReportOpenError(const QString& path, const std::exception_ptr& error, OrvikWindow* parent) {
    DatabaseFrame* frame = parent ? parent->frame() : nullptr;
    // The file's name and the failure's sentence, as plain text.
    QMessageBox* alert = plainMessageBox(frame, QMessageBox::Warning, openErrorTitle(path), describe(error));
    alert->setWindowTitle(QStringLiteral("Orvik"));
    // Without a frame there is no window to block, so the box blocks the whole application.
    alert->setWindowModality(frame ? Qt::WindowModal : Qt::ApplicationModal);
    // open() returns at once, so the caller goes on while the message is still on screen.
    alert->open();
}

void AppDelegate::defaultReportCreationWarning(const QString& path, const QString& warning, OrvikWindow* window) {
    DatabaseFrame* frame = window ? window->frame() : nullptr;
    const QString headline = QStringLiteral("Created ") + isolatedName(QFileInfo(path).fileName());
    QMessageBox* alert = plainMessageBox(frame, QMessageBox::Warning, headline, warning);
    alert->setWindowTitle(QStringLiteral("Orvik"));
    alert->setWindowModality(frame ? Qt::WindowModal : Qt::ApplicationModal);
    alert->open();
}

// MARK: - Menu commands

void AppDelegate::toggleMemoryUsage() {
    // Reading and writing both go through the replaceable functions, so substitutes for them must
    // agree on the same state.
    setMemoryUsageEnabled(!memoryUsageEnabled());
    Q_EMIT validationNeeded();
}

void AppDelegate::showDatabaseActions() {
    if (Workspace* workspace = currentModel())
        workspace->showDatabaseActions();
}

void AppDelegate::showPluginCommands() {
    if (Workspace* workspace = currentModel())
        workspace->showPluginCommands();
}

void AppDelegate::importCSV() {
    if (Workspace* workspace = currentModel())
        workspace->showImport();
}

void AppDelegate::createTable() {
    if (Workspace* workspace = currentModel())
        workspace->showCreateTable();
}

// Unlike the commands above, this one looks only at the key window, with no fallback to the last
// active frame.
void AppDelegate::findInTable() {
    Workspace* workspace = models_.value(keyWindow());
    if (!workspace)
        return;
    workspace->setMode(WindowMode::data);
    workspace->requestSearchFocus();
}

void AppDelegate::exportRows(ExportFormat format, ExportScope scope) {
    Workspace* workspace = currentModel();
    if (!workspace)
        return;
    const bool all = scope == ExportScope::entireTable;
    // Only the selected-rows scope fills the set. The entire table is marked by the flag, and any
    // other scope passes a false flag and no set.
    std::optional<QSet<int>> rows;
    if (scope == ExportScope::selectedRows)
        rows = workspace->selectedGridPositions();
    workspace->transfer().exportRows(format, all, std::move(rows));
}

// Returns only windows that have a frame, so the tab and window commands below use frame() without
// checking it.
OrvikWindow* AppDelegate::commandWindow() const {
    OrvikWindow* window = keyWindow() ? keyWindow() : mainWindow();
    return window && window->frame() ? window : nullptr;
}

void AppDelegate::closeTab() {
    if (OrvikWindow* window = commandWindow())
        window->performClose();
}

void AppDelegate::minimize() {
    if (OrvikWindow* window = commandWindow())
        window->frame()->showMinimized();
}

void AppDelegate::zoom() {
    OrvikWindow* window = commandWindow();
    if (!window)
        return;
    DatabaseFrame* frame = window->frame();
    frame->isMaximized() ? frame->showNormal() : frame->showMaximized();
}

void AppDelegate::selectNextTab() {
    OrvikWindow* window = commandWindow();
    QTabWidget* tabs = window ? window->frame()->tabs() : nullptr;
    // The remainder wraps around: with three tabs, the step from index 2 leads to 0.
    if (tabs && tabs->count() > 1)
        tabs->setCurrentIndex((tabs->currentIndex() + 1) % tabs->count());
}

void AppDelegate::selectPreviousTab() {
    OrvikWindow* window = commandWindow();
    QTabWidget* tabs = window ? window->frame()->tabs() : nullptr;
    // Adding the count first keeps the value from going negative: with three tabs, index 0 gives
    // (0 + 3 - 1) % 3 = 2.
    if (tabs && tabs->count() > 1)
        tabs->setCurrentIndex((tabs->currentIndex() + tabs->count() - 1) % tabs->count());
}

void AppDelegate::moveTabToNewWindow() {
    OrvikWindow* window = commandWindow();
    // Moving the only tab would leave an empty frame behind.
    if (!window || window->frame()->tabs()->count() < 2)
        return;
    DatabaseFrame* frame = window->frame();
    // The window leaves its old frame before it joins the new one. Its workspace needs no change,
    // because models_ is keyed by window and not by frame.
    frame->takeWindow(window);
    DatabaseFrame* separate = makeFrame();
    separate->addWindow(window);
    // The offset keeps the new frame from covering the old one exactly.
    separate->move(frame->pos() + QPoint(30, 30));
    window->makeKeyAndOrderFront();
}

void AppDelegate::mergeAllWindows() {
    OrvikWindow* window = commandWindow();
    if (!window)
        return;
    DatabaseFrame* frame = window->frame();
    // frames() returns a copy, so changes to frames_ do not disturb the loop.
    for (DatabaseFrame* other : frames()) {
        if (other == frame || !other->acceptsTabs())
            continue;
        for (OrvikWindow* moved : other->windows()) {
            other->takeWindow(moved);
            frame->addWindow(moved);
        }
        // The emptied frame disappears at once but is deleted later from the event loop; its
        // aboutToBeDestroyed signal then takes it out of frames_.
        other->hide();
        other->deleteLater();
    }
    window->makeKeyAndOrderFront();
}

} // namespace orvik
