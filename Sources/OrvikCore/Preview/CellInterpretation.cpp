#include "OrvikCore/Preview/CellInterpretation.h"

namespace orvik::CellInterpretation {

std::optional<QString> describe(const QString&) {
    return std::nullopt;
}

} // namespace orvik::CellInterpretation
