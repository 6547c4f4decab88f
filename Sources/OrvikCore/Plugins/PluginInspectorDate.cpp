/*
 * Yields no date for any text, without looking at it.
 */
#include "OrvikCore/Plugins/PluginInspectorDate.h"

namespace orvik::PluginInspectorDate {

std::optional<QDateTime> parse(const QString&) {
    return std::nullopt;
}

} // namespace orvik::PluginInspectorDate
