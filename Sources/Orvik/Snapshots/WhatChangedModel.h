#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Snapshots/PreparedSnapshotComparison.h"
#include "OrvikCore/Snapshots/Snapshot.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace orvik {

// The model of a window's What Changed? sheet: the What-Changed baseline of one database file,
// capturing, replacing and clearing it, and comparing the file as it is now with it. Every
// operation runs on a task of its own over the snapshot store; one runs at a time (a request made
// while one runs is dropped), and each publishes only while its generation is current.
class WhatChangedModel : public WindowFeature {
    Q_OBJECT
public:
    explicit WhatChangedModel(std::shared_ptr<SnapshotService> service, QObject* parent = nullptr);
    ~WhatChangedModel() override;

    SnapshotService& service() const { return *service_; }
    std::shared_ptr<SnapshotService> servicePointer() const { return service_; }

    // Published state
    // The baseline snapshot; absent without a baseline or when its snapshot is missing.
    const std::optional<Snapshot>& baseline() const { return baseline_; }
    // The id the baseline record names.
    const std::optional<QUuid>& baselineID() const { return baselineID_; }
    // The size of one capture of the file and the free space of the store's volume.
    const std::optional<SnapshotEstimate>& estimate() const { return estimate_; }
    // The baseline selection of `source` has been read.
    bool loaded() const { return loaded_; }
    bool busy() const { return busy_; }
    const QString& status() const { return status_; }
    const std::optional<QString>& error() const { return error_; }
    // 0 to 1 of the running capture; absent before its first report and while its page total is
    // below 1.
    const std::optional<double>& progress() const { return progress_; }
    // While present the comparison sheet is shown; the window clears it when the sheet goes.
    const std::optional<PreparedSnapshotComparison>& comparison() const { return comparison_; }
    void setComparison(std::optional<PreparedSnapshotComparison> value);

    // The database the sheet works on; set by load(), cleared by the window.
    const std::optional<QString>& source() const { return source_; }
    void setSource(std::optional<QString> value) { source_ = std::move(value); }
    GuiTask task() const { return task_; }
    std::uint64_t generation() const { return generation_.current(); }

    // Forgets everything shown and reads the baseline selection and the capture estimate of
    // `sourcePath` on a task; returns at once.
    void load(const QString& sourcePath);
    // Captures a new baseline, replacing the one shown, if any. Only once loaded.
    void captureBaseline();
    // Captures the file as it is now and prepares its comparison with the baseline shown. Only
    // with a valid baseline.
    void compareCurrent();
    // Clears the baseline shown; its snapshot stays in the history.
    void clearBaseline();
    // Abandons the running operation and says so in `status`. Never fails.
    void cancel();
    // Stops and forgets the file and the comparison.
    void close() override;
    // What showed the old file goes with it.
    void fileClosed() override { closeAndHide(); }

Q_SIGNALS:
    void baselineChanged();
    void baselineIDChanged();
    void estimateChanged();
    void loadedChanged();
    void busyChanged();
    void statusChanged();
    void errorChanged();
    void progressChanged();
    void comparisonChanged();

private:
    using Operation = std::function<QFuture<void>(CancellationToken, std::uint64_t)>;

    void setBaseline(std::optional<Snapshot> value);
    void setBaselineID(std::optional<QUuid> value);
    void setEstimate(std::optional<SnapshotEstimate> value);
    void setLoaded(bool value);
    void setBusy(bool value);
    void setStatus(const QString& value);
    void setError(std::optional<QString> value);
    void setProgress(std::optional<double> value);

    // The frame of every operation: drops the request while busy, otherwise starts `operation`
    // under a new generation with `running` as its status and `success` once it returns.
    void perform(const QString& running, const QString& success, const Operation& operation);
    GuiTask performTask(CancellationToken token, QFuture<void> pending, QString success, std::uint64_t ticket);
    // The progress callback of a capture of generation `ticket`; called on the store's executor.
    SnapshotService::Progress reporter(std::uint64_t ticket);
    // Throws Cancelled once the operation of `ticket` was cancelled or superseded.
    void check(const CancellationToken& token, std::uint64_t ticket) const;

    FutureTask<void> loadOperation(CancellationToken token, std::uint64_t ticket, QString source);
    FutureTask<void> captureOperation(CancellationToken token, std::uint64_t ticket, QString source,
                                      std::optional<QUuid> replacing);
    FutureTask<void> compareOperation(CancellationToken token, std::uint64_t ticket, QString source,
                                      QUuid expected);
    FutureTask<void> clearOperation(CancellationToken token, std::uint64_t ticket, QString source, QUuid expected);

    const std::shared_ptr<SnapshotService> service_;
    std::optional<Snapshot> baseline_;
    std::optional<QUuid> baselineID_;
    std::optional<SnapshotEstimate> estimate_;
    bool loaded_ = false;
    bool busy_ = false;
    QString status_;
    std::optional<QString> error_;
    std::optional<double> progress_;
    std::optional<PreparedSnapshotComparison> comparison_;
    std::optional<QString> source_;
    GuiTask task_;
    GenerationGuard generation_;
};

} // namespace orvik
