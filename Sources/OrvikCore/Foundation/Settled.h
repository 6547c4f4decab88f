#pragma once

#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QFuture>
#include <QObject>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace orvik {

// How an awaited future ended for a task that publishes only while its generation is current:
// `current` says whether the generation was still the task's when the future ended; `value` holds
// the result, or, without one, `failure` says why.
template <class T>
struct Settled {
    bool current = false;
    std::optional<T> value;
    std::exception_ptr failure;
};

// Awaits a future of a value as `on` does, resuming on the thread of `context`, but never throws
// at the `co_await`: its result is the future's end as a Settled, its generation read from
// `generation` against `ticket` once the future has ended.
template <class T>
class SettledAwaiter {
public:
    SettledAwaiter(QObject* context, QFuture<T> future, const GenerationGuard& generation, std::uint64_t ticket)
        : inner_(context, std::move(future)), generation_(generation), ticket_(ticket) {}

    bool await_ready() const noexcept { return inner_.await_ready(); }
    void await_suspend(std::coroutine_handle<> handle) { inner_.await_suspend(handle); }
    Settled<T> await_resume() {
        Settled<T> settled;
        try {
            settled.value = inner_.await_resume();
        } catch (...) {
            settled.failure = std::current_exception();
        }
        settled.current = generation_.isCurrent(ticket_);
        return settled;
    }

private:
    FutureAwaiter<T> inner_;
    const GenerationGuard& generation_;
    std::uint64_t ticket_;
};

template <class T>
SettledAwaiter<T> settledOn(QObject* context, QFuture<T> future, const GenerationGuard& generation,
                            std::uint64_t ticket) {
    return SettledAwaiter<T>(context, std::move(future), generation, ticket);
}

} // namespace orvik
