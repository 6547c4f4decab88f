#pragma once

#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Package/PluginAppCreation.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"
#include "OrvikCore/Plugins/Package/PluginTemplate.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class PluginAppService;
class PluginManager;
class PluginWritePolicy;

// The model of the New Database window: the plugins, App definitions and templates the plugin
// host offers, the values, number drafts and sample-data choices entered for each template, and
// the creation of a new database file, blank, from an App or from a template. One operation runs
// at a time (another asked for meanwhile is dropped); `close()` cancels it and moves the
// generation on, so nothing it finishes with is shown.
//
// Creations write only while the model's own write policy is open: the window's owner opens it
// each time it shows the window and switches it off when the window closes, which stops a creation
// at its next check. A creation that had passed its last check when that happened completes.
class PluginAppCreationModel : public QObject {
    Q_OBJECT
public:
    // Field values, number drafts and sample choices are kept per template under its key
    // (`InstalledTemplate::id()`: plugin id "/" template id).
    using TemplateValues = QMap<QString, PluginInspectorValues>;
    using TemplateDrafts = QMap<QString, QMap<QString, QString>>;

    // Blank files are made by `service`, App and template files by the manager.
    PluginAppCreationModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<PluginAppService> service,
                           QObject* parent = nullptr);
    ~PluginAppCreationModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }
    // The switch handed to every creation; closed until the window's owner opens it.
    const std::shared_ptr<PluginWritePolicy>& policy() const { return policy_; }

    // Published state
    const QList<InstalledTemplate>& templates() const { return templates_; }
    const TemplateValues& configuration() const { return configuration_; }
    const TemplateDrafts& numberDrafts() const { return numberDrafts_; }
    const QMap<QString, bool>& sampleChoices() const { return sampleChoices_; }
    const QList<InstalledApp>& apps() const { return apps_; }
    const QList<InstalledPlugin>& plugins() const { return plugins_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    // The file created last.
    const std::optional<QString>& created() const { return created_; }
    // Operation tasks that have not ended yet, cancelled ones included; installing a software
    // update waits until it is 0.
    int activeOperations() const { return activeOperations_; }
    std::uint64_t generation() const { return generation_.current(); }

    // Called after a successful creation with the new file's path and the creation's warning, if
    // any (the file is there, but something after its publication failed).
    std::function<void(const QString& path, const std::optional<QString>& warning)> didCreate;

    // What the window's editors write, under the template's key.
    void setConfiguration(const InstalledTemplate& pluginTemplate, const PluginInspectorValues& values);
    void setNumberDrafts(const InstalledTemplate& pluginTemplate, const QMap<QString, QString>& drafts);
    void setSampleChoice(const InstalledTemplate& pluginTemplate, bool include);

    // Refreshes the plugins, Apps and templates and forgets every entered value.
    void load();
    // Enables `plugin` with the consent the window asked for, then refreshes like load().
    void enable(const InstalledPlugin& plugin);
    void createBlank(const QString& destination);
    void create(const InstalledApp& app, const QString& destination);
    // Refused at once, with its own sentence, when the template cannot be used now or a number
    // draft holds no finite number.
    void create(const InstalledTemplate& pluginTemplate, const QString& destination);

    // The template's field values: those entered, else each field's initial value.
    PluginInspectorValues inputs(const InstalledTemplate& pluginTemplate) const;
    // The template's number drafts: those entered, else the initial value of each number field.
    QMap<QString, QString> numbers(const InstalledTemplate& pluginTemplate) const;
    // The rows the template's sample data adds.
    static qsizetype sampleRowCount(const PluginTemplate& pluginTemplate);
    // The sentence that refuses a number draft of the field labelled `label`.
    static QString numberRefusal(const QString& label);

    // Stops the running operation (it still counts until it has ended) and empties every list.
    void close();

Q_SIGNALS:
    void templatesChanged();
    void configurationChanged();
    void numberDraftsChanged();
    void sampleChoicesChanged();
    void appsChanged();
    void pluginsChanged();
    void busyChanged();
    void errorChanged();
    void createdChanged();
    void activeOperationsChanged();

private:
    enum class Kind : std::uint8_t { load, enable, blank, app, fromTemplate };
    struct Operation {
        Kind kind = Kind::load;
        QString plugin;
        QString item;
        QString destination;
        bool includeSamples = false;
        PluginInspectorValues values;
    };

    void perform(Operation operation);
    GuiTask run(CancellationToken token, std::uint64_t ticket, Operation operation);
    QFuture<PluginAppCreation> start(const Operation& operation, const CancellationToken& token) const;

    void setTemplates(QList<InstalledTemplate> value);
    void setApps(QList<InstalledApp> value);
    void setPlugins(QList<InstalledPlugin> value);
    void clearEntries();
    void setBusy(bool value);
    void setError(std::optional<QString> value);
    void setCreated(std::optional<QString> value);
    void setActiveOperations(int value);

    const std::shared_ptr<PluginManager> manager_;
    const std::shared_ptr<PluginAppService> service_;
    const std::shared_ptr<PluginWritePolicy> policy_;
    QList<InstalledTemplate> templates_;
    TemplateValues configuration_;
    TemplateDrafts numberDrafts_;
    QMap<QString, bool> sampleChoices_;
    QList<InstalledApp> apps_;
    QList<InstalledPlugin> plugins_;
    bool busy_ = false;
    std::optional<QString> error_;
    std::optional<QString> created_;
    GuiTask task_;
    int activeOperations_ = 0;
    GenerationGuard generation_;
};

} // namespace orvik
