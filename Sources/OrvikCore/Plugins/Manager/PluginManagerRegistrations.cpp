#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"
#include "OrvikCore/Plugins/Package/PluginInspector.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginTemplate.h"
#include "OrvikCore/Plugins/Package/PluginWorkspace.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace orvik {

namespace {

constexpr qsizetype titleBytes = 480;

DatabaseError refusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

bool validIdentifier(const QString& id) { return pluginItemRules::isItemIdentifier(id); }

bool validExtension(const QString& extension) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]{1,10}")));
    return pattern.match(extension).hasMatch();
}

bool plainTitle(const QString& title) { return !title.isEmpty() && title.toUtf8().size() <= titleBytes; }
bool trimmedTitle(const QString& title) { return pluginItemRules::isTitle(title, titleBytes); }

bool uniqueIdentifiers(QStringList ids) {
    ids.sort();
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// One registration kept as its JSON object, read only for the members these checks use. A member
// of the wrong JSON type reads as invalid, so the list's own check refuses it.
struct RawItem {
    QJsonObject object;
    bool isObject = false;

    std::optional<QString> string(const QString& key) const {
        const QJsonValue value = object.value(key);
        if (value.isString())
            return value.toString();
        return std::nullopt;
    }
    QString id() const { return string(QStringLiteral("id")).value_or(QString()); }
    QString title() const { return string(QStringLiteral("title")).value_or(QString()); }
    // Absent (or null) counts as absent; any other type as invalid.
    bool optionalStringIn(const QString& key, std::initializer_list<const char16_t*> allowed) const {
        const QJsonValue value = object.value(key);
        if (value.isUndefined() || value.isNull())
            return true;
        if (!value.isString())
            return false;
        return std::any_of(allowed.begin(), allowed.end(),
                           [&](const char16_t* option) { return value.toString() == QStringView(option); });
    }
    bool validNamed() const { return isObject && object.value(QStringLiteral("id")).isString(); }
};

QList<RawItem> itemsOf(const std::optional<QJsonArray>& list) {
    QList<RawItem> items;
    if (!list)
        return items;
    for (const QJsonValue& value : *list)
        items.append({value.toObject(), value.isObject()});
    return items;
}

template <class Items, class IdOf>
QStringList identifiersOf(const Items& items, IdOf idOf) {
    QStringList ids;
    for (const auto& item : items)
        ids.append(idOf(item));
    return ids;
}

QStringList rawIdentifiers(const QList<RawItem>& items) {
    return identifiersOf(items, [](const RawItem& item) { return item.id(); });
}

bool allNamed(const QList<RawItem>& items) {
    return std::all_of(items.begin(), items.end(), [](const RawItem& item) { return item.validNamed(); });
}

// A counted list with unique, well-formed identifiers and titles (trimmed title rule).
bool titledItems(const QList<RawItem>& items, qsizetype cap) {
    return items.size() <= cap && allNamed(items) && uniqueIdentifiers(rawIdentifiers(items)) &&
           std::all_of(items.begin(), items.end(),
                       [](const RawItem& item) { return validIdentifier(item.id()) && trimmedTitle(item.title()); });
}

bool titledActions(const QList<PluginCommand>& actions) {
    return actions.size() <= 32 &&
           uniqueIdentifiers(identifiersOf(actions, [](const PluginCommand& action) { return action.id; })) &&
           std::all_of(actions.begin(), actions.end(), [](const PluginCommand& action) {
               return validIdentifier(action.id) && trimmedTitle(action.title);
           });
}

// The records behind the raw items, read only where their own validators need them; a record
// that does not read throws the reader's JsonError.
template <class Record>
Record recordOf(const RawItem& item, const char* list) {
    return Record::fromJson(JsonReader(item.object, QString::fromUtf8(list)));
}

template <class Record>
QList<Record> recordsOf(const QList<RawItem>& items, const char* list) {
    QList<Record> records;
    for (const RawItem& item : items)
        records.append(recordOf<Record>(item, list));
    return records;
}

// The job's `fields` (absent = empty) through validateFieldDefinitions().
void validateJobFields(const RawItem& job) {
    validateFieldDefinitions(recordOf<PluginJob>(job, "jobs").fields.value_or(QList<PluginInspectorField>()));
}

void validateInspector(const RawItem& inspector) { recordOf<PluginInspector>(inspector, "inspectors").validate(); }

void validateApp(const RawItem& app) { recordOf<PluginApp>(app, "apps").validate(); }

// PluginWorkspace::validate(inspectors:jobs:) against this reply's inspectors and jobs.
void validateWorkspace(const RawItem& workspace, const QList<RawItem>& inspectors, const QList<RawItem>& jobs) {
    recordOf<PluginWorkspace>(workspace, "workspaces")
        .validate(recordsOf<PluginInspector>(inspectors, "inspectors"), recordsOf<PluginJob>(jobs, "jobs"));
}

// PluginTemplate::validate(apps:workspaces:) with this reply's workspaces and the given apps.
void validateTemplate(const RawItem& item, const QList<RawItem>& apps, const QList<RawItem>& workspaces) {
    recordOf<PluginTemplate>(item, "templates")
        .validate(recordsOf<PluginApp>(apps, "apps"), recordsOf<PluginWorkspace>(workspaces, "workspaces"));
}

} // namespace

void PluginManager::Core::validateRegistrations(const Entry& entry, const PluginReply& reply) const {
    const QStringList& granted = entry.package.manifest.permissions;
    const auto has = [&](const char* permission) { return granted.contains(QLatin1String(permission)); };

    // 1. Commands.
    if (!reply.commands)
        throw refusal(pluginRegistrationMessages::commands);
    const QList<PluginCommand>& commands = *reply.commands;
    if (commands.size() > 32 ||
        !uniqueIdentifiers(identifiersOf(commands, [](const PluginCommand& command) { return command.id; })) ||
        !std::all_of(commands.begin(), commands.end(), [](const PluginCommand& command) {
            return validIdentifier(command.id) && plainTitle(command.title);
        }))
        throw refusal(pluginRegistrationMessages::commands);

    // 2-4. Jobs.
    const QList<RawItem> jobs = itemsOf(reply.jobs);
    if (!titledItems(jobs, 8) ||
        (!jobs.isEmpty() && !has("database.read") && !has("schema.read") && !has("database.events")))
        throw refusal(pluginRegistrationMessages::jobs);
    for (const RawItem& job : jobs) {
        const std::optional<QString> mode = job.string(QStringLiteral("mode"));
        const QJsonValue snapshot = job.object.value(QStringLiteral("snapshotBeforeRun"));
        const bool snapshotBeforeRun = snapshot.isBool() && snapshot.toBool();
        const bool read = mode == u"read" && !snapshotBeforeRun;
        const bool write = mode == u"write" && snapshotBeforeRun && has("database.write");
        if (!read && !write)
            throw refusal(pluginRegistrationMessages::jobModes);
    }
    for (const RawItem& job : jobs)
        validateJobFields(job);

    // 5. Previewers.
    const QList<PluginPreviewer> previewers = reply.previewers.value_or(QList<PluginPreviewer>());
    const bool previewersValid =
        previewers.size() <= 8 &&
        uniqueIdentifiers(identifiersOf(previewers, [](const PluginPreviewer& previewer) { return previewer.id; })) &&
        std::all_of(previewers.begin(), previewers.end(), [](const PluginPreviewer& previewer) {
            const QStringList& types = previewer.storageTypes;
            const bool typesValid =
                (types.size() == 1 || (types.size() == 2 && types[0] != types[1])) &&
                std::all_of(types.begin(), types.end(), [](const QString& type) { return type == u"text" || type == u"blob"; });
            return validIdentifier(previewer.id) && plainTitle(previewer.title) && typesValid;
        }) &&
        (previewers.isEmpty() || has("selection.read"));
    if (!previewersValid)
        throw refusal(pluginRegistrationMessages::previewers);

    // 6-7. Inspectors.
    const QList<RawItem> inspectors = itemsOf(reply.inspectors);
    if (inspectors.size() > 8 || !allNamed(inspectors) || !uniqueIdentifiers(rawIdentifiers(inspectors)))
        throw refusal(pluginRegistrationMessages::inspectors);
    for (const RawItem& inspector : inspectors)
        validateInspector(inspector);

    // 8-9. Apps.
    const QList<RawItem> apps = itemsOf(reply.apps);
    if (apps.size() > 4 || !allNamed(apps) || !uniqueIdentifiers(rawIdentifiers(apps)) ||
        (!apps.isEmpty() && !has("database.write")))
        throw refusal(pluginRegistrationMessages::apps);
    for (const RawItem& app : apps)
        validateApp(app);

    // 10-11. Workspaces.
    const QList<RawItem> workspaces = itemsOf(reply.workspaces);
    if (workspaces.size() > 4 || !allNamed(workspaces) || !uniqueIdentifiers(rawIdentifiers(workspaces)) ||
        (!workspaces.isEmpty() && !has("schema.read")))
        throw refusal(pluginRegistrationMessages::workspaces);
    for (const RawItem& workspace : workspaces) {
        validateWorkspace(workspace, inspectors, jobs);
        const QJsonValue forms = workspace.object.value(QStringLiteral("forms"));
        if (forms.isArray() && !forms.toArray().isEmpty() &&
            !(has("database.read") && has("schema.read") && has("database.write")))
            throw refusal(pluginRegistrationMessages::recordForms);
    }

    // 12-13. Templates.
    const QList<RawItem> templates = itemsOf(reply.templates);
    if (templates.size() > 4 || !allNamed(templates) || !uniqueIdentifiers(rawIdentifiers(templates)) ||
        (!templates.isEmpty() && !has("database.write")))
        throw refusal(pluginRegistrationMessages::templates);
    for (const RawItem& item : templates) {
        const QJsonValue appPlugin = item.object.value(QStringLiteral("appPlugin"));
        const bool external = !appPlugin.isUndefined() && !appPlugin.isNull();
        validateTemplate(item, external ? QList<RawItem>() : apps, workspaces);
    }

    // 14. Table actions.
    const QList<PluginCommand> tableActions = reply.tableActions.value_or(QList<PluginCommand>());
    if (!tableActions.isEmpty() && (!has("selection.read") || !titledActions(tableActions)))
        throw refusal(pluginRegistrationMessages::tableActions);

    // 15. Database actions.
    const QList<PluginCommand> databaseActions = reply.databaseActions.value_or(QList<PluginCommand>());
    if (!databaseActions.isEmpty() &&
        ((!has("database.read") && !has("schema.read")) || !titledActions(databaseActions)))
        throw refusal(pluginRegistrationMessages::databaseActions);

    // 16-17. Importers.
    const QList<RawItem> importers = itemsOf(reply.importers);
    if (!titledItems(importers, 8) || (!importers.isEmpty() && !(has("file.readSelected") && has("database.write"))))
        throw refusal(pluginRegistrationMessages::importers);
    const auto nativeFormat = [](const RawItem& item) {
        return item.optionalStringIn(QStringLiteral("nativeFormat"), {u"csv", u"typed-jsonl"});
    };
    if (!std::all_of(importers.begin(), importers.end(), nativeFormat))
        throw refusal(pluginRegistrationMessages::nativeImporter);

    // 18-19. Exporters.
    const QList<RawItem> exporters = itemsOf(reply.exporters);
    const bool extensionsValid = std::all_of(exporters.begin(), exporters.end(), [](const RawItem& item) {
        return validExtension(item.string(QStringLiteral("fileExtension")).value_or(QString()));
    });
    if (!titledItems(exporters, 8) || !extensionsValid ||
        (!exporters.isEmpty() && !(has("database.read") && has("file.writeSelected"))))
        throw refusal(pluginRegistrationMessages::exporters);
    if (!std::all_of(exporters.begin(), exporters.end(), nativeFormat))
        throw refusal(pluginRegistrationMessages::nativeExporter);

    // 20. Action modes: table actions, then database actions.
    for (const QList<PluginCommand>* actions : {&tableActions, &databaseActions}) {
        for (const PluginCommand& action : *actions) {
            const bool read = !action.mode || *action.mode == u"read";
            const bool write = action.mode && *action.mode == u"write" && has("database.write");
            if (!read && !write)
                throw refusal(pluginRegistrationMessages::writeActions);
        }
    }
}

ActorTask<void> PluginManager::Core::loadCommands(QString plugin, std::int64_t revision, CancellationToken token) {
    const auto found = entries.find(plugin);
    if (found == entries.end() || !found->second.enabled)
        throw refusal(pluginManagerMessages::disabled);
    PluginRequest request;
    request.source = found->second.package.source;
    // No database, no permissions: every database, event or storage call is refused.
    const PluginReply reply = co_await invoke(plugin, std::move(request), PluginRunScope(), token);

    // The check and the store happen in this one turn.
    const auto entry = entries.find(plugin);
    if (generation != revision || entry == entries.end() || !entry->second.enabled)
        throw Cancelled();
    validateRegistrations(entry->second, reply);
    Entry& stored = entry->second;
    stored.jobs = reply.jobs.value_or(QJsonArray());
    stored.exporters = reply.exporters.value_or(QJsonArray());
    stored.importers = reply.importers.value_or(QJsonArray());
    stored.databaseActions = reply.databaseActions.value_or(QList<PluginCommand>());
    stored.tableActions = reply.tableActions.value_or(QList<PluginCommand>());
    stored.inspectors = reply.inspectors.value_or(QJsonArray());
    stored.workspaces = reply.workspaces.value_or(QJsonArray());
    stored.templates = reply.templates.value_or(QJsonArray());
    stored.apps = reply.apps.value_or(QJsonArray());
    stored.previewers = reply.previewers.value_or(QList<PluginPreviewer>());
    stored.commands = *reply.commands;
    stored.registrationError.reset();
}

} // namespace orvik
