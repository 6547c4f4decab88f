/*
 * Turns the first page of a PDF value into a PNG with a caption. No answer means that the bytes
 * are not a PDF or could not be read or drawn; an answer without an image carries a sentence
 * saying why there is no picture. The cheap checks on prefix and byte count come first, then
 * loading, page count and page size, so the picture is allocated only once its size is bounded.
 */
#include "OrvikCore/Preview/StructuredCellPreview.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPdfDocument>
#include <QSizeF>

#include <algorithm>
#include <cmath>

namespace orvik::StructuredCellPreview {

namespace {

constexpr qsizetype maximumPdfBytes = 262'144;
constexpr double maximumPageSide = 16'384;
constexpr double maximumImageSide = 1'024;

QString encryptedSentence() {
    return QStringLiteral("Encrypted PDF. Preview unavailable; original bytes remain available.");
}

std::optional<QByteArray> png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly))
        return std::nullopt;
    QImageWriter writer(&buffer, QByteArrayLiteral("png"));
    if (!writer.write(image))
        return std::nullopt;
    buffer.close();
    return bytes;
}

} // namespace

std::optional<Pdf> pdf(const QByteArray& bytes) {
    if (!bytes.startsWith("%PDF-"))
        return std::nullopt;
    // Tested after the prefix, so a large value that is no PDF gets no answer instead of this
    // message. Exactly 262,144 bytes still pass.
    if (bytes.size() > maximumPdfBytes)
        return Pdf{std::nullopt, QStringLiteral("PDF preview is limited to complete values up to 256 KiB. Save "
                                                "Bytes preserves the original document.")};

    // The renderer reads the document lazily, so the buffer outlives it. A random-access device
    // whose data is all there loads at once, without an event loop.
    QByteArray data = bytes;
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QPdfDocument document;
    document.load(&buffer);
    if (document.status() != QPdfDocument::Status::Ready) {
        switch (document.error()) {
        case QPdfDocument::Error::IncorrectPassword:
        case QPdfDocument::Error::UnsupportedSecurityScheme:
            return Pdf{std::nullopt, encryptedSentence()};
        default:
            return std::nullopt;
        }
    }
    const int pages = document.pageCount();
    if (pages < 1)
        return std::nullopt;

    // The renderer answers the empty size QSizeF() (-1 by -1) when the first page cannot be read.
    const QSizeF page = document.pagePointSize(0);
    if (page.width() == -1.0 && page.height() == -1.0)
        return std::nullopt;
    const double width = page.width();
    const double height = page.height();
    // NaN compares false with every bound, so finiteness needs a test of its own.
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0 ||
        width > maximumPageSide || height > maximumPageSide)
        return Pdf{std::nullopt, QStringLiteral("PDF page dimensions exceed preview limits.")};

    // The scale only shrinks: 2048 by 4096 points gives 1024 / 4096 = 0.25, so 512 by 1024 pixels,
    // while 612 by 792 keeps its size.
    const double scale = std::min(1.0, maximumImageSide / std::max(width, height));
    // A very thin page would truncate to no pixels: 16384 by 10 scales by 0.0625 to 1024 by 0.625,
    // which is raised to 1.
    const QSize size(std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale)));
    const QImage drawn = document.render(0, size);
    if (drawn.isNull())
        return std::nullopt;

    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        return std::nullopt;
    // White serves as the paper wherever the drawn page is transparent.
    image.fill(Qt::white);
    {
        // The block ends the painter before the image is encoded.
        QPainter painter(&image);
        painter.drawImage(QRect(QPoint(0, 0), size), drawn);
    }
    std::optional<QByteArray> encoded = png(image);
    if (!encoded)
        return std::nullopt;
    return Pdf{std::move(encoded),
               QStringLiteral("PDF \u00b7 First page of %1. Static preview; links and scripts are not executed.")
                   .arg(pages)};
}

} // namespace orvik::StructuredCellPreview
