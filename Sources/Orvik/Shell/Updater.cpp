/*
 * Runs an updater behind three menu actions and holds back its installation until the program is
 * ready. postponeInstallation asks readyForInstallation: if ready it keeps nothing and returns
 * false, otherwise it stores the install callback, shows the explanation and returns true.
 * finishUpdate later runs the stored callback when the check passes. Closing the last database
 * doesn't start the installation by itself; finishUpdate must be called.
 */
#include "Orvik/Shell/Updater.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>

namespace orvik {

namespace {

void showExplanationAlert() {
    QMessageBox alert;
    alert.setIcon(QMessageBox::Information);
    alert.setWindowModality(Qt::ApplicationModal);
    alert.setText(QStringLiteral("Close your databases before installing"));
    alert.setInformativeText(QStringLiteral("Finish any running work and save or discard new-row drafts, then close "
                                            "all database tabs. Choose Orvik \u2192 Finish Update\u2026 when you "
                                            "are ready."));
    alert.setStandardButtons(QMessageBox::Ok);
    alert.exec();
}

} // namespace

// Not ready is the starting answer, so an installation is postponed until databasesOpenChanged or
// setReadyForInstallation says otherwise.
AppUpdater::AppUpdater(QObject* parent)
    : QObject(parent), readyForInstallation_([] { return false; }), explainClosure_(showExplanationAlert) {}

AppUpdater::~AppUpdater() {
    // The updater must not call back into a hook that is going away.
    if (controller_)
        controller_->setDelegate(nullptr);
}

void AppUpdater::start(std::unique_ptr<Updater> updater) {
    if (controller_ || !updater)
        return;
    controller_ = std::move(updater);
    // The delegate is set before the start, so callbacks made while starting reach this object.
    controller_->setDelegate(this);
    controller_->startUpdater();
    validateMenuItems();
}

void AppUpdater::addMenuItems(QMenu* menu) {
    checkAction_ = menu->addAction(QStringLiteral("Check for Updates\u2026"), this, &AppUpdater::checkForUpdates);
    automaticAction_ = menu->addAction(QStringLiteral("Automatically Check for Updates"), this,
                                       &AppUpdater::toggleAutomaticChecks);
    automaticAction_->setCheckable(true);
    finishAction_ = menu->addAction(QStringLiteral("Finish Update\u2026"), this, &AppUpdater::finishUpdate);
    connect(menu, &QMenu::aboutToShow, this, &AppUpdater::validateMenuItems);
    validateMenuItems();
}

void AppUpdater::validateMenuItems() {
    if (checkAction_)
        checkAction_->setEnabled(controller_ && controller_->canCheckForUpdates());
    if (automaticAction_) {
        automaticAction_->setEnabled(controller_ != nullptr);
        // setChecked emits toggled but not triggered, which the slot is connected to, so this
        // doesn't call toggleAutomaticChecks.
        automaticAction_->setChecked(controller_ && controller_->automaticallyChecksForUpdates());
    }
    if (finishAction_)
        finishAction_->setEnabled(installationPending());
}

void AppUpdater::checkForUpdates() {
    if (controller_)
        controller_->checkForUpdates();
}

void AppUpdater::toggleAutomaticChecks() {
    if (controller_)
        controller_->setAutomaticallyChecksForUpdates(!controller_->automaticallyChecksForUpdates());
    validateMenuItems();
}

void AppUpdater::finishUpdate() {
    if (!pendingInstallation_)
        return;
    if (!readyForInstallation()) {
        explain();
        return;
    }
    // Taken out and cleared before it runs, so a second call can't install twice, and a callback
    // postponed again during install() isn't wiped out. Moving alone doesn't promise an empty
    // function.
    auto install = std::move(pendingInstallation_);
    pendingInstallation_ = nullptr;
    validateMenuItems();
    Q_EMIT installationStateChanged();
    install();
}

void AppUpdater::setReadyForInstallation(std::function<bool()> ready) {
    // Calling an empty std::function throws, so an empty argument becomes a fixed "not ready".
    readyForInstallation_ = ready ? std::move(ready) : [] { return false; };
}

void AppUpdater::databasesOpenChanged(bool anyOpenOrClosing) {
    // The answer is a copy of the flag, so this must be called on each change; it also replaces a
    // function set through setReadyForInstallation.
    setReadyForInstallation([safe = !anyOpenOrClosing] { return safe; });
}

bool AppUpdater::readyForInstallation() const { return readyForInstallation_(); }

void AppUpdater::explain() {
    if (explainClosure_)
        explainClosure_();
}

void AppUpdater::setExplainClosure(std::function<void()> explain) {
    explainClosure_ = explain ? std::move(explain) : showExplanationAlert;
}

bool AppUpdater::postponeInstallation(std::function<void()> install) {
    installationRequested_ = true;
    if (readyForInstallation()) {
        Q_EMIT installationStateChanged();
        return false;
    }
    // A later request replaces the one held: only the newest update is installed.
    pendingInstallation_ = std::move(install);
    // The menu and the signal come before explain(), because the default alert runs its own event
    // loop until dismissed, and the rest of the program must see the pending update meanwhile.
    validateMenuItems();
    Q_EMIT installationStateChanged();
    explain();
    return true;
}

bool AppUpdater::shouldPostponeRelaunch(std::function<void()> install) {
    return postponeInstallation(std::move(install));
}

void AppUpdater::updateAborted(const QString&) {
    // Dropping the callback keeps finishUpdate from starting an installation that was aborted.
    pendingInstallation_ = nullptr;
    installationRequested_ = false;
    validateMenuItems();
    Q_EMIT installationStateChanged();
}

} // namespace orvik
