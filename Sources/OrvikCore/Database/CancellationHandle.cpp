/*
 * Keeps one SQLite connection behind a mutex, so cancelling and closing from different threads
 * take turns.
 */
#include "OrvikCore/Database/CancellationHandle.h"

#include <sqlite3.h>

namespace orvik {

void CancellationHandle::install(sqlite3* handle) {
    std::lock_guard guard(lock_);
    handle_ = handle;
}

void CancellationHandle::close(sqlite3* handle, const std::function<void()>& action) {
    std::lock_guard guard(lock_);
    if (handle_ == handle)
        handle_ = nullptr;
    // Runs with the non-recursive mutex still held, so `action` must not call back into this
    // object.
    if (action)
        action();
}

void CancellationHandle::cancel() {
    std::lock_guard guard(lock_);
    if (handle_)
        sqlite3_interrupt(handle_);
}

bool CancellationHandle::isRegistered(sqlite3* handle) {
    std::lock_guard guard(lock_);
    // Without the null test, a null `handle` would match the empty registration.
    return handle != nullptr && handle_ == handle;
}

} // namespace orvik
