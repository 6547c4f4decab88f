/*
 * Runs a plugin export in two steps, preview then save, each as a coroutine started from a plain
 * method. `generate()` obtains a pending export from the manager and keeps it in `preview_`;
 * `save()` passes its id back to have the file written. Both take a new ticket, and after its wait
 * a task compares that ticket before it touches published state, so a cancelled task ends quietly.
 * `open()` must supply a database first, and each save uses up its preview, so another save needs
 * another `generate()`.
 */
#include "Orvik/Plugins/Transfer/PluginExportModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/CoalescedProgress.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"

#include <QTextBoundaryFinder>

#include <exception>
#include <utility>

namespace orvik {

PluginExportModel::PluginExportModel(std::shared_ptr<PluginManager> manager, QObject* parent)
    : PluginTransferModel(std::move(manager), parent) {}

PluginExportModel::~PluginExportModel() {
    // The manager is called directly rather than through `discard()`, which would emit
    // previewChanged in the middle of destruction.
    task_.cancel();
    // A pending export must not outlive the sheet that asked for it.
    if (preview_)
        manager_->discardExport(preview_->id);
}

// MARK: Published state

void PluginExportModel::setPreview(std::optional<PluginExportPreview> value) {
    // Two values count as the same when both are absent or both carry the same id. The new value
    // is stored either way; the test only decides whether the signal goes out.
    const bool same = preview_.has_value() == value.has_value() && (!preview_ || preview_->id == value->id);
    preview_ = std::move(value);
    if (!same)
        Q_EMIT previewChanged();
}

// MARK: Operations

void PluginExportModel::open(const QString& plugin, const QString& exporter, const QString& table,
                             std::shared_ptr<PluginDatabase> database, const std::optional<QString>& nativeFormat) {
    // Runs before the fields are overwritten, so that a running task and the previous preview are
    // dropped first.
    close();
    plugin_ = plugin;
    exporter_ = exporter;
    setTable(table);
    database_ = std::move(database);
    setNativeFormat(nativeFormat);
    setShown(true);
}

void PluginExportModel::discard() {
    if (preview_)
        manager_->discardExport(preview_->id); // nobody waits for it
    setPreview(std::nullopt);
}

void PluginExportModel::generate() {
    if (busy_ || !database_)
        return;
    discard();
    const std::uint64_t ticket = generation_.advance();
    setBusy(true);
    saving_ = false;
    setError(std::nullopt);
    setStatus(QStringLiteral("Preparing preview…"));
    task_ = generateTask(CancellationToken(), ticket);
}

GuiTask PluginExportModel::generateTask(CancellationToken token, std::uint64_t ticket) {
    std::optional<PluginExportPreview> made;
    std::exception_ptr failure;
    try {
        made = co_await on(this, manager_->prepareExport(plugin_, exporter_, table_, database_, token));
    } catch (...) {
        // Held rather than reported here, so that the staleness check below covers failures as
        // well as results.
        failure = std::current_exception();
    }
    // A stale task must leave busy, status and error alone, since they may already describe a
    // newer operation.
    if (!generation_.isCurrent(ticket) || token.isCancelled()) {
        // Too late: the manager must not keep it.
        if (made)
            co_await whenDone(this, manager_->discardExport(made->id));
        co_return;
    }
    if (failure) {
        if (!isSilentFailure(failure))
            setError(failureSentence(failure));
        setStatus(QStringLiteral("No file saved."));
        setBusy(false);
        co_return;
    }
    // This and the row count are read now because `made` is moved into `preview_` below.
    const bool truncated = made->data.truncated;
    const qsizetype rows = made->data.rows.size();
    // Set before the preview, so that slots run by previewChanged already see the matching format.
    setNativeFormat(made->nativeFormat);
    setPreview(std::move(made));
    if (nativeFormat_)
        setStatus(QStringLiteral("Up to 20 rows previewed. Save exports the whole table as it exists at save time."));
    else
        setStatus(QString::number(rows) + QStringLiteral(" rows previewed") +
                  (truncated ? QStringLiteral(" · More rows exist; only this subset will be saved.") : QStringLiteral(".")));
    setBusy(false);
}

void PluginExportModel::save(const QString& destination, PluginExportReplace replace) {
    if (busy_ || !preview_)
        return;
    const std::uint64_t ticket = generation_.advance();
    setBusy(true);
    saving_ = true;
    setError(std::nullopt);
    setStatus(QStringLiteral("Saving…"));
    // The id and the format flag are copied into the task because `cancel()` can clear `preview_`
    // while the save is still waiting.
    task_ = saveTask(CancellationToken(), ticket, preview_->id, destination, std::move(replace),
                     preview_->nativeFormat.has_value());
}

GuiTask PluginExportModel::saveTask(CancellationToken token, std::uint64_t ticket, QUuid preview, QString destination,
                                    PluginExportReplace replace, bool native) {
    const CoalescedProgress progress(this, [this, ticket](std::int64_t rows) {
        // The ticket stays current after a save ends normally, so the busy test is what stops a
        // late row count from overwriting the final status.
        if (generation_.isCurrent(ticket) && busy_)
            setStatus(QStringLiteral("Exporting ") + QString::number(rows) + QStringLiteral(" rows…"));
    });
    std::optional<std::int64_t> written;
    std::exception_ptr failure;
    try {
        written = co_await on(
            this, manager_->saveExport(preview, destination, true, replace, progress.reporter(), token));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!generation_.isCurrent(ticket))
        co_return;
    // The manager consumed the pending export whatever the outcome.
    if (written) {
        setStatus(QStringLiteral("Saved ") + QString::number(*written) +
                  (native ? QStringLiteral(" rows.") : QStringLiteral(" previewed rows.")));
    } else {
        if (!isSilentFailure(failure))
            setError(failureSentence(failure));
        setStatus(QStringLiteral("Export not saved. Generate a new preview to retry."));
    }
    // Cleared without `discard()`, as the manager no longer holds this export.
    setPreview(std::nullopt);
    setBusy(false);
    saving_ = false;
}

void PluginExportModel::cancel() {
    // Makes the running task stale before it is cancelled, so that nothing it ends with is
    // published over the state set here.
    generation_.advance();
    // Kept, cancelled, until it ends: the window waits for it before it lets go of the file.
    task_.cancel();
    discard();
    setBusy(false);
    // Depends on `saving_` as it was when the stop came, so the flag is reset only afterwards.
    setStatus(saving_ ? QStringLiteral("Stopped. A file already saved remains at the chosen destination.")
                      : QStringLiteral("Cancelled; no file saved."));
    saving_ = false;
}

void PluginExportModel::close() {
    // Comes first because it also sets a status, which the last line here wipes.
    cancel();
    database_.reset();
    setTable(QString());
    plugin_.clear();
    exporter_.clear();
    setNativeFormat(std::nullopt);
    setError(std::nullopt);
    setStatus(QString());
}

// Table `a/b` with extension `csv` gives `a_b.csv` for a native format and `a_b-first-20.csv`
// otherwise.
QString PluginExportModel::defaultFileName() const {
    // Whole characters as the user reads them, never half of one.
    const QString table = withoutDirectionControls(table_);
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, table);
    qsizetype end = 0;
    for (int count = 0; count < 80; ++count) {
        const qsizetype next = characters.toNextBoundary();
        // A name shorter than 80 characters runs out of boundaries here and is kept whole; an
        // empty one leaves `end` at 0.
        if (next < 0)
            break;
        end = next;
    }
    QString name = table.left(end);
    name.replace(u'/', u'_');
    const QString extension = preview_ ? preview_->fileExtension : QString();
    return name + (nativeFormat_ ? QStringLiteral(".") : QStringLiteral("-first-20.")) + extension;
}

} // namespace orvik
