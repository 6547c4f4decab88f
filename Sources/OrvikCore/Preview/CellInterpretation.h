#pragma once

#include <QDate>
#include <QString>

#include <optional>

namespace orvik {

// Explains a short cell text as a UUID, a calendar date, an ISO 8601 timestamp or a Unix time,
// without guessing units. The answer is a heading line, a line feed and the reading.
namespace CellInterpretation {
std::optional<QString> describe(const QString& text);
// A calendar date written exactly as YYYY-MM-DD: ASCII digits, years 1600 to 9999, a day that
// exists in its month, nothing around it. PluginInspectorDate::parse reads dates with it.
std::optional<QDate> calendarDate(const QString& text);
} // namespace CellInterpretation

} // namespace orvik
