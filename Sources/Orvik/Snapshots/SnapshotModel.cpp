/*
 * Keeps the list, selection and capture estimate for one database while running store operations
 * as coroutines. Each operation takes a ticket from begin(), awaits the service, and calls
 * checkpoint() before publishing anything. Success and failure both end in conclude(), which
 * clears the busy state but ignores a ticket that is no longer current. That is how work left over
 * from an earlier file cannot overwrite newer state.
 */
#include "Orvik/Snapshots/SnapshotModel.h"

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Published.h"

#include <utility>

namespace orvik {

namespace {

// The same word conclude() shows for a cancelled failure, so both ways of stopping read alike.
const QString cancelledText = QStringLiteral("Cancelled");

} // namespace

SnapshotModel::SnapshotModel(std::shared_ptr<SnapshotService> service, QObject* parent)
    : SnapshotOperationModel(std::move(service), parent) {}

SnapshotModel::~SnapshotModel() = default;

// MARK: Published state

void SnapshotModel::setSnapshots(QList<Snapshot> value) {
    publish(*this, snapshots_, std::move(value), &SnapshotModel::snapshotsChanged);
}

void SnapshotModel::setEstimate(std::optional<SnapshotEstimate> value) {
    publish(*this, estimate_, value, &SnapshotModel::estimateChanged);
}

void SnapshotModel::setSelected(std::optional<QUuid> value) {
    publish(*this, selected_, value, &SnapshotModel::selectedChanged);
}

std::optional<Snapshot> SnapshotModel::selection() const {
    if (!selected_)
        return std::nullopt;
    // The selected id may match nothing, for instance while a new load has emptied the list; the
    // result is then empty, and rename, delete and open do nothing.
    for (const Snapshot& snapshot : snapshots_) {
        if (snapshot.id == *selected_)
            return snapshot;
    }
    return std::nullopt;
}

// MARK: Operations

void SnapshotModel::load(const QString& sourcePath) {
    // Must come first: it clears the busy state, without which begin() would refuse, and it resets
    // the source that the next line sets.
    close();
    source_ = sourcePath;
    setSnapshots({});
    setEstimate(std::nullopt);
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Loading snapshots…"));
    if (!operationGeneration)
        return;
    task_ = loadTask(CancellationToken(), *operationGeneration, sourcePath);
}

// The parameters are taken by value because the coroutine outlives the call that started it;
// references to the caller's strings could dangle after a suspension.
GuiTask SnapshotModel::loadTask(CancellationToken token, std::uint64_t operationGeneration, QString source) {
    try {
        QList<Snapshot> listed = co_await on(this, service_->history(source, token));
        checkpoint(token, operationGeneration);
        // Published before the estimate is requested, so the list can appear without waiting for
        // it.
        setSnapshots(std::move(listed));
        // A failing estimate leaves the list that was read, and no estimate.
        const SnapshotEstimate estimated = co_await on(this, service_->estimate(source, token));
        // Checked again because the model may have moved on during the second wait: if this task
        // holds ticket 5 and the generation is now 6, it throws and the estimate is not published.
        checkpoint(token, operationGeneration);
        setEstimate(estimated);
    } catch (...) {
        conclude(token, operationGeneration, std::current_exception(), QString());
        co_return;
    }
    conclude(token, operationGeneration, nullptr, QString());
}

void SnapshotModel::create(const QString& label) {
    // There is no source before the first load or after close().
    if (!source_)
        return;
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Creating snapshot…"));
    if (!operationGeneration)
        return;
    task_ = createTask(CancellationToken(), *operationGeneration, *source_, label);
}

GuiTask SnapshotModel::createTask(CancellationToken token, std::uint64_t operationGeneration, QString source,
                                  QString label) {
    try {
        // The progress reporter carries this operation's ticket, so reports that arrive after it
        // was superseded are dropped.
        const Snapshot created = co_await on(
            this, service_->create(source, label, progressReporter(operationGeneration), {}, token));
        checkpoint(token, operationGeneration);
        QList<Snapshot> listed = snapshots_;
        listed.prepend(created);
        setSnapshots(std::move(listed));
        // Selected after the list is published, so that selection() can already find the new id.
        setSelected(created.id);
    } catch (...) {
        conclude(token, operationGeneration, std::current_exception(), QString());
        co_return;
    }
    conclude(token, operationGeneration, nullptr, QStringLiteral("Snapshot created"));
}

void SnapshotModel::rename(const QString& label) {
    const std::optional<Snapshot> snapshot = selection();
    if (!snapshot)
        return;
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Renaming…"));
    if (!operationGeneration)
        return;
    // Works on a copy of the snapshot taken now; selecting another one meanwhile does not change
    // which is renamed.
    task_ = renameTask(CancellationToken(), *operationGeneration, *snapshot, label);
}

GuiTask SnapshotModel::renameTask(CancellationToken token, std::uint64_t operationGeneration, Snapshot snapshot,
                                  QString label) {
    try {
        const Snapshot renamed = co_await on(this, service_->rename(snapshot, label, token));
        checkpoint(token, operationGeneration);
        QList<Snapshot> listed = snapshots_;
        for (Snapshot& entry : listed) {
            // Matched by id and replaced in place, so the order of the list and the selection stay
            // as they were.
            if (entry.id == renamed.id)
                entry = renamed;
        }
        setSnapshots(std::move(listed));
    } catch (...) {
        conclude(token, operationGeneration, std::current_exception(), QString());
        co_return;
    }
    conclude(token, operationGeneration, nullptr, QString());
}

void SnapshotModel::deleteSelected() {
    const std::optional<Snapshot> snapshot = selection();
    if (!snapshot)
        return;
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Deleting…"));
    if (!operationGeneration)
        return;
    task_ = deleteTask(CancellationToken(), *operationGeneration, *snapshot);
}

GuiTask SnapshotModel::deleteTask(CancellationToken token, std::uint64_t operationGeneration, Snapshot snapshot) {
    try {
        // The entry leaves the list only after the store has finished, so a failed deletion keeps
        // it listed and selected.
        co_await on(this, service_->deleteSnapshot(snapshot, token));
        checkpoint(token, operationGeneration);
        QList<Snapshot> listed = snapshots_;
        listed.removeIf([&snapshot](const Snapshot& entry) { return entry.id == snapshot.id; });
        setSnapshots(std::move(listed));
        setSelected(std::nullopt);
    } catch (...) {
        conclude(token, operationGeneration, std::current_exception(), QString());
        co_return;
    }
    conclude(token, operationGeneration, nullptr, QString());
}

void SnapshotModel::open(LeaseHandler handler) {
    const std::optional<Snapshot> snapshot = selection();
    if (!snapshot)
        return;
    const std::optional<std::uint64_t> operationGeneration = begin(QStringLiteral("Opening…"));
    if (!operationGeneration)
        return;
    task_ = openTask(CancellationToken(), *operationGeneration, *snapshot, std::move(handler));
}

GuiTask SnapshotModel::openTask(CancellationToken token, std::uint64_t operationGeneration, Snapshot snapshot,
                                LeaseHandler handler) {
    try {
        std::shared_ptr<SnapshotLease> lease = co_await on(this, service_->open(snapshot, token));
        checkpoint(token, operationGeneration);
        // The handler runs while the model is still busy, so an operation it starts here through
        // begin() is dropped. An exception it throws is reported like a failed open. Without a
        // handler, this reference to the lease is released when the block ends.
        if (handler)
            handler(std::move(lease));
    } catch (...) {
        conclude(token, operationGeneration, std::current_exception(), QString());
        co_return;
    }
    conclude(token, operationGeneration, nullptr, QString());
}

// The old task's ticket is retired first, so its own conclude() cannot replace this status.
void SnapshotModel::cancel() { stop(cancelledText); }

void SnapshotModel::close() {
    // Leaves the status, error and progress as they are; only the operation and the busy state are
    // dropped.
    abandon();
    source_.reset();
}

} // namespace orvik
