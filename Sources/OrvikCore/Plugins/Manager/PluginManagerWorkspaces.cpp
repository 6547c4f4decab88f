// Workspaces matched to the open database and inspector runs: read-only plugin computations
// over checked fields.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

namespace workspaceMessages {
// The number in this text repeats workspaceCandidates; change the two together.
inline constexpr char tooManyWorkspaces[] = "Enable fewer workspace plugins (maximum 16 workspace matches).";
inline constexpr char workspaceUnavailable[] = "Workspace is unavailable or disabled.";
inline constexpr char workspaceMismatch[] = "The database no longer matches this workspace.";
inline constexpr char inspectorUnavailable[] = "This inspector is unavailable or disabled.";
inline constexpr char noInspection[] = "Inspector did not return results.";
inline constexpr char tableOnly[] = "This inspector returns tabs; use inspectPage.";
} // namespace workspaceMessages

// Workspaces matched against one database, over all listable plugins.
constexpr qsizetype workspaceCandidates = 16;


// The result points into items, or is null when no id matches, so the list must outlive the
// pointer. With duplicate ids the earliest item wins.
template <class Item>
const Item* firstWithID(const QList<Item>& items, const QString& id) {
    const auto found = std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.id == id; });
    return found == items.end() ? nullptr : &*found;
}

// Sorted by plugin id "/" item id as plain text, equal keys kept in their order.
template <class Installed>
void sortByID(QList<Installed>& items) {
    // Plain text order includes the separator: "a-b/x" comes before "a/x", since "-" sorts below
    // "/".
    std::stable_sort(items.begin(), items.end(), [](const Installed& a, const Installed& b) { return a.id() < b.id(); });
}

// Each inspector is paired with its plugin's id and name, so callers can show or run it without
// going back to the entry.
QList<InstalledInspector> installedInspectors(const PluginManager::Core::Entry& entry) {
    QList<InstalledInspector> listed;
    for (const PluginInspector& inspector : entry.inspectors)
        listed.append(InstalledInspector{entry.package.manifest.id, entry.package.manifest.name, inspector});
    return listed;
}

// Stands in when the caller wants no events. The future it returns is already finished, so waiting
// on it causes no delay.
PluginRuntime::JobEventHandler ignoringEvents() {
    return [](const PluginJobEvent&) { return QtFuture::makeReadyFuture(); };
}

} // namespace

ActorTask<QList<InstalledInspector>> PluginManager::Core::inspectors(CancellationToken token) {
    co_await discoverOnce(token);
    resumed(u"discover");
    QList<InstalledInspector> listed;
    for (const auto& [id, entry] : entries) {
        // The same gate as in inspectPage: a plugin with a registration error or a failed last run
        // still has its inspectors listed.
        if (runnable(id))
            listed.append(installedInspectors(entry));
    }
    sortByID(listed);
    co_return listed;
}

// Works in two steps: gather candidates from the entries without suspending, then ask the database
// about each. The result keeps the sorted order of the candidates.
ActorTask<QList<InstalledWorkspace>> PluginManager::Core::matchingWorkspaces(std::shared_ptr<PluginDatabase> database,
                                                                             CancellationToken token) {
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    co_await discoverOnce(token);
    resumed(u"discover");
    // Taken after discovery, so only changes made during the database checks below count as stale.
    const std::int64_t revision = generation;

    QList<InstalledWorkspace> candidates;
    for (const auto& [id, entry] : entries) {
        // Stricter than the gate for listing inspectors: a registration error or a failed last run
        // takes the plugin's workspaces out.
        if (!listable(id))
            continue;
        for (const PluginWorkspace& workspace : entry.workspaces) {
            // The candidate carries all of the plugin's inspectors, not just those its pages name.
            InstalledWorkspace candidate{entry.package.manifest.id, entry.package.manifest.name, workspace,
                                         installedInspectors(entry), {}};
            for (const QString& job : workspace.jobs.value_or(QStringList())) {
                // A job the plugin does not register is left out.
                if (const PluginJob* registered = firstWithID(entry.jobs, job))
                    candidate.jobs.append(InstalledJob{entry.package.manifest.id, entry.package.manifest.name, *registered});
            }
            candidates.append(std::move(candidate));
        }
    }
    sortByID(candidates);
    // Counted before the database is asked, so 17 candidates are refused even if only one of them
    // would match.
    if (candidates.size() > workspaceCandidates)
        throw pluginRefusal(workspaceMessages::tooManyWorkspaces);

    // One candidate after the other, never in parallel, the revision checked after each.
    QList<InstalledWorkspace> matching;
    // The loop walks the local list, not entries, so a change to the entries during a suspension
    // cannot upset the iteration.
    for (InstalledWorkspace& candidate : candidates) {
        const bool matches = co_await database->matchesWorkspace(candidate.workspace.match.tables);
        resumed(u"matchesWorkspace");
        // A single stale check discards the whole result; matches found so far are not returned.
        if (token.isCancelled() || revision != generation)
            throw Cancelled();
        if (matches)
            matching.append(std::move(candidate));
    }
    co_return matching;
}

// Confirms that the workspace still fits the database, then leaves the run itself to inspectPage.
// The page only decides which inspector is run.
ActorTask<PluginInspection> PluginManager::Core::inspectWorkspace(QString plugin, QString workspace, QString page,
                                                                  PluginInspectorValues fields,
                                                                  std::shared_ptr<PluginDatabase> database,
                                                                  PluginRuntime::JobEventHandler event,
                                                                  CancellationToken token) {
    QStringList tables;
    QString inspector;
    {
        // The pointers into entries live only in this block. The table names and the inspector id
        // are taken out, so nothing after the suspension depends on the entry staying put.
        const Entry* entry = usable(plugin);
        // Each lookup passes a null on to the next, so an unusable plugin, an unknown workspace
        // and an unknown page end in the same refusal.
        const PluginWorkspace* declared = entry ? firstWithID(entry->workspaces, workspace) : nullptr;
        const PluginWorkspacePage* shown = declared ? firstWithID(declared->pages, page) : nullptr;
        if (!shown)
            throw pluginRefusal(workspaceMessages::workspaceUnavailable);
        tables = declared->match.tables;
        inspector = shown->inspector;
    }
    // Comes after the lookup, so an unavailable workspace is reported ahead of a missing database.
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    const std::int64_t revision = generation;

    const bool matches = co_await database->matchesWorkspace(std::move(tables));
    resumed(u"matchesWorkspace");
    // Tested before cancellation: a mismatch is reported as such even if the token was cancelled
    // in the meantime.
    if (!matches)
        throw pluginRefusal(workspaceMessages::workspaceMismatch);
    if (token.isCancelled() || revision != generation)
        throw Cancelled();

    // inspectPage looks the plugin up again and checks the fields. The database and the event
    // handler are moved because this is their last use here.
    PluginInspection inspection =
        co_await inspectPage(plugin, inspector, std::move(fields), std::move(database), std::move(event), token);
    co_return inspection;
}

ActorTask<PluginInspection> PluginManager::Core::inspectPage(QString plugin, QString inspector,
                                                             PluginInspectorValues fields,
                                                             std::shared_ptr<PluginDatabase> database,
                                                             PluginRuntime::JobEventHandler event,
                                                             CancellationToken token) {
    // The registration error is not consulted: a plugin's inspectors run as long as it may run.
    const Entry* entry = runnable(plugin);
    // Null covers both a plugin that may not run and an inspector it does not declare; the caller
    // sees one message for either.
    const PluginInspector* declared = entry ? firstWithID(entry->inspectors, inspector) : nullptr;
    if (!declared)
        throw pluginRefusal(workspaceMessages::inspectorUnavailable);
    // Done before the request is built, so values that fail the check never reach the plugin.
    validateFieldValues(declared->fields, fields);

    PluginRunScope scope;
    // Only these two permissions can enter the scope, whatever else the manifest holds: a plugin
    // granted schema.read and database.write runs with schema.read alone.
    scope.permissions = grantedAmong(*entry, {"database.read", "schema.read"});
    // Without a read permission the scope's database stays null, even though the caller supplied
    // one.
    if (!scope.permissions.isEmpty())
        scope.database = std::move(database);
    // An empty handler is replaced, so the run always has something to call.
    scope.jobEvent = event ? std::move(event) : ignoringEvents();
    const std::int64_t revision = generation;

    PluginRequest request;
    request.source = entry->package.source;
    request.inspector = inspector;
    request.fields = std::move(fields);
    // Must be read before scope is moved into invoke. It is false when the caller gave no database
    // as well as when the permissions withheld it.
    request.databaseAvailable = scope.database != nullptr;
    PluginReply reply = co_await invoke(plugin, std::move(request), std::move(scope), token);
    resumed(u"run");
    // entry is not touched after the suspension; this call finds the plugin afresh and throws
    // Cancelled if it was disabled or the generation changed.
    checkResumed(plugin, revision, token);

    if (!reply.inspection)
        throw pluginRefusal(workspaceMessages::noInspection);
    // The plugin's output is checked here, before any caller sees it.
    reply.inspection->validate();
    co_return std::move(*reply.inspection);
}

// A narrower form of inspectPage for callers that can take only a single table; job events are
// dropped.
ActorTask<PluginQueryResult> PluginManager::Core::inspect(QString plugin, QString inspector,
                                                          PluginInspectorValues fields,
                                                          std::shared_ptr<PluginDatabase> database,
                                                          CancellationToken token) {
    PluginInspection inspection = co_await inspectPage(std::move(plugin), std::move(inspector), std::move(fields),
                                                       std::move(database), ignoringEvents(), token);
    // The content type is known only once the plugin has answered, so an inspector that returns
    // tabs runs to its end before being refused.
    auto* table = std::get_if<PluginInspection::Table>(&inspection.content);
    if (!table)
        throw pluginRefusal(workspaceMessages::tableOnly);
    co_return std::move(table->result);
}

// MARK: - Public operations

QFuture<QList<InstalledInspector>> PluginManager::inspectors(CancellationToken token) {
    // The public methods move their arguments into the core coroutine, which takes them by value
    // and so keeps them alive across suspensions after the caller has returned.
    return core_->inspectors(std::move(token)).future();
}

QFuture<QList<InstalledWorkspace>> PluginManager::matchingWorkspaces(std::shared_ptr<PluginDatabase> database,
                                                                     CancellationToken token) {
    return core_->matchingWorkspaces(std::move(database), std::move(token)).future();
}

QFuture<PluginInspection> PluginManager::inspectWorkspace(QString plugin, QString workspace, QString page,
                                                          PluginInspectorValues fields,
                                                          std::shared_ptr<PluginDatabase> database,
                                                          JobEventHandler event, CancellationToken token) {
    // event may be empty: it is passed on to inspectPage, which puts in a handler that ignores
    // events.
    return core_
        ->inspectWorkspace(std::move(plugin), std::move(workspace), std::move(page), std::move(fields),
                           std::move(database), std::move(event), std::move(token))
        .future();
}

QFuture<PluginInspection> PluginManager::inspectPage(QString plugin, QString inspector, PluginInspectorValues fields,
                                                     std::shared_ptr<PluginDatabase> database, JobEventHandler event,
                                                     CancellationToken token) {
    return core_
        ->inspectPage(std::move(plugin), std::move(inspector), std::move(fields), std::move(database),
                      std::move(event), std::move(token))
        .future();
}

QFuture<PluginQueryResult> PluginManager::inspect(QString plugin, QString inspector, PluginInspectorValues fields,
                                                  std::shared_ptr<PluginDatabase> database, CancellationToken token) {
    // Takes no event handler, unlike the two operations above; use inspectPage to follow job
    // events or to receive tabs.
    return core_
        ->inspect(std::move(plugin), std::move(inspector), std::move(fields), std::move(database), std::move(token))
        .future();
}

} // namespace orvik
