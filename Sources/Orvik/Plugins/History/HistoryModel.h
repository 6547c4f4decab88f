#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class PluginManager;
class SnapshotLease;
class SnapshotService;

// The model of the plugin edit history sheet of one database file: what plugins wrote to it, a
// page of at most 50 entries at a time, newest first, each with whether the file at its path is
// still the file that was written, and the opening of an entry's recovery snapshot. It only
// reads. Every load, recovery opening and close moves the generation on; a task publishes only
// while its generation is current.
class PluginHistoryModel : public WindowFeature {
    Q_OBJECT
public:
    using LeaseHandler = std::function<void(std::shared_ptr<SnapshotLease>)>;

    explicit PluginHistoryModel(std::shared_ptr<PluginManager> manager, QObject* parent = nullptr);
    ~PluginHistoryModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }

    // Published state
    // The entries of the page on screen, newest first.
    const QList<PluginHistoryEntry>& entries() const { return entries_; }
    // The shown entries whose file no longer matches the recorded identity (or that have none).
    const QSet<QUuid>& changedSources() const { return changedSources_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QUuid>& selected() const { return selected_; }
    void setSelected(std::optional<QUuid> value);

    // The selected entry when it is on the page.
    std::optional<PluginHistoryEntry> selection() const;
    // The page on screen is full, so an older one may follow.
    bool hasOlder() const;

    // The database file whose history is shown.
    const std::optional<QString>& source() const { return source_; }

    // Closes, then shows the newest page of the file at `source`.
    void open(const QString& source);
    // Loads the page of entries older than the sequence number `before` (none: the newest page).
    // Ignored while busy or without a source.
    void load(std::optional<std::int64_t> before = std::nullopt);
    // Loads the page after the one on screen, when that one is full.
    void older();
    // Opens the selected entry's recovery snapshot in `snapshots` and hands the lease to
    // `completion`. Ignored while busy, or without a selected entry that has a snapshot.
    void openRecovery(std::shared_ptr<SnapshotService> snapshots, LeaseHandler completion);
    // Stops everything and clears the state. Never fails.
    void close() override;
    // Reopening the file leaves the sheet as it is: the history belongs to the path, not to one
    // opening of it.

Q_SIGNALS:
    void entriesChanged();
    void busyChanged();
    void errorChanged();
    void selectedChanged();

private:
    struct Page {
        QList<PluginHistoryEntry> entries;
        QSet<QUuid> changed;
    };

    void setBusy(bool value);
    void setError(std::optional<QString> value);
    void setPage(QList<PluginHistoryEntry> entries, QSet<QUuid> changed);

    GuiTask loadTask(CancellationToken token, std::uint64_t ticket, QString source, std::optional<std::int64_t> before);
    GuiTask recoveryTask(CancellationToken token, std::uint64_t ticket, QUuid id,
                         std::shared_ptr<SnapshotService> snapshots, LeaseHandler completion);

    const std::shared_ptr<PluginManager> manager_;
    QList<PluginHistoryEntry> entries_;
    QSet<QUuid> changedSources_;
    bool busy_ = false;
    std::optional<QString> error_;
    std::optional<QUuid> selected_;
    std::optional<QString> source_;
    GuiTask task_;
    GenerationGuard generation_;
};

} // namespace orvik
