/*
 * Reads from the plugin manager what the installed plugins offer and keeps the latest result for
 * the palette to show. Listing, reviewing, installing and enabling each start a coroutine through
 * the shared palette task, which hands it a ticket that later steps check before their result is
 * used. Results are gathered in a local `Lists` and merged by `publish`, except that an install
 * replaces the plugin list directly. Signals go out after the members they announce have been
 * changed.
 */
#include "Orvik/Plugins/Palette/PluginCatalogModel.h"

#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "Orvik/Plugins/Palette/PaletteTask.h"

#include <exception>
#include <utility>

namespace orvik {

PluginCatalogModel::PluginCatalogModel(std::shared_ptr<PluginManager> manager, PluginPaletteTask& task,
                                       QObject* parent)
    : QObject(parent), manager_(std::move(manager)), task_(task) {}

PluginCatalogModel::~PluginCatalogModel() = default;

void PluginCatalogModel::close() {
    // Without a revision, `permissionRevision()` gives none until a later listing, install or
    // enabling sets one again.
    permissionRevision_.reset();
    // The plugin list stays: the palette shows the installed plugins whatever it lists.
    lists_ = Lists{.plugins = std::move(lists_.plugins)};
    Q_EMIT listsChanged();
}

// MARK: Listing

void PluginCatalogModel::list(Listing listing) {
    task_.start([&](std::uint64_t ticket) { return listTask(CancellationToken(), ticket, listing); });
}

// Asks the manager one question after another, and only those the mode needs: six for `command`,
// four for `tableActions` (all but jobs and inspectors), one for `databaseActions`. `plugins`
// stays empty in the result, so the caller must fill it in before publishing.
FutureTask<PluginCatalogModel::Lists> PluginCatalogModel::offerings(CancellationToken token, Listing listing) {
    Lists lists;
    if (listing == Listing::command) {
        lists.jobs = co_await on(this, manager_->jobs(token));
        lists.inspectors = co_await on(this, manager_->inspectors(token));
    }
    if (listing != Listing::databaseActions)
        lists.tableActions = co_await on(this, manager_->tableActions(token));
    lists.databaseActions = co_await on(this, manager_->databaseActions(token));
    if (listing != Listing::databaseActions) {
        lists.importers = co_await on(this, manager_->importers(token));
        lists.exporters = co_await on(this, manager_->exporters(token));
    }
    co_return lists;
}

// The conditions must match those in `offerings`: a list that was not read arrives empty and would
// wipe the one held. After a `databaseActions` listing, for example, the plugins and database
// actions are replaced while jobs, table actions and importers stay as they were.
void PluginCatalogModel::publish(Lists lists, Listing listing) {
    lists_.plugins = std::move(lists.plugins);
    if (listing == Listing::command) {
        lists_.inspectors = std::move(lists.inspectors);
        lists_.jobs = std::move(lists.jobs);
    }
    if (listing != Listing::databaseActions)
        lists_.tableActions = std::move(lists.tableActions);
    lists_.databaseActions = std::move(lists.databaseActions);
    if (listing != Listing::databaseActions) {
        lists_.importers = std::move(lists.importers);
        lists_.exporters = std::move(lists.exporters);
    }
    Q_EMIT listsChanged();
}

FutureTask<PluginCatalogModel::Lists> PluginCatalogModel::listed(CancellationToken token, Listing listing) {
    QList<InstalledPlugin> plugins = co_await on(this, manager_->discover(token));
    Lists lists = co_await on(this, offerings(token, listing).future());
    lists.plugins = std::move(plugins);
    co_return lists;
}

GuiTask PluginCatalogModel::listTask(CancellationToken token, std::uint64_t ticket, Listing listing) {
    std::optional<Lists> lists = co_await task_.step(this, ticket, token, listed(token, listing).future());
    if (!lists)
        co_return;
    // Read before anything is stored, so a listing that stops here leaves the former lists and
    // revision together.
    const std::optional<std::int64_t> revision = co_await task_.step(this, ticket, token, manager_->contextRevision());
    if (!revision)
        co_return;
    // Set before `publish`, whose signal may lead a listener to read the revision.
    permissionRevision_ = *revision;
    publish(std::move(*lists), listing);
    task_.end(ticket, token, {});
}

// MARK: Installing and enabling

void PluginCatalogModel::reviewInstall(const QString& folder) {
    task_.start([&](std::uint64_t ticket) { return reviewTask(CancellationToken(), ticket, folder); });
}

// `folder` is taken by value because the coroutine outlives the call that passed it by reference.
GuiTask PluginCatalogModel::reviewTask(CancellationToken token, std::uint64_t ticket, QString folder) {
    std::optional<PluginInstallReview> review =
        co_await task_.step(this, ticket, token, manager_->reviewInstallation(folder))
            .ifDropped([this](const std::optional<PluginInstallReview>& late) {
                // Nobody will show this review: the manager need not keep its package.
                (void)manager_->discardInstallation(late->id);
            });
    if (!review)
        co_return;
    installReview_ = std::move(review);
    Q_EMIT installReviewChanged();
    task_.end(ticket, token, {});
}

void PluginCatalogModel::install() {
    if (!installReview_)
        return;
    // The id is copied and the review cleared before the task starts. A second `install` then
    // finds nothing to do, and `dismissInstall` cannot discard the package being installed.
    const QUuid review = installReview_->id;
    installReview_.reset();
    Q_EMIT installReviewChanged();
    task_.start([&](std::uint64_t ticket) { return installTask(CancellationToken(), ticket, review); });
}

GuiTask PluginCatalogModel::installTask(CancellationToken token, std::uint64_t ticket, QUuid review) {
    std::optional<QList<InstalledPlugin>> plugins =
        co_await task_.step(this, ticket, token, manager_->install(review, true, token));
    if (!plugins)
        co_return;
    // A new package is installed disabled: it offers nothing until it is enabled.
    lists_.plugins = std::move(*plugins);
    Q_EMIT listsChanged();
    // The new plugin list is already announced here; if this step gives nothing, the earlier
    // revision stays.
    const std::optional<std::int64_t> revision = co_await task_.step(this, ticket, token, manager_->contextRevision());
    if (!revision)
        co_return;
    permissionRevision_ = *revision;
    task_.end(ticket, token, {});
}

// Works outside the palette's task and ignores the manager's answer, so a failed discard is not
// reported through the task.
void PluginCatalogModel::dismissInstall() {
    if (!installReview_)
        return;
    (void)manager_->discardInstallation(installReview_->id);
    installReview_.reset();
    Q_EMIT installReviewChanged();
}

void PluginCatalogModel::enable(const InstalledPlugin& plugin, bool enabled) {
    task_.start([&](std::uint64_t ticket) { return enableTask(CancellationToken(), ticket, plugin.id, enabled); });
}

// Tries the change and a full listing; if either fails, it lists again what the manager holds and
// still reports the first failure.
GuiTask PluginCatalogModel::enableTask(CancellationToken token, std::uint64_t ticket, QString plugin, bool enabled) {
    std::exception_ptr failure;
    Lists lists;
    std::int64_t revision = 0;
    try {
        lists.plugins = co_await on(this, manager_->setEnabled(plugin, enabled, enabled, token));
        Lists offered = co_await on(this, offerings(token).future());
        // `offerings` leaves the plugins empty, so they are moved over before `lists` is replaced.
        offered.plugins = std::move(lists.plugins);
        lists = std::move(offered);
        if (!task_.stillCurrent(ticket, token))
            throw Cancelled();
        revision = co_await on(this, manager_->contextRevision());
    } catch (...) {
        // Only kept here, since C++ allows no `co_await` inside a handler; the second listing
        // follows below.
        failure = std::current_exception();
    }
    if (failure) {
        // The palette shows what the manager now holds before it reports the failure.
        try {
            QList<InstalledPlugin> plugins = co_await on(this, manager_->installed());
            lists = co_await on(this, offerings(token).future());
            lists.plugins = std::move(plugins);
            if (!task_.stillCurrent(ticket, token))
                throw Cancelled();
            revision = co_await on(this, manager_->contextRevision());
        } catch (...) {
            // When the second listing fails too, its error is reported instead of the first and
            // nothing is published.
            task_.end(ticket, token, std::current_exception());
            co_return;
        }
    }
    // Checked again after the last wait, as another task may have taken over; an outdated result
    // is dropped without an error.
    if (!task_.stillCurrent(ticket, token))
        co_return task_.end(ticket, token, {});
    // All lists, whatever the mode: an enabled plugin may offer any of them.
    permissionRevision_ = revision;
    publish(std::move(lists), Listing::command);
    // `failure` is null after a successful change; otherwise the error arrives once the fresh
    // lists are out.
    task_.end(ticket, token, failure);
}

} // namespace orvik
