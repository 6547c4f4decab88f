#include "OrvikCore/Plugins/Host/PluginAppRules.h"

namespace orvik {

std::shared_ptr<const PluginAppMigrations> pluginAppRules() { return nullptr; }

} // namespace orvik
