#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"

#include "OrvikCore/Foundation/Cancellation.h"

namespace orvik {

void PluginReadLifetime::revoke() {
    std::lock_guard guard(lock_);
    active_ = false;
}

bool PluginReadLifetime::isActive() const {
    std::lock_guard guard(lock_);
    return active_;
}

void PluginReadLifetime::check() const {
    // The revocation is reported first: a review that was discarded says so even when its task
    // has been cancelled as well.
    if (!isActive())
        throw closedError();
    CancellationToken::checkCurrent();
}

DatabaseError PluginReadLifetime::closedError() {
    return DatabaseError(QStringLiteral("The database session is closed or replaced."), 1);
}

} // namespace orvik
