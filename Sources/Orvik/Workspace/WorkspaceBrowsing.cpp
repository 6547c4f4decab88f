// The browsing half of the workspace: the sparse row cache that the grid reads by position, the
// page loads that fill it from the browsing reader, its bounds, the reload of the browsed object,
// sorting, the debounced table search, filters, and counting through the second reader.

#include "Orvik/Workspace/Workspace.h"

#include "Orvik/Plugins/PluginPaletteModel.h"
#include "Orvik/Preview/CellPreviewModel.h"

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
        const auto cached = rows_.constFind(index);
        return cached == rows_.cend() ? std::nullopt : std::optional<DatabaseRow>(*cached);
    }
    if (index >= rowCount_ - prefetchDistance && !finished_)
        load(rowCount_, next_, true);
    if (const auto cached = rows_.constFind(index); cached != rows_.cend())
        return *cached;
    if (index < rowCount_) {
        // Prefer the nearest anchor within a page before the position: a keyset continuation
        // stays exact when rows above it change, an offset does not.
        auto anchor = anchors_.upperBound(index);
        if (anchor != anchors_.begin()) {
            --anchor;
            if (anchor.key() > index - pageAlignment) {
                load(anchor.key(), anchor.value(), false);
                return std::nullopt;
            }
        }
        const int start = index / pageAlignment * pageAlignment;
        load(start, PageToken{{}, start}, false);
    }
    return std::nullopt;
}

void Workspace::load(int start, const std::optional<PageToken>& token, bool extending) {
    if (extending)
        deferredExtension_ = start;
    if (!schema_ || gridResizing_ || loading_.size() >= concurrentLoads)
        return;
    for (int running : std::as_const(loading_)) {
        if (running <= start && start < running + pageAlignment)
            return;
    }
    if (extending) {
        // One extending load at a time, and never alongside the first page of a reload.
        if (busy_)
            return;
        deferredExtension_.reset();
    }
    loading_.insert(start);
    loadTasks_.insert(start, loadTask(CancellationToken(), generation_, extending, *schema_, request_, token, start));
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
        const RowPage page = co_await on(this, reader_->page(loadSchema, loadRequest, pageToken, token));
        if (generation_ != loadGeneration)
            co_return;
        loadTasks_.remove(start);
        loading_.remove(start);
        accept(page, start, extending);
    } catch (...) {
        if (generation_ != loadGeneration)
            co_return;
        loadTasks_.remove(start);
        loading_.remove(start);
        setBusy(false);
        show(std::current_exception());
    }
}

void Workspace::accept(const RowPage& page, int start, bool extending) {
    const int count = static_cast<int>(page.rows.size());
    std::int64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const DatabaseRow& delivered = page.rows[i];
        rows_.insert(start + i, delivered);
        bytes += delivered.memorySize();
    }
    rememberIdentities(page, start);
    pages_.removeIf([start](const Page& accepted) { return accepted.start == start; });
    pages_.append(Page{start, start + count, bytes});
    trimCache();

    if (page.next)
        anchors_.insert(static_cast<int>(page.next->offset), *page.next);
    if (extending) {
        rowCount_ = start + count;
        next_ = page.next;
        finished_ = !page.next.has_value();
        if (page.next)
            anchors_.insert(rowCount_, *page.next);
        setBusy(false);
    }

    std::int64_t anchorBytes = 0;
    for (const PageToken& anchor : std::as_const(anchors_))
        anchorBytes += identityBytes(anchor.identity);
    while (!anchors_.isEmpty() && (anchors_.size() > anchorLimit || anchorBytes > anchorByteLimit)) {
        anchorBytes -= identityBytes(anchors_.first().identity);
        anchors_.erase(anchors_.begin());
    }

    bumpRevision();

    if (deferredExtension_) {
        const int deferred = *std::exchange(deferredExtension_, std::nullopt);
        if (deferred == rowCount_ && !finished_)
            load(rowCount_, next_, true);
    }
}

void Workspace::trimCache() {
    // Page sizes are measured again each time: edits that re-read rows change them.
    auto measure = [this] {
        std::int64_t total = 0;
        for (Page& page : pages_) {
            page.bytes = 0;
            for (int position = page.start; position < page.end; ++position) {
                if (const auto cached = rows_.constFind(position); cached != rows_.cend())
                    page.bytes += cached->memorySize();
            }
            total += page.bytes;
        }
        return total;
    };
    std::int64_t total = measure();
    // The newest page always stays; anchors stay too, so an evicted range reloads by keyset.
    while (pages_.size() >= 2 && (rows_.size() > cacheRowLimit || total > cacheByteLimit)) {
        const Page oldest = pages_.takeFirst();
        for (int position = oldest.start; position < oldest.end; ++position)
            rows_.remove(position);
        total = measure();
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
    // Both panels may point at rows of the cache that is about to go.
    pluginPalette().close();
    setPluginPaletteShown(false);
    cellPreview().close();
    setCellPreviewShown(false);
    deferredExtension_.reset();
    resizeRequestedIndex_.reset();
    stopCount();

    stopBrowseWork();

    rows_.clear();
    pages_.clear();
    anchors_.clear();
    loading_.clear();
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
        const TableSchema loaded = co_await on(this, reader_->schema(object));
        if (generation_ != reloadGeneration)
            co_return;
        setSchema(loaded);
        const BrowseRequest firstRequest = request_;
        const RowPage page = co_await on(this, reader_->page(loaded, firstRequest, std::nullopt, token));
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
    loading_.clear();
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
    countReader_->cancellation()->cancel();
    setCountStatus(QStringLiteral("Counting\u2026"));
    countTask_ = countTask(CancellationToken(), selected_, request_, *schema_, *url_);
}

GuiTask Workspace::countTask(CancellationToken token, std::optional<QString> countSelected,
                             BrowseRequest countRequest, TableSchema countSchema, QString path) {
    try {
        co_await on(this, countReader_->open(path, token));
        const std::int64_t count = co_await on(this, countReader_->count(countSchema, countRequest));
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
    countReader_->cancellation()->cancel();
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
