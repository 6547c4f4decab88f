/*
 * Decides which plugins an operation may use and looks after state shared between runs: the
 * entries, the generation, the job drafts with their leases, and the automation observers.
 * runnable, usable and listable build on one another, each adding a condition to the one before.
 * Code that suspends notes the generation first and calls checkResumed afterwards to learn whether
 * its plugin still stands. Drafts and leases sit in two maps under the same id, and keepDraft and
 * purgeDrafts change them together.
 */
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"

#include <utility>

namespace orvik {

namespace {

constexpr qsizetype outputTitleBytes = 640;
constexpr qsizetype outputTextBytes = 262144;
constexpr qsizetype matchingCharacters = 512;

} // namespace

PluginManager::Core::Entry* PluginManager::Core::runnable(const QString& plugin) {
    const auto found = entries.find(plugin);
    if (found == entries.end() || !found->second.eligible() || !found->second.enabled)
        return nullptr;
    // Points into entries, so look the plugin up again after a suspension instead of keeping the
    // pointer.
    return &found->second;
}

PluginManager::Core::Entry* PluginManager::Core::usable(const QString& plugin) {
    Entry* entry = runnable(plugin);
    return entry && !entry->registrationError ? entry : nullptr;
}

// The strictest of the three: a failed last run hides the plugin here but leaves it usable.
PluginManager::Core::Entry* PluginManager::Core::listable(const QString& plugin) {
    Entry* entry = usable(plugin);
    return entry && !entry->lastRunError ? entry : nullptr;
}

ActorTask<void> PluginManager::Core::discoverOnce(CancellationToken token) {
    if (!discovered)
        co_await discover(std::move(token));
}

// Throws Cancelled when the token is cancelled, the generation differs from revision, or the
// plugin is gone or disabled.
void PluginManager::Core::checkResumed(const QString& plugin, std::int64_t revision,
                                       const CancellationToken& token) const {
    const auto entry = entries.find(plugin);
    if (token.isCancelled() || revision != generation || entry == entries.end() || !entry->second.enabled)
        throw Cancelled();
}

QSet<QString> PluginManager::Core::grantedAmong(const Entry& entry, std::initializer_list<const char*> names) {
    QSet<QString> granted;
    for (const char* name : names) {
        const QString permission = QString::fromUtf8(name);
        if (entry.package.manifest.permissions.contains(permission))
            granted.insert(permission);
    }
    return granted;
}

bool PluginManager::Core::outputFits(const PluginOutput& output) {
    return output.title.toUtf8().size() <= outputTitleBytes && output.text.toUtf8().size() <= outputTextBytes;
}

void PluginManager::Core::purgeDrafts(const QString& plugin) {
    for (auto draft = jobDrafts.begin(); draft != jobDrafts.end();) {
        if (draft->second.plugin != plugin) {
            ++draft;
            continue;
        }
        // The lease is revoked before it is erased, because dropping the map's reference alone
        // would not end it for another holder.
        const auto lease = jobLeases.find(draft->first);
        if (lease != jobLeases.end()) {
            lease->second->revoke();
            jobLeases.erase(lease);
        }
        // erase returns the next draft, which is why the loop header has no increment.
        draft = jobDrafts.erase(draft);
    }
}

// Purging first leaves at most one draft per plugin.
void PluginManager::Core::keepDraft(JobDraft draft) {
    purgeDrafts(draft.plugin);
    draft.lease = draft.plan.lifetime;
    // The id is read out before the draft is moved into the map.
    const QUuid id = draft.plan.id;
    jobLeases[id] = draft.lease;
    jobDrafts[id] = std::move(draft);
}

void PluginManager::Core::noteAutomationEvent(std::shared_ptr<PluginDatabase> database, PluginAutomationTrigger trigger,
                                              const QString& matching, std::optional<QUuid> origin) {
    // The text is cut to 512 characters once, and every observer is offered the same event.
    const PluginAutomationEvent event{std::move(database), trigger, firstCharacters(matching, matchingCharacters), origin};
    for (const auto& [id, observer] : automationObservers)
        observer->offer(event);
}

} // namespace orvik
