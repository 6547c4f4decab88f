/*
 * Passes counts from reporting threads to a callback, keeping only the newest. A report stores its
 * count and posts a delivery unless one is pending; that delivery waits out the rest of the
 * interval on a timer if it must, then takes the count and clears the mark.
 */
#include "OrvikCore/Foundation/CoalescedProgress.h"

#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QCoreApplication>
#include <QTimer>

#include <utility>

namespace orvik {

CoalescedProgress::CoalescedProgress(QObject* owner, std::function<void(std::int64_t)> deliver,
                                     std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
    state_->owner = owner;
    state_->deliver = std::move(deliver);
    state_->interval = interval;
}

std::function<void(std::int64_t)> CoalescedProgress::reporter() const {
    // Captures the shared state, not this object, so the callback still works after the
    // CoalescedProgress is gone.
    return [state = state_](std::int64_t count) { state->report(count, state); };
}

void CoalescedProgress::flush() const {
    std::optional<std::int64_t> count;
    {
        // A delivery still on its way finds nothing left and clears `posted` itself.
        const std::lock_guard guard(state_->lock);
        count = std::exchange(state_->latest, std::nullopt);
    }
    if (!count || !state_->owner)
        return;
    state_->delivered = std::chrono::steady_clock::now();
    state_->deliver(*count);
}

void CoalescedProgress::State::report(std::int64_t count, const std::shared_ptr<State>& self) {
    {
        const std::lock_guard guard(lock);
        latest = count;
        if (posted)
            return;
        posted = true;
    }
    // The application object outlives every owner; the owner itself is looked at on its thread only.
    postToGui(QCoreApplication::instance(), [self] { self->flush(self); });
}

void CoalescedProgress::State::flush(const std::shared_ptr<State>& self) {
    QObject* const context = owner.data();
    // posted stays true here, so later reports only store their count and post nothing more.
    if (!context)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (delivered && now - *delivered < interval) {
        // With an interval of 100 ms and 30 ms gone, the timer waits 70 ms. posted stays true
        // meanwhile, so new reports just replace latest.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*delivered + interval - now);
        QTimer::singleShot(wait, Qt::PreciseTimer, context, [self] { self->flush(self); });
        return;
    }
    std::optional<std::int64_t> count;
    {
        const std::lock_guard guard(lock);
        count = std::exchange(latest, std::nullopt);
        // Cleared under the same lock that takes the count, so a report arriving next posts a new
        // delivery.
        posted = false;
    }
    if (!count)
        return;
    delivered = now;
    deliver(*count);
}

} // namespace orvik
