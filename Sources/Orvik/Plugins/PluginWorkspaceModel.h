#pragma once

#include "Orvik/Plugins/PluginJobModel.h"
#include "Orvik/Plugins/PluginRecordModel.h"

#include <QObject>

namespace orvik {

// Stand-in: holds only what the window needs until plugin workspace pages are built.
// The model of a plugin's workspace page, with its job and its record form.
class PluginWorkspaceModel : public QObject {
    Q_OBJECT
public:
    explicit PluginWorkspaceModel(QObject* parent = nullptr) : QObject(parent) {}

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
