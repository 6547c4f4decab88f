// Cell previewers, the clipboard policy, and table and database actions: the plugin runs that
// answer with one output to show and write nothing.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

namespace messages {
inline constexpr char previewerUnavailable[] = "This previewer is unavailable or disabled.";
inline constexpr char invalidPreview[] = "Invalid preview output.";
inline constexpr char tableActionUnavailable[] = "This table action is unavailable or disabled.";
inline constexpr char invalidTableName[] = "Invalid table name.";
inline constexpr char tableActionsNeedSelection[] = "Table actions require selection.read permission.";
inline constexpr char invalidTableOutput[] = "Invalid table action output.";
inline constexpr char databaseActionUnavailable[] = "This database action is unavailable or disabled.";
inline constexpr char openDatabaseFirst[] = "Open a database first.";
inline constexpr char databaseActionsNeedRead[] = "Database actions require read permission.";
inline constexpr char invalidDatabaseOutput[] = "Invalid database action output.";
} // namespace messages

// Applies to actions that only read. prepareWriteAction has a tighter limit of its own, 512 bytes.
constexpr qsizetype tableNameBytes = 4096;


bool granted(const PluginManager::Core::Entry& entry, QLatin1String permission) {
    return entry.package.manifest.permissions.contains(permission);
}

// The registered action `id` unless it is a write-mode one, which is prepared for review instead.
const PluginCommand* readAction(const QList<PluginCommand>& actions, const QString& id) {
    // A command without a mode counts as a read action. The emptiness test comes first, so the
    // mode is dereferenced only when there is one.
    const auto found = std::find_if(actions.begin(), actions.end(), [&](const PluginCommand& action) {
        return action.id == id && (!action.mode || *action.mode != u"write");
    });
    return found == actions.end() ? nullptr : &*found;
}

} // namespace

// MARK: - Cell previewers

ActorTask<QList<InstalledPreviewer>> PluginManager::Core::cellPreviewers(CancellationToken token) {
    co_await discoverOnce(token);
    resumed(u"discover");
    QList<InstalledPreviewer> listed;
    for (const auto& [id, entry] : entries) {
        // Disabled and ineligible plugins are left out silently, so an empty list is a normal
        // answer.
        if (!entry.eligible() || !entry.enabled)
            continue;
        for (const PluginPreviewer& previewer : entry.previewers)
            listed.append(InstalledPreviewer{entry.package.manifest.id, entry.package.manifest.name, previewer});
    }
    // Sorting by id() makes the order independent of how `entries` is arranged, and entries with
    // equal ids keep the order in which they were met.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const InstalledPreviewer& a, const InstalledPreviewer& b) { return a.id() < b.id(); });
    co_return listed;
}

// Shows one cell value through a plugin's previewer. The plugin must be runnable, hold
// selection.read and have registered this previewer for the storage type of the value.
ActorTask<PluginOutput> PluginManager::Core::preview(QString plugin, QString previewer, PluginPreviewInput input,
                                                     CancellationToken token) {
    const Entry* entry = runnable(plugin);
    // The null test must come first, as the later parts dereference `entry`. A missing plugin, a
    // missing permission, an unknown id and an unsupported storage type all end in the same
    // refusal.
    const bool offered =
        entry && granted(*entry, QLatin1String("selection.read")) &&
        std::any_of(entry->previewers.begin(), entry->previewers.end(), [&](const PluginPreviewer& registered) {
            return registered.id == previewer && registered.storageTypes.contains(input.storageType);
        });
    if (!offered)
        throw pluginRefusal(messages::previewerUnavailable);
    // Checked before the value is moved into the request, so a malformed input never reaches the
    // plugin.
    input.validate();

    // Only the value: no database, no permissions, no storage, no shared context.
    PluginRequest request;
    // Read before the run starts; `entry` is not used after the wait.
    request.source = entry->package.source;
    request.previewer = std::move(previewer);
    request.preview = std::move(input);
    PluginOutput output = co_await runForOutput(std::move(plugin), std::move(request), PluginRunScope(),
                                                messages::invalidPreview, std::move(token));
    // runForOutput has tested only that there is an output and that it fits. A tree, which is
    // optional, gets its own validation before it is handed out.
    if (output.tree)
        PreviewTreeNode::validate(*output.tree);
    co_return output;
}

// Answers false for a plugin that is unknown or may not run, where the runs in this file would
// throw a refusal.
bool PluginManager::Core::mayCopy(const QString& plugin) {
    const Entry* entry = runnable(plugin);
    return entry && granted(*entry, QLatin1String("clipboard.write"));
}

// MARK: - Table and database actions

ActorTask<QMap<QString, QList<PluginCommand>>> PluginManager::Core::actions(bool table, CancellationToken token) {
    // Lists all commands of the chosen kind, write-mode ones included. Callers must send those to
    // prepareWriteAction, because the runs below refuse them. A listable plugin without such
    // commands still appears, with an empty list.
    co_await discoverOnce(token);
    resumed(u"discover");
    QMap<QString, QList<PluginCommand>> listed;
    for (const auto& [id, entry] : entries) {
        if (listable(id))
            listed.insert(entry.package.manifest.id, table ? entry.tableActions : entry.databaseActions);
    }
    co_return listed;
}

// Runs a read-mode table action for its output. selection.read is required, since the plugin
// learns the table's name, while a database is optional.
ActorTask<PluginOutput> PluginManager::Core::runTableAction(QString plugin, QString action, QString table,
                                                            std::shared_ptr<PluginDatabase> database,
                                                            CancellationToken token) {
    const Entry* entry = runnable(plugin);
    if (!entry || !readAction(entry->tableActions, action))
        throw pluginRefusal(messages::tableActionUnavailable);
    // The length is that of the UTF-8 form: 2000 characters of three bytes each make 6000 bytes
    // and are refused, although the string has only 2000 characters.
    const qsizetype bytes = table.toUtf8().size();
    if (bytes < 1 || bytes > tableNameBytes || table.contains(QChar(u'\0')))
        throw pluginRefusal(messages::invalidTableName);
    if (!granted(*entry, QLatin1String("selection.read")))
        throw pluginRefusal(messages::tableActionsNeedSelection);

    PluginRunScope scope;
    // Keeps those of the two permissions that are granted. If neither is, the database is withheld
    // even when the caller passed one, and the action has only the table's name to work with.
    scope.permissions = grantedAmong(*entry, {"database.read", "schema.read"});
    if (!scope.permissions.isEmpty())
        scope.database = std::move(database);
    PluginRequest request;
    request.source = entry->package.source;
    request.tableAction = std::move(action);
    request.tableName = std::move(table);
    // Asks the scope and not the argument, so it is false both when no database was given and when
    // it was withheld. It has to be set before `scope` is moved below.
    request.databaseAvailable = scope.database != nullptr;
    co_return co_await runForOutput(std::move(plugin), std::move(request), std::move(scope),
                                    messages::invalidTableOutput, std::move(token));
}

// Unlike a table action, a database action has nothing to work on without a database, so both a
// database and a read permission are mandatory.
ActorTask<PluginOutput> PluginManager::Core::runDatabaseAction(QString plugin, QString action,
                                                               std::shared_ptr<PluginDatabase> database,
                                                               CancellationToken token) {
    const Entry* entry = runnable(plugin);
    if (!entry || !readAction(entry->databaseActions, action))
        throw pluginRefusal(messages::databaseActionUnavailable);
    if (!database)
        throw pluginRefusal(messages::openDatabaseFirst);
    PluginRunScope scope;
    scope.permissions = grantedAmong(*entry, {"database.read", "schema.read"});
    // One of the two permissions is enough; the run then gets only that one.
    if (scope.permissions.isEmpty())
        throw pluginRefusal(messages::databaseActionsNeedRead);
    scope.database = std::move(database);

    PluginRequest request;
    request.source = entry->package.source;
    request.databaseAction = std::move(action);
    request.databaseAvailable = true;
    co_return co_await runForOutput(std::move(plugin), std::move(request), std::move(scope),
                                    messages::invalidDatabaseOutput, std::move(token));
}

// MARK: - The run of an output

ActorTask<PluginOutput> PluginManager::Core::runForOutput(QString plugin, PluginRequest request, PluginRunScope scope,
                                                          const char* invalidOutput, CancellationToken token) {
    // Taken before the run, so that checkResumed can compare it with the state found afterwards.
    const std::int64_t revision = generation;
    const PluginReply reply = co_await invoke(plugin, std::move(request), std::move(scope), token);
    resumed(u"run");
    // Comes before the output is looked at: if the plugin lost its access during the run, its
    // answer is not shown, even if well formed.
    checkResumed(plugin, revision, token);
    // The caller's message covers both a missing output and one that outputFits rejects. The test
    // for presence comes first because the second part dereferences it.
    if (!reply.output || !outputFits(*reply.output))
        throw pluginRefusal(invalidOutput);
    co_return *reply.output;
}

// MARK: - PluginManager

QFuture<QList<InstalledPreviewer>> PluginManager::cellPreviewers() { return core_->cellPreviewers({}).future(); }

// Takes references, but the core's coroutine has parameters by value. The copies are made in this
// call, so the arguments need not outlive it.
QFuture<PluginOutput> PluginManager::preview(const QString& plugin, const QString& previewer,
                                             const PluginPreviewInput& input, CancellationToken token) {
    return core_->preview(plugin, previewer, input, std::move(token)).future();
}

QFuture<bool> PluginManager::mayCopy(const QString& plugin) {
    // The name is captured by value, because the reference may no longer be valid when the lambda
    // runs.
    return core_->call([core = core_.get(), plugin] { return core->mayCopy(plugin); });
}

// This and databaseActions share one listing in the core; the flag picks the command list.
QFuture<QMap<QString, QList<PluginCommand>>> PluginManager::tableActions(CancellationToken token) {
    return core_->actions(true, std::move(token)).future();
}

QFuture<QMap<QString, QList<PluginCommand>>> PluginManager::databaseActions(CancellationToken token) {
    return core_->actions(false, std::move(token)).future();
}

QFuture<PluginOutput> PluginManager::runTableAction(QString plugin, QString action, QString table,
                                                    std::shared_ptr<PluginDatabase> database,
                                                    CancellationToken token) {
    return core_->runTableAction(std::move(plugin), std::move(action), std::move(table), std::move(database),
                                 std::move(token))
        .future();
}

QFuture<PluginOutput> PluginManager::runDatabaseAction(QString plugin, QString action,
                                                       std::shared_ptr<PluginDatabase> database,
                                                       CancellationToken token) {
    return core_->runDatabaseAction(std::move(plugin), std::move(action), std::move(database), std::move(token))
        .future();
}

} // namespace orvik
