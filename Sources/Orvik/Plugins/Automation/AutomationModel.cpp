#include "Orvik/Plugins/Automation/AutomationModel.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Package/PluginNumberDraft.h"
#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QMetaObject>
#include <QSet>

#include <exception>
#include <utility>

namespace orvik {

namespace {

const QString configurationChanged =
    QStringLiteral("Plugin configuration changed. Review available jobs before running a rule.");
const QString chainCompleted = QStringLiteral("Chain completed. Earlier committed steps remain saved.");
const QString stepFailed =
    QStringLiteral("Chain stopped. Earlier committed steps remain saved; inspect history before retrying.");
const QString stepRefused = QStringLiteral("Chain stopped. No steps are retried automatically.");
const QString stopped = QStringLiteral("Stopped. Accepted commits cannot be undone. No automatic retry.");

// Whether the store refused a save because another window saved the rules since they were loaded.
bool changedElsewhere(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseError& error) {
        return error.detail() == QString::fromUtf8(automationSentence::changedElsewhere);
    } catch (...) {
        return false;
    }
}

// The text drafts of a job's number fields for the step's stored values; empty for a field the
// step holds no value for.
QMap<QString, QString> numberDrafts(const InstalledJob& job, const PluginInspectorValues& values) {
    QMap<QString, QString> drafts;
    for (const PluginInspectorField& field : job.job.fields.value_or(QList<PluginInspectorField>()))
        if (field.type == u"number")
            drafts.insert(field.id,
                          values.contains(field.id) ? numberDraftText(field, values.value(field.id)) : QString());
    return drafts;
}

// What a subscription's finished wait brought; none once the subscription has ended.
template <class T>
std::optional<T> delivered(QFuture<T>& next) {
    try {
        rethrowFailure(next);
        return takeFinishedResult(next);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

PluginAutomationModel::PluginAutomationModel(std::shared_ptr<PluginManager> manager,
                                             std::shared_ptr<SnapshotService> snapshots, PluginAutomationStore& store,
                                             QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)), store_(store), jobModel_(manager_, std::move(snapshots)) {
    // Each new state reaches the chain on a later turn, after the call that set it has returned,
    // stamped with the chain that was running when it was set.
    connect(&jobModel_, &PluginJobModel::stateChanged, this, [this] {
        const PluginJobState state = jobModel_.state();
        if (state == forwardedState_)
            return;
        forwardedState_ = state;
        QMetaObject::invokeMethod(
            this, [this, state, run = runID_] { jobStateChanged(state, run); }, Qt::QueuedConnection);
    });
}

PluginAutomationModel::~PluginAutomationModel() = default;

// MARK: Opening and closing

void PluginAutomationModel::open(const std::shared_ptr<PluginDatabase>& database, const QString& sourcePath) {
    close();
    database_ = database;
    loading_ = true;
    Q_EMIT changed();
    task_ = openTask(CancellationToken(), generation_.current(), sourcePath);
}

GuiTask PluginAutomationModel::openTask(CancellationToken token, std::uint64_t generation, QString source) {
    QString identity;
    QList<PluginAutomationRule> rules;
    try {
        identity = co_await on(this, store_.identity(source));
        if (!isCurrent(generation) || token.isCancelled())
            co_return;
        rules = co_await on(this, store_.load(identity));
    } catch (...) {
        if (!isCurrent(generation))
            co_return;
        // No rules and no events then: the window shows the reason.
        error_ = failureSentence(std::current_exception());
        loading_ = false;
        Q_EMIT changed();
        co_return;
    }
    if (!isCurrent(generation) || token.isCancelled())
        co_return;
    identity_ = identity;
    rules_ = std::move(rules);
    events_ = manager_->automationEvents();
    observation_ = eventTask(CancellationToken(), generation);
    changes_ = manager_->changes();
    configuration_ = configurationTask(CancellationToken(), generation);
    loading_ = false;
    receive(PluginAutomationTrigger::opened, QString(), std::nullopt);
    Q_EMIT changed();
}

GuiTask PluginAutomationModel::eventTask(CancellationToken token, std::uint64_t generation) {
    for (;;) {
        if (!events_)
            co_return;
        QFuture<PluginAutomationEvent> next = events_->next();
        co_await whenDone(this, QFuture<void>(next));
        // A closing drops the subscription this task waited on; touch nothing then.
        if (token.isCancelled() || !isCurrent(generation))
            co_return;
        const std::optional<PluginAutomationEvent> event = delivered(next);
        if (!event)
            co_return;
        // The manager announces the work of every window; this one follows its own file.
        if (event->database && event->database == database_)
            receive(event->trigger, event->matching, event->origin);
    }
}

GuiTask PluginAutomationModel::configurationTask(CancellationToken token, std::uint64_t generation) {
    std::optional<std::int64_t> previous;
    for (;;) {
        if (!changes_)
            co_return;
        QFuture<std::int64_t> next = changes_->next();
        co_await whenDone(this, QFuture<void>(next));
        if (token.isCancelled() || !isCurrent(generation))
            co_return;
        const std::optional<std::int64_t> revision = delivered(next);
        if (!revision)
            co_return;
        if (!previous || *revision == *previous) {
            previous = revision;
            continue;
        }
        previous = revision;
        // What the rules ran against is gone: nothing queued or listed still stands. The rules
        // stay; each step is checked again when it next runs.
        if (chainRuns())
            stop();
        inbox_.clear();
        choices_.clear();
        status_ = configurationChanged;
        Q_EMIT changed();
    }
}

void PluginAutomationModel::close() {
    generation_.advance();
    stop();
    task_.cancel();
    task_ = GuiTask();
    for (GuiTask* loop : {&observation_, &configuration_}) {
        loop->cancel();
        *loop = GuiTask();
    }
    // Dropping the subscriptions ends the waits of the loops just cancelled.
    events_.reset();
    changes_.reset();
    jobModel_.close();
    jobModel_.setAttemptedWrite(false);
    database_.reset();
    identity_.reset();
    rules_.clear();
    choices_.clear();
    results_.clear();
    inbox_.clear();
    error_.reset();
    status_.clear();
    loading_ = false;
    saving_ = false;
    Q_EMIT changed();
}

// MARK: Events

void PluginAutomationModel::fileChanged() { receive(PluginAutomationTrigger::changed, QString(), std::nullopt); }

void PluginAutomationModel::receive(PluginAutomationTrigger trigger, const QString& matching,
                                    const std::optional<QUuid>& origin) {
    if (!database_ || loading_)
        return;
    // A chain's own writes change the files.
    if (trigger == PluginAutomationTrigger::changed && chainRuns())
        return;
    const QList<QUuid> before = inbox_.pending;
    inbox_.receive(trigger, matching, rules_, active_ ? std::optional<QUuid>(active_->id) : std::nullopt, origin);
    if (inbox_.pending != before)
        Q_EMIT changed();
}

void PluginAutomationModel::dismiss(const QUuid& id) {
    if (!inbox_.pending.contains(id))
        return;
    inbox_.remove(id);
    Q_EMIT changed();
}

// MARK: Choices

void PluginAutomationModel::loadChoices() {
    if (loading_ || saving_ || chainRuns() || !database_)
        return;
    loading_ = true;
    Q_EMIT changed();
    task_ = choicesTask(CancellationToken(), generation_.current());
}

GuiTask PluginAutomationModel::choicesTask(CancellationToken token, std::uint64_t generation) {
    try {
        QList<PluginAutomationChoice> choices = co_await on(this, manager_->automationChoices(token));
        if (!isCurrent(generation) || token.isCancelled())
            co_return;
        choices_ = std::move(choices);
    } catch (...) {
        if (!isCurrent(generation))
            co_return;
        error_ = failureSentence(std::current_exception());
    }
    loading_ = false;
    Q_EMIT changed();
}

// MARK: Changing the rules

void PluginAutomationModel::changeRules(const QList<PluginAutomationRule>& rules) {
    if (saving_ || loading_ || !identity_ || !database_)
        return;
    saving_ = true;
    error_.reset();
    Q_EMIT changed();
    // Not kept: a closing window still saves what the user asked for.
    saveTask(CancellationToken(), generation_.current(), rules, database_, *identity_, rules_);
}

GuiTask PluginAutomationModel::saveTask(CancellationToken, std::uint64_t generation,
                                        QList<PluginAutomationRule> rules, std::shared_ptr<PluginDatabase> database,
                                        QString identity, QList<PluginAutomationRule> loaded) {
    PluginAutomationStore::Saved saved;
    bool conflict = false;
    try {
        for (const PluginAutomationRule& rule : rules)
            rule.validate();
        // A rule that becomes enabled must run as the plugins stand now; one that stays enabled is
        // checked when it runs.
        QSet<QUuid> enabledBefore;
        for (const PluginAutomationRule& rule : loaded)
            if (rule.enabled)
                enabledBefore.insert(rule.id);
        for (const PluginAutomationRule& rule : rules) {
            if (!rule.enabled || enabledBefore.contains(rule.id))
                continue;
            for (const PluginAutomationStep& step : rule.steps)
                co_await on(this, manager_->validateAutomationStep(step, database));
        }
        saved = co_await on(this, store_.save(rules, identity, loaded));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!isCurrent(generation))
            co_return;
        error_ = failureSentence(failure);
        conflict = changedElsewhere(failure);
        if (!conflict) {
            saving_ = false;
            Q_EMIT changed();
            co_return;
        }
    }
    if (!isCurrent(generation))
        co_return;
    if (conflict) {
        // Another window saved first: show its rules, without opening the file again (which would
        // stop a chain and empty the inbox). Pending runs of rules it removed go.
        try {
            QList<PluginAutomationRule> current = co_await on(this, store_.load(identity));
            if (!isCurrent(generation))
                co_return;
            rules_ = std::move(current);
            QSet<QUuid> kept;
            for (const PluginAutomationRule& rule : std::as_const(rules_))
                kept.insert(rule.id);
            inbox_.pending.removeIf([&kept](const QUuid& id) { return !kept.contains(id); });
        } catch (...) {
            if (!isCurrent(generation))
                co_return;
            error_ = failureSentence(std::current_exception());
        }
        saving_ = false;
        Q_EMIT changed();
        co_return;
    }
    rules_ = std::move(rules);
    saving_ = false;
    if (saved.warning)
        status_ = *saved.warning;
    Q_EMIT changed();
}

void PluginAutomationModel::setEnabled(const QUuid& id, bool enabled) {
    const auto found =
        std::find_if(rules_.cbegin(), rules_.cend(), [&id](const PluginAutomationRule& rule) { return rule.id == id; });
    if (found == rules_.cend())
        return;
    QList<PluginAutomationRule> changedRules = rules_;
    changedRules[found - rules_.cbegin()].enabled = enabled;
    if (!enabled) {
        if (active_ && active_->id == id)
            stop();
        dismiss(id);
    }
    changeRules(changedRules);
}

void PluginAutomationModel::deleteRule(const QUuid& id) {
    if (active_ && active_->id == id)
        stop();
    dismiss(id);
    QList<PluginAutomationRule> kept = rules_;
    kept.removeIf([&id](const PluginAutomationRule& rule) { return rule.id == id; });
    changeRules(kept);
}

// MARK: Chains

void PluginAutomationModel::run(const QUuid& id) {
    if (loading_ || saving_ || jobModel_.busy() || chainRuns())
        return;
    const auto found = std::find_if(rules_.cbegin(), rules_.cend(), [&id](const PluginAutomationRule& rule) {
        return rule.id == id && rule.enabled;
    });
    if (found == rules_.cend())
        return;
    inbox_.remove(id);
    active_ = *found;
    runID_ = QUuid::createUuid();
    stepIndex_ = 0;
    error_.reset();
    results_.clear();
    status_ = QStringLiteral("Starting ") + found->title;
    startStep();
    Q_EMIT changed();
}

void PluginAutomationModel::startStep() {
    if (!active_ || !database_ || !runID_ || stepIndex_ >= active_->steps.size())
        return;
    advancing_ = true;
    stepTask_ = stepTask(CancellationToken(), generation_.current(), *runID_, active_->steps.at(stepIndex_), database_);
}

GuiTask PluginAutomationModel::stepTask(CancellationToken token, std::uint64_t generation, QUuid run,
                                        PluginAutomationStep step, std::shared_ptr<PluginDatabase> database) {
    InstalledJob job;
    try {
        job = co_await on(this, manager_->validateAutomationStep(step, database, token));
    } catch (...) {
        if (!isCurrent(generation) || runID_ != run)
            co_return;
        advancing_ = false;
        error_ = failureSentence(std::current_exception());
        status_ = stepRefused;
        endChain();
        Q_EMIT changed();
        co_return;
    }
    if (!isCurrent(generation) || runID_ != run || token.isCancelled())
        co_return;
    jobModel_.open(job, database, std::nullopt);
    // The manager tags the job's events and commits with the chain, so they queue nothing.
    jobModel_.setAutomationOrigin(run);
    jobModel_.updateFields(step.fields);
    jobModel_.updateNumberDrafts(numberDrafts(job, step.fields));
    status_ = QStringLiteral("Step %1 of %2: ").arg(stepIndex_ + 1).arg(active_->steps.size()) +
              isolatedPluginText(job.job.title);
    jobModel_.run();
    advancing_ = false;
    Q_EMIT changed();
}

void PluginAutomationModel::jobStateChanged(PluginJobState state, const std::optional<QUuid>& run) {
    // A state set for another chain, or overtaken by a newer one, is no outcome of this step.
    if (!chainRuns() || !runID_ || run != runID_ || advancing_ || jobModel_.state() != state)
        return;
    switch (state) {
    case PluginJobState::failed:
    case PluginJobState::cancelled:
        error_ = jobModel_.error();
        status_ = stepFailed;
        endChain();
        break;
    case PluginJobState::succeeded: {
        const QString step = QString::number(stepIndex_ + 1);
        if (const std::optional<PluginJobCommit>& committed = jobModel_.committed()) {
            QString line = QStringLiteral("Step ") + step + QStringLiteral(": saved ") +
                           QString::number(committed->changedRows) + QStringLiteral(" row changes.");
            if (committed->snapshot)
                line += QStringLiteral(" Recovery snapshot: ") + committed->snapshot->snapshot().timedTitle();
            results_.append(line);
        } else if (const std::optional<PluginJobResult>& result = jobModel_.result()) {
            // Each line of the plugin's title and text in an isolate of its own.
            results_.append(isolatedPluginLines(result->title + u'\n' + firstGraphemes(result->text, resultTextLimit)));
        }
        ++stepIndex_;
        if (stepIndex_ < active_->steps.size()) {
            startStep();
        } else {
            status_ = chainCompleted;
            endChain();
        }
        break;
    }
    case PluginJobState::idle:
    case PluginJobState::running:
    case PluginJobState::review:
    case PluginJobState::saving:
        // A write step waits in review until the user confirms or cancels it.
        return;
    }
    Q_EMIT changed();
}

void PluginAutomationModel::endChain() {
    active_.reset();
    runID_.reset();
}

void PluginAutomationModel::stop() {
    // Only the chain's own work stops: the rules or choices being loaded go on.
    stepTask_.cancel();
    stepTask_ = GuiTask();
    advancing_ = false;
    endChain();
    jobModel_.cancel();
    status_ = stopped;
    Q_EMIT changed();
}

} // namespace orvik
