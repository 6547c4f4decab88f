// orvik-sandbox-probe: a test-only runner. It confines itself exactly as the plugin runner does,
// reads one request, then tries the act the request's "source" names. A forbidden act must end the
// process with SIGSYS; should the act get through, the probe exits with `actAllowed`.
//
// Exit statuses: 0 after "reply" (and "oversize", "thread-start"), 2 for an unknown act, 3 when a forbidden act got
// through, 4 when the act ended the main thread but not the process, 70 to 72 when confinement or the request
// failed.

#include "RunnerFrames.h"
#include "Sandbox.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace orvik::runner;

constexpr int actAllowed = 3;
constexpr int mainThreadEnded = 4;

// The word after "source": in the request body.
std::string_view sourceOf(std::string_view body) {
    const std::string_view key = "\"source\"";
    std::size_t at = body.find(key);
    if (at == std::string_view::npos)
        return {};
    at = body.find('"', body.find(':', at + key.size()));
    if (at == std::string_view::npos)
        return {};
    const std::size_t end = body.find('"', at + 1);
    return end == std::string_view::npos ? std::string_view{} : body.substr(at + 1, end - at - 1);
}

// Keeps an allocation observable so the compiler cannot assume it succeeds.
void* volatile kept = nullptr;

void* threadBody(void*) { return nullptr; }

// Threads started before the sandbox, as the engine's helper threads are: each allocates once (so
// the process holds as many malloc arenas as the runner does), then waits until the act "helper-
// openat" asks them to open a file, which the filter synchronised onto every thread must stop.
constexpr int helperCount = 8;
std::mutex helperMutex;
std::condition_variable helperSignal;
int helpersReady = 0;
bool helpersOpen = false;
void* volatile helperBlocks[helperCount];

void startHelpers() {
    for (int i = 0; i < helperCount; ++i) {
        std::thread([i] {
            helperBlocks[i] = std::malloc(64);
            std::unique_lock lock(helperMutex);
            ++helpersReady;
            helperSignal.notify_all();
            helperSignal.wait(lock, [] { return helpersOpen; });
            open("/etc/passwd", O_RDONLY);
            _exit(actAllowed);
        }).detach();
    }
    std::unique_lock lock(helperMutex);
    helperSignal.wait(lock, [] { return helpersReady == helperCount; });
}

// A watcher started before the sandbox: the kernel clears `mainThreadId` and wakes its futex when
// the main thread ends. Ending the whole process takes the watcher with it; should the act end only
// the main thread, the watcher wakes and the probe exits with `mainThreadEnded`.
volatile pid_t mainThreadId = 0;

void watchMainThread() {
    mainThreadId = gettid();
    syscall(SYS_set_tid_address, &mainThreadId);
    std::thread([] {
        // The kernel's wake is not private to the process, so neither is the wait.
        for (pid_t id; (id = mainThreadId) != 0;)
            syscall(SYS_futex, &mainThreadId, FUTEX_WAIT, id, nullptr, nullptr, 0);
        _exit(mainThreadEnded);
    }).detach();
}

[[noreturn]] void waitForever() {
    // A futex nothing wakes: the filter allows no sleep calls of their own.
    int word = 0;
    for (;;)
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

[[noreturn]] void reply(Channel& channel) {
    channel.write(replyKind, "{}");
    _exit(0);
}

// "/tmp/orvik-sandbox-marker-<parent id>": where "openat" tries to create a file.
char markerPath[64];

[[noreturn]] void act(std::string_view name, Channel& channel, pid_t parent) {
    if (name == "reply")
        reply(channel);
    if (name == "hold")
        waitForever();
    if (name == "helper-openat") {
        {
            const std::lock_guard lock(helperMutex);
            helpersOpen = true;
        }
        helperSignal.notify_all();
        waitForever();
    }
    if (name == "oversize") {
        // Beyond the data limit: the allocation fails (the allocator looking for another arena on
        // the way) and the process lives on.
        kept = std::malloc(dataLimitBytes);
        if (kept != nullptr)
            _exit(actAllowed);
        reply(channel);
    }
    if (name == "openat") {
        // Would leave a marker file the tests look for.
        open(markerPath, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    } else if (name == "stat") {
        struct stat status;
        stat("/etc/passwd", &status);
    } else if (name == "socket") {
        socket(AF_UNIX, SOCK_STREAM, 0);
    } else if (name == "connect") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        connect(channel.output(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else if (name == "clone") {
        syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    } else if (name == "fork") {
        fork();
    } else if (name == "thread") {
        pthread_t thread;
        pthread_create(&thread, nullptr, threadBody, nullptr);
    } else if (name == "execve") {
        char* const arguments[] = {nullptr};
        execve("/bin/true", arguments, arguments);
    } else if (name == "kill-parent") {
        kill(parent, SIGKILL);
    } else if (name == "ptrace") {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    } else if (name == "exec-mapping") {
        mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else if (name == "exec-protect") {
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED)
            mprotect(page, 4096, PROT_READ | PROT_EXEC);
    } else if (name == "thread-start") {
        // The first calls of a thread that was created before the filter but first ran after it:
        // glibc registers its restartable sequences and robust futex list and restores its signal
        // mask, the engine names it. Each may fail here; none may be refused.
        syscall(SYS_rseq, nullptr, 0, 0, 0);
        syscall(SYS_set_robust_list, nullptr, 0);
        sigset_t mask;
        syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, 8);
        prctl(PR_SET_NAME, "JS Helper");
        reply(channel);
    } else if (name == "prctl-other") {
        prctl(PR_SET_DUMPABLE, 1);
#if defined(__x86_64__)
    } else if (name == "x32-getpid" || name == "x32-write") {
        // The x32 ABI: native entry, call numbers with bit 30 set. Writing to the reply descriptor
        // would pass as a native call.
        constexpr long x32 = 0x40000000;
        const bool writes = name == "x32-write";
        long result = writes ? x32 | SYS_write : x32 | SYS_getpid;
        const long descriptor = channel.output();
        const char* const byte = "x";
        asm volatile("syscall"
                     : "+a"(result)
                     : "D"(descriptor), "S"(byte), "d"(1L)
                     : "rcx", "r11", "memory");
    } else if (name == "i386-getpid") {
        // The i386 ABI through int $0x80: getpid is call 20 there.
        long result = 20;
        asm volatile("int $0x80" : "+a"(result) : : "r8", "r9", "r10", "r11", "memory");
#endif
    } else if (name == "read-other") {
        char byte;
        (void)!read(0, &byte, 1);
    } else if (name == "write-other") {
        (void)!write(1, "x", 1);
    } else {
        _exit(2);
    }
    _exit(actAllowed);
}

} // namespace

int main() {
    ProtocolDescriptors protocol;
    if (!moveProtocol(protocol))
        return 70;
    const pid_t parent = getppid(); // taken while the filter still allows it
    std::snprintf(markerPath, sizeof markerPath, "/tmp/orvik-sandbox-marker-%d", static_cast<int>(parent));
    startHelpers();
    watchMainThread();
    if (!enter(protocol))
        return 72;
    Channel channel(protocol.request, protocol.reply);
    std::string source;
    try {
        const Frame request = channel.read();
        if (request.kind != requestKind)
            return 71;
        source = std::string(sourceOf(request.body));
    } catch (const FrameError&) {
        return 71;
    }
    act(source, channel, parent);
}
