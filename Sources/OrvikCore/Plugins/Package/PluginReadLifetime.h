#pragma once

#include "OrvikCore/Database/DatabaseError.h"

#include <mutex>

namespace orvik {

// A validity flag that can be switched off once and for good, from any thread. Plugin work
// holds one and stops when it has been revoked.
class PluginReadLifetime {
public:
    void revoke();
    bool isActive() const;
    // Fails with code 1, "The database session is closed or replaced." once revoked; otherwise
    // with Cancelled when the calling task has been cancelled.
    void check() const;
    // The failure of a revoked lifetime: code 1, "The database session is closed or replaced."
    static DatabaseError closedError();

private:
    mutable std::mutex lock_;
    bool active_ = true;
};

} // namespace orvik
