/*
 * Routes a failure that escaped a task's body: first to the owner's sink while the owner is alive,
 * then to one process-wide handler, and to a warning when none is installed. The handler is shared
 * between threads under handlerLock. The assertion switch is read before any of these routes and,
 * when on, ends the process instead.
 */
#include "OrvikCore/Foundation/GuiTask.h"

#include <QtGlobal>

#include <mutex>

namespace orvik {

namespace {

std::mutex handlerLock;

std::function<void(const std::exception_ptr&)>& handler() {
    static std::function<void(const std::exception_ptr&)> installed;
    return installed;
}

const char* describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

} // namespace

void setUnhandledTaskFailureHandler(std::function<void(const std::exception_ptr&)> installed) {
    const std::lock_guard guard(handlerLock);
    handler() = std::move(installed);
}

bool& assertOnEscapedTaskFailure() {
#ifdef QT_NO_DEBUG
    static bool enabled = false;
#else
    static bool enabled = true;
#endif
    return enabled;
}

namespace detail {

void reportEscapedFailure(FailureSink* sink, const QPointer<QObject>& owner, const std::exception_ptr& failure) {
    if (assertOnEscapedTaskFailure())
        qFatal("A task ended with an unhandled failure: %s", describe(failure));
    if (sink && owner) {
        sink->reportFailure(failure);
        return;
    }
    std::function<void(const std::exception_ptr&)> installed;
    {
        // The handler is copied under the lock and called after its release, since one that
        // installs another would otherwise deadlock.
        const std::lock_guard guard(handlerLock);
        installed = handler();
    }
    if (installed)
        installed(failure);
    else
        qWarning("A task ended with an unhandled failure: %s", describe(failure));
}

} // namespace detail

} // namespace orvik
