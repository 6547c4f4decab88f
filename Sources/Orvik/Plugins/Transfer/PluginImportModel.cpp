/*
 * Runs a plugin import in two steps: `load()` has the manager stage a file as a pending import,
 * and `commit()` asks it to write those rows to the table. In between, the model holds the preview
 * and a mapping from source columns to table columns, first filled by matching names and then
 * editable through `setMapping()`. Each step takes a new ticket, and its task publishes only if
 * that ticket is still current after the wait. `open()` must supply the database first. A commit
 * uses up the preview, so a retry starts again from `load()`.
 */
#include "Orvik/Plugins/Transfer/PluginImportModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/CoalescedProgress.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <exception>
#include <utility>

namespace orvik {

PluginImportModel::PluginImportModel(std::shared_ptr<PluginManager> manager,
                                     std::shared_ptr<SnapshotService> snapshots, QObject* parent)
    : PluginTransferModel(std::move(manager), parent), snapshots_(std::move(snapshots)) {}

PluginImportModel::~PluginImportModel() {
    // As the object is going away, the manager is called directly; `discard()` would emit signals
    // from the destructor.
    task_.cancel();
    // A pending import must not outlive the sheet that asked for it.
    if (preview_)
        manager_->discardImport(preview_->id);
}

// MARK: Published state

void PluginImportModel::setPreview(std::optional<PluginImportPreview> value) {
    // Compares by id only; the value is replaced in either case, and the signal follows only when
    // the preview appeared, vanished or became another one.
    const bool same = preview_.has_value() == value.has_value() && (!preview_ || preview_->id == value->id);
    preview_ = std::move(value);
    if (!same)
        Q_EMIT previewChanged();
}

void PluginImportModel::setMappingTable(QMap<QString, QString> value) {
    if (mapping_ == value)
        return;
    mapping_ = std::move(value);
    Q_EMIT mappingChanged();
}

void PluginImportModel::accessChanged(WriteAccess access) {
    // Every access other than `writable` counts as not writable, so moving between two such states
    // emits nothing.
    const bool writable = access == WriteAccess::writable;
    if (writable_ == writable)
        return;
    writable_ = writable;
    Q_EMIT writableChanged();
}

std::int64_t PluginImportModel::rowCount() const {
    if (!preview_)
        return 0;
    // The preview may hold only some of the rows. With a reported total of 5000 and 20 rows shown
    // this gives 5000; without a total it gives 20.
    return preview_->totalRows.value_or(preview_->data.rows.size());
}

// MARK: Operations

void PluginImportModel::open(const QString& plugin, const QString& importer, const QString& table,
                             std::shared_ptr<PluginDatabase> database, const std::optional<QString>& nativeFormat) {
    close();
    plugin_ = plugin;
    importer_ = importer;
    setTable(table);
    database_ = std::move(database);
    setNativeFormat(nativeFormat);
    // Carries a write attempt over to later openings. After a commit, the next `open()` sets
    // `earlierWrite_` and resets `attemptedWrite_`; further openings keep `earlierWrite_` true
    // until `clearAttemptedWrite()`.
    earlierWrite_ = earlierWrite_ || attemptedWrite_;
    attemptedWrite_ = false;
    setShown(true);
}

void PluginImportModel::clearAttemptedWrite() {
    attemptedWrite_ = false;
    earlierWrite_ = false;
}

void PluginImportModel::discard() {
    if (preview_)
        manager_->discardImport(preview_->id); // nobody waits for it
    setPreview(std::nullopt);
    // The mapping is keyed by the preview's source columns, so it goes when the preview goes.
    setMappingTable({});
}

void PluginImportModel::load(const QString& file) {
    if (busy_ || !database_)
        return;
    discard();
    const std::uint64_t ticket = generation_.advance();
    setBusy(true);
    setError(std::nullopt);
    setStatus(QStringLiteral("Reading chosen file…"));
    task_ = loadTask(CancellationToken(), ticket, file);
}

GuiTask PluginImportModel::loadTask(CancellationToken token, std::uint64_t ticket, QString file) {
    const CoalescedProgress progress(this, [this, ticket](std::int64_t rows) {
        // Drops counts that arrive after a cancel, when the ticket is stale, or after a normal
        // end, when the ticket is still current but busy is off.
        if (generation_.isCurrent(ticket) && busy_)
            setStatus(QStringLiteral("Staged ") + QString::number(rows) + QStringLiteral(" rows…"));
    });
    std::optional<PluginImportPreview> made;
    std::exception_ptr failure;
    try {
        made = co_await on(this, manager_->prepareImport(plugin_, importer_, file, table_, database_,
                                                         progress.reporter(), token));
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked before failure or success is looked at: a stale task may not touch state that a
    // later operation could own.
    if (!generation_.isCurrent(ticket) || token.isCancelled()) {
        // Too late: the manager must not keep it.
        if (made)
            co_await whenDone(this, manager_->discardImport(made->id));
        co_return;
    }
    if (failure) {
        if (!isSilentFailure(failure))
            setError(failureSentence(failure));
        setStatus(QStringLiteral("No rows imported."));
        setBusy(false);
        co_return;
    }
    // A source column goes where the table has a column of the same name, as the user reads it;
    // letter case counts.
    QMap<QString, QString> mapping;
    for (const QString& source : std::as_const(made->data.columns)) {
        // Composed form makes `é` as one code point equal to `e` followed by a combining accent.
        // `Name` and `name` remain different.
        const QString wanted = source.normalized(QString::NormalizationForm_C);
        QString destination;
        for (const QString& column : std::as_const(made->target.columns)) {
            if (column.normalized(QString::NormalizationForm_C) == wanted) {
                destination = column;
                break;
            }
        }
        // Without a match the destination is empty, which marks the column as unmapped. Source
        // columns that share a name share one entry.
        mapping.insert(source, destination);
    }
    const qsizetype shown = made->data.rows.size();
    const std::int64_t total = made->totalRows.value_or(shown);
    setNativeFormat(made->nativeFormat);
    // Slots on previewChanged still see the empty mapping left by `load()`; the new one is
    // published by the next call.
    setPreview(std::move(made));
    setMappingTable(std::move(mapping));
    setStatus(QString::number(total) + QStringLiteral(" rows ready; ") + QString::number(shown) +
              QStringLiteral(" shown in preview."));
    setBusy(false);
}

void PluginImportModel::setMapping(const QString& source, const QString& destination) {
    // Ignores names that are not source columns of the current preview, so the mapping gains no
    // foreign keys.
    if (!preview_ || !preview_->data.columns.contains(source))
        return;
    QMap<QString, QString> changed = mapping_;
    changed.insert(source, destination);
    setMappingTable(std::move(changed));
}

void PluginImportModel::commit() {
    if (busy_ || !preview_)
        return;
    // One entry per source column, in file order, because the manager receives positions and not
    // names. For sources a, b, c with b unmapped the list is a's destination, nullopt, c's
    // destination. Iterating the map itself would give key order instead.
    QList<std::optional<QString>> columns;
    for (const QString& source : std::as_const(preview_->data.columns)) {
        const QString destination = mapping_.value(source);
        columns.append(destination.isEmpty() ? std::nullopt : std::optional<QString>(destination));
    }
    const std::uint64_t ticket = generation_.advance();
    setBusy(true);
    // Set before the task starts, so that a stop at any later moment reports that a commit may
    // already have gone through.
    attemptedWrite_ = true;
    setError(std::nullopt);
    setStatus(preview_->nativeFormat ? QStringLiteral("Creating recovery snapshot, then importing…")
                                     : QStringLiteral("Importing…"));
    task_ = commitTask(CancellationToken(), ticket, preview_->id, std::move(columns));
}

GuiTask PluginImportModel::commitTask(CancellationToken token, std::uint64_t ticket, QUuid preview,
                                      QList<std::optional<QString>> columns) {
    const CoalescedProgress progress(this, [this, ticket](std::int64_t rows) {
        if (generation_.isCurrent(ticket) && busy_)
            setStatus(QStringLiteral("Importing ") + QString::number(rows) + QStringLiteral(" rows…"));
    });
    std::optional<std::int64_t> imported;
    std::exception_ptr failure;
    try {
        imported = co_await on(this, manager_->commitImport(preview, std::move(columns), true, snapshots_,
                                                            progress.reporter(), token));
    } catch (...) {
        failure = std::current_exception();
    }
    // After a cancel even a successful result is dropped here, and the status set by `cancel()`
    // stands.
    if (!generation_.isCurrent(ticket))
        co_return;
    // The manager consumed the pending import whatever the outcome.
    if (imported) {
        setStatus(QStringLiteral("Imported ") + QString::number(*imported) + QStringLiteral(" rows."));
    } else {
        if (!isSilentFailure(failure))
            setError(failureSentence(failure));
        setStatus(QStringLiteral("Import did not finish. Check the error and Plugin Edit History before retrying."));
    }
    // No `discard()` here, since the manager has already let go of this import.
    setPreview(std::nullopt);
    setMappingTable({});
    setBusy(false);
}

void PluginImportModel::cancel() {
    // Must precede the clean-up below, so that the cancelled task finds its ticket stale and
    // leaves the new status alone.
    generation_.advance();
    // Kept, cancelled, until it ends: the window waits for it before it lets go of the file.
    task_.cancel();
    discard();
    setBusy(false);
    // The flag lasts until the next `open()`, so stopping a later `load()` in the same sheet still
    // gives the first message.
    setStatus(attemptedWrite_ ? QStringLiteral("Stopped. A commit already completed cannot be cancelled; the table "
                                               "refreshes when this panel closes.")
                              : QStringLiteral("Cancelled; no rows imported."));
}

void PluginImportModel::close() {
    // Sets a status that the last line clears again. The two write flags are left as they are,
    // because `open()` still needs them.
    cancel();
    database_.reset();
    plugin_.clear();
    importer_.clear();
    setTable(QString());
    setNativeFormat(std::nullopt);
    setError(std::nullopt);
    setStatus(QString());
}

} // namespace orvik
