// What the window browses: the reload of the browsed object (its rows are `BrowsedRows`),
// sorting, the debounced table search, filters, and counting through the second reader.

#include "Orvik/Workspace/WorkspaceBrowsing.h"

#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Foundation/Published.h"

#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

namespace orvik {

// Keeps the browsing state, announces its changes by signals and fills the rows from the file.
// Sorting, clearing filters and the end of a search pause each store a new request and then call
// reload(), which empties the rows and reads the schema, then the first page, in a coroutine.
// Reload results are dropped if the generation has moved on since their start. Counting runs
// apart, with its own task and reader, so stopping a page read leaves a count alone unless
// reload() stops both. `rows_` receives this object while it is being built, so it is declared
// last, after the state it may reach.
WorkspaceBrowsing::WorkspaceBrowsing(DatabaseReader& reader, DatabaseReader& countReader)
    : reader_(reader), countReader_(countReader), rows_(*this, reader) {}

// MARK: - Published state

void WorkspaceBrowsing::setUrl(std::optional<QString> value) {
    publish(*this, url_, std::move(value), &WorkspaceBrowsing::urlChanged);
}

void WorkspaceBrowsing::setObjects(QList<DatabaseObject> value) {
    publish(*this, objects_, std::move(value), &WorkspaceBrowsing::objectsChanged);
}

void WorkspaceBrowsing::setSelected(std::optional<QString> value) {
    publish(*this, selected_, std::move(value), &WorkspaceBrowsing::selectedChanged);
}

// Stores and announces only: the rows still belong to the old request until the caller runs
// reload().
void WorkspaceBrowsing::setRequest(const BrowseRequest& value) {
    publish(*this, request_, value, &WorkspaceBrowsing::requestChanged);
}

void WorkspaceBrowsing::setSearch(const QString& value) {
    publish(*this, search_, value, &WorkspaceBrowsing::searchTextChanged);
}

void WorkspaceBrowsing::requestSearchFocus() {
    // A counter rather than a flag, so that a repeated request is a new value too.
    ++searchFocusRequest_;
    Q_EMIT searchFocusRequestChanged();
}

void WorkspaceBrowsing::setSchema(std::optional<TableSchema> value) {
    publish(*this, schema_, std::move(value), &WorkspaceBrowsing::schemaChanged);
}

void WorkspaceBrowsing::setBusy(bool value) { publish(*this, busy_, value, &WorkspaceBrowsing::busyChanged); }

void WorkspaceBrowsing::bumpRevision() {
    ++revision_;
    Q_EMIT revisionChanged();
}

void WorkspaceBrowsing::setCountStatus(const QString& value) {
    publish(*this, countStatus_, value, &WorkspaceBrowsing::countStatusChanged);
}

void WorkspaceBrowsing::reportFailure(const std::exception_ptr& failure) { Q_EMIT failed(failure); }

// MARK: - Reloading

void WorkspaceBrowsing::reload() {
    // Features may point at rows of the cache that is about to go.
    Q_EMIT reloading();
    stopCount();

    // Must come before the rows are cleared and the task starts: raising the generation keeps an
    // older load from filling the emptied cache.
    stopWork();

    rows_.clear();
    setSchema(std::nullopt);
    bumpRevision();

    const auto object = std::find_if(objects_.cbegin(), objects_.cend(), [&](const DatabaseObject& candidate) {
        return selected_ && candidate.name == *selected_;
    });
    // Nothing is selected, or the name is no longer among the objects: the rows stay empty and no
    // task starts.
    if (object == objects_.cend()) {
        setBusy(false);
        return;
    }
    setBusy(true);
    // The generation is passed as it stands after stopWork(). If that raised it from 4 to 5, this
    // task carries 5, and the next reload's 6 makes its checks fail.
    task_ = reloadTask(CancellationToken(), generation_, *object);
}

GuiTask WorkspaceBrowsing::reloadTask(CancellationToken token, std::uint64_t reloadGeneration, DatabaseObject object) {
    try {
        const TableSchema loaded = co_await on(this, reader_.schema(object));
        if (generation_ != reloadGeneration)
            co_return;
        setSchema(loaded);
        const BrowseRequest firstRequest = request_;
        const RowPage page = co_await on(this, reader_.page(loaded, firstRequest, std::nullopt, token));
        if (generation_ != reloadGeneration)
            co_return;
        rows_.accept(page, 0, true);
    } catch (...) {
        // A superseded reload fails silently and leaves `busy` alone, since that now belongs to
        // whatever replaced it.
        if (generation_ != reloadGeneration)
            co_return;
        setBusy(false);
        reportFailure(std::current_exception());
    }
}

void WorkspaceBrowsing::interrupt() {
    task_.cancel();
    reader_.cancellation()->cancel();
    ++generation_;
}

void WorkspaceBrowsing::stopWork() {
    rows_.cache().cancelLoads();
    interrupt();
}

// MARK: - Sort, search and filters

void WorkspaceBrowsing::sort(const QString& column) {
    BrowseRequest changed = request_;
    // With a descending sort on A, choosing B starts B ascending; choosing A again removes the
    // sort.
    if (!changed.sort || changed.sort->column != column)
        changed.sort = TableSort{column, true};
    else if (changed.sort->ascending)
        changed.sort->ascending = false;
    else
        changed.sort.reset();
    setRequest(changed);
    reload();
}

void WorkspaceBrowsing::searchChanged() {
    // A pause already running goes on when the text returns to the request's own, and its reload
    // makes up for the load that was stopped.
    if (search_ == request_.search)
        return;
    // The running loads can no longer publish; stop them before they reach the reader.
    stopWork();
    // The stopped reload fails its generation check and will not clear this itself.
    setBusy(false);
    // Each change cancels the pause before it: with changes at 0, 100 and 200 ms, only the last
    // one reloads, at about 450 ms.
    task_ = searchDelayTask(CancellationToken());
}

GuiTask WorkspaceBrowsing::searchDelayTask(CancellationToken token) {
    co_await sleepFor(this, searchDebounceMilliseconds);
    if (token.isCancelled())
        co_return;
    BrowseRequest changed = request_;
    changed.search = search_;
    setRequest(changed);
    // Must stay the last step: reload() cancels `task_`, which is this very coroutine.
    reload();
}

void WorkspaceBrowsing::clearFilters() {
    setSearch(QString());
    BrowseRequest changed = request_;
    changed.search.clear();
    changed.filters.clear();
    setRequest(changed);
    reload();
}

int WorkspaceBrowsing::activeFilterCount() const {
    // The whole search text counts as one: two filters and a search give 3. The sort is not
    // counted.
    return static_cast<int>(request_.filters.size()) + (request_.search.isEmpty() ? 0 : 1);
}

// MARK: - Counting

void WorkspaceBrowsing::countRows() {
    if (!url_ || !schema_)
        return;
    // The old task is cancelled before its reader is interrupted, so its failure stays silent and
    // cannot overwrite the new status.
    countTask_.cancel();
    countReader_.cancellation()->cancel();
    setCountStatus(QStringLiteral("Counting\u2026"));
    countTask_ = countTask(CancellationToken(), selected_, request_, *schema_, *url_);
}

GuiTask WorkspaceBrowsing::countTask(CancellationToken token, std::optional<QString> countSelected,
                                     BrowseRequest countRequest, TableSchema countSchema, QString path) {
    try {
        co_await on(this, countReader_.open(path, token));
        const std::int64_t count = co_await on(this, countReader_.count(countSchema, countRequest));
        // A changed request needs no check here, because reload() cancels the count.
        if (token.isCancelled() || selected_ != countSelected)
            co_return;
        setCountStatus(QString::number(count) + QStringLiteral(" matching rows"));
    } catch (...) {
        // A cancelled count was stopped by whoever replaced its status already.
        if (token.isCancelled())
            co_return;
        reportFailure(std::current_exception());
        setCountStatus(QString());
    }
}

void WorkspaceBrowsing::stopCount() {
    cancelCount();
    countReader_.cancellation()->cancel();
    setCountStatus(QString());
}

} // namespace orvik
