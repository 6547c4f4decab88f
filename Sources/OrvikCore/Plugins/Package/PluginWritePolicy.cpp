/*
 * Guards plugin writes with an on/off state and a counter, and records the outcome of a write. A
 * writer takes a ticket() first and passes it to check() later, which fails if the state has
 * changed in between. The receipt is independent of the policy and has its own mutex.
 */
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"

#include <QString>

namespace orvik {

void PluginWritePolicy::update(bool unlocked) {
    const std::lock_guard guard(lock_);
    // Repeating the current state must not move the epoch, or outstanding tickets would be voided
    // without any lock.
    if (enabled_ == unlocked)
        return;
    enabled_ = unlocked;
    // From 0, an unlock gives 1, a lock 2 and a new unlock 3, so a ticket of 1 no longer matches.
    ++epoch_;
}

std::int64_t PluginWritePolicy::ticket() const {
    const std::lock_guard guard(lock_);
    if (!enabled_)
        throw DatabaseError(QStringLiteral("Unlock Orvik to make changes."), 1);
    return epoch_;
}

void PluginWritePolicy::check(std::int64_t ticket) const {
    // Comes first, so a cancelled task reports Cancelled even when its ticket is void too.
    CancellationToken::checkCurrent();
    const std::lock_guard guard(lock_);
    if (!enabled_ || epoch_ != ticket)
        throw DatabaseError(QStringLiteral("Plugin editing access was revoked. No changes were committed."), 1);
}

bool PluginWritePolicy::enabled() const {
    const std::lock_guard guard(lock_);
    return enabled_;
}

std::int64_t PluginWritePolicy::epoch() const {
    const std::lock_guard guard(lock_);
    return epoch_;
}

void PluginWriteReceipt::committed(std::optional<std::int64_t> changedRows) {
    const std::lock_guard guard(lock_);
    value_ = true;
    // An empty count still means a commit; didCommit() is what tells.
    rows_ = changedRows;
}

bool PluginWriteReceipt::didCommit() const {
    const std::lock_guard guard(lock_);
    return value_;
}

std::optional<std::int64_t> PluginWriteReceipt::changedRows() const {
    const std::lock_guard guard(lock_);
    return rows_;
}

void PluginWriteReceipt::keepHistoryFailure(QString sentence) {
    const std::lock_guard guard(lock_);
    // Leaves the commit mark alone; committed() sets that separately.
    historyFailure_ = std::move(sentence);
}

std::optional<QString> PluginWriteReceipt::historyFailure() const {
    const std::lock_guard guard(lock_);
    return historyFailure_;
}

} // namespace orvik
