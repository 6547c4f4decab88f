#pragma once

#include "OrvikCore/Foundation/Cancellation.h"

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvik {

// A future that already holds `value` (for answers known at once).
template <typename T>
QFuture<T> readyFuture(T value) {
    QPromise<T> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

// Where a task's failure goes when its body let it escape. A model whose tasks can fail
// implements it (the window reports the failure in its error line); a task of any other object
// reports to the process-wide handler.
class FailureSink {
public:
    virtual void reportFailure(const std::exception_ptr& failure) = 0;

protected:
    ~FailureSink() = default;
};

// Receives failures that escaped a task of an object that is no FailureSink (default: a warning
// on standard error).
void setUnhandledTaskFailureHandler(std::function<void(const std::exception_ptr&)> handler);
// Whether an escaped failure also stops a debug build at once (on by default in debug builds, so
// a task that forgets to handle a failure is found where it happens). Tests of the reporting
// route turn it off.
bool& assertOnEscapedTaskFailure();

namespace detail {
void reportEscapedFailure(FailureSink* sink, const QPointer<QObject>& owner, const std::exception_ptr& failure);

template <class T>
FailureSink* failureSinkOf(T& object) {
    if constexpr (std::is_base_of_v<FailureSink, std::remove_cvref_t<T>>)
        return &object;
    else
        return nullptr;
}

template <class T>
QObject* qobjectOf(T& object) {
    if constexpr (std::is_base_of_v<QObject, std::remove_cvref_t<T>>)
        return &object;
    else
        return nullptr;
}
} // namespace detail

// A unit of asynchronous work of a view model, written as a coroutine that runs on the GUI
// thread (the application's main thread; its context objects must live there): between its
// awaits it runs like ordinary GUI code, and each `co_await` on a core actor's future hops to the
// actor and back. A task starts at once when called and yields nothing.
//
//   GuiTask Model::load(CancellationToken token, ...) {   // the token comes first
//       auto rows = co_await on(this, reader.page(...));    // resumes on this object's thread
//       if (token.isCancelled()) co_return;
//   }
//
// The coroutine's first parameter is its CancellationToken (by value); the task's `cancel()`
// cancels that token. A task without one does not compile. Resuming needs the context object to
// be alive: when it is destroyed while the task waits, the task is abandoned without running
// further (its frame is destroyed, so what it holds is released, and it counts as ended).
// A failure that escapes the body is reported through the owner's FailureSink (or the
// process-wide handler); it is never dropped.
class GuiTask {
public:
    struct State {
        CancellationToken token;
        QFutureInterface<void> done;
    };

    struct promise_type {
        // A member function: the object, then the token.
        template <class Self, class... Rest>
            requires(!std::is_same_v<std::remove_cvref_t<Self>, CancellationToken>)
        promise_type(Self& self, CancellationToken& token, Rest&...)
            : state(std::make_shared<State>()), sink(detail::failureSinkOf(self)), owner(detail::qobjectOf(self)) {
            state->token = token;
            state->done.reportStarted();
        }
        // A free function.
        template <class... Rest>
        explicit promise_type(CancellationToken& token, Rest&...) : state(std::make_shared<State>()) {
            state->token = token;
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
            state->done.reportFinished();
            detail::reportEscapedFailure(owner ? sink : nullptr, owner, std::current_exception());
        }

        std::shared_ptr<State> state;
        FailureSink* sink = nullptr;
        QPointer<QObject> owner;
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

// Stores the exception being handled in `result`, as it is, so the awaiting side rethrows the
// very same DatabaseError or Cancelled.
inline void reportCurrentException(QFutureInterfaceBase& result) { result.reportException(std::current_exception()); }

namespace detail {
// What a coroutine that answers through a QFuture keeps: the answer, which is its `co_return`
// value or the failure that escaped it; a coroutine destroyed before it ended fails with Cancelled.
template <class T>
struct FutureAnswer {
    FutureAnswer() { result.reportStarted(); }
    ~FutureAnswer() {
        if (!result.isFinished()) {
            result.reportException(Cancelled());
            result.reportFinished();
        }
    }
    FutureAnswer(const FutureAnswer&) = delete;
    FutureAnswer& operator=(const FutureAnswer&) = delete;
    void unhandled_exception() {
        reportCurrentException(result);
        result.reportFinished();
    }
    QFutureInterface<T> result;
};
template <class T>
struct FutureReturn : FutureAnswer<T> {
    template <class V>
    void return_value(V&& value) {
        this->result.reportResult(std::forward<V>(value));
        this->result.reportFinished();
    }
};
template <>
struct FutureReturn<void> : FutureAnswer<void> {
    void return_void() { this->result.reportFinished(); }
};
} // namespace detail

// A coroutine on the GUI thread that answers through a QFuture, for objects that offer
// asynchronous operations made of several actor calls: the result is the coroutine's
// `co_return` value, an escaping failure is the future's failure, and a task abandoned because
// its context object went away fails with Cancelled.
template <class T>
class FutureTask {
public:
    struct promise_type : detail::FutureReturn<T> {
        template <class... Args>
        explicit promise_type(Args&...) {}
        FutureTask get_return_object() { return FutureTask(this->result.future()); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
    };

    QFuture<T> future() const { return future_; }

private:
    explicit FutureTask(QFuture<T> future) : future_(std::move(future)) {}
    QFuture<T> future_;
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

// Resumes the task from the event loop once `future` has finished (successfully or not),
// through a future watcher owned by `context`: when the context is destroyed first, the watcher
// and with it the resumption go, and the task is abandoned. The watcher delivers the end as a
// posted event, so a task is never resumed inside its own await, and no continuation of the
// future runs on the thread that finishes it.
inline void resumeWhenFinished(QObject* context, const QFuture<void>& future, std::coroutine_handle<> handle) {
    auto* watcher = new QFutureWatcher<void>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, resumption = std::make_shared<Resumption>(handle)] {
                         watcher->disconnect();
                         watcher->deleteLater();
                         resumption->resume();
                     });
    watcher->setFuture(future);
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
        detail::resumeWhenFinished(context_, QFuture<void>(future_), handle);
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
        void await_suspend(std::coroutine_handle<> handle) { detail::resumeWhenFinished(context, future, handle); }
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
