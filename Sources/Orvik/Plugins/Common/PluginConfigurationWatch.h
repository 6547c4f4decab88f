#pragma once

#include "OrvikCore/Foundation/GuiTask.h"

#include <functional>

class QObject;

namespace orvik {

class PluginChangeSubscription;

// Watches the plugin configuration for a panel on the GUI thread of `context`: the first revision
// `subscription` delivers is the one in force, and the first different one calls `changed` once.
// The watch ends without calling anything when its token is cancelled, when `watching` no longer
// holds after a wait, or when the subscription ends. The owner keeps the subscription alive while
// `watching` holds, and cancels the watch before it lets the subscription go.
GuiTask watchPluginConfiguration(CancellationToken token, QObject* context, PluginChangeSubscription* subscription,
                                 std::function<bool()> watching, std::function<void()> changed);

} // namespace orvik
