#include "Orvik/Transfer/TransferModel.h"

namespace orvik {

TransferModel::TransferModel(QObject* parent) : WindowFeature(parent) {}

TransferModel::~TransferModel() {
    task.cancel();
}

void TransferModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void TransferModel::close() {
    task.cancel();
    worker_.cancellation()->cancel();
}

} // namespace orvik
