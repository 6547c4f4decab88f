#pragma once

#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvik {

// The one task of a command palette, which the palette and the models of its sheet share: one
// runs at a time (`busy`), a failure that ends it is the palette's error line, and starting or
// cancelling moves the generation on, so a task publishes only while its generation is current
// and it was not cancelled.
class PluginPaletteTask : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> value);
    std::uint64_t generation() const { return generation_.current(); }
    bool isCurrent(std::uint64_t ticket) const { return generation_.isCurrent(ticket); }
    // The task held now was cancelled.
    bool cancelled() const { return task_.isCancelled(); }

    // Starts `make(ticket)` as the task unless one runs: the generation moves on, `starting` is
    // announced, busy is set and the error line cleared before the task begins.
    template <class Make>
    void start(Make make) {
        if (const std::optional<std::uint64_t> ticket = begin())
            task_ = make(*ticket);
    }
    // Ends the task `ticket`: a failure becomes the error line while the task is current and the
    // failure is not silent; busy clears while the generation is still the task's.
    void end(std::uint64_t ticket, const CancellationToken& token, const std::exception_ptr& failure);
    bool stillCurrent(std::uint64_t ticket, const CancellationToken& token) const {
        return generation_.isCurrent(ticket) && !token.isCancelled();
    }
    // Stops the running task: the generation moves on and busy clears.
    void cancel();

    // One await of a task (see `step`).
    template <class T>
    class Step;
    // Awaits `future` for the task `ticket`, resuming on `context` as `on` does, and ends the task
    // when the future failed or when, once it finished, the task is no longer current: `co_await`
    // gives the result, or nothing (false for a future without one) when the task ended.
    template <class T>
    Step<T> step(QObject* context, std::uint64_t ticket, const CancellationToken& token, QFuture<T> future) {
        return Step<T>(*this, context, ticket, token, std::move(future));
    }

Q_SIGNALS:
    // A task is about to start.
    void starting();
    void busyChanged();
    void errorChanged();

private:
    std::optional<std::uint64_t> begin();
    void setBusy(bool value);

    bool busy_ = false;
    std::optional<QString> error_;
    GenerationGuard generation_;
    GuiTask task_;
};

// `on`'s awaiter, whose result ends the task on a failure or once the task is no longer current.
template <class T>
class PluginPaletteTask::Step : public FutureAwaiter<T> {
public:
    using Result = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    Step(PluginPaletteTask& task, QObject* context, std::uint64_t ticket, const CancellationToken& token,
         QFuture<T> future)
        : FutureAwaiter<T>(context, std::move(future)), task_(task), ticket_(ticket), token_(token) {}

    // A result that comes too late is handed to `dropped` before the task ends.
    Step ifDropped(std::function<void(const Result&)> dropped) && {
        dropped_ = std::move(dropped);
        return std::move(*this);
    }

    Result await_resume() {
        Result result{};
        try {
            if constexpr (std::is_void_v<T>) {
                FutureAwaiter<T>::await_resume();
                result = true;
            } else {
                result = FutureAwaiter<T>::await_resume();
            }
        } catch (...) {
            task_.end(ticket_, token_, std::current_exception());
            return {};
        }
        if (task_.stillCurrent(ticket_, token_))
            return result;
        if (dropped_)
            dropped_(result);
        task_.end(ticket_, token_, {});
        return {};
    }

private:
    PluginPaletteTask& task_;
    std::uint64_t ticket_;
    const CancellationToken& token_;
    std::function<void(const Result&)> dropped_;
};

} // namespace orvik
