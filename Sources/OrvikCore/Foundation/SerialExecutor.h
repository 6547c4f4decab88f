#pragma once

#include "OrvikCore/Foundation/Cancellation.h"

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace orvik {

// One thread and one job queue: the jobs given to `run` execute one at a time, in the order they
// were queued, off the GUI thread. Each job's result or exception arrives through its QFuture;
// view models continue with `future.then(this, ...)` so the continuation runs on the GUI thread.
//
// A job whose token is cancelled before its turn does not run and fails with Cancelled. While a
// job runs, its token is the thread's current token (CancellationToken::current), which the
// layers below test where they can stop.
class SerialExecutor {
public:
    explicit SerialExecutor(QString name = {});
    // Fails the jobs still queued with Cancelled, waits for the running job and stops the thread.
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // `work` is called with no argument or with the job's CancellationToken.
    template <class F>
    auto run(F&& work, CancellationToken token = {}) {
        using Work = std::decay_t<F>;
        using R = typename ResultOf<Work>::type;
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        enqueue(std::make_unique<JobImpl<Work, R>>(std::forward<F>(work), std::move(token), std::move(promise)));
        return future;
    }

    // True on this executor's own thread.
    bool isCurrent() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

private:
    template <class W, class = void>
    struct ResultOf {
        using type = std::invoke_result_t<W&>;
    };
    template <class W>
    struct ResultOf<W, std::enable_if_t<std::is_invocable_v<W&, const CancellationToken&>>> {
        using type = std::invoke_result_t<W&, const CancellationToken&>;
    };

    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
        virtual void abandon() = 0;
    };

    template <class W, class R>
    struct JobImpl final : Job {
        JobImpl(W w, CancellationToken t, std::shared_ptr<QPromise<R>> p)
            : work(std::move(w)), token(std::move(t)), promise(std::move(p)) {}

        void run() override {
            try {
                token.throwIfCancelled();
                CancellationToken::Scope scope(token);
                if constexpr (std::is_void_v<R>)
                    call();
                else
                    promise->addResult(call());
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        }

        void abandon() override {
            promise->setException(std::make_exception_ptr(Cancelled()));
            promise->finish();
        }

        R call() {
            if constexpr (std::is_invocable_v<W&, const CancellationToken&>)
                return work(std::as_const(token));
            else
                return work();
        }

        W work;
        CancellationToken token;
        std::shared_ptr<QPromise<R>> promise;
    };

    // Shared with the thread, so an executor released from inside one of its own jobs can let
    // the thread finish that job and end after the executor object is gone.
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::unique_ptr<Job>> jobs;
        bool stopping = false;
    };

    void enqueue(std::unique_ptr<Job> job);
    static void loop(const std::shared_ptr<Queue>& queue);

    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

// Runs `work` on the thread of `context` (the GUI thread for view models), later, from its event
// loop. Dropped silently when `context` is destroyed first.
template <class F>
void postToGui(QObject* context, F&& work) {
    QMetaObject::invokeMethod(context, std::forward<F>(work), Qt::QueuedConnection);
}

// Guards a view model's published state against results of superseded work: take a ticket when
// work starts and publish its result only while the ticket is still current.
class GenerationGuard {
public:
    std::uint64_t current() const noexcept { return value_; }
    std::uint64_t advance() noexcept { return ++value_; }
    bool isCurrent(std::uint64_t ticket) const noexcept { return ticket == value_; }

private:
    std::uint64_t value_ = 0;
};

} // namespace orvik
