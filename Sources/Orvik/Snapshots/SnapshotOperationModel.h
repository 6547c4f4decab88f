#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

namespace orvik {

// What the models of the Snapshots and the What Changed? sheets share: the snapshot store they
// work over and the one operation that runs at a time, with its status, its error and the
// progress of a capture. An operation publishes only while its generation is current, so a new
// one, a cancel and a close silence older work.
class SnapshotOperationModel : public WindowFeature {
    Q_OBJECT
public:
    ~SnapshotOperationModel() override;

    SnapshotService& service() const { return *service_; }
    std::shared_ptr<SnapshotService> servicePointer() const { return service_; }

    // Published state
    bool busy() const { return busy_; }
    // What runs, or what last finished.
    const QString& status() const { return status_; }
    // The last failure.
    const std::optional<QString>& error() const { return error_; }
    // Capture progress from 0 to 1; none is indeterminate (before the first report, and while a
    // report's page total is below 1).
    const std::optional<double>& progress() const { return progress_; }

    GuiTask task() const { return task_; }
    std::uint64_t generation() const { return generation_.current(); }

    // The progress function a capture under `captureGeneration` gives the store: callable on any
    // thread, it moves each report to the GUI thread, where it is shown only while that
    // generation is current and an operation runs.
    SnapshotService::Progress progressReporter(std::uint64_t captureGeneration);

    // Calls `changed` in `context` whenever busy, the status, the error or the progress changes.
    template <class F>
    void whenOperationChanges(const QObject* context, F changed) {
        for (auto signal : {&SnapshotOperationModel::busyChanged, &SnapshotOperationModel::statusChanged,
                            &SnapshotOperationModel::errorChanged, &SnapshotOperationModel::progressChanged})
            connect(this, signal, context, changed);
    }

Q_SIGNALS:
    void busyChanged();
    void statusChanged();
    void errorChanged();
    void progressChanged();

protected:
    SnapshotOperationModel(std::shared_ptr<SnapshotService> service, QObject* parent);

    void setBusy(bool value);
    void setStatus(const QString& value);
    void setError(std::optional<QString> value);
    void setProgress(std::optional<double> value);

    // Starts an operation (nothing when one runs): a new generation, `busy`, no error or
    // progress, and `running` as the status.
    std::optional<std::uint64_t> begin(const QString& running);
    // Throws Cancelled when the operation of `ticket` may no longer change the model.
    void checkpoint(const CancellationToken& token, std::uint64_t ticket) const;
    // Ends the operation of `ticket`, while it is current: `success` as the status without a
    // `failure`; "Cancelled" once cancelled or after a silent failure; otherwise the failure's
    // sentence in the error line and no status.
    void conclude(const CancellationToken& token, std::uint64_t ticket, const std::exception_ptr& failure,
                  const QString& success);
    // Abandons the running operation: a new generation, the task cancelled and forgotten, not busy.
    void abandon();
    // Abandons the running operation and says `status`.
    void stop(const QString& status);

    const std::shared_ptr<SnapshotService> service_;
    GuiTask task_;
    GenerationGuard generation_;

private:
    bool busy_ = false;
    QString status_;
    std::optional<QString> error_;
    std::optional<double> progress_;
};

} // namespace orvik
