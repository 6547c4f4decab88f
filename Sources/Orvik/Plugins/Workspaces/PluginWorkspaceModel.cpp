/*
 * Runs the workspace panel: it lists the workspaces that match a database, enters one, shows its
 * pages through the inspector model and opens its jobs and record forms as sheets of their own.
 * The path is open, listTask, enter, selectPage, then openJob or openRecordForm and their
 * dismissals. What is entered stays in active_ and pageID_, and calls that find no workspace or
 * database there do nothing. The generation keeps a listing from an earlier opening out of the
 * panel, while a watch empties the panel when the plugin configuration changes.
 */
#include "Orvik/Plugins/Workspaces/PluginWorkspaceModel.h"

#include "Orvik/Plugins/Common/PluginConfigurationWatch.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

namespace {

const QString configurationChangedSentence =
    QStringLiteral("Plugin configuration changed. Close and reopen Workspaces.");

// The result points into the list, so it is valid only while the list is unchanged; null when
// nothing fits.
template <class Item, class Key>
const Item* firstWhere(const QList<Item>& items, Key key) {
    const auto found = std::find_if(items.begin(), items.end(), key);
    return found == items.end() ? nullptr : &*found;
}

} // namespace

// Members are initialised in the order the class declares them: manager_ has to come before the
// models that take it, and recordModel_ before jobModel_, which moves snapshots away.
PluginWorkspaceModel::PluginWorkspaceModel(std::shared_ptr<PluginManager> manager,
                                           std::shared_ptr<SnapshotService> snapshots, QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)), recordModel_(manager_, snapshots), inspector_(manager_),
      jobModel_(manager_, std::move(snapshots)) {}

PluginWorkspaceModel::~PluginWorkspaceModel() {
    task_.cancel();
    observation_.cancel();
}

// Jobs and the record form's review are the two places that write, so both follow the window's
// lock.
void PluginWorkspaceModel::accessChanged(WriteAccess access) {
    jobModel_.setWritable(access == WriteAccess::writable);
    recordModel_.review().setWritable(access == WriteAccess::writable);
}

// The panel's own listing is not counted: only a running job or review holds an update back.
bool PluginWorkspaceModel::blocksUpdate() const { return jobModel_.busy() || recordModel_.review().busy(); }

AttemptedWrite PluginWorkspaceModel::attemptedWriteScope() const {
    return jobModel_.attemptedWrite() || recordModel_.review().attemptedWrite() ? AttemptedWrite::rows
                                                                                : AttemptedWrite::none;
}

// Clears both flags that attemptedWriteScope reads; one left set would keep reporting a write.
void PluginWorkspaceModel::clearAttemptedWrite() {
    jobModel_.setAttemptedWrite(false);
    recordModel_.review().setAttemptedWrite(false);
}

void PluginWorkspaceModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void PluginWorkspaceModel::setJobShown(bool value) {
    if (jobShown_ == value)
        return;
    jobShown_ = value;
    Q_EMIT sheetsChanged();
}

void PluginWorkspaceModel::setRecordShown(bool value) {
    if (recordShown_ == value)
        return;
    recordShown_ = value;
    Q_EMIT sheetsChanged();
}

// MARK: Opening and closing

void PluginWorkspaceModel::open(const std::shared_ptr<PluginDatabase>& database) {
    // Ends any earlier opening and advances the generation, so the number read below belongs to
    // this opening alone.
    close();
    database_ = database;
    setBusy(true);
    const std::uint64_t generation = generation_.current();
    subscription_ = manager_->changes();
    // The watch gets a bare pointer to the subscription, so subscription_ must hold it while the
    // watch runs. It starts before the listing so that a change during the listing is noticed too.
    observation_ = watchPluginConfiguration(
        CancellationToken(), this, subscription_.get(),
        [this, generation] { return generation_.isCurrent(generation); }, [this] { configurationChanged(); });
    task_ = listTask(CancellationToken(), generation);
}

void PluginWorkspaceModel::close() {
    // Goes first: a listing that resumes after the cancel finds its generation outdated and
    // touches nothing.
    generation_.advance();
    task_.cancel();
    task_ = GuiTask();
    observation_.cancel();
    observation_ = GuiTask();
    // Dropping the subscription ends the wait of the watch just cancelled.
    subscription_.reset();
    emptyPanel();
    database_.reset();
    setBusy(false);
    error_.reset();
    Q_EMIT changed();
}

// The part that close and configurationChanged share. The database, the error, the busy flag and
// the changed signal are left to the caller. Each model is closed before its sheet is reported as
// gone.
void PluginWorkspaceModel::emptyPanel() {
    recordModel_.close();
    setRecordShown(false);
    jobModel_.close();
    setJobShown(false);
    inspector_.close();
    matches_.clear();
    active_.reset();
    pageID_.clear();
}

GuiTask PluginWorkspaceModel::listTask(CancellationToken token, std::uint64_t generation) {
    QList<InstalledWorkspace> listed;
    // A catch handler can't contain co_await and should stay short: the failure is kept and judged
    // below, after the generation check that applies to success and failure alike.
    std::exception_ptr failure;
    try {
        listed = co_await on(this, manager_->matchingWorkspaces(database_, token));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!generation_.isCurrent(generation))
        co_return;
    if (!failure) {
        // A listing the configuration watch cancelled publishes nothing.
        if (token.isCancelled())
            co_return;
        // The list is in place before busy ends, because enter refuses while busy and then
        // searches this list.
        matches_ = std::move(listed);
        Q_EMIT changed();
        setBusy(false);
        co_return;
    }
    // A cancelled listing must not replace the sentence that configurationChanged shows, and a
    // silent failure has nothing to show. Busy still ends in both cases.
    if (!token.isCancelled() && !isSilentFailure(failure)) {
        error_ = failureSentence(failure);
        Q_EMIT changed();
    }
    setBusy(false);
}

// Unlike close, this leaves the generation as it is, so a running listing is stopped by its
// cancelled token alone. With matches_ and active_ emptied, entering, paging and opening sheets do
// nothing until the next open.
void PluginWorkspaceModel::configurationChanged() {
    // The listing stays cancelled; the panel keeps its database until it is opened again.
    task_.cancel();
    emptyPanel();
    setBusy(false);
    error_ = configurationChangedSentence;
    // Nothing watches any more: a later change has nothing left to empty.
    subscription_.reset();
    Q_EMIT changed();
}

// MARK: Moving around

void PluginWorkspaceModel::enter(const QString& id) {
    if (busy_)
        return;
    const InstalledWorkspace* found =
        firstWhere(matches_, [&](const InstalledWorkspace& workspace) { return workspace.id() == id; });
    if (!found)
        return;
    recordModel_.close();
    setRecordShown(false);
    jobModel_.close();
    setJobShown(false);
    // A copy, so the entered workspace does not depend on matches_ staying unchanged.
    active_ = *found;
    Q_EMIT changed();
    // A validated workspace has at least one page.
    if (!active_->workspace.pages.isEmpty())
        selectPage(active_->workspace.pages.front().id);
}

// Takes two lookups: the page by its id, then the installed inspector whose own page id equals the
// page's inspector. A page "orders" naming the inspector "order-list" opens the one with page id
// "order-list". If either is missing, the current page stays.
void PluginWorkspaceModel::selectPage(const QString& id) {
    if (!active_ || !database_)
        return;
    const PluginWorkspacePage* page =
        firstWhere(active_->workspace.pages, [&](const PluginWorkspacePage& candidate) { return candidate.id == id; });
    if (!page)
        return;
    const InstalledInspector* inspector = firstWhere(active_->inspectors, [&](const InstalledInspector& candidate) {
        return candidate.page.id == page->inspector;
    });
    if (!inspector)
        return;
    // Opening shows the page with its initial criteria and nothing run yet.
    inspector_.open(*inspector, database_, PluginWorkspacePageContext{active_->workspace.id, id});
    // Keeps the workspace page's id, not the inspector's: the dismissals pass it back here to
    // start the page again.
    pageID_ = id;
    Q_EMIT changed();
}

// Refused during the listing, while the inspector is busy and while a job sheet is already shown,
// so a running page query and a job are not started side by side from here.
void PluginWorkspaceModel::openJob(const QString& id) {
    if (busy_ || inspector_.busy() || jobShown_)
        return;
    if (!active_ || !database_)
        return;
    const InstalledJob* job =
        firstWhere(active_->jobs, [&](const InstalledJob& candidate) { return candidate.job.id == id; });
    if (!job)
        return;
    // The host checks before every run that the job belongs to the workspace and that the
    // database still matches it.
    jobModel_.open(*job, database_, active_->workspace.id);
    setJobShown(true);
}

void PluginWorkspaceModel::openRecordForm(const QString& id) {
    if (!active_ || !database_ || recordShown_)
        return;
    // Clears the former form before the new request is set; reload comes after the request because
    // that is what it loads.
    recordModel_.close();
    // The host resolves the form within the workspace and refuses an unknown one.
    recordModel_.setRequest(PluginRecordFormModel::Request{active_->pluginID, active_->workspace.id, id, database_});
    recordModel_.reload();
    setRecordShown(true);
}

void PluginWorkspaceModel::dismissJob() {
    // Read before the close, so the answer does not depend on what closing does to the flag.
    const bool wrote = jobModel_.attemptedWrite();
    jobModel_.close();
    setJobShown(false);
    // The page may show what the write changed: it starts again.
    if (wrote)
        selectPage(pageID_);
}

void PluginWorkspaceModel::dismissRecordForm() {
    // The flag is on the review model, which does the form's writing. As with a job, the page
    // restarts only after an attempted write; otherwise its criteria and results stay.
    const bool wrote = recordModel_.review().attemptedWrite();
    recordModel_.close();
    setRecordShown(false);
    if (wrote)
        selectPage(pageID_);
}

} // namespace orvik
