#pragma once

namespace orvik {

// Stand-in: holds only what the windows need until automation rules are built.
// The store of automation rule files; one per process, handed to every window.
class PluginAutomationStore {
public:
    PluginAutomationStore() = default;
    PluginAutomationStore(const PluginAutomationStore&) = delete;
    PluginAutomationStore& operator=(const PluginAutomationStore&) = delete;

    // The process-wide store, created on first use.
    static PluginAutomationStore& shared() {
        static PluginAutomationStore store;
        return store;
    }
};

} // namespace orvik
