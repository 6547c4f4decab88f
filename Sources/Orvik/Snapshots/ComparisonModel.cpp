/*
 * Runs snapshot comparisons for the GUI: coroutines await leases and engine results, and setters
 * publish them as signals. A finished comparison fills the table list and selects the first table,
 * which loads a page of rows; choosing a row loads its cells, and marked rows feed a patch. One
 * generation counter guards comparisons and patches, another guards row and cell loading. Each
 * such task carries a ticket and drops its outcome if the counter has moved on, so cancelling a
 * task asks the work to stop, while advancing the counter keeps a late answer out.
 */
#include "Orvik/Snapshots/ComparisonModel.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Settled.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <exception>
#include <utility>

namespace orvik {

namespace {

const QString cancelledStatus = QStringLiteral("Cancelled — no complete result");

} // namespace

ComparisonModel::ComparisonModel(std::shared_ptr<SnapshotService> service, QObject* parent)
    : QObject(parent), service_(std::move(service)) {}

ComparisonModel::~ComparisonModel() {
    // Nothing can publish once the model is gone, so a running statement stops at once instead
    // of holding the destruction of the engine.
    task_.cancel();
    detailTask_.cancel();
    engine_->cancellation()->cancel();
}

// MARK: Published state

void ComparisonModel::setBefore(std::optional<QUuid> value) {
    if (before_ == value)
        return;
    before_ = value;
    Q_EMIT beforeChanged();
}

void ComparisonModel::setAfter(std::optional<QUuid> value) {
    if (after_ == value)
        return;
    after_ = value;
    Q_EMIT afterChanged();
}

void ComparisonModel::setTables(QList<TableDifference> value) {
    if (tables_ == value)
        return;
    tables_ = std::move(value);
    Q_EMIT tablesChanged();
}

void ComparisonModel::setRows(QList<DifferenceRow> value) {
    if (rows_ == value)
        return;
    rows_ = std::move(value);
    Q_EMIT rowsChanged();
}

void ComparisonModel::setCells(QList<DifferenceCell> value) {
    if (cells_ == value)
        return;
    cells_ = std::move(value);
    Q_EMIT cellsChanged();
}

void ComparisonModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void ComparisonModel::setCompleted(bool value) {
    if (completed_ == value)
        return;
    completed_ = value;
    Q_EMIT completedChanged();
}

void ComparisonModel::setLoading(bool value) {
    if (loading_ == value)
        return;
    loading_ = value;
    Q_EMIT loadingChanged();
}

void ComparisonModel::setStatus(const QString& value) {
    if (status_ == value)
        return;
    status_ = value;
    Q_EMIT statusChanged();
}

void ComparisonModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void ComparisonModel::setSelectedTable(std::optional<QString> value) {
    if (selectedTable_ == value)
        return;
    selectedTable_ = std::move(value);
    Q_EMIT selectedTableChanged();
}

void ComparisonModel::setSelectedRow(std::optional<std::int64_t> value) {
    if (selectedRow_ == value)
        return;
    selectedRow_ = value;
    Q_EMIT selectedRowChanged();
}

void ComparisonModel::setPageNumber(int value) {
    if (pageNumber_ == value)
        return;
    pageNumber_ = value;
    Q_EMIT pageNumberChanged();
}

void ComparisonModel::setPatchRowIDs(QSet<std::int64_t> value) {
    if (patchRowIDs_ == value)
        return;
    patchRowIDs_ = std::move(value);
    Q_EMIT patchRowIDsChanged();
}

void ComparisonModel::setRowIncluded(std::int64_t rowID, bool included) {
    // True when the row is already in the wanted state, so including row 7 twice signals once, and
    // removing an unmarked row signals nothing.
    if (patchRowIDs_.contains(rowID) == included)
        return;
    if (included)
        patchRowIDs_.insert(rowID);
    else
        patchRowIDs_.remove(rowID);
    Q_EMIT patchRowIDsChanged();
}

void ComparisonModel::setPatch(std::optional<SQLPatch> value) {
    // Only going from no patch to no patch is silent. Patches are not compared, so setting one
    // always signals, even if it equals the last.
    if (!patch_ && !value)
        return;
    patch_ = std::move(value);
    Q_EMIT patchChanged();
}

// MARK: Derived state

std::optional<TableDifference> ComparisonModel::table() const {
    if (!selectedTable_)
        return std::nullopt;
    // The selection is kept as an id and looked up on each call, so an id that is not in the
    // current list gives no table instead of an outdated one.
    for (const TableDifference& difference : tables_) {
        if (difference.id() == *selectedTable_)
            return difference;
    }
    return std::nullopt;
}

bool ComparisonModel::hasNext() const {
    const std::optional<TableDifference> selected = table();
    if (!selected)
        return false;
    // Counts the rows up to the end of this page against all changes. If pageSize were 100, page
    // number 1 with 50 rows reaches 150: a table with 151 changes has a next page, one with 150
    // has none. The widening to 64 bits comes before the multiplication, so the product cannot
    // overflow an int.
    return std::int64_t(pageNumber_) * pageSize + rows_.size() <
           selected->inserted + selected->updated + selected->deleted;
}

// MARK: Comparison

void ComparisonModel::compare(const QList<Snapshot>& snapshots, const std::optional<PreparedSnapshotComparison>& prepared) {
    if (busy_ || snapshots.isEmpty())
        return;
    const Snapshot* older = nullptr;
    const Snapshot* newer = nullptr;
    for (const Snapshot& snapshot : snapshots) {
        if (!older && before_ && snapshot.id == *before_)
            older = &snapshot;
        if (!newer && after_ && snapshot.id == *after_)
            newer = &snapshot;
    }
    // Leaves before cancel(), so a request without two different, known snapshots keeps the result
    // already shown.
    if (!older || !newer || older->id == newer->id)
        return;
    // Copied because the pointers lead into the caller's list, which need not outlive this call,
    // whereas the task does.
    const QList<Snapshot> pair{*older, *newer};

    // Must come first: it advances the generation that the ticket below is read from, and it
    // clears the busy flag and writes the cancelled status, both of which are set anew afterwards.
    cancel();
    setBusy(true);
    setError(std::nullopt);
    forgetResult();
    const std::uint64_t ticket = generation_.current();
    setStatus(QStringLiteral("Comparing snapshots…"));
    task_ = compareTask(CancellationToken(), pair, prepared, ticket);
}

// The parameters are taken by value so that they live in the coroutine frame; references could
// dangle after the first suspension, when compare() has returned.
GuiTask ComparisonModel::compareTask(CancellationToken token, QList<Snapshot> pair,
                                     std::optional<PreparedSnapshotComparison> prepared, std::uint64_t ticket) {
    std::optional<QList<TableDifference>> result;
    std::exception_ptr failure;
    try {
        std::shared_ptr<SnapshotLease> older;
        std::shared_ptr<SnapshotLease> newer;
        if (prepared) {
            // Prepared leases are used only if they belong to this very pair in this order, with
            // pair[0] as Before and pair[1] as After. Otherwise the results would be shown under
            // the wrong snapshots.
            if (!prepared->before || !prepared->after || prepared->before->snapshot().id != pair[0].id ||
                prepared->after->snapshot().id != pair[1].id)
                throw DatabaseError(QStringLiteral("The prepared comparison does not match the selected snapshots."), 1);
            older = prepared->before;
            newer = prepared->after;
        } else {
            // A failure to open the After snapshot lets go of the Before lease as this frame ends.
            older = co_await on(this, service_->open(pair[0], token));
            newer = co_await on(this, service_->open(pair[1], token));
        }
        // Cancellation may arrive while the leases are being opened; throwing here keeps the
        // engine from being started for a run nobody awaits.
        if (token.isCancelled())
            throw Cancelled();

        // Reports come on the engine's thread; they are only ever looked at on the GUI thread.
        const QPointer<ComparisonModel> self(this);
        // The callback captures a guarded pointer and the ticket because a posted report can run
        // after the model is destroyed or after a newer comparison has begun.
        DatabaseDiffService::Progress progress = [self, ticket](const QString& table) {
            postToGui(QCoreApplication::instance(), [self, ticket, table] {
                if (self)
                    self->progressed(ticket, table);
            });
        };
        // The engine keeps its own references to the leases until it is closed.
        result = co_await on(this, engine_->compare(std::move(older), std::move(newer), std::move(progress), token));
    } catch (...) {
        failure = std::current_exception();
    }
    // Lets go of this frame's hold on the prepared leases before anything is published, whether
    // the run succeeded or failed.
    prepared.reset();

    // A stale run touches nothing: cancel() has already reset the state, and a newer comparison
    // may own it by now.
    if (!generation_.isCurrent(ticket))
        co_return;
    if (result && !token.isCancelled()) {
        setTables(*result);
        // Busy has to be cleared before selectTable() below, which returns without doing anything
        // while it is set.
        setBusy(false);
        setCompleted(true);
        qsizetype withoutRows = 0;
        for (const TableDifference& difference : *result) {
            // Such objects are counted for the status line: with one "Not compared" and one
            // "Schema changed" among five, it ends in "2 objects without row comparison".
            if (difference.status == QLatin1String("Not compared") ||
                difference.status == QLatin1String("Schema changed"))
                ++withoutRows;
        }
        setStatus(withoutRows > 0 ? QStringLiteral("Comparison complete · %1 objects without row comparison")
                                        .arg(withoutRows)
                                  : QStringLiteral("Comparison complete"));
        if (!result->isEmpty())
            selectTable(result->first().id());
        co_return;
    }
    const bool cancelled = token.isCancelled();
    // Cancellation outranks the failure, so an exception it provoked is not shown as an error. It
    // also covers a result that arrived after cancelling, where there is no exception to describe.
    setError(cancelled ? std::nullopt : std::optional<QString>(failureSentence(failure)));
    setBusy(false);
    setStatus(cancelled ? cancelledStatus : QStringLiteral("Comparison failed"));
}

void ComparisonModel::progressed(std::uint64_t ticket, const QString& table) {
    // A ticket stays current after its run has ended, so the busy flag is tested too; a late
    // report would otherwise overwrite the final status.
    if (!generation_.isCurrent(ticket) || !busy_)
        return;
    setStatus(QStringLiteral("Comparing ") + table + QStringLiteral("…"));
}

void ComparisonModel::cancel() {
    setPatchRowIDs({});
    setPatch(std::nullopt);
    // Both counters advance before the tasks are told to stop, so whatever resumes because of the
    // cancellation already finds its ticket stale. Tables, rows and selection stay in place;
    // callers that want them gone call forgetResult() as well.
    generation_.advance();
    selectionGeneration_.advance();
    task_.cancel();
    detailTask_.cancel();
    engine_->cancellation()->cancel();
    setBusy(false);
    setLoading(false);
    setCompleted(false);
    setStatus(cancelledStatus);
}

void ComparisonModel::forgetResult() {
    // Refusals were given for tables of the old pair and say nothing about the next one.
    refusedTables_.clear();
    setTables({});
    setRows({});
    setCells({});
    setSelectedTable(std::nullopt);
    setSelectedRow(std::nullopt);
}

void ComparisonModel::selectionChanged() {
    cancel();
    forgetResult();
    setError(std::nullopt);
    // Set last, because cancel() leaves its own status behind.
    setStatus(QStringLiteral("Choose Compare to compare the selected snapshots."));
}

// MARK: Change rows

void ComparisonModel::selectTable(const QString& tableID) {
    // While a patch is being prepared this also keeps the selected table and its marks from
    // changing underneath it.
    if (busy_)
        return;
    // Marks belong to the rows of one table.
    setPatchRowIDs({});
    setPatch(std::nullopt);
    setSelectedTable(tableID);
    setSelectedRow(std::nullopt);
    // Holds the start cursor of each page visited, with the current page's last; 0 starts the
    // first page.
    starts_ = {0};
    setPageNumber(0);
    setRows({});
    setCells({});
    loadRows();
}

void ComparisonModel::loadRows() {
    // Makes earlier row and cell loads stale. A stale load returns without clearing the loading
    // flag, so this method has to settle the flag itself: off when there is nothing to load, on
    // for the new task.
    const std::uint64_t ticket = selectionGeneration_.advance();
    detailTask_.cancel();
    setCells({});
    setSelectedRow(std::nullopt);
    const std::optional<TableDifference> selected = table();
    if (!selected || !selected->compared()) {
        // Only tables compared row by row have change rows.
        setLoading(false);
        return;
    }
    const std::int64_t cursor = starts_.isEmpty() ? 0 : starts_.last();
    setLoading(true);
    // Clears an old error, except that a table whose patch was refused shows its refusal again
    // whenever its rows are loaded.
    setError(patchRefusal());
    detailTask_ = rowsTask(CancellationToken(), selected->id(), cursor, ticket);
}

GuiTask ComparisonModel::rowsTask(CancellationToken token, QString tableID, std::int64_t cursor,
                                  std::uint64_t ticket) {
    Settled<QList<DifferenceRow>> page =
        co_await settledOn(this, engine_->rows(tableID, cursor, pageSize, token), selectionGeneration_, ticket);
    if (!page.current)
        co_return;
    if (page.value) {
        if (token.isCancelled())
            co_return;
        setRows(std::move(*page.value));
    } else {
        setError(failureSentence(page.failure));
    }
    setLoading(false);
}

void ComparisonModel::next() {
    // The test for empty rows protects the call to last() below.
    if (loading_ || !hasNext() || rows_.isEmpty())
        return;
    // Caps the history by dropping the oldest cursor. If cursorLimit were 3, {0, 40, 80} would
    // become {40, 80, 120} on page number 3, and previous() could then go back to page number 1
    // but not to 0.
    if (starts_.size() >= cursorLimit)
        starts_.removeFirst();
    // The next page starts from the id of the last row shown, not from a row count.
    starts_.append(rows_.last().id);
    setPageNumber(pageNumber_ + 1);
    loadRows();
}

void ComparisonModel::previous() {
    // The last cursor belongs to the current page, so going back needs at least one more before
    // it.
    if (loading_ || starts_.size() < 2)
        return;
    starts_.removeLast();
    setPageNumber(pageNumber_ - 1);
    loadRows();
}

void ComparisonModel::selectRow(std::int64_t rowID) {
    // Row and cell loading share one counter, so a click during a page load would make that load
    // stale and leave the loading flag set.
    if (loading_ || !selectedTable_)
        return;
    setSelectedRow(rowID);
    setCells({});
    const std::uint64_t ticket = selectionGeneration_.advance();
    detailTask_.cancel();
    detailTask_ = cellsTask(CancellationToken(), *selectedTable_, rowID, ticket);
}

GuiTask ComparisonModel::cellsTask(CancellationToken token, QString tableID, std::int64_t rowID,
                                   std::uint64_t ticket) {
    Settled<QList<DifferenceCell>> loaded =
        co_await settledOn(this, engine_->cells(tableID, rowID, token), selectionGeneration_, ticket);
    if (!loaded.current)
        co_return;
    if (loaded.value) {
        if (!token.isCancelled())
            setCells(std::move(*loaded.value));
    } else {
        setError(failureSentence(loaded.failure));
    }
}

// MARK: Patch

void ComparisonModel::preparePatch(PatchDirection direction) {
    if (busy_ || loading_ || !selectedTable_)
        return;
    setBusy(true);
    setError(std::nullopt);
    // The patch is built and then tried on a copy of the rows it changes, which for a large
    // selection takes a moment; the status line says so and then shows the comparison's again.
    const QString status = status_;
    setStatus(QStringLiteral("Preparing the SQL patch…"));
    // The marks are passed as a copy, so later changes to them do not reach the running patch. The
    // generation is read, not advanced: preparing a patch leaves the comparison valid, and
    // cancel() is what makes this ticket stale.
    task_ = patchTask(CancellationToken(), *selectedTable_, patchRowIDs_, direction, generation_.current(), status);
}

GuiTask ComparisonModel::patchTask(CancellationToken token, QString tableID, QSet<std::int64_t> rowIDs,
                                   PatchDirection direction, std::uint64_t ticket, QString status) {
    Settled<SQLPatch> prepared =
        co_await settledOn(this, engine_->sqlPatch(tableID, rowIDs, direction, token), generation_, ticket);
    // After cancel() the busy flag and status are already reset, so the saved status must not be
    // put back.
    if (!prepared.current)
        co_return;
    if (prepared.value) {
        if (!token.isCancelled())
            setPatch(std::move(prepared.value));
    } else {
        // A refusal of the whole table stands for every choice of its rows.
        try {
            // Rethrowing is how a stored exception is told apart by type. A refusal of the table
            // is remembered for patchRefusal(); other failures are only shown once, below.
            std::rethrow_exception(prepared.failure);
        } catch (const TablePatchRefusal&) {
            refusedTables_.insert(tableID, failureSentence(prepared.failure));
        } catch (...) {
        }
        setError(failureSentence(prepared.failure));
    }
    // Runs after a failure too, so the status line returns to the comparison's text while the
    // error is shown separately.
    setStatus(status);
    setBusy(false);
}

std::optional<QString> ComparisonModel::patchRefusal() const {
    // With no table selected the end iterator stands in for "not found", so both cases give no
    // refusal.
    const auto found = selectedTable_ ? refusedTables_.constFind(*selectedTable_) : refusedTables_.constEnd();
    return found == refusedTables_.constEnd() ? std::nullopt : std::optional<QString>(*found);
}

// MARK: Closing

void ComparisonModel::close() {
    // Stops running work before the engine is asked to close. The closing task has its own member,
    // which cancel() does not touch, so a later cancel() cannot interrupt it through task_ or
    // detailTask_.
    cancel();
    closing_ = closeTask(CancellationToken());
}

GuiTask ComparisonModel::closeTask(CancellationToken token) {
    try {
        co_await on(this, engine_->close());
    } catch (...) {
        // Closing releases what it can; there is nothing left to tell the user.
    }
    (void)token;
}

} // namespace orvik
