#pragma once

// Two plugins over the real plugin manager whose runs a scripted runner answers, and a window over
// them whose command palette (with the sheets it opens, the window's features) the palette's
// model and view tests drive.

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/Support/AppTestWaits.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Workspace/Workspace.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

namespace orvik::test {

inline const QString alpha = QStringLiteral("com.example.alpha");
inline const QString beta = QStringLiteral("com.example.beta");
inline const QString go = QStringLiteral("go");

// Work of the model and the manager reaches the model through the event loop.
#define SETTLE(model) QTRY_VERIFY(!(model).busy())

inline PluginCommand command(const QString& id, std::optional<QString> mode = std::nullopt) {
    return PluginCommand{std::move(mode), id, id.toUpper()};
}

inline PluginReply outputReply(const QString& text) {
    PluginReply reply;
    reply.output = PluginOutput{QStringLiteral("Result"), text, std::nullopt, std::nullopt};
    return reply;
}

// Two user plugins over a scripted runner: Alpha holds every permission and offers one of each
// thing, Beta holds only "clipboard.read" and offers a command of the same id. A command run is
// answered with the text of its clipboard input unless a test holds it.
struct Palette {
    // What the runner's script reads on the manager's thread, which may outlive a test's checks.
    struct Script {
        std::map<QString, PluginReply> registrations;
        std::atomic<bool> holdRegistrations = false;
        std::atomic<bool> holdCommands = false;
    };
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::map<QString, PluginReply>& registrations = script->registrations;
    std::atomic<bool>& holdRegistrations = script->holdRegistrations;
    std::atomic<bool>& holdCommands = script->holdCommands;
    ManagerRoots roots;
    QTemporaryDir folder;
    std::shared_ptr<PluginManager> manager{roots.manager.get(), [](PluginManager*) {}};
    std::shared_ptr<PluginDatabase> database;
    // A window made over the manager, never opened: the palette opens its sheets on `database`.
    std::unique_ptr<Workspace> window;
    PluginPaletteModel* model = nullptr;

    static QString pluginOf(const PluginRequest& request) { return request.source.mid(3).trimmed(); }

    Palette() {
        PluginReply offered;
        offered.commands = QList<PluginCommand>{command(go)};
        offered.jobs = QList<PluginJob>{PluginJob{QStringLiteral("tally"), QStringLiteral("Tally"),
                                                  QStringLiteral("read"), false, std::nullopt}};
        offered.tableActions = QList<PluginCommand>{command(QStringLiteral("count")),
                                                    command(QStringLiteral("fix"), QStringLiteral("write"))};
        offered.databaseActions = QList<PluginCommand>{command(QStringLiteral("census"), QStringLiteral("read")),
                                                       command(QStringLiteral("sweep"), QStringLiteral("write"))};
        offered.importers = QList<PluginImporter>{
            PluginImporter{QStringLiteral("csv"), QStringLiteral("CSV rows"), QStringLiteral("csv")}};
        offered.exporters = QList<PluginExporter>{
            PluginExporter{QStringLiteral("md"), QStringLiteral("Markdown"), QStringLiteral("md"), std::nullopt}};
        registrations[alpha] = offered;
        registrations[beta] = commandsReply({command(go)});
        roots.runner->script = [script = script](const PluginRequest& request) -> std::optional<PluginReply> {
            if (!request.command && !request.tableAction && !request.databaseAction) {
                if (script->holdRegistrations)
                    return std::nullopt;
                return script->registrations.at(pluginOf(request));
            }
            if (script->holdCommands)
                return std::nullopt;
            return outputReply(request.context.clipboard.value_or(QStringLiteral("none")));
        };
        ManagerRoots::addPackage(roots.user(), alpha,
                                 {QStringLiteral("selection.read"), QStringLiteral("database.read"),
                                  QStringLiteral("schema.read"), QStringLiteral("database.write"),
                                  QStringLiteral("file.readSelected"), QStringLiteral("file.writeSelected"),
                                  QStringLiteral("clipboard.read"), QStringLiteral("clipboard.write")},
                                 QStringLiteral("Alpha"));
        ManagerRoots::addPackage(roots.user(), beta, {QStringLiteral("clipboard.read")}, QStringLiteral("Beta"));
        roots.discover();
        roots.enable(alpha);
        roots.enable(beta);
        const QString path = folder.filePath(QStringLiteral("main.sqlite"));
        runScript(path, "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        window = std::make_unique<Workspace>(test::windowServices(manager));
        model = &window->pluginPalette();
    }

    InstalledPlugin plugin(const QString& id) const {
        for (const InstalledPlugin& listed : model->catalog().plugins()) {
            if (listed.id == id)
                return listed;
        }
        return *ManagerRoots::row(finishedResult(manager->installed()), id);
    }
    // The request of the last run the runner started.
    PluginRequest lastRequest() { return roots.runner->waitForRun(roots.runner->runCount() - 1)->request; }
};

inline PluginSQLValue typed(const char* type, std::optional<QByteArray> value) {
    return PluginSQLValue{QString::fromLatin1(type), std::move(value)};
}

} // namespace orvik::test
