#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Plugins/Package/PluginInspection.h"
#include "OrvikCore/Plugins/Package/PluginInspector.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginJobEvents.h"
#include "OrvikCore/Plugins/Package/PluginWorkspace.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginChangeSubscription;
class PluginDatabase;
class PluginManager;
struct PluginQueryResult;

// The model of one open plugin inspector: its criteria, their number drafts, the run state, the
// latest progress event, the last answer and the error line. Runs the inspector through the
// plugin manager; answers that arrive after the user moved on are dropped, and a change of the
// plugin configuration while open switches the model off until it is closed and reopened. Lives
// on the GUI thread. Inspectors only read.
class PluginInspectorModel : public WindowFeature {
    Q_OBJECT
public:
    explicit PluginInspectorModel(std::shared_ptr<PluginManager> manager, QObject* parent = nullptr);
    ~PluginInspectorModel() override;

    // Published state; each change is announced by `changed` (and `busyChanged` for `busy`).
    const std::optional<InstalledInspector>& item() const { return item_; }
    const PluginInspectorValues& fields() const { return fields_; }
    const QMap<QString, QString>& numberDrafts() const { return numberDrafts_; }
    const std::optional<PluginJobEvent>& progress() const { return progress_; }
    const std::optional<PluginInspection>& output() const { return output_; }
    const QString& selectedTabID() const { return selectedTabID_; }
    bool busy() const { return busy_; }
    bool available() const { return available_; }
    const std::optional<QString>& error() const { return error_; }

    // The table on show: a table answer's table, or the selected tab's; none otherwise.
    std::optional<PluginQueryResult> result() const;

    const std::optional<PluginWorkspacePageContext>& workspacePage() const { return workspacePage_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    std::int64_t generation() const { return generation_; }
    std::int64_t actionGeneration() const { return actionGeneration_; }
    const std::shared_ptr<PluginManager>& manager() const { return manager_; }

    // Edits of the criteria, as the field editors make them (no checks here; `run` checks).
    void setFields(const PluginInspectorValues& values);
    void setNumberDrafts(const QMap<QString, QString>& drafts);
    void setSelectedTabID(const QString& id);

    // Resets the model and opens `inspector` on `database` (for a workspace's page, when given),
    // with its initial criteria, and starts watching the plugin configuration.
    void open(const InstalledInspector& inspector, const std::shared_ptr<PluginDatabase>& database,
              const std::optional<PluginWorkspacePageContext>& workspacePage);
    // Checks the criteria and runs the inspector.
    void run();
    // Stops the running inspection and clears the answer on show.
    void cancel();
    // Stops everything and forgets the inspector. Never fails.
    void close() override;
    // As a window feature (the inspector panel the command palette opens): the panel goes with
    // the file it reads.
    void fileClosed() override { closeAndHide(); }
    void fileReplaced() override { closeAndHide(); }
    // Cancels and puts the criteria back to the inspector's initial values.
    void resetFields();

Q_SIGNALS:
    void changed();
    void busyChanged();

private:
    friend class PluginInspectorModelProbe;
    struct RunGate;

    // Handles one event of the run started at `generation` and `action`: keeps a progress event
    // while that run is still the current one. False when the run is no longer wanted.
    bool receive(const PluginJobEvent& event, std::int64_t generation, std::int64_t action);
    // Whether a run started at `generation` and `action` may still publish.
    bool current(std::int64_t generation, std::int64_t action) const {
        return generation == generation_ && action == actionGeneration_;
    }
    // The criteria `item_` starts with; both empty when none is open.
    void loadInitialCriteria();
    void setBusy(bool value);
    GuiTask runTask(CancellationToken token, std::int64_t generation, std::int64_t action,
                    std::shared_ptr<RunGate> gate, PluginInspectorValues values);
    // The plugin configuration changed while open: the model stops until it is opened again.
    void configurationChanged();

    const std::shared_ptr<PluginManager> manager_;

    std::optional<InstalledInspector> item_;
    PluginInspectorValues fields_;
    QMap<QString, QString> numberDrafts_;
    std::optional<PluginJobEvent> progress_;
    std::optional<PluginInspection> output_;
    QString selectedTabID_;
    bool busy_ = false;
    bool available_ = false;
    std::optional<QString> error_;
    std::optional<PluginWorkspacePageContext> workspacePage_;
    std::shared_ptr<PluginDatabase> database_;
    std::int64_t generation_ = 0;
    std::int64_t actionGeneration_ = 0;
    GuiTask task_;
    // Read by the runner's thread when the running inspection sends an event.
    std::shared_ptr<RunGate> gate_;
    GuiTask observation_;
    std::unique_ptr<PluginChangeSubscription> subscription_;
};

} // namespace orvik
