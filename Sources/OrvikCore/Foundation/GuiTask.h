#pragma once

#include "OrvikCore/Foundation/Cancellation.h"

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QFutureInterface>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvik {

// A unit of asynchronous work of a view model, written as a coroutine that runs on the GUI
// thread (the application's main thread; its context objects must live there): between its awaits it runs like ordinary GUI code, and each `co_await` on a core
// actor's future hops to the actor and back. A task starts at once when called, yields nothing
// and cannot fail; it carries a cancellation token that its body tests at its checkpoints.
//
//   GuiTask Model::load(CancellationToken token, ...) {   // the token parameter is the task's
//       auto rows = co_await on(this, reader.page(...));    // resumes on this object's thread
//       if (token.isCancelled()) co_return;
//   }
//
// The coroutine must take a CancellationToken among its parameters (by value); the task's
// `cancel()` cancels that token. Resuming needs the context object to be alive: when it is
// destroyed while the task waits, the task is abandoned without running further (its frame is
// destroyed and it counts as ended).
class GuiTask {
public:
    struct State {
        CancellationToken token;
        QFutureInterface<void> done;
    };

    struct promise_type {
        template <class... Args>
        explicit promise_type(Args&... args) : state(std::make_shared<State>()) {
            (capture(args), ...);
            state->done.reportStarted();
        }

        ~promise_type() {
            // Also reached when an abandoned task's frame is destroyed: it counts as ended.
            if (!state->done.isFinished())
                state->done.reportFinished();
        }

        GuiTask get_return_object() { return GuiTask(state); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() { state->done.reportFinished(); }
        void unhandled_exception() {
            // Tasks report their own failures; an escaping exception ends the task quietly.
            state->done.reportFinished();
        }

        std::shared_ptr<State> state;

    private:
        template <class T>
        void capture(T& argument) {
            if constexpr (std::is_same_v<std::remove_cvref_t<T>, CancellationToken>)
                state->token = argument;
        }
    };

    GuiTask() = default;

    void cancel() const {
        if (state_)
            state_->token.cancel();
    }
    bool isCancelled() const { return state_ && state_->token.isCancelled(); }
    bool isRunning() const { return state_ && !state_->done.isFinished(); }
    const CancellationToken* token() const { return state_ ? &state_->token : nullptr; }
    // Finishes when the task has ended (returned, or ended by an exception).
    QFuture<void> finished() const { return state_ ? state_->done.future() : QFuture<void>(); }

private:
    explicit GuiTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

namespace detail {
// Resumes a suspended task once; if the continuation that holds it is dropped without running
// (its context object was destroyed), the task's frame is destroyed instead of leaking.
struct Resumption {
    explicit Resumption(std::coroutine_handle<> h) : handle(h) {}
    Resumption(const Resumption&) = delete;
    Resumption& operator=(const Resumption&) = delete;
    ~Resumption() {
        if (!resumed)
            handle.destroy();
    }
    void resume() {
        resumed = true;
        handle.resume();
    }
    std::coroutine_handle<> handle;
    bool resumed = false;
};
// Resumes `resumption` from the application's event loop, if `context` still exists then; the
// check is made on the GUI thread, where the context lives and is destroyed.
inline void resumeOnGuiThread(std::shared_ptr<Resumption> resumption, QPointer<QObject> context) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [resumption = std::move(resumption), context] {
            if (context)
                resumption->resume();
        },
        Qt::QueuedConnection);
}
} // namespace detail

// Awaits a future and resumes on the thread of `context`. The result of `co_await` is the
// future's result; a failed future rethrows its exception at the `co_await`.
template <class T>
class FutureAwaiter {
public:
    FutureAwaiter(QObject* context, QFuture<T> future) : context_(context), future_(std::move(future)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        // A continuation that takes the future runs whether it succeeded or failed. It runs where
        // the future finished and hops to the GUI thread itself, so a context destroyed meanwhile
        // only drops the task.
        future_.then([resumption = std::make_shared<detail::Resumption>(handle),
                      context = QPointer<QObject>(context_)](const QFuture<T>&) {
            detail::resumeOnGuiThread(resumption, context);
        });
    }
    T await_resume() {
        if constexpr (std::is_void_v<T>)
            future_.waitForFinished(); // rethrows
        else
            return future_.result();
    }

private:
    QObject* context_;
    QFuture<T> future_;
};

template <class T>
FutureAwaiter<T> on(QObject* context, QFuture<T> future) {
    return FutureAwaiter<T>(context, std::move(future));
}

// Awaits the end of another task (or of any future) without its result or error.
inline auto whenDone(QObject* context, QFuture<void> future) {
    struct Awaiter {
        QObject* context;
        QFuture<void> future;
        bool await_ready() const noexcept { return future.isFinished(); }
        void await_suspend(std::coroutine_handle<> handle) {
            future.then([resumption = std::make_shared<detail::Resumption>(handle),
                         guard = QPointer<QObject>(context)](const QFuture<void>&) {
                detail::resumeOnGuiThread(resumption, guard);
            });
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{context, std::move(future)};
}

// Resumes the task on the GUI thread after `milliseconds` (0: on the next turn of the event loop),
// timed by a precise single-shot QTimer of `context` (QTimer measures on the monotonic clock).
// When `context` is destroyed first, the timer goes with it and the task is abandoned.
inline auto sleepFor(QObject* context, int milliseconds) {
    struct Awaiter {
        QObject* context;
        int milliseconds;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            QTimer::singleShot(milliseconds, Qt::PreciseTimer, context,
                               [resumption = std::make_shared<detail::Resumption>(handle)] { resumption->resume(); });
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{context, milliseconds};
}

} // namespace orvik
