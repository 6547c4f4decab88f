#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginJobEvents.h"
#include "OrvikCore/Plugins/Package/PluginJobResult.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;
class SnapshotService;

// The states of one job panel; `stateText` is what the panel shows.
enum class PluginJobState : std::uint8_t { idle, running, review, saving, succeeded, failed, cancelled };

// "Ready", "Running", "Review Changes", "Saving", "Completed", "Failed", "Cancelled".
QString stateText(PluginJobState state);
// The state whose text is exactly `text`; none for any other text.
std::optional<PluginJobState> pluginJobState(const QString& text);

// The model of one job panel. It runs one plugin job at a time through the plugin manager: a read
// job to its result, a write job or a write-mode action to a plan the user reviews, and commits
// the reviewed plan behind a recovery snapshot. A plan prepared elsewhere (a record change) is
// shown for review with `openPlan`. Lives on the GUI thread; every task it starts continues there,
// and anything a task delivers after the generation moved on is dropped (plans are handed back).
//
// The job panel of the command palette is a window feature of its own; the automation chain and
// a plugin workspace each keep a job model and tell it what it needs of what they hear.
class PluginJobModel : public WindowFeature {
    Q_OBJECT
public:
    // The most log events one run shows.
    static constexpr qsizetype logLimit = 64;
    // The longest number draft read, in UTF-8 bytes.
    static constexpr qsizetype numberDraftByteLimit = 1024;
    // The longest error line kept, in characters.
    static constexpr qsizetype errorLimit = 500;

    PluginJobModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                   QObject* parent = nullptr);
    ~PluginJobModel() override;

    // Published state; each change is announced by `changed`.
    PluginJobState state() const { return state_; }
    const PluginInspectorValues& fields() const { return fields_; }
    const QMap<QString, QString>& numberDrafts() const { return numberDrafts_; }
    const std::optional<InstalledJob>& item() const { return item_; }
    const std::optional<PluginJobEvent>& progress() const { return progress_; }
    const QList<PluginJobEvent>& logs() const { return logs_; }
    const std::optional<PluginJobResult>& result() const { return result_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<PluginJobPlan>& plan() const { return plan_; }
    const std::optional<PluginJobCommit>& committed() const { return committed_; }
    const std::optional<SnapshotProgress>& snapshotProgress() const { return snapshotProgress_; }
    bool cancelling() const { return cancelling_; }
    std::optional<std::int64_t> stagedRows() const { return stagedRows_; }
    std::optional<std::int64_t> savedRows() const { return savedRows_; }

    // True while the job runs or a plan is being saved.
    bool busy() const { return state_ == PluginJobState::running || state_ == PluginJobState::saving; }

    // Set when a commit starts and never cleared by the model: owners read it when the panel goes
    // away (a set flag makes them reload their view of the database) and clear it themselves.
    bool attemptedWrite() const { return attemptedWrite_; }
    void setAttemptedWrite(bool value) { attemptedWrite_ = value; }
    AttemptedWrite attemptedWriteScope() const override {
        return attemptedWrite_ ? AttemptedWrite::rows : AttemptedWrite::none;
    }
    void clearAttemptedWrite() override { attemptedWrite_ = false; }
    // Shows a plan prepared elsewhere; `run` does nothing then.
    bool preparedOnly() const { return preparedOnly_; }
    // Set by the owner right after `open` when the job stands for a write-mode action.
    const std::optional<PluginJobActionContext>& actionContext() const { return actionContext_; }
    void setActionContext(std::optional<PluginJobActionContext> value) { actionContext_ = std::move(value); }
    // Whether the window is unlocked, so that a reviewed plan may be saved. The owner follows its
    // window's access; the panel offers to save only while it is set, and the commit still refuses
    // a locked window. Kept by `open` and `close`: it belongs to the window, not to the job.
    bool writable() const { return writable_; }
    void setWritable(bool value);
    // Set by the automation owner right after `open`: the automation run that started this job.
    const std::optional<QUuid>& automationOrigin() const { return automationOrigin_; }
    void setAutomationOrigin(std::optional<QUuid> value) { automationOrigin_ = std::move(value); }
    const std::optional<QString>& workspace() const { return workspace_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    std::int64_t generation() const { return generation_; }
    const std::shared_ptr<PluginManager>& manager() const { return manager_; }

    // Resets the model and loads `job` (run from `workspace`, when given) on `database`, with the
    // job's initial field values and their number drafts.
    void open(const InstalledJob& job, const std::shared_ptr<PluginDatabase>& database,
              const std::optional<QString>& workspace);
    // Replace the entered values or number drafts; ignored while busy or when equal, otherwise
    // followed by `invalidateInput`.
    void updateFields(const PluginInspectorValues& values);
    void updateNumberDrafts(const QMap<QString, QString>& drafts);
    // Drops any plan and outcome and returns to Ready.
    void invalidateInput();
    // Checks the inputs and starts the job.
    void run();
    // Stops a run, or asks a commit to stop.
    void cancel();
    // Stops everything and empties the model; `attemptedWrite` stays.
    void close() override;
    // Shows a prepared record change for review.
    void openPlan(const PluginJobPlan& plan, const QString& title);
    // Saves the plan under review, when `reviewID` is none or names that plan.
    void commit(const std::optional<QUuid>& reviewID = std::nullopt);
    // Ends the review of a plan that changes nothing as completed.
    void acceptNoChanges();

    // As a window feature: the panel offers to save only while the window is unlocked, and it
    // goes with the file it shows.
    void accessChanged(WriteAccess access) override { setWritable(access == WriteAccess::writable); }
    void fileClosed() override { closeAndHide(); }
    void fileReplaced() override { closeAndHide(); }
    bool blocksUpdate() const override { return busy(); }

Q_SIGNALS:
    // Any published property changed.
    void changed();
    void stateChanged();
    void busyChanged();

private:
    friend class PluginJobModelProbe;
    struct RunGate;

    void setState(PluginJobState value);
    void setError(std::optional<QString> value);
    void discardPlan();
    void receive(const PluginJobEvent& event, std::int64_t generation);
    // Moves to a new generation: whatever the current task still delivers is dropped, and its
    // event callback refuses further events at once.
    std::int64_t advanceGeneration();
    // Cancels the current task and forgets it.
    void stopTask();
    GuiTask runTask(CancellationToken token, std::int64_t generation, std::shared_ptr<RunGate> gate,
                    PluginInspectorValues values);
    GuiTask commitTask(CancellationToken token, std::int64_t generation, QUuid plan);

    const std::shared_ptr<PluginManager> manager_;
    const std::shared_ptr<SnapshotService> snapshots_;

    PluginJobState state_ = PluginJobState::idle;
    PluginInspectorValues fields_;
    QMap<QString, QString> numberDrafts_;
    std::optional<InstalledJob> item_;
    std::optional<PluginJobEvent> progress_;
    QList<PluginJobEvent> logs_;
    std::optional<PluginJobResult> result_;
    std::optional<QString> error_;
    std::optional<PluginJobPlan> plan_;
    std::optional<PluginJobCommit> committed_;
    std::optional<SnapshotProgress> snapshotProgress_;
    bool cancelling_ = false;
    std::optional<std::int64_t> stagedRows_;
    std::optional<std::int64_t> savedRows_;

    bool attemptedWrite_ = false;
    bool writable_ = false;
    bool preparedOnly_ = false;
    std::optional<PluginJobActionContext> actionContext_;
    std::optional<QUuid> automationOrigin_;
    std::optional<QString> workspace_;
    std::shared_ptr<PluginDatabase> database_;
    std::int64_t generation_ = 0;

    GuiTask task_;
    // Read by the runner's thread when the running job sends an event.
    std::shared_ptr<RunGate> gate_;
    // The plans that runs of write jobs or actions will give, by the run's generation, until the
    // run takes its plan; handed back if the model goes first.
    std::map<std::int64_t, QFuture<PluginJobPlan>> pendingPlans_;
};

} // namespace orvik
