/*
 * Waits in a coroutine for plugin configuration revisions and reports the first real change. With
 * revisions 7, 7, 8 the first becomes the baseline, the second is skipped and the third calls
 * changed.
 */
#include "Orvik/Plugins/Common/PluginConfigurationWatch.h"

#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"

#include <cstdint>
#include <optional>

namespace orvik {

GuiTask watchPluginConfiguration(CancellationToken token, QObject* context, PluginChangeSubscription* subscription,
                                 std::function<bool()> watching, std::function<void()> changed) {
    std::optional<std::int64_t> baseline;
    for (;;) {
        if (token.isCancelled() || !watching())
            co_return;
        QFuture<std::int64_t> next = subscription->next();
        co_await whenDone(context, QFuture<void>(next));
        // A closing drops the subscription this task waited on; touch nothing then.
        if (token.isCancelled() || !watching())
            co_return;
        std::int64_t revision = 0;
        // A failed or cancelled future throws here, which ends the watch quietly.
        try {
            rethrowFailure(next);
            revision = next.result();
        } catch (...) {
            // The subscription ended.
            co_return;
        }
        if (!baseline) {
            baseline = revision;
            continue;
        }
        if (revision == *baseline)
            continue;
        // The watch is over after one call; further changes need a new one.
        changed();
        co_return;
    }
}

} // namespace orvik
