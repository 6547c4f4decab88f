#pragma once

#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>

#include <memory>
#include <optional>

namespace orvik {

// What the snapshot and What Changed? sheets need of their window. The window model's access class
// implements it (the snapshots folder cannot name the window model, which owns the snapshot models).
class SnapshotWorkspace {
public:
    virtual const std::optional<QString>& url() const = 0;
    // Whether the window shows a snapshot read-only (which has no snapshots of its own).
    virtual bool readOnlySnapshot() const = 0;
    virtual bool snapshotsShown() const = 0;
    virtual void setSnapshotsShown(bool shown) = 0;
    virtual void setWhatChangedShown(bool shown) = 0;
    // Opens the leased snapshot in a read-only tab beside the window's own.
    virtual void openSnapshotTab(std::shared_ptr<SnapshotLease> lease) = 0;
    // Calls `slot` in `receiver`'s context whenever `url` changes, while `receiver` lives.
    virtual QMetaObject::Connection onUrlChanged(QObject* receiver, std::function<void()> slot) = 0;

protected:
    ~SnapshotWorkspace() = default;
};

} // namespace orvik
