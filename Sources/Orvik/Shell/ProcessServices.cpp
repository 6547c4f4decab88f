/*
 * Makes the process-wide services lazily, each in a static local, so later calls return the same
 * object and a concurrent first call waits for the one in progress. The services depend on each
 * other in one direction: window() asks for plugins(), snapshots() and automationRules(), and
 * plugins() asks for runnerAdmission() and apps().
 */
#include "Orvik/Shell/ProcessServices.h"

#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QCoreApplication>
#include <QDir>

namespace orvik {

std::shared_ptr<PluginRunnerAdmission> ProcessServices::runnerAdmission() {
    static const std::shared_ptr<PluginRunnerAdmission> instance =
        std::make_shared<PluginRunnerAdmission>(PluginRunnerAdmission::programCapacity);
    return instance;
}

std::shared_ptr<PluginManager> ProcessServices::plugins() {
    // The initialiser calls runnerAdmission() and apps(); neither may call back into plugins(),
    // because entering a static's initialisation again on the same thread is undefined.
    static const std::shared_ptr<PluginManager> instance = [] {
        const QString data = dataFolder();
        // Installed beside the runner: "share/orvik/Plugins" next to "libexec/orvik" (the build
        // tree has the same layout).
        const QString bundled =
            QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orvik/Plugins"));
        return std::make_shared<PluginManager>(
            bundled, data + QStringLiteral("/Plugins"), data + QStringLiteral("/plugin-approvals.json"),
            std::make_shared<PluginRuntimeRunner>(PluginRuntime::bundledRunner(), runnerAdmission()),
            PluginManagerServices{std::make_shared<PluginStreaming>(PluginStreaming::defaultRoot()), apps()});
    }();
    return instance;
}

std::shared_ptr<SnapshotService> ProcessServices::snapshots() {
    static const std::shared_ptr<SnapshotService> instance =
        std::make_shared<SnapshotService>(SnapshotService::defaultRoot());
    return instance;
}

std::shared_ptr<PluginAutomationStore> ProcessServices::automationRules() {
    // The folders above the root resolved once (a home folder reached through a link is fine);
    // the root itself is never followed.
    static const std::shared_ptr<PluginAutomationStore> instance =
        std::make_shared<PluginAutomationStore>(resolvedEntryPath(PluginAutomationStore::defaultRoot()));
    return instance;
}

// The shared pointer itself is allocated with new, so no static destructor drops this reference at
// exit, whatever the order in which the other services go.
std::shared_ptr<PluginAppService> ProcessServices::apps() {
    // Made once and never released.
    static const auto* instance =
        new std::shared_ptr<PluginAppService>(std::make_shared<PluginAppService>(pluginAppRules()));
    return *instance;
}

// Windows get shared pointers to the same objects, so one window closing doesn't end a service for
// the others.
WindowServices ProcessServices::window() { return WindowServices{plugins(), snapshots(), automationRules()}; }

} // namespace orvik
