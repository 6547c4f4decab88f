/*
 * Reads CLOCK_MONOTONIC and joins whole seconds and nanoseconds into one double.
 */
#include "OrvikCore/Foundation/MonotonicClock.h"

#include <time.h>

namespace orvik {

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace orvik
