#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Package/PluginMessages.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"

#include <QFuture>
#include <QString>

#include <memory>

namespace orvik {

// What the plugin manager needs of the plugin runtime: one run of a request, with its handlers,
// and whether plugins that need the isolated runner can run at all. The program runs plugins
// through PluginRuntimeRunner; tests give the manager a runner they drive.
class PluginRunner {
public:
    virtual ~PluginRunner() = default;

    // Whether a run that requires isolation can start (the runner passes the isolation check).
    virtual QFuture<bool> isolationAvailable() = 0;

    // One run, as PluginRuntime::invoke: the reply, or the run's failure; Cancelled once `token`
    // is cancelled.
    virtual QFuture<PluginReply> invoke(PluginRequest request, PluginRuntime::DatabaseCallHandler databaseCall,
                                        PluginRuntime::JobEventHandler jobEvent,
                                        PluginRuntime::JobValidator validateJob, CancellationToken token) = 0;
};

// The runner of the program: every run in a runner process of its own (PluginRuntime).
class PluginRuntimeRunner final : public PluginRunner {
public:
    // Runs `executable` through `admission` with a run deadline of 3 s (unless given), a job run
    // deadline of 30 s and a memory limit of 256 MiB.
    PluginRuntimeRunner(QString executable, std::shared_ptr<PluginRunnerAdmission> admission,
                        double timeout = PluginRuntime::defaultTimeout,
                        PluginRuntime::Spare spare = PluginRuntime::Spare::kept);

    PluginRuntime& runtime() noexcept { return runtime_; }

    QFuture<bool> isolationAvailable() override;
    QFuture<PluginReply> invoke(PluginRequest request, PluginRuntime::DatabaseCallHandler databaseCall,
                                PluginRuntime::JobEventHandler jobEvent, PluginRuntime::JobValidator validateJob,
                                CancellationToken token) override;

private:
    PluginRuntime runtime_;
};

} // namespace orvik
