#include "Orvik/Snapshots/WhatChangedModel.h"

#include <utility>

namespace orvik {

WhatChangedModel::WhatChangedModel(QObject* parent) : WindowFeature(parent) {}

WhatChangedModel::~WhatChangedModel() {
    task_.cancel();
}

void WhatChangedModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void WhatChangedModel::setStatus(const QString& value) {
    if (status_ == value)
        return;
    status_ = value;
    Q_EMIT statusChanged();
}

void WhatChangedModel::setProgress(std::optional<double> value) {
    if (progress_ == value)
        return;
    progress_ = value;
    Q_EMIT progressChanged();
}

void WhatChangedModel::setComparison(std::optional<PreparedSnapshotComparison> value) {
    if (comparison_ == value)
        return;
    comparison_ = std::move(value);
    Q_EMIT comparisonChanged();
}

void WhatChangedModel::load(const QString& sourcePath) {
    task_.cancel();
    const std::uint64_t loadGeneration = generation_.advance();
    source_ = sourcePath;
    setBusy(true);
    task_ = loadTask(CancellationToken(), loadGeneration);
}

GuiTask WhatChangedModel::loadTask(CancellationToken token, std::uint64_t loadGeneration) {
    // The baseline selection and the capture estimate join this task with the snapshot store.
    setStatus(QStringLiteral("Loading baseline…"));
    if (!token.isCancelled() && generation_.isCurrent(loadGeneration))
        setBusy(false);
    co_return;
}

void WhatChangedModel::cancel() {
    generation_.advance();
    task_.cancel();
    task_ = GuiTask();
    setBusy(false);
    setProgress(std::nullopt);
    setStatus(QStringLiteral("Cancelled. Refresh to check for captures that finished."));
}

void WhatChangedModel::close() {
    cancel();
    setSource(std::nullopt);
    setComparison(std::nullopt);
}

} // namespace orvik
