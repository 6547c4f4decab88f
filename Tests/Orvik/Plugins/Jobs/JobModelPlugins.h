#pragma once

// One enabled user plugin with a read job, a write job and a write-mode table action, over the
// scripted fake runner, and a real database t(x) = {7} whose writes are on: what the job panel's
// model and the models that run jobs through it are tested against.

#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Plugins/Jobs/JobModel.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvik::test {

inline const QString plugin = QStringLiteral("com.example.jobs");
inline const QString report = QStringLiteral("report"); // a read job with a number and a text field
inline const QString fill = QStringLiteral("fill");     // a write job
inline const QString fix = QStringLiteral("fix");       // a write-mode table action

inline PluginInspectorField field(const QString& id, const QString& type, const QString& label,
                           PluginInspectorValue initial) {
    PluginInspectorField made;
    made.id = id;
    made.type = type;
    made.label = label;
    made.initialValue = std::move(initial);
    return made;
}

inline PluginJob reportJob() {
    return PluginJob{report, QStringLiteral("Report"), QStringLiteral("read"), false,
                     QList<PluginInspectorField>{
                         field(QStringLiteral("limit"), QStringLiteral("number"), QStringLiteral("Limit"),
                               PluginInspectorValue::number(5)),
                         field(QStringLiteral("name"), QStringLiteral("text"), QStringLiteral("Name"),
                               PluginInspectorValue::text(QStringLiteral("all")))}};
}

inline PluginSQLValue integer(int value) {
    return PluginSQLValue{QStringLiteral("integer"), QByteArray::number(value)};
}

inline PluginReply resultReply(QMap<QString, QString> metadata = {}) {
    PluginReply reply;
    reply.jobResult = PluginJobResult{QStringLiteral("Counted"), QStringLiteral("1 row"), std::move(metadata)};
    return reply;
}

// Two statements changing three rows of t: 1 and 2 inserted, 7 made 8.
inline QList<PluginMutation> twoStatements() {
    return {PluginMutation{QStringLiteral("INSERT INTO t(x) VALUES (?), (?)"), {integer(1), integer(2)}, 2},
            PluginMutation{QStringLiteral("UPDATE t SET x = ? WHERE x = ?"), {integer(8), integer(7)}, 1}};
}

inline PluginReply planReply(QList<PluginMutation> statements = twoStatements()) {
    PluginReply reply;
    reply.jobResult = PluginJobResult{QStringLiteral("Plan"), QStringLiteral("Fills t"), {}};
    reply.jobMutations = std::move(statements);
    return reply;
}

// One enabled plugin with a read job, a write job and a write table action, and a database
// holding t(x) = {7} with writes on. Job and action runs are answered by `answer`; without an
// answer they are held until the test replies.
struct JobPlugins : ManagerRoots {
    QTemporaryDir files;
    QString path = files.filePath(QStringLiteral("main.sqlite"));
    std::shared_ptr<PluginDatabase> database;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(files.filePath(QStringLiteral("snapshots")));
    std::function<std::optional<PluginReply>(const PluginRequest&)> answer;

    JobPlugins() {
        PluginReply registration = commandsReply();
        registration.jobs = QList<PluginJob>{
            reportJob(), PluginJob{fill, QStringLiteral("Fill"), QStringLiteral("write"), true, reportJob().fields}};
        registration.tableActions =
            QList<PluginCommand>{PluginCommand{QStringLiteral("write"), fix, QStringLiteral("Fix")}};
        runner->script = [this, registration](const PluginRequest& request) -> std::optional<PluginReply> {
            if (request.job || request.tableAction || request.databaseAction)
                return answer ? answer(request) : std::nullopt;
            return registration;
        };
        addPackage(user(), plugin,
                   {QStringLiteral("database.read"), QStringLiteral("schema.read"), QStringLiteral("selection.read"),
                    QStringLiteral("database.write")});
        discover();
        enable(plugin);
        runSQL(path, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (7);");
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
        answer = [](const PluginRequest& request) -> std::optional<PluginReply> {
            return request.job == report ? resultReply() : planReply();
        };
    }

    std::shared_ptr<PluginManager> shared() const { return {std::shared_ptr<PluginManager>(), manager.get()}; }

    // A plan of the write job prepared without the model.
    PluginJobPlan prepare() {
        const PluginInspectorValues values{{QStringLiteral("limit"), PluginInspectorValue::number(5)},
                                           {QStringLiteral("name"), PluginInspectorValue::text(QStringLiteral("all"))}};
        return finishedResult(manager->prepareWriteJob(plugin, fill, database, std::nullopt, values, {}, {}));
    }
    InstalledJob job(const QString& id) {
        for (const InstalledJob& listed : finishedResult(manager->jobs()))
            if (listed.job.id == id)
                return listed;
        throw std::runtime_error("job not listed");
    }
    // A model showing the job `id` on the database.
    std::unique_ptr<PluginJobModel> model(const QString& id) {
        auto made = std::make_unique<PluginJobModel>(shared(), snapshots);
        made->open(job(id), database, std::nullopt);
        return made;
    }

    // Runs `model` with its job held until the test replies; the run the runner got.
    std::shared_ptr<FakePluginRunner::Run> runHeld(PluginJobModel& model) {
        answer = nullptr;
        const std::size_t runs = runner->runCount();
        model.run();
        return runner->waitForRun(runs);
    }

    // The values of t in order, read through a connection of its own.
    QString rows() const { return valueOf(path, "SELECT group_concat(x, ',') FROM (SELECT x FROM t ORDER BY x)"); }
    bool nothingPending() {
        return onManager([&] {
            return core().jobDrafts.empty() && core().jobLeases.empty() && core().jobPreparations.empty();
        });
    }
    bool hasDraft() {
        return onManager([&] { return !core().jobDrafts.empty(); });
    }
};

} // namespace orvik::test
