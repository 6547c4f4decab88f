#pragma once

// One enabled user plugin with exporters and importers, over the scripted fake runner, and a real
// database whose writes are on. Exporter and importer runs are answered by `answer`; without an
// answer the run is held until the test replies to it.

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/PatientDatabase.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvik::test {

inline const QString sheetPlugin = QStringLiteral("com.example.sheets");
inline const PluginExporter markdownExporter{QStringLiteral("md"), QStringLiteral("Markdown"), QStringLiteral("md"),
                                             std::nullopt};
inline const PluginExporter csvExporter{QStringLiteral("csv"), QStringLiteral("CSV"), QStringLiteral("csv"),
                                        QStringLiteral("csv")};
inline const PluginImporter linesImporter{QStringLiteral("lines"), QStringLiteral("Lines"), std::nullopt};
inline const PluginImporter csvImporter{QStringLiteral("csv"), QStringLiteral("CSV"), QStringLiteral("csv")};

// Runs `script` on a writable connection of its own, creating the file, and waits for a lock the
// program holds as another program would (Support/PatientDatabase.h). Throws when SQLite refuses.
inline void runSQL(const QString& path, const char* script) {
    const PatientAnswer answer = writePatiently(path, QByteArray(script));
    if (!answer.ok())
        throw std::runtime_error("script failed: " + answer.failure.toStdString());
}

// The first value of the first row of `sql`, as text, read as runSQL writes. Throws when SQLite
// refuses.
inline QString valueOf(const QString& path, const QByteArray& sql) {
    const PatientAnswer answer = readPatiently(path, sql);
    if (!answer.ok())
        throw std::runtime_error("read failed: " + answer.failure.toStdString());
    return answer.first ? answer.first->display() : QStringLiteral("(no row)");
}

struct SheetPlugins : ManagerRoots {
    QTemporaryDir files;
    QString path = files.filePath(QStringLiteral("main.sqlite"));
    std::shared_ptr<PluginDatabase> database;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(files.filePath(QStringLiteral("snapshots")));
    std::function<std::optional<PluginReply>(const PluginRequest&)> answer;

    SheetPlugins() {
        PluginReply registration = commandsReply();
        registration.exporters = QList<PluginExporter>{markdownExporter, csvExporter};
        registration.importers = QList<PluginImporter>{linesImporter, csvImporter};
        runner->script = [this, registration](const PluginRequest& request) -> std::optional<PluginReply> {
            if (request.exporter || request.importer)
                return answer ? answer(request) : std::nullopt;
            return registration;
        };
        addPackage(user(), sheetPlugin,
                   {QStringLiteral("database.read"), QStringLiteral("database.write"),
                    QStringLiteral("file.readSelected"), QStringLiteral("file.writeSelected")});
        discover();
        enable(sheetPlugin);
        runSQL(path, "CREATE TABLE many(n INTEGER);"
                     "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 30)"
                     " INSERT INTO many SELECT n FROM c;"
                     "CREATE TABLE few(n INTEGER); INSERT INTO few VALUES (1), (2), (3);"
                     "CREATE TABLE empty(n INTEGER);"
                     "CREATE TABLE notes(position INTEGER, body TEXT, Line TEXT, \"caf\xc3\xa9\" TEXT);");
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
    }

    // The manager as the models hold it; it lives as long as this fixture.
    std::shared_ptr<PluginManager> shared() const { return {std::shared_ptr<PluginManager>(), manager.get()}; }

    // Exporter runs answer with the number of rows they were given.
    void answerExports() {
        answer = [](const PluginRequest& request) -> std::optional<PluginReply> {
            PluginReply reply;
            reply.exportedText = QStringLiteral("rows: ") + QString::number(request.exportData->rows.size()) + u'\n';
            return reply;
        };
    }
    // Importer runs answer with `rows` rows of text under `columns`.
    void answerImports(const QStringList& columns, int rows) {
        answer = [columns, rows](const PluginRequest&) -> std::optional<PluginReply> {
            PluginQueryResult result;
            result.columns = columns;
            for (int row = 0; row < rows; ++row) {
                QList<PluginSQLValue> cells;
                for (qsizetype column = 0; column < columns.size(); ++column)
                    cells.append(PluginSQLValue{QStringLiteral("text"), QByteArray::number(row + 1)});
                result.rows.append(cells);
            }
            PluginReply reply;
            reply.imported = result;
            return reply;
        };
    }
    QString file(const QString& name, const QByteArray& bytes) const {
        const QString written = files.filePath(name);
        writeFile(written, bytes);
        return written;
    }
    bool noExportDrafts() {
        return onManager([&] { return core().exportDrafts.empty() && core().exportLeases.empty(); });
    }
    bool noImportDrafts() {
        return onManager([&] { return core().importDrafts.empty() && core().importLeases.empty(); });
    }
};

// Holds the manager's executor until released, so the next manager call waits behind it.
class HeldManager {
public:
    explicit HeldManager(PluginManager::Core& core) {
        held_ = core.call([state = state_] {
            std::unique_lock guard(state->lock);
            state->changed.wait(guard, [&] { return state->released; });
        });
    }
    ~HeldManager() { release(); }
    void release() {
        {
            const std::lock_guard guard(state_->lock);
            state_->released = true;
        }
        state_->changed.notify_all();
        held_.waitForFinished();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    QFuture<void> held_;
};

} // namespace orvik::test
