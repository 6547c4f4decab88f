#pragma once

#include <cstdint>
#include <mutex>

namespace orvik {

// Decides whether plugins may write. Every change of the enabled state moves `epoch` on by one,
// so a ticket taken under an earlier unlock cannot commit after a lock and a new unlock.
class PluginWritePolicy {
public:
    // Sets the enabled state (true while Orvik is unlocked).
    void update(bool unlocked);

    // The current epoch, taken by a writer before it starts; whether it may commit is `check`'s
    // answer (a ticket taken while writes are off never passes it).
    std::int64_t ticket() const;

    // Throws Cancelled when the calling task has been cancelled, otherwise DatabaseError (code 1)
    // unless writes are enabled and `ticket` is the current epoch.
    void check(std::int64_t ticket) const;

    bool enabled() const;
    std::int64_t epoch() const;

private:
    mutable std::mutex lock_;
    bool enabled_ = false;
    std::int64_t epoch_ = 0;
};

} // namespace orvik
