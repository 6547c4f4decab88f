#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginAutomation.h"
#include "Orvik/Plugins/Jobs/JobModel.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginAutomationStore;
class PluginAutomationSubscription;
class PluginChangeSubscription;
class PluginDatabase;
class PluginManager;
class SnapshotService;

// The automation of one window: the opt-in rules of its database, the inbox of rules that events
// queued, and at most one chain of a rule's steps at a time. Events only queue rules; a chain runs
// only when the user starts it, each step re-checked against the plugins as they are now and run
// through the window's own job model, so every write still stops for review and a recovery
// snapshot. The first step that fails ends the chain; nothing is retried or rolled back.
//
// Lives on the GUI thread. Three guards keep late results out: the generation (moved on by
// `close`), the chain's run identity (replaced whenever a chain starts or ends) and the tasks'
// cancellation. The job model's state changes reach the chain on a later turn of the event loop,
// each checked against the job model's state by then, so a state that a step's start set (a run
// that fails at once) still ends the step.
class PluginAutomationModel : public WindowFeature {
    Q_OBJECT
public:
    // The longest text of a read step's result kept in its line, in characters.
    static constexpr qsizetype resultTextLimit = 4096;

    PluginAutomationModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                          PluginAutomationStore& store, QObject* parent = nullptr);
    ~PluginAutomationModel() override;

    // Published state; every change is announced by `changed`.
    const QList<PluginAutomationRule>& rules() const { return rules_; }
    const QList<PluginAutomationChoice>& choices() const { return choices_; }
    const PluginAutomationInbox& inbox() const { return inbox_; }
    // The rule whose chain runs.
    const std::optional<PluginAutomationRule>& active() const { return active_; }
    // One line per finished step of the current or last chain.
    const QStringList& results() const { return results_; }
    int stepIndex() const { return stepIndex_; }
    const QString& status() const { return status_; }
    const std::optional<QString>& error() const { return error_; }
    bool loading() const { return loading_; }
    bool saving() const { return saving_; }

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }
    PluginAutomationStore& store() const { return store_; }
    PluginJobModel& jobModel() { return jobModel_; }
    const PluginJobModel& jobModel() const { return jobModel_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    const std::optional<QString>& identity() const { return identity_; }
    const std::optional<QUuid>& runID() const { return runID_; }

    // Closes what was open, then loads the rules of the file at `sourcePath` and follows the events
    // of `database`; once the rules are in, the file's "opened" rules are queued.
    void open(const std::shared_ptr<PluginDatabase>& database, const QString& sourcePath);
    // Stops the chain and every loop and forgets the database, its rules, the inbox and the
    // outcome lines. A save under way still completes.
    void close() override;
    // A write step's plan is offered for saving only while the window is unlocked.
    void accessChanged(WriteAccess access) override { jobModel_.setWritable(access == WriteAccess::writable); }
    // What showed the old file goes with it.
    void fileClosed() override { closeAndHide(); }
    // Another program changed the file: the "changed" rules are queued unless a chain runs.
    void fileChanged() override;
    void fileReplaced() override { closeAndHide(); }
    bool blocksUpdate() const override { return jobModel_.busy(); }

    // One event of the window's database; `origin` names the chain that caused it, if one did.
    // Ignored while nothing is open or loading, and "changed" while a chain runs.
    void receive(PluginAutomationTrigger trigger, const QString& matching, const std::optional<QUuid>& origin);
    // Lists the jobs rules may use.
    void loadChoices();
    // Replaces the rule list after checking it (steps of newly enabled rules against the plugins
    // as they are now) and saving it; a refusal or failure is shown in `error`.
    void changeRules(const QList<PluginAutomationRule>& rules);
    // Disabling stops the rule's chain and takes it out of the inbox first.
    void setEnabled(const QUuid& id, bool enabled);
    // Stops the rule's chain, takes it out of the inbox and saves the list without it.
    void deleteRule(const QUuid& id);
    // Takes a pending run out of the inbox without running it.
    void dismiss(const QUuid& id);
    // Starts the chain of the enabled rule `id`.
    void run(const QUuid& id);
    // Ends the chain: its current step is cancelled (a commit already accepted completes).
    void stop();

Q_SIGNALS:
    void changed();

private:
    bool isCurrent(std::uint64_t generation) const { return generation_.isCurrent(generation); }
    bool chainRuns() const { return active_.has_value(); }
    void endChain();
    void startStep();
    void jobStateChanged(PluginJobState state, const std::optional<QUuid>& run);
    GuiTask openTask(CancellationToken token, std::uint64_t generation, QString source);
    GuiTask eventTask(CancellationToken token, std::uint64_t generation);
    GuiTask configurationTask(CancellationToken token, std::uint64_t generation);
    GuiTask choicesTask(CancellationToken token, std::uint64_t generation);
    GuiTask saveTask(CancellationToken token, std::uint64_t generation, QList<PluginAutomationRule> rules,
                     std::shared_ptr<PluginDatabase> database, QString identity, QList<PluginAutomationRule> loaded);
    GuiTask stepTask(CancellationToken token, std::uint64_t generation, QUuid run, PluginAutomationStep step,
                     std::shared_ptr<PluginDatabase> database);

    const std::shared_ptr<PluginManager> manager_;
    PluginAutomationStore& store_;
    PluginJobModel jobModel_;

    QList<PluginAutomationRule> rules_;
    QList<PluginAutomationChoice> choices_;
    PluginAutomationInbox inbox_;
    std::optional<PluginAutomationRule> active_;
    QStringList results_;
    int stepIndex_ = 0;
    QString status_;
    std::optional<QString> error_;
    bool loading_ = false;
    bool saving_ = false;

    std::shared_ptr<PluginDatabase> database_;
    std::optional<QString> identity_;
    GenerationGuard generation_;
    std::optional<QUuid> runID_;
    bool advancing_ = false;
    // The job state last handed on to the chain.
    PluginJobState forwardedState_ = PluginJobState::idle;

    // Loading the rules or the choices.
    GuiTask task_;
    // Checking and starting the chain's current step.
    GuiTask stepTask_;
    GuiTask observation_;
    GuiTask configuration_;
    std::unique_ptr<PluginAutomationSubscription> events_;
    std::unique_ptr<PluginChangeSubscription> changes_;
};

} // namespace orvik
