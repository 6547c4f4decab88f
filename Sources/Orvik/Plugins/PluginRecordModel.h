#pragma once

#include "Orvik/Plugins/PluginJobModel.h"

#include <QObject>

namespace orvik {

// Stand-in: holds only what the window needs until plugin record forms are built.
// The model of a plugin record form; its edits are saved through the review job.
class PluginRecordModel : public QObject {
    Q_OBJECT
public:
    explicit PluginRecordModel(QObject* parent = nullptr) : QObject(parent) {}

    PluginJobModel& review() { return review_; }
    const PluginJobModel& review() const { return review_; }

    void close() { review_.close(); }

private:
    PluginJobModel review_;
};

} // namespace orvik
