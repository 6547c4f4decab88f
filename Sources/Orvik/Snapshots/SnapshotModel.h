#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace orvik {

// Stand-in: holds only what the window needs until the snapshot store is built.
// The model of a window's snapshot sheet: the snapshots of one database file.
class SnapshotModel : public WindowFeature {
    Q_OBJECT
public:
    explicit SnapshotModel(QObject* parent = nullptr);
    ~SnapshotModel() override;

    // Published state
    bool busy() const { return busy_; }
    void setBusy(bool value);
    const QString& status() const { return status_; }
    void setStatus(const QString& value);
    const std::optional<double>& progress() const { return progress_; }
    void setProgress(std::optional<double> value);

    // The database whose snapshots are shown.
    const std::optional<QString>& source() const { return source_; }
    GuiTask task() const { return task_; }
    std::uint64_t generation() const { return generation_.current(); }

    // Remembers `sourcePath` and lists its snapshots on a task; returns at once.
    void load(const QString& sourcePath);
    // Abandons the running task, clears `busy` and forgets the source. Never fails.
    void close() override;
    // What showed the old file goes with it.
    void fileClosed() override { closeAndHide(); }

Q_SIGNALS:
    void busyChanged();
    void statusChanged();
    void progressChanged();

private:
    GuiTask loadTask(CancellationToken token, std::uint64_t loadGeneration);

    bool busy_ = false;
    QString status_;
    std::optional<double> progress_;
    std::optional<QString> source_;
    GuiTask task_;
    GenerationGuard generation_;
};

} // namespace orvik
