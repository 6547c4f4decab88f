#pragma once

#include <functional>
#include <mutex>

struct sqlite3;

namespace orvik {

// The switch through which the owner of work interrupts whichever of its connections is running
// a statement. Shared across threads; every access to the registered connection happens under
// the lock, so an interrupt never reaches a connection that is closing or closed.
class CancellationHandle {
public:
    CancellationHandle() = default;
    CancellationHandle(const CancellationHandle&) = delete;
    CancellationHandle& operator=(const CancellationHandle&) = delete;

    // Registers a connection, replacing any earlier registration.
    void install(sqlite3* handle);
    // Under the lock: unregisters `handle` if it is still the registered one (an older
    // connection closing late must not disable cancelling a newer one), then runs `action`.
    void close(sqlite3* handle, const std::function<void()>& action);
    // Interrupts the registered connection, if any. Not remembered for a later connection.
    void cancel();

    bool isRegistered(sqlite3* handle);

private:
    std::mutex lock_;
    sqlite3* handle_ = nullptr;
};

} // namespace orvik
