#pragma once

// The JavaScript engine of the runner: SpiderMonkey with its JIT off, a GC heap limit and a native
// stack quota, the standard classes and the plugin API of docs/plugins.md, nothing else.

#include "RunnerFrames.h"

#include <memory>

namespace orvik::runner {

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the engine and loads now what would later need a file (time zone, ICU data), so
    // nothing opens a file once the sandbox is in place. False when the engine cannot start.
    bool start();

    // Reads the request, evaluates its "source" as a classic script, calls the global function
    // `main` with the request less its source, serves the host calls over `channel` until the
    // returned value or promise settles, and writes the final reply. Returns the process exit status: 0 once the reply is
    // written (a plugin's failure travels in the reply's "error"), non-zero when the wire fails.
    int run(Channel& channel);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace orvik::runner
