#pragma once

#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"

#include <QString>

namespace orvik {

// A job that automation rules may run, with the package digest of its plugin.
struct PluginAutomationChoice {
    InstalledJob item;
    QString digest;

    QString id() const { return item.id(); }

    friend bool operator==(const PluginAutomationChoice&, const PluginAutomationChoice&) = default;
};

// One stored step of an automation rule: the job of a plugin, approved at the package digest
// `digest`, with its field values.
struct PluginAutomationStep {
    QString plugin;
    QString job;
    QString digest;
    PluginInspectorValues fields;

    friend bool operator==(const PluginAutomationStep&, const PluginAutomationStep&) = default;
};

} // namespace orvik
