/*
 * Runs a window's plugin operations one at a time: loading the plugin, app and template lists,
 * enabling a plugin, or creating an app at a destination. The public calls pack their arguments
 * into an Operation for perform(), which drops it while busy_ is set and otherwise starts the
 * coroutine run(). That waits for the manager or service and publishes the outcome through setters
 * that emit only on a change. Entered values are kept per template id, with the template's initial
 * values standing in until something is stored. close() outdates the ticket each run carries, so
 * late results are not shown.
 */
#include "Orvik/Plugins/Apps/AppCreationModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Package/PluginNumberDraft.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <cmath>
#include <exception>
#include <utility>

namespace orvik {

namespace {

QList<PluginInspectorField> declaredFields(const InstalledTemplate& pluginTemplate) {
    return pluginTemplate.pluginTemplate.fields.value_or(QList<PluginInspectorField>());
}

// Stores `value` under `key`; false when it was there already.
template <class Map, class Value>
bool store(Map& map, const QString& key, const Value& value) {
    // A first store counts as a change even when the value equals the default a reader would have
    // got, such as false for a sample choice.
    const auto found = map.constFind(key);
    if (found != map.constEnd() && *found == value)
        return false;
    map.insert(key, value);
    return true;
}

} // namespace

// One write policy object is shared by all creations this model starts.
PluginAppCreationModel::PluginAppCreationModel(std::shared_ptr<PluginManager> manager,
                                               std::shared_ptr<PluginAppService> service, QObject* parent)
    : QObject(parent), manager_(std::move(manager)), service_(std::move(service)),
      policy_(std::make_shared<PluginWritePolicy>()) {}

PluginAppCreationModel::~PluginAppCreationModel() { task_.cancel(); }

// MARK: Published state

void PluginAppCreationModel::setTemplates(QList<InstalledTemplate> value) {
    if (templates_ == value)
        return;
    templates_ = std::move(value);
    Q_EMIT templatesChanged();
}

void PluginAppCreationModel::setApps(QList<InstalledApp> value) {
    if (apps_ == value)
        return;
    apps_ = std::move(value);
    Q_EMIT appsChanged();
}

void PluginAppCreationModel::setPlugins(QList<InstalledPlugin> value) {
    if (plugins_ == value)
        return;
    plugins_ = std::move(value);
    Q_EMIT pluginsChanged();
}

// Each map is emptied before its signal goes out, so a listener that reads back sees the defaults
// again; a map that was already empty stays silent.
void PluginAppCreationModel::clearEntries() {
    if (!configuration_.isEmpty()) {
        configuration_.clear();
        Q_EMIT configurationChanged();
    }
    if (!numberDrafts_.isEmpty()) {
        numberDrafts_.clear();
        Q_EMIT numberDraftsChanged();
    }
    if (!sampleChoices_.isEmpty()) {
        sampleChoices_.clear();
        Q_EMIT sampleChoicesChanged();
    }
}

void PluginAppCreationModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void PluginAppCreationModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void PluginAppCreationModel::setCreated(std::optional<QString> value) {
    if (created_ == value)
        return;
    created_ = std::move(value);
    Q_EMIT createdChanged();
}

void PluginAppCreationModel::setActiveOperations(int value) {
    if (activeOperations_ == value)
        return;
    activeOperations_ = value;
    Q_EMIT activeOperationsChanged();
}

// MARK: Entered values

void PluginAppCreationModel::setConfiguration(const InstalledTemplate& pluginTemplate,
                                              const PluginInspectorValues& values) {
    if (store(configuration_, pluginTemplate.id(), values))
        Q_EMIT configurationChanged();
}

void PluginAppCreationModel::setNumberDrafts(const InstalledTemplate& pluginTemplate,
                                             const QMap<QString, QString>& drafts) {
    if (store(numberDrafts_, pluginTemplate.id(), drafts))
        Q_EMIT numberDraftsChanged();
}

void PluginAppCreationModel::setSampleChoice(const InstalledTemplate& pluginTemplate, bool include) {
    if (store(sampleChoices_, pluginTemplate.id(), include))
        Q_EMIT sampleChoicesChanged();
}

// A stored set replaces the defaults as a whole, without merging: once setConfiguration() has
// stored values for a template, a field missing from them is missing here too.
PluginInspectorValues PluginAppCreationModel::inputs(const InstalledTemplate& pluginTemplate) const {
    const auto found = configuration_.constFind(pluginTemplate.id());
    if (found != configuration_.constEnd())
        return *found;
    PluginInspectorValues values;
    for (const PluginInspectorField& field : declaredFields(pluginTemplate))
        values.insert(field.id, field.initialValue);
    return values;
}

QMap<QString, QString> PluginAppCreationModel::numbers(const InstalledTemplate& pluginTemplate) const {
    const auto found = numberDrafts_.constFind(pluginTemplate.id());
    if (found != numberDrafts_.constEnd())
        return *found;
    QMap<QString, QString> drafts;
    for (const PluginInspectorField& field : declaredFields(pluginTemplate)) {
        // Only number fields have a draft text; create() parses these drafts again and puts the
        // results over the values from inputs().
        if (field.type == u"number")
            drafts.insert(field.id, numberDraftText(field, field.initialValue));
    }
    return drafts;
}

// Adds up the rows of all seeds: two seeds with 3 and 5 rows give 8.
qsizetype PluginAppCreationModel::sampleRowCount(const PluginTemplate& pluginTemplate) {
    qsizetype rows = 0;
    for (const PluginTemplateSeed& seed : pluginTemplate.sampleData)
        rows += seed.rows.size();
    return rows;
}

QString PluginAppCreationModel::numberRefusal(const QString& label) {
    return QStringLiteral("Enter a number for ") + quotedForSentence(label) + u'.';
}

// MARK: Operations

void PluginAppCreationModel::load() { perform(Operation{Kind::load, {}, {}, {}, false, {}}); }

void PluginAppCreationModel::enable(const InstalledPlugin& plugin) {
    perform(Operation{Kind::enable, plugin.id, {}, {}, false, {}});
}

void PluginAppCreationModel::createBlank(const QString& destination) {
    perform(Operation{Kind::blank, {}, {}, destination, false, {}});
}

void PluginAppCreationModel::create(const InstalledApp& app, const QString& destination) {
    perform(Operation{Kind::app, app.pluginID, app.app.id, destination, false, {}});
}

void PluginAppCreationModel::create(const InstalledTemplate& pluginTemplate, const QString& destination) {
    // Dropped like every operation asked for while another runs, before any of its checks speaks.
    if (busy_)
        return;
    // A template with a dependency error is refused with that message before its fields are read,
    // and no operation starts.
    if (pluginTemplate.dependencyError) {
        setError(*pluginTemplate.dependencyError);
        return;
    }
    // A working copy: parsed numbers go into it and travel with the operation, while the stored
    // configuration stays as entered. A draft of 12.5 becomes the number 12.5 here. The first
    // number field that cannot be read sets the error and ends the call, so later fields are not
    // looked at.
    PluginInspectorValues values = inputs(pluginTemplate);
    const QMap<QString, QString> drafts = numbers(pluginTemplate);
    for (const PluginInspectorField& field : declaredFields(pluginTemplate)) {
        if (field.type != u"number")
            continue;
        // The whole text, as strtod reads it in the C locale, and a finite number: "inf" and "nan"
        // read as numbers there but are none a column could hold.
        const std::optional<double> number = readNumberDraft(drafts.value(field.id), NumberDraftReading::exact);
        if (!number || !std::isfinite(*number)) {
            setError(numberRefusal(field.label));
            return;
        }
        values.insert(field.id, PluginInspectorValue::number(*number));
    }
    // Sample rows are left out unless the user has chosen them for this template.
    const bool includeSamples = sampleChoices_.value(pluginTemplate.id(), false);
    perform(Operation{Kind::fromTemplate, pluginTemplate.pluginID, pluginTemplate.pluginTemplate.id, destination,
                      includeSamples, std::move(values)});
}

void PluginAppCreationModel::perform(Operation operation) {
    if (busy_)
        return;
    // Busy is set before the task is made, so a listener reacting to any of these signals cannot
    // start a second operation. The count raised here is lowered at the end of run().
    setBusy(true);
    setError(std::nullopt);
    setActiveOperations(activeOperations_ + 1);
    // A task started before is replaced, not cancelled: close() is what cancels.
    task_ = run(CancellationToken(), generation_.current(), std::move(operation));
}

QFuture<PluginAppCreation> PluginAppCreationModel::start(const Operation& operation,
                                                         const CancellationToken& token) const {
    switch (operation.kind) {
    case Kind::blank:
        return service_->createBlank(operation.destination, policy_, true, token);
    case Kind::app:
        return manager_->createApp(operation.plugin, operation.item, operation.destination, policy_, true, token);
    case Kind::fromTemplate:
        return manager_->createTemplate(operation.plugin, operation.item, operation.includeSamples, operation.values,
                                        operation.destination, policy_, true, token);
    case Kind::load:
    case Kind::enable:
        break;
    }
    // Loading and enabling do not come through here: run() handles both itself, so this empty
    // future is not awaited.
    return {};
}

// The parameters are taken by value because a coroutine keeps its own copies across each wait,
// while references to the caller's objects could end first. The ticket is the generation at the
// start; comparing it later tells whether close() has run since.
GuiTask PluginAppCreationModel::run(CancellationToken token, std::uint64_t ticket, Operation operation) {
    std::exception_ptr failure;
    // Which of the two optionals is filled decides what gets published below: plugins after a load
    // or an enable, made after a creation.
    std::optional<QList<InstalledPlugin>> plugins;
    QList<InstalledApp> apps;
    QList<InstalledTemplate> templates;
    std::optional<PluginAppCreation> made;
    try {
        if (operation.kind == Kind::load) {
            plugins = co_await on(this, manager_->discover(token));
        } else if (operation.kind == Kind::enable) {
            plugins = co_await on(this, manager_->setEnabled(operation.plugin, true, true, token));
        } else {
            made = co_await on(this, start(operation, token));
        }
        // Enabling a plugin also answers with the plugin list, so it refreshes apps and templates
        // just as a load does. The results stay in locals until all the calls have succeeded; if
        // one throws, the lists shown before remain unchanged.
        if (plugins) {
            apps = co_await on(this, manager_->apps(token));
            templates = co_await on(this, manager_->templates(token));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A closed window shows nothing of what its operation finished with.
    if (generation_.isCurrent(ticket) && !token.isCancelled()) {
        if (failure) {
            // A failure classed as silent leaves the error empty, as perform() set it.
            if (!isSilentFailure(failure))
                setError(failureSentence(failure));
        } else if (plugins) {
            setPlugins(std::move(*plugins));
            setApps(std::move(apps));
            setTemplates(std::move(templates));
            // A refresh also drops everything entered for the templates, even when the lists come
            // back equal.
            clearEntries();
        } else if (made) {
            // Creating at the same destination twice in a row emits no second createdChanged(),
            // but the hook is called each time. The hook is copied first, so it stays alive if the
            // callee replaces didCreate.
            setCreated(operation.destination);
            if (const auto hook = didCreate)
                hook(operation.destination, made->warning);
        }
    }
    // Asked again because the hook may have called close(). With an outdated ticket, busy_ may
    // already belong to a newer operation and must be left alone.
    if (generation_.isCurrent(ticket))
        setBusy(false);
    // Lowered whatever the ticket says, since it counts runs that have not ended. If close() is
    // followed by a new operation while the old run is still finishing, the count is 2, then 1
    // when the old one ends, with busy_ still true.
    setActiveOperations(activeOperations_ - 1);
}

void PluginAppCreationModel::close() {
    // The generation moves on before the cancel, so a run that resumes because of it already finds
    // its ticket outdated. activeOperations_ is not reset here; the run lowers it when it ends.
    generation_.advance();
    task_.cancel();
    task_ = GuiTask();
    setBusy(false);
    setApps({});
    setTemplates({});
    setPlugins({});
    clearEntries();
    setError(std::nullopt);
    setCreated(std::nullopt);
}

} // namespace orvik
