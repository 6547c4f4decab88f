#include "Orvik/Plugins/Palette/PaletteModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvik {

namespace {

const QString selectionRead = QStringLiteral("selection.read");
const QString databaseWrite = QStringLiteral("database.write");
const QString fileReadSelected = QStringLiteral("file.readSelected");
const QString fileWriteSelected = QStringLiteral("file.writeSelected");
const QString clipboardRead = QStringLiteral("clipboard.read");

template <class T>
bool assign(T& field, T value) {
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}

} // namespace

// Where the log callback of a run, called on the manager's thread, hands events to the model. The
// model lets go of it when it is destroyed, under the lock, so an event is posted to a living
// model or answered as cancelled.
struct PluginPaletteModel::LogInbox {
    std::mutex lock;
    PluginPaletteModel* model = nullptr;
};

PluginPaletteModel::PluginPaletteModel(std::shared_ptr<PluginManager> manager, QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)), jobModel_(manager_, SnapshotService::sharedPointer()),
      appUpgrade_(manager_, SnapshotService::sharedPointer()),
      workspaceModel_(manager_, SnapshotService::sharedPointer()), inspector_(manager_), exportModel_(manager_),
      importModel_(manager_, SnapshotService::sharedPointer()), inbox_(std::make_shared<LogInbox>()) {
    inbox_->model = this;
    connect(&exportModel_, &WindowFeature::shownChanged, this, &PluginPaletteModel::sheetsChanged);
    connect(&importModel_, &WindowFeature::shownChanged, this, &PluginPaletteModel::sheetsChanged);
    connect(&workspaceModel_, &WindowFeature::shownChanged, this, &PluginPaletteModel::sheetsChanged);
    // New events are announced at once, then at most once per interval while more arrive.
    logPublisher_.setSingleShot(true);
    logPublisher_.setInterval(logPublishInterval);
    connect(&logPublisher_, &QTimer::timeout, this, [this] {
        if (!logsPending_)
            return;
        logsPending_ = false;
        Q_EMIT logsChanged();
        logPublisher_.start();
    });
}

PluginPaletteModel::~PluginPaletteModel() {
    const std::lock_guard guard(inbox_->lock);
    inbox_->model = nullptr;
}

// MARK: Published state

void PluginPaletteModel::setShown(bool& field, bool value) {
    if (assign(field, value))
        Q_EMIT sheetsChanged();
}

void PluginPaletteModel::setJobShown(bool value) { setShown(jobShown_, value); }
void PluginPaletteModel::setAppUpgradeShown(bool value) { setShown(appUpgradeShown_, value); }

void PluginPaletteModel::openAppUpgrade() {
    if (!database_)
        return;
    appUpgrade_.open(database_);
    setAppUpgradeShown(true);
}
void PluginPaletteModel::setInspectorShown(bool value) { setShown(inspectorShown_, value); }

void PluginPaletteModel::setBusy(bool value) {
    if (assign(busy_, value))
        Q_EMIT busyChanged();
}

void PluginPaletteModel::setError(std::optional<QString> value) {
    if (assign(error_, std::move(value)))
        Q_EMIT errorChanged();
}

void PluginPaletteModel::clearGrant() {
    const bool held = fileGrant_ || clipboardGrant_ || grantPlugin_ || grantRevision_;
    fileGrant_.reset();
    clipboardGrant_.reset();
    grantPlugin_.reset();
    grantRevision_.reset();
    if (held)
        Q_EMIT grantChanged();
}

void PluginPaletteModel::clearOutput() {
    const bool shown = output_ || canCopy_ || canSave_ || outputPlugin_;
    output_.reset();
    canCopy_ = false;
    canSave_ = false;
    outputPlugin_.reset();
    if (shown)
        Q_EMIT outputChanged();
}

bool PluginPaletteModel::blocksUpdateClosure() const {
    return busy_ || importModel_.busy() || jobModel_.busy() || appUpgrade_.busy() || workspaceModel_.blocksUpdate();
}

void PluginPaletteModel::clearAttemptedWrites() {
    attemptedWrite_ = false;
    appUpgrade_.setAttemptedWrite(false);
    jobModel_.setAttemptedWrite(false);
    workspaceModel_.jobModel().setAttemptedWrite(false);
    workspaceModel_.recordModel().review().setAttemptedWrite(false);
    // The import's too: kept, it would mark every later use of the palette as a write.
    importModel_.setAttemptedWrite(false);
}

// MARK: The task wrapper

std::optional<std::uint64_t> PluginPaletteModel::beginTask() {
    if (busy_)
        return std::nullopt;
    const std::uint64_t ticket = generation_.advance();
    if (!logs_.isEmpty()) {
        logs_.clear();
        Q_EMIT logsChanged();
    }
    setBusy(true);
    setError(std::nullopt);
    return ticket;
}

bool PluginPaletteModel::stillCurrent(std::uint64_t ticket, const CancellationToken& token) const {
    return generation_.isCurrent(ticket) && !token.isCancelled();
}

void PluginPaletteModel::endTask(std::uint64_t ticket, const CancellationToken& token,
                                 const std::exception_ptr& failure) {
    if (failure && stillCurrent(ticket, token) && !isSilentFailure(failure))
        setError(failureSentence(failure));
    if (generation_.isCurrent(ticket))
        setBusy(false);
}

// `on`'s awaiter, whose result ends the task on a failure or once the task is no longer current.
template <class T>
class PluginPaletteModel::Step : public FutureAwaiter<T> {
public:
    using Result = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    Step(PluginPaletteModel& model, std::uint64_t ticket, const CancellationToken& token, QFuture<T> future)
        : FutureAwaiter<T>(&model, std::move(future)), model_(model), ticket_(ticket), token_(token) {}

    // A result that comes too late is handed to `dropped` before the task ends.
    Step ifDropped(std::function<void(const Result&)> dropped) && {
        dropped_ = std::move(dropped);
        return std::move(*this);
    }

    Result await_resume() {
        Result result{};
        try {
            if constexpr (std::is_void_v<T>) {
                FutureAwaiter<T>::await_resume();
                result = true;
            } else {
                result = FutureAwaiter<T>::await_resume();
            }
        } catch (...) {
            model_.endTask(ticket_, token_, std::current_exception());
            return {};
        }
        if (model_.stillCurrent(ticket_, token_))
            return result;
        if (dropped_)
            dropped_(result);
        model_.endTask(ticket_, token_, {});
        return {};
    }

private:
    PluginPaletteModel& model_;
    std::uint64_t ticket_;
    const CancellationToken& token_;
    std::function<void(const Result&)> dropped_;
};

template <class T>
PluginPaletteModel::Step<T> PluginPaletteModel::step(std::uint64_t ticket, const CancellationToken& token,
                                                     QFuture<T> future) {
    return Step<T>(*this, ticket, token, std::move(future));
}

// MARK: Opening and closing

void PluginPaletteModel::open(const std::optional<SQLiteValue>& selection,
                              const std::shared_ptr<PluginDatabase>& database,
                              const std::optional<PluginCellSelection>& cell,
                              const std::optional<PluginQueryResult>& grid, const std::optional<QString>& importTable) {
    close();
    database_ = database;
    importTable_ = importTable;
    clearAttemptedWrites();
    // A cell identity exists only for a text cell.
    context_ = selection && selection->kind() == SQLiteValue::Kind::Text
                   ? PluginContext::withSelection(selection->textValue(), cell)
                   : PluginContext();
    context_.grid = grid;
    context_.table = importTable;
    context_.value = selection ? PluginSQLValue::capture(*selection) : std::nullopt;
    Q_EMIT modeChanged();
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = listTask(CancellationToken(), *ticket, Listing::command);
}

void PluginPaletteModel::openTableActions(const QString& table, const std::shared_ptr<PluginDatabase>& database) {
    close();
    tableName_ = table;
    importTable_ = table;
    database_ = database;
    clearAttemptedWrites();
    Q_EMIT modeChanged();
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = listTask(CancellationToken(), *ticket, Listing::tableActions);
}

void PluginPaletteModel::openDatabaseActions(const std::shared_ptr<PluginDatabase>& database) {
    close();
    databaseActionMode_ = true;
    database_ = database;
    clearAttemptedWrites();
    Q_EMIT modeChanged();
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = listTask(CancellationToken(), *ticket, Listing::databaseActions);
}

void PluginPaletteModel::close() {
    permissionRevision_.reset();
    // The manager keeps a saveable output until it is told to let go.
    if (outputPlugin_ && output_ && output_->publicationID)
        (void)manager_->discardCommandOutput(*outputPlugin_, *output_->publicationID);
    jobModel_.close();
    setJobShown(false);
    jobs_.clear();
    appUpgrade_.close();
    setAppUpgradeShown(false);
    workspaceModel_.close();
    setWorkspaceShown(false);
    exportModel_.close();
    setExportShown(false);
    exporters_.clear();
    finishImport();
    setImportShown(false);
    importers_.clear();
    importTable_.reset();
    databaseActionMode_ = false;
    databaseActions_.clear();
    tableName_.reset();
    tableActions_.clear();
    inspector_.close();
    setInspectorShown(false);
    inspectors_.clear();
    cancel();
    clearOutput();
    setError(std::nullopt);
    context_ = PluginContext();
    database_.reset();
    Q_EMIT listsChanged();
    Q_EMIT modeChanged();
}

void PluginPaletteModel::cancel() {
    clearGrant();
    dismissInstall();
    if (canSave_) {
        canSave_ = false;
        Q_EMIT outputChanged();
    }
    if (!logs_.isEmpty()) {
        logs_.clear();
        Q_EMIT logsChanged();
    }
    generation_.advance();
    task_.cancel();
    task_ = {};
    setBusy(false);
}

// MARK: Listing

FutureTask<PluginPaletteModel::Lists> PluginPaletteModel::offerings(CancellationToken token, Listing listing) {
    Lists lists;
    if (listing == Listing::command) {
        lists.jobs = co_await on(this, manager_->jobs(token));
        lists.inspectors = co_await on(this, manager_->inspectors(token));
    }
    if (listing != Listing::databaseActions)
        lists.tableActions = co_await on(this, manager_->tableActions(token));
    lists.databaseActions = co_await on(this, manager_->databaseActions(token));
    if (listing != Listing::databaseActions) {
        lists.importers = co_await on(this, manager_->importers(token));
        lists.exporters = co_await on(this, manager_->exporters(token));
    }
    co_return lists;
}

void PluginPaletteModel::publish(Lists lists, Listing listing) {
    plugins_ = std::move(lists.plugins);
    if (listing == Listing::command) {
        inspectors_ = std::move(lists.inspectors);
        jobs_ = std::move(lists.jobs);
    }
    if (listing != Listing::databaseActions)
        tableActions_ = std::move(lists.tableActions);
    databaseActions_ = std::move(lists.databaseActions);
    if (listing != Listing::databaseActions) {
        importers_ = std::move(lists.importers);
        exporters_ = std::move(lists.exporters);
    }
    Q_EMIT listsChanged();
}

FutureTask<PluginPaletteModel::Lists> PluginPaletteModel::listed(CancellationToken token, Listing listing) {
    QList<InstalledPlugin> plugins = co_await on(this, manager_->discover(token));
    Lists lists = co_await on(this, offerings(token, listing).future());
    lists.plugins = std::move(plugins);
    co_return lists;
}

GuiTask PluginPaletteModel::listTask(CancellationToken token, std::uint64_t ticket, Listing listing) {
    std::optional<Lists> lists = co_await step(ticket, token, listed(token, listing).future());
    if (!lists)
        co_return;
    const std::optional<std::int64_t> revision = co_await step(ticket, token, manager_->contextRevision());
    if (!revision)
        co_return;
    permissionRevision_ = *revision;
    publish(std::move(*lists), listing);
    endTask(ticket, token, {});
}

// MARK: Running

void PluginPaletteModel::run(const InstalledPlugin& plugin, const PluginCommand& command, bool writeApproved) {
    clearOutput();
    PluginContext input = plugin.permissions.contains(selectionRead) ? context_ : PluginContext();
    if (grantPlugin_ && *grantPlugin_ == plugin.id) {
        input.file = fileGrant_ ? std::optional<QJsonObject>(fileGrant_->toJsonObject()) : std::nullopt;
        input.clipboard = clipboardGrant_;
        input.permissionRevision = grantRevision_;
    } else {
        input.file.reset();
        input.clipboard.reset();
        input.permissionRevision.reset();
    }
    // The next run consumes the grant, whichever plugin it runs.
    clearGrant();
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = runTask(CancellationToken(), *ticket, plugin, command, std::move(input), writeApproved);
}

GuiTask PluginPaletteModel::runTask(CancellationToken token, std::uint64_t ticket, InstalledPlugin plugin,
                                    PluginCommand command, PluginContext input, bool writeApproved) {
    if (plugin.permissions.contains(databaseWrite) && writeApproved)
        attemptedWrite_ = true;
    // Events come on the manager's thread; each waits until the model has taken or refused it.
    PluginManager::CommandLog log = [inbox = inbox_, ticket](const PluginJobEvent& event) -> QFuture<void> {
        auto answer = std::make_shared<QPromise<void>>();
        answer->start();
        QFuture<void> answered = answer->future();
        const std::lock_guard guard(inbox->lock);
        if (!inbox->model) {
            answer->setException(std::make_exception_ptr(Cancelled()));
            answer->finish();
            return answered;
        }
        // A model destroyed before the event is delivered drops it; the promise then ends cancelled.
        QMetaObject::invokeMethod(
            inbox->model,
            [model = inbox->model, event, ticket, answer] { model->receiveLog(event, ticket, *answer); },
            Qt::QueuedConnection);
        return answered;
    };
    std::optional<PluginOutput> output = co_await step(
        ticket, token,
        manager_->run(plugin.id, command.id, std::move(input), database_, writeApproved, std::move(log), token));
    if (!output)
        co_return;
    const std::optional<bool> mayCopy = co_await step(ticket, token, manager_->mayCopy(plugin.id));
    if (!mayCopy)
        co_return;
    output_ = std::move(output);
    canCopy_ = *mayCopy;
    outputPlugin_ = plugin.id;
    canSave_ = plugin.permissions.contains(fileWriteSelected);
    Q_EMIT outputChanged();
    endTask(ticket, token, {});
}

void PluginPaletteModel::receiveLog(const PluginJobEvent& event, std::uint64_t ticket, QPromise<void>& answer) {
    if (!generation_.isCurrent(ticket) || !busy_ || task_.isCancelled()) {
        answer.setException(std::make_exception_ptr(Cancelled()));
        answer.finish();
        return;
    }
    if (logs_.size() < logLimit) {
        logs_.append(event);
        if (logPublisher_.isActive()) {
            logsPending_ = true;
        } else {
            Q_EMIT logsChanged();
            logPublisher_.start();
        }
    }
    answer.finish();
}

void PluginPaletteModel::runTableAction(const InstalledPlugin& plugin, const PluginCommand& action) {
    if (!tableName_)
        return;
    if (action.mode == u"write" && database_) {
        // The job panel prepares, reviews and commits the change.
        PluginJob job{action.id, action.title, QStringLiteral("write"), true, std::nullopt};
        jobModel_.open(InstalledJob{plugin.id, plugin.name, std::move(job)}, database_, std::nullopt);
        jobModel_.setActionContext(PluginJobActionContext{action.id, tableName_});
        setJobShown(true);
        return;
    }
    clearOutput();
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = actionTask(CancellationToken(), *ticket, plugin.id, action.id, tableName_);
}

void PluginPaletteModel::runDatabaseAction(const InstalledPlugin& plugin, const PluginCommand& action) {
    if (!databaseActionMode_)
        return;
    if (action.mode == u"write" && database_) {
        PluginJob job{action.id, action.title, QStringLiteral("write"), true, std::nullopt};
        jobModel_.open(InstalledJob{plugin.id, plugin.name, std::move(job)}, database_, std::nullopt);
        jobModel_.setActionContext(PluginJobActionContext{action.id, std::nullopt});
        setJobShown(true);
        return;
    }
    clearOutput();
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = actionTask(CancellationToken(), *ticket, plugin.id, action.id, std::nullopt);
}

GuiTask PluginPaletteModel::actionTask(CancellationToken token, std::uint64_t ticket, QString plugin, QString action,
                                       std::optional<QString> table) {
    std::optional<PluginOutput> output =
        co_await step(ticket, token,
                      table ? manager_->runTableAction(plugin, action, *table, database_, token)
                            : manager_->runDatabaseAction(plugin, action, database_, token));
    if (!output)
        co_return;
    const std::optional<bool> mayCopy = co_await step(ticket, token, manager_->mayCopy(plugin));
    if (!mayCopy)
        co_return;
    // An action's output is never saved.
    output_ = std::move(output);
    canCopy_ = *mayCopy;
    outputPlugin_ = plugin;
    Q_EMIT outputChanged();
    endTask(ticket, token, {});
}

void PluginPaletteModel::openWorkspaces() {
    if (!database_ || busy_)
        return;
    workspaceModel_.open(database_);
    setWorkspaceShown(true);
}

void PluginPaletteModel::attachFile(const QString& path, const InstalledPlugin& plugin) {
    if (!plugin.permissions.contains(fileReadSelected))
        return;
    clearGrant();
    const std::optional<std::int64_t> revision = permissionRevision_;
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = attachTask(CancellationToken(), *ticket, path, plugin.id, revision);
}

GuiTask PluginPaletteModel::attachTask(CancellationToken token, std::uint64_t ticket, QString path, QString plugin,
                                       std::optional<std::int64_t> revision) {
    // Off the GUI thread: the GUI never waits on file input.
    std::optional<PluginFileInput> file = co_await step(
        ticket, token, QtConcurrent::run([path, token] { return PluginFileInput::read(path, token); }));
    if (!file)
        co_return;
    fileGrant_ = std::move(file);
    grantPlugin_ = plugin;
    grantRevision_ = revision;
    Q_EMIT grantChanged();
    endTask(ticket, token, {});
}

void PluginPaletteModel::shareClipboard(const std::optional<QString>& text, const InstalledPlugin& plugin) {
    if (busy_ || !plugin.permissions.contains(clipboardRead))
        return;
    clearGrant();
    if (!text || text->toUtf8().size() > clipboardByteLimit) {
        setError(QStringLiteral("Clipboard must contain at most 64 KiB of text."));
        return;
    }
    clipboardGrant_ = *text;
    grantPlugin_ = plugin.id;
    grantRevision_ = permissionRevision_;
    Q_EMIT grantChanged();
}

void PluginPaletteModel::copyOutput() {
    if (!output_ || !outputPlugin_ || !canCopy_)
        return;
    copyTask(CancellationToken(), *outputPlugin_, output_->text, generation_.current());
}

GuiTask PluginPaletteModel::copyTask(CancellationToken token, QString plugin, QString text, std::uint64_t noted) {
    Q_UNUSED(token);
    // Asked again now: a plugin that lost the permission meanwhile copies nothing.
    bool allowed = false;
    try {
        allowed = co_await on(this, manager_->mayCopy(plugin));
    } catch (...) {
        co_return;
    }
    if (!allowed || !generation_.isCurrent(noted))
        co_return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void PluginPaletteModel::saveOutput(const QString& destination) {
    if (!outputPlugin_ || !output_ || !output_->publicationID || !canSave_)
        return;
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = saveTask(CancellationToken(), *ticket, *outputPlugin_, *output_->publicationID, destination);
}

GuiTask PluginPaletteModel::saveTask(CancellationToken token, std::uint64_t ticket, QString plugin, QUuid outputID,
                                     QString destination) {
    if (co_await step(ticket, token, manager_->saveCommandOutput(plugin, outputID, destination, token)))
        endTask(ticket, token, {});
}

// MARK: Installing and enabling

void PluginPaletteModel::reviewInstall(const QString& folder) {
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = reviewTask(CancellationToken(), *ticket, folder);
}

GuiTask PluginPaletteModel::reviewTask(CancellationToken token, std::uint64_t ticket, QString folder) {
    std::optional<PluginInstallReview> review =
        co_await step(ticket, token, manager_->reviewInstallation(folder))
            .ifDropped([this](const std::optional<PluginInstallReview>& late) {
                // Nobody will show this review: the manager need not keep its package.
                (void)manager_->discardInstallation(late->id);
            });
    if (!review)
        co_return;
    installReview_ = std::move(review);
    Q_EMIT installReviewChanged();
    endTask(ticket, token, {});
}

void PluginPaletteModel::install() {
    if (!installReview_)
        return;
    clearGrant();
    const QUuid review = installReview_->id;
    installReview_.reset();
    Q_EMIT installReviewChanged();
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = installTask(CancellationToken(), *ticket, review);
}

GuiTask PluginPaletteModel::installTask(CancellationToken token, std::uint64_t ticket, QUuid review) {
    std::optional<QList<InstalledPlugin>> plugins =
        co_await step(ticket, token, manager_->install(review, true, token));
    if (!plugins)
        co_return;
    // A new package is installed disabled: it offers nothing until it is enabled.
    plugins_ = std::move(*plugins);
    Q_EMIT listsChanged();
    const std::optional<std::int64_t> revision = co_await step(ticket, token, manager_->contextRevision());
    if (!revision)
        co_return;
    permissionRevision_ = *revision;
    endTask(ticket, token, {});
}

void PluginPaletteModel::dismissInstall() {
    if (!installReview_)
        return;
    (void)manager_->discardInstallation(installReview_->id);
    installReview_.reset();
    Q_EMIT installReviewChanged();
}

void PluginPaletteModel::enable(const InstalledPlugin& plugin, bool enabled) {
    clearGrant();
    clearOutput();
    if (const std::optional<std::uint64_t> ticket = beginTask())
        task_ = enableTask(CancellationToken(), *ticket, plugin.id, enabled);
}

GuiTask PluginPaletteModel::enableTask(CancellationToken token, std::uint64_t ticket, QString plugin, bool enabled) {
    std::exception_ptr failure;
    Lists lists;
    std::int64_t revision = 0;
    try {
        lists.plugins = co_await on(this, manager_->setEnabled(plugin, enabled, enabled, token));
        Lists offered = co_await on(this, offerings(token).future());
        offered.plugins = std::move(lists.plugins);
        lists = std::move(offered);
        if (!stillCurrent(ticket, token))
            throw Cancelled();
        revision = co_await on(this, manager_->contextRevision());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The palette shows what the manager now holds before it reports the failure.
        try {
            QList<InstalledPlugin> plugins = co_await on(this, manager_->installed());
            lists = co_await on(this, offerings(token).future());
            lists.plugins = std::move(plugins);
            if (!stillCurrent(ticket, token))
                throw Cancelled();
            revision = co_await on(this, manager_->contextRevision());
        } catch (...) {
            endTask(ticket, token, std::current_exception());
            co_return;
        }
    }
    if (!stillCurrent(ticket, token))
        co_return endTask(ticket, token, {});
    // All lists, whatever the mode: an enabled plugin may offer any of them.
    permissionRevision_ = revision;
    publish(std::move(lists), Listing::command);
    endTask(ticket, token, failure);
}

void PluginPaletteModel::openImporter(const QString& plugin, const QString& importer) {
    if (!importTable_ || !database_)
        return;
    std::optional<QString> nativeFormat;
    for (const PluginImporter& listed : importers_.value(plugin)) {
        if (listed.id == importer) {
            nativeFormat = listed.nativeFormat;
            break;
        }
    }
    importModel_.open(plugin, importer, *importTable_, database_, nativeFormat);
    setImportShown(true);
}

void PluginPaletteModel::openExporter(const QString& plugin, const QString& exporter) {
    if (!importTable_ || !database_)
        return;
    std::optional<QString> nativeFormat;
    for (const PluginExporter& listed : exporters_.value(plugin)) {
        if (listed.id == exporter) {
            nativeFormat = listed.nativeFormat;
            break;
        }
    }
    exportModel_.open(plugin, exporter, *importTable_, database_, nativeFormat);
    setExportShown(true);
}

void PluginPaletteModel::finishImport() {
    // Only ever set here: an import that committed keeps the window's reload due.
    if (importModel_.attemptedWrite())
        attemptedWrite_ = true;
    importModel_.close();
}

} // namespace orvik
