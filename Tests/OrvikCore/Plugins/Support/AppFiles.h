#pragma once

// App database files made by the real App rules, as a plugin's App creates them.

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <memory>

namespace orvik::test {

// Makes the new file at `path` a database of `app`, owned by `pluginID`, at the App's last
// declared version (leave out later migrations for an older one).
inline void createAppFile(const PluginApp& app, const QString& pluginID, const QString& path) {
    PluginAppMigrations::Apply initialize;
    initialize.initialize = true;
    initialize.policy = std::make_shared<PluginWritePolicy>();
    initialize.policy->update(true);
    initialize.ticket = initialize.policy->ticket();
    initialize.lease = std::make_shared<PluginReadLifetime>();
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.create = true;
    pluginAppRules()->apply(app, pluginID, *SQLiteConnection::open(path, options), initialize);
}

} // namespace orvik::test
