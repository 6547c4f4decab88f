/*
 * Holds the state of one open inspector and runs its plugin inspection, one run at a time. open
 * loads the initial criteria and watches the plugin configuration; run checks the number drafts
 * and starts runTask, which stores an output or an error. Two counters tell late answers from
 * current ones: generation_ moves with each close, actionGeneration_ with each run or cancel. The
 * gate carries the same news to the runner's thread, where the model itself must not be touched.
 */
#include "Orvik/Plugins/Inspectors/InspectorModel.h"

#include "Orvik/Plugins/Common/PluginConfigurationWatch.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Package/PluginNumberDraft.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>
#include <exception>
#include <utility>

namespace orvik {

namespace {

const QString configurationChangedSentence =
    QStringLiteral("Plugin configuration changed. Close and reopen this inspector.");

} // namespace

// What the event callback of one run reads on the runner's thread: set once the run is no longer
// the current one, so the runner hears at once that nobody takes its events.
struct PluginInspectorModel::RunGate {
    std::atomic<bool> stale{false};
};

PluginInspectorModel::PluginInspectorModel(std::shared_ptr<PluginManager> manager, QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)) {}

// Stops the run and the watch as cancel and close do, but emits no signals from an object that is
// being destroyed.
PluginInspectorModel::~PluginInspectorModel() {
    if (gate_)
        gate_->stale.store(true, std::memory_order_release);
    task_.cancel();
    observation_.cancel();
}

// MARK: Published state

std::optional<PluginQueryResult> PluginInspectorModel::result() const {
    // The result is empty in three cases: there is no output, its content is neither a table nor
    // tabs, or no tab has the selected id.
    if (!output_)
        return std::nullopt;
    if (const auto* table = std::get_if<PluginInspection::Table>(&output_->content))
        return table->result;
    if (const auto* tabs = std::get_if<PluginInspection::Tabs>(&output_->content)) {
        for (const PluginInspectorTab& tab : tabs->tabs)
            if (tab.id == selectedTabID_)
                return tab.table;
    }
    return std::nullopt;
}

void PluginInspectorModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void PluginInspectorModel::setFields(const PluginInspectorValues& values) {
    // An unchanged value ends here without a signal, so a form that writes back what it has just
    // read does not start a loop.
    if (fields_ == values)
        return;
    fields_ = values;
    Q_EMIT changed();
}

void PluginInspectorModel::setNumberDrafts(const QMap<QString, QString>& drafts) {
    if (numberDrafts_ == drafts)
        return;
    numberDrafts_ = drafts;
    Q_EMIT changed();
}

void PluginInspectorModel::setSelectedTabID(const QString& id) {
    if (selectedTabID_ == id)
        return;
    selectedTabID_ = id;
    Q_EMIT changed();
}

// A number field gets two entries, its value and the text being edited; run reads the text and
// replaces the value with it. No signal is emitted here, so callers emit changed() afterwards.
void PluginInspectorModel::loadInitialCriteria() {
    fields_.clear();
    numberDrafts_.clear();
    if (!item_)
        return;
    for (const PluginInspectorField& field : item_->page.fields) {
        fields_.insert(field.id, field.initialValue);
        if (field.type == u"number")
            numberDrafts_.insert(field.id, numberDraftText(field, field.initialValue));
    }
}

// MARK: Opening and closing

void PluginInspectorModel::open(const InstalledInspector& inspector, const std::shared_ptr<PluginDatabase>& database,
                                const std::optional<PluginWorkspacePageContext>& workspacePage) {
    // Ends the previous opening first, which also moves generation_ on, so the number captured for
    // the new watch below belongs to this opening alone.
    close();
    item_ = inspector;
    database_ = database;
    workspacePage_ = workspacePage;
    available_ = true;
    loadInitialCriteria();
    Q_EMIT changed();
    subscription_ = manager_->changes();
    observation_ = watchPluginConfiguration(
        CancellationToken(), this, subscription_.get(),
        [this, generation = generation_] { return generation == generation_; }, [this] { configurationChanged(); });
}

// Stops the run and locks the inspector: with available_ false, run returns at once until open is
// called again. The item and criteria are kept, so the form can stay on display beside the error.
void PluginInspectorModel::configurationChanged() {
    cancel();
    available_ = false;
    error_ = configurationChangedSentence;
    Q_EMIT changed();
}

void PluginInspectorModel::close() {
    // Moved on before cancel emits its signals, so anything that compares generations from here on
    // already counts as late.
    ++generation_;
    cancel();
    observation_.cancel();
    observation_ = GuiTask();
    // Dropping the subscription ends the wait of the watch just cancelled.
    subscription_.reset();
    database_.reset();
    workspacePage_.reset();
    item_.reset();
    fields_.clear();
    numberDrafts_.clear();
    error_.reset();
    available_ = false;
    Q_EMIT changed();
}

// Drops the current run and its output, but leaves error_ and the criteria to the caller.
void PluginInspectorModel::cancel() {
    progress_.reset();
    ++actionGeneration_;
    // The runner's callback shares ownership of the gate, so it can still read the flag after
    // gate_ is reset here.
    if (gate_)
        gate_->stale.store(true, std::memory_order_release);
    gate_.reset();
    task_.cancel();
    task_ = GuiTask();
    output_.reset();
    selectedTabID_.clear();
    // A run that is no longer current returns without touching busy_, so it has to be cleared
    // here.
    setBusy(false);
    Q_EMIT changed();
}

void PluginInspectorModel::resetFields() {
    cancel();
    error_.reset();
    loadInitialCriteria();
    Q_EMIT changed();
}

// MARK: Running

void PluginInspectorModel::run() {
    if (!available_ || busy_ || !item_)
        return;
    ++actionGeneration_;

    // The parsed numbers go into a copy that is sent with the run; fields_ stays as it was. The
    // first draft that cannot be read stops the loop, and the error names that field's label.
    PluginInspectorValues values = fields_;
    for (const PluginInspectorField& field : item_->page.fields) {
        if (field.type != u"number")
            continue;
        const std::optional<double> number = readNumberDraft(numberDrafts_.value(field.id), NumberDraftReading::trimmed);
        if (!number) {
            output_.reset();
            selectedTabID_.clear();
            error_ = invalidNumberSentence(field.label);
            Q_EMIT changed();
            return;
        }
        values.insert(field.id, PluginInspectorValue::number(*number));
    }

    const std::int64_t generation = generation_;
    const std::int64_t action = actionGeneration_;
    if (gate_)
        gate_->stale.store(true, std::memory_order_release);
    // Each run gets a gate of its own. Resetting the old flag instead would let events of an
    // earlier run through again.
    gate_ = std::make_shared<RunGate>();
    progress_.reset();
    output_.reset();
    selectedTabID_.clear();
    error_.reset();
    setBusy(true);
    Q_EMIT changed();
    task_ = runTask(CancellationToken(), generation, action, gate_, std::move(values));
}

// The parameters are taken by value because the coroutine goes on after its caller has returned,
// when references to the caller's variables would be invalid.
GuiTask PluginInspectorModel::runTask(CancellationToken token, std::int64_t generation, std::int64_t action,
                                      std::shared_ptr<RunGate> gate, PluginInspectorValues values) {
    // Called on the runner's thread; the run waits for the answer, which never waits for this
    // thread: a stale run is refused by the gate, and a fresh event is checked again on arrival.
    PluginManager::JobEventHandler events = [gate, model = QPointer<PluginInspectorModel>(this), generation,
                                             action](const PluginJobEvent& event) -> QFuture<void> {
        if (gate->stale.load(std::memory_order_acquire))
            return QtFuture::makeExceptionalFuture<void>(std::make_exception_ptr(Cancelled()));
        // Posted to the application, not to the model, which may be gone by then; the QPointer is
        // tested on the GUI thread when the call arrives. A refusal closes the gate, so the
        // runner's next event fails with Cancelled.
        postToGui(QCoreApplication::instance(), [model, gate, event, generation, action] {
            if (model && !model->receive(event, generation, action))
                gate->stale.store(true, std::memory_order_release);
        });
        return QtFuture::makeReadyFuture();
    };

    const QString plugin = item_->pluginID;
    // The workspace call needs both a page context and a database; if either is absent, the page
    // is inspected by its id.
    QFuture<PluginInspection> inspecting =
        workspacePage_ && database_
            ? manager_->inspectWorkspace(plugin, workspacePage_->workspace, workspacePage_->page, std::move(values),
                                         database_, std::move(events), token)
            : manager_->inspectPage(plugin, item_->page.id, std::move(values), database_, std::move(events), token);

    std::optional<PluginInspection> answer;
    std::exception_ptr failure;
    try {
        // Resumes on a later turn even when the answer is there already, so a run is always seen
        // busy before it ends.
        co_await on(this, QFuture<void>(inspecting));
        rethrowFailure(inspecting);
        answer = takeFinishedResult(inspecting);
    } catch (...) {
        // The failure is kept instead of being handled here, so the checks below can drop it along
        // with the rest of an outdated run.
        failure = std::current_exception();
    }

    // A cancel, close or newer run during the wait has moved a counter on. The state now belongs
    // to someone else and must not be changed here.
    if (!current(generation, action))
        co_return;
    // The run is over, so events of it that are still to come are refused.
    gate->stale.store(true, std::memory_order_release);
    if (token.isCancelled() || !available_) {
        // Nothing of a run nobody waits for is shown.
        co_return;
    }
    task_ = GuiTask();
    if (answer) {
        // Read before the answer is moved into output_. The first tab is preselected so that
        // result() finds a table at once; an answer without tabs leaves the id empty.
        const QList<PluginInspectorTab> tabs = answer->resultTabs();
        selectedTabID_ = tabs.isEmpty() ? QString() : tabs.first().id;
        output_ = std::move(answer);
    } else if (!isSilentFailure(failure)) {
        error_ = failureSentence(failure);
    }
    // Output or error is already in place when busyChanged goes out, so a listener can read the
    // finished state.
    setBusy(false);
    Q_EMIT changed();
}

// Takes an event on the GUI thread. False means the run is outdated and its gate should close;
// true lets it continue, also for events of other kinds, which are ignored. Just the latest
// progress is kept.
bool PluginInspectorModel::receive(const PluginJobEvent& event, std::int64_t generation, std::int64_t action) {
    // The gate may have let the event through just before the run went stale.
    if (!current(generation, action) || !busy_ || !available_ || task_.isCancelled())
        return false;
    if (event.kind != u"progress")
        return true;
    progress_ = event;
    Q_EMIT changed();
    return true;
}

} // namespace orvik
