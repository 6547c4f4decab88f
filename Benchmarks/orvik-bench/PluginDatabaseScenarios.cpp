// What a plugin's database calls cost: its reads through the database host, and the edit history
// each of its writes records.

#include "Scenarios.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace orvik::bench {

// 1,000 small reads as a plugin makes them ("query" calls through the session's `handle`, each
// on its own connection behind the read checks), beside the same statements on one open
// connection and beside a one-shot `sqlite3 -readonly` per query (100 of those). Medians per call.
void pluginQueryScenario(const Items& items, const Options& options) {
    const QString& path = items.path;
    PluginDatabase session(path);
    session.prepare().waitForFinished();
    const auto idOf = [&options](int i) { return 1 + (static_cast<std::int64_t>(i) * 7919) % options.rows; };
    const int calls = 1000;
    std::vector<double> plugin;
    for (int i = 0; i < calls; ++i) {
        PluginDatabaseCall call;
        call.method = QStringLiteral("query");
        call.sql = QStringLiteral("SELECT name, category FROM items WHERE id = ?");
        call.parameters = QList<PluginSQLValue>{{QStringLiteral("integer"), QByteArray::number(idOf(i))}};
        QElapsedTimer timer;
        timer.start();
        const PluginQueryResult result =
            finishedResult(session.handle(call, {QStringLiteral("database.read")}, std::nullopt, nullptr, monotonicSeconds() + 3));
        plugin.push_back(elapsedMilliseconds(timer));
        if (result.rows.size() != 1)
            std::exit(1);
    }
    std::vector<double> connection;
    {
        auto db = SQLiteConnection::open(path, {});
        for (int i = 0; i < calls; ++i) {
            QElapsedTimer timer;
            timer.start();
            auto statement = db->prepare(QByteArrayLiteral("SELECT name, category FROM items WHERE id = ?"),
                                         {SQLiteValue::integer(idOf(i))});
            if (!statement.step())
                std::exit(1);
            connection.push_back(elapsedMilliseconds(timer));
        }
    }
    std::vector<double> shell;
    for (int i = 0; i < 100; ++i) {
        const double time = processMilliseconds(QStringLiteral("sqlite3"),
            {QStringLiteral("-readonly"), path, QStringLiteral("SELECT name, category FROM items WHERE id = %1").arg(idOf(i))});
        if (time < 0)
            break;
        shell.push_back(time);
    }
    const double ours = median(plugin);
    const double open = median(connection);
    const double oneShot = median(shell);
    print("plugin_query.handle_ms", ours);
    print("plugin_query.open_connection_ms", open);
    printAvailable("plugin_query.sqlite3_one_shot_ms", oneShot);
    printRatio("plugin_query.to_open_connection_ratio", ours, open);
    printRatio("plugin_query.to_one_shot_ratio", ours, oneShot);

    // A read whose one LIKE would work for many seconds (a 40,000-character pattern over a text of
    // 131,072, built by the query itself): how long past the read's 1.5 s deadline its answer
    // comes (the goal: at most 250 ms).
    PluginDatabaseCall hostile;
    hostile.method = QStringLiteral("query");
    hostile.sql = QStringLiteral("WITH RECURSIVE s(x, n) AS (SELECT 'a', 0 UNION ALL SELECT x || x, n + 1 FROM s "
                                 "WHERE n < 17) SELECT x LIKE ? FROM s WHERE n = 17");
    hostile.parameters = QList<PluginSQLValue>{
        {QStringLiteral("text"), QByteArray(1, '%') + QByteArray(40000, 'a') + QByteArray(1, 'b')}};
    QElapsedTimer timer;
    timer.start();
    try {
        finishedResult(session.handle(hostile, {QStringLiteral("database.read")}, std::nullopt, nullptr,
                                      monotonicSeconds() + 3));
    } catch (const DatabaseError&) {
        // Stopped at the deadline, as it should be.
    }
    print("plugin_query.long_like_past_deadline_ms",
          elapsedMilliseconds(timer) - PluginDatabase::queryDeadlineSeconds * 1000);
}

// The edit history's cost per plugin write: one `begin` and one `finish` on the history file,
// each opening, checking and closing it with every commit flushed in full, beside the sqlite3
// shell running the same two transactions (the insert with its prune, then the update and its
// changes() check) with synchronous FULL on a file of the same schema: one shell start per write,
// as the store opens the file per call, and 100 writes in one shell, which leaves the start out.
// Both files hold a full history of 1,000 entries first, so every write prunes one. The files
// go into a folder in the working folder; the two sides take turns. Medians per write.
void pluginHistoryScenario(const Options& options) {
    const ScratchFolder scratch("history");
    const QString& folder = scratch.path();
    const QString written = folder + QStringLiteral("/written.sqlite");
    const QString shellFile = folder + QStringLiteral("/shell.sqlite");
    const QString script = folder + QStringLiteral("/write.sql");
    {
        auto db = SQLiteConnection::open(written, {.readOnly = false, .create = true});
        db->execute(QByteArrayLiteral("CREATE TABLE t(x)"));
    }
    PluginHistoryDatabase history(folder + QStringLiteral("/PluginHistory"));
    const QString plugin = QStringLiteral("com.example.bench");
    const QString operation = QStringLiteral("Streaming import: items");
    const auto write = [&] {
        const PluginHistoryEntry entry = history.begin(plugin, operation, written, std::nullopt);
        history.finish(entry, true, 1000);
    };

    // The shell's statements for `count` writes, with entries of the store's own form and size.
    const auto quoted = [](const QByteArray& text) { return "'" + QByteArray(text).replace('\'', "''") + "'"; };
    const auto shellWrites = [&](int count) {
        QByteArray sql = "PRAGMA synchronous=FULL;\nPRAGMA max_page_count=8192;\n"
                         "CREATE TABLE IF NOT EXISTS operations(sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT "
                         "UNIQUE NOT NULL, source TEXT NOT NULL, entry TEXT NOT NULL);\n"
                         "CREATE INDEX IF NOT EXISTS operations_source ON operations(source, sequence);\n";
        for (int i = 0; i < count; ++i) {
            PluginHistoryEntry entry;
            entry.id = QUuid::createUuid();
            entry.plugin = plugin;
            entry.operation = operation;
            entry.sourcePath = written;
            entry.sourceIdentity = history.identity(written);
            entry.started = QDateTime::currentDateTimeUtc();
            const QByteArray id = quoted(canonicalUuid(entry.id).toUtf8());
            sql += "BEGIN IMMEDIATE;\nINSERT INTO operations(id,source,entry) VALUES(" + id + "," +
                   quoted(written.toUtf8()) + "," + quoted(entry.toJson()) +
                   ");\nDELETE FROM operations WHERE sequence NOT IN (SELECT sequence FROM operations ORDER BY "
                   "sequence DESC LIMIT 1000);\nCOMMIT;\n";
            entry.finished = QDateTime::currentDateTimeUtc();
            entry.outcome = QStringLiteral("committed");
            entry.changedRows = 1000;
            sql += "UPDATE operations SET entry=" + quoted(entry.toJson()) + " WHERE id=" + id +
                   ";\nSELECT changes();\n";
        }
        writeFile(script, sql);
    };
    const auto runShell = [&] {
        return processMilliseconds(QStringLiteral("sqlite3"), {shellFile, QStringLiteral(".read '%1'").arg(script)});
    };

    for (int i = 0; i < 1000; ++i)
        write();
    shellWrites(1000);
    const bool shellAvailable = runShell() >= 0;

    const int writes = std::max(50, options.runs * 20);
    std::vector<double> ours;
    std::vector<double> shell;
    for (int i = 0; i < writes; ++i) {
        QElapsedTimer timer;
        timer.start();
        write();
        ours.push_back(elapsedMilliseconds(timer));
        if (shellAvailable) {
            shellWrites(1);
            shell.push_back(runShell());
        }
    }
    constexpr int batch = 100;
    std::vector<double> oursBatch;
    std::vector<double> shellBatch;
    for (int round = 0; round < std::max(3, options.runs); ++round) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < batch; ++i)
            write();
        oursBatch.push_back(elapsedMilliseconds(timer) / batch);
        if (shellAvailable) {
            shellWrites(batch);
            shellBatch.push_back(runShell() / batch);
        }
    }
    if (history.page(std::nullopt, std::nullopt, 50).front().outcome != u"committed") {
        std::fprintf(stderr, "the history did not record the last write\n");
        std::exit(1);
    }
    const double oursTime = median(ours);
    const double shellTime = median(shell);
    const double oursBatchTime = median(oursBatch);
    const double shellBatchTime = median(shellBatch);
    print("plugin_history.begin_finish_ms", oursTime);
    printAvailable("plugin_history.sqlite3_one_start_ms", shellTime);
    printRatio("plugin_history.to_shell_ratio", oursTime, shellTime);
    print("plugin_history.begin_finish_in_100_ms", oursBatchTime);
    printAvailable("plugin_history.sqlite3_in_100_ms", shellBatchTime);
    printRatio("plugin_history.to_shell_in_100_ratio", oursBatchTime, shellBatchTime);
}

} // namespace orvik::bench
