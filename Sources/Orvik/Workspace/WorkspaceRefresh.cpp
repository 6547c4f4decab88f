// Refreshing a window from its file, and reopening a file that was replaced under it.

#include "Orvik/Workspace/WorkspaceRefresh.h"

#include "Orvik/Query/QueryModel.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Database/DatabaseReader.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace orvik {

WorkspaceRefresh::WorkspaceRefresh(Workspace& window) : window_(window) {}

void WorkspaceRefresh::reportFailure(const std::exception_ptr& failure) { window_.show(failure); }

void WorkspaceRefresh::stop() {
    ++generation_;
    task_.cancel();
}

// MARK: - Refreshing

void WorkspaceRefresh::refresh() {
    OpenDatabase& database = window_.database();
    if (database.requiresReopen()) {
        reopenChangedDatabase();
        return;
    }
    const std::uint64_t token = ++generation_;
    task_.cancel();
    const std::uint64_t acknowledge = database.live().observation() ? database.live().observation()->revision : 0;
    database.reader().cancellation()->cancel();
    task_ = refreshTask(CancellationToken(), token, window_.browseGeneration(), window_.selected(), acknowledge);
}

GuiTask WorkspaceRefresh::refreshTask(CancellationToken token, std::uint64_t refreshToken,
                                      std::uint64_t browseGeneration, std::optional<QString> noted,
                                      std::uint64_t acknowledge) {
    auto current = [&] {
        return !token.isCancelled() && generation_ == refreshToken && window_.browseGeneration() == browseGeneration;
    };
    WorkspaceLifecycle& lifecycle = window_.lifecycle();
    LiveDatabaseModel& live = window_.liveDatabase();
    try {
        const QList<DatabaseObject> fresh = co_await on(this, window_.reader().objects());
        if (!current() || lifecycle.selected() != noted)
            co_return;
        lifecycle.setObjects(fresh);
        const QList<DatabaseObject>& objects = lifecycle.objects();
        auto named = [&](const std::optional<QString>& name) {
            return std::find_if(objects.cbegin(), objects.cend(),
                                [&](const DatabaseObject& object) { return name && object.name == *name; });
        };
        if (named(lifecycle.selected()) == objects.cend())
            lifecycle.setSelected(objects.isEmpty() ? std::nullopt : std::optional<QString>(objects.first().name));
        const auto object = named(lifecycle.selected());
        if (object == objects.cend()) {
            window_.reload();
            live.setAcknowledged(std::max<quint64>(acknowledge, live.acknowledged()));
            co_return;
        }
        const TableSchema fresher = co_await on(this, window_.reader().schema(*object));
        if (!current())
            co_return;
        QSet<QString> columns;
        for (const DatabaseColumn& column : fresher.columns)
            columns.insert(column.name);
        BrowseRequest pruned = window_.request();
        pruned.filters.removeIf([&](const TableFilter& filter) { return !columns.contains(filter.column); });
        if (pruned.sort && !columns.contains(pruned.sort->column))
            pruned.sort.reset();
        window_.setRequest(pruned);
        window_.reload();
        live.setAcknowledged(std::max<quint64>(acknowledge, live.acknowledged()));
    } catch (...) {
        if (generation_ == refreshToken && !token.isCancelled())
            window_.show(std::current_exception());
    }
}

// MARK: - Reopening

void WorkspaceRefresh::reopenChangedDatabase() {
    const std::optional<QString> url = window_.url();
    if (!url || window_.writing() || window_.transfer().busy())
        return;
    const std::uint64_t token = ++generation_;
    task_.cancel();
    window_.cancel();
    window_.query().cancel();
    window_.browsing().stopCount();
    window_.database().dropWriteAccess();
    window_.setDraft(std::nullopt);
    window_.undo().clear();
    task_ = reopenTask(CancellationToken(), token, *url);
}

GuiTask WorkspaceRefresh::reopenTask(CancellationToken token, std::uint64_t refreshToken, QString path) {
    co_await whenDone(this, window_.query().closeExecutor());
    co_await whenDone(this, window_.database().closeConnections().future());
    if (token.isCancelled() || generation_ != refreshToken)
        co_return;
    WorkspaceLifecycle& lifecycle = window_.lifecycle();
    lifecycle.setObjects({});
    lifecycle.setSelected(std::nullopt);
    window_.browsing().setSchema(std::nullopt);
    window_.browsing().rows().clear();
    lifecycle.setUrl(std::nullopt);
    window_.open(path);
}

} // namespace orvik
