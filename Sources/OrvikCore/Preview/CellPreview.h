#pragma once

#include "OrvikCore/Preview/PreviewTreeNode.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace orvik {

// Every representation of one cell value that the cell inspector shows.
struct CellPreview {
    QString storageType;         // "null", "integer", "real", "text" or "blob"
    std::int64_t totalBytes = 0; // length of the whole value as a BLOB (numbers: of their text form)
    QByteArray bytes;            // the whole value or its first 1 MiB
    std::optional<QString> text; // "NULL" for null; else `bytes` as UTF-8 when valid
    std::optional<QString> prettyJSON;
    std::optional<QString> jsonTree;       // the JSON outline, one line per node
    std::optional<QByteArray> thumbnailPNG; // of an image value
    QString hex;                            // dump of the first 4,096 captured bytes
    std::optional<QList<PreviewTreeNode>> treeNodes; // the JSON value as a tree
    std::optional<QString> interpretation;  // readings as number, time or identifier
    std::optional<QString> structuredFormat; // "Property List" or "XML Outline"
    std::optional<QString> structuredText;
    std::optional<QByteArray> pdfThumbnailPNG; // first page of a PDF value
    std::optional<QString> pdfSummary;

    // Fewer bytes were captured than the value holds.
    bool truncated() const noexcept { return bytes.size() < totalBytes; }

    friend bool operator==(const CellPreview&, const CellPreview&) = default;
};

} // namespace orvik
