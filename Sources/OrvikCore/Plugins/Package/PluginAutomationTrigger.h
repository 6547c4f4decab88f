#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>

namespace orvik {

// What starts an automation rule: the user, the file being opened or changed, an import, an
// inserted row or a completed job.
enum class PluginAutomationTrigger : std::uint8_t { manual, opened, changed, imported, inserted, jobCompleted };

// Every trigger, in the order the rule editor offers them.
inline constexpr std::array<PluginAutomationTrigger, 6> allPluginAutomationTriggers{
    PluginAutomationTrigger::manual,   PluginAutomationTrigger::opened,   PluginAutomationTrigger::changed,
    PluginAutomationTrigger::imported, PluginAutomationTrigger::inserted, PluginAutomationTrigger::jobCompleted};

// The JSON form: "manual", "opened", "changed", "imported", "inserted", "jobCompleted".
QString rawValue(PluginAutomationTrigger trigger);
// The trigger whose JSON form is exactly `raw`; none for any other text.
std::optional<PluginAutomationTrigger> pluginAutomationTrigger(QStringView raw);
// What the user sees: "Manual run", "Database opened", "Database files changed", "File imported",
// "Row inserted in Orvik", "Job completed".
QString title(PluginAutomationTrigger trigger);
// Whether a rule of this trigger may name an exact matching text: the destination table of an
// import, the table of an inserted row, or "<plugin>/<job>" of a completed job.
bool takesMatching(PluginAutomationTrigger trigger);

} // namespace orvik
