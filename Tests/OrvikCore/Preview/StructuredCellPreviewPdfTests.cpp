/*
 * Builds small PDF documents in memory and checks what StructuredCellPreview::pdf makes of them.
 * There are three outcomes: nullopt for bytes that are no readable PDF, a sentence without an
 * image for a PDF that is refused, and a summary with a PNG of the first page. makePdf turns a
 * PdfSpec into bytes, and decode turns the PNG back into an image whose size and pixels can be
 * compared. The last test repeats a rendering on a worker thread.
 */
#include "OrvikCore/Preview/StructuredCellPreview.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QImage>
#include <QList>

#include <gtest/gtest.h>

#include <optional>

using namespace orvik;

// QPdfDocument of Qt 6.4 never frees the loader of a document that failed to open (close() does
// nothing without a document), a few hundred bytes per refused file. The leak checker is told to
// ignore what that library keeps; everything of ours is still checked.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer looks this hook up by its unmangled name, hence the C linkage. The pattern hides a
// leak when a frame of its allocation stack lies in the named library.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Pdf.so\n";
}

namespace {

const QString limitSentence =
    QStringLiteral("PDF preview is limited to complete values up to 256 KiB. Save Bytes preserves the original document.");
const QString encryptedSentence =
    QStringLiteral("Encrypted PDF. Preview unavailable; original bytes remain available.");
const QString dimensionSentence = QStringLiteral("PDF page dimensions exceed preview limits.");

QString summaryOf(int pages) {
    return QStringLiteral("PDF \u00b7 First page of %1. Static preview; links and scripts are not executed.").arg(pages);
}

// Sizes are in PDF points. The origin is the lower left corner, so the default content fills a red
// 10 by 10 square there.
struct PdfPage {
    double width = 612;
    double height = 792;
    QByteArray extra;                            // more entries of the page dictionary
    QByteArray content = "1 0 0 rg 0 0 10 10 re f"; // drawing operators of the page
};

struct PdfSpec {
    QList<PdfPage> pages{PdfPage{}};
    qsizetype padding = 0;  // bytes of a comment after the header
    bool encrypted = false; // a standard security handler whose passwords nobody knows
};

// A small, well-formed PDF: catalog, page tree, pages with content streams, cross-reference
// table and trailer, with correct byte offsets.
QByteArray makePdf(const PdfSpec& spec) {
    QByteArray out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    if (spec.padding > 0)
        out += '%' + QByteArray(spec.padding, 'x') + '\n';
    // Entry i holds the byte offset of object i + 1, so the size of the list is also the number of
    // the newest object.
    QList<qsizetype> offsets;
    // Numbers objects in the order of the calls, while references to them are computed ahead. The
    // order must stay catalog 1, page tree 2, then page and content in turn: page i is 3 + 2i and
    // its content 4 + 2i. Two pages give pages 3 and 5 with contents 4 and 6.
    const auto object = [&](const QByteArray& body) {
        offsets.append(out.size());
        out += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    const qsizetype pageCount = spec.pages.size();
    object("<< /Type /Catalog /Pages 2 0 R >>");
    QByteArray kids;
    for (qsizetype i = 0; i < pageCount; ++i)
        kids += QByteArray::number(3 + 2 * i) + " 0 R ";
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pageCount) + " >>");
    for (qsizetype i = 0; i < pageCount; ++i) {
        const PdfPage& page = spec.pages.at(i);
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(page.width) + ' ' +
               QByteArray::number(page.height) + "] " + page.extra + " /Contents " + QByteArray::number(4 + 2 * i) +
               " 0 R >>");
        // The length counts the content alone, without the line break before endstream.
        object("<< /Length " + QByteArray::number(page.content.size()) + " >>\nstream\n" + page.content +
               "\nendstream");
    }
    QByteArray trailerExtra;
    if (spec.encrypted) {
        object("<< /Filter /Standard /V 1 /R 2 /P -4 /O <" + QByteArray(64, '7') + "> /U <" + QByteArray(64, '3') +
               "> >>");
        // Has to follow the object call above, so that offsets.size() is the number of the
        // encryption dictionary.
        trailerExtra = " /Encrypt " + QByteArray::number(offsets.size()) + " 0 R /ID [<" + QByteArray(32, 'a') +
                       "> <" + QByteArray(32, 'a') + ">]";
    }
    const qsizetype xref = out.size();
    // The count includes the free entry 0, hence the + 1. Entries must be exactly 20 bytes, so
    // offsets are padded to ten digits: without padding the catalog starts at byte 15 and is
    // listed as 0000000015.
    out += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R" + trailerExtra +
           " >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

QByteArray onePage(double width, double height, QByteArray extra = {}) {
    PdfSpec spec;
    spec.pages = {PdfPage{width, height, std::move(extra), "1 0 0 rg 0 0 10 10 re f"}};
    return makePdf(spec);
}

// Gives a null image both when there is no PNG and when it cannot be decoded; its size is 0 x 0,
// so the size checks fail in either case.
QImage decode(const StructuredCellPreview::Pdf& result) {
    if (!result.image)
        return {};
    return QImage::fromData(*result.image, "PNG");
}

} // namespace

TEST(StructuredCellPreviewPdf, RefusesWhatIsNoPdf) {
    // The fourth input contains a complete document, but a space precedes its header: the header
    // has to be at the very first byte. The fifth has a good header with nothing readable behind
    // it.
    const QList<QByteArray> inputs{QByteArray(), QByteArray("%PDF"), QByteArray("hello, world"),
                                   QByteArray(" %PDF-1.4\n") + onePage(612, 792),
                                   QByteArray("%PDF-1.4\nthis is no document at all\n%%EOF\n"),
                                   makePdf(PdfSpec{{}, 0, false})}; // no pages
    for (const QByteArray& input : inputs)
        EXPECT_EQ(StructuredCellPreview::pdf(input), std::nullopt) << input.left(40).toStdString();
}

TEST(StructuredCellPreviewPdf, RendersTheFirstPageScaledAndNeverEnlarged) {
    struct Case {
        double width, height;
        int pixelsWide, pixelsHigh;
    };
    // The longer side is brought down to 1024 and the other follows: 1536 x 4096 is scaled by 1/4
    // to 384 x 1024. For 16384 x 2 the factor 1/16 would leave 0.125 pixels, which is raised to 1.
    const Case cases[] = {
        {2048, 1536, 1024, 768}, {612, 792, 612, 792}, {1024, 1024, 1024, 1024}, {1536, 4096, 384, 1024},
        {1, 1, 1, 1},            {16384, 2, 1024, 1},  // the short side never goes below one pixel
    };
    for (const Case& c : cases) {
        const auto result = StructuredCellPreview::pdf(onePage(c.width, c.height));
        ASSERT_TRUE(result.has_value()) << c.width << "x" << c.height;
        EXPECT_EQ(result->summary, summaryOf(1));
        const QImage image = decode(*result);
        ASSERT_FALSE(image.isNull()) << c.width << "x" << c.height;
        EXPECT_EQ(image.size(), QSize(c.pixelsWide, c.pixelsHigh)) << c.width << "x" << c.height;
    }
}

TEST(StructuredCellPreviewPdf, DrawsThePageOnOpaqueWhite) {
    // A red square over the lower left quarter of a 200 x 100 page; the rest is not painted.
    PdfSpec spec;
    spec.pages = {PdfPage{200, 100, {}, "1 0 0 rg 0 0 100 50 re f"}};
    const auto result = StructuredCellPreview::pdf(makePdf(spec));
    ASSERT_TRUE(result.has_value());
    const QImage image = decode(*result);
    ASSERT_EQ(image.size(), QSize(200, 100));
    EXPECT_EQ(image.pixel(150, 25), qRgb(255, 255, 255)); // upper right: white, not transparent
    EXPECT_EQ(qAlpha(image.pixel(150, 25)), 255);
    // Image rows run downward while PDF coordinates run upward, so row 75 of 100 lies about 25
    // points above the bottom edge, inside the 50-point-high square.
    EXPECT_EQ(image.pixel(50, 75), qRgb(255, 0, 0));      // lower left: the square
    EXPECT_EQ(image.pixel(150, 75), qRgb(255, 255, 255));
}

TEST(StructuredCellPreviewPdf, CountsEveryPageButDrawsTheFirst) {
    PdfSpec spec;
    // The later pages differ in size and are blank, so drawing the wrong one would show in both
    // checks below.
    spec.pages = {PdfPage{300, 200, {}, "0 0 1 rg 0 0 300 200 re f"}, PdfPage{50, 50, {}, ""},
                  PdfPage{50, 50, {}, ""}};
    const auto result = StructuredCellPreview::pdf(makePdf(spec));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->summary, summaryOf(3));
    const QImage image = decode(*result);
    EXPECT_EQ(image.size(), QSize(300, 200));
    EXPECT_EQ(image.pixel(150, 100), qRgb(0, 0, 255));
}

TEST(StructuredCellPreviewPdf, RefusesOversizedInputBeforeReadingIt) {
    PdfSpec spec;
    QByteArray largest = makePdf(spec);
    spec.padding = 1;
    // The first pass overshoots by a few bytes, as the comment adds a percent sign and a line
    // break and the startxref number gains digits. The next pass subtracts the excess. The bound
    // on the padding ends the loop if no exact fit is found, and the assertion then reports it.
    while (largest.size() != 262'144 && spec.padding < 262'144) { // offsets grow with the padding
        spec.padding += 262'144 - largest.size();
        largest = makePdf(spec);
    }
    ASSERT_EQ(largest.size(), 262'144);
    const auto kept = StructuredCellPreview::pdf(largest);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->image.has_value());

    // Still a well-formed document, so its size alone is the reason for the refusal.
    spec.padding = 300'000;
    const auto refused = StructuredCellPreview::pdf(makePdf(spec));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, (StructuredCellPreview::Pdf{std::nullopt, limitSentence}));
    // Only the header is needed to say so.
    const auto garbage = StructuredCellPreview::pdf(QByteArray("%PDF-") + QByteArray(262'140, '\0'));
    EXPECT_EQ(garbage, (StructuredCellPreview::Pdf{std::nullopt, limitSentence}));
}

TEST(StructuredCellPreviewPdf, RefusesPagesBeyondTheDimensionLimit) {
    // Either side can exceed the limit. 16384.5 shows that the size is compared before any
    // rounding down.
    const std::pair<double, double> sizes[] = {{20000, 100}, {100, 20000}, {16384.5, 10}};
    for (auto [width, height] : sizes) {
        const auto result = StructuredCellPreview::pdf(onePage(width, height));
        ASSERT_TRUE(result.has_value()) << width << "x" << height;
        EXPECT_EQ(*result, (StructuredCellPreview::Pdf{std::nullopt, dimensionSentence})) << width << "x" << height;
    }
    // The limit itself is allowed: 16384 is scaled by 1/16 to 1024.
    const auto largest = StructuredCellPreview::pdf(onePage(16384, 16384));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(decode(*largest).size(), QSize(1024, 1024));
}

TEST(StructuredCellPreviewPdf, RefusesEncryptedDocuments) {
    PdfSpec spec;
    spec.encrypted = true;
    // The document opens with a valid header and structure, so the result is a sentence of its own
    // and not the nullopt given for unreadable bytes.
    const auto result = StructuredCellPreview::pdf(makePdf(spec));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (StructuredCellPreview::Pdf{std::nullopt, encryptedSentence}));
}

TEST(StructuredCellPreviewPdf, PageSizeFollowsTheCropBox) {
    // The renderer sizes a page by its visible area: a crop box inside the media box wins.
    const auto result = StructuredCellPreview::pdf(onePage(600, 400, "/CropBox [0 0 300 200]"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(decode(*result).size(), QSize(300, 200));
}

TEST(StructuredCellPreviewPdf, RendersOnAWorkerThread) {
    SerialExecutor executor(QStringLiteral("pdf test"));
    const QByteArray document = onePage(2048, 1536);
    // The task captures its own copy of the document, so it does not depend on the local variable,
    // which is used again below for the comparison.
    QFuture<std::optional<StructuredCellPreview::Pdf>> future =
        executor.run([document] { return StructuredCellPreview::pdf(document); });
    const auto result = finishedResult(future);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(decode(*result).size(), QSize(1024, 768));
    EXPECT_EQ(result, StructuredCellPreview::pdf(document)); // the same PNG as on this thread
}
