#pragma once

#include "OrvikCore/Foundation/MonotonicClock.h"

#include <atomic>
#include <memory>

namespace orvik::test {

// A monotonic clock that stands still until the test moves it, and counts how often it was read:
// a test waits for readings to know that the code under test has looked at the time. It starts
// at the real monotonic reading of its making, so a deadline that some other part takes from the
// real clock (a runtime's, a runner's) still lies ahead of it, on a machine started a minute ago
// as on one that has run for a month.
class HeldClock {
public:
    MonotonicClock clock() const {
        return [state = state_] {
            ++state->readings;
            return state->now.load();
        };
    }
    double now() const { return state_->now.load(); }
    void set(double seconds) { state_->now = seconds; }
    void advance(double seconds) { set(now() + seconds); }
    int readings() const { return state_->readings.load(); }

private:
    struct State {
        std::atomic<double> now{monotonicSeconds()};
        std::atomic<int> readings{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace orvik::test
