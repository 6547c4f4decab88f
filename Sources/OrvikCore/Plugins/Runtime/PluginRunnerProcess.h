#pragma once

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"

#include <QString>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orvik {

// One started plugin runner, held by a pidfd from its start: every signal goes through the pidfd,
// so a late kill can never reach another program that reused the id, and the runner is reaped
// (never left a zombie). The process sees an empty argument list and environment, its standard
// input and output on two fresh pipes, standard error on the null device and no other descriptor,
// and dies with the application (PR_SET_PDEATHSIG).
class PluginRunnerProcess final : public PluginRunnerWatchdog::Target {
public:
    // The application's ends of the two pipes, both close-on-exec and still blocking.
    struct Pipes {
        FileDescriptor input;  // write end of the runner's standard input
        FileDescriptor output; // read end of the runner's standard output
    };

    // Starts the runner from `executableDescriptor` (fexecve) when it is valid, else from a sealed
    // copy of the file at `executable` (PluginIsolation::sealedCopy), never from a file that
    // could change while it starts. Throws DatabaseError with the system's sentence when the copy,
    // a pipe, the pidfd or the start fails; nothing is left running or open then.
    static std::shared_ptr<PluginRunnerProcess> start(const QString& executable, int executableDescriptor,
                                                      Pipes& pipes);

    ~PluginRunnerProcess() override;

    pid_t pid() const noexcept { return pid_; }
    // Readable (POLLIN) once the runner has exited.
    int pidDescriptor() const noexcept { return pidfd_.get(); }

    // True until the runner has exited (it is not reaped by asking).
    bool running() override;
    // SIGKILL through the pidfd; false once reaped or when the signal fails.
    bool kill() override;
    // Resident bytes from /proc/<pid>/statm; nothing once reaped or when unreadable.
    std::optional<std::uint64_t> footprint() override;
    // The runner's own bound on its run, for when no one watches it any more (the application
    // stopped or frozen): its RLIMIT_CPU (prlimit) holds its soft limit at the processor time it
    // has used plus `remaining` plus one second, raised whenever it would fall below that, never
    // lowered, so the limit ends a runner only once it has outrun a deadline nobody enforced.
    // The hard limit, set once, is what the runner could use on every processor until then plus
    // a second, so a runner that blocks SIGXCPU is still killed. Nothing once reaped.
    void keepProcessorLimitAhead(double remaining) override;

    // Reaps the runner if it has exited, without waiting; true once reaped.
    bool reap();
    // Kills the runner unless it has exited, then waits for its exit and reaps it: for an owner
    // about to go, who must leave no runner behind (an orphan would be some other process's
    // zombie). A killed process exits at once, so the wait is short.
    void killAndReap();
    // The wait status once reaped (as waitpid gives it: 0 for exit status 0).
    std::optional<int> status() const;
    // True when reaped with exit status 0.
    bool exitedCleanly() const;

private:
    PluginRunnerProcess(pid_t pid, FileDescriptor pidfd);

    mutable std::mutex lock_;
    pid_t pid_;
    FileDescriptor pidfd_;
    std::optional<int> status_;
    std::uint64_t processorSoftLimit_ = 0; // seconds; 0 until set
    std::uint64_t processorHardLimit_ = 0;
};

} // namespace orvik
