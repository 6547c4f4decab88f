/*
 * Keeps one window's automation state: the database and path it follows, a job panel, and a list
 * of the events handed in. Closing advances the generation, closes the job panel and drops the
 * database and path, but the recorded events stay.
 */
#include "Orvik/Plugins/PluginAutomationModel.h"

#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"

#include <utility>

namespace orvik {

// The job model is given manager_, not the moved-from parameter; manager_ is declared first, so it
// is already set.
PluginAutomationModel::PluginAutomationModel(std::shared_ptr<PluginManager> manager,
                                             std::shared_ptr<SnapshotService> snapshots, PluginAutomationStore& store,
                                             QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)), store_(store), jobModel_(manager_, std::move(snapshots)) {}

PluginAutomationModel::~PluginAutomationModel() = default;

void PluginAutomationModel::open(const std::shared_ptr<PluginDatabase>& database, const QString& sourcePath) {
    close();
    database_ = database;
    source_ = sourcePath;
}

void PluginAutomationModel::close() {
    generation_.advance();
    jobModel_.close();
    database_.reset();
    source_.reset();
}

// Events are recorded whether or not a database is open, and repeated ones are kept.
void PluginAutomationModel::receive(PluginAutomationTrigger trigger, const QString& matching,
                                    const std::optional<QUuid>& origin) {
    received_.append(Event{trigger, matching, origin});
}

void PluginAutomationModel::fileChanged() { receive(PluginAutomationTrigger::changed, QString(), std::nullopt); }

} // namespace orvik
