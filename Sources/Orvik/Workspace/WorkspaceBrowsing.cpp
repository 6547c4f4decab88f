// The browsing half of the workspace: the sparse row cache that the grid reads by position, the
// page loads that fill it from the browsing reader, its bounds, the reload of the browsed object,
// sorting, the debounced table search, filters, and counting through the second reader.

#include "Orvik/Workspace/Workspace.h"

#include "OrvikCore/Database/DatabaseReader.h"

#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <cstdlib>
#include <exception>
#include <memory>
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

// MARK: - The row cache

std::optional<DatabaseRow> Workspace::row(int index) {
    if (index < 0)
        return std::nullopt;
    if (gridResizing_) {
        // During a live resize nothing loads; the grid asks once more for the largest position.
        resizeRequestedIndex_ = std::max(resizeRequestedIndex_.value_or(index), index);
        return rowCache_.row(index);
    }
    if (index >= rowCount_ - prefetchDistance && !finished_)
        load(rowCount_, next_, true);
    if (const DatabaseRow* cached = rowCache_.find(index))
        return *cached;
    if (index < rowCount_) {
        // Prefer the nearest anchor within a page before the position: a keyset continuation
        // stays exact when rows above it change, an offset does not.
        if (const auto anchor = rowCache_.anchorAtOrBefore(index); anchor && anchor->first > index - pageAlignment) {
            load(anchor->first, anchor->second, false);
            return std::nullopt;
        }
        const int start = index / pageAlignment * pageAlignment;
        load(start, PageToken{{}, start}, false);
    }
    return std::nullopt;
}

void Workspace::load(int start, const std::optional<PageToken>& token, bool extending) {
    if (extending)
        deferredExtension_ = start;
    if (!schema_ || gridResizing_ || !rowCache_.canStartLoad(start))
        return;
    if (extending) {
        // One extending load at a time, and never alongside the first page of a reload.
        if (busy_)
            return;
        deferredExtension_.reset();
    }
    rowCache_.beginLoad(start, loadTask(CancellationToken(), generation_, extending, *schema_, request_, token, start));
}

GuiTask Workspace::loadTask(CancellationToken token, std::uint64_t loadGeneration, bool extending,
                            TableSchema loadSchema, BrowseRequest loadRequest, std::optional<PageToken> pageToken,
                            int start) {
    // Let the grid's drawing pass finish before the load starts.
    co_await sleepFor(this, 0);
    if (generation_ != loadGeneration || token.isCancelled())
        co_return;
    if (extending)
        setBusy(true);
    try {
        const RowPage page = co_await on(this, database_->reader().page(loadSchema, loadRequest, pageToken, token));
        if (generation_ != loadGeneration)
            co_return;
        rowCache_.endLoad(start);
        accept(page, start, extending);
    } catch (...) {
        if (generation_ != loadGeneration)
            co_return;
        rowCache_.endLoad(start);
        setBusy(false);
        show(std::current_exception());
    }
}

void Workspace::accept(const RowPage& page, int start, bool extending) {
    const int count = static_cast<int>(page.rows.size());
    // The newest page always stays; anchors outlive evicted rows, so an evicted range reloads by
    // keyset.
    rowCache_.accept(start, page.rows);
    rememberIdentities(page, start);

    if (page.next)
        rowCache_.insertAnchor(static_cast<int>(page.next->offset), *page.next);
    if (extending) {
        rowCount_ = start + count;
        next_ = page.next;
        finished_ = !page.next.has_value();
        if (page.next)
            rowCache_.insertAnchor(rowCount_, *page.next);
        setBusy(false);
    }

    bumpRevision();

    if (deferredExtension_) {
        const int deferred = *std::exchange(deferredExtension_, std::nullopt);
        if (deferred == rowCount_ && !finished_)
            load(rowCount_, next_, true);
    }
}

// MARK: - Identities shown, for checking selections

void Workspace::rememberIdentities(const RowPage& page, int start) {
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

void Workspace::forgetIdentities() {
    deliveredIdentities_.clear();
    deliveredIdentityBytes_ = 0;
}

// MARK: - Reloading

void Workspace::reload() {
    // Features may point at rows of the cache that is about to go.
    for (WindowFeature* feature : features_.features())
        feature->rowsReloaded();
    setPluginPaletteShown(false);
    deferredExtension_.reset();
    resizeRequestedIndex_.reset();
    stopCount();

    stopBrowseWork();

    rowCache_.clear();
    forgetIdentities();
    next_.reset();
    rowCount_ = 0;
    finished_ = false;
    setSchema(std::nullopt);
    bumpRevision();

    const auto object = std::find_if(objects_.cbegin(), objects_.cend(), [this](const DatabaseObject& candidate) {
        return selected_ && candidate.name == *selected_;
    });
    if (object == objects_.cend()) {
        setBusy(false);
        return;
    }
    setBusy(true);
    task_ = reloadTask(CancellationToken(), generation_, *object);
}

GuiTask Workspace::reloadTask(CancellationToken token, std::uint64_t reloadGeneration, DatabaseObject object) {
    try {
        const TableSchema loaded = co_await on(this, database_->reader().schema(object));
        if (generation_ != reloadGeneration)
            co_return;
        setSchema(loaded);
        const BrowseRequest firstRequest = request_;
        const RowPage page = co_await on(this, database_->reader().page(loaded, firstRequest, std::nullopt, token));
        if (generation_ != reloadGeneration)
            co_return;
        accept(page, 0, true);
    } catch (...) {
        if (generation_ != reloadGeneration)
            co_return;
        setBusy(false);
        show(std::current_exception());
    }
}

// MARK: - Sort, search and filters

void Workspace::sort(const QString& column) {
    BrowseRequest changed = request_;
    if (!changed.sort || changed.sort->column != column)
        changed.sort = TableSort{column, true};
    else if (changed.sort->ascending)
        changed.sort->ascending = false;
    else
        changed.sort.reset();
    setRequest(changed);
    reload();
}

void Workspace::searchChanged() {
    if (search_ == request_.search)
        return;
    // The running loads can no longer publish; stop them before they reach the reader.
    stopBrowseWork();
    setBusy(false);
    task_ = searchDelayTask(CancellationToken());
}

GuiTask Workspace::searchDelayTask(CancellationToken token) {
    co_await sleepFor(this, searchDebounceMilliseconds);
    if (token.isCancelled())
        co_return;
    BrowseRequest changed = request_;
    changed.search = search_;
    setRequest(changed);
    reload();
}

void Workspace::clearFilters() {
    setSearch(QString());
    BrowseRequest changed = request_;
    changed.search.clear();
    changed.filters.clear();
    setRequest(changed);
    reload();
}

int Workspace::activeFilterCount() const {
    return static_cast<int>(request_.filters.size()) + (request_.search.isEmpty() ? 0 : 1);
}

// MARK: - Counting

void Workspace::countRows() {
    if (!url_ || !schema_)
        return;
    countTask_.cancel();
    database_->countReader().cancellation()->cancel();
    setCountStatus(QStringLiteral("Counting\u2026"));
    countTask_ = countTask(CancellationToken(), selected_, request_, *schema_, *url_);
}

GuiTask Workspace::countTask(CancellationToken token, std::optional<QString> countSelected,
                             BrowseRequest countRequest, TableSchema countSchema, QString path) {
    try {
        co_await on(this, database_->countReader().open(path, token));
        const std::int64_t count = co_await on(this, database_->countReader().count(countSchema, countRequest));
        if (token.isCancelled() || selected_ != countSelected)
            co_return;
        setCountStatus(QString::number(count) + QStringLiteral(" matching rows"));
    } catch (...) {
        // A cancelled count was stopped by whoever replaced its status already.
        if (token.isCancelled())
            co_return;
        show(std::current_exception());
        setCountStatus(QString());
    }
}

void Workspace::stopCount() {
    countTask_.cancel();
    database_->countReader().cancellation()->cancel();
    setCountStatus(QString());
}

// MARK: - Live resize

void Workspace::setGridResizing(bool resizing) {
    if (gridResizing_ == resizing)
        return;
    gridResizing_ = resizing;
    if (resizing)
        return;
    if (const std::optional<int> index = std::exchange(resizeRequestedIndex_, std::nullopt))
        row(*index);
}

} // namespace orvik
