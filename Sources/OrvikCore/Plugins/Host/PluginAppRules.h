#pragma once

#include "OrvikCore/Plugins/Package/PluginApp.h"

#include <memory>

namespace orvik {

// The App database rules every session's plugin database and the App service use; none while
// they are not available, so App work is refused.
std::shared_ptr<const PluginAppMigrations> pluginAppRules();

} // namespace orvik
