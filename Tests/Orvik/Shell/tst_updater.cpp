/*
 * Checks how AppUpdater drives an Updater and holds an update back while databases are open.
 * makeHook() builds a fresh hook and menu and starts the hook with a FakeUpdater whose State the
 * test shares, so a test can change what the updater answers and read what the hook asked of it.
 * Updates arrive through FakeUpdater::deliver(), which asks the registered delegate; the hook then
 * lets the install closure run at once or keeps it until the update is finished by call or by menu
 * action. Outcomes are read from State::installed, the actions and the count of explanations.
 */
#include "Orvik/Shell/Updater.h"

#include "Orvik/Support/AppTestMain.h"

#include <QAction>
#include <QMenu>

using namespace orvik;

namespace {

// Stands in for an update framework: `deliver()` plays a downloaded update reaching the point
// where it would relaunch to install.
class FakeUpdater : public Updater {
public:
    // Lives apart from the updater because the hook takes ownership of the FakeUpdater; the shared
    // pointer leaves the test a handle on its inputs and records.
    struct State {
        UpdaterDelegate* delegate = nullptr;
        bool started = false;
        bool canCheck = true;
        bool automatic = false;
        int checks = 0;
        QStringList installed; // the versions installed, in order
    };
    explicit FakeUpdater(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void setDelegate(UpdaterDelegate* delegate) override { state_->delegate = delegate; }
    void startUpdater() override { state_->started = true; }
    bool canCheckForUpdates() const override { return state_->canCheck; }
    void checkForUpdates() override { ++state_->checks; }
    bool automaticallyChecksForUpdates() const override { return state_->automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override { state_->automatic = on; }

    // Needs a started hook, since the delegate is used without a null check. When the delegate
    // answers false the version is installed here; when it answers true the closure is left to the
    // delegate, which may run it later. The closure holds its own reference to the state, so it
    // stays valid however long it is kept.
    static void deliver(const std::shared_ptr<State>& state, const QString& version) {
        auto install = [state, version] { state->installed.append(version); };
        if (!state->delegate->shouldPostponeRelaunch(install))
            install();
    }

private:
    std::shared_ptr<State> state_;
};

} // namespace

class UpdaterTest : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<FakeUpdater::State> state_;
    std::unique_ptr<AppUpdater> hook_;
    std::unique_ptr<QMenu> menu_;
    int explanations_ = 0;

    // A started hook whose databases are open (or not) as `databasesOpen` says.
    void makeHook(bool databasesOpen) {
        state_ = std::make_shared<FakeUpdater::State>();
        hook_ = std::make_unique<AppUpdater>();
        menu_ = std::make_unique<QMenu>();
        explanations_ = 0;
        // The explanation closure, the open state and the menu items are in place before start(),
        // so the hook begins with its full setup. Counting calls here replaces showing the user
        // anything.
        hook_->setExplainClosure([this] { ++explanations_; });
        hook_->databasesOpenChanged(databasesOpen);
        hook_->addMenuItems(menu_.get());
        hook_->start(std::make_unique<FakeUpdater>(state_));
    }

private Q_SLOTS:
    void defaultUpdaterOffersNothing() {
        AppUpdater hook;
        QMenu menu;
        hook.addMenuItems(&menu);
        QCOMPARE(menu.actions().size(), 3);
        QCOMPARE(menu.actions().at(0)->text(), QStringLiteral("Check for Updates\u2026"));
        QCOMPARE(menu.actions().at(1)->text(), QStringLiteral("Automatically Check for Updates"));
        QCOMPARE(menu.actions().at(2)->text(), QStringLiteral("Finish Update\u2026"));
        // Not started: nothing to check with.
        QVERIFY(!hook.checkForUpdatesAction()->isEnabled());
        QVERIFY(!hook.automaticChecksAction()->isEnabled());
        QVERIFY(!hook.finishUpdateAction()->isEnabled());
        hook.start();
        // Starting without an updater of its own still leaves checking disabled, unlike
        // makeHook(), where the fake answers that it can check.
        QVERIFY(!hook.checkForUpdatesAction()->isEnabled());
        QVERIFY(!hook.automaticChecksAction()->isChecked());
        QVERIFY(!hook.refusesQuit());
        // Ready answers false until the application says otherwise.
        QVERIFY(!hook.readyForInstallation());
    }

    void menuItemsFollowTheUpdater() {
        makeHook(false);
        QVERIFY(state_->started);
        QVERIFY(hook_->checkForUpdatesAction()->isEnabled());
        hook_->checkForUpdatesAction()->trigger();
        QCOMPARE(state_->checks, 1);
        hook_->automaticChecksAction()->trigger();
        QVERIFY(state_->automatic);
        QVERIFY(hook_->automaticChecksAction()->isChecked());
        state_->canCheck = false;
        // Changing the state tells the hook nothing; the action is expected to catch up when the
        // menu is about to show.
        Q_EMIT menu_->aboutToShow();
        QVERIFY(!hook_->checkForUpdatesAction()->isEnabled());
        // A second start keeps the first updater.
        auto other = std::make_shared<FakeUpdater::State>();
        hook_->start(std::make_unique<FakeUpdater>(other));
        QVERIFY(!other->started);
    }

    void installsAtOnceWhenNoDatabaseIsOpen() {
        makeHook(false);
        FakeUpdater::deliver(state_, QStringLiteral("2.0"));
        QCOMPARE(state_->installed, QStringList{QStringLiteral("2.0")});
        QCOMPARE(explanations_, 0);
        // A request stays recorded even though nothing had to wait, so requested and pending are
        // separate conditions.
        QVERIFY(hook_->installationRequested());
        QVERIFY(!hook_->finishUpdateAction()->isEnabled());
        QVERIFY(!hook_->refusesQuit());
    }

    void postponesWhileDatabasesAreOpenAndInstallsAfterTheLastCloses() {
        makeHook(true);
        FakeUpdater::deliver(state_, QStringLiteral("2.0"));
        QVERIFY(state_->installed.isEmpty());
        QCOMPARE(explanations_, 1);
        QVERIFY(hook_->installationPending());
        QVERIFY(hook_->finishUpdateAction()->isEnabled());
        QVERIFY(hook_->refusesQuit());

        // Still open: explains again and keeps the update.
        hook_->finishUpdateAction()->trigger();
        QVERIFY(state_->installed.isEmpty());
        QCOMPARE(explanations_, 2);
        QVERIFY(hook_->installationPending());

        // A newer update replaces the one held.
        FakeUpdater::deliver(state_, QStringLiteral("2.1"));
        // Each postponed delivery explains itself: one for 2.0, one for the refused finish, one
        // for 2.1. Only 2.1 is installed below, so the closure for 2.0 must have been dropped.
        QCOMPARE(explanations_, 3);

        hook_->databasesOpenChanged(false);
        QVERIFY(!hook_->refusesQuit());
        hook_->finishUpdateAction()->trigger();
        QCOMPARE(state_->installed, QStringList{QStringLiteral("2.1")});
        QVERIFY(!hook_->installationPending());
        QVERIFY(!hook_->finishUpdateAction()->isEnabled());
        // Nothing held any more: a second choice does nothing.
        hook_->finishUpdate();
        QCOMPARE(state_->installed.size(), 1);
        QCOMPARE(explanations_, 3);
    }

    void readinessComesFromTheInstalledTest() {
        makeHook(true);
        bool safe = false;
        // The test is captured by reference, so flipping the flag changes the answer at once. The
        // databases stay open throughout, which shows that the installed test decides instead of
        // databasesOpenChanged().
        hook_->setReadyForInstallation([&safe] { return safe; });
        FakeUpdater::deliver(state_, QStringLiteral("2.0"));
        QVERIFY(hook_->refusesQuit());
        safe = true;
        QVERIFY(!hook_->refusesQuit());
        hook_->finishUpdate();
        QCOMPARE(state_->installed, QStringList{QStringLiteral("2.0")});
    }

    void abortReturnsToIdle() {
        makeHook(true);
        FakeUpdater::deliver(state_, QStringLiteral("2.0"));
        QVERIFY(hook_->refusesQuit());
        state_->delegate->updateAborted(QStringLiteral("The download failed."));
        QVERIFY(!hook_->installationRequested());
        QVERIFY(!hook_->installationPending());
        QVERIFY(!hook_->finishUpdateAction()->isEnabled());
        QVERIFY(!hook_->refusesQuit());
        // Closing the databases and finishing would install a held update, so the empty list
        // proves that the abort let go of the closure.
        hook_->databasesOpenChanged(false);
        hook_->finishUpdate();
        QVERIFY(state_->installed.isEmpty());
    }

    void cleanup() {
        // The hook goes first, while the menu it filled still exists. Leaving this to the members
        // would destroy them in reverse order of declaration, the menu before the hook.
        hook_.reset();
        menu_.reset();
    }
};

ORVIK_QTEST_MAIN(UpdaterTest)
#include "tst_updater.moc"
