/*
 * Runs an enabled plugin to collect what it registers, checks the whole reply and only then stores
 * it on the plugin's entry. loadCommands drives this: it invokes the plugin with an empty run
 * scope, looks the entry up again, and hands the reply to validateRegistrations. That check walks
 * the lists in a fixed order and throws at the first one it refuses, so the order decides which
 * message a plugin with several faults gets. Later checks build on lists accepted earlier, as when
 * a workspace is held against the jobs and inspectors of the same reply.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"

#include <algorithm>

namespace orvik {

namespace {

// Counted in UTF-8 bytes, not characters: 160 three-byte characters make exactly 480 and pass, 161
// make 483 and fail.
constexpr qsizetype titleBytes = 480;


using pluginDeclarationRules::hasUniqueIds;
using pluginDeclarationRules::isItemIdentifier;

bool plainTitle(const QString& title) { return !title.isEmpty() && title.toUtf8().size() <= titleBytes; }

// A list of at most `cap` records with distinct identifiers.
template <class Record>
bool countedUnique(const QList<Record>& records, qsizetype cap) {
    // The size is tested first, so an oversized list is turned down before its identifiers are
    // compared.
    return records.size() <= cap && hasUniqueIds(records);
}

// Titles go through isTrimmedTitle here instead of plainTitle, so titleBytes plays no part for
// table and database actions.
bool titledActions(const QList<PluginCommand>& actions) {
    return countedUnique(actions, 32) && std::all_of(actions.begin(), actions.end(), [](const PluginCommand& action) {
               return isItemIdentifier(action.id) && pluginDeclarationRules::isTrimmedTitle(action.title);
           });
}

} // namespace

// Returns normally only when every list passes; a refusal leaves as an exception and nothing is
// changed. Permissions are read from the installed manifest, not the reply, so a plugin gains none
// by what it registers.
void PluginManager::Core::validateRegistrations(const Entry& entry, const PluginReply& reply) const {
    const QStringList& granted = entry.package.manifest.permissions;
    const auto has = [&](const char* permission) { return granted.contains(QLatin1String(permission)); };

    // 1. Commands.
    if (!reply.commands)
        throw pluginRefusal(pluginRegistrationMessages::commands);
    // Commands are the one list that must be present; the other lists fall back to an empty one
    // when absent.
    const QList<PluginCommand>& commands = *reply.commands;
    if (!countedUnique(commands, 32) || !std::all_of(commands.begin(), commands.end(), [](const PluginCommand& command) {
            return isItemIdentifier(command.id) && plainTitle(command.title);
        }))
        throw pluginRefusal(pluginRegistrationMessages::commands);

    // 2-4. Jobs: the list, their modes, their fields.
    const QList<PluginJob> jobs = reply.jobs.value_or(QList<PluginJob>());
    // The jobs stay in a local because the workspace check further down needs them again.
    PluginJob::validate(jobs, granted);

    // 5. Previewers.
    const QList<PluginPreviewer> previewers = reply.previewers.value_or(QList<PluginPreviewer>());
    // The permission is asked for only when there is a previewer, so a plugin without
    // selection.read may still send an empty list.
    const bool previewersValid =
        countedUnique(previewers, 8) &&
        std::all_of(previewers.begin(), previewers.end(), [](const PluginPreviewer& previewer) {
            // One type, or two different ones: {text}, {blob} and {text, blob} pass, while an
            // empty list and {text, text} fail. The size test comes first and guards both index
            // reads.
            const QStringList& types = previewer.storageTypes;
            const bool typesValid =
                (types.size() == 1 || (types.size() == 2 && types[0] != types[1])) &&
                std::all_of(types.begin(), types.end(), [](const QString& type) { return type == u"text" || type == u"blob"; });
            return isItemIdentifier(previewer.id) && plainTitle(previewer.title) && typesValid;
        }) &&
        (previewers.isEmpty() || has("selection.read"));
    if (!previewersValid)
        throw pluginRefusal(pluginRegistrationMessages::previewers);

    // 6-7. Inspectors.
    const QList<PluginInspector> inspectors = reply.inspectors.value_or(QList<PluginInspector>());
    // Count and identifiers are settled for the list as a whole before each inspector checks its
    // own content.
    if (!countedUnique(inspectors, 8))
        throw pluginRefusal(pluginRegistrationMessages::inspectors);
    for (const PluginInspector& inspector : inspectors)
        inspector.validate();

    // 8-9. Apps.
    const QList<PluginApp> apps = reply.apps.value_or(QList<PluginApp>());
    if (!countedUnique(apps, 4) || (!apps.isEmpty() && !has("database.write")))
        throw pluginRefusal(pluginRegistrationMessages::apps);
    for (const PluginApp& app : apps)
        app.validate();

    // 10-11. Workspaces, against this reply's inspectors and jobs.
    const QList<PluginWorkspace> workspaces = reply.workspaces.value_or(QList<PluginWorkspace>());
    if (!countedUnique(workspaces, 4) || (!workspaces.isEmpty() && !has("schema.read")))
        throw pluginRefusal(pluginRegistrationMessages::workspaces);
    for (const PluginWorkspace& workspace : workspaces) {
        // Both lists have passed their own checks by now, so a workspace is compared only with
        // accepted inspectors and jobs.
        workspace.validate(inspectors, jobs);
        // Having any workspace already required schema.read, so forms in effect add database.read
        // and database.write.
        if (workspace.forms && !workspace.forms->isEmpty() &&
            !(has("database.read") && has("schema.read") && has("database.write")))
            throw pluginRefusal(pluginRegistrationMessages::recordForms);
    }

    // 12-13. Templates, against this reply's workspaces and, unless the App is another plugin's,
    // this reply's Apps.
    const QList<PluginTemplate> templates = reply.templates.value_or(QList<PluginTemplate>());
    if (!countedUnique(templates, 4) || (!templates.isEmpty() && !has("database.write")))
        throw pluginRefusal(pluginRegistrationMessages::templates);
    for (const PluginTemplate& item : templates)
        item.validate(item.appPlugin ? QList<PluginApp>() : apps, workspaces);

    // 14. Table actions.
    const QList<PluginCommand> tableActions = reply.tableActions.value_or(QList<PluginCommand>());
    if (!tableActions.isEmpty() && (!has("selection.read") || !titledActions(tableActions)))
        throw pluginRefusal(pluginRegistrationMessages::tableActions);

    // 15. Database actions.
    const QList<PluginCommand> databaseActions = reply.databaseActions.value_or(QList<PluginCommand>());
    // Either read permission is enough: schema.read alone admits database actions, having neither
    // refuses them.
    if (!databaseActions.isEmpty() &&
        ((!has("database.read") && !has("schema.read")) || !titledActions(databaseActions)))
        throw pluginRefusal(pluginRegistrationMessages::databaseActions);

    // 16-17. Importers; 18-19. Exporters.
    PluginImporter::validate(reply.importers.value_or(QList<PluginImporter>()), granted);
    PluginExporter::validate(reply.exporters.value_or(QList<PluginExporter>()), granted);

    // 20. Action modes: table actions, then database actions.
    for (const QList<PluginCommand>* actions : {&tableActions, &databaseActions}) {
        // A missing mode counts as "read". "write" passes only with database.write, and any other
        // text, such as "delete", is refused.
        for (const PluginCommand& action : *actions) {
            const bool read = !action.mode || *action.mode == u"read";
            const bool write = action.mode && *action.mode == u"write" && has("database.write");
            if (!read && !write)
                throw pluginRefusal(pluginRegistrationMessages::writeActions);
        }
    }
}

// The caller passes the generation it is working for as revision; a reply that arrives after the
// generation has moved on is dropped.
ActorTask<void> PluginManager::Core::loadCommands(QString plugin, std::int64_t revision, CancellationToken token) {
    const auto found = entries.find(plugin);
    if (found == entries.end() || !found->second.enabled)
        throw pluginRefusal(pluginManagerMessages::disabled);
    PluginRequest request;
    request.source = found->second.package.source;
    // No database, no permissions: every database, event or storage call is refused.
    const PluginReply reply = co_await invoke(plugin, std::move(request), PluginRunScope(), token);

    // The check and the store happen in this one turn.
    const auto entry = entries.find(plugin);
    // Entries may have changed while the plugin ran, so the entry is looked up afresh instead of
    // reusing the iterator from before the suspension. A stale result ends as Cancelled, not as a
    // refusal.
    if (generation != revision || entry == entries.end() || !entry->second.enabled)
        throw Cancelled();
    // Must come before the first assignment: when it throws, the entry keeps the lists it had.
    validateRegistrations(entry->second, reply);
    Entry& stored = entry->second;
    // Each list is replaced whole, so one that the reply leaves out clears what was stored
    // earlier.
    stored.jobs = reply.jobs.value_or(QList<PluginJob>());
    stored.exporters = reply.exporters.value_or(QList<PluginExporter>());
    stored.importers = reply.importers.value_or(QList<PluginImporter>());
    stored.databaseActions = reply.databaseActions.value_or(QList<PluginCommand>());
    stored.tableActions = reply.tableActions.value_or(QList<PluginCommand>());
    stored.inspectors = reply.inspectors.value_or(QList<PluginInspector>());
    stored.workspaces = reply.workspaces.value_or(QList<PluginWorkspace>());
    stored.templates = reply.templates.value_or(QList<PluginTemplate>());
    stored.apps = reply.apps.value_or(QList<PluginApp>());
    stored.previewers = reply.previewers.value_or(QList<PluginPreviewer>());
    stored.commands = *reply.commands;
    // With both errors cleared, usable and listable no longer hold this plugin back.
    stored.registrationError.reset();
    stored.lastRunError.reset();
}

} // namespace orvik
