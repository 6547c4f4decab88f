#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Numbers.h"

#include <QUuid>

#include <cerrno>
#include <utility>

namespace orvik {

// MARK: - Transaction guard

int PluginTransactionGuard::hook(void* guard) noexcept {
    const auto* held = static_cast<const PluginTransactionGuard*>(guard);
    return held && held->valid() ? 0 : 1;
}

bool PluginTransactionGuard::valid() const noexcept {
    try {
        if (!(clock() < deadline))
            return false;
        if (check)
            check();
        return true;
    } catch (...) {
        return false;
    }
}

// MARK: - Plugin database

namespace {

DatabaseError jobDatabaseReplaced() {
    return DatabaseError(QStringLiteral("The job database was closed or replaced."), 1);
}

} // namespace

PluginDatabase::PluginDatabase(QString databasePath, MonotonicClock clock,
                               std::shared_ptr<const PluginAppMigrations> appMigrations)
    : databasePath_(std::move(databasePath)), appMigrations_(std::move(appMigrations)), lifetime_(std::make_shared<PluginReadLifetime>()),
      cancellation_(std::make_shared<CancellationHandle>()), writePolicy_(std::make_shared<PluginWritePolicy>()),
      clock_(clock ? std::move(clock) : MonotonicClock(monotonicSeconds)),
      eventSession_(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      liveness_(std::make_shared<Liveness>()), executor_(QStringLiteral("PluginDatabase")) {
    liveness_->owner = this;
}

PluginDatabase::~PluginDatabase() {
    // Delayed work that still holds the liveness record must not reach a destroyed session.
    std::lock_guard guard(liveness_->lock);
    liveness_->owner = nullptr;
}

void PluginDatabase::setCommitListener(std::function<void()> listener) {
    std::function<void()> replaced;
    {
        const std::lock_guard guard(commitListenerLock_);
        replaced = std::exchange(commitListener_, std::move(listener));
    }
    // What the old listener holds goes outside the lock.
}

void PluginDatabase::setWriteMark(std::function<std::shared_ptr<void>()> mark) {
    std::function<std::shared_ptr<void>()> replaced;
    {
        const std::lock_guard guard(writeMarkLock_);
        replaced = std::exchange(writeMark_, std::move(mark));
    }
    // What the old one holds goes outside the lock.
}

std::shared_ptr<void> PluginDatabase::markWrite() const {
    const std::lock_guard guard(writeMarkLock_);
    // A mark that cannot be made leaves the write to be seen as a change of the file.
    try {
        return writeMark_ ? writeMark_() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void PluginDatabase::setBeforeCommitForTesting(std::function<void()> hook) {
    beforeCommitForTesting_ = std::move(hook);
}

void PluginDatabase::announceCommit() const noexcept {
    const std::lock_guard guard(commitListenerLock_);
    try {
        if (commitListener_)
            commitListener_();
    } catch (...) {
        // The write has committed whatever its listener does.
    }
}

void PluginDatabase::setBeforeWrite(std::function<QFuture<void>()> release) {
    std::function<QFuture<void>()> replaced;
    {
        const std::lock_guard guard(beforeWriteLock_);
        replaced = std::exchange(beforeWrite_, std::move(release));
    }
    // What the old one holds goes outside the lock.
}

void PluginDatabase::postAfterOwnerRelease(std::function<void()> job) const {
    std::optional<QFuture<void>> released;
    {
        const std::lock_guard guard(beforeWriteLock_);
        try {
            if (beforeWrite_)
                released = beforeWrite_();
        } catch (...) {
            // An owner that cannot let go leaves the write to meet the busy timeout.
        }
    }
    // Posting is quick: the job is queued, or dropped when the session has gone.
    const auto post = [post = actorPoster(), job = std::move(job)] { post(job); };
    if (released)
        whenFinished(std::move(*released), post);
    else
        post();
}

void PluginDatabase::revoke() {
    // Each step takes only its own lock, one after the other, so this never waits for the actor.
    lifetime_->revoke();
    writePolicy_->update(false); // raises the epoch only when writes were on
    cancellation_->cancel();
}

QString PluginDatabase::fileIdentity() const {
    // The final link is followed: the session names the file the path leads to.
    auto identity = orvik::fileIdentity(databasePath_);
    if (!identity)
        throw FileError::fromErrno(ENOENT, QStringLiteral("inspect"), databasePath_);
    return fileIdentityText(databasePath_, *identity);
}

QFuture<void> PluginDatabase::prepare(CancellationToken token) {
    // The token is checked inside the job, so a revoked session reports the revocation even when
    // the caller has given up as well.
    return executor_.run([this, token = std::move(token)] {
        if (!lifetime_->isActive())
            throw PluginReadLifetime::closedError();
        token.throwIfCancelled();
        CancellationToken::checkCurrent();
        if (identity_)
            return;
        // Nothing at the path yet is the opener's failure, worded as such; once prepared, a file
        // that is gone reports the file system's error (see fileIdentity()).
        auto identity = orvik::fileIdentity(databasePath_);
        if (!identity)
            throw DatabaseError(QStringLiteral("Cannot identify the database file."), 1);
        identity_ = fileIdentityText(databasePath_, *identity);
    });
}

QFuture<void> PluginDatabase::validateJobSession(CancellationToken token) {
    return executor_.run([this, token = std::move(token)] {
        if (!lifetime_->isActive())
            throw PluginReadLifetime::closedError();
        token.throwIfCancelled();
        checkJobSession();
    });
}

void PluginDatabase::checkJobSession() const {
    if (!lifetime_->isActive())
        throw PluginReadLifetime::closedError();
    CancellationToken::checkCurrent();
    if (!identity_ || fileIdentity() != *identity_)
        throw jobDatabaseReplaced();
}

QFuture<std::optional<QString>> PluginDatabase::recordedIdentity() {
    return executor_.run([this] { return identity_; });
}

QFuture<void> PluginDatabase::waitUntilIdle() {
    return executor_.run([] {});
}

} // namespace orvik
