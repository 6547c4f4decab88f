/*
 * Holds the setters of the state the import and export models share. An equal value is dropped
 * without a signal; a new one is stored before its signal goes out, so a slot that reads the model
 * sees it.
 */
#include "Orvik/Plugins/Transfer/PluginTransferModel.h"

#include <utility>

namespace orvik {

PluginTransferModel::PluginTransferModel(std::shared_ptr<PluginManager> manager, QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)) {}

void PluginTransferModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void PluginTransferModel::setStatus(const QString& value) {
    if (status_ == value)
        return;
    status_ = value;
    Q_EMIT statusChanged();
}

// No error and an empty message are different values: going from one to the other still signals.
void PluginTransferModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void PluginTransferModel::setTable(const QString& value) {
    if (table_ == value)
        return;
    table_ = value;
    Q_EMIT tableChanged();
}

void PluginTransferModel::setNativeFormat(std::optional<QString> value) {
    if (nativeFormat_ == value)
        return;
    nativeFormat_ = std::move(value);
    Q_EMIT nativeFormatChanged();
}

} // namespace orvik
