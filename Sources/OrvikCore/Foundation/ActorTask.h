#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QFuture>
#include <QFutureInterface>

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace orvik {

// The way back onto an actor's executor for its suspended coroutines. Jobs are queued while the
// actor lives; once the actor has closed its mailbox (first thing when it is destroyed) they are
// dropped unrun, which destroys the coroutines they would have resumed.
class ActorMailbox {
public:
    explicit ActorMailbox(SerialExecutor& executor) : executor_(&executor) {}

    template <class F>
    void post(F&& job) {
        std::unique_lock guard(lock_);
        if (executor_) {
            executor_->run(std::forward<F>(job));
            return;
        }
        guard.unlock();
        // `job` is destroyed by the caller, outside the lock.
    }

    // True on the actor's own thread while the actor lives.
    bool isCurrent() const {
        const std::lock_guard guard(lock_);
        return executor_ && executor_->isCurrent();
    }

    // Refuses every later post. Called by the actor before it destroys its executor.
    void close() {
        const std::lock_guard guard(lock_);
        executor_ = nullptr;
    }

private:
    mutable std::mutex lock_;
    SerialExecutor* executor_;
};

namespace detail {
// Resumes a suspended coroutine once; when it is dropped unresumed, the coroutine is destroyed.
struct ActorResumption {
    explicit ActorResumption(std::coroutine_handle<> h) : handle(h) {}
    ActorResumption(const ActorResumption&) = delete;
    ActorResumption& operator=(const ActorResumption&) = delete;
    ~ActorResumption() {
        if (handle)
            handle.destroy();
    }
    void resume() { std::exchange(handle, nullptr).resume(); }
    std::coroutine_handle<> handle;
};

inline void resumeOnActor(const std::shared_ptr<ActorMailbox>& mailbox, std::coroutine_handle<> handle) {
    mailbox->post([resumption = std::make_shared<ActorResumption>(handle)] { resumption->resume(); });
}

} // namespace detail

// An operation of an actor written as a coroutine that runs on the actor's executor, answering
// through a QFuture. It starts on the executor (at once when called there, otherwise as the next
// job queued), and each `co_await` on a QFuture suspends it without holding the executor: the
// actor serves other calls meanwhile, and the coroutine is resumed there, as a new job, once the
// future has finished. State read before an await may have changed after it.
//
// The coroutine is either a member function of the actor, which gives its mailbox through
// `mailbox()`, or a function whose first parameter is the mailbox. When the actor goes away while
// a coroutine waits, the coroutine is destroyed instead of resumed and its future fails with
// Cancelled; a coroutine's destruction must not touch the actor.
template <class T>
class ActorTask {
public:
    struct promise_type : detail::FutureReturn<T> {
        template <class Self, class... Rest>
            requires(!std::is_same_v<std::remove_cvref_t<Self>, std::shared_ptr<ActorMailbox>>)
        explicit promise_type(Self& self, Rest&...) : mailbox(self.mailbox()) {}
        template <class... Rest>
        explicit promise_type(std::shared_ptr<ActorMailbox>& box, Rest&...) : mailbox(box) {}

        ActorTask get_return_object() { return ActorTask(this->result.future()); }

        auto initial_suspend() noexcept {
            struct Hop {
                std::shared_ptr<ActorMailbox> mailbox;
                bool await_ready() const { return mailbox->isCurrent(); }
                void await_suspend(std::coroutine_handle<> handle) { detail::resumeOnActor(mailbox, handle); }
                void await_resume() const noexcept {}
            };
            return Hop{mailbox};
        }
        std::suspend_never final_suspend() noexcept { return {}; }

        template <class U>
        auto await_transform(QFuture<U> future) {
            struct Awaiter {
                std::shared_ptr<ActorMailbox> mailbox;
                QFuture<U> future;
                bool await_ready() const { return future.isFinished(); }
                void await_suspend(std::coroutine_handle<> handle) {
                    auto resumption = std::make_shared<detail::ActorResumption>(handle);
                    whenFinished(future, [box = mailbox, resumption] {
                        box->post([resumption] { resumption->resume(); });
                    });
                }
                U await_resume() {
                    rethrowFailure(future);
                    if constexpr (!std::is_void_v<U>)
                        return future.result();
                }
            };
            return Awaiter{mailbox, std::move(future)};
        }
        template <class U>
        auto await_transform(ActorTask<U> task) {
            return await_transform(task.future());
        }

        std::shared_ptr<ActorMailbox> mailbox;
    };

    QFuture<T> future() const { return future_; }

private:
    explicit ActorTask(QFuture<T> future) : future_(std::move(future)) {}
    QFuture<T> future_;
};

} // namespace orvik
