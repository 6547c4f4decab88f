/*
 * Starts a child program on two pipes and plays the other end of its conversation, in frames of
 * one kind byte, a four-byte length and a body. driveRunner sends the request, then answers call
 * and event frames as they arrive until the final reply, a failure or the deadline. It then closes
 * the child's input and reaps it, so the result carries both the frames and the way the process
 * ended.
 */
#include "PluginRunner/Support/RunnerDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvik::testing {

namespace {

constexpr int timeoutMilliseconds = 20'000;

// The monotonic clock keeps deadlines right when the system's wall clock is set during a run.
std::int64_t nowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// One write may take only part of the bytes, so the loop resumes at the first unwritten one. With
// SIGPIPE ignored, a closed pipe shows up here as a failed write and becomes the exception
// driveRunner catches.
void writeAll(int descriptor, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("The runner stopped reading.");
        written += std::size_t(n);
    }
}

std::string frame(char kind, const std::string& body) {
    const auto size = std::uint32_t(body.size());
    std::string bytes(1, kind);
    // The length goes out highest byte first: a body of 258 bytes gives 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += char((size >> shift) & 0xff);
    return bytes + body;
}

// Reads exactly `count` bytes; false at end of input or after the deadline.
bool readExactly(int descriptor, std::string& into, std::size_t count, std::int64_t deadline) {
    into.clear();
    char buffer[65536];
    while (into.size() < count) {
        pollfd ready{descriptor, POLLIN, 0};
        // Recomputed on each pass, so bytes that trickle in cannot extend the deadline.
        const auto left = deadline - nowMilliseconds();
        if (left <= 0 || poll(&ready, 1, int(left)) <= 0)
            return false;
        // Asking for no more than is still missing leaves the start of the next frame in the pipe.
        const ssize_t n = ::read(descriptor, buffer, std::min(sizeof buffer, count - into.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into.append(buffer, std::size_t(n));
    }
    return true;
}

} // namespace

std::vector<std::string> RunnerRun::bodies(char kind) const {
    std::vector<std::string> found;
    for (const RunnerFrame& each : frames)
        if (each.kind == kind)
            found.push_back(each.body);
    return found;
}

SpawnedProgram spawnOnPipes(const char* program, const char* name, bool withStray) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        throw std::runtime_error("pipe2 failed");
    }
    const int stray = withStray ? dup(toChild[0]) : -1; // not close-on-exec: inherited
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies that dup2 makes on 0 and 1 lose close-on-exec, so they survive into the program
    // while the original pipe ends do not.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string argument0(name);
    char* arguments[] = {argument0.data(), nullptr};
    char* environment[] = {nullptr};
    SpawnedProgram spawned;
    const int failure = posix_spawn(&spawned.pid, program, &actions, nullptr, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    if (stray >= 0)
        close(stray);
    // The parent must drop its copies of the child's ends: while it held the write end of the
    // reply pipe, reading would not reach end of input after the child exits.
    close(toChild[0]);
    close(fromChild[1]);
    if (failure != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        throw std::runtime_error("posix_spawn failed");
    }
    spawned.input = toChild[1];
    spawned.output = fromChild[0];
    return spawned;
}

RunnerRun driveRunner(const std::string& request, const std::vector<std::string>& responses, char callAnswer,
                      char eventAnswer, const char* program) {
    const SpawnedProgram spawned = spawnOnPipes(program, "OrvikPluginRunner");
    const pid_t child = spawned.pid;
    const int input = spawned.input;
    const int output = spawned.output;

    // A runner that dies early must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    RunnerRun run;
    // One deadline is shared by the reads and the wait for exit, not renewed for each frame.
    const std::int64_t deadline = nowMilliseconds() + timeoutMilliseconds;
    std::size_t nextResponse = 0;
    try {
        writeAll(input, frame('q', request));
        std::string header;
        std::string body;
        while (readExactly(output, header, 5, deadline)) {
            // The casts to unsigned bytes stop values from 0x80 up being sign-extended into a huge
            // size. Bytes 0, 0, 1, 2 give 256 + 2 = 258.
            const std::size_t size = (std::size_t(std::uint8_t(header[1])) << 24) |
                                     (std::size_t(std::uint8_t(header[2])) << 16) |
                                     (std::size_t(std::uint8_t(header[3])) << 8) | std::uint8_t(header[4]);
            // A frame cut short is dropped, not recorded; an empty body succeeds without reading.
            if (!readExactly(output, body, size, deadline))
                break;
            run.frames.push_back({header[0], body});
            if (header[0] == 'f') {
                run.reply = body;
                break;
            }
            if (header[0] == 'c')
                writeAll(input, frame(callAnswer, nextResponse < responses.size() ? responses[nextResponse++]
                                                                                  : "{\"error\":\"No scripted answer.\"}"));
            else if (header[0] == 'e')
                writeAll(input, frame(eventAnswer, ""));
        }
    } catch (const std::runtime_error&) {
        // The runner went away; its status tells the rest.
    }
    // Closing the request pipe gives the runner end of input. The reply pipe stays open until the
    // runner is reaped.
    close(input);
    // The runner must end by itself once the reply is out; one that does not is killed.
    int status = 0;
    while (true) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (nowMilliseconds() > deadline) {
            kill(child, SIGKILL);
            // This wait blocks, so the killed child is reaped and its signal lands in the status.
            waitpid(child, &status, 0);
            break;
        }
        usleep(2000);
    }
    close(output);
    // An exit with 3 gives 3, and a death by SIGKILL gives -9.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

} // namespace orvik::testing
