#pragma once

#include "Orvik/Kit/WindowServices.h"
#include "OrvikCore/Transfer/ExportFormat.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace orvik {

class AppUpdater;
class DatabaseFrame;
class MainMenu;
class OrvikWindow;
class PluginAppCreationModel;
class SingleInstance;
class SnapshotLease;
class Workspace;

// The application's delegate: owns every window of the program, maps each database window or tab
// to its workspace, routes files into windows and tabs, decides what closing and quitting do,
// and carries out the menu commands (MainMenu's command table binds them to their items and
// validates them). GUI thread only; one per process.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // MARK: Launch
    // The launch sequence: appearance, menu, update hook, the database files among `arguments`
    // (the first is the program and is skipped), and the welcome window when nothing opened.
    void applicationDidFinishLaunching(const QStringList& arguments);
    // The arguments after the first whose text ends with ".sqlite", ".db" or ".sqlite3", as
    // written (case-sensitive), and those that name a folder (opening one reports that it is not
    // a regular file).
    static QStringList databaseArguments(const QStringList& arguments);
    // The files a second `orvik` hands to the running program: every argument after the first,
    // whatever its name (the running program reports those it cannot open).
    static QStringList handedOverFiles(const QStringList& arguments);
    // Opens the files that later `orvik` processes hand over through `instance`, or shows the
    // program when one hands over nothing.
    void acceptHandOffs(SingleInstance& instance);
    // The program was started again (or asked to show itself) while already running.
    void applicationShouldHandleReopen(bool hasVisibleWindows);
    // Files handed over by the system or another `orvik` process; no file-name filter applies.
    void openFiles(const QStringList& paths);
    // The tab bar's "+": a new tab always starts from the open panel.
    void newWindowForTab();

    // MARK: Windows
    // Shows the open panel (several files, no folders, no filter) and opens what is chosen.
    void openFile();
    void open(const QString& path);
    OrvikWindow* openDatabase(const QString& path, std::shared_ptr<SnapshotLease> lease = {});
    // A new window in a frame of its own, listed in `windows()`.
    OrvikWindow* makeWindow(QWidget* content, const QString& title, bool show);
    // Shows the welcome window, or brings the most recent window forward.
    void welcome();
    // The delegate's answer for a window whose close button was clicked.
    bool windowShouldClose(OrvikWindow* window);
    void windowWillClose(OrvikWindow* window);
    // Answers whether the application may quit now; sets `terminating` when it may.
    bool applicationShouldTerminate();
    // Quit, and closing the last window: asks applicationShouldTerminate() and, when it agrees,
    // ends the program through `quitApplication`. Answers whether it did.
    bool terminate();
    void closeWorkspace(Workspace* workspace);
    // Shows the New Database window (made on first use, kept for the life of the program) over a
    // freshly loaded `appCreator`, whose write policy it opens.
    void createAppDatabase();

    // The workspace of the key window, else of the main window.
    Workspace* currentModel() const;
    // Installing an update is safe: no database open, none closing, no database being created.
    bool canInstallUpdate() const;
    // The model of the New Database window, made at launch.
    PluginAppCreationModel& appCreator() const { return *appCreator_; }
    // The New Database window once it was first shown: a frame of its own that never takes tabs,
    // listed in neither `windows()` nor `model()`.
    OrvikWindow* appCreationWindow() const;

    // The current tab of the active frame; none while no frame of ours is active.
    OrvikWindow* keyWindow() const;
    // The current tab of the frame that was active last (it stays "main" while a dialog is key).
    OrvikWindow* mainWindow() const;

    // MARK: State (read by tests and the menu)
    QList<OrvikWindow*> windows() const;
    Workspace* model(OrvikWindow* window) const { return models_.value(window); }
    int modelCount() const { return static_cast<int>(models_.size()); }
    int closingCount() const { return static_cast<int>(closingWorkspaces_.size()); }
    bool terminating() const { return terminating_; }
    AppUpdater& appUpdater() const { return *appUpdater_; }
    MainMenu* mainMenu() const { return menu_; }
    QList<DatabaseFrame*> frames() const;

    // MARK: Menu commands
    void toggleMemoryUsage();
    void showDatabaseActions();
    void showPluginCommands();
    void importCSV();
    void createTable();
    void findInTable();
    // Exports the rows of the current workspace's table in this scope through its transfer model.
    void exportRows(ExportFormat format, ExportScope scope);
    void openRecent(const QString& path);
    // Commands of the frame that shows the key window, else the main window; nothing happens
    // without one. Showing the next or previous tab and moving a tab out need two tabs or more.
    void closeTab();
    void minimize();
    void zoom();
    void selectNextTab();
    void selectPreviousTab();
    void moveTabToNewWindow();
    void mergeAllWindows();

    // MARK: Replaceable behaviour
    // How a failed open is reported: path, error and the window to attach the alert to.
    std::function<void(const QString&, const std::exception_ptr&, OrvikWindow*)> reportOpenError;
    // Picks the files for openFile(); by default the open panel. Empty when cancelled.
    std::function<QStringList()> chooseFiles;
    // Makes the welcome window's content with its two actions.
    std::function<QWidget*(std::function<void()> openFile, std::function<void(const QString&)> openURL)>
        makeWelcomeContent;
    // Whether the memory indicator is on, and switching it.
    std::function<bool()> memoryUsageEnabled;
    std::function<void(bool)> setMemoryUsageEnabled;
    // How the warning of a database created with one is shown: the new file, the warning and the
    // window that shows the file.
    std::function<void(const QString&, const QString&, OrvikWindow*)> reportCreationWarning;
    // Ends the event loop once quitting was agreed; by default QApplication::quit().
    std::function<void()> quitApplication;

    // The sentence shown for a failed open.
    static QString describe(const std::exception_ptr& error);
    // The alert title for a failed open: "Couldn’t open " and the file name.
    static QString openErrorTitle(const QString& path);

Q_SIGNALS:
    // The key window, a workspace's state or the window list changed: menus revalidate.
    void validationNeeded();
    void windowsChanged();

private:
    void watch(Workspace* workspace);
    // Deletes a workspace whose close has ended once the view that showed it is gone.
    void release(Workspace* workspace);
    void frameActivated(DatabaseFrame* frame);
    DatabaseFrame* makeFrame(bool acceptsTabs = true);
    // Closes the New Database window: its creation stops at its next check, and the window waits
    // hidden for its next use.
    void closeAppCreation();
    // The window the frame commands act on: the key window, else the main window, when it is in
    // a frame.
    OrvikWindow* commandWindow() const;
    void defaultReportOpenError(const QString& path, const std::exception_ptr& error, OrvikWindow* parent);
    void defaultReportCreationWarning(const QString& path, const QString& warning, OrvikWindow* window);
    // A termination signal (SIGTERM, SIGINT) quits as the Quit command does.
    void quitOnTerminationSignals();

    QList<QPointer<OrvikWindow>> windows_;
    QHash<OrvikWindow*, Workspace*> models_;
    bool terminating_ = false;
    // The last window was allowed to close because quitting was agreed: quit once it is gone.
    bool quitAfterLastWindow_ = false;
    std::unique_ptr<AppUpdater> appUpdater_;
    QHash<QUuid, Workspace*> closingWorkspaces_;
    // The view of each workspace; a workspace must outlive its view.
    QHash<Workspace*, QPointer<QWidget>> views_;
    MainMenu* menu_ = nullptr;
    // Both are cleared by the frames' `aboutToBeDestroyed` signal.
    DatabaseFrame* lastActiveFrame_ = nullptr;
    QList<DatabaseFrame*> frames_;
    // The process's services, which every window is made over; the New Database window is made
    // over their plugin manager.
    const WindowServices services_;
    std::unique_ptr<PluginAppCreationModel> appCreator_;
    QPointer<OrvikWindow> appCreationWindow_;
};

} // namespace orvik
