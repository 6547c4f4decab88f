#pragma once

#include "OrvikCore/Plugins/Manager/PluginManager.h"

#include <memory>

namespace orvik {

// The process-wide plugin services that windows and their models are made over.
struct PluginServices {
    PluginServices() = delete;

    // The process's plugin manager, created on first use.
    static std::shared_ptr<PluginManager> manager();
};

} // namespace orvik
