#pragma once

#include "OrvikCore/Foundation/Cancellation.h"

#include <QFuture>

#include <type_traits>
#include <utility>

namespace orvik {

// The result of a future, waiting for it to finish first; a failed future rethrows its exception.
//
// Use this, never `QFuture::result()`, where the future may still be running on another thread.
// Qt 6.4 marks a future as failed before it stores the exception, and `result()` looks at that
// mark without its lock when it starts waiting: a caller arriving in between rethrows an empty
// exception and crashes. `waitForFinished()` reads the mark only after taking the lock.
template <class T>
T finishedResult(QFuture<T> future) {
    future.waitForFinished(); // rethrows
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

// Moves the result out of a finished future, which must hold one (a failed future rethrows), so
// that the caller holds the only reference to it.
//
// Use this, never `QFuture::takeResult()`: that resets the state shared with the promise to "not
// finished", and a promise still held by the thread that fulfilled it (an executor's job not yet
// destroyed) then runs the continuations once more when it is destroyed, crashing in Qt 6.4.
template <class T>
T takeFinishedResult(QFuture<T>& future) {
    future.waitForFinished(); // rethrows
    return std::move(const_cast<T&>(*future.constBegin()));
}

// Rethrows the failure of a finished future; a future cancelled without a failure fails with
// Cancelled.
template <class T>
void rethrowFailure(QFuture<T>& future) {
    future.waitForFinished(); // finished already; rethrows a stored exception
    if constexpr (std::is_void_v<T>) {
        if (future.isCanceled())
            throw Cancelled();
    } else {
        if (future.isCanceled() || future.resultCount() == 0)
            throw Cancelled();
    }
}

// Calls `then` once `future` has finished, however it finished (with a result, a failure or a
// cancellation): at once on this thread when it has finished already, otherwise on the thread
// that finishes it, so `then` must be quick and must not block.
template <class T, class F>
void whenFinished(QFuture<T> future, F then) {
    // A continuation runs when the future has a result or an exception; one that was cancelled
    // without either reaches the second handler instead.
    future.then(QtFuture::Launch::Sync, [then](const QFuture<T>&) mutable { then(); })
        .onCanceled([then]() mutable { then(); });
}

} // namespace orvik
