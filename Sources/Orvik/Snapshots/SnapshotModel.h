#pragma once

#include "Orvik/Snapshots/SnapshotOperationModel.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Snapshots/Snapshot.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

// The model of a window's snapshot sheet: the snapshots of one database file, as the snapshot
// store lists them, and the capture, rename, delete and open operations on them, one at a time
// (a request made meanwhile is dropped); `cancel`, `close` and a new `load` silence older work.
class SnapshotModel : public SnapshotOperationModel {
    Q_OBJECT
public:
    using LeaseHandler = std::function<void(std::shared_ptr<SnapshotLease>)>;

    explicit SnapshotModel(std::shared_ptr<SnapshotService> service, QObject* parent = nullptr);
    ~SnapshotModel() override;

    // Published state
    // The source's snapshots, newest first, kept up to date by create, rename and delete.
    const QList<Snapshot>& snapshots() const { return snapshots_; }
    // What a new capture of the source would need; none until the listing's estimate arrived.
    const std::optional<SnapshotEstimate>& estimate() const { return estimate_; }
    const std::optional<QUuid>& selected() const { return selected_; }
    void setSelected(std::optional<QUuid> value);

    // The listed snapshot whose id is `selected`, if any.
    std::optional<Snapshot> selection() const;
    // "Create Snapshot" is offered: nothing runs and the estimate is known (it follows
    // busyChanged and estimateChanged).
    bool canCreate() const { return !busy() && estimate_.has_value(); }

    // The database whose snapshots are shown.
    const std::optional<QString>& source() const { return source_; }

    // Closes, then shows the snapshots of `sourcePath` from an empty list: the listing, then the
    // capture estimate. The selection stays, so a snapshot selected earlier is selected again.
    void load(const QString& sourcePath);
    // Captures the source under `label` (given unchanged: the store trims it and takes an empty
    // one for none); the new snapshot goes to the top of the list, selected.
    void create(const QString& label);
    // Renames the selected snapshot (an empty label removes the label).
    void rename(const QString& label);
    // Deletes the selected snapshot.
    void deleteSelected();
    // Opens the selected snapshot and hands its lease to `handler`.
    void open(LeaseHandler handler);
    // Stops the running operation and says so; the error line stays.
    void cancel();
    // Abandons the running operation, clears `busy` and forgets the source; what is shown stays.
    // Never fails.
    void close() override;
    // What showed the old file goes with it.
    void fileClosed() override { closeAndHide(); }

Q_SIGNALS:
    void snapshotsChanged();
    void estimateChanged();
    void selectedChanged();

private:
    void setSnapshots(QList<Snapshot> value);
    void setEstimate(std::optional<SnapshotEstimate> value);

    GuiTask loadTask(CancellationToken token, std::uint64_t operationGeneration, QString source);
    GuiTask createTask(CancellationToken token, std::uint64_t operationGeneration, QString source, QString label);
    GuiTask renameTask(CancellationToken token, std::uint64_t operationGeneration, Snapshot snapshot, QString label);
    GuiTask deleteTask(CancellationToken token, std::uint64_t operationGeneration, Snapshot snapshot);
    GuiTask openTask(CancellationToken token, std::uint64_t operationGeneration, Snapshot snapshot,
                     LeaseHandler handler);

    QList<Snapshot> snapshots_;
    std::optional<SnapshotEstimate> estimate_;
    std::optional<QUuid> selected_;
    std::optional<QString> source_;
};

} // namespace orvik
