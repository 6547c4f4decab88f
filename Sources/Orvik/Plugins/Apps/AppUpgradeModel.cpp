/*
 * Runs listing, review and upgrade as coroutines over the plugin manager, one at a time. Each goes
 * through `perform`, which marks the model busy and hands over the current generation, and ends in
 * `finish`, which clears busy again. `open` supplies the database, `review` needs it to obtain a
 * plan, and `upgrade` needs both. `close` abandons a step by raising the generation, so whatever
 * the step still delivers no longer matches.
 */
#include "Orvik/Plugins/Apps/AppUpgradeModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QCoreApplication>
#include <QPointer>

#include <utility>

namespace orvik {

PluginAppUpgradeModel::PluginAppUpgradeModel(std::shared_ptr<PluginManager> manager,
                                             std::shared_ptr<SnapshotService> snapshots, QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)), snapshots_(std::move(snapshots)) {}

PluginAppUpgradeModel::~PluginAppUpgradeModel() {
    ++generation_;
    task_.cancel();
}

void PluginAppUpgradeModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

// MARK: Steps

template <class Start>
void PluginAppUpgradeModel::perform(Start start) {
    if (busy_)
        return;
    // Busy is set before the first signal goes out, so a slot that asks for another step is turned
    // away by the test above.
    error_.reset();
    setBusy(true);
    Q_EMIT changed();
    task_ = start(CancellationToken(), generation_);
}

bool PluginAppUpgradeModel::current(std::uint64_t generation, const CancellationToken& token) const {
    return generation == generation_ && !token.isCancelled();
}

void PluginAppUpgradeModel::finish(std::uint64_t generation, const std::exception_ptr& failure) {
    if (generation != generation_)
        return;
    if (failure && !isSilentFailure(failure))
        error_ = failureSentence(failure);
    // Dropped before busy clears: a slot on `busyChanged` may start the next step, whose handle
    // would otherwise be overwritten here.
    task_ = GuiTask();
    setBusy(false);
    Q_EMIT changed();
}

void PluginAppUpgradeModel::open(std::shared_ptr<PluginDatabase> database) {
    // Closing clears busy, or `perform` would refuse the listing, and moves the generation on: the
    // first `open` of a new model lists under 1, a second right after it under 2.
    close();
    database_ = std::move(database);
    perform([this](CancellationToken token, std::uint64_t generation) { return listTask(token, generation); });
}

GuiTask PluginAppUpgradeModel::listTask(CancellationToken token, std::uint64_t generation) {
    QList<InstalledApp> apps;
    try {
        apps = co_await on(this, manager_->apps(token));
    } catch (...) {
        finish(generation, std::current_exception());
        co_return;
    }
    if (current(generation, token))
        apps_ = std::move(apps);
    finish(generation, {});
}

void PluginAppUpgradeModel::review(const InstalledApp& app, std::optional<std::int64_t> adoptingVersion) {
    // Tested here as well as in `perform`, because the earlier plan and result must stay when no
    // new review can start.
    if (!database_ || busy_)
        return;
    plan_.reset();
    result_.reset();
    progress_.reset();
    perform([this, app, adoptingVersion](CancellationToken token, std::uint64_t generation) {
        return reviewTask(token, generation, app, adoptingVersion);
    });
}

GuiTask PluginAppUpgradeModel::reviewTask(CancellationToken token, std::uint64_t generation, InstalledApp app,
                                          std::optional<std::int64_t> adoptingVersion) {
    std::optional<PluginAppUpgradePlan> plan;
    try {
        // The presence of a version decides, not its value: `review(app, 2)` asks for an adoption
        // plan at 2, `review(app)` for an upgrade plan.
        plan = co_await on(this, adoptingVersion
                                     ? manager_->appAdoptionPlan(app.pluginID, app.app.id, *adoptingVersion,
                                                                 database_, token)
                                     : manager_->appUpgradePlan(app.pluginID, app.app.id, database_, token));
    } catch (...) {
        finish(generation, std::current_exception());
        co_return;
    }
    if (current(generation, token))
        plan_ = std::move(plan);
    finish(generation, {});
}

void PluginAppUpgradeModel::upgrade() {
    if (!database_ || !plan_ || busy_)
        return;
    attemptedWrite_ = true;
    // The step gets its own copy of the plan, since `close` may empty `plan_` while it runs.
    perform([this, plan = *plan_](CancellationToken token, std::uint64_t generation) {
        return upgradeTask(token, generation, plan);
    });
}

GuiTask PluginAppUpgradeModel::upgradeTask(CancellationToken token, std::uint64_t generation,
                                           PluginAppUpgradePlan plan) {
    PluginAppUpgradeResult result;
    try {
        result = co_await on(this, manager_->upgradeApp(std::move(plan), database_, true, snapshots_,
                                                        progressReporter(generation), token));
    } catch (...) {
        finish(generation, std::current_exception());
        co_return;
    }
    // The host may have committed after the sheet went away: a closed model shows nothing of it.
    if (generation == generation_) {
        // Unlike listing and review, the token is not asked: a run that returned a result counts
        // as done. The plan goes with it, while a failed run keeps its plan.
        result_ = std::move(result);
        plan_.reset();
    }
    finish(generation, {});
}

std::function<void(const SnapshotProgress&)> PluginAppUpgradeModel::progressReporter(std::uint64_t generation) {
    // The report travels through the application object, which outlives every model; the model is
    // looked at only on the GUI thread, once it is known to exist.
    return [model = QPointer<PluginAppUpgradeModel>(this), generation](const SnapshotProgress& progress) {
        postToGui(QCoreApplication::instance(), [model, generation, progress] {
            if (model)
                model->receiveProgress(generation, progress);
        });
    };
}

void PluginAppUpgradeModel::receiveProgress(std::uint64_t generation, const SnapshotProgress& progress) {
    // `finish` leaves the generation alone, so a report queued before the end still matches; the
    // busy test drops it once the model is idle.
    if (generation != generation_ || !busy_)
        return;
    progress_ = progress;
    Q_EMIT changed();
}

// MARK: Closing

void PluginAppUpgradeModel::close() {
    // Raised before the cancel, so nothing the cancellation sets off can still publish.
    ++generation_;
    task_.cancel();
    task_ = GuiTask();
    database_.reset();
    apps_.clear();
    plan_.reset();
    result_.reset();
    progress_.reset();
    error_.reset();
    // The abandoned step cannot do this itself: `finish` returns early for its old generation.
    setBusy(false);
    Q_EMIT changed();
}

} // namespace orvik
