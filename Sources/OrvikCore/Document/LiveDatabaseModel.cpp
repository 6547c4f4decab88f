#include "OrvikCore/Document/LiveDatabaseModel.h"

#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <utility>

namespace orvik {

namespace {

// Suspends a task for `interval` on a precise single-shot timer owned by `context` (QTimer
// measures on the monotonic clock). Cancelling `token` wakes the task early, from the event loop
// rather than inside cancel(). When `context` is destroyed first, the timer goes with it and the
// task is abandoned, like any GuiTask whose context goes away.
class Sleep {
public:
    Sleep(QObject* context, std::chrono::milliseconds interval, CancellationToken token)
        : context_(context), interval_(interval), token_(std::move(token)) {}

    bool await_ready() const noexcept { return token_.isCancelled(); }

    void await_suspend(std::coroutine_handle<> handle) {
        auto* timer = new QTimer(context_);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer,
                         [timer, resumption = std::make_shared<detail::Resumption>(handle)] {
                             // An early wake-up queued by a cancel may still fire after the
                             // timeout: resume only once.
                             if (resumption->resumed)
                                 return;
                             timer->deleteLater();
                             resumption->resume();
                         });
        timer->start(interval_);
        // The task's token is cancelled on the GUI thread only; the registration ends with this
        // awaiter, before the timer can go.
        registration_ = token_.onCancel([timer] { postToGui(timer, [timer] { timer->start(0); }); });
    }

    void await_resume() const noexcept {}

private:
    QObject* context_;
    std::chrono::milliseconds interval_;
    CancellationToken token_;
    CancellationToken::Registration registration_;
};

} // namespace

LiveDatabaseModel::LiveDatabaseModel(std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), interval_(interval) {}

LiveDatabaseModel::~LiveDatabaseModel() {
    if (task_)
        task_->cancel();
}

void LiveDatabaseModel::setObservation(std::optional<DatabaseObservation> observation) {
    if (observation_ == observation)
        return;
    observation_ = std::move(observation);
    Q_EMIT observationChanged();
}

void LiveDatabaseModel::setAcknowledged(quint64 acknowledged) {
    if (acknowledged_ == acknowledged)
        return;
    acknowledged_ = acknowledged;
    Q_EMIT acknowledgedChanged();
}

void LiveDatabaseModel::publish(const DatabaseObservation& observation, quint64 acknowledged) {
    const bool observed = observation_ != observation;
    const bool seen = acknowledged_ != acknowledged;
    // Both change before either is told, so no listener reads one without the other.
    observation_ = observation;
    acknowledged_ = acknowledged;
    if (observed)
        Q_EMIT observationChanged();
    if (seen)
        Q_EMIT acknowledgedChanged();
}

bool LiveDatabaseModel::requiresReopen() const {
    return observation_ && observation_->requiresReopen;
}

bool LiveDatabaseModel::changed() const {
    if (!observation_)
        return false;
    // An acknowledgement may run ahead of what was published: the window's own write, sampled by
    // the acknowledgement itself, before the next sample publishes it.
    return observation_->revision > acknowledged_ || observation_->requiresReopen;
}

void LiveDatabaseModel::start(std::shared_ptr<DatabaseMonitor> monitor, std::function<void()> onChange,
                              std::function<void()> onReplacement) {
    stop();
    task_ = sampling(CancellationToken(), std::move(monitor), generation_, std::move(onChange),
                     std::move(onReplacement));
}

void LiveDatabaseModel::stop() {
    ++generation_;
    if (task_) {
        task_->cancel();
        task_.reset();
    }
    setObservation(std::nullopt);
    setAcknowledged(0);
}

GuiTask LiveDatabaseModel::sampling(CancellationToken token, std::shared_ptr<DatabaseMonitor> monitor,
                                    qint64 generation, std::function<void()> onChange,
                                    std::function<void()> onReplacement) {
    // The model itself is held weakly: when it is destroyed, the pending sample or sleep is
    // dropped with it and this frame is abandoned.
    while (!token.isCancelled()) {
        DatabaseObservation next;
        try {
            next = co_await on(this, monitor->sample(token));
        } catch (...) {
            co_return; // only a cancel makes a sample fail
        }
        // A sample that was in flight across a stop() belongs to a superseded task.
        if (generation != generation_ || token.isCancelled())
            co_return;

        // Both decided against the previous observation, before anything is published. The
        // first sample is never a change, but is a replacement when the file is already gone. A
        // change that the program's own write made is no change of another program: it is seen
        // as the window's own in the same step that publishes it, so the file never reads as
        // changed in between.
        const std::optional<DatabaseObservation> old = observation_;
        const bool own = next.ownRevision == next.revision;
        const bool replaced = next.requiresReopen && !(old && old->requiresReopen);
        const bool changedNow = old && !next.requiresReopen && old->revision != next.revision && !own;

        publish(next, own ? std::max(acknowledged_, next.revision) : acknowledged_);

        if (changedNow && onChange)
            onChange();
        if (replaced && onReplacement)
            onReplacement();
        // A callback may have stopped, restarted or destroyed the model; all of them cancel us.
        if (token.isCancelled())
            co_return;
        Q_EMIT sampled();
        if (token.isCancelled())
            co_return;

        // Measured from the end of this cycle, so a cycle takes the interval plus its own work.
        co_await Sleep(this, interval_, token);
    }
}

} // namespace orvik
