// The window model behind the interfaces its import and export, guided changes and snapshot
// sheets know it by: each call goes on to the workspace or to the child model the feature folder
// cannot name.

#include "Orvik/Workspace/WorkspaceAccess.h"

#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Workspace/Workspace.h"

#include <utility>

namespace orvik {

// MARK: - Import and export

WriteGate& WorkspaceTransferAccess::gate() { return window_.gate(); }
OpenDatabase& WorkspaceTransferAccess::database() { return window_.database(); }
QFuture<void> WorkspaceTransferAccess::endOwnQuery() { return window_.endOwnQuery(); }

void WorkspaceTransferAccess::announceImport(const QString& table) {
    // The table's name is all that goes along; the last argument stays empty.
    window_.automation().receive(PluginAutomationTrigger::imported, table, std::nullopt);
}

// Hands out a reference, not a copy: a caller that waits on a future or runs an event loop in
// between should copy the value first, since the window may change or empty it meanwhile.
const std::optional<QString>& WorkspaceTransferAccess::url() const { return window_.url(); }
const std::optional<QString>& WorkspaceTransferAccess::selected() const { return window_.selected(); }
const std::optional<TableSchema>& WorkspaceTransferAccess::schema() const { return window_.schema(); }
const BrowseRequest& WorkspaceTransferAccess::request() const { return window_.request(); }
void WorkspaceTransferAccess::show(const std::exception_ptr& error) { window_.show(error); }
void WorkspaceTransferAccess::refresh() { window_.refresh(); }

// MARK: - Guided changes

WriteGate& WorkspaceGuidedChangeAccess::gate() { return window_.gate(); }
OpenDatabase& WorkspaceGuidedChangeAccess::database() { return window_.database(); }
QFuture<void> WorkspaceGuidedChangeAccess::endOwnQuery() { return window_.endOwnQuery(); }
const std::optional<QString>& WorkspaceGuidedChangeAccess::url() const { return window_.url(); }
const std::optional<TableSchema>& WorkspaceGuidedChangeAccess::schema() const { return window_.schema(); }
const BrowseRequest& WorkspaceGuidedChangeAccess::request() const { return window_.request(); }
bool WorkspaceGuidedChangeAccess::allowEditing() { return window_.allowEditing(); }
// Positions in the grid, not identities: they fit only the rows shown when the set was taken, so a
// caller must not carry them over a reload.
QSet<int> WorkspaceGuidedChangeAccess::selectedGridPositions() const { return window_.selectedGridPositions(); }

// Returned by value, so the row outlives the cache being cleared; the caller has to handle an
// empty result.
std::optional<DatabaseRow> WorkspaceGuidedChangeAccess::cachedRow(int index) const {
    return window_.cachedRow(index);
}

// Drops redo steps along with undo steps. Each holds old cell values and the schema they were
// written with, so replaying one after a guided change could write past that change.
void WorkspaceGuidedChangeAccess::clearUndo() { window_.undo().clear(); }
void WorkspaceGuidedChangeAccess::reload() { window_.reload(); }

// MARK: - Snapshots

const std::optional<QString>& WorkspaceSnapshotAccess::url() const { return window_.url(); }
bool WorkspaceSnapshotAccess::readOnlySnapshot() const { return window_.readOnlySnapshot(); }
bool WorkspaceSnapshotAccess::snapshotsShown() const { return window_.snapshots().shown(); }
void WorkspaceSnapshotAccess::setSnapshotsShown(bool shown) { window_.snapshots().setShown(shown); }
void WorkspaceSnapshotAccess::setWhatChangedShown(bool shown) { window_.whatChanged().setShown(shown); }

void WorkspaceSnapshotAccess::openSnapshotTab(std::shared_ptr<SnapshotLease> lease) {
    // Moves the caller's share of the lease on to the window; this object keeps none.
    window_.openSnapshot(std::move(lease));
}

// The signal carries no value, so the slot reads url() itself. Qt ends the connection when the
// window or the receiver is destroyed; the returned handle lets a caller end it sooner.
QMetaObject::Connection WorkspaceSnapshotAccess::onUrlChanged(QObject* receiver, std::function<void()> slot) {
    return QObject::connect(&window_, &Workspace::urlChanged, receiver, std::move(slot));
}

} // namespace orvik
