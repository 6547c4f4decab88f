#include "Orvik/Workspace/Workspace.h"

#include "Orvik/Plugins/PluginAutomationModel.h"
#include "OrvikCore/Plugins/PluginAutomationStore.h"
#include "OrvikCore/Plugins/PluginDatabase.h"
#include "Orvik/Plugins/PluginHistoryModel.h"
#include "Orvik/Plugins/PluginJobModel.h"
#include "Orvik/Plugins/PluginPaletteModel.h"
#include "Orvik/Plugins/PluginServices.h"
#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Query/QueryModel.h"
#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "OrvikCore/Document/RecentDocuments.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Transfer/GuidedChangeModel.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Info/DatabaseInfoModel.h"

namespace orvik {

namespace {

template <class T>
bool assign(T& field, const T& value) {
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

// MARK: - Construction

Workspace::Workspace(std::shared_ptr<SnapshotLease> snapshotLease, std::shared_ptr<PluginPaletteModel> pluginPalette,
                     PluginAutomationStore* automationStore, QObject* parent)
    : QObject(parent), reader_(std::make_unique<DatabaseReader>()), writer_(std::make_unique<DatabaseWriter>()),
      guidedChanges_(std::make_unique<GuidedChangeModel>()), snapshots_(std::make_unique<SnapshotModel>()),
      pluginHistory_(std::make_unique<PluginHistoryModel>(PluginServices::manager())),
      whatChanged_(std::make_unique<WhatChangedModel>()), liveDatabase_(std::make_unique<LiveDatabaseModel>()),
      cellPreview_(std::make_unique<CellPreviewModel>(PluginServices::manager())) {
    // The palette is shared when the creator passes one; automation works with its manager.
    pluginPalette_ =
        pluginPalette ? std::move(pluginPalette) : std::make_shared<PluginPaletteModel>(PluginServices::manager());
    automation_ = std::make_unique<PluginAutomationModel>(
        pluginPalette_->manager(), automationStore ? *automationStore : PluginAutomationStore::shared());
    snapshotLease_ = std::move(snapshotLease);
    readOnlySnapshot_ = snapshotLease_ != nullptr;
    databaseInfo_ = std::make_unique<DatabaseInfoModel>();
    query_ = std::make_unique<QueryModel>();
    transfer_ = std::make_unique<TransferModel>();
    countReader_ = std::make_unique<DatabaseReader>();
    selectionReader_ = std::make_unique<DatabaseReader>();
    // The workspace groups each reversal it registers itself; QUndoStack never merges commands
    // that do not ask to be merged.
}

Workspace::~Workspace() = default;

// MARK: - Published state

#define ORVIK_SETTER(Name, field, Type, signal)                                                      \
    void Workspace::Name(Type value) {                                                               \
        if (assign(field, value))                                                                    \
            Q_EMIT signal();                                                                         \
    }

ORVIK_SETTER(setCleanupShown, cleanupShown_, bool, cleanupShownChanged)
ORVIK_SETTER(setReconcileShown, reconcileShown_, bool, reconcileShownChanged)
ORVIK_SETTER(setPluginHistoryShown, pluginHistoryShown_, bool, pluginHistoryShownChanged)
ORVIK_SETTER(setAutomationShown, automationShown_, bool, automationShownChanged)
ORVIK_SETTER(setPluginPaletteShown, pluginPaletteShown_, bool, pluginPaletteShownChanged)
ORVIK_SETTER(setCellPreviewShown, cellPreviewShown_, bool, cellPreviewShownChanged)
ORVIK_SETTER(setWhatChangedShown, whatChangedShown_, bool, whatChangedShownChanged)
ORVIK_SETTER(setSnapshotsShown, snapshotsShown_, bool, snapshotsShownChanged)
ORVIK_SETTER(setDatabaseInfoShown, databaseInfoShown_, bool, databaseInfoShownChanged)
ORVIK_SETTER(setImportShown, importShown_, bool, importShownChanged)
ORVIK_SETTER(setCreateTableShown, createTableShown_, bool, createTableShownChanged)
ORVIK_SETTER(setCountStatus, countStatus_, const QString&, countStatusChanged)
ORVIK_SETTER(setSelectionBusy, selectionBusy_, bool, selectionBusyChanged)
ORVIK_SETTER(setReadOnlyHint, readOnlyHint_, bool, readOnlyHintChanged)
ORVIK_SETTER(setWriting, writing_, bool, writingChanged)
ORVIK_SETTER(setMode, mode_, WindowMode, modeChanged)
ORVIK_SETTER(setBusy, busy_, bool, busyChanged)
ORVIK_SETTER(setSearch, search_, const QString&, searchTextChanged)
ORVIK_SETTER(setRequest, request_, const BrowseRequest&, requestChanged)

#undef ORVIK_SETTER

void Workspace::setDraft(std::optional<Draft> value) {
    if (assign(draft_, value))
        Q_EMIT draftChanged();
}

void Workspace::setUnlocked(bool value) {
    if (assign(unlocked_, value))
        Q_EMIT unlockedChanged();
    updatePluginWritePolicy();
}

void Workspace::setError(std::optional<QString> value) {
    if (assign(error_, value))
        Q_EMIT errorChanged();
}

void Workspace::setUrl(std::optional<QString> value) {
    if (assign(url_, value))
        Q_EMIT urlChanged();
}

void Workspace::setObjects(QList<DatabaseObject> value) {
    if (assign(objects_, value))
        Q_EMIT objectsChanged();
}

void Workspace::setSelected(std::optional<QString> value) {
    if (assign(selected_, value))
        Q_EMIT selectedChanged();
}

void Workspace::setSchema(std::optional<TableSchema> value) {
    if (assign(schema_, value))
        Q_EMIT schemaChanged();
}

void Workspace::setSession(std::shared_ptr<DatabaseSession> value) {
    if (session_ == value)
        return;
    session_ = std::move(value);
    Q_EMIT sessionChanged();
}

void Workspace::requestSearchFocus() {
    ++searchFocusRequest_;
    Q_EMIT searchFocusRequestChanged();
}

void Workspace::bumpRevision() {
    ++revision_;
    Q_EMIT revisionChanged();
    if (onChange)
        onChange();
}

bool Workspace::requiresReopen() const { return liveDatabase_->requiresReopen(); }

QFuture<void> Workspace::closed() const {
    if (closeTask_.token())
        return closeTask_.finished();
    QFutureInterface<void> done;
    done.reportStarted();
    done.reportFinished();
    return done.future();
}

// MARK: - Opening

// What opening another file and closing the window both stop first: the panels that point at the
// file, any refresh, the live monitor, and the database session.
void Workspace::stopFileWork() {
    pluginPalette_->close();
    setPluginPaletteShown(false);
    cellPreview_->close();
    setCellPreviewShown(false);
    ++refreshGeneration_;
    refreshTask_.cancel();
    liveDatabase_->stop();
    whatChanged_->cancel();
    whatChanged_->setSource(std::nullopt);
    whatChanged_->setComparison(std::nullopt);
    setWhatChangedShown(false);
    snapshots_->close();
    setSnapshotsShown(false);
    closeDatabaseSession();
}

void Workspace::open(const QString& path, std::function<void(const std::exception_ptr&)> onFailure) {
    stopFileWork();
    task_.cancel();
    reader_->cancellation()->cancel();
    const std::uint64_t openGeneration = ++generation_;
    task_ = openTask(CancellationToken(), openGeneration, path, std::move(onFailure));
}

GuiTask Workspace::openTask(CancellationToken token, std::uint64_t openGeneration, QString path,
                            std::function<void(const std::exception_ptr&)> onFailure) {
    auto report = [&](const std::exception_ptr& error) {
        if (generation_ != openGeneration || token.isCancelled())
            return;
        if (onFailure)
            onFailure(error);
        else
            show(error);
    };
    auto monitor = std::make_shared<DatabaseMonitor>(path);
    QList<DatabaseObject> opened;
    std::uint64_t baseline = 0;
    try {
        // The first sample fixes the identity of the file that is watched for replacement.
        if (!readOnlySnapshot_)
            co_await on(this, monitor->sample(token));
        opened = co_await on(this, reader_->open(path));
        // Opening a WAL database can create its "-wal" and "-shm" companions; a second sample takes
        // them into the state the window starts from, so they do not read as an outside change.
        if (!readOnlySnapshot_)
            baseline = (co_await on(this, monitor->sample(token))).revision;
    } catch (...) {
        report(std::current_exception());
        co_return;
    }
    if (generation_ != openGeneration)
        co_return;
    setUrl(path);
    setObjects(opened);

    auto session = std::make_shared<DatabaseSession>(path);
    try {
        co_await on(this, session->pluginDatabase()->prepare(token));
    } catch (...) {
        report(std::current_exception());
        closeSessionTask(CancellationToken(), session);
        co_return;
    }
    if (generation_ != openGeneration || token.isCancelled()) {
        closeSessionTask(CancellationToken(), session);
        co_return;
    }
    setSession(session);
    query_->workspace = this;
    transfer_->workspace = this;
    RecentDocuments::note(path);
    select(objects_.isEmpty() ? std::nullopt : std::optional<QString>(objects_.first().name));

    if (!readOnlySnapshot_) {
        automation_->open(session->pluginDatabase(), path);
        QPointer<Workspace> weak(this);
        liveDatabase_->start(
            monitor,
            [weak] {
                if (weak)
                    weak->fileChanged();
            },
            [weak] {
                if (weak)
                    weak->fileReplaced();
            });
        liveDatabase_->setAcknowledged(baseline);
    }
}

GuiTask Workspace::closeSessionTask(CancellationToken, std::shared_ptr<DatabaseSession> session) {
    try {
        co_await on(this, session->close());
    } catch (...) {
        // Closing a session never fails in a way the window could act on.
    }
}

void Workspace::select(const std::optional<QString>& name) {
    if (name == selected_ && schema_)
        return;
    setDraft(std::nullopt);
    setSelected(name);
    setRequest(BrowseRequest());
    setSearch(QString());
    reload();
}

// MARK: - File monitor callbacks

void Workspace::fileChanged() { automation_->receive(PluginAutomationTrigger::changed, QString(), std::nullopt); }

void Workspace::fileReplaced() {
    cellPreview_->close();
    setCellPreviewShown(false);
    pluginPalette_->close();
    setPluginPaletteShown(false);
    automation_->close();
    setAutomationShown(false);
    if (session_)
        session_->pluginDatabase()->revoke();
    setUnlocked(false);
    setDraft(std::nullopt);
    undo_.clear();
    writer_->cancellation()->cancel();
    query_->cancel();
    transfer_->task.cancel();
    transfer_->worker().cancellation()->cancel();
    stopQueryTask(CancellationToken());
}

GuiTask Workspace::stopQueryTask(CancellationToken) {
    co_await on(this, writer_->lock());
    query_->cancel();
    query_->raiseGeneration();
    co_await on(this, query_->executor()->close());
}

// MARK: - Closing

void Workspace::close() {
    guidedChanges_->close();
    setCleanupShown(false);
    setReconcileShown(false);
    std::shared_ptr<PluginDatabase> pluginDatabase = session_ ? session_->pluginDatabase() : nullptr;
    GuiTask transferTask = transfer_->task;
    stopFileWork();
    readOnlyHintTask_.cancel();
    selectionTask_.cancel();
    selectionReader_->cancellation()->cancel();
    cancel();
    ++generation_;
    transfer_->task.cancel();
    transfer_->worker().cancellation()->cancel();
    countTask_.cancel();
    countReader_->cancellation()->cancel();
    std::shared_ptr<SnapshotLease> lease = std::move(snapshotLease_);
    snapshotLease_.reset();
    closeTask_ = closeTask(CancellationToken(), std::move(pluginDatabase), std::move(transferTask), std::move(lease));
}

GuiTask Workspace::closeTask(CancellationToken, std::shared_ptr<PluginDatabase> pluginDatabase, GuiTask transferTask,
                             std::shared_ptr<SnapshotLease> lease) {
    if (guidedChanges_->task.isRunning())
        co_await whenDone(this, guidedChanges_->task.finished());
    if (transferTask.isRunning())
        co_await whenDone(this, transferTask.finished());
    query_->cancel();
    query_->raiseGeneration();
    co_await whenDone(this, query_->executor()->close());
    co_await whenDone(this, writer_->lock());
    co_await whenDone(this, reader_->close());
    co_await whenDone(this, countReader_->close());
    co_await whenDone(this, selectionReader_->close());
    if (pluginDatabase)
        co_await whenDone(this, pluginDatabase->waitUntilIdle());
    lease.reset(); // the snapshot may be deleted from here on
}

void Workspace::closeDatabaseSession() {
    automation_->close();
    setAutomationShown(false);
    setDatabaseInfoShown(false);
    databaseInfo_->cancel();
    if (!session_)
        return;
    session_->pluginDatabase()->revoke();
    session_->cancellation()->cancel();
    closeSessionTask(CancellationToken(), session_);
    setSession(nullptr);
}

// Stops the running reload or search delay and every page load, interrupts the browsing reader
// and moves the generation on, so nothing started before publishes.
void Workspace::stopBrowseWork() {
    task_.cancel();
    for (const GuiTask& load : std::as_const(loadTasks_))
        load.cancel();
    loadTasks_.clear();
    reader_->cancellation()->cancel();
    ++generation_;
}

void Workspace::cancel() {
    selectionTask_.cancel();
    selectionReader_->cancellation()->cancel();
    stopBrowseWork();
    loading_.clear();
    setBusy(false);
}

bool Workspace::blocksUpdateClosure() const {
    return writing_ || draft_.has_value() || query_->busy() || transfer_->busy() || guidedChanges_->busy() ||
           pluginPalette_->blocksUpdateClosure() || automation_->jobModel().busy();
}

// MARK: - Refreshing

void Workspace::refresh() {
    if (requiresReopen()) {
        reopenChangedDatabase();
        return;
    }
    const std::uint64_t token = ++refreshGeneration_;
    refreshTask_.cancel();
    const std::uint64_t acknowledge = liveDatabase_->observation() ? liveDatabase_->observation()->revision : 0;
    reader_->cancellation()->cancel();
    refreshTask_ = refreshTask(CancellationToken(), token, generation_, selected_, acknowledge);
}

GuiTask Workspace::refreshTask(CancellationToken token, std::uint64_t refreshToken, std::uint64_t browseGeneration,
                               std::optional<QString> noted, std::uint64_t acknowledge) {
    auto current = [&] {
        return !token.isCancelled() && refreshGeneration_ == refreshToken && generation_ == browseGeneration;
    };
    try {
        const QList<DatabaseObject> fresh = co_await on(this, reader_->objects());
        if (!current() || selected_ != noted)
            co_return;
        setObjects(fresh);
        auto named = [&](const std::optional<QString>& name) {
            return std::find_if(objects_.cbegin(), objects_.cend(),
                                [&](const DatabaseObject& object) { return name && object.name == *name; });
        };
        if (named(selected_) == objects_.cend())
            setSelected(objects_.isEmpty() ? std::nullopt : std::optional<QString>(objects_.first().name));
        const auto object = named(selected_);
        if (object == objects_.cend()) {
            reload();
            liveDatabase_->setAcknowledged(acknowledge);
            co_return;
        }
        const TableSchema fresher = co_await on(this, reader_->schema(*object));
        if (!current())
            co_return;
        QSet<QString> columns;
        for (const DatabaseColumn& column : fresher.columns)
            columns.insert(column.name);
        BrowseRequest pruned = request_;
        pruned.filters.removeIf([&](const TableFilter& filter) { return !columns.contains(filter.column); });
        if (pruned.sort && !columns.contains(pruned.sort->column))
            pruned.sort.reset();
        setRequest(pruned);
        reload();
        liveDatabase_->setAcknowledged(acknowledge);
    } catch (...) {
        if (refreshGeneration_ == refreshToken && !token.isCancelled())
            show(std::current_exception());
    }
}

void Workspace::reopenChangedDatabase() {
    if (!url_ || writing_ || transfer_->busy())
        return;
    const std::uint64_t token = ++refreshGeneration_;
    refreshTask_.cancel();
    cancel();
    query_->cancel();
    stopCount();
    setUnlocked(false);
    setDraft(std::nullopt);
    undo_.clear();
    refreshTask_ = reopenTask(CancellationToken(), token, *url_);
}

GuiTask Workspace::reopenTask(CancellationToken token, std::uint64_t refreshToken, QString path) {
    co_await whenDone(this, writer_->lock());
    query_->cancel();
    query_->raiseGeneration();
    co_await whenDone(this, query_->executor()->close());
    co_await whenDone(this, reader_->close());
    co_await whenDone(this, countReader_->close());
    co_await whenDone(this, selectionReader_->close());
    if (token.isCancelled() || refreshGeneration_ != refreshToken)
        co_return;
    setObjects({});
    setSelected(std::nullopt);
    setSchema(std::nullopt);
    rows_.clear();
    rowCount_ = 0;
    forgetIdentities();
    setUrl(std::nullopt);
    open(path);
}

} // namespace orvik
