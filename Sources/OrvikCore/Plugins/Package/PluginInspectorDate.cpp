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

} // namespace orvik::PluginInspectorDate
