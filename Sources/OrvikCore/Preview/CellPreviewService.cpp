#include "OrvikCore/Preview/CellPreviewService.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <QStringDecoder>

namespace orvik {

CellPreview CellPreviewService::render(const QString& type, std::int64_t totalBytes, const QByteArray& bytes) {
    CellPreview preview;
    preview.storageType = type;
    preview.totalBytes = totalBytes;
    preview.bytes = bytes.left(byteLimit);
    if (type == u"null") {
        preview.text = QStringLiteral("NULL");
    } else {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(preview.bytes);
        if (!decoder.hasError())
            preview.text = std::move(text);
    }
    return preview;
}

QFuture<CellPreview> CellPreviewService::previewBytes(const QString& type, std::int64_t totalBytes,
                                                      const QByteArray& bytes) {
    return executor_.run([type, totalBytes, bytes] {
        if ((type != u"text" && type != u"blob") || bytes.size() > byteLimit || totalBytes < bytes.size())
            throw DatabaseError(QStringLiteral("Invalid preview bytes."), 1);
        return render(type, totalBytes, bytes);
    });
}

QFuture<CellPreview> CellPreviewService::cached(const SQLiteValue& value) {
    return executor_.run([value] {
        switch (value.kind()) {
        case SQLiteValue::Kind::Null:
            return render(QStringLiteral("null"), 0, {});
        case SQLiteValue::Kind::Integer:
        case SQLiteValue::Kind::Real: {
            const QByteArray text = value.display().toUtf8();
            return render(value.kind() == SQLiteValue::Kind::Integer ? QStringLiteral("integer") : QStringLiteral("real"),
                          text.size(), text);
        }
        case SQLiteValue::Kind::Text:
            return render(QStringLiteral("text"), value.bytes().size(), value.bytes());
        case SQLiteValue::Kind::Blob:
            return render(QStringLiteral("blob"), value.bytes().size(), value.bytes());
        case SQLiteValue::Kind::LargeText:
        case SQLiteValue::Kind::LargeBlob:
            break;
        }
        throw DatabaseError(QStringLiteral("The complete value must be fetched by row identity."), 1);
    });
}

bool CellPreviewService::jsonDepthIsSafe(const QByteArray&) {
    return false;
}

QFuture<void> CellPreviewService::save(const CellPreview&, const QString&, const QString&, CancellationToken token) {
    return executor_.run([](const CancellationToken&) {}, std::move(token));
}

QFuture<CellPreview> CellPreviewService::fetch(const QString&, const TableSchema&, const DatabaseRow&, const QString&,
                                               CancellationToken token) {
    return executor_.run([](const CancellationToken&) -> CellPreview {
        throw DatabaseError(QStringLiteral("The selected column is no longer available."), 1);
    },
                         std::move(token));
}

} // namespace orvik
