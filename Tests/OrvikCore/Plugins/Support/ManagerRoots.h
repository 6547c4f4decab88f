#pragma once

// A plugin manager over temporary roots and a FakePluginRunner, with helpers to lay out packages.

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Support/FakePluginRunner.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <utility>

namespace orvik {

struct PluginManagerTestAccess {
    static PluginManager::Core& core(PluginManager& manager) { return *manager.core_; }
};

namespace test {

// The sentence a finished future failed with, or "(no failure)".
template <class T>
QString failureOf(QFuture<T> future) {
    try {
        finishedResult(future);
    } catch (...) {
        return failureSentence(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

// Whether a finished future was cancelled (an operation that gave way to a newer revision).
template <class T>
bool wasCancelled(QFuture<T> future) {
    try {
        finishedResult(future);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write test file");
}

// The registration reply of a plugin with these commands and nothing else.
inline PluginReply commandsReply(QList<PluginCommand> commands = {}) {
    PluginReply reply;
    reply.commands = std::move(commands);
    return reply;
}

// What a test manager stages and builds App databases through: a staging root "staging" in
// `folder` and an App service over the program's App database rules.
inline PluginManagerServices managerServices(const QString& folder) {
    return PluginManagerServices{std::make_shared<PluginStreaming>(folder + QStringLiteral("/staging")),
                                 std::make_shared<PluginAppService>(pluginAppRules())};
}

struct ManagerRoots {
    QTemporaryDir folder;
    std::shared_ptr<FakePluginRunner> runner = std::make_shared<FakePluginRunner>();
    PluginManagerServices services = managerServices(folder.path());
    std::unique_ptr<PluginManager> manager;

    ManagerRoots() {
        // Every registration run answers with an empty command list unless a test says otherwise.
        runner->script = [](const PluginRequest&) -> std::optional<PluginReply> { return commandsReply(); };
        manager = std::make_unique<PluginManager>(bundled(), user(), state(), runner, services);
    }

    QString bundled() const { return folder.path() + QStringLiteral("/bundled"); }
    QString user() const { return folder.path() + QStringLiteral("/user"); }
    QString state() const { return folder.path() + QStringLiteral("/app/plugin-approvals.json"); }
    PluginManager::Core& core() { return PluginManagerTestAccess::core(*manager); }

    // Runs `work` on the manager's executor and gives its result.
    template <class F>
    auto onManager(F&& work) {
        return finishedResult(core().call(std::forward<F>(work)));
    }

    static QByteArray manifest(const QString& id, const QString& name, const QStringList& permissions,
                               const QString& entry = QStringLiteral("main.js")) {
        const QJsonObject object{{QStringLiteral("id"), id},
                                 {QStringLiteral("name"), name},
                                 {QStringLiteral("version"), QStringLiteral("1.0.0")},
                                 {QStringLiteral("apiVersion"), 1},
                                 {QStringLiteral("type"), QStringLiteral("extension")},
                                 {QStringLiteral("entry"), entry},
                                 {QStringLiteral("permissions"), QJsonArray::fromStringList(permissions)}};
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
    // The source every package of `id` gets: it names the plugin, so a script can tell runs apart.
    static QString sourceOf(const QString& id) { return QStringLiteral("// ") + id + u'\n'; }

    // Lays out the package folder `<id>.orvik-plugin` (or `folderName`) in `root`; returns its path.
    static QString addPackage(const QString& root, const QString& id, const QStringList& permissions = {},
                              const QString& name = {}, const QString& folderName = {}) {
        const QString path = root + u'/' + (folderName.isEmpty() ? id + QStringLiteral(".orvik-plugin") : folderName);
        writeFile(path + QStringLiteral("/manifest.json"), manifest(id, name.isEmpty() ? id : name, permissions));
        writeFile(path + QStringLiteral("/main.js"), sourceOf(id).toUtf8());
        return path;
    }

    QList<InstalledPlugin> discover() { return finishedResult(manager->discover()); }
    QList<InstalledPlugin> enable(const QString& id) { return finishedResult(manager->setEnabled(id, true, true)); }

    static std::optional<InstalledPlugin> row(const QList<InstalledPlugin>& list, const QString& id) {
        for (const InstalledPlugin& plugin : list) {
            if (plugin.id == id)
                return plugin;
        }
        return std::nullopt;
    }
};

} // namespace test
} // namespace orvik
