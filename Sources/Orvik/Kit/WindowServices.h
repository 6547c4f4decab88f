#pragma once

#include <memory>

namespace orvik {

class PluginAutomationStore;
class PluginManager;
class SnapshotService;

// What a window is made over: the services every window of the process shares, which the shell
// makes once and hands to each window it makes. The window makes its models over them and asks
// for no process-wide service of its own.
struct WindowServices {
    // The plugin manager every plugin model of the window works through.
    std::shared_ptr<PluginManager> plugins;
    // The snapshot store: the window's snapshots, its baseline and every recovery copy it takes.
    std::shared_ptr<SnapshotService> snapshots;
    // The automation rules of every database.
    std::shared_ptr<PluginAutomationStore> automationRules;
};

} // namespace orvik
