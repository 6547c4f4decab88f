#include "OrvikCore/Preview/StructuredCellPreview.h"

namespace orvik::StructuredCellPreview {

std::optional<Text> text(const QByteArray&) {
    return std::nullopt;
}

bool safeBinaryPlist(const QByteArray&) {
    return false;
}

std::optional<QString> plistXml(const QByteArray&) {
    return std::nullopt;
}

std::optional<QString> xmlOutline(const QByteArray&, QString*) {
    return std::nullopt;
}

} // namespace orvik::StructuredCellPreview
