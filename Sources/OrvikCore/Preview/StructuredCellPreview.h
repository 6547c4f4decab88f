#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace orvik {

// Bounded readable forms of documents held in a cell: property lists (binary or XML), other XML,
// and the first page of a PDF. The bytes are untrusted: every size is tested before any parser
// runs. Nothing here throws; unsuitable input gives no result.
namespace StructuredCellPreview {

struct Text {
    QString format; // "Property List" or "XML Outline"
    QString text;
    friend bool operator==(const Text&, const Text&) = default;
};

struct Pdf {
    std::optional<QByteArray> image; // PNG of the first page; absent with a refusal summary
    QString summary;
    friend bool operator==(const Pdf&, const Pdf&) = default;
};

// At most 64 KiB of input. Stops (no result) when the calling task is cancelled.
std::optional<Text> text(const QByteArray& bytes);
// At most 256 KiB are rendered; larger, encrypted or oversized documents give a summary only.
std::optional<Pdf> pdf(const QByteArray& bytes);

// Exposed for tests and fuzzing.
// The structural check a binary property list must pass before it is read.
bool safeBinaryPlist(const QByteArray& bytes);
// A property list (binary or XML) in canonical XML form, at most 256 KiB.
std::optional<QString> plistXml(const QByteArray& bytes);
// The indented outline of an XML document, or nothing when it breaks a limit or is not well formed.
std::optional<QString> xmlOutline(const QByteArray& utf8, QString* root = nullptr);

} // namespace StructuredCellPreview

} // namespace orvik
