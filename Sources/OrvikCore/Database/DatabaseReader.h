#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/StructureDetails.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

// The read side of the table browser: an actor holding one read-only connection to the open
// file. Calls run one at a time on its own executor and answer through futures. `cancellation()`
// interrupts the statement running at that moment, from any thread.
class DatabaseReader {
public:
    static constexpr int pageRowLimit = 500;
    static constexpr std::int64_t pageMemoryLimit = 4 * 1024 * 1024;
    static constexpr int selectionRowLimit = 10000;
    static constexpr std::int64_t selectionMemoryLimit = 32 * 1024 * 1024;
    static constexpr int summaryNameLimit = 100;

    DatabaseReader();
    ~DatabaseReader();
    DatabaseReader(const DatabaseReader&) = delete;
    DatabaseReader& operator=(const DatabaseReader&) = delete;

    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

    // Opens `path` read-only (replacing any connection) and lists its objects.
    QFuture<QList<DatabaseObject>> open(const QString& path, CancellationToken token = {});
    QFuture<void> close();
    QFuture<QList<DatabaseObject>> objects();
    QFuture<TableSchema> schema(const DatabaseObject& object);
    QFuture<RowPage> page(const TableSchema& schema, const BrowseRequest& request,
                          const std::optional<PageToken>& token, CancellationToken cancel = {});
    QFuture<std::int64_t> count(const TableSchema& schema, const BrowseRequest& request);
    QFuture<std::optional<DatabaseRow>> row(const TableSchema& schema, const QList<SQLiteValue>& identity);
    // The rows at grid positions (from 0) of the browse result, in ascending position order.
    QFuture<QList<DatabaseRow>> selectedRows(const TableSchema& schema, const BrowseRequest& request,
                                             const QSet<std::int64_t>& indices, CancellationToken token = {});
    QFuture<StructureDetails> structure(const TableSchema& schema);
    // The plain-text summary of a database file; uses none of the reader's state. It writes
    // nothing, so a write-ahead log that only a written index would let it read is left out, and a
    // last line says so when a page that log commits differs from the file's.
    QFuture<QString> preview(const QString& path);

    // The summary itself, computed on the calling thread.
    static QString summary(const QString& path);
    // A time as the summary writes it: the current locale's numeric date and time to the minute;
    // in the C (POSIX) locale, which names no format of its own, "yyyy-MM-dd HH:mm".
    static QString summaryTime(const QDateTime& time);

private:
    std::shared_ptr<SQLiteConnection> db() const;
    QList<DatabaseObject> readObjects();
    TableSchema readSchema(const DatabaseObject& object);
    RowPage fetchPage(const TableSchema& schema, const BrowseRequest& request, const std::optional<PageToken>& token,
                      const CancellationToken& cancel);

    std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
    std::shared_ptr<SQLiteConnection> connection_;
    QHash<QString, TableSchema> schemas_;
    SerialExecutor executor_{QStringLiteral("orvik-reader")}; // last: stops first
};

} // namespace orvik
