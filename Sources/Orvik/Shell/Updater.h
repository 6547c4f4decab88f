#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QMenu;

namespace orvik {

// What the updater tells whoever drives it. Installing relaunches the program, so the driver
// may hold the installation back: it keeps `install` and runs it later.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Answers true to postpone; the updater then waits until `install` runs.
    virtual bool shouldPostponeRelaunch(std::function<void()> install) = 0;
    // The update in progress ended without installing.
    virtual void updateAborted(const QString& error) = 0;
};

// A software-update framework as the application sees it: a controller that checks on request,
// an automatic-check setting, and a delegate it asks before the installing relaunch.
class Updater {
public:
    virtual ~Updater() = default;
    virtual void setDelegate(UpdaterDelegate* delegate) = 0;
    virtual void startUpdater() = 0;
    // Whether a user-initiated check can start now.
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
};

// The updater of a build that has no update channel: it never finds an update and never checks.
class NoUpdater final : public Updater {
public:
    void setDelegate(UpdaterDelegate*) override {}
    void startUpdater() override {}
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
};

// The application's update hook: owns the updater, adds the update commands to the application
// menu and holds a downloaded update back while installing would lose work (databases open or
// still closing). The held installation runs from "Finish Update…" once that is safe. GUI thread
// only.
class AppUpdater : public QObject, public UpdaterDelegate {
    Q_OBJECT
public:
    explicit AppUpdater(QObject* parent = nullptr);
    ~AppUpdater() override;

    // Takes the updater and starts it, with this hook as its delegate; does nothing when one was
    // started already or when `updater` is null.
    void start(std::unique_ptr<Updater> updater = std::make_unique<NoUpdater>());
    Updater* updater() const { return controller_.get(); }

    // Appends "Check for Updates…", "Automatically Check for Updates" and "Finish Update…" to
    // `menu`; their states are brought up to date each time the menu is about to show.
    void addMenuItems(QMenu* menu);
    // Recomputes the enabled and checked states of the items added by addMenuItems().
    void validateMenuItems();
    QAction* checkForUpdatesAction() const { return checkAction_; }
    QAction* automaticChecksAction() const { return automaticAction_; }
    QAction* finishUpdateAction() const { return finishAction_; }

    void checkForUpdates();
    void toggleAutomaticChecks();
    // Runs the held installation when installing is safe now, else explains why it waits.
    void finishUpdate();

    // Whether installing is safe now; answers false until replaced. The application delegate
    // installs its own test at creation.
    void setReadyForInstallation(std::function<bool()> ready);
    // For a driver that tracks the windows itself: installing is safe exactly when no database is
    // open and none is still closing.
    void databasesOpenChanged(bool anyOpenOrClosing);
    bool readyForInstallation() const;

    // The updater has asked to install; stays set until it reports an abort.
    bool installationRequested() const { return installationRequested_; }
    // An installation is held back, waiting for "Finish Update…".
    bool installationPending() const { return pendingInstallation_ != nullptr; }
    // Quitting now would drop a requested installation into an unsafe state: refuse it (and
    // call explain()).
    bool refusesQuit() const { return installationRequested_ && !readyForInstallation(); }

    // Tells the user why the update waits; by default an application-modal alert.
    void explain();
    void setExplainClosure(std::function<void()> explain);

    // Asked by the updater before it relaunches to install: answers whether installation waits.
    bool postponeInstallation(std::function<void()> install);

    // UpdaterDelegate
    bool shouldPostponeRelaunch(std::function<void()> install) override;
    void updateAborted(const QString& error) override;

Q_SIGNALS:
    // Sent whenever installationRequested() or installationPending() may have changed.
    void installationStateChanged();

private:
    std::unique_ptr<Updater> controller_;
    bool installationRequested_ = false;
    std::function<void()> pendingInstallation_;
    std::function<bool()> readyForInstallation_;
    std::function<void()> explainClosure_;
    QPointer<QAction> checkAction_;
    QPointer<QAction> automaticAction_;
    QPointer<QAction> finishAction_;
};

} // namespace orvik
