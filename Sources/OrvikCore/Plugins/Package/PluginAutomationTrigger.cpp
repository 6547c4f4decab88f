/*
 * Maps automation triggers to their stored text and back, to the label a user sees, and to whether
 * they take a matching text. Stored text and label are separate, so a label can be reworded
 * without touching saved rules, whereas a changed stored text would make existing rules
 * unreadable.
 */
#include "OrvikCore/Plugins/Package/PluginAutomationTrigger.h"

namespace orvik {

QString rawValue(PluginAutomationTrigger trigger) {
    // Without a default label, compilers that warn about incomplete switches can point out a new
    // enumerator that has no text.
    switch (trigger) {
    case PluginAutomationTrigger::manual:
        return QStringLiteral("manual");
    case PluginAutomationTrigger::opened:
        return QStringLiteral("opened");
    case PluginAutomationTrigger::changed:
        return QStringLiteral("changed");
    case PluginAutomationTrigger::imported:
        return QStringLiteral("imported");
    case PluginAutomationTrigger::inserted:
        return QStringLiteral("inserted");
    case PluginAutomationTrigger::jobCompleted:
        return QStringLiteral("jobCompleted");
    }
    return QString();
}

std::optional<PluginAutomationTrigger> pluginAutomationTrigger(QStringView raw) {
    // Searching through rawValue keeps both directions in step; a trigger left out of the array
    // could be written but not read back.
    for (const PluginAutomationTrigger trigger : allPluginAutomationTriggers)
        if (rawValue(trigger) == raw)
            return trigger;
    return std::nullopt;
}

QString title(PluginAutomationTrigger trigger) {
    switch (trigger) {
    case PluginAutomationTrigger::manual:
        return QStringLiteral("Manual run");
    case PluginAutomationTrigger::opened:
        return QStringLiteral("Database opened");
    case PluginAutomationTrigger::changed:
        return QStringLiteral("Database files changed");
    case PluginAutomationTrigger::imported:
        return QStringLiteral("File imported");
    case PluginAutomationTrigger::inserted:
        return QStringLiteral("Row inserted in Orvik");
    case PluginAutomationTrigger::jobCompleted:
        return QStringLiteral("Job completed");
    }
    return QString();
}

bool takesMatching(PluginAutomationTrigger trigger) {
    // For the other triggers, PluginAutomationRule::validate refuses a rule with a non-empty
    // matching text.
    return trigger == PluginAutomationTrigger::imported || trigger == PluginAutomationTrigger::inserted ||
           trigger == PluginAutomationTrigger::jobCompleted;
}

} // namespace orvik
