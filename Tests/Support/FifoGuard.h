#pragma once

#include <QFile>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace orvik::test {

// The outcome of work that might block on a FIFO: whether it needed a writer to go on, and what
// it threw (none when it returned).
struct FifoRun {
    bool blocked = false;
    std::exception_ptr failure;
};

// Runs `work` on a thread of its own. Opening a FIFO for reading waits for a writer, so work that
// wrongly opens one of `fifos` would wait for ever; a failing test must not hang the suite. When
// the work has not ended within the generous `bound`, each FIFO is given a writer that comes and
// goes (the blocked open then returns and reads an empty pipe), again and again until the work
// ends, and the run counts as blocked. Work still stuck after a second bound stops the program.
inline FifoRun runBesideFifos(const std::function<void()>& work, const QStringList& fifos,
                              std::chrono::seconds bound = std::chrono::seconds(60)) {
    FifoRun run;
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    if (done.wait_for(bound) != std::future_status::ready) {
        run.blocked = true;
        const auto giveUp = std::chrono::steady_clock::now() + bound;
        while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            for (const QString& fifo : fifos) {
                const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0)
                    ::close(writer);
            }
            if (std::chrono::steady_clock::now() > giveUp) {
                std::fprintf(stderr, "Work blocked on a FIFO and could not be freed.\n");
                std::abort();
            }
        }
    }
    thread.join();
    try {
        done.get();
    } catch (...) {
        run.failure = std::current_exception();
    }
    return run;
}

} // namespace orvik::test
