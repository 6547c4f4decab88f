#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace orvik {

// Calendar dates written exactly as YYYY-MM-DD (years 1600 to 9999, days that exist).
namespace PluginInspectorDate {
// The first instant of that day in UTC, or nothing.
std::optional<QDateTime> parse(const QString& text);
} // namespace PluginInspectorDate

} // namespace orvik
