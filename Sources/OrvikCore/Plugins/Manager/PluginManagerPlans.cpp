/*
 * Settles plans that wait for review: a plan is either committed, at most once, or discarded. Both
 * paths go by the plan's id and share two maps, `jobDrafts` with the change to write and
 * `jobLeases` with the lifetime through which it can be revoked. A commit takes the draft out,
 * checks access, lease and cancellation, hands the plan to the database and then announces
 * automation events. An id without a draft counts as expired.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"

#include <exception>
#include <utility>

namespace orvik {

namespace {

namespace messages {
inline constexpr char notApproved[] = "Review and confirm the job changes before saving.";
inline constexpr char expired[] = "Job review expired. Generate a new plan.";
} // namespace messages

} // namespace

ActorTask<PluginJobCommit> PluginManager::Core::commitJob(QUuid id, bool approved,
                                                          std::shared_ptr<SnapshotService> snapshots,
                                                          std::optional<QUuid> automationOrigin,
                                                          std::function<void(std::int64_t)> rowProgress,
                                                          SnapshotService::Progress progress, CancellationToken token) {
    if (!approved)
        throw DatabaseError(QString::fromUtf8(messages::notApproved), 1);
    // Taken out before the first await, so two commits of one plan cannot both pass.
    const auto found = jobDrafts.find(id);
    if (found == jobDrafts.end())
        throw DatabaseError(QString::fromUtf8(messages::expired), 1);
    // Moved into a local before the map node is erased, so the plan, its database and its lease
    // last through the wait below.
    const JobDraft draft = std::move(found->second);
    jobDrafts.erase(found);

    PluginJobCommit commit;
    try {
        // The empty token leaves cancellation to throwIfCancelled() below, so lost access and a
        // revoked lease are reported first.
        authorizeDatabaseCall(draft.plugin, draft.generation, CancellationToken());
        draft.lease->check();
        token.throwIfCancelled();
        const std::int64_t ticket = draft.database->writePolicy()->ticket();
        // Stays empty when there is no history store, and the commit then runs without a history
        // context.
        std::optional<PluginHistoryContext> history;
        if (historyStore)
            history = PluginHistoryContext{historyStore, draft.plugin, draft.plan.result.title};
        commit = co_await draft.database->commitJob(draft.plan, draft.revision, ticket, draft.lease, std::move(snapshots),
                                                    std::move(rowProgress), std::move(progress), std::move(history),
                                                    token);
    } catch (...) {
        // The plan is spent: its lease key goes, the lease itself stays as it is.
        jobLeases.erase(id);
        throw;
    }
    resumed(u"commitJob");
    // The host has written: the commit stands whatever changed meanwhile.
    if (draft.automationInsertionTable)
        noteAutomationEvent(draft.database, PluginAutomationTrigger::inserted, *draft.automationInsertionTable,
                            automationOrigin);
    // Set for plans of write jobs only. A record insertion sets the table field above instead, and
    // a write action sets neither, so its commit announces nothing here.
    if (draft.automationJob)
        noteAutomationEvent(draft.database, PluginAutomationTrigger::jobCompleted,
                            draft.plugin + u'/' + *draft.automationJob, automationOrigin);
    jobLeases.erase(id);
    co_return commit;
}

// Revokes before erasing, because a commit under way has already taken its draft out but still
// holds the lease. With an unknown or settled id both steps find nothing and change nothing.
void PluginManager::Core::discardJob(const QUuid& id) {
    const auto lease = jobLeases.find(id);
    if (lease != jobLeases.end()) {
        lease->second->revoke();
        jobLeases.erase(lease);
    }
    jobDrafts.erase(id);
}

QFuture<PluginJobCommit> PluginManager::commitJob(QUuid id, bool approved, std::shared_ptr<SnapshotService> snapshots,
                                                  std::optional<QUuid> automationOrigin,
                                                  std::function<void(std::int64_t)> rowProgress,
                                                  std::function<void(const SnapshotProgress&)> progress,
                                                  CancellationToken token) {
    return core_
        ->commitJob(id, approved, std::move(snapshots), automationOrigin, std::move(rowProgress), std::move(progress),
                    std::move(token))
        .future();
}

QFuture<void> PluginManager::discardJob(QUuid id) {
    // discardJob is a plain function and not a coroutine, so it goes through call(). The id is
    // captured by value, as the caller's copy may be gone when the lambda runs.
    return core_->call([core = core_.get(), id] { core->discardJob(id); });
}

} // namespace orvik
