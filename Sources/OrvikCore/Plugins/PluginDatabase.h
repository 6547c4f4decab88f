#pragma once

#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/PluginWritePolicy.h"

#include <QFuture>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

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

private:
    mutable std::mutex lock_;
    bool active_ = true;
};

// The plugin-facing host of one open database file: the only way plugin code reaches the file.
// One per database session; revoked when the session closes, after which nothing reopens it.
//
// An actor: its operations run one at a time on its own executor. The path, the lifetime, the
// cancellation handle and the write policy are fixed at creation and may be used from any thread.
class PluginDatabase {
public:
    explicit PluginDatabase(QString databasePath);
    PluginDatabase(const PluginDatabase&) = delete;
    PluginDatabase& operator=(const PluginDatabase&) = delete;

    const QString& databasePath() const noexcept { return databasePath_; }
    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }
    const std::shared_ptr<PluginWritePolicy>& writePolicy() const noexcept { return writePolicy_; }
    const std::shared_ptr<PluginReadLifetime>& lifetime() const noexcept { return lifetime_; }
    bool isRevoked() const { return !lifetime_->isActive(); }

    // Synchronous and safe from any thread, also while the actor is busy: ends the lifetime,
    // turns plugin writes off (a new epoch when they were on, so outstanding tickets fail) and
    // interrupts the statement the session is running. Never fails; a second call changes nothing.
    void revoke();

    // Records the file's identity the first time; later calls read nothing. Fails with code 1,
    // "The database session is closed or replaced." once revoked (before looking at `token`),
    // then with Cancelled, then with code 1, "Cannot identify the database file." when no file
    // is there; other file-system failures arrive as FileError.
    QFuture<void> prepare(CancellationToken token = {});

    // Completes once the actor has finished the operation it is running. Never fails.
    QFuture<void> waitUntilIdle();

private:
    const QString databasePath_;
    const std::shared_ptr<PluginReadLifetime> lifetime_;
    const std::shared_ptr<CancellationHandle> cancellation_;
    const std::shared_ptr<PluginWritePolicy> writePolicy_;
    std::optional<FileIdentity> identity_; // recorded by the first successful prepare()
    SerialExecutor executor_;
};

} // namespace orvik
