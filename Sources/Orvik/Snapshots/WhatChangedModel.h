#pragma once

#include "Orvik/Snapshots/SnapshotOperationModel.h"
#include "OrvikCore/Foundation/GuiTask.h"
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
// operation runs on a task of its own over the snapshot store, one at a time (a request made
// while one runs is dropped).
class WhatChangedModel : public SnapshotOperationModel {
    Q_OBJECT
public:
    explicit WhatChangedModel(std::shared_ptr<SnapshotService> service, QObject* parent = nullptr);
    ~WhatChangedModel() override;

    // Published state
    // The baseline snapshot; absent without a baseline or when its snapshot is missing.
    const std::optional<Snapshot>& baseline() const { return baseline_; }
    // The id the baseline record names.
    const std::optional<QUuid>& baselineID() const { return baselineID_; }
    // The size of one capture of the file and the free space of the store's volume.
    const std::optional<SnapshotEstimate>& estimate() const { return estimate_; }
    // The baseline selection of `source` has been read.
    bool loaded() const { return loaded_; }
    // While present the comparison sheet is shown; the window clears it when the sheet goes.
    const std::optional<PreparedSnapshotComparison>& comparison() const { return comparison_; }
    void setComparison(std::optional<PreparedSnapshotComparison> value);

    // The database the sheet works on; set by load(), cleared by the window.
    const std::optional<QString>& source() const { return source_; }
    void setSource(std::optional<QString> value) { source_ = std::move(value); }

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
    void comparisonChanged();

private:
    using Operation = std::function<QFuture<void>(CancellationToken, std::uint64_t)>;

    void setBaseline(std::optional<Snapshot> value);
    void setBaselineID(std::optional<QUuid> value);
    void setEstimate(std::optional<SnapshotEstimate> value);
    void setLoaded(bool value);

    // The frame of every operation: drops the request while busy, otherwise starts `operation`
    // under a new generation with `running` as its status and `success` once it returns.
    void perform(const QString& running, const QString& success, const Operation& operation);
    GuiTask performTask(CancellationToken token, QFuture<void> pending, QString success, std::uint64_t ticket);

    FutureTask<void> loadOperation(CancellationToken token, std::uint64_t ticket, QString source);
    FutureTask<void> captureOperation(CancellationToken token, std::uint64_t ticket, QString source,
                                      std::optional<QUuid> replacing);
    FutureTask<void> compareOperation(CancellationToken token, std::uint64_t ticket, QString source,
                                      QUuid expected);
    FutureTask<void> clearOperation(CancellationToken token, std::uint64_t ticket, QString source, QUuid expected);

    std::optional<Snapshot> baseline_;
    std::optional<QUuid> baselineID_;
    std::optional<SnapshotEstimate> estimate_;
    bool loaded_ = false;
    std::optional<PreparedSnapshotComparison> comparison_;
    std::optional<QString> source_;
};

} // namespace orvik
