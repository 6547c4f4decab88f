#include "OrvikCore/Plugins/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"

namespace orvik {

// MARK: - Read lifetime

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
        throw DatabaseError(QStringLiteral("The database session is closed or replaced."), 1);
    CancellationToken::checkCurrent();
}

// MARK: - Plugin database

PluginDatabase::PluginDatabase(QString databasePath)
    : databasePath_(std::move(databasePath)), lifetime_(std::make_shared<PluginReadLifetime>()),
      cancellation_(std::make_shared<CancellationHandle>()), writePolicy_(std::make_shared<PluginWritePolicy>()),
      executor_(QStringLiteral("PluginDatabase")) {}

void PluginDatabase::revoke() {
    // Each step takes only its own lock, one after the other, so this never waits for the actor.
    lifetime_->revoke();
    writePolicy_->update(false); // raises the epoch only when writes were on
    cancellation_->cancel();
}

QFuture<void> PluginDatabase::prepare(CancellationToken token) {
    // The token is checked inside the job, so a revoked session reports the revocation even when
    // the caller has given up as well.
    return executor_.run([this, token = std::move(token)] {
        if (!lifetime_->isActive())
            throw DatabaseError(QStringLiteral("The database session is closed or replaced."), 1);
        token.throwIfCancelled();
        if (identity_)
            return;
        auto identity = fileIdentity(databasePath_);
        if (!identity)
            throw DatabaseError(QStringLiteral("Cannot identify the database file."), 1);
        identity_ = *identity;
    });
}

QFuture<void> PluginDatabase::waitUntilIdle() {
    return executor_.run([] {});
}

} // namespace orvik
