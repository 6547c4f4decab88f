// Feeds arbitrary bytes to the structured text preview. A result is either a property list whose
// canonical XML reads back to itself within 256 KiB, or an outline of at most 64 KiB of lines.
// Nothing is shown for more than 64 KiB of input.

#include "FuzzSupport.h"

#include "OrvikCore/Preview/StructuredCellPreview.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace orvik;
using orvik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto shown = StructuredCellPreview::text(bytes);
    if (!shown)
        return 0;
    require(bytes.size() <= 65536, "input over 64 KiB shown");
    const QByteArray utf8 = shown->text.toUtf8();
    if (shown->format == QStringLiteral("Property List")) {
        require(utf8.size() <= 262144, "canonical XML over 256 KiB");
        require(StructuredCellPreview::plistXml(utf8) == shown->text, "canonical XML reads back otherwise");
        return 0;
    }
    require(shown->format == QStringLiteral("XML Outline"), "unknown format");
    // The lines' bytes are limited; the line feeds joining them come on top.
    require(utf8.size() - utf8.count('\n') <= 65536, "outline lines over 64 KiB");
    return 0;
}
