#include "OrvikCore/Plugins/Runtime/PluginRunnerProcess.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Runtime/PluginIsolation.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace orvik {

namespace {

QString systemMessage(int errorNumber) {
    if (const char* text = ::strerrordesc_np(errorNumber))
        return QString::fromUtf8(text);
    return QStringLiteral("Error %1").arg(errorNumber);
}

[[noreturn]] void throwSystem(int errorNumber) { throw DatabaseError(systemMessage(errorNumber), 1); }

bool sendKill(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U) == 0; }

enum class WaitResult { exited, running, failed };

// waitid on a pidfd, retried when interrupted: `running` when the process has not exited (with
// WNOHANG), `failed` when the call fails (ECHILD once someone else reaped it).
WaitResult waitPidDescriptor(int pidfd, int options, siginfo_t& info) {
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, options) == 0)
            return info.si_pid != 0 ? WaitResult::exited : WaitResult::running;
        if (errno != EINTR)
            return WaitResult::failed;
    }
}

// The status as waitpid reports it.
int waitStatus(const siginfo_t& info) {
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return info.si_status & 0x7f;
    }
}

// Waits for runners that were let go before they were reaped, on a thread of its own, so that no
// runner is ever left a zombie and no owner blocks on one. Lives as long as the process.
class Reaper {
public:
    static Reaper& shared() {
        static Reaper* const reaper = new Reaper;
        return *reaper;
    }

    void adopt(FileDescriptor pidfd) {
        {
            const std::lock_guard guard(lock_);
            arrivals_.push_back(std::move(pidfd));
        }
        wake_.notify_one();
    }

private:
    Reaper() { std::thread([this] { loop(); }).detach(); }

    void loop() {
        std::vector<FileDescriptor> waiting;
        for (;;) {
            {
                std::unique_lock guard(lock_);
                if (waiting.empty())
                    wake_.wait(guard, [this] { return !arrivals_.empty(); });
                for (FileDescriptor& pidfd : arrivals_)
                    waiting.push_back(std::move(pidfd));
                arrivals_.clear();
            }
            std::vector<pollfd> polled;
            for (const FileDescriptor& pidfd : waiting)
                polled.push_back(pollfd{pidfd.get(), POLLIN, 0});
            // A short timeout also picks up runners adopted meanwhile.
            ::poll(polled.data(), polled.size(), 50);
            std::erase_if(waiting, [](const FileDescriptor& pidfd) {
                siginfo_t info;
                return waitPidDescriptor(pidfd.get(), WEXITED | WNOHANG, info) != WaitResult::running;
            });
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<FileDescriptor> arrivals_;
};

// Everything the child needs, prepared before the clone. The child shares the application's
// memory until its exec (like posix_spawn), so it makes raw system calls only, on a stack of its
// own, and reports a failure through `error`.
struct ChildPlan {
    pid_t parent;
    int executable;
    int input;
    int output;
    int null;
    int error;
};

// The kernel's sigaction with every member zero: SIG_DFL, no flags, an empty mask.
struct KernelSigaction {
    unsigned long words[4] = {};
};

#if defined(__clang__)
#define ORVIK_NO_SANITIZE __attribute__((no_sanitize("address", "undefined")))
#else
#define ORVIK_NO_SANITIZE
#endif

ORVIK_NO_SANITIZE long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return ::syscall(number, a, b, c, d, e);
}

ORVIK_NO_SANITIZE int childFailed(ChildPlan& plan) {
    plan.error = errno != 0 ? errno : EIO;
    raw(SYS_exit_group, 127);
    return 127;
}

ORVIK_NO_SANITIZE int childMain(void* argument) {
    auto& plan = *static_cast<ChildPlan*>(argument);
    if (raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0)
        return childFailed(plan);
    if (raw(SYS_getppid) != plan.parent) {
        plan.error = ESRCH; // the application is already gone
        raw(SYS_exit_group, 127);
    }

    // Move every descriptor the child keeps above the standard ones first, so that none of them
    // is overwritten while the standard ones are set.
    const long input = raw(SYS_fcntl, plan.input, F_DUPFD_CLOEXEC, 10);
    const long output = raw(SYS_fcntl, plan.output, F_DUPFD_CLOEXEC, 10);
    const long null = raw(SYS_fcntl, plan.null, F_DUPFD_CLOEXEC, 10);
    const long executable = raw(SYS_fcntl, plan.executable, F_DUPFD_CLOEXEC, 10);
    if (input < 0 || output < 0 || null < 0 || executable < 0)
        return childFailed(plan);
    if (raw(SYS_dup3, input, 0, 0) < 0 || raw(SYS_dup3, output, 1, 0) < 0 || raw(SYS_dup3, null, 2, 0) < 0)
        return childFailed(plan);
    if (raw(SYS_dup3, executable, 3, O_CLOEXEC) < 0) // open only until the exec
        return childFailed(plan);
    if (raw(SYS_close_range, 4, static_cast<long>(~0U), 0) != 0) {
        for (long fd = 4; fd < 65536; ++fd)
            raw(SYS_close, fd);
    }

    // Default dispositions (an ignored SIGPIPE would survive the exec), then an empty mask.
    const KernelSigaction byDefault;
    for (long signal = 1; signal < 65; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            raw(SYS_rt_sigaction, signal, reinterpret_cast<long>(&byDefault), 0, 8);
    const unsigned long none = 0;
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);

    char* const arguments[] = {nullptr};
    char* const environment[] = {nullptr};
    static const char empty[] = "";
    raw(SYS_execveat, 3, reinterpret_cast<long>(empty), reinterpret_cast<long>(arguments),
        reinterpret_cast<long>(environment), AT_EMPTY_PATH);
    return childFailed(plan);
}

// Blocks every signal of the calling thread while it lives, so that no handler of the
// application runs in the child before its dispositions are reset.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t previous_;
};

// A sealed copy of the program at `path`, for a start that has no checked copy. What the exec
// itself would refuse is refused here with the same error: a missing file, one that is not a
// regular file or has no execute permission.
FileDescriptor copyProgram(const QByteArray& path) {
    const FileDescriptor file(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.isValid())
        throwSystem(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        throwSystem(errno);
    if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        throwSystem(EACCES);
    FileDescriptor copy = PluginIsolation::sealedCopy(file.get());
    if (!copy.isValid())
        throwSystem(errno);
    return copy;
}

FileDescriptor openNull() {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throwSystem(errno);
    return FileDescriptor(fd);
}

void makePipe(FileDescriptor& read, FileDescriptor& write) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throwSystem(errno);
    read = FileDescriptor(ends[0]);
    write = FileDescriptor(ends[1]);
}

} // namespace

std::shared_ptr<PluginRunnerProcess> PluginRunnerProcess::start(const QString& executable, int executableDescriptor,
                                                                Pipes& pipes) {
    FileDescriptor inputRead, inputWrite, outputRead, outputWrite;
    makePipe(inputRead, inputWrite);
    makePipe(outputRead, outputWrite);
    const FileDescriptor null = openNull();
    FileDescriptor copied;
    if (executableDescriptor < 0) {
        copied = copyProgram(QFile::encodeName(executable));
        executableDescriptor = copied.get();
    }
    ChildPlan plan{::getpid(), executableDescriptor, inputRead.get(), outputWrite.get(), null.get(), 0};

    constexpr std::size_t stackBytes = 64 * 1024;
    void* stack = ::mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        throwSystem(errno);
    int pidfd = -1;
    pid_t pid;
    int cloneError;
    {
        const SignalBlock blocked;
        // CLONE_VFORK: this thread waits until the child has started the runner or given up, so
        // `plan.error` is final when clone returns. CLONE_PIDFD: the pidfd exists from the start.
        pid = ::clone(childMain, static_cast<char*>(stack) + stackBytes,
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
        cloneError = errno;
    }
    ::munmap(stack, stackBytes);
    if (pid < 0)
        throwSystem(cloneError);
    FileDescriptor owned(pidfd);
    if (plan.error != 0) {
        siginfo_t info;
        static_cast<void>(waitPidDescriptor(owned.get(), WEXITED, info));
        throwSystem(plan.error);
    }

    pipes.input = std::move(inputWrite);
    pipes.output = std::move(outputRead);
    return std::shared_ptr<PluginRunnerProcess>(new PluginRunnerProcess(pid, std::move(owned)));
}

PluginRunnerProcess::PluginRunnerProcess(pid_t pid, FileDescriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

PluginRunnerProcess::~PluginRunnerProcess() {
    const std::lock_guard guard(lock_);
    if (status_ || !pidfd_.isValid())
        return;
    siginfo_t info;
    if (waitPidDescriptor(pidfd_.get(), WEXITED | WNOHANG, info) != WaitResult::running)
        return;
    sendKill(pidfd_.get());
    if (waitPidDescriptor(pidfd_.get(), WEXITED | WNOHANG, info) != WaitResult::running)
        return;
    Reaper::shared().adopt(std::move(pidfd_));
}

bool PluginRunnerProcess::running() {
    const std::lock_guard guard(lock_);
    if (status_)
        return false;
    siginfo_t info;
    return waitPidDescriptor(pidfd_.get(), WEXITED | WNOHANG | WNOWAIT, info) == WaitResult::running;
}

bool PluginRunnerProcess::kill() {
    const std::lock_guard guard(lock_);
    return !status_ && sendKill(pidfd_.get());
}

std::optional<std::uint64_t> PluginRunnerProcess::footprint() {
    const std::lock_guard guard(lock_);
    if (status_)
        return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid_));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[256];
    const ssize_t count = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (count <= 0)
        return std::nullopt;
    text[count] = '\0';
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2)
        return std::nullopt;
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void PluginRunnerProcess::keepProcessorLimitAhead(double remaining) {
    const std::lock_guard guard(lock_);
    // Unreaped, the id is still this runner's.
    if (status_ || !pidfd_.isValid())
        return;
    clockid_t clock;
    timespec used{};
    if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
        return;
    const double spent = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    const double ahead = std::max(0.0, remaining) + 1.0;
    const auto soft = static_cast<std::uint64_t>(std::ceil(spent + ahead));
    if (processorHardLimit_ == 0) {
        cpu_set_t processors;
        const int count = ::sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 0;
        processorHardLimit_ = static_cast<std::uint64_t>(std::ceil(spent + ahead * std::max(count, 1)));
    }
    if (soft <= processorSoftLimit_)
        return;
    const rlimit limit{static_cast<rlim_t>(std::min(soft, processorHardLimit_)), static_cast<rlim_t>(processorHardLimit_)};
    if (::prlimit(pid_, RLIMIT_CPU, &limit, nullptr) == 0)
        processorSoftLimit_ = limit.rlim_cur;
}

bool PluginRunnerProcess::reap() {
    const std::lock_guard guard(lock_);
    if (status_)
        return true;
    siginfo_t info;
    if (waitPidDescriptor(pidfd_.get(), WEXITED | WNOHANG, info) != WaitResult::exited)
        return false;
    status_ = waitStatus(info);
    return true;
}

void PluginRunnerProcess::killAndReap() {
    const std::lock_guard guard(lock_);
    if (status_ || !pidfd_.isValid())
        return;
    sendKill(pidfd_.get()); // fails harmlessly once it has exited
    siginfo_t info;
    if (waitPidDescriptor(pidfd_.get(), WEXITED, info) == WaitResult::exited)
        status_ = waitStatus(info);
}

std::optional<int> PluginRunnerProcess::status() const {
    const std::lock_guard guard(lock_);
    return status_;
}

bool PluginRunnerProcess::exitedCleanly() const {
    const std::lock_guard guard(lock_);
    return status_ == 0;
}

} // namespace orvik
