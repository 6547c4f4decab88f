#pragma once

#include "OrvikCore/Document/WriteGate.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "Orvik/Kit/WindowFeatureList.h"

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

class OpenDatabase;
class PluginAutomationModel;
class PluginDatabase;
class QueryModel;
class SnapshotLease;
class WorkspaceBrowsing;
class WorkspaceEditing;

// The life of a window's file: opening it (the file's objects, then its session, then the first
// object browsed, the automation rules and the live monitor), choosing the browsed object, what
// the window does when the file changes or is replaced outside, stopping running work, and
// closing (everything stops at once; a task then waits for the features' work and closes the
// connections). Holds the snapshot lease of a snapshot tab until its closing has ended. Works on
// the open file, the window's features and the browsing and editing states it is given; what
// must happen above it (a refresh to stop, a plugin's write to show) it tells by signals. An
// opening that fails without a failure callback lands in the editing state's error line.
class WorkspaceLifecycle : public QObject, public FailureSink {
    Q_OBJECT
public:
    // What the life of the file works on besides the parts below it: the file, the window's
    // features (told of each change of the file, asked of their work), the window's query and
    // automation (closed and opened with the file), and the window's own sheet flags it hides.
    struct Context {
        OpenDatabase& database;
        const WindowFeatureList& features;
        QueryModel& query;
        PluginAutomationModel& automation;
        SheetFlag palette;
        SheetFlag cleanup;
        SheetFlag reconcile;
    };

    WorkspaceLifecycle(Context context, WorkspaceBrowsing& browsing, WorkspaceEditing& editing,
                       std::shared_ptr<SnapshotLease> snapshotLease);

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
    // window reads the file again to show it, at once (`pluginWriteToShow`) or when the command
    // palette goes.
    void pluginWrote();
    // Whether a plugin committed a write while the command palette was up (since it was last
    // asked); the window reads the file again when the palette goes.
    bool takePluginWroteMeanwhile() { return std::exchange(pluginWroteMeanwhile_, false); }

    void reportFailure(const std::exception_ptr& failure) override;

Q_SIGNALS:
    // Opening another file or closing stops the work on the file: a refresh under way ends now,
    // before the live monitor and the session stop.
    void fileWorkStopping();
    // A plugin's write is to be shown now: the window reads the file again.
    void pluginWriteToShow();

private:
    void stopFileWork();
    GuiTask openTask(CancellationToken token, std::uint64_t openGeneration, QString path,
                     std::function<void(const std::exception_ptr&)> onFailure);
    GuiTask closeTask(CancellationToken token, std::shared_ptr<PluginDatabase> pluginDatabase,
                      QList<QFuture<void>> pendingWork, std::shared_ptr<SnapshotLease> lease);

    Context context_;
    WorkspaceBrowsing& browsing_;
    WorkspaceEditing& editing_;
    std::shared_ptr<SnapshotLease> snapshotLease_;
    const bool readOnlySnapshot_;
    bool pluginWroteMeanwhile_ = false;
    GuiTask closeTask_;
    GuiTask openTask_;
    // Opening has a generation of its own: choosing a table while the session is prepared moves
    // the browsing generation on, but must not abandon the opening.
    std::uint64_t openGeneration_ = 0;
};

} // namespace orvik
