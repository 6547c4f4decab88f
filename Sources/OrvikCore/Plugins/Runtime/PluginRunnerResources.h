#pragma once

#include "OrvikCore/Foundation/MonotonicClock.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orvik {

// Caps how many plugin runners are alive in the application at once. The program makes one, in
// its shell, and every runtime of the process is given it.
class PluginRunnerAdmission {
public:
    // The program's capacity, which the sentence of a full admission names.
    static constexpr int programCapacity = 4;

    // A capacity below 1 becomes 1.
    explicit PluginRunnerAdmission(int capacity);

    // Takes one slot or throws DatabaseError code 1 "Four plugin runners are already active. Wait
    // for a job to finish and try again." (leaving the count as it was).
    void acquire();
    // Gives one slot back; each successful `acquire` is matched by exactly one `release`.
    void release();

    int capacity() const noexcept { return capacity_; }
    int active() const;

private:
    mutable std::mutex lock_;
    int capacity_;
    int active_ = 0;
};

// Watches one started runner from a thread of its own, sampling every 20 ms, and kills it when
// its time is up, when its resident memory grows past the limit, or when its memory cannot be
// read three samples in a row. The reason is kept once and never changes; the run reads it with
// `check`. Samples, `check` and `stop` share one lock, and the kill is sent under it, so nothing
// is killed after `stop` has returned.
class PluginRunnerWatchdog {
public:
    // What the watchdog watches: a started runner, or a test's fake process.
    class Target {
    public:
        virtual ~Target() = default;
        // True until the process has exited.
        virtual bool running() = 0;
        // Sends SIGKILL; false when the signal could not be sent.
        virtual bool kill() = 0;
        // Resident memory in bytes, or nothing when it cannot be read.
        virtual std::optional<std::uint64_t> footprint() = 0;
        // Keeps the process's own limit on processor time ahead of the `remaining` seconds of its
        // run (nothing for a fake).
        virtual void keepProcessorLimitAhead(double remaining) { static_cast<void>(remaining); }
    };

    static constexpr int samplePeriodMilliseconds = 20;
    static constexpr int accountingFailureLimit = 3;

    // Starts sampling at once (the first sample runs immediately) unless `startThread` is false,
    // in which case only explicit `sample` calls look at the target (tests).
    PluginRunnerWatchdog(std::shared_ptr<Target> target, double deadline, std::uint64_t memoryLimit,
                         MonotonicClock clock = monotonicSeconds, bool startThread = true);
    // Stops and joins the sampling thread.
    ~PluginRunnerWatchdog();
    PluginRunnerWatchdog(const PluginRunnerWatchdog&) = delete;
    PluginRunnerWatchdog& operator=(const PluginRunnerWatchdog&) = delete;

    // One sample: nothing once stopped, once the target has exited or once a reason is kept;
    // at or past the deadline "Plugin execution timed out."; before it, the target's processor
    // limit is kept ahead of the time left; a footprint above the limit "Plugin
    // runner exceeded its memory watchdog limit."; the third unreadable footprint in a row while
    // the target runs "Plugin resource accounting is unavailable; execution stopped.". With a
    // reason kept and the target running, kills it.
    void sample();
    // Throws DatabaseError code 1 with the kept reason, if any.
    void check() const;
    std::optional<QString> message() const;
    // Marks the watchdog stopped and ends its thread; later samples do nothing.
    void stop();

private:
    void loop();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::shared_ptr<Target> target_;
    double deadline_;
    std::uint64_t memoryLimit_;
    MonotonicClock clock_;
    bool stopped_ = false;
    std::optional<QString> message_;
    int accountingFailures_ = 0;
    std::thread thread_;
};

} // namespace orvik
