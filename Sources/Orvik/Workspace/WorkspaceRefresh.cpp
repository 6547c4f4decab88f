// Refreshing a window from its file, and reopening a file that was replaced under it.

#include "Orvik/Workspace/WorkspaceRefresh.h"

#include "Orvik/Query/QueryModel.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/WorkspaceBrowsing.h"
#include "Orvik/Workspace/WorkspaceEditing.h"
#include "Orvik/Workspace/WorkspaceLifecycle.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Document/OpenDatabase.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace orvik {

WorkspaceRefresh::WorkspaceRefresh(OpenDatabase& database, QueryModel& query, const TransferModel& transfer,
                                   WorkspaceBrowsing& browsing, WorkspaceEditing& editing,
                                   WorkspaceLifecycle& lifecycle)
    : database_(database), query_(query), transfer_(transfer), browsing_(browsing), editing_(editing),
      lifecycle_(lifecycle) {
    // The two signals tied to `refresh` carry no request of their own: each run reads the browsing
    // state as it stands when the signal arrives.
    connect(&lifecycle_, &WorkspaceLifecycle::fileWorkStopping, this, &WorkspaceRefresh::stop);
    connect(&lifecycle_, &WorkspaceLifecycle::pluginWriteToShow, this, &WorkspaceRefresh::refresh);
    connect(&editing_, &WorkspaceEditing::schemaModified, this, &WorkspaceRefresh::refresh);
}

void WorkspaceRefresh::reportFailure(const std::exception_ptr& failure) { editing_.show(failure); }

// Both steps end the task: a coroutine that resumes after a wait finds its own number outdated,
// whatever its cancellation token says.
void WorkspaceRefresh::stop() {
    ++generation_;
    task_.cancel();
}

// MARK: - Refreshing

void WorkspaceRefresh::refresh() {
    // The reopen may decline, for instance while a write or import runs; this call then changes
    // nothing and the refresh is not queued.
    if (database_.requiresReopen()) {
        reopenChangedDatabase();
        return;
    }
    // Raised before the new task starts, so an older task still waiting fails its check: with 4
    // running, the new one carries 5 and the old one publishes nothing.
    const std::uint64_t token = ++generation_;
    task_.cancel();
    // Noted before the reading starts: a change observed while the refresh reads has a higher
    // revision and so is not taken as seen by it.
    const std::uint64_t acknowledge = database_.live().observation() ? database_.live().observation()->revision : 0;
    database_.reader().cancellation()->cancel();
    task_ = refreshTask(CancellationToken(), token, browsing_.generation(), browsing_.selected(), acknowledge);
}

GuiTask WorkspaceRefresh::refreshTask(CancellationToken token, std::uint64_t refreshToken,
                                      std::uint64_t browseGeneration, std::optional<QString> noted,
                                      std::uint64_t acknowledge) {
    // Asked again after each wait, because the window may have moved on meanwhile. A refresh
    // overtaken by another refresh or by newer browsing leaves without publishing.
    auto current = [&] {
        return !token.isCancelled() && generation_ == refreshToken && browsing_.generation() == browseGeneration;
    };
    LiveDatabaseModel& live = database_.live();
    try {
        const QList<DatabaseObject> fresh = co_await on(this, database_.reader().objects());
        // The selection is compared only here. The code below may move it itself, so the check
        // after the second wait must leave it out.
        if (!current() || browsing_.selected() != noted)
            co_return;
        browsing_.setObjects(fresh);
        const QList<DatabaseObject>& objects = browsing_.objects();
        auto named = [&](const std::optional<QString>& name) {
            return std::find_if(objects.cbegin(), objects.cend(),
                                [&](const DatabaseObject& object) { return name && object.name == *name; });
        };
        // A selected object that was dropped or renamed gives way to the first in the list, or to
        // no selection when the list is empty.
        if (named(browsing_.selected()) == objects.cend())
            browsing_.setSelected(objects.isEmpty() ? std::nullopt : std::optional<QString>(objects.first().name));
        // This points into the browsing state's own list, which may be replaced during the next
        // wait, so it is not used after that.
        const auto object = named(browsing_.selected());
        if (object == objects.cend()) {
            browsing_.reload();
            // The larger value wins so that a late refresh cannot take back an acknowledgement:
            // one that noted 7 leaves an acknowledged 9 at 9.
            live.setAcknowledged(std::max<quint64>(acknowledge, live.acknowledged()));
            co_return;
        }
        const TableSchema fresher = co_await on(this, database_.reader().schema(*object));
        if (!current())
            co_return;
        QSet<QString> columns;
        for (const DatabaseColumn& column : fresher.columns)
            columns.insert(column.name);
        // Pruned in a copy and set once, so the browsing state never holds a half-pruned request.
        // The search text is kept as it is.
        BrowseRequest pruned = browsing_.request();
        pruned.filters.removeIf([&](const TableFilter& filter) { return !columns.contains(filter.column); });
        if (pruned.sort && !columns.contains(pruned.sort->column))
            pruned.sort.reset();
        browsing_.setRequest(pruned);
        browsing_.reload();
        live.setAcknowledged(std::max<quint64>(acknowledge, live.acknowledged()));
    } catch (...) {
        // Browsing's generation is left out here: a failed refresh is still reported after the
        // user browsed on, but not after a newer refresh or a stop.
        if (generation_ == refreshToken && !token.isCancelled())
            editing_.show(std::current_exception());
    }
}

// MARK: - Reopening

void WorkspaceRefresh::reopenChangedDatabase() {
    const std::optional<QString> url = browsing_.url();
    // Returns before the generation is raised, so a declined reopen leaves a running task alone.
    if (!url || database_.gate().writing() || transfer_.busy())
        return;
    const std::uint64_t token = ++generation_;
    task_.cancel();
    lifecycle_.cancel();
    query_.cancel();
    browsing_.stopCount();
    database_.dropWriteAccess();
    // The draft and the undo steps refer to rows of the replaced file and must not be applied to
    // the new one.
    editing_.setDraft(std::nullopt);
    editing_.undo().clear();
    task_ = reopenTask(CancellationToken(), token, *url);
}

GuiTask WorkspaceRefresh::reopenTask(CancellationToken token, std::uint64_t refreshToken, QString path) {
    // Both closings are awaited before the path is opened again, and no check stands between them:
    // an overtaken reopen still closes everything but clears nothing.
    co_await whenDone(this, query_.closeExecutor());
    co_await whenDone(this, database_.closeConnections().future());
    if (token.isCancelled() || generation_ != refreshToken)
        co_return;
    browsing_.setObjects({});
    browsing_.setSelected(std::nullopt);
    browsing_.setSchema(std::nullopt);
    browsing_.rows().clear();
    browsing_.setUrl(std::nullopt);
    // `path` is the coroutine's own copy, so it outlives the URL cleared just above.
    lifecycle_.open(path);
}

} // namespace orvik
