#pragma once

#include <functional>

namespace orvik {

// Seconds of system uptime on the monotonic clock (not counting suspend); every deadline of the
// plugin runtime and the plugin database host is taken from it.
double monotonicSeconds();

// A source of monotonic seconds. Work with deadlines takes one, so tests can move time on
// without sleeping; the default is `monotonicSeconds`.
using MonotonicClock = std::function<double()>;

} // namespace orvik
