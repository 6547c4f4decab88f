/*
 * Drives one plugin job from its input to its outcome. A read job goes from running straight to a
 * result, while a write job first yields a plan that waits in review until commit() saves it or it
 * is discarded. The work happens in coroutines, runTask() and commitTask(), which wait on the
 * manager's futures and publish through the model's fields and signals. Since the model can be
 * cancelled, closed or reopened while they wait, each coroutine carries the generation it started
 * with and drops its updates when `generation_` has moved on. Fields are set before `changed` is
 * emitted, so listeners read a complete state.
 */
#include "Orvik/Plugins/Jobs/JobModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/CoalescedProgress.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Package/PluginNumberDraft.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QCoreApplication>
#include <QPointer>

#include <exception>
#include <mutex>
#include <utility>

namespace orvik {

// pluginJobState() finds a state by these texts, so they must stay different from each other.
QString stateText(PluginJobState state) {
    switch (state) {
    case PluginJobState::idle:
        return QStringLiteral("Ready");
    case PluginJobState::running:
        return QStringLiteral("Running");
    case PluginJobState::review:
        return QStringLiteral("Review Changes");
    case PluginJobState::saving:
        return QStringLiteral("Saving");
    case PluginJobState::succeeded:
        return QStringLiteral("Completed");
    case PluginJobState::failed:
        return QStringLiteral("Failed");
    case PluginJobState::cancelled:
        return QStringLiteral("Cancelled");
    }
    return QString();
}

// The reverse of stateText(), by trying each state in turn: "Review Changes" gives `review`, and a
// text that matches none exactly gives nothing. A state added to the enumeration must be added to
// this list too, or its text will not be found.
std::optional<PluginJobState> pluginJobState(const QString& text) {
    for (const PluginJobState state :
         {PluginJobState::idle, PluginJobState::running, PluginJobState::review, PluginJobState::saving,
          PluginJobState::succeeded, PluginJobState::failed, PluginJobState::cancelled})
        if (stateText(state) == text)
            return state;
    return std::nullopt;
}

// What the event callback of one run reads on the runner's thread: set once the run's generation
// has passed or its task was cancelled, so the runner hears at once that nobody takes its events.
struct PluginJobModel::RunGate {
    std::atomic<bool> stale{false};
};

namespace {

// The latest snapshot progress of a commit, handed to the GUI thread through a coalesced trigger.
struct SnapshotProgressSlot {
    std::mutex lock;
    std::optional<SnapshotProgress> latest;
};

} // namespace

PluginJobModel::PluginJobModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                               QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)), snapshots_(std::move(snapshots)) {}

PluginJobModel::~PluginJobModel() {
    // Comes first, so that the gate is stale before the task is cancelled and the runner's next
    // event is refused.
    advanceGeneration();
    task_.cancel();
    if (plan_) {
        plan_->invalidate();
        manager_->discardJob(plan_->id);
    }
    // A plan still on its way is handed back when it comes, nobody being left to review it.
    for (auto& [generation, preparing] : pendingPlans_)
        preparing.then([manager = manager_](const PluginJobPlan& plan) {
            // The continuation holds its own share of the manager and nothing of the model, so it
            // can run after the model is gone. If preparing fails instead, there is no plan and it
            // is skipped.
            plan.invalidate();
            manager->discardJob(plan.id);
        });
}

// MARK: Published state

void PluginJobModel::setState(PluginJobState value) {
    if (state_ == value)
        return;
    // busy() is read on both sides of the assignment, so busyChanged is sent only when its answer
    // flips. `changed` is not sent here; callers send it once their other fields are set.
    const bool wasBusy = busy();
    state_ = value;
    Q_EMIT stateChanged();
    if (busy() != wasBusy)
        Q_EMIT busyChanged();
}

void PluginJobModel::setWritable(bool value) {
    if (writable_ == value)
        return;
    writable_ = value;
    Q_EMIT changed();
}

void PluginJobModel::setError(std::optional<QString> value) {
    // Cut by graphemes rather than code units, so a long message does not end in half a character.
    if (value)
        value = firstGraphemes(*value, errorLimit);
    error_ = std::move(value);
}

// Makes everything started before now out of date. With generation 4 running, cancel() moves it to
// 5; an event that was already posted still carries 4, and receive() drops it. The gate covers the
// other side by telling the runner's thread, where `generation_` must not be read.
std::int64_t PluginJobModel::advanceGeneration() {
    if (gate_)
        gate_->stale.store(true, std::memory_order_release);
    gate_.reset();
    return ++generation_;
}

void PluginJobModel::stopTask() {
    if (gate_)
        gate_->stale.store(true, std::memory_order_release);
    task_.cancel();
    task_ = GuiTask();
}

void PluginJobModel::discardPlan() {
    if (!plan_)
        return;
    plan_->invalidate();
    // Nobody waits for the host to forget it.
    manager_->discardJob(plan_->id);
    plan_.reset();
}

// MARK: Opening and editing

void PluginJobModel::open(const InstalledJob& job, const std::shared_ptr<PluginDatabase>& database,
                          const std::optional<QString>& workspace) {
    // Clears the former job first, so that no input, plan or late result of it can show up under
    // the new one.
    close();
    item_ = job;
    database_ = database;
    workspace_ = workspace;
    for (const PluginInspectorField& field : job.job.fields.value_or(QList<PluginInspectorField>())) {
        fields_.insert(field.id, field.initialValue);
        // For a number field the typed text is kept beside the value; run() reads the number from
        // that text and not from `fields_`.
        if (field.type == u"number")
            numberDrafts_.insert(field.id, numberDraftText(field, field.initialValue));
    }
    Q_EMIT changed();
}

void PluginJobModel::updateFields(const PluginInspectorValues& values) {
    // Input is frozen while the job is busy. Equal values return early too, because going on would
    // throw away a result or a plan that still fits them.
    if (busy() || values == fields_)
        return;
    fields_ = values;
    invalidateInput();
}

void PluginJobModel::updateNumberDrafts(const QMap<QString, QString>& drafts) {
    if (busy() || drafts == numberDrafts_)
        return;
    numberDrafts_ = drafts;
    invalidateInput();
}

// A result or plan made from the old input no longer describes the new one. The plan in particular
// must go, or commit() could save changes prepared from values the user has since edited.
void PluginJobModel::invalidateInput() {
    discardPlan();
    result_.reset();
    committed_.reset();
    progress_.reset();
    snapshotProgress_.reset();
    error_.reset();
    logs_.clear();
    setState(PluginJobState::idle);
    Q_EMIT changed();
}

// MARK: Running

void PluginJobModel::run() {
    // A plan handed in through openPlan() is there only to be reviewed, with no plugin job behind
    // it that could be run.
    if (preparedOnly_ || busy() || !item_ || !database_)
        return;
    discardPlan();
    committed_.reset();
    snapshotProgress_.reset();
    cancelling_ = false;

    // The numbers go into a copy, so `fields_` stays as it was if one of them cannot be read.
    PluginInspectorValues values = fields_;
    try {
        for (const PluginInspectorField& field : item_->job.fields.value_or(QList<PluginInspectorField>())) {
            if (field.type != u"number")
                continue;
            // Surrounding spaces are allowed: " 12.5 " reads as 12.5. Text that is no number
            // throws, and the handler below ends in the failed state before any task or generation
            // is started.
            const std::optional<double> number =
                readNumberDraft(numberDrafts_.value(field.id), NumberDraftReading::trimmed);
            if (!number)
                throw DatabaseError(invalidNumberSentence(field.label), 1);
            values.insert(field.id, PluginInspectorValue::number(*number));
        }
        item_->job.validate(values);
    } catch (...) {
        setError(failureSentence(std::current_exception()));
        result_.reset();
        setState(PluginJobState::failed);
        Q_EMIT changed();
        return;
    }

    // The new gate is made after this call, which marks the old gate stale and lets go of it.
    const std::int64_t generation = advanceGeneration();
    gate_ = std::make_shared<RunGate>();
    stagedRows_.reset();
    progress_.reset();
    result_.reset();
    error_.reset();
    logs_.clear();
    // The state must be running before the task starts, since receive() and the staging callback
    // drop whatever reaches them in another state.
    setState(PluginJobState::running);
    Q_EMIT changed();
    task_ = runTask(CancellationToken(), generation, gate_, std::move(values));
}

// The arguments are taken by value because they must last while the coroutine is suspended, long
// after run() has returned.
GuiTask PluginJobModel::runTask(CancellationToken token, std::int64_t generation, std::shared_ptr<RunGate> gate,
                                PluginInspectorValues values) {
    // Called on the runner's thread; the run waits for the answer, which never waits for this
    // thread: a stale run is refused by the gate, and a fresh event is checked again on arrival.
    PluginManager::JobEventHandler events = [gate, model = QPointer<PluginJobModel>(this),
                                             generation](const PluginJobEvent& event) -> QFuture<void> {
        if (gate->stale.load(std::memory_order_acquire))
            return QtFuture::makeExceptionalFuture<void>(std::make_exception_ptr(Cancelled()));
        // Posted to the application object, so that the guarded model pointer is followed only on
        // the GUI thread; here, on the runner's thread, the model could vanish between the test
        // and the call.
        postToGui(QCoreApplication::instance(), [model, event, generation] {
            if (model)
                model->receive(event, generation);
        });
        return QtFuture::makeReadyFuture();
    };
    const CoalescedProgress staging(this, [this, generation](std::int64_t rows) {
        if (generation_ != generation || state_ != PluginJobState::running)
            return;
        stagedRows_ = rows;
        Q_EMIT changed();
    });

    // A copy, since close() may reset `item_` while the coroutine is waiting.
    const InstalledJob item = *item_;
    std::optional<PluginJobResult> result;
    std::optional<PluginJobPlan> plan;
    std::exception_ptr failure;
    try {
        if (item.job.mode != u"write") {
            result = co_await on(this, manager_->runJob(item.pluginID, item.job.id, database_, workspace_,
                                                        std::move(values), automationOrigin_, std::move(events),
                                                        token));
        } else {
            // An action takes its action and table in place of field values and a workspace, and
            // this call passes on neither staged row counts nor events.
            const QFuture<PluginJobPlan> preparing =
                actionContext_ ? manager_->prepareWriteAction(item.pluginID, actionContext_->action,
                                                              actionContext_->table, database_, token)
                               : manager_->prepareWriteJob(item.pluginID, item.job.id, database_, workspace_,
                                                           std::move(values), staging.reporter(),
                                                           std::move(events), token);
            // Stored before the wait, so that a destructor running meanwhile can find the future
            // and hand back its plan. Both ways out of the wait take the entry away again.
            pendingPlans_.insert_or_assign(generation, preparing);
            try {
                plan = co_await on(this, preparing);
            } catch (...) {
                pendingPlans_.erase(generation);
                throw;
            }
            pendingPlans_.erase(generation);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Every count was reported before the run returned: the last one shows before the outcome.
    staging.flush();

    // Two cases end here. If the generation moved on, whoever moved it has already set the state
    // and nothing more is published. If only the token was cancelled, this run still owns the
    // state and has to report the cancellation itself.
    if (generation_ != generation || token.isCancelled()) {
        // Too late: the host must not keep the plan for a review nobody sees.
        if (plan) {
            plan->invalidate();
            manager_->discardJob(plan->id);
        }
        if (generation_ == generation) {
            gate->stale.store(true, std::memory_order_release);
            task_ = GuiTask();
            setState(PluginJobState::cancelled);
            Q_EMIT changed();
        }
        co_return;
    }
    gate->stale.store(true, std::memory_order_release);
    task_ = GuiTask();
    // A run that returned has done all its work, whatever its last count said (a plugin may count
    // before each step rather than after it): its bar ends full. A failed run keeps the count at
    // which it stopped.
    if (!failure && progress_ && progress_->completed && progress_->total)
        progress_->completed = progress_->total;
    if (failure) {
        // A silent failure counts as a cancellation and leaves no error text.
        if (isSilentFailure(failure)) {
            setState(PluginJobState::cancelled);
        } else {
            setError(failureSentence(failure));
            setState(PluginJobState::failed);
        }
    } else if (plan) {
        // The result is copied out before the plan is moved away, so the review can show it.
        result_ = plan->result;
        plan_ = std::move(plan);
        setState(PluginJobState::review);
    } else {
        result_ = std::move(result);
        setState(PluginJobState::succeeded);
    }
    Q_EMIT changed();
}

void PluginJobModel::receive(const PluginJobEvent& event, std::int64_t generation) {
    // The gate may have let the event through just before the run went stale.
    if (generation != generation_ || state_ != PluginJobState::running)
        return;
    if (event.kind == u"progress") {
        // Only the latest progress counts, so it replaces the one before. Other events are
        // collected as logs up to `logLimit`; those that come after that are dropped without a
        // signal.
        progress_ = event;
    } else {
        if (logs_.size() >= logLimit)
            return;
        logs_.append(event);
    }
    Q_EMIT changed();
}

// MARK: Stopping

void PluginJobModel::cancel() {
    // Saving is not abandoned like a run. The generation stays the same, so commitTask() is still
    // listened to and reports what really happened, even a commit that finished in spite of the
    // request.
    if (state_ == PluginJobState::saving) {
        // The commit ends on its own: at the host's next cancellation point, or completed.
        cancelling_ = true;
        task_.cancel();
        Q_EMIT changed();
        return;
    }
    // A run is given up at once: its later events and its result carry an old generation, and a
    // plan that still arrives is handed back by runTask().
    advanceGeneration();
    stopTask();
    discardPlan();
    if (state_ == PluginJobState::running)
        setState(PluginJobState::cancelled);
    Q_EMIT changed();
}

void PluginJobModel::close() {
    automationOrigin_.reset();
    // Moving the generation also covers a commit in progress: its coroutine finds a different
    // number when it wakes and leaves without touching the cleared model.
    advanceGeneration();
    stopTask();
    discardPlan();
    savedRows_.reset();
    stagedRows_.reset();
    preparedOnly_ = false;
    actionContext_.reset();
    fields_.clear();
    numberDrafts_.clear();
    item_.reset();
    database_.reset();
    workspace_.reset();
    progress_.reset();
    logs_.clear();
    result_.reset();
    error_.reset();
    committed_.reset();
    snapshotProgress_.reset();
    cancelling_ = false;
    setState(PluginJobState::idle);
    Q_EMIT changed();
}

// MARK: Review and commit

void PluginJobModel::openPlan(const PluginJobPlan& plan, const QString& title) {
    close();
    // Set after close(), which clears it. The item below is made up only so that the review has a
    // job to name; its plugin id is empty, and run() refuses while this flag is set.
    preparedOnly_ = true;
    item_ = InstalledJob{QString(), QStringLiteral("Record form"),
                         PluginJob{QStringLiteral("record"), title, QStringLiteral("write"), true, std::nullopt}};
    plan_ = plan;
    result_ = plan.result;
    setState(PluginJobState::review);
    Q_EMIT changed();
}

void PluginJobModel::commit(const std::optional<QUuid>& reviewID) {
    if (busy() || !plan_)
        return;
    // The plan the user confirmed may have been replaced since.
    if (reviewID && *reviewID != plan_->id)
        return;
    attemptedWrite_ = true;
    savedRows_.reset();
    error_.reset();
    cancelling_ = false;
    setState(PluginJobState::saving);
    Q_EMIT changed();
    // Uses the current generation without moving it on, so that only close(), or the model's end,
    // cuts the commit off from its report.
    task_ = commitTask(CancellationToken(), generation_, plan_->id);
}

GuiTask PluginJobModel::commitTask(CancellationToken token, std::int64_t generation, QUuid plan) {
    const CoalescedProgress rows(this, [this, generation](std::int64_t saved) {
        if (generation_ != generation || state_ != PluginJobState::saving)
            return;
        savedRows_ = saved;
        Q_EMIT changed();
    });
    // The coalesced trigger carries just one number, so the whole progress value travels through
    // this slot, which the reporting side and the GUI thread share under its lock.
    const auto slot = std::make_shared<SnapshotProgressSlot>();
    const CoalescedProgress copying(this, [this, generation, slot](std::int64_t) {
        std::optional<SnapshotProgress> latest;
        {
            const std::lock_guard guard(slot->lock);
            // Taking the value empties the slot, so a trigger that finds nothing new returns below
            // without a signal.
            latest = std::exchange(slot->latest, std::nullopt);
        }
        if (!latest || generation_ != generation)
            return;
        snapshotProgress_ = latest;
        Q_EMIT changed();
    });
    std::function<void(const SnapshotProgress&)> snapshotProgress =
        [slot, report = copying.reporter()](const SnapshotProgress& progress) {
            {
                const std::lock_guard guard(slot->lock);
                // Stored before the trigger is fired, so that the handler finds at least this
                // value. A newer one may overwrite it first, which is fine as only the latest is
                // shown.
                slot->latest = progress;
            }
            report(progress.copiedPages);
        };

    QFuture<PluginJobCommit> committing = manager_->commitJob(plan, true, snapshots_, automationOrigin_,
                                                              rows.reporter(), std::move(snapshotProgress), token);
    // Waits for the end without taking the outcome, so the counts below are flushed for a failed
    // commit too; the failure is raised afterwards, by rethrowFailure.
    co_await whenDone(this, QFuture<void>(committing));
    // Every count was reported before the commit returned: the last ones show before the outcome.
    rows.flush();
    copying.flush();
    std::optional<PluginJobCommit> committed;
    std::exception_ptr failure;
    try {
        rethrowFailure(committing);
        // Taken out of the future, so that dropping it below lets go of the snapshot's lease.
        committed = takeFinishedResult(committing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (generation_ != generation)
        co_return;
    task_ = GuiTask();
    // A finished commit is tested before the token, so one that completed despite a cancellation
    // counts as succeeded: the changes are saved. The plan is used up by then and is simply
    // dropped.
    if (committed) {
        committed_ = std::move(committed);
        plan_.reset();
        result_.reset();
        cancelling_ = false;
        setState(PluginJobState::succeeded);
    } else {
        // The host forgot the plan when the commit began.
        if (plan_)
            plan_->invalidate();
        plan_.reset();
        cancelling_ = false;
        // Once the user has asked to stop, whatever failure ends the commit is shown as a
        // cancellation and not as an error.
        if (token.isCancelled() || isSilentFailure(failure)) {
            setState(PluginJobState::cancelled);
        } else {
            setError(failureSentence(failure));
            setState(PluginJobState::failed);
        }
    }
    Q_EMIT changed();
}

void PluginJobModel::acceptNoChanges() {
    // Finishes a review that has nothing to save, without a commit. With changes in the plan this
    // does nothing, so they cannot be passed over here. `result_` is kept and stays on show.
    if (state_ != PluginJobState::review || !plan_ || plan_->hasChanges())
        return;
    discardPlan();
    setState(PluginJobState::succeeded);
    Q_EMIT changed();
}

} // namespace orvik
