#include "Orvik/Snapshots/ComparisonView.h"

#include "Orvik/Snapshots/ComparisonModel.h"

namespace orvik {

ComparisonView::ComparisonView(QList<Snapshot> snapshots, std::shared_ptr<SnapshotService> service,
                               std::optional<PreparedSnapshotComparison> prepared, QWidget* parent)
    : QDialog(parent), snapshots_(std::move(snapshots)), prepared_(std::move(prepared)),
      model_(std::make_unique<ComparisonModel>(std::move(service))) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(prepared_ ? QStringLiteral("What Changed?") : QStringLiteral("Compare Snapshots"));
    if (!snapshots_.isEmpty())
        model_->setAfter(snapshots_.at(0).id);
    if (snapshots_.size() > 1)
        model_->setBefore(snapshots_.at(1).id);
}

ComparisonView::~ComparisonView() = default;

} // namespace orvik
