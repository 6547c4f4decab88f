#pragma once

#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

// Every representation of one cell value that the cell inspector shows. For now it carries the
// captured bytes and their text; the richer renderings join it with the inspector.
struct CellPreview {
    QString storageType;     // "null", "integer", "real", "text" or "blob"
    std::int64_t totalBytes = 0; // length of the whole value (numbers: of their text form)
    QByteArray bytes;        // the whole value or its first `byteLimit` bytes
    std::optional<QString> text; // "NULL" for null; else `bytes` as UTF-8 when valid

    // Fewer bytes were captured than the value holds.
    bool truncated() const noexcept { return bytes.size() < totalBytes; }

    friend bool operator==(const CellPreview&, const CellPreview&) = default;
};

// Renders cell previews, one call at a time on its own executor.
class CellPreviewService {
public:
    static constexpr std::int64_t byteLimit = 1024 * 1024;

    CellPreviewService() = default;
    CellPreviewService(const CellPreviewService&) = delete;
    CellPreviewService& operator=(const CellPreviewService&) = delete;

    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

    // The preview of a captured prefix of a value of storage type "text" or "blob".
    QFuture<CellPreview> previewBytes(const QString& type, std::int64_t totalBytes, const QByteArray& bytes);
    // The preview of a loaded value; deferred values are refused.
    QFuture<CellPreview> cached(const SQLiteValue& value);

    static CellPreview render(const QString& type, std::int64_t totalBytes, const QByteArray& bytes);

private:
    std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
    SerialExecutor executor_{QStringLiteral("orvik-preview")}; // last: stops first
};

} // namespace orvik
