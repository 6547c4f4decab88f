// Apps, templates and App upgrades: which plugin, App and template may be used, the inputs of a
// new App database, and the reviewed upgrade of an open one. The files themselves are built by
// the App service and upgraded by the database host, each under a lease the manager revokes at
// every revision change.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

namespace {

namespace appMessages {
inline constexpr char chooseTemplate[] = "Choose an enabled template and approve creation.";
inline constexpr char approveApp[] = "Approve creation using an enabled app plugin.";
inline constexpr char unlock[] = "Unlock Orvik to make changes.";
inline constexpr char enableOwner[] = "Enable the owning app plugin first.";
inline constexpr char enableForAdoption[] = "Enable the app plugin before reviewing adoption.";
inline constexpr char changed[] = "App definition or approval changed. Review again.";
// This constant and the three after it are pieces of a refusal that get joined to a quoted id or
// version. The trailing space matters, and the closing full stop comes from orNewer or from the
// caller: for the id "a.b" the first one becomes "Enable required plugin: a.b."
inline constexpr char enableRequired[] = "Enable required plugin: ";
inline constexpr char requiresVersion[] = " requires version ";
inline constexpr char orNewer[] = " or newer.";
inline constexpr char appUnavailable[] = "Template app dependency is unavailable: ";
// From here on the constants are prefixes of history operation names, not refusals. The title of
// the template or App follows directly, hence the trailing space.
inline constexpr char createTemplate[] = "Create template: ";
inline constexpr char createApp[] = "Create app: ";
inline constexpr char adopt[] = "Adopt: ";
inline constexpr char upgrade[] = "Upgrade: ";
} // namespace appMessages

// For sentences that are joined to other strings. A complete sentence is handed to pluginRefusal
// as it stands.
QString text(const char* sentence) { return QString::fromUtf8(sentence); }

// Returns a pointer into `items`, so it is valid only while that list lives unchanged. The callers
// copy what they need before they suspend. With duplicate ids the first one wins, and an unknown
// id gives null.
template <class Item>
const Item* firstWithID(const QList<Item>& items, const QString& id) {
    const auto found = std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.id == id; });
    return found == items.end() ? nullptr : &*found;
}

// A text a plugin wrote, as a sentence may quote it: at most `limit` characters (then "…"), each
// control, line-separating or direction-changing character written as \u{XXXX}, and the whole
// isolated from the sentence (isolatedPluginText).
QString quoted(const QString& pluginText, qsizetype limit = 128) {
    QString result;
    // Counts characters taken from the plugin's text, not units written: a surrogate pair counts
    // once, and so does an escape, although it writes eight units.
    qsizetype taken = 0;
    for (qsizetype index = 0; index < pluginText.size(); ++index) {
        // Tested before a further character is read, so the ellipsis appears only when something
        // is really cut: with the limit of 128, a text of 128 characters comes back whole, and one
        // of 129 becomes 128 characters and "…".
        if (taken == limit)
            return isolatedPluginText(result + QChar(0x2026));
        const QChar character = pluginText.at(index);
        const char16_t unit = character.unicode();
        // A complete pair has to be recognised before the test below, which escapes surrogates; in
        // the other order both halves of an ordinary emoji would be escaped. The second half is
        // consumed here, so the loop does not see it again. A surrogate without its partner falls
        // through and is escaped.
        if (character.isHighSurrogate() && index + 1 < pluginText.size() && pluginText.at(index + 1).isLowSurrogate()) {
            result += character;
            result += pluginText.at(++index);
        } else if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0) || character.isSurrogate() || unit == 0x2028 ||
                   unit == 0x2029 || (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069) ||
                   unit == 0x200E || unit == 0x200F || unit == 0x061C) {
            result += QStringLiteral("\\u{") + QString::number(unit, 16).toUpper().rightJustified(4, u'0') + u'}';
        } else {
            result += character;
        }
        ++taken;
    }
    return isolatedPluginText(result);
}

// Whether the installed "major.minor.patch" version is at least `minimum`: component by component,
// a longer component being the greater and equal lengths compared character by character, so
// decimal components compare as numbers (1.10.0 meets 1.9.0).
bool meetsMinimum(const QString& installed, const QString& minimum) {
    const QStringList have = installed.split(u'.', Qt::SkipEmptyParts);
    const QStringList need = minimum.split(u'.', Qt::SkipEmptyParts);
    for (qsizetype index = 0; index < have.size(); ++index) {
        // Everything before this point was equal and the installed version still has components
        // left: 1.2.1 meets a minimum of 1.2.
        if (index >= need.size())
            return true;
        const QString& a = have.at(index);
        const QString& b = need.at(index);
        if (a == b)
            continue;
        // The first component that differs decides, and later ones are not looked at. For 1.10.0
        // against 1.9.0 the second components are "10" and "9", and two digits beat one. Length
        // stands for size only as long as components carry no leading zeros.
        if (a.size() != b.size())
            return a.size() > b.size();
        // With equal lengths, comparing decimal digits as text gives the numeric order: "8"
        // against "9" fails, so 1.8.2 does not meet 1.9.0.
        return a > b;
    }
    // Reached when no installed component differed from its counterpart, so an equal version meets
    // the minimum.
    return true;
}

// The version of a migration list's last migration; none for an empty list.
std::optional<std::int64_t> lastVersion(const QList<PluginAppMigration>& migrations) {
    // last() must not be called on an empty list. The empty optional also lets two Apps without
    // migrations compare as equal, and one without migrations differ from one that has some.
    if (migrations.isEmpty())
        return std::nullopt;
    return migrations.last().version;
}

// Whether the registered App is still the one a plan was made for: the same last version and the
// same digest at every position both lists hold.
bool sameDefinition(const PluginApp& registered, const PluginApp& planned) {
    // A plan made when the last migration was 3 fails here as soon as the registered App ends at
    // 4, before any digest is computed.
    if (lastVersion(registered.migrations) != lastVersion(planned.migrations))
        return false;
    // The shorter length keeps at() within both lists.
    const qsizetype shared = std::min(registered.migrations.size(), planned.migrations.size());
    for (qsizetype index = 0; index < shared; ++index)
        if (PluginApp::digest(registered.migrations.at(index)) != PluginApp::digest(planned.migrations.at(index)))
            return false;
    return true;
}

} // namespace

ActorTask<QList<InstalledApp>> PluginManager::Core::apps(CancellationToken token) {
    co_await discoverOnce(token);
    resumed(u"discover");
    QList<InstalledApp> listed;
    // The loop has no co_await, so the references into `entries` are not held across a suspension.
    // The listed items carry the plugin's id and name next to the App, which lets a caller use
    // them without going back to the entry.
    for (const auto& [id, entry] : entries) {
        if (!listable(id))
            continue;
        for (const PluginApp& app : entry.apps)
            listed.append(InstalledApp{entry.package.manifest.id, entry.package.manifest.name, app});
    }
    // By the joined text, not the pair: "a.b-c/x" sorts before "a.b/x".
    std::stable_sort(listed.begin(), listed.end(),
                     [](const InstalledApp& a, const InstalledApp& b) { return a.id() < b.id(); });
    co_return listed;
}

// Lists the templates of listable plugins, including those that cannot be used at the moment. Such
// a template carries the reason in dependencyError instead of being left out.
ActorTask<QList<InstalledTemplate>> PluginManager::Core::templates(CancellationToken token) {
    co_await discoverOnce(token);
    resumed(u"discover");
    QList<InstalledTemplate> listed;
    for (const auto& [id, entry] : entries) {
        if (!listable(id))
            continue;
        for (const PluginTemplate& pluginTemplate : entry.templates) {
            InstalledTemplate item{entry.package.manifest.id, entry.package.manifest.name, pluginTemplate, std::nullopt};
            try {
                // Called for its refusals alone; the resolved App is dropped. This is the same
                // check createTemplate makes, so an empty dependencyError means that the
                // template's dependencies resolved at the time of listing.
                resolveTemplate(pluginTemplate, id);
            } catch (...) {
                // Catches whatever was thrown, so one unresolvable template costs its own entry a
                // sentence and does not fail the whole listing.
                item.dependencyError = failureSentence(std::current_exception());
            }
            listed.append(std::move(item));
        }
    }
    // Ordered by the joined id, as in apps().
    std::stable_sort(listed.begin(), listed.end(),
                     [](const InstalledTemplate& a, const InstalledTemplate& b) { return a.id() < b.id(); });
    co_return listed;
}

// Resolves in a fixed order: the required plugins with their versions, then the App's owner and
// the App, then the template against that owner. The first failure is thrown, so a template with
// several problems reports one at a time. The App is returned as a copy, which the caller may keep
// across a suspension.
std::pair<QString, PluginApp> PluginManager::Core::resolveTemplate(const PluginTemplate& pluginTemplate,
                                                                    const QString& plugin) {
    // Without a list of required plugins the loop runs over an empty one. The temporary from
    // value_or lives until the loop ends.
    for (const PluginTemplateDependency& dependency :
         pluginTemplate.requiredPlugins.value_or(QList<PluginTemplateDependency>())) {
        const Entry* required = usable(dependency.id);
        if (!required)
            throw pluginRefusal(text(appMessages::enableRequired) + quoted(dependency.id) + u'.');
        if (!meetsMinimum(required->package.manifest.version, dependency.minimumVersion))
            throw pluginRefusal(quoted(dependency.id) + text(appMessages::requiresVersion) + quoted(dependency.minimumVersion) +
                          text(appMessages::orNewer));
    }
    // A template that names no App plugin uses an App of the plugin it came with.
    const QString appOwner = pluginTemplate.appPlugin.value_or(plugin);
    const Entry* owning = usable(appOwner);
    // An owner that is not usable and an App the owner does not have both end as null and share
    // one refusal, which names owner and App.
    const PluginApp* app = owning ? firstWithID(owning->apps, pluginTemplate.app) : nullptr;
    if (!app)
        throw pluginRefusal(text(appMessages::appUnavailable) + quoted(appOwner) + u'/' + quoted(pluginTemplate.app) + u'.');
    // Checked against the Apps and workspaces of the App's owner, which may be a different plugin
    // from the one that brought the template.
    pluginTemplate.validate(owning->apps, owning->workspaces);
    return {appOwner, *app};
}

ActorTask<PluginAppCreation> PluginManager::Core::createTemplate(QString plugin, QString templateID,
                                                                 bool includeSamples,
                                                                 std::optional<PluginInspectorValues> configuration,
                                                                 QString destination,
                                                                 std::shared_ptr<PluginWritePolicy> policy,
                                                                 bool approved, CancellationToken token) {
    // Without approval nothing is looked up, so a missing approval, an unusable plugin, a missing
    // permission and an unknown template all end in the same refusal below.
    const Entry* entry = approved ? usable(plugin) : nullptr;
    // The write permission is demanded of the plugin that brings the template, not of the App's
    // owner.
    const PluginTemplate* found =
        entry && entry->package.manifest.permissions.contains(QStringLiteral("database.write"))
            ? firstWithID(entry->templates, templateID)
            : nullptr;
    if (!found)
        throw pluginRefusal(appMessages::chooseTemplate);
    // A copy, so that nothing below depends on the pointer into the plugin's entry.
    const PluginTemplate pluginTemplate = *found;
    auto [appOwner, app] = resolveTemplate(pluginTemplate, plugin);

    PluginInspectorValues values;
    // A given configuration is taken as it is, with no initial values filled in for fields it
    // lacks. The initial values of the fields are used only when there is no configuration at all.
    if (configuration) {
        values = std::move(*configuration);
    } else {
        for (const PluginInspectorField& field : pluginTemplate.fields.value_or(QList<PluginInspectorField>()))
            values.insert(field.id, field.initialValue);
    }
    // The rows the user configured come before the sample rows.
    QList<PluginTemplateSeed> seeds = pluginTemplate.configuredSeeds(values);
    if (includeSamples)
        seeds.append(pluginTemplate.sampleData);
    // Runs after the samples are appended, so configured and sample rows are both checked, and
    // before a lease or a file exists, so a refusal leaves nothing to undo.
    PluginTemplate::validateSeeds(seeds, app);

    co_return co_await createWithLease(std::move(app), std::move(appOwner), std::move(destination), std::move(policy),
                                       std::move(seeds), text(appMessages::createTemplate) + pluginTemplate.title,
                                       std::move(token));
}

// Creates an App without a template: the lookup follows createTemplate, but there are no seeds,
// and the plugin asked for is itself the App's owner.
ActorTask<PluginAppCreation> PluginManager::Core::createApp(QString plugin, QString app, QString destination,
                                                            std::shared_ptr<PluginWritePolicy> policy, bool approved,
                                                            CancellationToken token) {
    const Entry* entry = approved ? usable(plugin) : nullptr;
    const PluginApp* found = entry ? firstWithID(entry->apps, app) : nullptr;
    if (!found)
        throw pluginRefusal(appMessages::approveApp);
    const PluginApp definition = *found;
    // `definition` is copied into the call rather than moved, because the same call reads its
    // title and the order in which arguments are evaluated is not fixed.
    co_return co_await createWithLease(definition, std::move(plugin), std::move(destination), std::move(policy), {},
                                       text(appMessages::createApp) + definition.title, std::move(token));
}

// The common end of createTemplate and createApp. It holds a lease in appCreations for as long as
// the service works on the file, and both ways out of the service call take it out again.
ActorTask<PluginAppCreation> PluginManager::Core::createWithLease(PluginApp app, QString appOwner,
                                                                  QString destination,
                                                                  std::shared_ptr<PluginWritePolicy> policy,
                                                                  QList<PluginTemplateSeed> seeds, QString operation,
                                                                  CancellationToken token) {
    // The ticket is read under the policy's lock, held for that read only ("Unlock Orvik to make
    // changes." while writes are off).
    if (!policy)
        throw pluginRefusal(appMessages::unlock);
    // Read before the lease is registered, so a refusal here leaves no entry behind in
    // appCreations. The service receives the ticket together with the policy.
    const std::int64_t ticket = policy->ticket();

    // A fresh key for each creation lets several run at once without replacing one another's
    // lease.
    const QUuid key = QUuid::createUuid();
    // The map and the service share this one object, which is how a revocation by the manager
    // reaches work already under way.
    const auto lease = std::make_shared<PluginReadLifetime>();
    appCreations[key] = lease;
    std::optional<PluginHistoryContext> history;
    // Must come before the call below, which moves appOwner away; here it is copied. The history
    // names the App's owner, even when another plugin's template started the creation. Without a
    // history store the service gets no context.
    if (historyStore)
        history = PluginHistoryContext{historyStore, appOwner, std::move(operation)};
    // A reference of its own keeps the service alive until the awaited call has finished, whatever
    // happens to the member meanwhile.
    const std::shared_ptr<PluginAppService> service = appService;
    PluginAppCreation created;
    try {
        created = co_await service->create(std::move(app), std::move(appOwner), std::move(destination),
                                           std::move(policy), ticket, lease, std::move(seeds), std::move(history),
                                           std::move(token));
    } catch (...) {
        // The lease must leave the map on failure too, or it would stay registered for work that
        // has ended.
        appCreations.erase(key);
        throw;
    }
    resumed(u"create");
    // The service published the file after its last check of the lease: the creation stands.
    appCreations.erase(key);
    co_return created;
}

// Serves both upgrade and adoption. Without adoptingVersion it plans an upgrade; with one it plans
// the adoption of a database at that version. Here the value picks the refusal sentence and is
// passed on to the database.
ActorTask<PluginAppUpgradePlan> PluginManager::Core::appUpgradePlan(QString plugin, QString app,
                                                                    std::optional<std::int64_t> adoptingVersion,
                                                                    std::shared_ptr<PluginDatabase> database,
                                                                    CancellationToken token) {
    const Entry* entry = usable(plugin);
    const PluginApp* found = entry ? firstWithID(entry->apps, app) : nullptr;
    if (!found)
        throw pluginRefusal(adoptingVersion ? appMessages::enableForAdoption : appMessages::enableOwner);
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    // Copies the name and the App out of the entry before the suspension below; `entry` and
    // `found` are not used after it.
    InstalledApp installed{plugin, entry->package.manifest.name, *found};
    // The database call takes no token, so a cancellation is honoured here, before the planning
    // starts.
    token.throwIfCancelled();
    PluginAppUpgradePlan plan = co_await database->appUpgradePlan(std::move(installed), adoptingVersion);
    resumed(u"appUpgradePlan");
    // The plan carries all that the apply checks again; the manager keeps nothing of it.
    co_return plan;
}

// Applies a plan the user has reviewed. Entries may have changed between plan and approval, so the
// App is looked up again and compared with the one in the plan before anything is registered or
// written.
ActorTask<PluginAppUpgradeResult> PluginManager::Core::upgradeApp(PluginAppUpgradePlan plan,
                                                                  std::shared_ptr<PluginDatabase> database,
                                                                  bool approved,
                                                                  std::shared_ptr<SnapshotService> snapshots,
                                                                  SnapshotService::Progress progress,
                                                                  CancellationToken token) {
    // A reference into `plan`, so it must not be read once the plan has been moved into the
    // database call.
    const QString& plugin = plan.app.pluginID;
    const Entry* entry = approved ? usable(plugin) : nullptr;
    const PluginApp* registered = entry ? firstWithID(entry->apps, plan.app.app.id) : nullptr;
    // Missing approval, an unusable plugin, an App that is gone and a changed definition share one
    // refusal, which asks for a new review. The null test has to come first, since sameDefinition
    // dereferences the pointer.
    if (!registered || !sameDefinition(*registered, plan.app.app))
        throw pluginRefusal(appMessages::changed);
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);

    // The policy comes from the open database rather than from the caller as in a creation. As
    // there, the ticket is read before the lease is registered.
    const std::int64_t ticket = database->writePolicy()->ticket();

    const QUuid key = QUuid::createUuid();
    const auto lease = std::make_shared<PluginReadLifetime>();
    appCreations[key] = lease;
    // Concatenated, not formatted: a title may hold "%1" and the like.
    const std::int64_t version = plan.adopting ? plan.currentVersion : plan.app.app.latestVersion();
    // An adoption names the version the database already has, an upgrade the one it will reach:
    // with the title "Tasks", adopting at version 2 gives "Adopt: Tasks v2", and upgrading to
    // version 5 gives "Upgrade: Tasks v5".
    const QString operation = text(plan.adopting ? appMessages::adopt : appMessages::upgrade) + plan.app.app.title +
                              QStringLiteral(" v") + QString::number(version);
    std::optional<PluginHistoryContext> history;
    // Copies the plugin id while `plan` is still intact.
    if (historyStore)
        history = PluginHistoryContext{historyStore, plugin, operation};

    PluginAppUpgradeResult result;
    try {
        // From here on `plan`, and with it `plugin`, holds nothing usable; the operation name and
        // the history context were built beforehand for that reason.
        result = co_await database->upgradeApp(std::move(plan), ticket, lease, std::move(snapshots), std::move(progress),
                                               std::move(history), std::move(token));
    } catch (...) {
        // As in createWithLease, a failed upgrade must not leave its lease registered.
        appCreations.erase(key);
        throw;
    }
    resumed(u"upgradeApp");
    // The host committed after its last check of the lease: the upgrade stands.
    appCreations.erase(key);
    co_return result;
}

// The public methods from here on hold no checks of their own: each starts the matching core
// coroutine and returns its future. The core coroutines take their parameters by value because
// they can outlive this call; a reference to a caller's argument could dangle after the first
// suspension.
QFuture<QList<InstalledApp>> PluginManager::apps(CancellationToken token) {
    return core_->apps(std::move(token)).future();
}

QFuture<QList<InstalledTemplate>> PluginManager::templates(CancellationToken token) {
    return core_->templates(std::move(token)).future();
}

QFuture<PluginAppCreation> PluginManager::createTemplate(QString plugin, QString templateID, bool includeSamples,
                                                         std::optional<PluginInspectorValues> configuration,
                                                         QString destination,
                                                         std::shared_ptr<PluginWritePolicy> policy, bool approved,
                                                         CancellationToken token) {
    return core_
        ->createTemplate(std::move(plugin), std::move(templateID), includeSamples, std::move(configuration),
                         std::move(destination), std::move(policy), approved, std::move(token))
        .future();
}

QFuture<PluginAppCreation> PluginManager::createApp(QString plugin, QString app, QString destination,
                                                    std::shared_ptr<PluginWritePolicy> policy, bool approved,
                                                    CancellationToken token) {
    return core_
        ->createApp(std::move(plugin), std::move(app), std::move(destination), std::move(policy), approved,
                    std::move(token))
        .future();
}

// Passes no version, which makes the shared core method plan an upgrade.
QFuture<PluginAppUpgradePlan> PluginManager::appUpgradePlan(QString plugin, QString app,
                                                            std::shared_ptr<PluginDatabase> database,
                                                            CancellationToken token) {
    return core_->appUpgradePlan(std::move(plugin), std::move(app), std::nullopt, std::move(database), std::move(token))
        .future();
}

// The same core method as appUpgradePlan, but with a version, which turns the plan into an
// adoption and changes the refusal for a plugin that is not usable.
QFuture<PluginAppUpgradePlan> PluginManager::appAdoptionPlan(QString plugin, QString app, std::int64_t version,
                                                             std::shared_ptr<PluginDatabase> database,
                                                             CancellationToken token) {
    return core_->appUpgradePlan(std::move(plugin), std::move(app), version, std::move(database), std::move(token))
        .future();
}

// Expects a plan from appUpgradePlan or appAdoptionPlan; the plan itself records which of the two
// it is, so one method applies both.
QFuture<PluginAppUpgradeResult> PluginManager::upgradeApp(PluginAppUpgradePlan plan,
                                                          std::shared_ptr<PluginDatabase> database, bool approved,
                                                          std::shared_ptr<SnapshotService> snapshots,
                                                          std::function<void(const SnapshotProgress&)> progress,
                                                          CancellationToken token) {
    return core_
        ->upgradeApp(std::move(plan), std::move(database), approved, std::move(snapshots), std::move(progress),
                     std::move(token))
        .future();
}

} // namespace orvik
