#pragma once

#include <sys/types.h>

// Runs the real plugin runner over its two pipes, as the application does: writes the request
// frame, answers each database call with the next scripted response body and each job event with
// an acknowledgement, and collects everything up to the final reply and the exit status.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::testing {

struct RunnerFrame {
    char kind = 0; // 'c', 'e' or 'f'
    std::string body;
};

struct RunnerRun {
    std::vector<RunnerFrame> frames; // in the order the runner sent them
    std::optional<std::string> reply; // the body of the final reply, once it came
    // The exit status, or minus the signal that ended the runner.
    int exitStatus = -1;

    // The bodies of the frames of one kind.
    std::vector<std::string> bodies(char kind) const;
};

// A program started as the application starts a runner: the request pipe on 0, the reply pipe on
// 1, the null device on 2, only its name as argument and an empty environment. `input` and
// `output` are the test's ends (close-on-exec). `inherited`, when valid, is one more descriptor the
// child inherits (a stray that a sandbox must close). Throws std::runtime_error when it cannot start.
struct SpawnedProgram {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};
SpawnedProgram spawnOnPipes(const char* program, const char* name, bool withStray = false);

// Starts `program` (by default the runner built with the tests) with no arguments beyond its
// name, an empty environment and standard error on the null device; sends `request` as the request
// body. A database call beyond `responses` is answered with an error. Calls are answered with
// frames of kind `callAnswer` and events with `eventAnswer`, so a test can send the wrong kind.
// Gives up after 20 seconds, killing the runner.
RunnerRun driveRunner(const std::string& request, const std::vector<std::string>& responses = {},
                      char callAnswer = 'r', char eventAnswer = 'a', const char* program = ORVIK_PLUGIN_RUNNER);

} // namespace orvik::testing
