#include "Orvik/Snapshots/SnapshotModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"

#include <QCoreApplication>
#include <QPointer>

#include <utility>

namespace orvik {

namespace {

const QString cancelledText = QStringLiteral("Cancelled");

} // namespace

SnapshotModel::SnapshotModel(std::shared_ptr<SnapshotService> service, QObject* parent)
    : WindowFeature(parent), service_(std::move(service)) {}

SnapshotModel::~SnapshotModel() {
    generation_.advance();
    task_.cancel();
}

// MARK: Published state

void SnapshotModel::setSnapshots(QList<Snapshot> value) {
    if (snapshots_ == value)
        return;
    snapshots_ = std::move(value);
    Q_EMIT snapshotsChanged();
}

void SnapshotModel::setEstimate(std::optional<SnapshotEstimate> value) {
    if (estimate_ == value)
        return;
    estimate_ = value;
    Q_EMIT estimateChanged();
}

void SnapshotModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void SnapshotModel::setStatus(const QString& value) {
    if (status_ == value)
        return;
    status_ = value;
    Q_EMIT statusChanged();
}

void SnapshotModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void SnapshotModel::setProgress(std::optional<double> value) {
    if (progress_ == value)
        return;
    progress_ = value;
    Q_EMIT progressChanged();
}

void SnapshotModel::setSelected(std::optional<QUuid> value) {
    if (selected_ == value)
        return;
    selected_ = value;
    Q_EMIT selectedChanged();
}

std::optional<Snapshot> SnapshotModel::selection() const {
    if (!selected_)
        return std::nullopt;
    for (const Snapshot& snapshot : snapshots_) {
        if (snapshot.id == *selected_)
            return snapshot;
    }
    return std::nullopt;
}

// MARK: Running an operation

std::optional<std::uint64_t> SnapshotModel::begin(const QString& runningText) {
    // One operation at a time: a second request is dropped, not queued.
    if (busy_)
        return std::nullopt;
    const std::uint64_t operationGeneration = generation_.advance();
    setBusy(true);
    setError(std::nullopt);
    setStatus(runningText);
    setProgress(std::nullopt);
    return operationGeneration;
}

void SnapshotModel::checkpoint(const CancellationToken& token, std::uint64_t operationGeneration) const {
    if (token.isCancelled() || !generation_.isCurrent(operationGeneration))
        throw Cancelled();
}

void SnapshotModel::succeed(std::uint64_t operationGeneration, const QString& successText) {
    if (!generation_.isCurrent(operationGeneration))
        return;
    setStatus(successText);
    setBusy(false);
    setProgress(std::nullopt);
}

void SnapshotModel::fail(const CancellationToken& token, std::uint64_t operationGeneration,
                         const std::exception_ptr& failure) {
    if (!generation_.isCurrent(operationGeneration))
        return;
    if (token.isCancelled() || isSilentFailure(failure)) {
        setError(std::nullopt);
        setStatus(cancelledText);
    } else {
        setError(failureSentence(failure));
        setStatus(QString());
    }
    setBusy(false);
    setProgress(std::nullopt);
}

// MARK: Operations

void SnapshotModel::load(const QString& sourcePath) {
    close();
    source_ = sourcePath;
    setSnapshots({});
    setEstimate(std::nullopt);
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Loading snapshots…"));
    if (!operationGeneration)
        return;
    task_ = loadTask(CancellationToken(), *operationGeneration, sourcePath);
}

GuiTask SnapshotModel::loadTask(CancellationToken token, std::uint64_t operationGeneration, QString source) {
    try {
        QList<Snapshot> listed = co_await on(this, service_->history(source, token));
        checkpoint(token, operationGeneration);
        setSnapshots(std::move(listed));
        // A failing estimate leaves the list that was read, and no estimate.
        const SnapshotEstimate estimated = co_await on(this, service_->estimate(source, token));
        checkpoint(token, operationGeneration);
        setEstimate(estimated);
    } catch (...) {
        fail(token, operationGeneration, std::current_exception());
        co_return;
    }
    succeed(operationGeneration, QString());
}

void SnapshotModel::create(const QString& label) {
    if (!source_)
        return;
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Creating snapshot…"));
    if (!operationGeneration)
        return;
    task_ = createTask(CancellationToken(), *operationGeneration, *source_, label);
}

GuiTask SnapshotModel::createTask(CancellationToken token, std::uint64_t operationGeneration, QString source,
                                  QString label) {
    try {
        const Snapshot created = co_await on(
            this, service_->create(source, label, progressReporter(operationGeneration), {}, token));
        checkpoint(token, operationGeneration);
        QList<Snapshot> listed = snapshots_;
        listed.prepend(created);
        setSnapshots(std::move(listed));
        setSelected(created.id);
    } catch (...) {
        fail(token, operationGeneration, std::current_exception());
        co_return;
    }
    succeed(operationGeneration, QStringLiteral("Snapshot created"));
}

void SnapshotModel::rename(const QString& label) {
    const std::optional<Snapshot> snapshot = selection();
    if (!snapshot)
        return;
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Renaming…"));
    if (!operationGeneration)
        return;
    task_ = renameTask(CancellationToken(), *operationGeneration, *snapshot, label);
}

GuiTask SnapshotModel::renameTask(CancellationToken token, std::uint64_t operationGeneration, Snapshot snapshot,
                                  QString label) {
    try {
        const Snapshot renamed = co_await on(this, service_->rename(snapshot, label, token));
        checkpoint(token, operationGeneration);
        QList<Snapshot> listed = snapshots_;
        for (Snapshot& entry : listed) {
            if (entry.id == renamed.id)
                entry = renamed;
        }
        setSnapshots(std::move(listed));
    } catch (...) {
        fail(token, operationGeneration, std::current_exception());
        co_return;
    }
    succeed(operationGeneration, QString());
}

void SnapshotModel::deleteSelected() {
    const std::optional<Snapshot> snapshot = selection();
    if (!snapshot)
        return;
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Deleting…"));
    if (!operationGeneration)
        return;
    task_ = deleteTask(CancellationToken(), *operationGeneration, *snapshot);
}

GuiTask SnapshotModel::deleteTask(CancellationToken token, std::uint64_t operationGeneration, Snapshot snapshot) {
    try {
        co_await on(this, service_->deleteSnapshot(snapshot, token));
        checkpoint(token, operationGeneration);
        QList<Snapshot> listed = snapshots_;
        listed.removeIf([&snapshot](const Snapshot& entry) { return entry.id == snapshot.id; });
        setSnapshots(std::move(listed));
        setSelected(std::nullopt);
    } catch (...) {
        fail(token, operationGeneration, std::current_exception());
        co_return;
    }
    succeed(operationGeneration, QString());
}

void SnapshotModel::open(LeaseHandler handler) {
    const std::optional<Snapshot> snapshot = selection();
    if (!snapshot)
        return;
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Opening…"));
    if (!operationGeneration)
        return;
    task_ = openTask(CancellationToken(), *operationGeneration, *snapshot, std::move(handler));
}

GuiTask SnapshotModel::openTask(CancellationToken token, std::uint64_t operationGeneration, Snapshot snapshot,
                                LeaseHandler handler) {
    try {
        std::shared_ptr<SnapshotLease> lease = co_await on(this, service_->open(snapshot, token));
        checkpoint(token, operationGeneration);
        if (handler)
            handler(std::move(lease));
    } catch (...) {
        fail(token, operationGeneration, std::current_exception());
        co_return;
    }
    succeed(operationGeneration, QString());
}

void SnapshotModel::cancel() {
    generation_.advance();
    task_.cancel();
    task_ = GuiTask();
    setBusy(false);
    setProgress(std::nullopt);
    setStatus(cancelledText);
}

void SnapshotModel::close() {
    generation_.advance();
    task_.cancel();
    task_ = GuiTask();
    setBusy(false);
    source_.reset();
}

// MARK: Capture progress

SnapshotService::Progress SnapshotModel::progressReporter(std::uint64_t captureGeneration) {
    // The report is moved through the application object, which outlives every model; the model
    // itself is only touched on the GUI thread, after checking that it still exists.
    return [model = QPointer<SnapshotModel>(this), captureGeneration](const SnapshotProgress& report) {
        postToGui(QCoreApplication::instance(), [model, captureGeneration, report] {
            if (model)
                model->applyProgress(captureGeneration, report);
        });
    };
}

void SnapshotModel::applyProgress(std::uint64_t captureGeneration, const SnapshotProgress& report) {
    if (!generation_.isCurrent(captureGeneration) || !busy_)
        return;
    setProgress(report.fraction());
}

} // namespace orvik
