#include "Orvik/Preview/CellPreviewModel.h"

#include "OrvikCore/Document/Failure.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/PluginManager.h"

#include <exception>
#include <utility>

namespace orvik {

CellPreviewModel::CellPreviewModel(std::shared_ptr<PluginManager> plugins, QObject* parent)
    : WindowFeature(parent), plugins_(std::move(plugins)) {}

CellPreviewModel::~CellPreviewModel() {
    task_.cancel();
}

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

void CellPreviewModel::load(const QString& databasePath, const TableSchema& schema, const DatabaseRow& row,
                            const QString& column) {
    Q_UNUSED(row);
    close();
    source_ = databasePath;
    setTitle(schema.object.name + u'.' + column);
}

bool CellPreviewModel::canPreviewWithPlugin() const {
    return false;
}

QList<InstalledPreviewer> CellPreviewModel::matchingPreviewers() const {
    return {};
}

void CellPreviewModel::runPreviewer(const InstalledPreviewer&) {}

void CellPreviewModel::copyPluginOutput() {}

void CellPreviewModel::loadQuery(QueryExecutor& executor, std::int64_t row, int column, const QString& title,
                                 const std::optional<QString>& source) {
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
    if (loaded) {
        if (token.isCancelled() || !generation_.isCurrent(loadGeneration))
            co_return;
        setPreview(std::move(loaded));
        setBusy(false);
        co_return;
    }
    if (!generation_.isCurrent(loadGeneration))
        co_return;
    if (!isSilentFailure(failure))
        setError(failureSentence(failure));
    setBusy(false);
}

void CellPreviewModel::close() {
    task_.cancel();
    generation_.advance();
    service_->cancellation()->cancel();
    setPreview(std::nullopt);
    setError(std::nullopt);
    setBusy(false);
}

} // namespace orvik
