#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvik {

// Carries the counts an actor reports from any thread to a view model on the GUI thread, at most
// once per `interval` (ten times a second by default): the newest count wins, the ones in between
// are dropped. Each delivery runs `deliver` on the GUI thread while `owner` lives; the owner's
// generation check stays in `deliver`, so a report that arrives after the work was superseded
// changes nothing.
class CoalescedProgress {
public:
    static constexpr std::chrono::milliseconds defaultInterval{100};

    CoalescedProgress(QObject* owner, std::function<void(std::int64_t)> deliver,
                      std::chrono::milliseconds interval = defaultInterval);

    // The callback for the actor; safe to call from any thread, also after the owner went away.
    std::function<void(std::int64_t)> reporter() const;
    // Delivers the newest count not delivered yet at once, whatever the interval (GUI thread). Work
    // that has ended calls it before publishing its outcome, so its last count is not lost to the
    // interval: every count was reported before the work returned.
    void flush() const;

private:
    struct State {
        QPointer<QObject> owner;
        std::function<void(std::int64_t)> deliver;
        std::chrono::milliseconds interval;
        std::mutex lock;
        std::optional<std::int64_t> latest; // under `lock`
        bool posted = false;                // under `lock`: a delivery is on its way
        std::optional<std::chrono::steady_clock::time_point> delivered; // GUI thread only

        void report(std::int64_t count, const std::shared_ptr<State>& self);
        void flush(const std::shared_ptr<State>& self);
    };

    std::shared_ptr<State> state_;
};

} // namespace orvik
