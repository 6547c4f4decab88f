// Feeds arbitrary bytes to the JSON depth scan and, for what it lets through within the JSON input
// cap, to the whole cell renderer. The JSON representations come together or not at all, and the
// outline stays bounded: 500 node lines and the notice.

#include "FuzzSupport.h"

#include "OrvikCore/Preview/CellPreviewService.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace orvik;
using orvik::fuzz::require;

namespace {

bool isImage(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    return buffer.open(QIODevice::ReadOnly) && !QImageReader::imageFormat(&buffer).isEmpty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (!CellPreviewService::jsonDepthIsSafe(bytes) || bytes.size() > 256 * 1024)
        return 0;
    // A PDF document (which JSON never is) goes to the PDF renderer, whose library keeps a little
    // memory of some broken documents; an image goes to the image decoder, which a header of a few
    // bytes sends decoding up to the area limit, seconds of work. Neither renderer is what this
    // target looks at.
    if (bytes.startsWith("%PDF-") || isImage(bytes))
        return 0;
    const CellPreview preview = CellPreviewService::render(QStringLiteral("text"), bytes.size(), bytes);
    require(preview.bytes == bytes, "the captured bytes changed");
    require(!preview.prettyJSON || preview.treeNodes, "pretty JSON without a tree");
    require(preview.prettyJSON.has_value() == preview.jsonTree.has_value(), "pretty JSON and outline differ in presence");
    if (preview.jsonTree) {
        require(preview.jsonTree->startsWith(u'$'), "the outline does not start at the root");
        require(preview.jsonTree->count(u'\n') + 1 <= 501, "the outline has more than 501 lines");
    }
    require(preview.hex.count(u'\n') + 1 <= 257, "the hex dump has more than 257 lines");
    return 0;
}
