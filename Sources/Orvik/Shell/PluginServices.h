#pragma once

#include "OrvikCore/Plugins/Manager/PluginManager.h"

#include <memory>

namespace orvik {

// The process-wide plugin services. The application delegate takes the manager once and hands it
// to each window, which makes its models over it; nothing below the shell asks for it.
struct PluginServices {
    PluginServices() = delete;

    // The process's plugin manager, created on first use.
    static std::shared_ptr<PluginManager> manager();
};

} // namespace orvik
