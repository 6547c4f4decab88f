// The life of a window's file: opening, choosing the browsed object, what the open database
// reports of its file, stopping work, and closing.

#include "Orvik/Workspace/WorkspaceLifecycle.h"

#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Workspace/WorkspaceBrowsing.h"
#include "Orvik/Workspace/WorkspaceEditing.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "OrvikCore/Document/RecentDocuments.h"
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

WorkspaceLifecycle::WorkspaceLifecycle(Context context, WorkspaceBrowsing& browsing, WorkspaceEditing& editing,
                                       std::shared_ptr<SnapshotLease> snapshotLease)
    : context_(std::move(context)), browsing_(browsing), editing_(editing), snapshotLease_(std::move(snapshotLease)),
      readOnlySnapshot_(snapshotLease_ != nullptr) {}

void WorkspaceLifecycle::reportFailure(const std::exception_ptr& failure) { editing_.show(failure); }

QFuture<void> WorkspaceLifecycle::opened() const { return endOf(openTask_); }

QFuture<void> WorkspaceLifecycle::closed() const { return endOf(closeTask_); }

// MARK: - Opening

// What opening another file and closing the window both stop first: what the features show of
// the file, any refresh, the live monitor, and the database session.
void WorkspaceLifecycle::stopFileWork() {
    for (WindowFeature* feature : context_.features.features())
        feature->fileClosed();
    context_.palette.setShown(false);
    pluginWroteMeanwhile_ = false;
    Q_EMIT fileWorkStopping();
    context_.database.stopWatching();
    context_.database.closeSession();
}

void WorkspaceLifecycle::open(const QString& path, std::function<void(const std::exception_ptr&)> onFailure) {
    stopFileWork();
    openTask_.cancel();
    browsing_.interrupt();
    const std::uint64_t openGeneration = ++openGeneration_;
    openTask_ = openTask(CancellationToken(), openGeneration, path, std::move(onFailure));
}

GuiTask WorkspaceLifecycle::openTask(CancellationToken token, std::uint64_t openGeneration, QString path,
                                     std::function<void(const std::exception_ptr&)> onFailure) {
    OpenDatabase& database = context_.database;
    auto report = [&](const std::exception_ptr& error) {
        if (openGeneration_ != openGeneration || token.isCancelled())
            return;
        if (onFailure)
            onFailure(error);
        else
            editing_.show(error);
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
    browsing_.setUrl(path);
    browsing_.setObjects(opened.objects);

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
    if (!browsing_.selected()) {
        const QList<DatabaseObject>& objects = browsing_.objects();
        select(objects.isEmpty() ? std::nullopt : std::optional<QString>(objects.first().name));
    }

    if (!readOnlySnapshot_) {
        context_.automation.open(session->pluginDatabase(), path);
        // Reading the first page can still change the companion files (the first read of a WAL
        // file left over by a program that ended without closing recovers it): what the window
        // itself did while opening is no change of the file, whenever the monitor samples it.
        OpenDatabase::OwnWrite reading = database.markOwnWrite();
        database.startWatching(opened.baseline);
        co_await whenDone(this, browsing_.reloadFinished());
        if (openGeneration_ != openGeneration || token.isCancelled())
            co_return;
        co_await whenDone(this, database.acknowledgeOwnWrite(std::move(reading)).future());
    }
}

void WorkspaceLifecycle::select(const std::optional<QString>& name) {
    if (name == browsing_.selected() && browsing_.schema())
        return;
    editing_.setDraft(std::nullopt);
    browsing_.setSelected(name);
    browsing_.setRequest(BrowseRequest());
    browsing_.setSearch(QString());
    browsing_.reload();
}

// MARK: - What the open database reports

void WorkspaceLifecycle::accessChanged(WriteAccess access) {
    for (WindowFeature* feature : context_.features.features())
        feature->accessChanged(access);
}

void WorkspaceLifecycle::fileChanged() {
    for (WindowFeature* feature : context_.features.features())
        feature->fileChanged();
}

void WorkspaceLifecycle::fileReplaced() {
    // The open database has revoked every access already; the features let go of the file.
    for (WindowFeature* feature : context_.features.features())
        feature->fileReplaced();
    context_.palette.setShown(false);
    editing_.setDraft(std::nullopt);
    editing_.undo().clear();
}

void WorkspaceLifecycle::pluginWrote() {
    // Undo steps were recorded against rows a plugin may have changed.
    editing_.undo().clear();
    // Reading the file again closes the command palette, whose panels show what the write did.
    if (context_.palette.shown()) {
        pluginWroteMeanwhile_ = true;
        return;
    }
    // A file replaced meanwhile waits for the user's reopening.
    if (!context_.database.requiresReopen())
        Q_EMIT pluginWriteToShow();
}

// MARK: - Closing

void WorkspaceLifecycle::close() {
    const std::shared_ptr<DatabaseSession>& session = context_.database.session();
    std::shared_ptr<PluginDatabase> pluginDatabase = session ? session->pluginDatabase() : nullptr;
    for (WindowFeature* feature : context_.features.features())
        feature->closeAndHide();
    context_.cleanup.setShown(false);
    context_.reconcile.setShown(false);
    stopFileWork();
    editing_.stopReadOnlyHintTimer();
    cancel();
    browsing_.advanceGeneration();
    ++openGeneration_;
    openTask_.cancel();
    browsing_.cancelCount();
    context_.database.interruptReaders();
    QList<QFuture<void>> pendingWork;
    for (WindowFeature* feature : context_.features.features())
        pendingWork.append(feature->pendingWork());
    std::shared_ptr<SnapshotLease> lease = std::move(snapshotLease_);
    snapshotLease_.reset();
    closeTask_ = closeTask(CancellationToken(), std::move(pluginDatabase), std::move(pendingWork), std::move(lease));
}

GuiTask WorkspaceLifecycle::closeTask(CancellationToken, std::shared_ptr<PluginDatabase> pluginDatabase,
                                      QList<QFuture<void>> pendingWork, std::shared_ptr<SnapshotLease> lease) {
    for (const QFuture<void>& work : std::as_const(pendingWork))
        co_await whenDone(this, work);
    co_await whenDone(this, context_.query.closeExecutor());
    co_await whenDone(this, context_.database.closeConnections().future());
    if (pluginDatabase)
        co_await whenDone(this, pluginDatabase->waitUntilIdle());
    lease.reset(); // the snapshot may be deleted from here on
}

void WorkspaceLifecycle::cancel() {
    editing_.cancelSelection();
    browsing_.stopWork();
    browsing_.setBusy(false);
}

bool WorkspaceLifecycle::blocksUpdateClosure() const {
    if (context_.database.gate().writing() || editing_.draft().has_value())
        return true;
    const QList<WindowFeature*>& features = context_.features.features();
    return std::any_of(features.cbegin(), features.cend(),
                       [](const WindowFeature* feature) { return feature->blocksUpdate(); });
}

} // namespace orvik
