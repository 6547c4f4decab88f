// The runner's confinement, proven on the sandbox probe: it enters the real sandbox, reads the
// request and tries the act its "source" names.

#include "RunnerFrames.h"
#include "PluginRunner/Support/RunnerDriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvik::runner;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string pipeName(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return {};
    return "pipe:[" + std::to_string(status.st_ino) + "]";
}

// One probe started as the application starts a runner: empty environment, the request and reply
// pipes on 0 and 1, the null device on 2. It also inherits one stray descriptor, which the sandbox
// must close. Killed and reaped on destruction if still running.
class Probe {
public:
    explicit Probe(const std::string& act) {
        const orvik::testing::SpawnedProgram spawned =
            orvik::testing::spawnOnPipes(ORVIK_SANDBOX_PROBE, "orvik-sandbox-probe", true);
        pid_ = spawned.pid;
        output_ = spawned.output;
        requestPipe_ = pipeName(spawned.input);
        replyPipe_ = pipeName(spawned.output);
        // The probe may already be gone when its sandbox failed: the write must not raise SIGPIPE.
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
        const std::string request = encodeFrame(requestKind, "{\"source\":\"" + act + "\"}");
        (void)!write(spawned.input, request.data(), request.size());
        sigaction(SIGPIPE, &previous, nullptr);
        close(spawned.input);
    }

    ~Probe() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(output_);
    }

    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    pid_t pid() const { return pid_; }
    std::string proc(const std::string& entry) const { return "/proc/" + std::to_string(pid_) + "/" + entry; }
    const std::string& requestPipe() const { return requestPipe_; }
    const std::string& replyPipe() const { return replyPipe_; }

    // The wait status once the probe ends, killing it after a minute (only a hung probe).
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        return status;
    }

    // Everything the probe wrote on its reply pipe (after it ended).
    std::string output() const {
        std::string bytes;
        char buffer[256];
        ssize_t count;
        while ((count = read(output_, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(count));
        return bytes;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string requestPipe_;
    std::string replyPipe_;
};

std::string describe(int status) {
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// Helper threads run beside each act, started before the filter as the engine's are: an act that
// ended only the calling thread would leave the probe running, and its watcher exits with 4.
TEST(Sandbox, ForbiddenActsEndTheProcessBySIGSYS) {
    const char* const acts[] = {
        "openat", "stat", "socket", "connect", "clone", "fork", "thread", "execve", "kill-parent", "ptrace",
        "exec-mapping",  // an executable mapping
        "exec-protect",  // a writable page made executable
        "read-other",    // read from anything but the request descriptor
        "write-other",   // write to anything but the reply descriptor and 2
        "helper-openat", // a thread that existed before the filter was loaded
        "prctl-other",   // prctl for anything but naming the thread
#if defined(__x86_64__)
        "x32-getpid", "x32-write", // the x32 ABI's call numbers
        "i386-getpid",             // the i386 ABI through int $0x80
#endif
    };
    for (const char* act : acts) {
        Probe probe(act);
        const int status = probe.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << act << ": " << describe(status);
        EXPECT_EQ(probe.output(), "") << act;
    }
}

// "oversize" fails an allocation at the data limit while eight threads hold malloc arenas: the
// allocator must neither be refused a call nor take the process down.
TEST(Sandbox, TheNormalPathAndAFailedLargeAllocationPassTheFilter) {
    for (const char* act : {"reply", "oversize"}) {
        Probe probe(act);
        const int status = probe.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << act << ": " << describe(status);
        EXPECT_EQ(probe.output(), encodeFrame(replyKind, "{}")) << act;
    }
}

TEST(Sandbox, AConfinedProcessHasNoPrivilegesStrayDescriptorsEnvironmentOrRoomToGrow) {
    Probe probe("hold");
    std::string status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((status = readFile(probe.proc("status"))).find("Seccomp:\t2\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;

    std::map<int, std::string> descriptors;
    if (DIR* folder = opendir(probe.proc("fd").c_str())) {
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] == '.')
                continue;
            char target[256] = {};
            const std::string link = probe.proc("fd/") + entry->d_name;
            (void)!readlink(link.c_str(), target, sizeof target - 1);
            descriptors[std::stoi(entry->d_name)] = target;
        }
        closedir(folder);
    }
    ASSERT_EQ(descriptors.size(), 5u);
    EXPECT_EQ(descriptors[0], "/dev/null");
    EXPECT_EQ(descriptors[1], "/dev/null");
    EXPECT_EQ(descriptors[2], "/dev/null");
    const auto request = std::next(descriptors.begin(), 3);
    const auto reply = std::next(request);
    EXPECT_GE(request->first, 10);
    EXPECT_EQ(request->second, probe.requestPipe());
    EXPECT_EQ(reply->second, probe.replyPipe());

    EXPECT_EQ(readFile(probe.proc("environ")), "");

    // Soft and hard limits, as /proc shows them.
    std::map<std::string, std::pair<std::string, std::string>> limits;
    std::istringstream lines(readFile(probe.proc("limits")));
    for (std::string line; std::getline(lines, line);) {
        // "Max open files            13                   13                   files"
        auto& [soft, hard] = limits[line.substr(0, line.find("  "))];
        std::istringstream(line.size() > 26 ? line.substr(26) : std::string()) >> soft >> hard;
    }
    const std::map<std::string, std::string> wanted = {
        {"Max core file size", "0"},
        {"Max file size", "0"},
        {"Max data size", "402653184"},
        {"Max open files", std::to_string(reply->first + 1)},
    };
    for (const auto& [name, value] : wanted) {
        EXPECT_EQ(limits[name].first, value) << name;
        EXPECT_EQ(limits[name].second, value) << name;
    }
}

} // namespace
