#include "Orvik/Transfer/TransferModel.h"

namespace orvik {

TransferModel::TransferModel(QObject* parent) : QObject(parent) {}

TransferModel::~TransferModel() {
    task.cancel();
}

void TransferModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

} // namespace orvik
