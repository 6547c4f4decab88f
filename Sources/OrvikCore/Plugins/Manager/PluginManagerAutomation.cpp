// The jobs automation rules may run and the check of each stored step before it runs; the pages
// of the plugin edit history and the recovery snapshots recorded with them.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

namespace {

namespace automationMessages {
inline constexpr char stepChanged[] =
    "Automation job or plugin approval changed. Recreate this rule after reviewing the plugin.";
inline constexpr char noRecovery[] = "No recovery snapshot was recorded for this operation.";
inline constexpr char notStored[] =
    "This history entry is no longer stored. Its recovery snapshot may still be listed in Snapshots.";
} // namespace automationMessages


} // namespace

ActorTask<QList<PluginAutomationChoice>> PluginManager::Core::automationChoices(CancellationToken token) {
    const QList<InstalledJob> listed = co_await jobs(std::move(token));
    resumed(u"jobs");
    QList<PluginAutomationChoice> choices;
    for (const InstalledJob& job : listed) {
        const auto entry = entries.find(job.pluginID);
        if (entry != entries.end())
            choices.append(PluginAutomationChoice{job, entry->second.package.digest});
    }
    co_return choices;
}

ActorTask<InstalledJob> PluginManager::Core::validateAutomationStep(PluginAutomationStep step,
                                                                    std::shared_ptr<PluginDatabase> database,
                                                                    CancellationToken token) {
    const std::int64_t revision = generation;
    // A failed command run of the plugin (its last run error) does not make a correct step fail.
    const Entry* entry = usable(step.plugin);
    if (!entry || entry->package.digest != step.digest)
        throw pluginRefusal(automationMessages::stepChanged);
    const auto declared = std::find_if(entry->jobs.begin(), entry->jobs.end(),
                                       [&](const PluginJob& job) { return job.id == step.job; });
    if (declared == entry->jobs.end())
        throw pluginRefusal(automationMessages::stepChanged);
    declared->validate(step.fields);
    InstalledJob job{step.plugin, entry->package.manifest.name, *declared};
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);

    co_await database->validateJobSession(token);
    resumed(u"validateJobSession");
    authorizeDatabaseCall(step.plugin, revision, token);
    co_return job;
}

ActorTask<std::shared_ptr<SnapshotLease>> PluginManager::Core::openMutationRecovery(
    QUuid id, std::shared_ptr<SnapshotService> snapshots, CancellationToken token) {
    // Not tied to the permission revision: the history outlives every plugin change.
    const std::optional<PluginHistoryEntry> entry = historyStore ? historyStore->entry(id) : std::nullopt;
    // A record pruned by later writes may have had a snapshot that still exists: say so rather
    // than claim none was taken.
    if (!entry)
        throw pluginRefusal(automationMessages::notStored);
    if (!entry->snapshot || !snapshots)
        throw pluginRefusal(automationMessages::noRecovery);
    std::shared_ptr<SnapshotLease> lease = co_await snapshots->open(*entry->snapshot, std::move(token));
    resumed(u"open");
    co_return lease;
}

// MARK: - Public operations

QFuture<QList<PluginAutomationChoice>> PluginManager::automationChoices(CancellationToken token) {
    return core_->automationChoices(std::move(token)).future();
}

QFuture<InstalledJob> PluginManager::validateAutomationStep(PluginAutomationStep step,
                                                            std::shared_ptr<PluginDatabase> database,
                                                            CancellationToken token) {
    return core_->validateAutomationStep(std::move(step), std::move(database), std::move(token)).future();
}

QList<PluginHistoryEntry> PluginManager::mutationHistory(const std::optional<QString>& source,
                                                         std::optional<std::int64_t> before) const {
    // The store is fixed when the manager is made and keeps nothing in memory: any thread may read.
    const std::shared_ptr<PluginHistoryDatabase>& store = core_->historyStore;
    if (!store)
        return {};
    return store->page(source, before, PluginHistoryDatabase::largestPage);
}

bool PluginManager::mutationSourceMatches(const PluginHistoryEntry& entry) const {
    if (!entry.sourceIdentity)
        return false;
    try {
        return PluginHistoryDatabase::identityOf(entry.sourcePath) == *entry.sourceIdentity;
    } catch (const std::exception&) {
        // Gone, not a regular file or not identifiable: not the file that was written.
        return false;
    }
}

QFuture<std::shared_ptr<SnapshotLease>> PluginManager::openMutationRecovery(QUuid id,
                                                                            std::shared_ptr<SnapshotService> snapshots,
                                                                            CancellationToken token) {
    return core_->openMutationRecovery(id, std::move(snapshots), std::move(token)).future();
}

} // namespace orvik
