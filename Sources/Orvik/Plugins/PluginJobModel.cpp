#include "Orvik/Plugins/PluginJobModel.h"

#include "OrvikCore/Plugins/Host/PluginDatabase.h"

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

void PluginJobModel::open(const InstalledJob& job, const std::shared_ptr<PluginDatabase>& database,
                          const std::optional<QString>& workspace) {
    close();
    job_ = job;
    database_ = database;
    workspace_ = workspace;
}

void PluginJobModel::close() {
    setState(PluginJobState::idle);
    job_.reset();
    database_.reset();
    workspace_.reset();
    actionContext_.reset();
}

} // namespace orvik
