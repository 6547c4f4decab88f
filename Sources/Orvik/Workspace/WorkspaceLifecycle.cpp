// The life of a window's file: opening, choosing the browsed object, what the open database
// reports of its file, stopping work, and closing.

#include "Orvik/Workspace/WorkspaceLifecycle.h"

#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Document/RecentDocuments.h"
#include "OrvikCore/Foundation/Published.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

// Finishes when `task` has ended; already finished for a task never started.
QFuture<void> endOf(const GuiTask& task) {
    if (task.token())
        return task.finished();
    QFutureInterface<void> done;
    done.reportStarted();
    done.reportFinished();
    return done.future();
}

} // namespace

WorkspaceLifecycle::WorkspaceLifecycle(Workspace& window, std::shared_ptr<SnapshotLease> snapshotLease)
    : window_(window), snapshotLease_(std::move(snapshotLease)), readOnlySnapshot_(snapshotLease_ != nullptr) {}

// MARK: - Published state

void WorkspaceLifecycle::setUrl(std::optional<QString> value) {
    publish(*this, url_, std::move(value), &WorkspaceLifecycle::urlChanged);
}

void WorkspaceLifecycle::setObjects(QList<DatabaseObject> value) {
    publish(*this, objects_, std::move(value), &WorkspaceLifecycle::objectsChanged);
}

void WorkspaceLifecycle::setSelected(std::optional<QString> value) {
    publish(*this, selected_, std::move(value), &WorkspaceLifecycle::selectedChanged);
}

void WorkspaceLifecycle::reportFailure(const std::exception_ptr& failure) { window_.show(failure); }

QFuture<void> WorkspaceLifecycle::opened() const { return endOf(openTask_); }

QFuture<void> WorkspaceLifecycle::closed() const { return endOf(closeTask_); }

// MARK: - Opening

// What opening another file and closing the window both stop first: what the features show of
// the file, any refresh, the live monitor, and the database session.
void WorkspaceLifecycle::stopFileWork() {
    for (WindowFeature* feature : window_.features())
        feature->fileClosed();
    window_.setPluginPaletteShown(false);
    pluginWroteMeanwhile_ = false;
    window_.refreshing().stop();
    window_.database().stopWatching();
    window_.database().closeSession();
}

void WorkspaceLifecycle::open(const QString& path, std::function<void(const std::exception_ptr&)> onFailure) {
    stopFileWork();
    openTask_.cancel();
    window_.browsing().interrupt();
    const std::uint64_t openGeneration = ++openGeneration_;
    openTask_ = openTask(CancellationToken(), openGeneration, path, std::move(onFailure));
}

GuiTask WorkspaceLifecycle::openTask(CancellationToken token, std::uint64_t openGeneration, QString path,
                                     std::function<void(const std::exception_ptr&)> onFailure) {
    OpenDatabase& database = window_.database();
    auto report = [&](const std::exception_ptr& error) {
        if (openGeneration_ != openGeneration || token.isCancelled())
            return;
        if (onFailure)
            onFailure(error);
        else
            window_.show(error);
    };
    OpenDatabase::OpenedFile opened;
    try {
        opened = co_await on(this, database.openFile(path, token).future());
    } catch (...) {
        report(std::current_exception());
        co_return;
    }
    if (openGeneration_ != openGeneration)
        co_return;
    setUrl(path);
    setObjects(opened.objects);

    std::shared_ptr<DatabaseSession> session;
    try {
        session = co_await on(this, database.prepareSession(token).future());
    } catch (...) {
        report(std::current_exception());
        co_return;
    }
    if (openGeneration_ != openGeneration || token.isCancelled()) {
        database.discardSession(std::move(session));
        co_return;
    }
    database.adoptSession(session);
    RecentDocuments::note(path);
    // The user may have chosen a table while the session was prepared.
    if (!selected_)
        select(objects_.isEmpty() ? std::nullopt : std::optional<QString>(objects_.first().name));

    if (!readOnlySnapshot_) {
        window_.automation().open(session->pluginDatabase(), path);
        // Reading the first page can still change the companion files (the first read of a WAL
        // file left over by a program that ended without closing recovers it): what the window
        // itself did while opening is no change of the file, whenever the monitor samples it.
        OpenDatabase::OwnWrite reading = database.markOwnWrite();
        database.startWatching(opened.baseline);
        co_await whenDone(this, window_.browsing().reloadFinished());
        if (openGeneration_ != openGeneration || token.isCancelled())
            co_return;
        co_await whenDone(this, database.acknowledgeOwnWrite(std::move(reading)).future());
    }
}

void WorkspaceLifecycle::select(const std::optional<QString>& name) {
    if (name == selected_ && window_.schema())
        return;
    window_.setDraft(std::nullopt);
    setSelected(name);
    window_.setRequest(BrowseRequest());
    window_.setSearch(QString());
    window_.reload();
}

// MARK: - What the open database reports

void WorkspaceLifecycle::accessChanged(WriteAccess access) {
    for (WindowFeature* feature : window_.features())
        feature->accessChanged(access);
}

void WorkspaceLifecycle::fileChanged() {
    for (WindowFeature* feature : window_.features())
        feature->fileChanged();
}

void WorkspaceLifecycle::fileReplaced() {
    // The open database has revoked every access already; the features let go of the file.
    for (WindowFeature* feature : window_.features())
        feature->fileReplaced();
    window_.setPluginPaletteShown(false);
    window_.setDraft(std::nullopt);
    window_.undo().clear();
}

void WorkspaceLifecycle::pluginWrote() {
    // Undo steps were recorded against rows a plugin may have changed.
    window_.undo().clear();
    // Reading the file again closes the command palette, whose panels show what the write did.
    if (window_.pluginPaletteShown()) {
        pluginWroteMeanwhile_ = true;
        return;
    }
    // A file replaced meanwhile waits for the user's reopening.
    if (!window_.database().requiresReopen())
        window_.refresh();
}

// MARK: - Closing

void WorkspaceLifecycle::close() {
    const std::shared_ptr<DatabaseSession>& session = window_.session();
    std::shared_ptr<PluginDatabase> pluginDatabase = session ? session->pluginDatabase() : nullptr;
    for (WindowFeature* feature : window_.features())
        feature->closeAndHide();
    window_.setCleanupShown(false);
    window_.setReconcileShown(false);
    stopFileWork();
    window_.editing().stopReadOnlyHintTimer();
    cancel();
    window_.browsing().advanceGeneration();
    ++openGeneration_;
    openTask_.cancel();
    window_.browsing().cancelCount();
    window_.database().interruptReaders();
    QList<QFuture<void>> pendingWork;
    for (WindowFeature* feature : window_.features())
        pendingWork.append(feature->pendingWork());
    std::shared_ptr<SnapshotLease> lease = std::move(snapshotLease_);
    snapshotLease_.reset();
    closeTask_ = closeTask(CancellationToken(), std::move(pluginDatabase), std::move(pendingWork), std::move(lease));
}

GuiTask WorkspaceLifecycle::closeTask(CancellationToken, std::shared_ptr<PluginDatabase> pluginDatabase,
                                      QList<QFuture<void>> pendingWork, std::shared_ptr<SnapshotLease> lease) {
    for (const QFuture<void>& work : std::as_const(pendingWork))
        co_await whenDone(this, work);
    co_await whenDone(this, window_.query().closeExecutor());
    co_await whenDone(this, window_.database().closeConnections().future());
    if (pluginDatabase)
        co_await whenDone(this, pluginDatabase->waitUntilIdle());
    lease.reset(); // the snapshot may be deleted from here on
}

void WorkspaceLifecycle::cancel() {
    window_.editing().cancelSelection();
    window_.browsing().stopWork();
    window_.browsing().setBusy(false);
}

bool WorkspaceLifecycle::blocksUpdateClosure() const {
    if (window_.writing() || window_.draft().has_value())
        return true;
    const QList<WindowFeature*>& features = window_.features();
    return std::any_of(features.cbegin(), features.cend(),
                       [](const WindowFeature* feature) { return feature->blocksUpdate(); });
}

} // namespace orvik
