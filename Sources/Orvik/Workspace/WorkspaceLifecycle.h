#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Document/WriteGate.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace orvik {

class PluginDatabase;
class SnapshotLease;
class Workspace;

// The life of a window's file: opening it (the file's objects, then its session, then the first
// object browsed, the automation rules and the live monitor), choosing the browsed object, what
// the window does when the file changes or is replaced outside, stopping running work, and
// closing (everything stops at once; a task then waits for the features' work and closes the
// connections). Holds the snapshot lease of a snapshot tab until its closing has ended. Reaches
// the file and the features through its window, which owns it; an opening that fails without a
// failure callback lands in the window's error line.
class WorkspaceLifecycle : public QObject, public FailureSink {
    Q_OBJECT
public:
    WorkspaceLifecycle(Workspace& window, std::shared_ptr<SnapshotLease> snapshotLease);

    // The open file; none until an opening has read its objects.
    const std::optional<QString>& url() const { return url_; }
    void setUrl(std::optional<QString> value);
    // The tables and views of the file, in the reader's order.
    const QList<DatabaseObject>& objects() const { return objects_; }
    void setObjects(QList<DatabaseObject> value);
    // The name of the browsed table or view.
    const std::optional<QString>& selected() const { return selected_; }
    void setSelected(std::optional<QString> value);
    bool readOnlySnapshot() const { return readOnlySnapshot_; }
    const std::shared_ptr<SnapshotLease>& snapshotLease() const { return snapshotLease_; }

    void open(const QString& path, std::function<void(const std::exception_ptr&)> onFailure = {});
    // Browses `name` afresh (no draft, request or search), unless it is browsed already.
    void select(const std::optional<QString>& name);
    void close();
    // Stops the running reload, page loads and selection resolution.
    void cancel();
    bool blocksUpdateClosure() const;
    // Finishes when the close task has ended (already finished before `close()`).
    QFuture<void> closed() const;
    // Finishes when the last opening has ended: failed, given up for another, or done with its
    // first page read and taken for the window's own reading (already finished before `open()`).
    QFuture<void> opened() const;

    // What the open database reports of its file, handed on to every feature.
    void accessChanged(WriteAccess access);
    void fileChanged();
    void fileReplaced();
    // Every plugin write the window's session commits, already taken for the window's own: the
    // window reads the file again to show it, at once or when the command palette goes.
    void pluginWrote();
    // Whether a plugin committed a write while the command palette was up (since it was last
    // asked); the window reads the file again when the palette goes.
    bool takePluginWroteMeanwhile() { return std::exchange(pluginWroteMeanwhile_, false); }

    void reportFailure(const std::exception_ptr& failure) override;

Q_SIGNALS:
    void urlChanged();
    void objectsChanged();
    void selectedChanged();

private:
    void stopFileWork();
    GuiTask openTask(CancellationToken token, std::uint64_t openGeneration, QString path,
                     std::function<void(const std::exception_ptr&)> onFailure);
    GuiTask closeTask(CancellationToken token, std::shared_ptr<PluginDatabase> pluginDatabase,
                      QList<QFuture<void>> pendingWork, std::shared_ptr<SnapshotLease> lease);

    Workspace& window_;
    std::shared_ptr<SnapshotLease> snapshotLease_;
    const bool readOnlySnapshot_;
    std::optional<QString> url_;
    QList<DatabaseObject> objects_;
    std::optional<QString> selected_;
    bool pluginWroteMeanwhile_ = false;
    GuiTask closeTask_;
    GuiTask openTask_;
    // Opening has a generation of its own: choosing a table while the session is prepared moves
    // the browsing generation on, but must not abandon the opening.
    std::uint64_t openGeneration_ = 0;
};

} // namespace orvik
