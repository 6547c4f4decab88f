/*
 * Builds the one plugin manager of the process on the first call, from a plugin folder found
 * relative to the program and from plugins and approvals kept in the data folder.
 */
#include "Orvik/Shell/PluginServices.h"

#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"

#include <QCoreApplication>
#include <QDir>

namespace orvik {

std::shared_ptr<PluginManager> PluginServices::manager() {
    // applicationDirPath() needs the application object, so create that before the first call.
    // From /usr/bin the bundled folder resolves to /usr/share/orvik/Plugins.
    static const std::shared_ptr<PluginManager> instance = [] {
        const QString data = dataFolder();
        // Installed beside the runner: "share/orvik/Plugins" next to "libexec/orvik" (the build
        // tree has the same layout).
        const QString bundled =
            QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orvik/Plugins"));
        return std::make_shared<PluginManager>(bundled, data + QStringLiteral("/Plugins"),
                                               data + QStringLiteral("/plugin-approvals.json"),
                                               std::make_shared<PluginRuntimeRunner>(PluginRuntime::bundledRunner()));
    }();
    return instance;
}

} // namespace orvik
