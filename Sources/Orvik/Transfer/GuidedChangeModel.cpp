#include "Orvik/Transfer/GuidedChangeModel.h"

namespace orvik {

GuidedChangeModel::GuidedChangeModel(QObject* parent) : WindowFeature(parent) {}

GuidedChangeModel::~GuidedChangeModel() {
    task.cancel();
}

void GuidedChangeModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void GuidedChangeModel::accessChanged(WriteAccess access) { policy_->update(access == WriteAccess::writable); }

void GuidedChangeModel::close() {
    const std::uint64_t closeGeneration = generation_.advance();
    task.cancel();
    worker_.cancellation()->cancel();
    policy_->update(false);
    // Held by nobody: the window's own close waits for `task` itself.
    settleTask(CancellationToken(), task.finished(), closeGeneration);
}

GuiTask GuidedChangeModel::settleTask(CancellationToken token, QFuture<void> stopped, std::uint64_t closeGeneration) {
    Q_UNUSED(token);
    co_await whenDone(this, std::move(stopped));
    if (generation_.isCurrent(closeGeneration))
        setBusy(false);
}

} // namespace orvik
