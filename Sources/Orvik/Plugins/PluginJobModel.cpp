/*
 * Holds the state of one plugin job panel and signals its changes. Opening a job or a prepared
 * plan first resets the panel through close and then stores the new content. Changed inputs throw
 * away the plan, result and error, so that no outcome of older values stays on show.
 */
#include "Orvik/Plugins/PluginJobModel.h"

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <utility>

namespace orvik {

QString stateText(PluginJobState state) {
    switch (state) {
    case PluginJobState::idle:
        return QStringLiteral("Ready");
    case PluginJobState::running:
        return QStringLiteral("Running");
    case PluginJobState::review:
        return QStringLiteral("Review Changes");
    case PluginJobState::saving:
        return QStringLiteral("Saving");
    case PluginJobState::succeeded:
        return QStringLiteral("Completed");
    case PluginJobState::failed:
        return QStringLiteral("Failed");
    case PluginJobState::cancelled:
        return QStringLiteral("Cancelled");
    }
    return QString();
}

// Inverts stateText by trying each state, so a changed label needs no second edit here, but a new
// state must be added to this list. The match is exact: "Review Changes" gives review, while
// "review" gives nothing.
std::optional<PluginJobState> pluginJobState(const QString& text) {
    for (const PluginJobState state :
         {PluginJobState::idle, PluginJobState::running, PluginJobState::review, PluginJobState::saving,
          PluginJobState::succeeded, PluginJobState::failed, PluginJobState::cancelled})
        if (stateText(state) == text)
            return state;
    return std::nullopt;
}

PluginJobModel::PluginJobModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                               QObject* parent)
    : QObject(parent), manager_(std::move(manager)), snapshots_(std::move(snapshots)) {}

PluginJobModel::~PluginJobModel() = default;

// The new state is stored before the signals, so listeners already read it. Going from running to
// saving emits stateChanged and changed but not busyChanged, because both states count as busy.
void PluginJobModel::setState(PluginJobState value) {
    if (state_ == value)
        return;
    const bool wasBusy = busy();
    state_ = value;
    Q_EMIT stateChanged();
    if (busy() != wasBusy)
        Q_EMIT busyChanged();
    Q_EMIT changed();
}

// The close in here also clears the action context, so an owner has to set that after this call.
void PluginJobModel::open(const InstalledJob& job, const std::shared_ptr<PluginDatabase>& database,
                          const std::optional<QString>& workspace) {
    close();
    item_ = job;
    database_ = database;
    workspace_ = workspace;
    Q_EMIT changed();
}

// Inputs stay fixed while a job runs or saves. Equal values return early too, which keeps the
// current plan and result.
void PluginJobModel::updateFields(const PluginInspectorValues& values) {
    if (busy() || values == fields_)
        return;
    fields_ = values;
    invalidateInput();
}

void PluginJobModel::updateNumberDrafts(const QMap<QString, QString>& drafts) {
    if (busy() || drafts == numberDrafts_)
        return;
    numberDrafts_ = drafts;
    invalidateInput();
}

void PluginJobModel::invalidateInput() {
    discardPlan();
    result_.reset();
    error_.reset();
    committed_.reset();
    setState(PluginJobState::idle);
    // setState is silent when the panel was already idle, so the new inputs are announced here in
    // any case.
    Q_EMIT changed();
}

void PluginJobModel::run() {}

void PluginJobModel::cancel() {}

void PluginJobModel::close() {
    ++generation_;
    discardPlan();
    // Listeners of this change still find the old job and database in place; the signal at the end
    // tells them that the reset is complete.
    setState(PluginJobState::idle);
    fields_.clear();
    numberDrafts_.clear();
    item_.reset();
    progress_.reset();
    logs_.clear();
    result_.reset();
    error_.reset();
    committed_.reset();
    snapshotProgress_.reset();
    cancelling_ = false;
    stagedRows_.reset();
    savedRows_.reset();
    preparedOnly_ = false;
    actionContext_.reset();
    automationOrigin_.reset();
    workspace_.reset();
    database_.reset();
    Q_EMIT changed();
}

void PluginJobModel::openPlan(const PluginJobPlan& plan, const QString& title) {
    Q_UNUSED(title)
    close();
    // Stored after close, which would otherwise discard it. Entering review then signals, since
    // close left the panel idle.
    plan_ = plan;
    preparedOnly_ = true;
    setState(PluginJobState::review);
}

void PluginJobModel::commit(const std::optional<QUuid>& reviewID) { Q_UNUSED(reviewID) }

void PluginJobModel::acceptNoChanges() {}

// Does nothing without a plan, so close and invalidateInput can call it unconditionally.
void PluginJobModel::discardPlan() {
    if (!plan_)
        return;
    plan_->invalidate();
    plan_.reset();
}

void PluginJobModel::receive(const PluginJobEvent& event, std::int64_t generation) {
    Q_UNUSED(event)
    Q_UNUSED(generation)
}

} // namespace orvik
