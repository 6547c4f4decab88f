#include "Orvik/Snapshots/SnapshotModel.h"

#include <utility>

namespace orvik {

SnapshotModel::SnapshotModel(QObject* parent) : WindowFeature(parent) {}

SnapshotModel::~SnapshotModel() {
    task_.cancel();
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

void SnapshotModel::setProgress(std::optional<double> value) {
    if (progress_ == value)
        return;
    progress_ = value;
    Q_EMIT progressChanged();
}

void SnapshotModel::load(const QString& sourcePath) {
    task_.cancel();
    const std::uint64_t loadGeneration = generation_.advance();
    source_ = sourcePath;
    setBusy(true);
    task_ = loadTask(CancellationToken(), loadGeneration);
}

GuiTask SnapshotModel::loadTask(CancellationToken token, std::uint64_t loadGeneration) {
    // The listing and the capture estimate join this task with the snapshot store.
    setStatus(QStringLiteral("Loading snapshots…"));
    if (!token.isCancelled() && generation_.isCurrent(loadGeneration))
        setBusy(false);
    co_return;
}

void SnapshotModel::close() {
    generation_.advance();
    task_.cancel();
    task_ = GuiTask();
    setBusy(false);
    source_.reset();
}

} // namespace orvik
