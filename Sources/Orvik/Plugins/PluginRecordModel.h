#pragma once

#include "Orvik/Plugins/PluginJobModel.h"

#include <QObject>

#include <memory>
#include <utility>

namespace orvik {

// Stand-in: holds only what the window needs until plugin record forms are built.
// The model of a plugin record form; its edits are saved through the review job.
class PluginRecordModel : public QObject {
    Q_OBJECT
public:
    PluginRecordModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                      QObject* parent = nullptr)
        : QObject(parent), review_(std::move(manager), std::move(snapshots)) {}

    PluginJobModel& review() { return review_; }
    const PluginJobModel& review() const { return review_; }

    void close() { review_.close(); }

private:
    PluginJobModel review_;
};

} // namespace orvik
