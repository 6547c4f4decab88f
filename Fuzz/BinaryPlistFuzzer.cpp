// Feeds arbitrary bytes, as a binary property list, to the structural check and the reader. The
// reader must stay safe even on lists the check refuses; what the check accepts and the writer
// shows must fit in 256 KiB and read back, through the XML reader, to the very same text.

#include "FuzzSupport.h"

#include "OrvikCore/Preview/PropertyList.h"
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
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // Spend the effort on structure: every input is a binary property list by its header.
    if (!bytes.startsWith("bplist00"))
        bytes.prepend("bplist00");

    // The reader walks bounds-checked offsets whether or not the check ran.
    (void)PropertyList::readBinary(bytes);

    const bool accepted = StructuredCellPreview::safeBinaryPlist(bytes);
    const std::optional<QString> xml = StructuredCellPreview::plistXml(bytes);
    if (!accepted) {
        require(!xml, "a list the check refuses is shown");
        require(!StructuredCellPreview::text(bytes), "text() shows a list the check refuses");
        return 0;
    }
    if (bytes.size() <= 65536) {
        const auto shown = StructuredCellPreview::text(bytes);
        require(shown.has_value() == xml.has_value(), "text() and plistXml() disagree");
        if (shown)
            require(shown->format == QStringLiteral("Property List") && shown->text == *xml,
                    "text() shows the list otherwise");
    }
    if (!xml)
        return 0;
    const QByteArray utf8 = xml->toUtf8();
    require(utf8.size() <= 262144, "canonical XML over 256 KiB");
    require(StructuredCellPreview::plistXml(utf8) == xml, "canonical XML reads back otherwise");
    return 0;
}
