/*
 * Runs a plugin request and serves the database calls the plugin makes meanwhile. invoke allows
 * one run per plugin, records it in the tasks map and waits for the reply; startRun derives the
 * request's rights from the entry and the scope and gives the runner its callbacks. Those lead
 * back to databaseCall and validateJob, which compare the generation captured at the start with
 * the current one. A change of generation or a disabled plugin therefore cuts a run off from the
 * database even while it is still going.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <exception>
#include <utility>

namespace orvik {

namespace {


} // namespace

// Throws unless the token is live, the generation is unchanged and the plugin is present and
// enabled. A run begun at generation 4 stays refused at 5, even if the plugin is enabled again.
void PluginManager::Core::authorizeDatabaseCall(const QString& plugin, std::int64_t revision,
                                                const CancellationToken& token) const {
    token.throwIfCancelled();
    const auto entry = entries.find(plugin);
    if (revision == generation && entry != entries.end() && entry->second.enabled)
        return;
    throw pluginRefusal(pluginManagerMessages::accessRevoked);
}

QFuture<PluginReply> PluginManager::Core::startRun(const QString& plugin, PluginRequest request,
                                                   const PluginRunScope& scope, const CancellationToken& run) {
    const std::int64_t revision = generation;
    const auto entry = entries.find(plugin);
    // A plugin without an entry is isolated as well, so a missing record never loosens the run.
    request.requiresIsolation = entry == entries.end() || !entry->second.trusted;
    request.eventsAvailable = scope.database && scope.permissions.contains(QStringLiteral("database.events"));
    // The permission alone is not enough: a request without a command, such as an import or
    // export, gets no storage.
    request.storageAvailable = request.command.has_value() && scope.permissions.contains(QStringLiteral("storage"));

    // Everything is captured by value because the handler is called after startRun has returned.
    PluginRuntime::DatabaseCallHandler handler = [box = mailbox_, core = this, plugin, revision, scope,
                                                  storageAvailable = request.storageAvailable,
                                                  run](const PluginDatabaseCall& call, double deadline) {
        return databaseCall(box, core, plugin, revision, scope, storageAvailable, run, call, deadline).future();
    };
    // Stays empty unless the request is a job and has a database.
    PluginRuntime::JobValidator validator;
    if (request.job && scope.database) {
        validator = [box = mailbox_, core = this, plugin, revision, database = scope.database, run] {
            return validateJob(box, core, plugin, revision, database, run).future();
        };
    }
    return runner->invoke(std::move(request), std::move(handler), scope.jobEvent, std::move(validator), run);
}

ActorTask<PluginReply> PluginManager::Core::invoke(QString plugin, PluginRequest request, PluginRunScope scope,
                                                   CancellationToken token) {
    // No await lies between this test and the filling of the slot below, so two calls cannot both
    // pass it.
    if (tasks.count(plugin) != 0)
        throw pluginRefusal(pluginManagerMessages::alreadyRunning);
    if (!runner)
        throw pluginRefusal(pluginManagerMessages::noRunner);
    const QUuid runID = QUuid::createUuid();
    // The run's own token: revocation cancels it, and so does the caller's.
    const CancellationToken run;
    const QFuture<PluginReply> running = startRun(plugin, std::move(request), scope, run);
    tasks[plugin] = Run{runID, run};
    // Works one way: cancelling the run does not cancel the caller's token.
    const CancellationToken::Registration forward = token.onCancel([run] { run.cancel(); });

    std::exception_ptr failure;
    PluginReply reply;
    try {
        reply = co_await running;
    } catch (...) {
        // Held back so that the slot is freed on failure too; otherwise the plugin would count as
        // running from then on.
        failure = std::current_exception();
    }
    // Revocation may have emptied the map, and a newer run may own the slot.
    const auto slot = tasks.find(plugin);
    // If run A was revoked and run B has taken the slot, A finishes with another id and leaves B's
    // entry alone.
    if (slot != tasks.end() && slot->second.id == runID)
        tasks.erase(slot);
    if (failure)
        std::rethrow_exception(failure);
    co_return reply;
}

// Parameters are taken by value so that the coroutine owns them across its awaits.
ActorTask<PluginQueryResult> PluginManager::Core::databaseCall(std::shared_ptr<ActorMailbox> mailbox, Core* core,
                                                               QString plugin, std::int64_t revision,
                                                               PluginRunScope scope, bool storageAvailable,
                                                               CancellationToken run, PluginDatabaseCall call,
                                                               double deadline) {
    static_cast<void>(mailbox); // the coroutine resumes through it
    // The call is the runtime's, not the run's: a revoked run learns that its access was revoked.
    const CancellationToken serving;
    core->authorizeDatabaseCall(plugin, revision, serving);
    if (call.method == u"changes" || call.method == u"onChange") {
        if (!scope.database || !scope.permissions.contains(QStringLiteral("database.events")))
            throw pluginRefusal(pluginManagerMessages::missingEvents);
        PluginQueryResult events = co_await scope.database->events(call.key, call.method == u"onChange", deadline);
        // Checked again because access may have been revoked during the wait; the events are then
        // withheld.
        core->authorizeDatabaseCall(plugin, revision, serving);
        co_return events;
    }
    if (call.method.startsWith(u"storage.")) {
        if (!storageAvailable)
            throw pluginRefusal(pluginManagerMessages::missingStorage);
        PluginQueryResult stored = co_await core->storage.call(plugin, call, scope.storageReceipt, run);
        co_return stored;
    }
    if (!scope.database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    PluginQueryResult result =
        co_await scope.database->handle(call, scope.permissions, scope.writeTicket, scope.receipt, deadline);
    core->authorizeDatabaseCall(plugin, revision, serving);
    co_return result;
}

ActorTask<void> PluginManager::Core::validateJob(std::shared_ptr<ActorMailbox> mailbox, Core* core, QString plugin,
                                                 std::int64_t revision, std::shared_ptr<PluginDatabase> database,
                                                 CancellationToken run) {
    static_cast<void>(mailbox); // the coroutine resumes through it
    // The fresh token leaves only generation and plugin to be checked here; the run's own token
    // goes to the session check.
    core->authorizeDatabaseCall(plugin, revision, CancellationToken());
    co_await database->validateJobSession(run);
}

} // namespace orvik
