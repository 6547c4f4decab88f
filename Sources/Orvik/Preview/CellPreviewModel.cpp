/*
 * Fetches the value of one cell, from a table or a query result, and lets plugin previewers render
 * it. `load` and `loadQuery` first call `close`, then start `loadTask`, which publishes through
 * the setters; `load` also starts `watchPlugins`, which keeps the list of previewers current.
 * `runPreviewer` hands the loaded value to a plugin, and `runTask` publishes the output. These
 * tasks are coroutines that resume later, so after waiting they compare the generation number they
 * were started with and drop an overtaken result: `generation_` covers the loaded value,
 * `pluginGeneration_` a plugin run.
 */
#include "Orvik/Preview/CellPreviewModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "Orvik/Kit/Clipboard.h"

#include <QPromise>

#include <exception>
#include <utility>

namespace orvik {

namespace {

QFuture<void> finishedFuture() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

// The plugin manager's generation numbers as a stream that keeps only the newest unread number:
// the current one at once, then each number `changed` carries. It ends when `token` is cancelled.
class PluginChanges {
public:
    PluginChanges(PluginManager& plugins, QObject* context, const CancellationToken& token)
        : state_(std::make_shared<State>()) {
        // Both callbacks hold the shared State instead of `this`, so they depend on nothing that
        // goes away with the stream.
        connection_ = QObject::connect(&plugins, &PluginManager::changed, context,
                                       [state = state_](std::int64_t number) {
                                           state->unread = number;
                                           state->wake();
                                       });
        // Read after connecting: a change that comes in between replaces it with the newer number.
        if (!state_->unread)
            state_->unread = plugins.generation();
        cancelled_ = token.onCancel([state = state_] {
            state->ended = true;
            state->wake();
        });
    }
    ~PluginChanges() {
        // The callbacks go first, so nothing new arrives; then a waiter still open is finished,
        // since a QPromise destroyed unfinished would leave its future cancelled.
        QObject::disconnect(connection_);
        cancelled_ = {};
        state_->wake();
    }
    PluginChanges(const PluginChanges&) = delete;
    PluginChanges& operator=(const PluginChanges&) = delete;

    // Whether `take()` answers without waiting.
    bool ready() const { return state_->ended || state_->unread.has_value(); }
    // Finishes once a number is unread or the stream has ended.
    QFuture<void> next() {
        if (ready())
            return finishedFuture();
        // There is room for one waiter: calling `next` again before this future finishes would
        // replace its promise.
        state_->waiter = std::make_unique<QPromise<void>>();
        state_->waiter->start();
        return state_->waiter->future();
    }
    // The newest unread number; none when the stream has ended (or nothing is unread yet).
    std::optional<std::int64_t> take() {
        // The end outranks an unread number, so after a cancellation nothing more is handed out.
        if (state_->ended)
            return std::nullopt;
        return std::exchange(state_->unread, std::nullopt);
    }

private:
    struct State {
        // One slot, not a queue: if 4, 5 and 6 arrive while the reader is busy, `take` returns 6
        // once and then nothing.
        std::optional<std::int64_t> unread;
        bool ended = false;
        std::unique_ptr<QPromise<void>> waiter;

        void wake() {
            // The waiter is moved out before it is finished, so code that resumes from it can call
            // `next` and set up a new one without this one in the way.
            if (auto done = std::move(waiter))
                done->finish();
        }
    };

    std::shared_ptr<State> state_;
    QMetaObject::Connection connection_;
    CancellationToken::Registration cancelled_;
};

} // namespace

CellPreviewModel::CellPreviewModel(std::shared_ptr<PluginManager> plugins, QObject* parent)
    : WindowFeature(parent), plugins_(std::move(plugins)) {}

CellPreviewModel::~CellPreviewModel() {
    observation_.cancel();
    pluginTask_.cancel();
    task_.cancel();
    // A running fetch stops at once instead of holding the destruction of the service.
    service_->cancellation()->cancel();
}

// MARK: Published state

void CellPreviewModel::setTitle(const QString& value) {
    if (title_ == value)
        return;
    title_ = value;
    Q_EMIT titleChanged();
}

void CellPreviewModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void CellPreviewModel::setPreview(std::optional<CellPreview> value) {
    if (preview_ == value)
        return;
    preview_ = std::move(value);
    Q_EMIT previewChanged();
}

void CellPreviewModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void CellPreviewModel::setPreviewers(QList<InstalledPreviewer> value) {
    if (previewers_ == value)
        return;
    previewers_ = std::move(value);
    Q_EMIT previewersChanged();
}

void CellPreviewModel::setPluginOutput(std::optional<PluginOutput> value) {
    if (pluginOutput_ == value)
        return;
    pluginOutput_ = std::move(value);
    Q_EMIT pluginOutputChanged();
}

void CellPreviewModel::setPluginError(std::optional<QString> value) {
    if (pluginError_ == value)
        return;
    pluginError_ = std::move(value);
    Q_EMIT pluginErrorChanged();
}

void CellPreviewModel::setPluginBusy(bool value) {
    if (pluginBusy_ == value)
        return;
    pluginBusy_ = value;
    Q_EMIT pluginBusyChanged();
}

void CellPreviewModel::setPluginCanCopy(bool value) {
    if (pluginCanCopy_ == value)
        return;
    pluginCanCopy_ = value;
    Q_EMIT pluginCanCopyChanged();
}

// MARK: Derived state

bool CellPreviewModel::canPreviewWithPlugin() const {
    if (!preview_)
        return false;
    const CellPreview& shown = *preview_;
    // Plugins get whole values only. With 4096 of 5000 bytes loaded the answer is no; a complete
    // value of exactly `byteLimit` bytes still passes this check.
    if (shown.bytes.size() < shown.totalBytes || shown.bytes.size() > PluginPreviewInput::byteLimit)
        return false;
    return shown.storageType == u"blob" || (shown.storageType == u"text" && shown.text.has_value());
}

QList<InstalledPreviewer> CellPreviewModel::matchingPreviewers() const {
    const QString type = preview_ ? preview_->storageType : QString();
    QList<InstalledPreviewer> matching;
    for (const InstalledPreviewer& installed : previewers_) {
        // The comparison is case-sensitive: a previewer that lists "BLOB" is not offered for
        // "blob".
        if (installed.previewer.storageTypes.contains(type, Qt::CaseSensitive))
            matching.append(installed);
    }
    return matching;
}

// MARK: Loading

void CellPreviewModel::close() {
    observation_.cancel();
    observation_ = {};
    invalidatePlugin();
    setPreviewers({});
    // Advanced before the cancel, so a load that resumes anyway finds itself overtaken. The title
    // and `source_` are kept until the next load sets them.
    generation_.advance();
    task_.cancel();
    task_ = {};
    service_->cancellation()->cancel();
    setPreview(std::nullopt);
    setError(std::nullopt);
    setBusy(false);
}

void CellPreviewModel::load(const QString& databasePath, const TableSchema& schema, const DatabaseRow& row,
                            const QString& column) {
    close();
    // Read after `close`, which advances the number; a value taken earlier would make the new
    // tasks discard their own results.
    const std::uint64_t loadGeneration = generation_.current();
    observation_ = watchPlugins(CancellationToken(), loadGeneration);
    source_ = databasePath;
    setTitle(isolatedName(schema.object.name) + u'.' + isolatedName(column));
    // Raised before the task starts, so that the task's own `setBusy(false)` comes last.
    setBusy(true);
    CancellationToken token;
    task_ = loadTask(token, service_->fetch(databasePath, schema, row, column, token), loadGeneration);
}

void CellPreviewModel::loadQuery(QueryExecutor& executor, std::int64_t row, int column, const QString& title,
                                 const std::optional<QString>& source) {
    // No plugin watch is started here. `close` has emptied the previewers and nothing in this path
    // refills them, so `matchingPreviewers` returns none for a query result.
    close();
    const std::uint64_t loadGeneration = generation_.current();
    setTitle(title);
    source_ = source;
    setBusy(true);
    CancellationToken token;
    task_ = loadTask(token, executor.preview(row, column, token), loadGeneration);
}

GuiTask CellPreviewModel::loadTask(CancellationToken token, QFuture<CellPreview> pending,
                                    std::uint64_t loadGeneration) {
    std::optional<CellPreview> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await on(this, std::move(pending));
    } catch (...) {
        failure = std::current_exception();
    }
    // Every cancellation of a load comes with a new generation: superseded work never publishes.
    // A failure of the current load is shown whatever it is, an interrupt included: the fetch's
    // own deadline stops it as an interrupt, and the sheet must say why it stays empty.
    if (token.isCancelled() || !generation_.isCurrent(loadGeneration))
        co_return;
    if (loaded)
        setPreview(std::move(loaded));
    else
        setError(failureSentence(failure));
    setBusy(false);
}

// MARK: Plugins

void CellPreviewModel::invalidatePlugin() {
    // A separate number from `generation_`, so a plugin change drops the output without disturbing
    // the loaded value. Busy is lowered below because an overtaken `runTask` no longer does it.
    pluginGeneration_.advance();
    pluginTask_.cancel();
    pluginTask_ = {};
    setPluginOutput(std::nullopt);
    outputPlugin_.reset();
    setPluginError(std::nullopt);
    setPluginCanCopy(false);
    setPluginBusy(false);
}

GuiTask CellPreviewModel::watchPlugins(CancellationToken token, std::uint64_t loadGeneration) {
    PluginChanges changes(*plugins_, this, token);
    std::optional<std::int64_t> last;
    for (;;) {
        // The first round does not wait, as the stream starts with the current number. A change
        // that arrives during the listing below makes the stream ready, so the loop goes straight
        // on.
        if (!changes.ready())
            co_await on(this, changes.next());
        const std::optional<std::int64_t> number = changes.take();
        if (!number || token.isCancelled() || !generation_.isCurrent(loadGeneration))
            co_return;
        // A shown output, error or running previewer belongs to the plugin set it came from.
        if (!last || *number != *last)
            invalidatePlugin();
        // Starting at 3, a repeated 3 only lists the previewers again; a 4 also clears the output.
        last = number;
        try {
            QList<InstalledPreviewer> listed = co_await on(this, plugins_->cellPreviewers());
            if (token.isCancelled() || !generation_.isCurrent(loadGeneration))
                co_return;
            setPreviewers(std::move(listed));
        } catch (...) {
            if (token.isCancelled() || !generation_.isCurrent(loadGeneration))
                co_return;
            // The previewers keep their last list; the next change lists them again.
            const std::exception_ptr failure = std::current_exception();
            if (!isSilentFailure(failure))
                setPluginError(failureSentence(failure));
        }
    }
}

void CellPreviewModel::runPreviewer(const InstalledPreviewer& previewer) {
    if (!canPreviewWithPlugin() || !preview_ || !previewer.previewer.storageTypes.contains(preview_->storageType))
        return;
    // `canPreviewWithPlugin` has ruled out a text value without its text, so the empty fallback is
    // not reached.
    const PluginPreviewInput input = preview_->storageType == u"blob"
                                         ? PluginPreviewInput::fromBytes(preview_->bytes)
                                         : PluginPreviewInput::fromText(preview_->text.value_or(QString()),
                                                                        QStringLiteral("text"));
    // Ends an earlier run and advances the number, which is therefore read only afterwards.
    invalidatePlugin();
    const std::uint64_t runGeneration = pluginGeneration_.current();
    setPluginBusy(true);
    pluginTask_ = runTask(CancellationToken(), previewer, input, runGeneration);
}

GuiTask CellPreviewModel::runTask(CancellationToken token, InstalledPreviewer previewer, PluginPreviewInput input,
                                  std::uint64_t runGeneration) {
    std::optional<PluginOutput> output;
    std::exception_ptr failure;
    try {
        output = co_await on(this, plugins_->preview(previewer.pluginID, previewer.previewer.id, input, token));
    } catch (...) {
        failure = std::current_exception();
    }
    if (output) {
        // A copy policy that cannot be read allows nothing.
        bool mayCopy = false;
        try {
            // Asked before the output is published, so the copy permission is known by then.
            mayCopy = co_await on(this, plugins_->mayCopy(previewer.pluginID));
        } catch (...) {
            mayCopy = false;
        }
        // Two waits have passed since the start, and the run may have been overtaken during
        // either.
        if (token.isCancelled() || !pluginGeneration_.isCurrent(runGeneration))
            co_return;
        setPluginOutput(std::move(output));
        outputPlugin_ = previewer.pluginID;
        setPluginCanCopy(mayCopy);
        setPluginBusy(false);
        co_return;
    }
    if (!token.isCancelled() && pluginGeneration_.isCurrent(runGeneration) && !isSilentFailure(failure))
        setPluginError(failureSentence(failure));
    // Lowered after a silent failure too, but not by an overtaken run: the flag then belongs to
    // whatever replaced it.
    if (pluginGeneration_.isCurrent(runGeneration))
        setPluginBusy(false);
}

void CellPreviewModel::copyPluginOutput() {
    if (!pluginOutput_ || !outputPlugin_)
        return;
    // The permission is asked again now: a plugin that lost it since its output arrived copies nothing.
    copyWhenAllowed(CancellationToken(), this, plugins_->mayCopy(*outputPlugin_), pluginOutput_->text,
                    [this, runGeneration = pluginGeneration_.current()] {
                        // False once `invalidatePlugin` has run in the meantime, so a late
                        // permission does not count for an output that is gone.
                        return pluginGeneration_.isCurrent(runGeneration);
                    });
}

} // namespace orvik
