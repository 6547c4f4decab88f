// What the window browses: the reload of the browsed object (its rows are `BrowsedRows`),
// sorting, the debounced table search, filters, and counting through the second reader.

#include "Orvik/Workspace/WorkspaceBrowsing.h"

#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Foundation/Published.h"

#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

namespace orvik {

WorkspaceBrowsing::WorkspaceBrowsing(Workspace& window) : window_(window), rows_(window) {}

// MARK: - Published state

void WorkspaceBrowsing::setRequest(const BrowseRequest& value) {
    publish(*this, request_, value, &WorkspaceBrowsing::requestChanged);
}

void WorkspaceBrowsing::setSearch(const QString& value) {
    publish(*this, search_, value, &WorkspaceBrowsing::searchTextChanged);
}

void WorkspaceBrowsing::requestSearchFocus() {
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
    if (window_.onChange)
        window_.onChange();
}

void WorkspaceBrowsing::setCountStatus(const QString& value) {
    publish(*this, countStatus_, value, &WorkspaceBrowsing::countStatusChanged);
}

void WorkspaceBrowsing::reportFailure(const std::exception_ptr& failure) { window_.show(failure); }

// MARK: - Reloading

void WorkspaceBrowsing::reload() {
    // Features may point at rows of the cache that is about to go.
    for (WindowFeature* feature : window_.features())
        feature->rowsReloaded();
    window_.setPluginPaletteShown(false);
    stopCount();

    stopWork();

    rows_.clear();
    setSchema(std::nullopt);
    bumpRevision();

    const QList<DatabaseObject>& objects = window_.objects();
    const std::optional<QString>& selected = window_.selected();
    const auto object = std::find_if(objects.cbegin(), objects.cend(), [&](const DatabaseObject& candidate) {
        return selected && candidate.name == *selected;
    });
    if (object == objects.cend()) {
        setBusy(false);
        return;
    }
    setBusy(true);
    task_ = reloadTask(CancellationToken(), generation_, *object);
}

GuiTask WorkspaceBrowsing::reloadTask(CancellationToken token, std::uint64_t reloadGeneration, DatabaseObject object) {
    try {
        const TableSchema loaded = co_await on(this, window_.reader().schema(object));
        if (generation_ != reloadGeneration)
            co_return;
        setSchema(loaded);
        const BrowseRequest firstRequest = request_;
        const RowPage page = co_await on(this, window_.reader().page(loaded, firstRequest, std::nullopt, token));
        if (generation_ != reloadGeneration)
            co_return;
        rows_.accept(page, 0, true);
    } catch (...) {
        if (generation_ != reloadGeneration)
            co_return;
        setBusy(false);
        window_.show(std::current_exception());
    }
}

void WorkspaceBrowsing::interrupt() {
    task_.cancel();
    window_.reader().cancellation()->cancel();
    ++generation_;
}

void WorkspaceBrowsing::stopWork() {
    rows_.cache().cancelLoads();
    interrupt();
}

// MARK: - Sort, search and filters

void WorkspaceBrowsing::sort(const QString& column) {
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

void WorkspaceBrowsing::searchChanged() {
    if (search_ == request_.search)
        return;
    // The running loads can no longer publish; stop them before they reach the reader.
    stopWork();
    setBusy(false);
    task_ = searchDelayTask(CancellationToken());
}

GuiTask WorkspaceBrowsing::searchDelayTask(CancellationToken token) {
    co_await sleepFor(this, searchDebounceMilliseconds);
    if (token.isCancelled())
        co_return;
    BrowseRequest changed = request_;
    changed.search = search_;
    setRequest(changed);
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
    return static_cast<int>(request_.filters.size()) + (request_.search.isEmpty() ? 0 : 1);
}

// MARK: - Counting

void WorkspaceBrowsing::countRows() {
    const std::optional<QString>& url = window_.url();
    if (!url || !schema_)
        return;
    countTask_.cancel();
    window_.countReader().cancellation()->cancel();
    setCountStatus(QStringLiteral("Counting\u2026"));
    countTask_ = countTask(CancellationToken(), window_.selected(), request_, *schema_, *url);
}

GuiTask WorkspaceBrowsing::countTask(CancellationToken token, std::optional<QString> countSelected,
                                     BrowseRequest countRequest, TableSchema countSchema, QString path) {
    try {
        co_await on(this, window_.countReader().open(path, token));
        const std::int64_t count = co_await on(this, window_.countReader().count(countSchema, countRequest));
        if (token.isCancelled() || window_.selected() != countSelected)
            co_return;
        setCountStatus(QString::number(count) + QStringLiteral(" matching rows"));
    } catch (...) {
        // A cancelled count was stopped by whoever replaced its status already.
        if (token.isCancelled())
            co_return;
        window_.show(std::current_exception());
        setCountStatus(QString());
    }
}

void WorkspaceBrowsing::stopCount() {
    cancelCount();
    window_.countReader().cancellation()->cancel();
    setCountStatus(QString());
}

} // namespace orvik
