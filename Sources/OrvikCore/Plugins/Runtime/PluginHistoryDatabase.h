#pragma once

#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orvik {

class SQLiteConnection;

// The plugin edit history on disk: the private SQLite file "history.sqlite" in its own folder
// (0700, file 0600), one row per plugin write in the table `operations` (an AUTOINCREMENT
// `sequence`, the entry's `id`, its `source` path and the entry as compact JSON), the newest
// `capacity` rows kept. It keeps nothing in memory: every call opens a connection of its own,
// checks the folder and the file with its companions first (no symbolic link on the way, each a
// regular file of one link) and closes it when done, so one store serves every thread and
// process. The calls of one process on one file take turns on a lock of the process, so its own
// threads queue instead of polling SQLite's lock against each other; writers of other processes
// serialize on SQLite's lock (a busy wait of 1200 ms at most). Every commit is flushed
// (synchronous FULL), so a crash keeps an entry whole or leaves none.
class PluginHistoryDatabase final : public PluginHistoryStore {
public:
    static constexpr int defaultCapacity = 1000;
    static constexpr int largestPage = 50;

    // `root` is made absolute and clean and the folders above it resolved, once here. The
    // history folder itself is not followed: a link there is refused whenever it is opened.
    explicit PluginHistoryDatabase(const QString& root, int capacity = defaultCapacity);

    // "PluginHistory" in the data folder, beside the plugin approvals; only computes the path.
    static QString defaultRoot();

    const QString& root() const noexcept { return root_; }
    int capacity() const noexcept { return capacity_; }
    QString file() const;

    // Records an entry with outcome "unknown" in a transaction of its own and prunes the file
    // to the newest `capacity` entries; the returned entry has sequence 0. Refuses oversized
    // metadata before anything is opened; a cancel of the calling task before the commit
    // writes nothing.
    PluginHistoryEntry begin(const QString& plugin, const QString& operation, const QString& source,
                             const std::optional<Snapshot>& snapshot) override;
    // Stores the outcome of an entry `begin` returned; not committed drops the count. Fails
    // when the entry has been pruned meanwhile. Runs to its end after a cancel.
    void finish(const PluginHistoryEntry& entry, bool committed, std::optional<std::int64_t> changedRows) override;
    // "<file-system number>:<file number>:<creation>" of the regular file at `path` itself (a
    // link is not followed and has none).
    QString identity(const QString& path) override;
    // The same identity, which needs no store.
    static QString identityOf(const QString& path);

    // The entry with this id as stored (sequence 0), or none.
    std::optional<PluginHistoryEntry> entry(const QUuid& id) const;
    // Up to `limit` (1 to 50) entries older than `before` (at least 1; all when none), of the
    // file at `source` only when one is given, newest first, each with its sequence.
    QList<PluginHistoryEntry> page(const std::optional<QString>& source, std::optional<std::int64_t> before,
                                   int limit) const;

    // The stored form of an entry: at most 16,384 bytes. Throws the refusal otherwise.
    static QByteArray encoded(const PluginHistoryEntry& entry);
    // Reads a stored entry's text, as a page does: none for a value over 16,384 bytes (the
    // caller words that), JsonError for text that is not a whole entry.
    static std::optional<PluginHistoryEntry> decoded(QByteArrayView stored);

private:
    std::shared_ptr<SQLiteConnection> connection() const;

    QString root_;
    int capacity_;
    std::shared_ptr<std::mutex> turn_; // shared by every store of this process on the same file
};

} // namespace orvik
