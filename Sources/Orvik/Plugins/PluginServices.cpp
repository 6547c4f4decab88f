/*
 * Gives every caller the same PluginManager, built on the first `manager()` call.
 */
#include "Orvik/Plugins/PluginServices.h"

namespace orvik {

std::shared_ptr<PluginManager> PluginServices::manager() {
    static const std::shared_ptr<PluginManager> instance = std::make_shared<PluginManager>();
    return instance;
}

} // namespace orvik
