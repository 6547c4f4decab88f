/*
 * Reads a file's plugin edit history page by page and opens the recovery snapshot of a selected
 * entry, with the waiting done in coroutines. load and openRecovery work alike: they refuse while
 * busy, take a ticket from the shared generation counter, set busy, clear the error and keep the
 * coroutine in task_. After its await, the coroutine publishes only if its ticket is still
 * current, and then clears busy.
 */
#include "Orvik/Plugins/History/HistoryModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <exception>
#include <utility>

namespace orvik {

namespace {

// The history file and the identity tests are read off the GUI thread, one page at a time.
SerialExecutor& historyReader() {
    // Created on first use and shared by all history models, so the reads of several windows queue
    // behind one another.
    static SerialExecutor executor(QStringLiteral("Plugin history"));
    return executor;
}

} // namespace

PluginHistoryModel::PluginHistoryModel(std::shared_ptr<PluginManager> manager, QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)) {}

PluginHistoryModel::~PluginHistoryModel() {
    task_.cancel();
}

// MARK: Published state

void PluginHistoryModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void PluginHistoryModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void PluginHistoryModel::setSelected(std::optional<QUuid> value) {
    if (selected_ == value)
        return;
    selected_ = std::move(value);
    Q_EMIT selectedChanged();
}

void PluginHistoryModel::setPage(QList<PluginHistoryEntry> entries, QSet<QUuid> changed) {
    // Both parts are compared, because the same entries can come back after the file at their path
    // was replaced.
    if (entries_ == entries && changedSources_ == changed)
        return;
    entries_ = std::move(entries);
    changedSources_ = std::move(changed);
    Q_EMIT entriesChanged();
}

std::optional<PluginHistoryEntry> PluginHistoryModel::selection() const {
    if (!selected_)
        return std::nullopt;
    for (const PluginHistoryEntry& entry : entries_) {
        if (entry.id == *selected_)
            return entry;
    }
    return std::nullopt;
}

bool PluginHistoryModel::hasOlder() const {
    // A full page may still be the last: with exactly 50 entries in all this is true, and older
    // then shows an empty page.
    return entries_.size() == PluginHistoryDatabase::largestPage;
}

// MARK: Operations

void PluginHistoryModel::open(const QString& source) {
    // Closing also clears busy; otherwise load would refuse while the previous file is still
    // loading.
    close();
    source_ = source;
    load(std::nullopt);
}

void PluginHistoryModel::load(std::optional<std::int64_t> before) {
    if (busy_ || !source_)
        return;
    const std::uint64_t ticket = generation_.advance();
    setBusy(true);
    setError(std::nullopt);
    // The page on screen stays until the new one arrives.
    setSelected(std::nullopt);
    task_ = loadTask(CancellationToken(), ticket, *source_, before);
}

// The arguments are taken by value because the coroutine outlives the call that starts it, and
// close may reset source_ meanwhile.
GuiTask PluginHistoryModel::loadTask(CancellationToken token, std::uint64_t ticket, QString source,
                                     std::optional<std::int64_t> before) {
    std::optional<Page> page;
    std::exception_ptr failure;
    try {
        // The closure captures copies and not the model, so the reader thread touches no state of
        // the GUI thread.
        page = co_await on(this, historyReader().run(
                                     [manager = manager_, source, before]() {
                                         Page read;
                                         read.entries = manager->mutationHistory(source, before);
                                         for (const PluginHistoryEntry& entry : std::as_const(read.entries)) {
                                             if (!manager->mutationSourceMatches(entry))
                                                 read.changed.insert(entry.id);
                                         }
                                         return read;
                                     },
                                     token));
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked before the failure is looked at, so an outdated load shows no error either. It
    // leaves busy alone, since that now belongs to whatever moved the generation on.
    if (!generation_.isCurrent(ticket) || token.isCancelled())
        co_return;
    if (failure) {
        setError(failureSentence(failure));
        setBusy(false);
        co_return;
    }
    // The page goes in before busy is cleared, so a slot on busyChanged already sees the new
    // entries.
    setPage(std::move(page->entries), std::move(page->changed));
    setBusy(false);
}

void PluginHistoryModel::older() {
    if (!hasOlder())
        return;
    // The last entry is the oldest on the page. If its sequence is 71, the next page holds entries
    // below 71. A full page is never empty, so constLast is valid here.
    load(entries_.constLast().sequence);
}

void PluginHistoryModel::openRecovery(std::shared_ptr<SnapshotService> snapshots, LeaseHandler completion) {
    if (busy_)
        return;
    const std::optional<PluginHistoryEntry> entry = selection();
    if (!entry || !entry->snapshot)
        return;
    // The same counter as in load, so close outdates either kind of task. Unlike load, this keeps
    // the selection.
    const std::uint64_t ticket = generation_.advance();
    setBusy(true);
    setError(std::nullopt);
    task_ = recoveryTask(CancellationToken(), ticket, entry->id, std::move(snapshots), std::move(completion));
}

GuiTask PluginHistoryModel::recoveryTask(CancellationToken token, std::uint64_t ticket, QUuid id,
                                         std::shared_ptr<SnapshotService> snapshots, LeaseHandler completion) {
    std::shared_ptr<SnapshotLease> lease;
    std::exception_ptr failure;
    try {
        lease = co_await on(this, manager_->openMutationRecovery(id, std::move(snapshots), token));
    } catch (...) {
        failure = std::current_exception();
    }
    // A late lease is let go unused.
    if (!generation_.isCurrent(ticket) || token.isCancelled())
        co_return;
    if (failure) {
        setError(failureSentence(failure));
        setBusy(false);
        co_return;
    }
    if (completion)
        completion(std::move(lease));
    setBusy(false);
}

void PluginHistoryModel::close() {
    // Moving the generation on makes a running task's ticket stale, so it cannot publish into the
    // state cleared below. Such a task returns without clearing busy, which is why that happens
    // here.
    generation_.advance();
    task_.cancel();
    task_ = GuiTask();
    setBusy(false);
    setPage({}, {});
    setSelected(std::nullopt);
    source_.reset();
    setError(std::nullopt);
}

} // namespace orvik
