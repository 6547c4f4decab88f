#pragma once

namespace orvik {

// Stand-in: holds only what the windows need until the plugin host is built.
// The process's plugin manager; windows and their models are made over one (see
// PluginServices::manager in the application).
class PluginManager {
public:
    PluginManager() = default;
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;
};

} // namespace orvik
