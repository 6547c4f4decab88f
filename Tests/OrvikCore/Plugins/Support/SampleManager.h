#pragma once

// A plugin manager running the real runner over a temporary user root that holds copies of
// example plugins from the documentation, or over the program's own built-in plugins.

#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"
#include "Support/PluginRunSupport.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <initializer_list>
#include <memory>
#include <optional>

namespace orvik::test {

// A runtime of the real runner program through the test process's admission, with the patient
// timeout and no spare runner.
inline std::shared_ptr<PluginRuntimeRunner> patientRunner() {
    return std::make_shared<PluginRuntimeRunner>(QStringLiteral(ORVIK_PLUGIN_RUNNER), runnerAdmission(), patientTimeout,
                                                 PluginRuntime::Spare::none);
}

class SampleManager {
public:
    // The program's built-in plugin packages as the built-in root.
    struct BuiltIn {};
    explicit SampleManager(BuiltIn) : bundledRoot_(QStringLiteral(ORVIK_BUNDLED_PLUGINS)) {}

    // Copies the named examples ("markdown-export", …) into the user root, every file of each.
    explicit SampleManager(std::initializer_list<QString> examples) {
        for (const QString& name : examples)
            copyExample(name);
    }
    SampleManager() = default;

    // Copies one example package, by its folder name without ".orvik-plugin".
    void copyExample(const QString& name) {
        const QDir example(QStringLiteral(ORVIK_PLUGIN_EXAMPLES "/") + name + QStringLiteral(".orvik-plugin"));
        for (const QString& file : example.entryList(QDir::Files)) {
            QFile original(example.filePath(file));
            if (!original.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot read an example plugin");
            writeFile(userRoot() + u'/' + name + QStringLiteral(".orvik-plugin/") + file, original.readAll());
        }
    }

    const QTemporaryDir& folder() const { return folder_; }
    QString userRoot() const { return folder_.path() + QStringLiteral("/user"); }
    PluginManager& manager() { return manager_; }

    // Discovers, then enables the plugin with consent; its row afterwards, if it is listed.
    std::optional<InstalledPlugin> enable(const QString& id) {
        finishedResult(manager_.discover());
        return ManagerRoots::row(finishedResult(manager_.setEnabled(id, true, true)), id);
    }

private:
    QTemporaryDir folder_;
    QString bundledRoot_ = folder_.path() + QStringLiteral("/bundled");
    PluginManager manager_{bundledRoot_, userRoot(),
                           folder_.path() + QStringLiteral("/app/plugin-approvals.json"),
                           patientRunner(), managerServices(folder_.path())};
};

} // namespace orvik::test
