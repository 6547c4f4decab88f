// What the window browses: the reload of the browsed object (its rows are `BrowsedRows`),
// sorting, the debounced table search, filters, and counting through the second reader.

#include "Orvik/Workspace/Workspace.h"

#include "OrvikCore/Database/DatabaseReader.h"

#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

namespace orvik {

// MARK: - Reloading

void Workspace::reload() {
    // Features may point at rows of the cache that is about to go.
    for (WindowFeature* feature : features_.features())
        feature->rowsReloaded();
    setPluginPaletteShown(false);
    stopCount();

    stopBrowseWork();

    rows_.clear();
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
        rows_.accept(page, 0, true);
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

} // namespace orvik
