#pragma once

#include "Orvik/Snapshots/SnapshotWorkspace.h"
#include "Orvik/Transfer/GuidedChangeModel.h"
#include "Orvik/Transfer/TransferModel.h"

#include <QObject>

namespace orvik {

class Workspace;

// The window as its import and export reach it: the file and its write gate, the browsed table,
// the window's own query and automation, its error line and refreshing. A QObject, since the
// transfer model keeps it by weak reference.
class WorkspaceTransferAccess final : public QObject, public TransferWorkspace {
public:
    explicit WorkspaceTransferAccess(Workspace& window) : window_(window) {}

    WriteGate& gate() override;
    OpenDatabase& database() override;
    QFuture<void> endOwnQuery() override;
    void announceImport(const QString& table) override;
    const std::optional<QString>& url() const override;
    const std::optional<QString>& selected() const override;
    const std::optional<TableSchema>& schema() const override;
    const BrowseRequest& request() const override;
    void show(const std::exception_ptr& error) override;
    void refresh() override;

private:
    Workspace& window_;
};

// The window as its guided changes reach it: the file and its write gate, the browsed table and
// the grid's selection, its own query, its undo and reloading. A QObject, since the guided change
// model keeps it by weak reference.
class WorkspaceGuidedChangeAccess final : public QObject, public GuidedChangeWorkspace {
public:
    explicit WorkspaceGuidedChangeAccess(Workspace& window) : window_(window) {}

    WriteGate& gate() override;
    OpenDatabase& database() override;
    QFuture<void> endOwnQuery() override;
    const std::optional<QString>& url() const override;
    const std::optional<TableSchema>& schema() const override;
    const BrowseRequest& request() const override;
    bool allowEditing() override;
    QSet<int> selectedGridPositions() const override;
    std::optional<DatabaseRow> cachedRow(int index) const override;
    void clearUndo() override;
    void reload() override;

private:
    Workspace& window_;
};

// The window as its snapshot and What Changed? sheets reach it: its file, its two sheet flags and
// the tab a snapshot opens in.
class WorkspaceSnapshotAccess final : public SnapshotWorkspace {
public:
    explicit WorkspaceSnapshotAccess(Workspace& window) : window_(window) {}

    const std::optional<QString>& url() const override;
    bool readOnlySnapshot() const override;
    bool snapshotsShown() const override;
    void setSnapshotsShown(bool shown) override;
    void setWhatChangedShown(bool shown) override;
    void openSnapshotTab(std::shared_ptr<SnapshotLease> lease) override;
    QMetaObject::Connection onUrlChanged(QObject* receiver, std::function<void()> slot) override;

private:
    Workspace& window_;
};

} // namespace orvik
