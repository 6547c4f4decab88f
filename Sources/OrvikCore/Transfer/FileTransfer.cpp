/*
 * Runs each export, preview and import as a job on the worker's serial executor and hands the
 * caller a future. Arguments arrive by value and move into the job's closure, so a job owns its
 * inputs once the caller has returned. The closures also hold `this`, so the object must outlive
 * its queued jobs.
 */
#include "OrvikCore/Transfer/FileTransfer.h"

namespace orvik {

FileTransfer::FileTransfer(std::shared_ptr<SnapshotService> snapshots) : snapshots_(std::move(snapshots)) {}

FileTransfer::~FileTransfer() = default;

QFuture<std::int64_t> FileTransfer::exportRows(QString database, TableSchema schema, BrowseRequest request,
                                               std::optional<QList<DatabaseRow>> selected,
                                               std::optional<QSet<int>> selectedIndices, ExportFormat format,
                                               QString destination, Progress progress, CancellationToken token) {
    // The token goes to the executor and not to the body, which polls the running task's
    // cancellation through CancellationToken::checkCurrent().
    return executor_.run(
        [this, database = std::move(database), schema = std::move(schema), request = std::move(request),
         selected = std::move(selected), selectedIndices = std::move(selectedIndices), format,
         destination = std::move(destination), progress = std::move(progress)] {
            return exportNow(database, schema, request, selected, selectedIndices, format, destination, progress);
        },
        std::move(token));
}

QFuture<QList<QStringList>> FileTransfer::preview(QString source, CSVOptions options, CancellationToken token) {
    return executor_.run([this, source = std::move(source), options] { return previewNow(source, options); },
                         std::move(token));
}

QFuture<CSVImportResult> FileTransfer::importCSV(QString source, QString database, QString table,
                                                 std::optional<TableSchema> schema, CSVOptions options,
                                                 Progress progress, CancellationToken token) {
    return executor_.run(
        [this, source = std::move(source), database = std::move(database), table = std::move(table),
         schema = std::move(schema), options, progress = std::move(progress)] {
            return importNow(source, database, table, schema, options, progress);
        },
        std::move(token));
}

// Assigned without a lock, while an export reads the hook on the thread that runs it, so set it
// only when no export is queued or running.
void FileTransfer::setBeforeWriteForTesting(std::function<void(int)> hook) {
    beforeWrite_ = std::move(hook);
}

QString fileExtension(ExportFormat format) {
    switch (format) {
    case ExportFormat::csv:
        return QStringLiteral("csv");
    case ExportFormat::json:
        return QStringLiteral("json");
    case ExportFormat::sql:
        return QStringLiteral("sql");
    }
    // Reached only by a value outside the enumerators, which then gets an empty extension.
    return {};
}

} // namespace orvik
