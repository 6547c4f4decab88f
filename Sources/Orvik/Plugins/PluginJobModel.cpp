#include "Orvik/Plugins/PluginJobModel.h"

namespace orvik {

void PluginJobModel::setState(PluginJobState value) {
    if (state_ == value)
        return;
    const bool wasBusy = busy();
    state_ = value;
    Q_EMIT stateChanged();
    if (busy() != wasBusy)
        Q_EMIT busyChanged();
}

void PluginJobModel::close() {
    setState(PluginJobState::idle);
}

} // namespace orvik
