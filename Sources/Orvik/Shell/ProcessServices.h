#pragma once

#include "Orvik/Kit/WindowServices.h"

#include <memory>

namespace orvik {

class PluginAppService;
class PluginRunnerAdmission;

// The services the whole process shares, each made once, on first use. The application delegate
// takes them once and hands them to each window it makes (`window()`) and to the New Database
// window; nothing below the shell asks for them.
struct ProcessServices {
    ProcessServices() = delete;

    // The one admission every plugin runner of the process goes through: at most four runners
    // alive at once.
    static std::shared_ptr<PluginRunnerAdmission> runnerAdmission();
    // The plugin manager, running plugins through `runnerAdmission()`, staging in the cache folder
    // and building App databases through `apps()`.
    static std::shared_ptr<PluginManager> plugins();
    // The snapshot store over "Snapshots" in the data folder.
    static std::shared_ptr<SnapshotService> snapshots();
    // The automation rules in "Automation" of the data folder.
    static std::shared_ptr<PluginAutomationStore> automationRules();
    // The service new database files are built by, over the program's App database rules: the
    // plugin manager's and the New Database window's.
    static std::shared_ptr<PluginAppService> apps();
    // What each window is made over: the plugin manager, the snapshot store and the automation
    // rules above.
    static WindowServices window();
};

} // namespace orvik
