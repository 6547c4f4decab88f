// The browsed rows of a window: the sparse row cache that the grid reads by position, the page
// loads that fill it from the browsing reader, its bounds, and the identities delivered.

#include "Orvik/Workspace/BrowsedRows.h"

#include "Orvik/Workspace/WorkspaceBrowsing.h"
#include "OrvikCore/Database/DatabaseReader.h"

#include <algorithm>
#include <coroutine>
#include <cstdlib>
#include <exception>
#include <utility>

namespace orvik {

namespace {

std::int64_t identityBytes(const QList<SQLiteValue>& identity) {
    std::int64_t total = 0;
    for (const SQLiteValue& value : identity)
        total += value.memorySize();
    return total;
}

// What one remembered position costs: its identity values plus the entry itself, so that tables
// without identity values (views) stay bounded too.
std::int64_t ledgerEntryBytes(const QList<SQLiteValue>& identity) {
    return static_cast<std::int64_t>(sizeof(int) + sizeof(QList<SQLiteValue>)) + identityBytes(identity);
}

} // namespace

BrowsedRows::BrowsedRows(WorkspaceBrowsing& browsing, DatabaseReader& reader)
    : browsing_(browsing), reader_(reader) {}

// MARK: - The row cache

std::optional<DatabaseRow> BrowsedRows::row(int index) {
    if (index < 0)
        return std::nullopt;
    if (gridResizing_) {
        // During a live resize nothing loads; the grid asks once more for the largest position.
        resizeRequestedIndex_ = std::max(resizeRequestedIndex_.value_or(index), index);
        return cache_.row(index);
    }
    if (index >= rowCount_ - prefetchDistance && !finished_)
        load(rowCount_, next_, true);
    if (const DatabaseRow* cached = cache_.find(index))
        return *cached;
    if (index < rowCount_) {
        // Prefer the nearest anchor within a page before the position: a keyset continuation
        // stays exact when rows above it change, an offset does not.
        if (const auto anchor = cache_.anchorAtOrBefore(index); anchor && anchor->first > index - pageAlignment) {
            load(anchor->first, anchor->second, false);
            return std::nullopt;
        }
        const int start = index / pageAlignment * pageAlignment;
        load(start, PageToken{{}, start}, false);
    }
    return std::nullopt;
}

void BrowsedRows::load(int start, const std::optional<PageToken>& token, bool extending) {
    if (extending)
        deferredExtension_ = start;
    if (!browsing_.schema() || gridResizing_ || !cache_.canStartLoad(start))
        return;
    if (extending) {
        // One extending load at a time, and never alongside the first page of a reload.
        if (browsing_.busy())
            return;
        deferredExtension_.reset();
    }
    cache_.beginLoad(start, loadTask(CancellationToken(), browsing_.generation(), extending, *browsing_.schema(),
                                     browsing_.request(), token, start));
}

GuiTask BrowsedRows::loadTask(CancellationToken token, std::uint64_t loadGeneration, bool extending,
                              TableSchema loadSchema, BrowseRequest loadRequest, std::optional<PageToken> pageToken,
                              int start) {
    // Let the grid's drawing pass finish before the load starts.
    co_await sleepFor(this, 0);
    if (browsing_.generation() != loadGeneration || token.isCancelled())
        co_return;
    if (extending)
        browsing_.setBusy(true);
    try {
        const RowPage page = co_await on(this, reader_.page(loadSchema, loadRequest, pageToken, token));
        if (browsing_.generation() != loadGeneration)
            co_return;
        cache_.endLoad(start);
        accept(page, start, extending);
    } catch (...) {
        if (browsing_.generation() != loadGeneration)
            co_return;
        cache_.endLoad(start);
        browsing_.setBusy(false);
        browsing_.reportFailure(std::current_exception());
    }
}

void BrowsedRows::accept(const RowPage& page, int start, bool extending) {
    const int count = static_cast<int>(page.rows.size());
    // The newest page always stays; anchors outlive evicted rows, so an evicted range reloads by
    // keyset.
    cache_.accept(start, page.rows);
    rememberIdentities(page, start);

    if (page.next)
        cache_.insertAnchor(static_cast<int>(page.next->offset), *page.next);
    if (extending) {
        rowCount_ = start + count;
        next_ = page.next;
        finished_ = !page.next.has_value();
        if (page.next)
            cache_.insertAnchor(rowCount_, *page.next);
        browsing_.setBusy(false);
    }

    browsing_.bumpRevision();

    if (deferredExtension_) {
        const int deferred = *std::exchange(deferredExtension_, std::nullopt);
        if (deferred == rowCount_ && !finished_)
            load(rowCount_, next_, true);
    }
}

// MARK: - Identities shown, for checking selections

void BrowsedRows::rememberIdentities(const RowPage& page, int start) {
    for (qsizetype i = 0; i < page.rows.size(); ++i) {
        const QList<SQLiteValue>& identity = page.rows[i].identity;
        const int position = start + static_cast<int>(i);
        auto known = deliveredIdentities_.find(position);
        if (known != deliveredIdentities_.end()) {
            // The grid now shows the newer delivery at this position.
            deliveredIdentityBytes_ -= ledgerEntryBytes(*known);
            *known = identity;
        } else {
            deliveredIdentities_.insert(position, identity);
        }
        deliveredIdentityBytes_ += ledgerEntryBytes(identity);
    }
    if (deliveredIdentityBytes_ <= deliveredIdentityByteLimit)
        return;
    // Over the bound: forget the positions farthest from the page just delivered (where the user
    // is looking), down to three quarters of the bound so that this sort is rare. A forgotten
    // position cannot be checked, so a selection of it is refused rather than guessed.
    QList<int> positions = deliveredIdentities_.keys();
    std::sort(positions.begin(), positions.end(),
              [start](int a, int b) { return std::abs(a - start) > std::abs(b - start); });
    for (int position : std::as_const(positions)) {
        if (deliveredIdentityBytes_ <= deliveredIdentityByteLimit / 4 * 3)
            break;
        deliveredIdentityBytes_ -= ledgerEntryBytes(deliveredIdentities_.take(position));
    }
}

void BrowsedRows::clear() {
    deferredExtension_.reset();
    resizeRequestedIndex_.reset();
    cache_.clear();
    deliveredIdentities_.clear();
    deliveredIdentityBytes_ = 0;
    next_.reset();
    rowCount_ = 0;
    finished_ = false;
}

void BrowsedRows::reportFailure(const std::exception_ptr& failure) { browsing_.reportFailure(failure); }

// MARK: - Live resize

void BrowsedRows::setGridResizing(bool resizing) {
    if (gridResizing_ == resizing)
        return;
    gridResizing_ = resizing;
    if (resizing)
        return;
    if (const std::optional<int> index = std::exchange(resizeRequestedIndex_, std::nullopt))
        row(*index);
}

} // namespace orvik
