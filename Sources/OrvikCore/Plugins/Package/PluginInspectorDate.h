#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <optional>

namespace orvik {

// Calendar dates written exactly as YYYY-MM-DD (years 1600 to 9999, days that exist), each the
// instant of midnight at the start of that day in UTC.
namespace PluginInspectorDate {
// The earliest and latest dates accepted anywhere, and the default bounds of a date field.
inline constexpr QStringView earliest = u"1600-01-01";
inline constexpr QStringView latest = u"9999-12-31";

// The first instant of that day in UTC, or nothing.
std::optional<QDateTime> parse(const QString& text);
// The UTC calendar date of `instant` as "%04d-%02d-%02d".
QString string(const QDateTime& instant);
} // namespace PluginInspectorDate

} // namespace orvik
