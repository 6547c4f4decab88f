#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Snapshots/PreparedSnapshotComparison.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

namespace orvik {

// Stand-in: holds only what the window needs until What-Changed baselines are built.
// The model of a window's What Changed? sheet: the baseline of one database file and the
// comparison prepared against it.
class WhatChangedModel : public WindowFeature {
    Q_OBJECT
public:
    explicit WhatChangedModel(QObject* parent = nullptr);
    ~WhatChangedModel() override;

    // Published state
    bool busy() const { return busy_; }
    void setBusy(bool value);
    const QString& status() const { return status_; }
    void setStatus(const QString& value);
    const std::optional<double>& progress() const { return progress_; }
    void setProgress(std::optional<double> value);
    // While present the comparison sheet is shown; the window clears it when it opens or closes a file.
    const std::optional<PreparedSnapshotComparison>& comparison() const { return comparison_; }
    void setComparison(std::optional<PreparedSnapshotComparison> value);

    // The database the sheet works on; set by load(), cleared by the window.
    const std::optional<QString>& source() const { return source_; }
    void setSource(std::optional<QString> value) { source_ = std::move(value); }
    GuiTask task() const { return task_; }
    std::uint64_t generation() const { return generation_.current(); }

    // Remembers `sourcePath` and reads its baseline on a task; returns at once.
    void load(const QString& sourcePath);
    // Abandons the running task and says so in `status`. Never fails.
    void cancel();
    // Stops and forgets the file and the comparison.
    void close() override;
    // What showed the old file goes with it.
    void fileClosed() override { closeAndHide(); }

Q_SIGNALS:
    void busyChanged();
    void statusChanged();
    void progressChanged();
    void comparisonChanged();

private:
    GuiTask loadTask(CancellationToken token, std::uint64_t loadGeneration);

    bool busy_ = false;
    QString status_;
    std::optional<double> progress_;
    std::optional<PreparedSnapshotComparison> comparison_;
    std::optional<QString> source_;
    GuiTask task_;
    GenerationGuard generation_;
};

} // namespace orvik
