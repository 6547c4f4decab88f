/*
 * Counts the active plugin runners and enforces one runner's limits from a sampling thread. The
 * watchdog's loop takes a sample, then sleeps until the period ends or `stop` wakes it. A sample
 * that finds a limit broken stores the sentence and kills the target, and `check` later throws
 * that sentence on the caller's thread.
 */
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <chrono>
#include <utility>

namespace orvik {

namespace {

constexpr QStringView admissionFull =
    u"Four plugin runners are already active. Wait for a job to finish and try again.";
constexpr QStringView timedOut = u"Plugin execution timed out.";
constexpr QStringView memoryExceeded = u"Plugin runner exceeded its memory watchdog limit.";
constexpr QStringView accountingUnavailable = u"Plugin resource accounting is unavailable; execution stopped.";

} // namespace

PluginRunnerAdmission::PluginRunnerAdmission(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

void PluginRunnerAdmission::acquire() {
    std::lock_guard guard(lock_);
    // Test and increment share one lock hold, so two callers cannot both take the last slot: with
    // capacity 4 and 4 active, the next throws and the count stays 4.
    if (active_ >= capacity_)
        throw DatabaseError(admissionFull.toString(), 1);
    ++active_;
}

void PluginRunnerAdmission::release() {
    std::lock_guard guard(lock_);
    --active_;
}

int PluginRunnerAdmission::active() const {
    std::lock_guard guard(lock_);
    return active_;
}

PluginRunnerWatchdog::PluginRunnerWatchdog(std::shared_ptr<Target> target, double deadline, std::uint64_t memoryLimit,
                                           MonotonicClock clock, bool startThread)
    : target_(std::move(target)), deadline_(deadline), memoryLimit_(memoryLimit), clock_(std::move(clock)) {
    if (startThread)
        thread_ = std::thread([this] { loop(); });
}

PluginRunnerWatchdog::~PluginRunnerWatchdog() {
    stop();
    // Only reached when the watchdog is destroyed from its own thread, which cannot join itself.
    if (thread_.joinable())
        thread_.detach();
}

void PluginRunnerWatchdog::loop() {
    const auto period = std::chrono::milliseconds(samplePeriodMilliseconds);
    for (;;) {
        sample();
        std::unique_lock guard(lock_);
        // The predicate is tested before sleeping, so a `stop` that came during the sample is not
        // missed.
        if (wake_.wait_for(guard, period, [this] { return stopped_; }))
            return;
    }
}

void PluginRunnerWatchdog::sample() {
    std::lock_guard guard(lock_);
    if (stopped_ || message_ || !target_->running())
        return;
    const double now = clock_();
    // Tested first, so the time left passed on below is above zero.
    if (now >= deadline_) {
        message_ = timedOut.toString();
    } else {
        target_->keepProcessorLimitAhead(deadline_ - now);
        if (const std::optional<std::uint64_t> footprint = target_->footprint()) {
            // Only failures in a row count: two failures, a reading and another failure leave 1.
            accountingFailures_ = 0;
            if (*footprint > memoryLimit_)
                message_ = memoryExceeded.toString();
        } else {
            ++accountingFailures_;
            // Asked again because a target that exited since the first test may have no footprint
            // to read.
            if (accountingFailures_ >= accountingFailureLimit && target_->running())
                message_ = accountingUnavailable.toString();
        }
    }
    if (message_ && target_->running())
        target_->kill();
}

void PluginRunnerWatchdog::check() const {
    std::lock_guard guard(lock_);
    if (message_)
        throw DatabaseError(*message_, 1);
}

std::optional<QString> PluginRunnerWatchdog::message() const {
    std::lock_guard guard(lock_);
    return message_;
}

void PluginRunnerWatchdog::stop() {
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }
    // The lock is already released here: the loop needs it to see `stopped_`, so joining under it
    // would deadlock.
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

} // namespace orvik
