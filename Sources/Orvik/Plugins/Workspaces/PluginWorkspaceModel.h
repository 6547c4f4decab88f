#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginWorkspace.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Jobs/PluginRecordFormModel.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginChangeSubscription;
class PluginDatabase;
class PluginManager;
class SnapshotService;

// The model of the workspaces panel, which the command palette opens over itself: the plugin
// workspaces that apply to the window's database, the one the user entered with the page on show
// (an inspector of the same plugin, run through the workspace), and the sheets of its jobs and
// record forms.
//
// Entering is one-way: only `close` or a change of the plugin configuration leaves a workspace;
// after such a change the panel stays empty with a sentence until it is opened again. Requests
// that do not fit the state are ignored. Lives on the GUI thread; the listing and the watch of
// the configuration publish only while the generation they started with is current.
class PluginWorkspaceModel : public WindowFeature {
    Q_OBJECT
public:
    PluginWorkspaceModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                         QObject* parent = nullptr);
    ~PluginWorkspaceModel() override;

    // The panels the workspace opens, living as long as this model.
    PluginRecordFormModel& recordModel() { return recordModel_; }
    const PluginRecordFormModel& recordModel() const { return recordModel_; }
    PluginInspectorModel& inspector() { return inspector_; }
    const PluginInspectorModel& inspector() const { return inspector_; }
    PluginJobModel& jobModel() { return jobModel_; }
    const PluginJobModel& jobModel() const { return jobModel_; }

    // Published state; `changed` announces every change but that of `busy` (`busyChanged`) and
    // of the sheet flags (`sheetsChanged`).
    bool recordShown() const { return recordShown_; }
    bool jobShown() const { return jobShown_; }
    const QList<InstalledWorkspace>& matches() const { return matches_; }
    const std::optional<InstalledWorkspace>& active() const { return active_; }
    const QString& pageID() const { return pageID_; }
    // The workspaces are being listed.
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }

    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    std::uint64_t generation() const { return generation_.current(); }

    // Starts serving `database`: lists the workspaces that apply to it and watches the plugin
    // configuration.
    void open(const std::shared_ptr<PluginDatabase>& database);
    // Stops everything and empties the panel; the write flags of the job and the record review
    // stay for the window to read. Never fails.
    void close() override;
    // Enters the listed workspace whose id (plugin id "/" workspace id) is `id`.
    void enter(const QString& id);
    // Shows the page `id` of the entered workspace, afresh (also the page already shown).
    void selectPage(const QString& id);
    // Opens the entered workspace's job `id` in the job sheet; not while the listing or the page
    // runs, nor while the job sheet is shown.
    void openJob(const QString& id);
    // Opens the entered workspace's record form `id` in the record form sheet.
    void openRecordForm(const QString& id);
    // A sheet went away, however it closed: its panel closes, and the page on show starts afresh
    // when a write was attempted in that panel.
    void dismissJob();
    void dismissRecordForm();

    // The job panel and the record review offer to save only while the window is unlocked.
    void accessChanged(WriteAccess access) override;
    void fileClosed() override { closeAndHide(); }
    void fileReplaced() override { closeAndHide(); }
    // The job or the record review is running or saving.
    bool blocksUpdate() const override;
    // The job or the record review may have written rows.
    AttemptedWrite attemptedWriteScope() const override;
    void clearAttemptedWrite() override;

Q_SIGNALS:
    void changed();
    void busyChanged();
    void sheetsChanged();

private:
    GuiTask listTask(CancellationToken token, std::uint64_t generation);
    void configurationChanged();
    // Closes the panel's sheets and page and forgets the listing and the entered workspace.
    void emptyPanel();
    void setBusy(bool value);
    void setJobShown(bool value);
    void setRecordShown(bool value);

    const std::shared_ptr<PluginManager> manager_;
    // Made in this order: the record form, the page's inspector, the job.
    PluginRecordFormModel recordModel_;
    PluginInspectorModel inspector_;
    PluginJobModel jobModel_;

    bool recordShown_ = false;
    bool jobShown_ = false;
    QList<InstalledWorkspace> matches_;
    std::optional<InstalledWorkspace> active_;
    QString pageID_;
    bool busy_ = false;
    std::optional<QString> error_;
    std::shared_ptr<PluginDatabase> database_;
    GuiTask task_;
    GuiTask observation_;
    std::unique_ptr<PluginChangeSubscription> subscription_;
    GenerationGuard generation_;
};

} // namespace orvik
