#include "Orvik/Workspace/Workspace.h"

#include "Orvik/Info/DatabaseInfoFeatures.h"
#include "Orvik/Plugins/Automation/AutomationFeatures.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/History/HistoryFeatures.h"
#include "Orvik/Plugins/Palette/PaletteFeatures.h"
#include "Orvik/Preview/CellPreviewFeatures.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Snapshots/SnapshotFeatures.h"
#include "Orvik/Structure/StructureFeatures.h"
#include "Orvik/Transfer/TransferFeatures.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/WorkspaceAccess.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Document/RecentDocuments.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <utility>

namespace orvik {

namespace {

template <class T>
bool assign(T& field, const T& value) {
    if (field == value)
        return false;
    field = value;
    return true;
}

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

// MARK: - Construction

Workspace::Workspace(WindowServices services, std::shared_ptr<SnapshotLease> snapshotLease, QObject* parent)
    : QObject(parent), services_(std::move(services)),
      database_(std::make_unique<OpenDatabase>(snapshotLease != nullptr)),
      transferAccess_(std::make_unique<WorkspaceTransferAccess>(*this)),
      guidedChangeAccess_(std::make_unique<WorkspaceGuidedChangeAccess>(*this)),
      snapshotAccess_(std::make_unique<WorkspaceSnapshotAccess>(*this)), snapshotLease_(std::move(snapshotLease)),
      readOnlySnapshot_(snapshotLease_ != nullptr) {
    // Every feature of the window, in the order it hears of the file, each made by its folder's
    // registration with its sheet; the sheets the command palette opens over itself follow it.
    guidedChanges_ = &addGuidedChanges(
        features_, services_, *guidedChangeAccess_,
        SheetFlag::of(*this, &Workspace::cleanupShown, &Workspace::setCleanupShown, &Workspace::cleanupShownChanged),
        SheetFlag::of(*this, &Workspace::reconcileShown, &Workspace::setReconcileShown,
                      &Workspace::reconcileShownChanged));
    snapshots_ = &addSnapshots(features_, services_, *snapshotAccess_);
    auto showRecovery = [this](std::shared_ptr<SnapshotLease> lease) { openSnapshot(std::move(lease)); };
    pluginHistory_ = &addPluginHistory(features_, services_, std::move(showRecovery));
    whatChanged_ = &addWhatChanged(features_, services_, *snapshotAccess_);
    cellPreview_ = &addCellPreview(features_, services_);
    auto afterAutomationWrite = [this] {
        // Undo steps were recorded against rows an automation may have changed.
        undo_.clear();
        reload();
    };
    automation_ = &addAutomation(features_, services_, std::move(afterAutomationWrite));
    const PaletteFeatures palette =
        addPalette(features_, services_,
                   SheetFlag::of(*this, &Workspace::pluginPaletteShown, &Workspace::setPluginPaletteShown,
                                 &Workspace::pluginPaletteShownChanged),
                   [this] { finishPluginCommands(); });
    pluginPalette_ = &palette.palette;
    pluginJob_ = &palette.job;
    appUpgrade_ = &palette.appUpgrade;
    pluginWorkspaces_ = &palette.workspaces;
    pluginInspector_ = &palette.inspector;
    pluginExport_ = &palette.pluginExport;
    pluginImport_ = &palette.pluginImport;
    databaseInfo_ = &addDatabaseInfo(features_, *database_);
    query_ = &features_.make<QueryModel>(*database_, services_.plugins);
    transfer_ = &addTransfer(features_, services_, *transferAccess_);
    addCreateTableSheet(features_, *this,
                        SheetFlag::of(*this, &Workspace::createTableShown, &Workspace::setCreateTableShown,
                                      &Workspace::createTableShownChanged));
    // The workspace groups each reversal it registers itself; QUndoStack never merges commands
    // that do not ask to be merged.
    // The SQL of a failing query is the user's own: its sentence keeps it.
    query_->onFailure = [this](const std::exception_ptr& failure) { show(failure, StatementText::shown); };
    query_->onWrote = [this] { refresh(); };
    // A plugin's write, like the window's own, first ends the window's own query result still
    // being read, whose read lock would keep the commit out.
    database_->setBeforePluginWrite([query = QPointer<QueryModel>(query_)] {
        return query ? query->endPendingStatement() : QtFuture::makeReadyFuture();
    });

    WriteGate& writeGate = database_->gate();
    connect(&writeGate, &WriteGate::unlockedChanged, this, &Workspace::unlockedChanged);
    connect(&writeGate, &WriteGate::writingChanged, this, &Workspace::writingChanged);
    connect(&writeGate, &WriteGate::accessChanged, this, &Workspace::accessChanged);
    connect(database_.get(), &OpenDatabase::sessionChanged, this, &Workspace::sessionChanged);
    connect(database_.get(), &OpenDatabase::fileChanged, this, &Workspace::fileChanged);
    connect(database_.get(), &OpenDatabase::fileReplaced, this, &Workspace::fileReplaced);
    connect(database_.get(), &OpenDatabase::pluginWriteCommitted, this, &Workspace::pluginWrote);
}

Workspace::~Workspace() = default;

QObject* Workspace::guidedChangeWindow() const { return guidedChangeAccess_.get(); }

SnapshotWorkspace& Workspace::snapshotWindow() const { return *snapshotAccess_; }

// MARK: - Published state

#define ORVIK_SETTER(Name, field, Type, signal)                                                      \
    void Workspace::Name(Type value) {                                                               \
        if (assign(field, value))                                                                    \
            Q_EMIT signal();                                                                         \
    }

ORVIK_SETTER(setCleanupShown, cleanupShown_, bool, cleanupShownChanged)
// The palette's sheet flag is the window's own, cleared once every feature has heard what happens
// to the file: the palette's going makes the window read the file again (`finishPluginCommands`).
ORVIK_SETTER(setPluginPaletteShown, pluginPaletteShown_, bool, pluginPaletteShownChanged)
ORVIK_SETTER(setReconcileShown, reconcileShown_, bool, reconcileShownChanged)
ORVIK_SETTER(setCreateTableShown, createTableShown_, bool, createTableShownChanged)
ORVIK_SETTER(setCountStatus, countStatus_, const QString&, countStatusChanged)
ORVIK_SETTER(setSelectionBusy, selectionBusy_, bool, selectionBusyChanged)
ORVIK_SETTER(setReadOnlyHint, readOnlyHint_, bool, readOnlyHintChanged)
ORVIK_SETTER(setMode, mode_, WindowMode, modeChanged)
ORVIK_SETTER(setBusy, busy_, bool, busyChanged)
ORVIK_SETTER(setSearch, search_, const QString&, searchTextChanged)
ORVIK_SETTER(setRequest, request_, const BrowseRequest&, requestChanged)

#undef ORVIK_SETTER

void Workspace::setDraft(std::optional<Draft> value) {
    if (assign(draft_, value))
        Q_EMIT draftChanged();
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

bool Workspace::requiresReopen() const { return database_->requiresReopen(); }

// MARK: - Features

void Workspace::registerFeatureForTesting(WindowFeature& feature) { features_.add(feature); }

void Workspace::accessChanged(WriteAccess access) {
    for (WindowFeature* feature : features_.features())
        feature->accessChanged(access);
}

QFuture<void> Workspace::opened() const { return endOf(openTask_); }

QFuture<void> Workspace::closed() const { return endOf(closeTask_); }

// MARK: - Opening

// What opening another file and closing the window both stop first: what the features show of
// the file, any refresh, the live monitor, and the database session.
void Workspace::stopFileWork() {
    for (WindowFeature* feature : features_.features())
        feature->fileClosed();
    setPluginPaletteShown(false);
    pluginWroteMeanwhile_ = false;
    ++refreshGeneration_;
    refreshTask_.cancel();
    database_->stopWatching();
    database_->closeSession();
}

void Workspace::open(const QString& path, std::function<void(const std::exception_ptr&)> onFailure) {
    stopFileWork();
    openTask_.cancel();
    task_.cancel();
    database_->reader().cancellation()->cancel();
    ++generation_;
    // Opening has a generation of its own: choosing a table while the session is prepared moves
    // the browsing generation on, but must not abandon the opening.
    const std::uint64_t openGeneration = ++openGeneration_;
    openTask_ = openTask(CancellationToken(), openGeneration, path, std::move(onFailure));
}

GuiTask Workspace::openTask(CancellationToken token, std::uint64_t openGeneration, QString path,
                            std::function<void(const std::exception_ptr&)> onFailure) {
    auto report = [&](const std::exception_ptr& error) {
        if (openGeneration_ != openGeneration || token.isCancelled())
            return;
        if (onFailure)
            onFailure(error);
        else
            show(error);
    };
    OpenDatabase::OpenedFile opened;
    try {
        opened = co_await on(this, database_->openFile(path, token).future());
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
        session = co_await on(this, database_->prepareSession(token).future());
    } catch (...) {
        report(std::current_exception());
        co_return;
    }
    if (openGeneration_ != openGeneration || token.isCancelled()) {
        database_->discardSession(std::move(session));
        co_return;
    }
    database_->adoptSession(session);
    RecentDocuments::note(path);
    // The user may have chosen a table while the session was prepared.
    if (!selected_)
        select(objects_.isEmpty() ? std::nullopt : std::optional<QString>(objects_.first().name));

    if (!readOnlySnapshot_) {
        automation_->open(session->pluginDatabase(), path);
        // Reading the first page can still change the companion files (the first read of a WAL
        // file left over by a program that ended without closing recovers it): what the window
        // itself did while opening is no change of the file, whenever the monitor samples it.
        OpenDatabase::OwnWrite reading = database_->markOwnWrite();
        database_->startWatching(opened.baseline);
        co_await whenDone(this, task_.finished());
        if (openGeneration_ != openGeneration || token.isCancelled())
            co_return;
        co_await whenDone(this, database_->acknowledgeOwnWrite(std::move(reading)).future());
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

void Workspace::fileChanged() {
    for (WindowFeature* feature : features_.features())
        feature->fileChanged();
}

void Workspace::fileReplaced() {
    // The open database has revoked every access already; the features let go of the file.
    for (WindowFeature* feature : features_.features())
        feature->fileReplaced();
    setPluginPaletteShown(false);
    setDraft(std::nullopt);
    undo_.clear();
}

// Every plugin write the window's session commits, already taken for the window's own: the
// window reads the file again to show it.
void Workspace::pluginWrote() {
    // Undo steps were recorded against rows a plugin may have changed.
    undo_.clear();
    // Reading the file again closes the command palette, whose panels show what the write did.
    if (pluginPaletteShown_) {
        pluginWroteMeanwhile_ = true;
        return;
    }
    // A file replaced meanwhile waits for the user's reopening.
    if (!requiresReopen())
        refresh();
}

// MARK: - Closing

void Workspace::close() {
    std::shared_ptr<PluginDatabase> pluginDatabase = session() ? session()->pluginDatabase() : nullptr;
    for (WindowFeature* feature : features_.features())
        feature->closeAndHide();
    setCleanupShown(false);
    setReconcileShown(false);
    stopFileWork();
    readOnlyHintTask_.cancel();
    selectionTask_.cancel();
    cancel();
    ++generation_;
    ++openGeneration_;
    openTask_.cancel();
    countTask_.cancel();
    database_->interruptReaders();
    QList<QFuture<void>> pendingWork;
    for (WindowFeature* feature : features_.features())
        pendingWork.append(feature->pendingWork());
    std::shared_ptr<SnapshotLease> lease = std::move(snapshotLease_);
    snapshotLease_.reset();
    closeTask_ = closeTask(CancellationToken(), std::move(pluginDatabase), std::move(pendingWork), std::move(lease));
}

GuiTask Workspace::closeTask(CancellationToken, std::shared_ptr<PluginDatabase> pluginDatabase,
                             QList<QFuture<void>> pendingWork, std::shared_ptr<SnapshotLease> lease) {
    for (const QFuture<void>& work : std::as_const(pendingWork))
        co_await whenDone(this, work);
    co_await whenDone(this, query_->closeExecutor());
    co_await whenDone(this, database_->closeConnections().future());
    if (pluginDatabase)
        co_await whenDone(this, pluginDatabase->waitUntilIdle());
    lease.reset(); // the snapshot may be deleted from here on
}

// Stops the running reload or search delay and every page load, interrupts the browsing reader
// and moves the generation on, so nothing started before publishes.
void Workspace::stopBrowseWork() {
    task_.cancel();
    rows_.cache().cancelLoads();
    database_->reader().cancellation()->cancel();
    ++generation_;
}

void Workspace::cancel() {
    selectionTask_.cancel();
    database_->selectionReader().cancellation()->cancel();
    stopBrowseWork();
    setBusy(false);
}

bool Workspace::blocksUpdateClosure() const {
    if (writing() || draft_.has_value())
        return true;
    return std::any_of(features_.features().cbegin(), features_.features().cend(),
                       [](const WindowFeature* feature) { return feature->blocksUpdate(); });
}

// MARK: - Refreshing

void Workspace::refresh() {
    if (requiresReopen()) {
        reopenChangedDatabase();
        return;
    }
    const std::uint64_t token = ++refreshGeneration_;
    refreshTask_.cancel();
    const std::uint64_t acknowledge = database_->live().observation() ? database_->live().observation()->revision : 0;
    database_->reader().cancellation()->cancel();
    refreshTask_ = refreshTask(CancellationToken(), token, generation_, selected_, acknowledge);
}

GuiTask Workspace::refreshTask(CancellationToken token, std::uint64_t refreshToken, std::uint64_t browseGeneration,
                               std::optional<QString> noted, std::uint64_t acknowledge) {
    auto current = [&] {
        return !token.isCancelled() && refreshGeneration_ == refreshToken && generation_ == browseGeneration;
    };
    try {
        const QList<DatabaseObject> fresh = co_await on(this, database_->reader().objects());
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
            database_->live().setAcknowledged(std::max<quint64>(acknowledge, database_->live().acknowledged()));
            co_return;
        }
        const TableSchema fresher = co_await on(this, database_->reader().schema(*object));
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
        database_->live().setAcknowledged(std::max<quint64>(acknowledge, database_->live().acknowledged()));
    } catch (...) {
        if (refreshGeneration_ == refreshToken && !token.isCancelled())
            show(std::current_exception());
    }
}

void Workspace::reopenChangedDatabase() {
    if (!url_ || writing() || transfer_->busy())
        return;
    const std::uint64_t token = ++refreshGeneration_;
    refreshTask_.cancel();
    cancel();
    query_->cancel();
    stopCount();
    database_->dropWriteAccess();
    setDraft(std::nullopt);
    undo_.clear();
    refreshTask_ = reopenTask(CancellationToken(), token, *url_);
}

GuiTask Workspace::reopenTask(CancellationToken token, std::uint64_t refreshToken, QString path) {
    co_await whenDone(this, query_->closeExecutor());
    co_await whenDone(this, database_->closeConnections().future());
    if (token.isCancelled() || refreshGeneration_ != refreshToken)
        co_return;
    setObjects({});
    setSelected(std::nullopt);
    setSchema(std::nullopt);
    rows_.clear();
    setUrl(std::nullopt);
    open(path);
}

} // namespace orvik
