#include "Orvik/Snapshots/SnapshotOperationModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Published.h"

#include <QCoreApplication>
#include <QPointer>

#include <utility>

namespace orvik {

SnapshotOperationModel::SnapshotOperationModel(std::shared_ptr<SnapshotService> service, QObject* parent)
    : WindowFeature(parent), service_(std::move(service)) {}

SnapshotOperationModel::~SnapshotOperationModel() {
    generation_.advance();
    // The store stops the running capture at its next step.
    task_.cancel();
}

// MARK: Published state

void SnapshotOperationModel::setBusy(bool value) { publish(*this, busy_, value, &SnapshotOperationModel::busyChanged); }

void SnapshotOperationModel::setStatus(const QString& value) {
    publish(*this, status_, value, &SnapshotOperationModel::statusChanged);
}

void SnapshotOperationModel::setError(std::optional<QString> value) {
    publish(*this, error_, std::move(value), &SnapshotOperationModel::errorChanged);
}

void SnapshotOperationModel::setProgress(std::optional<double> value) {
    publish(*this, progress_, value, &SnapshotOperationModel::progressChanged);
}

// MARK: Running an operation

std::optional<std::uint64_t> SnapshotOperationModel::begin(const QString& running) {
    // One operation at a time: a second request is dropped, not queued.
    if (busy_)
        return std::nullopt;
    const std::uint64_t ticket = generation_.advance();
    setBusy(true);
    setError(std::nullopt);
    setStatus(running);
    setProgress(std::nullopt);
    return ticket;
}

void SnapshotOperationModel::checkpoint(const CancellationToken& token, std::uint64_t ticket) const {
    if (token.isCancelled() || !generation_.isCurrent(ticket))
        throw Cancelled();
}

void SnapshotOperationModel::conclude(const CancellationToken& token, std::uint64_t ticket,
                                      const std::exception_ptr& failure, const QString& success) {
    if (!generation_.isCurrent(ticket))
        return;
    if (!failure) {
        setStatus(success);
    } else if (token.isCancelled() || isSilentFailure(failure)) {
        setError(std::nullopt);
        setStatus(QStringLiteral("Cancelled"));
    } else {
        setError(failureSentence(failure));
        setStatus(QString());
    }
    setBusy(false);
    setProgress(std::nullopt);
}

void SnapshotOperationModel::abandon() {
    generation_.advance();
    task_.cancel();
    task_ = GuiTask();
    setBusy(false);
}

void SnapshotOperationModel::stop(const QString& status) {
    abandon();
    setProgress(std::nullopt);
    setStatus(status);
}

// MARK: Capture progress

SnapshotService::Progress SnapshotOperationModel::progressReporter(std::uint64_t captureGeneration) {
    // The report is moved through the application object, which outlives every model; the model
    // itself is only touched on the GUI thread, after checking that it still exists.
    return [model = QPointer<SnapshotOperationModel>(this), captureGeneration](const SnapshotProgress& report) {
        postToGui(QCoreApplication::instance(), [model, captureGeneration, report] {
            if (model && model->generation_.isCurrent(captureGeneration) && model->busy_)
                model->setProgress(report.fraction());
        });
    };
}

} // namespace orvik
