/*
 * Runs the exports and imports of a window and publishes their busy state and status text. A
 * public call checks its conditions, sets busy, then starts a coroutine that awaits the worker and
 * reports the outcome; busy_ keeps a second export or import from starting meanwhile. The window
 * can vanish during an await or the save panel, so it is looked up again through window()
 * afterwards and not kept. An import additionally holds a write ticket from the window's gate
 * until it ends, while progress reports are queued from the worker to the GUI thread.
 */
#include "Orvik/Transfer/TransferModel.h"

#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace orvik {

TransferModel::TransferModel(std::shared_ptr<SnapshotService> snapshots, QObject* parent)
    : WindowFeature(parent), worker_(std::move(snapshots)) {}

// Cancels both the coroutine and the worker's own cancellation, so that neither is left to carry
// on for a model that is gone.
TransferModel::~TransferModel() {
    task.cancel();
    worker_.cancellation()->cancel();
}

void TransferModel::setBusy(bool value) {
    // Signals are emitted for real changes only, so listeners are not woken by a repeated value.
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void TransferModel::setStatus(const QString& value) {
    if (status_ == value)
        return;
    status_ = value;
    Q_EMIT statusChanged();
}

TransferWorkspace* TransferModel::window() const {
    // Gives null if there is no workspace object or it does not implement TransferWorkspace, so
    // callers must test the result.
    return dynamic_cast<TransferWorkspace*>(workspace.data());
}

FileTransfer::Progress TransferModel::progress(const QString& prefix) {
    // The returned callback holds a QPointer and a copy of the prefix, never `this`. With the
    // prefix "Exported " and 1200 rows, the status becomes "Exported 1200 rows…".
    QPointer<TransferModel> weak(this);
    return [weak, prefix](std::int64_t rows) {
        // Runs on the worker's thread: the model is touched only on the GUI thread, and only
        // while it still exists there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, prefix, rows] {
                if (weak)
                    weak->setStatus(prefix + QString::number(rows) + QStringLiteral(" rows\u2026"));
            },
            Qt::QueuedConnection);
    };
}

// MARK: Export

void TransferModel::exportObject(const DatabaseObject& object, ExportFormat format) {
    exportObjectTask(CancellationToken(), object, format);
}

GuiTask TransferModel::exportObjectTask(CancellationToken, DatabaseObject object, ExportFormat format) {
    TransferWorkspace* host = window();
    if (!host)
        co_return;
    TableSchema schema;
    try {
        // A failed read ends the export before any destination is asked for. The catch block looks
        // the window up again, since `host` may be stale after the await.
        schema = co_await on(this, host->database().reader().schema(object));
    } catch (...) {
        if (TransferWorkspace* failed = window())
            failed->show(std::current_exception());
        co_return;
    }
    // The whole object, not the window's filtered result; exporting asks where to.
    exportRows(format, true, std::nullopt, schema);
}

void TransferModel::exportRows(ExportFormat format, bool all, std::optional<QSet<int>> selectedIndices,
                               std::optional<TableSchema> schema) {
    TransferWorkspace* host = window();
    if (!host || !host->url())
        return;
    // Callers may pass a schema, as exportObjectTask does; otherwise the window's current table is
    // exported.
    if (!schema)
        schema = host->schema();
    if (!schema || busy_ || !chooseDestination)
        return;
    // Copied so that it can be compared with the window's file after the save panel returns.
    const QString database = *host->url();
    const std::optional<QString> destination =
        chooseDestination(withoutDirectionControls(schema->object.name) + QLatin1Char('.') + fileExtension(format));
    // No answer or an empty path means nothing is exported, and busy has not been set yet.
    if (!destination || destination->isEmpty())
        return;
    // The save panel ran an event loop: the window may have closed, opened another file or
    // started another transfer meanwhile.
    host = window();
    if (!host || host->url() != database || busy_)
        return;
    // `all` uses a default request and so ignores the window's filter; otherwise the window's
    // current request is exported. Any selected indices are passed on in both cases.
    const BrowseRequest request = all ? BrowseRequest() : host->request();
    // Busy and status are set before the task is created. Set afterwards, they could overwrite the
    // final state of a task that had already finished.
    setBusy(true);
    setStatus(QStringLiteral("Exporting\u2026"));
    task = exportTask(CancellationToken(), database, *schema, request, std::move(selectedIndices), format,
                      *destination);
}

// Every argument is a value owned by the coroutine, so the export does not depend on what the
// window shows while it runs.
GuiTask TransferModel::exportTask(CancellationToken token, QString database, TableSchema schema,
                                  BrowseRequest request, std::optional<QSet<int>> selectedIndices,
                                  ExportFormat format, QString destination) {
    try {
        const std::int64_t rows =
            co_await on(this, worker_.exportRows(std::move(database), std::move(schema), std::move(request),
                                                 std::nullopt, std::move(selectedIndices), format,
                                                 std::move(destination), progress(QStringLiteral("Exported ")),
                                                 token));
        setStatus(QStringLiteral("Exported %1 rows").arg(rows));
    } catch (...) {
        if (TransferWorkspace* host = window())
            host->show(std::current_exception());
        setStatus(QStringLiteral("Export stopped."));
    }
    // Reached after success and failure alike; without it, later transfers would be refused.
    setBusy(false);
}

// MARK: Import

void TransferModel::showImport() {
    TransferWorkspace* host = window();
    // Only asks whether writing is refused. The ticket itself is taken in importCSV, so an open
    // sheet does not mark the window as writing.
    if (!host || host->gate().refusal())
        return;
    setShown(true);
}

void TransferModel::importCSV(const QString& source, const QString& table, bool create, const CSVOptions& options) {
    TransferWorkspace* host = window();
    if (!host || busy_)
        return;
    // The gate refuses locked windows, snapshot tabs, files that must be reopened and a second
    // write; the ticket marks the window as writing until the import ends.
    WriteTicket ticket = host->gate().take();
    if (!ticket || !host->url())
        return;
    // A table still to be created has no schema, so the worker receives none; the window's schema
    // describes the existing destination.
    const std::optional<TableSchema> schema = create ? std::nullopt : host->schema();
    setBusy(true);
    setStatus(QStringLiteral("Importing\u2026"));
    // The ticket moves into the coroutine, which holds it across every await and releases it on
    // both ways out.
    task = importTask(CancellationToken(), std::move(ticket), source, *host->url(), table, schema, options);
}

GuiTask TransferModel::importTask(CancellationToken token, WriteTicket ticket, QString source, QString database,
                                  QString table, std::optional<TableSchema> schema, CSVOptions options) {
    CSVImportResult result;
    // Marked before the import begins and acknowledged only after it succeeds; a failed import
    // leaves through the catch block without acknowledging it.
    OpenDatabase::OwnWrite own = window() ? window()->database().markOwnWrite() : OpenDatabase::OwnWrite();
    try {
        // The window's own query must not hold the file while the import writes.
        if (TransferWorkspace* host = window())
            co_await whenDone(this, host->endOwnQuery());
        // `table` is copied while the other strings are moved, because announceImport still needs
        // the name afterwards.
        result = co_await on(this, worker_.importCSV(std::move(source), std::move(database), table, std::move(schema),
                                                     options, progress(QStringLiteral("Imported ")), token));
    } catch (...) {
        if (TransferWorkspace* host = window())
            host->show(std::current_exception());
        setStatus(QStringLiteral("Import stopped; no changes committed."));
        // This path ends here, so it must clear busy and release the ticket itself; the lines
        // after the catch block run only on success.
        setBusy(false);
        ticket.release();
        co_return;
    }
    setStatus(result.recoverySnapshot
                  ? QStringLiteral("Imported %1 rows. Recovery copy is available in Snapshots.").arg(result.rows)
                  : QStringLiteral("Imported %1 rows").arg(result.rows));
    // If the window has gone, the import still stands and only these notifications are skipped.
    // The write is acknowledged before refresh makes the window read again.
    if (TransferWorkspace* host = window()) {
        host->database().acknowledgeOwnWrite(std::move(own));
        host->announceImport(table);
        host->refresh();
    }
    setBusy(false);
    ticket.release();
}

// MARK: Stopping

void TransferModel::cancel() {
    // Stops the same two things as the destructor, but the model stays alive.
    task.cancel();
    worker_.cancellation()->cancel();
}

void TransferModel::close() { cancel(); }

} // namespace orvik
