#pragma once

// One enabled user plugin declaring a three-version Notes App, over the scripted fake runner, and
// an open database that the real App rules made at a chosen version, for the App database sheet's
// model and view tests. The probe sets the model's published state for the view's tests.

#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Support/AppFiles.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Orvik/Plugins/Apps/AppUpgradeModel.h"
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace orvik {

class PluginAppUpgradeModelProbe {
public:
    explicit PluginAppUpgradeModelProbe(PluginAppUpgradeModel& model) : model_(model) {}

    PluginAppUpgradeModelProbe& apps(QList<InstalledApp> value) {
        model_.apps_ = std::move(value);
        return announce();
    }
    PluginAppUpgradeModelProbe& plan(std::optional<PluginAppUpgradePlan> value) {
        model_.plan_ = std::move(value);
        return announce();
    }
    PluginAppUpgradeModelProbe& result(std::optional<PluginAppUpgradeResult> value) {
        model_.result_ = std::move(value);
        return announce();
    }
    PluginAppUpgradeModelProbe& busy(bool value) {
        model_.setBusy(value);
        return announce();
    }
    PluginAppUpgradeModelProbe& progress(std::optional<SnapshotProgress> value) {
        model_.progress_ = value;
        return announce();
    }
    PluginAppUpgradeModelProbe& error(QString text) {
        model_.error_ = std::move(text);
        return announce();
    }
    // The callback an upgrade started now would hand the manager.
    std::function<void(const SnapshotProgress&)> reporter() { return model_.progressReporter(model_.generation_); }

private:
    PluginAppUpgradeModelProbe& announce() {
        Q_EMIT model_.changed();
        return *this;
    }
    PluginAppUpgradeModel& model_;
};

namespace test {

inline const QString notesPlugin = QStringLiteral("com.example.notes");

// Notes at three versions: the notes table; tags with a unique index on its name; a "pinned"
// column added to notes.
inline PluginApp notesApp() {
    return PluginApp::fromJson(QByteArrayView(R"({"id":"notes","title":"Notes","description":"Notes and tags.",
        "migrations":[
          {"version":1,"tables":[{"name":"notes","columns":[{"name":"id","type":"INTEGER","primaryKey":true},
                                                             {"name":"body","type":"TEXT"}]}]},
          {"version":2,"tables":[{"name":"tags","columns":[{"name":"id","type":"INTEGER","primaryKey":true},
                                                            {"name":"name","type":"TEXT"}]}],
           "operations":[{"kind":"createIndex","table":"tags","name":"tags_by_name","columns":["name"],"unique":true}]},
          {"version":3,"tables":[],
           "operations":[{"kind":"addColumn","table":"notes",
                          "column":{"name":"pinned","type":"INTEGER"}}]}]})"));
}

struct AppUpgrades : ManagerRoots {
    QTemporaryDir files;
    QString path = files.filePath(QStringLiteral("notes.sqlite"));
    std::shared_ptr<PluginDatabase> database;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(files.filePath(QStringLiteral("snapshots")));
    std::shared_ptr<PluginManager> shared{std::shared_ptr<PluginManager>(), manager.get()};

    AppUpgrades() {
        runner->script = [](const PluginRequest&) -> std::optional<PluginReply> {
            PluginReply reply = commandsReply();
            reply.apps = QList<PluginApp>{notesApp()};
            return reply;
        };
        addPackage(user(), notesPlugin, {QStringLiteral("database.write")}, QStringLiteral("Notes & Co"));
        discover();
        enable(notesPlugin);
    }

    // The file as the App made it at `version`, with one note, opened unlocked.
    void owned(int version) {
        PluginApp app = notesApp();
        app.migrations = app.migrations.mid(0, version);
        createAppFile(app, notesPlugin, path);
        runSQL(path, "INSERT INTO notes(body) VALUES ('kept')");
        open();
    }
    // The App's tables at `version` without its ownership tables.
    void unowned(int version) {
        owned(version);
        database.reset();
        runSQL(path, "DROP TABLE _orvik_app; DROP TABLE _orvik_migrations;");
        open();
    }
    void open() {
        database = std::make_shared<PluginDatabase>(path, monotonicSeconds, pluginAppRules());
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
    }
    QString applied() const { return valueOf(path, "SELECT max(version) FROM _orvik_migrations"); }
};

} // namespace test
} // namespace orvik
