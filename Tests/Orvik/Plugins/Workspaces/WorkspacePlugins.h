#pragma once

// A plugin declaring two workspaces, over the real plugin manager whose runs a scripted runner
// answers, a database one of them matches and one it does not, and the workspaces panel's model
// over them, for the panel's model and view tests.

#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceModel.h"

#include <QStringList>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>

namespace orvik::test {

inline const QString desk = QStringLiteral("com.example.desk");
inline const QString spare = QStringLiteral("com.example.spare");
inline const QString deskID = desk + QStringLiteral("/desk");
inline const QString bareID = desk + QStringLiteral("/bare");
inline const QString tally = QStringLiteral("tally"); // a read job
inline const QString fill = QStringLiteral("fill");   // a write job: x of row 1 becomes "filled"
// Plugin texts that look like markup and mnemonics.
inline const QString bareTitle = QStringLiteral("Bare & <b>plain</b>");
inline const QString rowTitle = QStringLiteral("Row & <i>one</i>");

inline PluginInspector lookingInspector(const QString& id) {
    PluginInspectorField name;
    name.id = QStringLiteral("name");
    name.type = QStringLiteral("text");
    name.label = QStringLiteral("Name");
    name.initialValue = PluginInspectorValue::text(QStringLiteral("all"));
    return PluginInspector{id, QStringLiteral("Inspector ") + id, QStringLiteral("Looks at t."), QStringLiteral("Look"),
                           {name}, std::nullopt, std::nullopt};
}

inline PluginWorkspace declaredWorkspace(const QString& id, const QString& title, QStringList tables) {
    PluginWorkspace workspace;
    workspace.id = id;
    workspace.title = title;
    workspace.match.tables = std::move(tables);
    workspace.pages = {PluginWorkspacePage{QStringLiteral("main"), QStringLiteral("Main"), QStringLiteral("look")}};
    return workspace;
}

// The plugin "desk" with the inspectors "look" (with a text field "name") and "other", the jobs
// "tally" and "fill", and two workspaces: "Desk" over table t, with the pages "main" and
// "second", both jobs and the record form "row", and "Bare…" over every database, with one page,
// no jobs and an empty form list. "spare" declares nothing and is there to be switched on and
// off. Inspections answer with the entered name, jobs with a result or a plan, unless held.
struct WorkspacePlugins : ManagerRoots {
    struct Script {
        std::map<QString, PluginReply> registrations;
        std::atomic<bool> holdInspections = false;
        std::atomic<bool> holdJobs = false;
    };
    std::shared_ptr<Script> script = std::make_shared<Script>();
    QTemporaryDir files;
    QString path = files.filePath(QStringLiteral("main.sqlite"));
    QString otherPath = files.filePath(QStringLiteral("other.sqlite"));
    std::shared_ptr<PluginDatabase> database;
    std::shared_ptr<PluginDatabase> other;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(files.filePath(QStringLiteral("snapshots")));

    static QString pluginOf(const PluginRequest& request) { return request.source.mid(3).trimmed(); }

    // `crowd` more workspaces come from further plugins, four each, matching no database.
    explicit WorkspacePlugins(int crowd = 0) {
        PluginReply registration = commandsReply();
        registration.inspectors = QList<PluginInspector>{lookingInspector(QStringLiteral("look")),
                                                         lookingInspector(QStringLiteral("other"))};
        registration.jobs = QList<PluginJob>{PluginJob{tally, QStringLiteral("Tally"), QStringLiteral("read"), false,
                                                       std::nullopt},
                                             PluginJob{fill, QStringLiteral("Fill"), QStringLiteral("write"), true,
                                                       std::nullopt}};
        PluginWorkspace workspace =
            declaredWorkspace(QStringLiteral("desk"), QStringLiteral("Desk"), {QStringLiteral("t")});
        workspace.description = QStringLiteral("Rows of t, one at a time.");
        workspace.pages.append(
            PluginWorkspacePage{QStringLiteral("second"), QStringLiteral("Second"), QStringLiteral("other")});
        workspace.jobs = QStringList{tally, fill};
        PluginInspectorField x;
        x.id = QStringLiteral("x");
        x.type = QStringLiteral("text");
        x.label = QStringLiteral("X");
        x.initialValue = PluginInspectorValue::text(QString());
        workspace.forms = QList<PluginRecordForm>{PluginRecordForm{QStringLiteral("row"), rowTitle,
                                                                   QStringLiteral("t"), QStringLiteral("id"), {x}}};
        PluginWorkspace bare = declaredWorkspace(QStringLiteral("bare"), bareTitle, {});
        bare.forms = QList<PluginRecordForm>();
        registration.workspaces = QList<PluginWorkspace>{workspace, bare};
        script->registrations[desk] = registration;
        script->registrations[spare] = commandsReply();

        const QStringList permissions{QStringLiteral("database.read"), QStringLiteral("schema.read"),
                                      QStringLiteral("database.write")};
        addPackage(user(), desk, permissions, QStringLiteral("Desk"));
        addPackage(user(), spare, permissions, QStringLiteral("Spare"));
        QStringList crowded;
        for (int plugin = 0; crowd > 0; ++plugin) {
            const QString id = QStringLiteral("com.example.crowd%1").arg(plugin);
            PluginReply reply = commandsReply();
            reply.inspectors = QList<PluginInspector>{lookingInspector(QStringLiteral("look"))};
            reply.workspaces = QList<PluginWorkspace>();
            for (int made = 0; made < 4 && crowd > 0; ++made, --crowd)
                reply.workspaces->append(declaredWorkspace(QStringLiteral("w%1").arg(made), QStringLiteral("Crowd"),
                                                           {QStringLiteral("none")}));
            script->registrations[id] = reply;
            addPackage(user(), id, permissions);
            crowded.append(id);
        }

        runner->script = [script = script](const PluginRequest& request) -> std::optional<PluginReply> {
            if (request.inspector) {
                if (script->holdInspections)
                    return std::nullopt;
                const PluginInspectorValue name = request.fields.value_or(PluginInspectorValues())
                                                      .value(QStringLiteral("name"), PluginInspectorValue::text({}));
                const QString entered = name.textValue() ? *name.textValue() : QString();
                PluginReply reply;
                reply.inspection = PluginInspection{PluginInspection::Table{
                    PluginQueryResult{{QStringLiteral("name")},
                                      {{PluginSQLValue{QStringLiteral("text"), entered.toUtf8()}}},
                                      false},
                    {},
                    std::nullopt}};
                return reply;
            }
            if (request.job) {
                if (script->holdJobs)
                    return std::nullopt;
                PluginReply reply;
                reply.jobResult = PluginJobResult{QStringLiteral("Tallied"), QStringLiteral("2 rows"), {}};
                if (*request.job == fill)
                    reply.jobMutations = QList<PluginMutation>{PluginMutation{
                        QStringLiteral("UPDATE t SET x = 'filled' WHERE id = 1"), {}, 1}};
                return reply;
            }
            return script->registrations.at(pluginOf(request));
        };
        discover();
        enable(desk);
        enable(spare);
        for (const QString& id : crowded)
            enable(id);

        runSQL(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, x TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b');");
        runSQL(otherPath, "CREATE TABLE u(y);");
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
        other = std::make_shared<PluginDatabase>(otherPath);
        finishedResult(other->prepare());
    }

    std::shared_ptr<PluginManager> shared() const { return {std::shared_ptr<PluginManager>(), manager.get()}; }
    std::unique_ptr<PluginWorkspaceModel> model() const {
        return std::make_unique<PluginWorkspaceModel>(shared(), snapshots);
    }

    // Keeps the manager's executor busy until the returned call, so that what the model asks of
    // the manager meanwhile waits behind it.
    std::function<void()> holdManager() {
        auto gate = std::make_shared<std::promise<void>>();
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> running = started->get_future();
        (void)core().call([opened = gate->get_future().share(), started] {
            started->set_value();
            opened.wait();
        });
        running.wait();
        return [gate] { gate->set_value(); };
    }
};

// The listing of a model's workspace ids.
inline QStringList matchedIDs(const PluginWorkspaceModel& model) {
    QStringList ids;
    for (const InstalledWorkspace& workspace : model.matches())
        ids.append(workspace.id());
    return ids;
}

} // namespace orvik::test
