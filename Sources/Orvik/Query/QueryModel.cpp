#include "Query/QueryModel.h"

namespace orvik {

QueryModel::QueryModel(QObject* parent) : QObject(parent) {}

void QueryModel::setBusy(bool busy) {
    if (busy_ == busy)
        return;
    busy_ = busy;
    Q_EMIT busyChanged();
}

void QueryModel::cancel() {
    ++generation_;
    executor_->cancellation()->cancel();
    setBusy(false);
}

} // namespace orvik
