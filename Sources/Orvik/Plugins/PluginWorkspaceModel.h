#pragma once

#include "Orvik/Plugins/PluginJobModel.h"
#include "Orvik/Plugins/PluginRecordModel.h"

#include <QObject>

#include <memory>

namespace orvik {

// Stand-in: holds only what the window needs until plugin workspace pages are built.
// The model of a plugin's workspace page, with its job and its record form.
class PluginWorkspaceModel : public QObject {
    Q_OBJECT
public:
    PluginWorkspaceModel(const std::shared_ptr<PluginManager>& manager, const std::shared_ptr<SnapshotService>& snapshots,
                         QObject* parent = nullptr)
        : QObject(parent), jobModel_(manager, snapshots), recordModel_(manager, snapshots) {}

    PluginJobModel& jobModel() { return jobModel_; }
    const PluginJobModel& jobModel() const { return jobModel_; }
    PluginRecordModel& recordModel() { return recordModel_; }
    const PluginRecordModel& recordModel() const { return recordModel_; }

    void close() {
        jobModel_.close();
        recordModel_.close();
    }

private:
    PluginJobModel jobModel_;
    PluginRecordModel recordModel_;
};

} // namespace orvik
