/*
 * Runs preparations and commits as coroutines that await the worker and publish what comes back
 * through the setters, which emit the change signals. `busy_` admits one operation at a time and
 * is cleared by the task that ends it. Each preparation also notes a generation number and
 * publishes only while that number is current, so close() can disown it by advancing the guard.
 * Write permission is pushed into the shared policy before every preparation and commit. A commit
 * passes the worker the id of the staged review, not the rows.
 */
#include "Orvik/Transfer/GuidedChangeModel.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <algorithm>
#include <utility>

namespace orvik {

GuidedChangeModel::GuidedChangeModel(std::shared_ptr<SnapshotService> snapshots, QObject* parent)
    : WindowFeature(parent), snapshots_(std::move(snapshots)) {}

// Sends the same two stop requests as cancel(); this body does not wait for the work to end.
GuidedChangeModel::~GuidedChangeModel() {
    task.cancel();
    worker_.cancellation()->cancel();
}

// A cross-cast from QObject to the interface: null when the window is gone or does not implement
// it, which is why callers test the result.
GuidedChangeWorkspace* GuidedChangeModel::window() const {
    return dynamic_cast<GuidedChangeWorkspace*>(workspace.data());
}

// MARK: Published state

void GuidedChangeModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void GuidedChangeModel::setReview(std::optional<ChangeReview> value) {
    // Only going from no review to no review is silent. Replacing one review by another always
    // signals, without comparing them.
    if (!review_ && !value)
        return;
    review_ = std::move(value);
    Q_EMIT reviewChanged();
}

void GuidedChangeModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void GuidedChangeModel::setStatus(const QString& value) {
    if (status_ == value)
        return;
    status_ = value;
    Q_EMIT statusChanged();
}

// MARK: Access

void GuidedChangeModel::updateAccess() {
    // Without a window the policy is set to not writable.
    GuidedChangeWorkspace* host = window();
    policy_->update(host && host->gate().access() == WriteAccess::writable);
}

void GuidedChangeModel::accessChanged(WriteAccess access) { policy_->update(access == WriteAccess::writable); }

void GuidedChangeModel::invalidate() {
    // Running work keeps its generation, so its result will still be published.
    if (busy_)
        return;
    generation_.advance();
    setReview(std::nullopt);
    setError(std::nullopt);
    setStatus(QString());
}

// MARK: Preparing

void GuidedChangeModel::prepareCleanup(const QString& column, CleanupOperation operation, const QString& find,
                                       const QString& replacement, bool selectedOnly) {
    GuidedChangeWorkspace* host = window();
    if (busy_ || !host || !host->url() || !host->schema())
        return;
    if (!host->allowEditing())
        return;
    updateAccess();
    const BrowseRequest request = host->request();
    const QSet<int> selection = host->selectedGridPositions();
    if (selectedOnly && selection.isEmpty()) {
        setError(QStringLiteral("Select rows in the grid first."));
        return;
    }
    std::optional<QList<int>> positions;
    QHash<int, DatabaseRow> cached;
    if (selectedOnly) {
        // Ascending order is what lets cleanupTask() pair positions with fresh rows by index: a
        // selection of 7, 2 and 5 becomes 2, 5, 7. Positions whose row is not cached get no entry
        // and are not compared later.
        QList<int> sorted(selection.cbegin(), selection.cend());
        std::sort(sorted.begin(), sorted.end());
        for (const int position : std::as_const(sorted))
            if (std::optional<DatabaseRow> row = host->cachedRow(position))
                cached.insert(position, std::move(*row));
        positions = std::move(sorted);
    }
    setBusy(true);
    setReview(std::nullopt);
    setError(std::nullopt);
    setStatus(QStringLiteral("Preparing exact scope\u2026"));
    const std::uint64_t started = generation_.advance();
    task = cleanupTask(CancellationToken(), started, *host->url(), *host->schema(), request, std::move(positions),
                       std::move(cached), column, operation, find, replacement);
}

// The parameters are taken by value because the coroutine goes on after prepareCleanup() has
// returned and its locals are gone.
GuiTask GuidedChangeModel::cleanupTask(CancellationToken token, std::uint64_t started, QString source,
                                       TableSchema schema, BrowseRequest request, std::optional<QList<int>> positions,
                                       QHash<int, DatabaseRow> cached, QString column, CleanupOperation operation,
                                       QString find, QString replacement) {
    DatabaseReader reader;
    std::optional<ChangeReview> result;
    std::exception_ptr failure;
    try {
        // Stays empty when no positions were given; the worker then gets the scope from the
        // request alone and the reader is never opened.
        std::optional<QList<DatabaseRow>> selected;
        if (positions) {
            co_await on(this, reader.open(source, token));
            QSet<std::int64_t> indices;
            for (const int position : std::as_const(*positions))
                indices.insert(position);
            QList<DatabaseRow> fresh = co_await on(this, reader.selectedRows(schema, request, indices, token));
            // The rows the grid showed must still stand at their positions: compare identities
            // pair by pair, in ascending position order.
            const qsizetype pairs = std::min(positions->size(), fresh.size());
            // With positions 2, 5, 7, index 1 compares the row shown at 5 with the second fresh
            // row. If another row has taken that place, the identities differ and the whole
            // preparation stops.
            for (qsizetype i = 0; i < pairs; ++i) {
                const auto shown = cached.constFind(positions->at(i));
                if (shown == cached.cend())
                    continue;
                if (shown->identity != fresh.at(i).identity)
                    throw DatabaseError(QStringLiteral("Selected rows moved. Refresh and select again."), 1);
            }
            // The stager finds each fresh row by its identity.
            selected = std::move(fresh);
        }
        result = co_await on(this, worker_.cleanup(source, schema, request, std::move(selected), column, operation,
                                                   find, replacement, policy_, token));
    } catch (...) {
        // Kept for later because a handler cannot contain co_await, and the reader must be closed
        // on this path too.
        failure = std::current_exception();
    }
    if (failure) {
        if (generation_.isCurrent(started)) {
            setError(failureSentence(failure));
            setStatus(QStringLiteral("No changes saved."));
        }
    } else if (generation_.isCurrent(started) && !token.isCancelled()) {
        setReview(std::move(result));
        setStatus(QStringLiteral("Review the complete scope below. Only the first 20 changes are shown."));
    }
    // Awaited before `busy_` clears, so a next preparation cannot start while this reader is still
    // closing.
    co_await whenDone(this, reader.close());
    // When close() has advanced the generation, settleTask() clears the flag instead.
    if (generation_.isCurrent(started))
        setBusy(false);
}

void GuidedChangeModel::prepareCSV(const QString& file, const QStringList& headers, const CSVOptions& options,
                                   const QList<CSVColumnMapping>& mapping, CSVReconcileMode mode,
                                   const std::optional<QString>& nullToken) {
    GuidedChangeWorkspace* host = window();
    if (busy_ || !host || !host->url() || !host->schema())
        return;
    if (!host->allowEditing())
        return;
    updateAccess();
    setBusy(true);
    setReview(std::nullopt);
    setError(std::nullopt);
    setStatus(QStringLiteral("Staging and matching CSV rows\u2026"));
    const std::uint64_t started = generation_.advance();
    task = csvTask(CancellationToken(), started, *host->url(), *host->schema(), file, options, headers, mapping, mode,
                   nullToken);
}

// Follows the generation rules of cleanupTask(), but opens no reader of its own, so the failure
// can be reported inside the handler.
GuiTask GuidedChangeModel::csvTask(CancellationToken token, std::uint64_t started, QString source, TableSchema schema,
                                   QString file, CSVOptions options, QStringList headers,
                                   QList<CSVColumnMapping> mapping, CSVReconcileMode mode,
                                   std::optional<QString> nullToken) {
    try {
        ChangeReview result = co_await on(this, worker_.reconcileCSV(std::move(source), std::move(schema),
                                                                     std::move(file), options, std::move(headers),
                                                                     std::move(mapping), mode, std::move(nullToken),
                                                                     policy_, token));
        if (generation_.isCurrent(started) && !token.isCancelled()) {
            setReview(std::move(result));
            setStatus(QStringLiteral("Preview includes SQLite destination affinity. Omitted insert columns use "
                                     "database defaults. Nothing has been saved."));
        }
    } catch (...) {
        if (generation_.isCurrent(started)) {
            setError(failureSentence(std::current_exception()));
            setStatus(QStringLiteral("CSV review failed; no changes saved."));
        }
    }
    if (generation_.isCurrent(started))
        setBusy(false);
}

// MARK: Committing

void GuidedChangeModel::commit() {
    GuidedChangeWorkspace* host = window();
    if (busy_ || !review_ || !host)
        return;
    // Refreshes the policy first, since the worker checks it as well as the window's gate.
    updateAccess();
    // The window's one write gate: the ticket marks the window as writing until the commit ends.
    // A locked window shows its read-only hint; every other refusal is said on the error line.
    WriteTicket ticket = host->gate().take();
    if (!ticket) {
        if (const std::optional<WriteRefusal> refusal = host->gate().refusal()) {
            if (const std::optional<DatabaseError> error = refusalError(*refusal))
                setError(failureSentence(std::make_exception_ptr(*error)));
            else
                host->allowEditing();
        }
        return;
    }
    setBusy(true);
    setError(std::nullopt);
    setStatus(QStringLiteral("Creating recovery snapshot and saving\u2026"));
    task = commitTask(CancellationToken(), std::move(ticket), workspace, *review_);
}

// Works on its own copy of the review, so the counts survive clearing `review_`. It does not check
// the generation: a commit's outcome is reported even if close() was called meanwhile.
GuiTask GuidedChangeModel::commitTask(CancellationToken token, WriteTicket ticket, QPointer<QObject> host,
                                      ChangeReview reviewed) {
    // Looked up again after each wait, because the window may be destroyed while the coroutine is
    // suspended; the pointer is then null and the window steps are skipped.
    const auto window = [&host] { return dynamic_cast<GuidedChangeWorkspace*>(host.data()); };
    OpenDatabase::OwnWrite own = window() ? window()->database().markOwnWrite() : OpenDatabase::OwnWrite();
    try {
        // The window's own query must not hold the file while the commit writes.
        if (GuidedChangeWorkspace* owner = window())
            co_await whenDone(this, owner->endOwnQuery());
        const std::optional<Snapshot> snapshot =
            co_await on(this, worker_.commit(reviewed.id, snapshots_, token));
        // Dropped on success and on failure alike, so another commit needs a new preparation.
        setReview(std::nullopt);
        // Three inserts and four updates read "Saved 7 changes."; unchanged rows are not counted.
        setStatus(QStringLiteral("Saved ") + QString::number(reviewed.inserted + reviewed.updated) +
                  QStringLiteral(" changes.") +
                  (snapshot ? QStringLiteral(" Recovery copy is available in Snapshots.") : QString()));
        if (GuidedChangeWorkspace* owner = window()) {
            owner->database().acknowledgeOwnWrite(std::move(own));
            // The cell edits recorded before no longer match the rows.
            owner->clearUndo();
            owner->reload();
        }
    } catch (...) {
        setReview(std::nullopt);
        setError(failureSentence(std::current_exception()));
        setStatus(QStringLiteral("No changes committed. A recovery snapshot may remain."));
    }
    // Reached on both paths, as the handler above catches every exception.
    setBusy(false);
    ticket.release();
}

// MARK: Stopping

void GuidedChangeModel::cancel() {
    // Only requests the stop; `busy_` stays set until the running work has ended.
    task.cancel();
    worker_.cancellation()->cancel();
}

void GuidedChangeModel::close() {
    // Advanced before cancelling, so a stopped preparation finds itself outdated and publishes
    // neither a review nor a cancellation error. If it started as generation 4 and this is 5, its
    // own check fails and settleTask() finishes for it.
    const std::uint64_t closeGeneration = generation_.advance();
    cancel();
    policy_->update(false);
    setReview(std::nullopt);
    // Held by nobody: the window's own close waits for `task` itself.
    settleTask(CancellationToken(), task.finished(), closeGeneration);
}

GuiTask GuidedChangeModel::settleTask(CancellationToken token, QFuture<void> stopped, std::uint64_t closeGeneration) {
    Q_UNUSED(token);
    co_await whenDone(this, std::move(stopped));
    // A later generation means newer work or another close() has taken over; discarding now could
    // remove a plan that is no longer this call's concern.
    if (!generation_.isCurrent(closeGeneration))
        co_return;
    // The staged plan goes with the model's use; a commit in progress keeps it.
    co_await whenDone(this, worker_.discard());
    // Checked again because the generation may have moved on during the discard.
    if (generation_.isCurrent(closeGeneration))
        setBusy(false);
}

} // namespace orvik
