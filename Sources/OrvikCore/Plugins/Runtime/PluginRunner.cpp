/*
 * Adapts PluginRuntime to the PluginRunner interface: runs are forwarded with their handlers and
 * token, while the availability check is done on the calling thread and its answer wrapped in a
 * future.
 */
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"

#include "OrvikCore/Foundation/GuiTask.h"

#include <utility>

namespace orvik {

// Callers choose the run deadline and the spare setting; the job deadline, memory limit and clock
// are fixed here.
PluginRuntimeRunner::PluginRuntimeRunner(QString executable, std::shared_ptr<PluginRunnerAdmission> admission,
                                         double timeout, PluginRuntime::Spare spare)
    : runtime_(std::move(executable), std::move(admission), timeout, PluginRuntime::defaultJobTimeout,
               PluginRuntime::defaultMemoryLimit, monotonicSeconds, spare) {}

QFuture<bool> PluginRuntimeRunner::isolationAvailable() {
    // The check reads and hashes the runner file once; it never waits on anything else.
    return readyFuture(runtime_.supportsUserPlugins());
}

QFuture<PluginReply> PluginRuntimeRunner::invoke(PluginRequest request, PluginRuntime::DatabaseCallHandler databaseCall,
                                                 PluginRuntime::JobEventHandler jobEvent,
                                                 PluginRuntime::JobValidator validateJob, CancellationToken token) {
    return runtime_.invoke(std::move(request), std::move(databaseCall), std::move(jobEvent), std::move(validateJob),
                           std::move(token));
}

} // namespace orvik
