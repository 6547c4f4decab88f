#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"
#include "OrvikCore/Plugins/Package/PluginJobEvents.h"
#include "OrvikCore/Plugins/Package/PluginMessages.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QFuture>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace orvik {

class PluginRunnerAdmission;

// Runs plugin code: every run has a runner process of its own, hands it one request, serves the
// database calls and job events the plugin makes while it works, and returns the plugin's reply
// once the process has exited. A runner is never reused.
//
// A runner's own start (the engine, its global, the warm-up) is most of a short run, so the
// runtime keeps one spare runner started and waiting for a request: started, checked and confined
// exactly as a run's own, holding nothing of any plugin until it is handed a request, started
// again after every run. A run takes its slot of the admission the runtime was given first and the
// spare second; the spare is not counted by admission. The run's deadline, watchdog and processor
// limit start when it takes the spare. A spare that died while it waited, or whose runner file has
// changed since it was copied, is discarded and the run starts a runner of its own; a run that
// requires isolation takes only a spare whose copy passed the isolation check.
//
// An actor: its runs interleave on one thread of their own, which waits on the runners' pipes
// and pidfds for at most 5 ms at a time and never blocks on one run; handlers are awaited as
// futures, so a handler may take its time on another actor while other runs go on.
class PluginRuntime {
public:
    static constexpr double defaultTimeout = 3.0;
    static constexpr double defaultJobTimeout = 30.0;
    static constexpr std::uint64_t defaultMemoryLimit = 268'435'456;
    static constexpr std::uint64_t smallestMemoryLimit = 33'554'432;

    // Answers one database call of the plugin; given the run's deadline in monotonic seconds.
    // Its failure goes back to the plugin as the call's error and the run goes on.
    using DatabaseCallHandler = std::function<QFuture<PluginQueryResult>(const PluginDatabaseCall&, double deadline)>;
    // Receives one accepted job event; its failure fails the run.
    using JobEventHandler = std::function<QFuture<void>(const PluginJobEvent&)>;
    // Fails when the job may no longer go on; its failure fails the run.
    using JobValidator = std::function<QFuture<void>()>;

    // Whether the runtime keeps a spare runner after its first run: a runtime that runs once and
    // ends (a tool) has no use for one.
    enum class Spare { kept, none };

    // Every run holds a slot of `admission` while its runner lives. `jobTimeout` is lowered to
    // 30 s; `memoryLimit` is kept within 32 MiB...256 MiB. Deadlines and the job validation period
    // are read from `clock` (the runs' and their watchdogs').
    PluginRuntime(QString executable, std::shared_ptr<PluginRunnerAdmission> admission,
                  double timeout = defaultTimeout, double jobTimeout = defaultJobTimeout,
                  std::uint64_t memoryLimit = defaultMemoryLimit, MonotonicClock clock = monotonicSeconds,
                  Spare spare = Spare::kept);
    // Cancels the runs still going and returns once every runner it started, the spare included,
    // is reaped.
    ~PluginRuntime();
    PluginRuntime(const PluginRuntime&) = delete;
    PluginRuntime& operator=(const PluginRuntime&) = delete;

    // The runner installed with this program: "../libexec/orvik/OrvikPluginRunner" from the
    // application's folder (the build tree has the same layout).
    static QString bundledRunner();

    const QString& executable() const noexcept { return executable_; }
    PluginRunnerAdmission& admission() const noexcept { return *admission_; }
    double timeout() const noexcept { return timeout_; }
    double jobTimeout() const noexcept { return jobTimeout_; }
    std::uint64_t memoryLimit() const noexcept { return memoryLimit_; }

    // Whether the runner on disk passes the isolation check.
    bool supportsUserPlugins() const;

    // One run. The future gives the reply (whose `error` is absent) or fails with the run's
    // DatabaseError, a decoding error, the system's launch error, or Cancelled when `token` is
    // cancelled (the runner is killed at once, also while a handler is awaited).
    QFuture<PluginReply> invoke(PluginRequest request, DatabaseCallHandler databaseCall = {},
                                JobEventHandler jobEvent = {}, JobValidator validateJob = {},
                                CancellationToken token = {});

private:
    class Loop;

    QString executable_;
    // Outlives the loop, whose runs give their slots back as they end.
    std::shared_ptr<PluginRunnerAdmission> admission_;
    double timeout_;
    double jobTimeout_;
    std::uint64_t memoryLimit_;
    MonotonicClock clock_;
    Spare spare_;
    std::unique_ptr<Loop> loop_;
};

} // namespace orvik
