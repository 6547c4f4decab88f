#pragma once

// The New Database window's model over the real plugin manager, whose plugin runs a scripted
// runner answers: two built-in plugins (an App with three migrations, and a template over it with
// two fields and sample data) and one user plugin with an App of its own. Creations publish real
// files through the real App rules, into a folder of the test's own.

#include "OrvikCore/Foundation/FileCalls.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"
#include "Orvik/Plugins/Apps/AppCreationModel.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/Support/AppTestWaits.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace orvik::test {

inline const QString notesApp = QStringLiteral("com.orvik.notes-app");
inline const QString notesTemplate = QStringLiteral("com.orvik.notes-template");
inline const QString extraApp = QStringLiteral("com.example.extra");

// Work of the model and the manager reaches the model through the event loop.
#define SETTLE(model) QTRY_VERIFY(!(model).busy())

inline PluginApp notesDefinition() {
    return PluginApp::fromJson(QByteArrayView(R"({"id":"notes","title":"Notes","description":"Notes, tags and teams.",
      "migrations":[
        {"version":1,"tables":[
          {"name":"notes","columns":[{"name":"id","type":"INTEGER","primaryKey":true},{"name":"title","type":"TEXT"}]},
          {"name":"teams","columns":[{"name":"id","type":"INTEGER","primaryKey":true},{"name":"name","type":"TEXT"},
                                     {"name":"size","type":"REAL"}]}]},
        {"version":2,"tables":[
          {"name":"tags","columns":[{"name":"id","type":"INTEGER","primaryKey":true},{"name":"name","type":"TEXT"}]}]},
        {"version":3,"tables":[
          {"name":"links","columns":[{"name":"note","type":"INTEGER"},{"name":"tag","type":"INTEGER"}]}]}]})"));
}

// The team template: a team row from its two fields, and 3 notes and 4 tags as sample data.
inline PluginTemplate teamTemplate() {
    return PluginTemplate::fromJson(QByteArrayView(R"({"id":"team","title":"Team Notes",
      "description":"A team and its first notes.","app":"notes","appPlugin":"com.orvik.notes-app",
      "requires":[{"id":"com.orvik.notes-app","minimumVersion":"1.0.0"}],
      "fields":[{"id":"name","type":"text","label":"Team name","initialValue":"My team"},
                {"id":"size","type":"number","label":"Team size","initialValue":3}],
      "configurationData":[{"table":"teams","columns":["name","size"],"fields":["name","size"]}],
      "sampleData":[
        {"table":"notes","columns":["title"],"rows":[[{"type":"text","value":"One"}],[{"type":"text","value":"Two"}],
                                                     [{"type":"text","value":"Three"}]]},
        {"table":"tags","columns":["name"],"rows":[[{"type":"text","value":"a"}],[{"type":"text","value":"b"}],
                                                   [{"type":"text","value":"c"}],[{"type":"text","value":"d"}]]}]})"));
}

// The extra plugin's App: one table, one migration.
inline PluginApp extraDefinition() {
    return PluginApp::fromJson(QByteArrayView(R"({"id":"ledger","title":"Ledger","description":"",
      "migrations":[{"version":1,"tables":[
        {"name":"entries","columns":[{"name":"id","type":"INTEGER","primaryKey":true}]}]}]})"));
}

// Holds one fsync call of a creation (counted from 1: the staging file, then the folder) until
// released, or fails it.
struct HeldSync {
    int at = 0;
    bool fail = false;
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
    std::atomic<int> count = 0;

    FileCalls calls() {
        FileCalls made;
        made.fsync = [this](int fd) {
            if (++count != at)
                return ::fsync(fd);
            if (fail) {
                errno = EIO;
                return -1;
            }
            std::unique_lock guard(lock);
            reached = true;
            changed.notify_all();
            changed.wait(guard, [this] { return released; });
            return ::fsync(fd);
        };
        return made;
    }
    bool waitUntilReached() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [this] { return reached; });
    }
    void release() {
        const std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
};

struct AppCreation {
    std::shared_ptr<HeldSync> sync = std::make_shared<HeldSync>();
    std::shared_ptr<std::map<QString, PluginReply>> registrations = std::make_shared<std::map<QString, PluginReply>>();
    std::shared_ptr<std::atomic<bool>> holdRegistrations = std::make_shared<std::atomic<bool>>(false);
    ManagerRoots roots;
    QTemporaryDir out;
    std::shared_ptr<PluginManager> manager{roots.manager.get(), [](PluginManager*) {}};
    std::unique_ptr<PluginAppCreationModel> model;
    // What didCreate was called with.
    QStringList createdPaths;
    QList<std::optional<QString>> warnings;

    AppCreation() {
        PluginReply app = commandsReply();
        app.apps = QList<PluginApp>{notesDefinition()};
        (*registrations)[notesApp] = app;
        PluginReply offered = commandsReply();
        offered.templates = QList<PluginTemplate>{teamTemplate()};
        (*registrations)[notesTemplate] = offered;
        PluginReply extra = commandsReply();
        extra.apps = QList<PluginApp>{extraDefinition()};
        (*registrations)[extraApp] = extra;
        roots.runner->script = [registrations = registrations,
                                hold = holdRegistrations](const PluginRequest& request) -> std::optional<PluginReply> {
            if (*hold)
                return std::nullopt;
            for (const auto& [id, reply] : *registrations)
                if (request.source == ManagerRoots::sourceOf(id))
                    return reply;
            return commandsReply();
        };
        const QStringList write{QStringLiteral("database.write")};
        ManagerRoots::addPackage(roots.bundled(), notesApp, write, QStringLiteral("Notes App"));
        ManagerRoots::addPackage(roots.bundled(), notesTemplate, write, QStringLiteral("Notes Template"));
        ManagerRoots::addPackage(roots.user(), extraApp, write, QStringLiteral("Extra"));
        // Blank files go through a service whose flushes a test may hold; App files through the
        // manager's own service over the same calls.
        const auto service = std::make_shared<PluginAppService>(pluginAppRules(), sync->calls());
        roots.onManager([this, service] { roots.core().appService = service; });
        model = std::make_unique<PluginAppCreationModel>(manager, service);
        model->didCreate = [this](const QString& path, const std::optional<QString>& warning) {
            createdPaths.append(path);
            warnings.append(warning);
        };
        model->policy()->update(true);
    }

    // Enables plugins behind the model's back, as an earlier session would have.
    void enable(const QStringList& ids) {
        roots.discover();
        for (const QString& id : ids)
            roots.enable(id);
    }
    // Loads the model's lists and waits for them.
    void load() {
        model->load();
        QTRY_VERIFY(!model->busy());
    }
    const InstalledTemplate* findTemplate(const QString& key) const {
        for (const InstalledTemplate& item : model->templates())
            if (item.id() == key)
                return &item;
        return nullptr;
    }
    const InstalledApp* findApp(const QString& key) const {
        for (const InstalledApp& item : model->apps())
            if (item.id() == key)
                return &item;
        return nullptr;
    }
    QString destination(const QString& name) const { return out.filePath(name); }
    // Answers every registration run the runner holds, and lets the next ones through.
    void releaseRegistrations() {
        *holdRegistrations = false;
        for (std::size_t index = 0; index < roots.runner->runCount(); ++index) {
            const auto run = roots.runner->waitForRun(index);
            if (run->isFinished())
                continue;
            for (const auto& [id, reply] : *registrations)
                if (run->request.source == ManagerRoots::sourceOf(id))
                    run->reply(reply);
        }
    }
    // Every name in the output folder, hidden ones too.
    QStringList files() const {
        return QDir(out.path()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
};

inline const QString teamKey = notesTemplate + QStringLiteral("/team");
inline const QString notesKey = notesApp + QStringLiteral("/notes");

} // namespace orvik::test
