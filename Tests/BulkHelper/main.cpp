// Runs one plugin bulk write to its end, for the tests that kill it with SIGKILL somewhere in
// the middle and then look at what it left behind.
//
//   orvik-bulk-helper import DATABASE STORE HISTORY STAGING CSV
//       stages CSV (a header "a,b" and its rows) below the staging root STAGING and imports it
//       into the table `imported(a, b)` of DATABASE by the streamed import
//   orvik-bulk-helper job DATABASE STORE HISTORY
//       commits a job plan of four UPDATEs of `items`, each setting v = 1 on 20 rows (ids 1-80)
//
//   orvik-bulk-helper history HISTORY DATABASE
//       records one write of DATABASE in the edit history: begins its entry and finishes it as
//       committed with 7 changed rows
//
// The first two keep their recovery snapshots in the store rooted at STORE, and all keep their
// edit history in the history folder HISTORY. The first two print "writing" right before the
// bulk write starts and "done N" (the rows written) once it has returned.
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <exception>
#include <memory>

using namespace orvik;

namespace {

struct Session {
    Session(const QString& path, const QString& store, const QString& historyFile)
        : database(path), snapshots(std::make_shared<SnapshotService>(store)) {
        database.prepare().waitForFinished();
        database.writePolicy()->update(true);
        history.store = std::make_shared<PluginHistoryDatabase>(historyFile);
        history.plugin = QStringLiteral("com.example.bulk");
    }

    PluginDatabase database;
    std::shared_ptr<SnapshotService> snapshots;
    PluginHistoryContext history;
    std::shared_ptr<PluginReadLifetime> lease = std::make_shared<PluginReadLifetime>();
};

void announceWrite() {
    std::printf("writing\n");
    std::fflush(stdout);
}

std::int64_t runImport(Session& session, const QString& staging, const QString& csv) {
    session.history.operation = QStringLiteral("Streaming import: imported");
    PluginStreaming streaming(staging);
    std::shared_ptr<PluginStreamSpool> spool =
        streaming.prepare(csv, QStringLiteral("csv"), session.lease).takeResult();
    const PluginImportTarget target = finishedResult(session.database.importTarget(QStringLiteral("imported")));
    announceWrite();
    return finishedResult(session.database
        .importStream(std::move(spool), {0, 1}, QStringLiteral("INSERT INTO \"imported\" (\"a\",\"b\") VALUES (?,?)"),
                      target, session.database.writePolicy()->ticket(), session.lease, session.snapshots,
                      session.history));
}

std::int64_t runJob(Session& session) {
    session.history.operation = QStringLiteral("Plugin write job");
    PluginJobPlan plan;
    for (int first = 1; first <= 61; first += 20) {
        plan.statements.append(
            {QStringLiteral("UPDATE items SET v = 1 WHERE id BETWEEN ? AND ?"),
             {{QStringLiteral("integer"), QByteArray::number(first)},
              {QStringLiteral("integer"), QByteArray::number(first + 19)}},
             20});
    }
    const std::shared_ptr<PluginJobRevision> revision = finishedResult(session.database.jobRevision());
    announceWrite();
    return finishedResult(session.database
        .commitJob(plan, revision, session.database.writePolicy()->ticket(), session.lease, session.snapshots, {}, {},
                   session.history))
        .changedRows;
}

} // namespace

int main(int argc, char** argv) {
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (!((mode == "import" && argc == 7) || (mode == "job" && argc == 5) || (mode == "history" && argc == 4))) {
        std::fprintf(stderr, "usage: orvik-bulk-helper import DATABASE STORE HISTORY STAGING CSV\n"
                             "       orvik-bulk-helper job DATABASE STORE HISTORY\n"
                             "       orvik-bulk-helper history HISTORY DATABASE\n");
        return 2;
    }
    try {
        if (mode == "history") {
            PluginHistoryDatabase history(QFile::decodeName(argv[2]));
            const PluginHistoryEntry entry = history.begin(QStringLiteral("com.example.bulk"), QStringLiteral("Plugin write"),
                                                           QFile::decodeName(argv[3]), std::nullopt);
            history.finish(entry, true, 7);
            return 0;
        }
        Session session(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), QFile::decodeName(argv[4]));
        const std::int64_t written = mode == "import"
                                         ? runImport(session, QFile::decodeName(argv[5]), QFile::decodeName(argv[6]))
                                         : runJob(session);
        std::printf("done %lld\n", static_cast<long long>(written));
        std::fflush(stdout);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
