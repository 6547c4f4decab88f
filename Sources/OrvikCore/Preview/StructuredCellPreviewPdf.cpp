#include "OrvikCore/Preview/StructuredCellPreview.h"

namespace orvik::StructuredCellPreview {

std::optional<Pdf> pdf(const QByteArray&) {
    return std::nullopt;
}

} // namespace orvik::StructuredCellPreview
