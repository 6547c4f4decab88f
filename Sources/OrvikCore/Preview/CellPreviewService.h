#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Preview/CellPreview.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace orvik {

// Produces cell previews, one call at a time on its own executor. Never writes to a database.
class CellPreviewService {
public:
    static constexpr std::int64_t byteLimit = 1024 * 1024;

    CellPreviewService() = default;
    CellPreviewService(const CellPreviewService&) = delete;
    CellPreviewService& operator=(const CellPreviewService&) = delete;

    // Interrupts the statement of a running fetch.
    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

    // Writes the preview's captured bytes to a new file (never over an existing one, never into
    // `source` or its companions).
    QFuture<void> save(const CellPreview& preview, const QString& destination, const QString& source,
                       CancellationToken token = {});
    // Reads one cell again by its row identity on a private read-only connection, bounded in
    // value size, time and row count.
    QFuture<CellPreview> fetch(const QString& database, const TableSchema& schema, const DatabaseRow& row,
                               const QString& column, CancellationToken token = {});
    // The preview of a loaded value; deferred values are refused.
    QFuture<CellPreview> cached(const SQLiteValue& value);
    // The preview of a captured prefix of a value of storage type "text" or "blob".
    QFuture<CellPreview> previewBytes(const QString& type, std::int64_t totalBytes, const QByteArray& bytes);

    // Every representation of the raw material at once. Throws Cancelled when the calling task is
    // cancelled, nothing else.
    static CellPreview render(const QString& type, std::int64_t totalBytes, const QByteArray& bytes);
    // Nesting of at most 64 levels and balanced brackets and strings: guards the JSON reader.
    static bool jsonDepthIsSafe(const QByteArray& bytes);

    // Tests shorten these.
    void setDeadlineForTesting(int milliseconds) { deadlineMilliseconds_ = milliseconds; }
    void setWriteChunkForTesting(qsizetype bytes) { writeChunk_ = bytes; }
    // Called on the service's executor after each write of a save.
    void setAfterWriteForTesting(std::function<void()> hook) { afterWriteForTesting_ = std::move(hook); }

private:
    // The preview of a value loaded in full; refuses deferred values.
    static CellPreview cachedPreview(const SQLiteValue& value);

    int deadlineMilliseconds_ = 3000;
    qsizetype writeChunk_ = 1024 * 1024;
    std::function<void()> afterWriteForTesting_;
    std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
    SerialExecutor executor_{QStringLiteral("orvik-preview")}; // last: stops first
};

} // namespace orvik
