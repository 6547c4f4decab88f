#pragma once

#include <QString>

#include <optional>

namespace orvik {

// Explains a short cell text as a UUID, a calendar date, an ISO 8601 timestamp or a Unix time,
// without guessing units. The answer is a heading line, a line feed and the reading.
namespace CellInterpretation {
std::optional<QString> describe(const QString& text);
} // namespace CellInterpretation

} // namespace orvik
