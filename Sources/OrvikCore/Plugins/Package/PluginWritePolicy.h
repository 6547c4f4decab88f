#pragma once

#include "OrvikCore/Plugins/Package/PluginHistoryContext.h"

#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace orvik {

// Decides whether plugins may write. Every change of the enabled state moves `epoch` on by one,
// so a ticket taken under an earlier unlock cannot commit after a lock and a new unlock.
class PluginWritePolicy {
public:
    // Sets the enabled state (true while Orvik is unlocked).
    void update(bool unlocked);

    // The current epoch, taken by a writer when the user approves its write; throws DatabaseError
    // (code 1) "Unlock Orvik to make changes." while writes are off, so nothing is prepared then.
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

// Whether one plugin command has committed a write, and how many rows that write changed. The
// plugin host creates it and reads it afterwards to word a failure that follows a commit; the
// database host and the plugin storage mark it, each from its own thread.
class PluginWriteReceipt {
public:
    explicit PluginWriteReceipt(std::optional<PluginHistoryContext> history = std::nullopt)
        : history_(std::move(history)) {}
    PluginWriteReceipt(const PluginWriteReceipt&) = delete;
    PluginWriteReceipt& operator=(const PluginWriteReceipt&) = delete;

    // The edit-history request given at construction.
    const std::optional<PluginHistoryContext>& history() const noexcept { return history_; }

    // Marks the write committed and keeps `changedRows` (none when unknown, as for a published
    // storage file); a later call replaces the count.
    void committed(std::optional<std::int64_t> changedRows = std::nullopt);

    bool didCommit() const;
    std::optional<std::int64_t> changedRows() const;

    // Keeps the sentence of a write that committed while its edit history could not be finished.
    // The plugin receives it as its call's error; the host reports it to the user after the run.
    void keepHistoryFailure(QString sentence);
    std::optional<QString> historyFailure() const;

private:
    mutable std::mutex lock_;
    bool value_ = false;
    std::optional<std::int64_t> rows_;
    std::optional<QString> historyFailure_;
    const std::optional<PluginHistoryContext> history_;
};

} // namespace orvik
