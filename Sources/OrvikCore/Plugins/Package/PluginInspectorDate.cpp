/*
 * Turns YYYY-MM-DD text into the UTC midnight that starts the day, and an instant back into such
 * text.
 */
#include "OrvikCore/Plugins/Package/PluginInspectorDate.h"

#include "OrvikCore/Preview/CellInterpretation.h"

#include <QTime>

namespace orvik::PluginInspectorDate {

std::optional<QDateTime> parse(const QString& text) {
    // The cell inspector reads calendar dates by the same rule.
    const std::optional<QDate> date = CellInterpretation::calendarDate(text);
    if (!date)
        return std::nullopt;
    return QDateTime(*date, QTime(0, 0), Qt::UTC);
}

QString string(const QDateTime& instant) {
    // Moved to UTC first: 01:00 on 2 March at UTC+2 gives 1 March.
    const QDate date = instant.toUTC().date();
    return QString::asprintf("%04d-%02d-%02d", date.year(), date.month(), date.day());
}

} // namespace orvik::PluginInspectorDate
