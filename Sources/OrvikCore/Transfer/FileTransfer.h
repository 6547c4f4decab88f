#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Snapshots/Snapshot.h"
#include "OrvikCore/Database/CSVStream.h"
#include "OrvikCore/Transfer/ExportFormat.h"

#include <QFuture>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class SnapshotService;

// What a finished CSV import did.
struct CSVImportResult {
    std::int64_t rows = 0;
    // The recovery copy taken before rows went into a table whose REPLACE conflict clause or
    // triggers can change rows already there.
    std::optional<Snapshot> recoverySnapshot;
};

// The worker of a window's exports and imports: one at a time on its own executor. Its
// cancellation handle interrupts the running statement from any thread; every connection it
// opens registers there. Progress callbacks run on the worker's executor.
class FileTransfer {
public:
    using Progress = std::function<void(std::int64_t)>;

    // Rows between progress reports and between savepoint renewals of an import.
    static constexpr std::int64_t progressInterval = 500;
    // The most records a preview reads.
    static constexpr int previewRecords = 6;
    // Reader limits of import and preview: SQLite's column limit and 64 MiB per record.
    static constexpr qsizetype importColumnLimit = 2000;
    static constexpr qsizetype importRecordBytes = 64 * 1024 * 1024;

    // `snapshots` takes the recovery copies of risky imports.
    explicit FileTransfer(std::shared_ptr<SnapshotService> snapshots);
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

    // Writes the rows of `schema`'s table or view to `destination` through a staging file beside
    // it: with `selectedIndices` the rows at those positions of `request`'s result, else with
    // `selected` the rows of those identities, else the whole result of `request`. Returns the
    // number of rows written.
    QFuture<std::int64_t> exportRows(QString database, TableSchema schema, BrowseRequest request,
                                     std::optional<QList<DatabaseRow>> selected,
                                     std::optional<QSet<int>> selectedIndices, ExportFormat format,
                                     QString destination, Progress progress, CancellationToken token = {});

    // The first records of a CSV file as `options` reads them (the header included).
    QFuture<QList<QStringList>> preview(QString source, CSVOptions options, CancellationToken token = {});

    // Inserts every data record of `source` into `table` of `database` in one transaction:
    // into the existing table `schema`, or into a new table with inferred column types when
    // `schema` is none.
    QFuture<CSVImportResult> importCSV(QString source, QString database, QString table,
                                       std::optional<TableSchema> schema, CSVOptions options, Progress progress,
                                       CancellationToken token = {});

    // Synchronous bodies, run on the caller's thread (the futures above run them on the worker's
    // executor); tests and tools call them directly.
    std::int64_t exportNow(const QString& database, const TableSchema& schema, const BrowseRequest& request,
                           const std::optional<QList<DatabaseRow>>& selected,
                           const std::optional<QSet<int>>& selectedIndices, ExportFormat format,
                           const QString& destination, const Progress& progress);
    QList<QStringList> previewNow(const QString& source, const CSVOptions& options);
    CSVImportResult importNow(const QString& source, const QString& database, const QString& table,
                              const std::optional<TableSchema>& schema, const CSVOptions& options,
                              const Progress& progress);

    // Tests: called with the staging file's descriptor before each write of an export; a throw
    // fails the write there.
    void setBeforeWriteForTesting(std::function<void(int)> hook);

private:
    std::shared_ptr<SnapshotService> snapshots_;
    const std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
    std::function<void(int)> beforeWrite_;
    // Last: its thread stops (waiting for the running job) before the rest goes.
    SerialExecutor executor_{QStringLiteral("File transfer")};
};

// The file name extension of a format: "csv", "json", "sql".
QString fileExtension(ExportFormat format);

} // namespace orvik
