// orvik-bench: end-to-end figures of the core on a generated database of a million rows.
// Prints one `name=value` line per figure; times are milliseconds (median of several runs).
//
//   orvik-bench [--db PATH] [--rows N] [--runs N] SCENARIO...
//   scenarios: page, count, query, capture, compare, transfer and review (these four are not run
//   by default: they write copies of the file or of its rows), and plugin (no database: one run
//   of a trivial plugin through the real runner, with a spare runner ready and cold, beside a
//   bare start of /bin/true, and the idle spare's memory), and plugins (no database: discovery of
//   64 enabled user plugins through the manager and the real runner, and a command run with one
//   read query with the spare runner ready, beside a bare runner start),
//   and plugin-soak
//   (no database: 4,000 starts of a trivial plugin through the real runner, four at a time, while
//   busy threads keep every processor loaded; counts the runs that failed, none may),
//   and stage (no database: a generated CSV and typed JSON Lines file staged for import beside
//   the sqlite3 shell's `.import`), and bulk (no database: a generated CSV file imported by a
//   plugin's streamed import and exported again, beside the sqlite3 shell), and guards (no
//   database: generated tables of blobs read for a deletion and deleted, beside their page read),
//   and plugin-json (no database: a table inspection of almost 256 KiB and a page of 64
//   components read and checked, beside the sqlite3 shell's json_valid of the same bytes),
//   plugin-history (no database: an edit history entry begun and finished, beside the sqlite3
//   shell running the same two transactions), and plugin-export (the table items saved whole by
//   a plugin's native CSV exporter through the export sheet's model, preview and save, beside
//   `sqlite3 -csv db "SELECT * FROM items"`), and plugin-job-commit (no database: a 100,000-row
//   table of a plugin App replaced whole by a write job through the job panel's model, its plan
//   staged and then committed behind a recovery snapshot, beside the sqlite3 shell taking a
//   `.backup` of a copy of the same file and running the same DELETE and INSERT in one
//   transaction), and plugin-page (no database, offscreen: a page of 64 components holding a
//   100-point, 8-series chart and a 200-row table built and painted for the first time in the
//   scroll area an inspector shows it in), automation-store (no database: the largest rule
//   file of 16 rules saved and loaded through the rule store, beside the sqlite3 shell's
//   json_valid of the same bytes), app-create (no database: a blank and a template
//   database file made by the App service, beside `sqlite3 new.sqlite < script` running the same
//   statements), app-upgrade (no database: App upgrades that create an index or drop a column of
//   100,000 and 1,000,000 rows through the database host, beside the sqlite3 shell running the
//   same statement on a copy), app-upgrade-limit (no database: the table sizes from 1,000,000
//   rows on at which the 3-second limit of a migration run ends those upgrades) and patch (no
//   database: the guarded SQL patch of 1,000 updated rows of a compared table of 200,000 and of
//   1,000,000 rows with a unique index on an expression, built in both directions with its trial
//   timed apart, beside `sqlite3 copy.sqlite < patch.sql` applying the same script)
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Snapshots/DatabaseDiffService.h"
#include "OrvikCore/Snapshots/PatchSQL.h"
#include "OrvikCore/Transfer/FileTransfer.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Package/PluginImportTarget.h"
#include "OrvikCore/Plugins/Package/PluginInspection.h"
#include "OrvikCore/Plugins/Package/PluginPage.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginTemplateSeed.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerProcess.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"
#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Inspectors/PluginPageView.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Workspace/Workspace.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QProcess>
#include <QScopeGuard>
#include <QScrollArea>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <unistd.h>

using namespace orvik;

namespace {

struct Options {
    QString database = QStringLiteral("orvik-bench.sqlite");
    std::int64_t rows = 1000000;
    int runs = 5;
    QStringList scenarios;
};

void print(const char* name, double value) { std::printf("%s=%.3f\n", name, value); }
void print(const char* name, std::int64_t value) { std::printf("%s=%lld\n", name, static_cast<long long>(value)); }

double medianMilliseconds(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Rows 1 to `rows` of the table `items`: about 100 bytes per row, an INTEGER PRIMARY KEY and an
// unindexed text column `name` in no particular order.
void insertItems(SQLiteConnection& db, std::int64_t rows) {
    db.execute(QByteArrayLiteral(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO items (id, name, category, price, quantity, note) "
                   "SELECT i, printf('item %08x %d', (i * 2654435761) % 4294967296, i), "
                   "'category ' || (i % 97), (i % 10000) / 100.0, i % 1000, "
                   "printf('note for item %d: %s', i, substr('lorem ipsum dolor sit amet consectetur', 1 + i % 20)) "
                   "FROM n"),
               {SQLiteValue::integer(rows)});
}

// The table `items` of `insertItems`, for sorted browsing by `name`.
void ensureDatabase(const Options& options) {
    if (QFileInfo::exists(options.database)) {
        auto db = SQLiteConnection::open(options.database, {});
        auto statement = db->prepare(QByteArrayLiteral("SELECT count(*) FROM items"));
        if (statement.step() && statement.value(0).integerValue() == options.rows)
            return;
        std::fprintf(stderr, "%s does not hold %lld rows; remove it or choose another --db\n",
                     qPrintable(options.database), static_cast<long long>(options.rows));
        std::exit(2);
    }
    std::fprintf(stderr, "Generating %lld rows in %s ...\n", static_cast<long long>(options.rows),
                 qPrintable(options.database));
    SQLiteConnection::Options writable;
    writable.readOnly = false;
    writable.create = true;
    auto db = SQLiteConnection::open(options.database, writable);
    db->execute(QByteArrayLiteral("PRAGMA journal_mode = WAL"));
    db->execute(QByteArrayLiteral("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT, "
                                  "price REAL, quantity INTEGER, note TEXT)"));
    db->transaction([&] { insertItems(*db, options.rows); });
    db->execute(QByteArrayLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

void pageScenario(DatabaseReader& reader, const TableSchema& schema, const Options& options) {
    const std::int64_t depth = options.rows * 9 / 10;
    auto load = [&](const BrowseRequest& request, const std::optional<PageToken>& token) {
        RowPage page = finishedResult(reader.page(schema, request, token));
        if (page.rows.isEmpty()) {
            std::fprintf(stderr, "empty page\n");
            std::exit(1);
        }
    };
    BrowseRequest plain;
    BrowseRequest sorted;
    sorted.sort = TableSort{QStringLiteral("name"), true};
    const PageToken keyset{{SQLiteValue::integer(depth)}, depth};
    const PageToken offset{{}, depth};

    const double first = medianMilliseconds(options.runs, [&] { load(plain, std::nullopt); });
    const double keysetDeep = medianMilliseconds(options.runs, [&] { load(plain, keyset); });
    const double offsetDeep = medianMilliseconds(options.runs, [&] { load(plain, offset); });
    const int sortedRuns = std::max(1, options.runs / 2);
    const double sortedFirst = medianMilliseconds(sortedRuns, [&] { load(sorted, std::nullopt); });
    const double sortedDeep = medianMilliseconds(sortedRuns, [&] { load(sorted, offset); });
    print("page.rows", options.rows);
    print("page.depth", depth);
    print("page.first_ms", first);
    print("page.keyset_deep_ms", keysetDeep);
    print("page.offset_deep_ms", offsetDeep);
    print("page.sorted_first_ms", sortedFirst);
    print("page.sorted_deep_ms", sortedDeep);
    print("page.keyset_deep_to_first_ratio", keysetDeep / first);
}

void countScenario(DatabaseReader& reader, const TableSchema& schema, const Options& options) {
    std::int64_t rows = 0;
    const double time = medianMilliseconds(options.runs, [&] { rows = finishedResult(reader.count(schema, {})); });
    print("count.rows", rows);
    print("count_ms", time);
}

// Milliseconds the sqlite3 shell takes to print `sql` to /dev/null, or a negative number when
// the shell is missing.
double shellMilliseconds(const Options& options, const QString& sql) {
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (shell.isEmpty())
        return -1;
    return medianMilliseconds(std::max(1, options.runs / 2), [&] {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(shell, {QStringLiteral("-readonly"), options.database, sql});
        process.waitForFinished(-1);
    });
}

void queryScenario(const Options& options) {
    const QString sql = QStringLiteral("SELECT * FROM items");
    const QString path = QFileInfo(options.database).absoluteFilePath();
    std::int64_t rows = 0;
    auto firstPage = [&] {
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        const QueryPage page = finishedResult(executor.start(sql, std::nullopt));
        rows = page.rows.size();
        executor.close().waitForFinished();
    };
    auto wholeResult = [&] {
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        QueryPage page = finishedResult(executor.start(sql, std::nullopt));
        std::int64_t offset = page.rows.size();
        while (!page.finished) {
            page = finishedResult(executor.page(offset));
            offset += page.rows.size();
        }
        rows = offset;
        executor.close().waitForFinished();
    };
    // The same result paged through the window's query model, as the result grid asks for it: the
    // placeholder row after the known rows, one page at a time, through the bounded page cache.
    std::int64_t modelRows = 0;
    auto wholeResultThroughModel = [&] {
        Workspace workspace;
        workspace.open(path);
        while (!workspace.session() || workspace.busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QueryModel& model = workspace.query();
        model.setSql(sql);
        model.run();
        while (model.busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        while (!model.finished() && !workspace.error()) {
            model.row(model.count());
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        if (workspace.error())
            std::fprintf(stderr, "query model: %s\n", qPrintable(*workspace.error()));
        modelRows = model.count();
        workspace.close();
        while (!workspace.closed().isFinished())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
    const double first = medianMilliseconds(options.runs, firstPage);
    const double whole = medianMilliseconds(std::max(1, options.runs / 2), wholeResult);
    // A window records recent documents and statement history in the user's settings; the bench
    // keeps its own in the test locations and removes them afterwards.
    QStandardPaths::setTestModeEnabled(true);
    const double throughModel = medianMilliseconds(std::max(1, options.runs / 2), wholeResultThroughModel);
    QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).clear();
    QStandardPaths::setTestModeEnabled(false);
    const double shell = shellMilliseconds(options, sql);
    print("query.rows", rows);
    print("query.first_page_ms", first);
    print("query.all_pages_ms", whole);
    print("query.model_rows", modelRows);
    print("query.model_all_pages_ms", throughModel);
    print("query.sqlite3_shell_ms", shell);
    if (shell > 0) {
        print("query.first_page_to_shell_ratio", first / shell);
        print("query.all_pages_to_shell_ratio", whole / shell);
    }
}

// Milliseconds one run of `program` with `arguments` takes, or a negative number when the
// program is missing or fails. Its output goes to `output`, or nowhere when none is given; it
// reads `input` when one is given.
double processMilliseconds(const QString& program, const QStringList& arguments, const QString& output = {},
                           const QString& input = {}) {
    const QString executable = QStandardPaths::findExecutable(program);
    if (executable.isEmpty())
        return -1;
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.setStandardOutputFile(output.isEmpty() ? QProcess::nullDevice() : output);
    if (!input.isEmpty())
        process.setStandardInputFile(input);
    process.start(executable, arguments);
    process.waitForFinished(-1);
    const double time = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return -1;
    }
    return time;
}

double median(std::vector<double> times) {
    if (times.empty())
        return -1;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A snapshot of the whole file through the store, beside the other ways to copy a live database:
// the sqlite3 shell's online backup and VACUUM INTO, and a plain copy flushed to disk. The copies
// go next to the database, on the same volume; the four take turns in every round, so a change of
// load during the run weighs on all of them alike.
void captureScenario(const Options& options) {
    const QString source = QFileInfo(options.database).absoluteFilePath();
    QTemporaryDir scratch(QFileInfo(source).absolutePath() + QStringLiteral("/orvik-bench-capture-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder beside %s\n", qPrintable(source));
        std::exit(1);
    }
    const QString out = scratch.filePath(QStringLiteral("copy.sqlite"));
    auto removeOut = [&] {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(out + QLatin1String(suffix));
    };
    SnapshotService service(scratch.filePath(QStringLiteral("store")));
    std::int64_t bytes = 0;
    std::vector<double> captures, backups, vacuums, copies;
    for (int run = 0; run < options.runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const Snapshot snapshot = finishedResult(service.create(source, QStringLiteral("bench")));
        captures.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        bytes = snapshot.size;
        removeRecursively(service.folder(snapshot));

        removeOut();
        if (const double time = processMilliseconds(QStringLiteral("sqlite3"), {source, QStringLiteral(".backup '%1'").arg(out)}); time >= 0)
            backups.push_back(time);
        removeOut();
        if (const double time = processMilliseconds(QStringLiteral("sqlite3"), {source, QStringLiteral("VACUUM INTO '%1'").arg(out)}); time >= 0)
            vacuums.push_back(time);
        removeOut();
        const double copy = processMilliseconds(QStringLiteral("cp"), {source, out});
        const double sync = copy < 0 ? -1 : processMilliseconds(QStringLiteral("sync"), {out});
        if (sync >= 0)
            copies.push_back(copy + sync);
        removeOut();
    }
    const double capture = median(captures);
    const double backup = median(backups);
    const double vacuum = median(vacuums);
    const double copySync = median(copies);
    print("capture.bytes", bytes);
    print("capture.create_ms", capture);
    print("capture.sqlite3_backup_ms", backup);
    print("capture.sqlite3_vacuum_into_ms", vacuum);
    print("capture.cp_sync_ms", copySync);
    if (backup > 0)
        print("capture.to_backup_ratio", capture / backup);
    if (vacuum > 0)
        print("capture.to_vacuum_into_ratio", capture / vacuum);
    if (copySync > 0)
        print("capture.to_cp_sync_ratio", capture / copySync);
}

// Two copies of the file about 1 % apart (rows/100 updates, rows/1000 deletions, rows/1000
// insertions in the second) compared as two snapshots, beside `sqldiff --primarykey` on the same
// two files; the two take turns in every round. The copies go next to the database.
void compareScenario(const Options& options) {
    const QString source = QFileInfo(options.database).absoluteFilePath();
    QTemporaryDir scratch(QFileInfo(source).absolutePath() + QStringLiteral("/orvik-bench-compare-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder beside %s\n", qPrintable(source));
        std::exit(1);
    }
    const QString before = scratch.filePath(QStringLiteral("before.sqlite"));
    const QString after = scratch.filePath(QStringLiteral("after.sqlite"));
    SQLiteConnection::Options writable;
    writable.readOnly = false;
    if (!QFile::copy(source, before)) {
        std::fprintf(stderr, "cannot copy %s\n", qPrintable(source));
        std::exit(1);
    }
    SQLiteConnection::open(before, writable)->execute(QByteArrayLiteral("PRAGMA journal_mode = DELETE"));
    if (!QFile::copy(before, after)) {
        std::fprintf(stderr, "cannot copy %s\n", qPrintable(before));
        std::exit(1);
    }
    {
        auto db = SQLiteConnection::open(after, writable);
        db->transaction([&] {
            const SQLiteValue rows = SQLiteValue::integer(options.rows);
            db->execute(QByteArrayLiteral("UPDATE items SET quantity = quantity + 1 WHERE id % 100 = 1"));
            db->execute(QByteArrayLiteral("DELETE FROM items WHERE id % 1000 = 2"));
            db->execute(QByteArrayLiteral("INSERT INTO items (id, name, category, price, quantity, note) "
                                          "SELECT id + ?, name, category, price, quantity, note FROM items "
                                          "WHERE id % 1000 = 3"),
                        {rows});
        });
    }

    std::vector<double> compares, diffs;
    std::int64_t storeBytes = 0;
    TableDifference items;
    for (int run = 0; run < options.runs; ++run) {
        DatabaseDiffService service;
        Snapshot first;
        first.id = QUuid::createUuid();
        first.databaseID = QStringLiteral("bench");
        Snapshot second = first;
        second.id = QUuid::createUuid();
        auto older = std::make_shared<SnapshotLease>(first, before, FileLock::adopt(-1, true));
        auto newer = std::make_shared<SnapshotLease>(second, after, FileLock::adopt(-1, true));
        QElapsedTimer timer;
        timer.start();
        const QList<TableDifference> result = finishedResult(service.compare(older, newer));
        compares.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        for (const TableDifference& entry : result)
            if (entry.id() == u"table:items")
                items = entry;
        const QString folder = finishedResult(service.resultFolder());
        storeBytes = 0;
        for (const char* name : {"results.sqlite", "results.sqlite-journal"})
            storeBytes += QFileInfo(folder + u'/' + QLatin1String(name)).size();
        service.close().waitForFinished();

        if (const double time = processMilliseconds(QStringLiteral("sqldiff"), {QStringLiteral("--primarykey"), before, after});
            time >= 0)
            diffs.push_back(time);
    }
    const double compare = median(compares);
    const double sqldiff = median(diffs);
    print("compare.status_compared", static_cast<std::int64_t>(items.compared() ? 1 : 0));
    print("compare.inserted", items.inserted);
    print("compare.updated", items.updated);
    print("compare.deleted", items.deleted);
    print("compare.result_store_bytes", storeBytes);
    print("compare.compare_ms", compare);
    print("compare.sqldiff_ms", sqldiff);
    if (sqldiff > 0)
        print("compare.to_sqldiff_ratio", compare / sqldiff);
}

// Prints a time figure, or "not available" when the work could not run.
void printAvailable(const char* name, double value) {
    if (value >= 0)
        print(name, value);
    else
        std::printf("%s=not available\n", name);
}

void printRatio(const char* name, double ours, double shell) {
    if (ours >= 0 && shell > 0)
        print(name, ours / shell);
}

// The table exported as CSV beside `sqlite3 -csv` printing the same rows to a file, and that file
// imported again into a new table and into an existing typed table beside the shell's `.import`.
// Every file goes into a folder next to the database; the two sides take turns in every round.
void transferScenario(const TableSchema& schema, const Options& options) {
    const QString source = QFileInfo(options.database).absoluteFilePath();
    QTemporaryDir scratch(QFileInfo(source).absolutePath() + QStringLiteral("/orvik-bench-transfer-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder beside %s\n", qPrintable(source));
        std::exit(1);
    }
    const QString ours = scratch.filePath(QStringLiteral("export.csv"));
    const QString theirs = scratch.filePath(QStringLiteral("shell.csv"));
    const QString target = scratch.filePath(QStringLiteral("import.sqlite"));
    const char* typedTable = "CREATE TABLE typed (id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT, "
                             "price REAL, quantity INTEGER, note TEXT)";
    // A new empty database for every import, with the typed table when asked for.
    auto freshTarget = [&](bool withTypedTable) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(target + QLatin1String(suffix));
        SQLiteConnection::Options writable;
        writable.readOnly = false;
        writable.create = true;
        auto db = SQLiteConnection::open(target, writable);
        if (withTypedTable)
            db->execute(QByteArray(typedTable));
    };
    auto typedSchema = [&] {
        DatabaseReader reader;
        finishedResult(reader.open(target));
        TableSchema result = finishedResult(reader.schema(DatabaseObject{QStringLiteral("typed"), QStringLiteral("table"), {}}));
        reader.close().waitForFinished();
        return result;
    };

    FileTransfer transfer;
    std::int64_t exported = 0;
    std::int64_t imported = 0;
    bool importAvailable = true;
    std::vector<double> exports, shellExports, newImports, shellNewImports, typedImports, shellTypedImports;
    for (int run = 0; run < options.runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        exported = transfer.exportNow(source, schema, {}, std::nullopt, std::nullopt, ExportFormat::csv, ours, {});
        exports.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        QFile::remove(theirs);
        if (const double time = processMilliseconds(QStringLiteral("sqlite3"),
                                                    {QStringLiteral("-readonly"), QStringLiteral("-csv"), source,
                                                     QStringLiteral("SELECT * FROM items")},
                                                    theirs);
            time >= 0)
            shellExports.push_back(time);

        for (const bool existing : {false, true}) {
            freshTarget(existing);
            if (importAvailable) {
                const std::optional<TableSchema> into = existing ? std::optional<TableSchema>(typedSchema()) : std::nullopt;
                try {
                    timer.restart();
                    imported = transfer
                                   .importNow(ours, target, existing ? QStringLiteral("typed") : QStringLiteral("items"),
                                              into, CSVOptions{}, {})
                                   .rows;
                    (existing ? typedImports : newImports).push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
                } catch (const DatabaseError& error) {
                    std::fprintf(stderr, "import: %s\n", qPrintable(error.errorDescription()));
                    importAvailable = false;
                }
                freshTarget(existing);
            }
            const QString command = existing ? QStringLiteral(".import --csv --skip 1 '%1' typed").arg(ours)
                                             : QStringLiteral(".import --csv '%1' items").arg(ours);
            if (const double time = processMilliseconds(QStringLiteral("sqlite3"), {target, command}); time >= 0)
                (existing ? shellTypedImports : shellNewImports).push_back(time);
        }
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(target + QLatin1String(suffix));

    const double exportTime = median(exports);
    const double shellExport = median(shellExports);
    const double newImport = importAvailable ? median(newImports) : -1;
    const double shellNewImport = median(shellNewImports);
    const double typedImport = importAvailable ? median(typedImports) : -1;
    const double shellTypedImport = median(shellTypedImports);
    print("transfer.rows", exported);
    print("transfer.export_bytes", static_cast<std::int64_t>(QFileInfo(ours).size()));
    print("transfer.export_csv_ms", exportTime);
    printAvailable("transfer.sqlite3_csv_ms", shellExport);
    printRatio("transfer.export_to_shell_ratio", exportTime, shellExport);
    if (importAvailable)
        print("transfer.imported_rows", imported);
    else
        std::printf("transfer.imported_rows=not available\n");
    printAvailable("transfer.import_new_ms", newImport);
    printAvailable("transfer.sqlite3_import_new_ms", shellNewImport);
    printRatio("transfer.import_new_to_shell_ratio", newImport, shellNewImport);
    printAvailable("transfer.import_existing_ms", typedImport);
    printAvailable("transfer.sqlite3_import_existing_ms", shellTypedImport);
    printRatio("transfer.import_existing_to_shell_ratio", typedImport, shellTypedImport);
}

// A guided trim of `note` over the whole table with rows/10 (at most 100,000) changes: in every
// round two fresh copies of the file beside the database get the same notes padded with spaces;
// the first is prepared and committed (recovery snapshot included) by the stager, timed apart; the
// second is first captured alone into another store the way the commit captures (under a write
// reservation: the recovery snapshot's whole-file copy; a plain `cp` + `sync` of it is printed for
// reference), then trimmed by
// `sqlite3 copy.db "UPDATE items SET note = trim(note)"`. The floor is that UPDATE plus the
// capture alone: no reviewed change can cost less than writing the rows and copying the file.
void reviewScenario(const Options& options) {
    const QString source = QFileInfo(options.database).absoluteFilePath();
    QTemporaryDir scratch(QFileInfo(source).absolutePath() + QStringLiteral("/orvik-bench-review-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder beside %s\n", qPrintable(source));
        std::exit(1);
    }
    const std::int64_t changes = std::min<std::int64_t>(100000, options.rows / 10);
    const QString ours = scratch.filePath(QStringLiteral("review.sqlite"));
    const QString theirs = scratch.filePath(QStringLiteral("shell.sqlite"));
    const QString plain = scratch.filePath(QStringLiteral("plain.sqlite"));
    auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    std::vector<double> prepares, commits, captures, copies, shells;
    std::int64_t scanned = 0;
    std::int64_t changed = 0;
    for (int run = 0; run < options.runs; ++run) {
        removeRecursively(scratch.path());
        makePrivateFolder(scratch.path(), false);
        SQLiteConnection::Options writable;
        writable.readOnly = false;
        for (const QString& copy : {ours, theirs}) {
            SQLiteConnection::open(source, writable)
                ->execute(QByteArrayLiteral("VACUUM INTO ?"), {SQLiteValue::text(QStringView(copy))});
            SQLiteConnection::open(copy, writable)
                ->execute(QByteArrayLiteral("UPDATE items SET note = '  ' || note || '  ' WHERE id <= ?"),
                          {SQLiteValue::integer(changes)});
        }

        DatabaseReader reader;
        const QList<DatabaseObject> objects = finishedResult(reader.open(ours));
        const auto items = std::find_if(objects.begin(), objects.end(),
                                        [](const DatabaseObject& object) { return object.name == u"items"; });
        const TableSchema schema = finishedResult(reader.schema(*items));
        reader.close().waitForFinished();

        SnapshotService snapshots(scratch.filePath(QStringLiteral("store")));
        ReviewedChanges stager;
        QElapsedTimer timer;
        timer.start();
        const ChangeReview review = stager.cleanupNow(ours, schema, BrowseRequest(), std::nullopt,
                                                      QStringLiteral("note"), CleanupOperation::trim, {}, {}, policy);
        prepares.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        stager.commitNow(review.id, snapshots);
        commits.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        scanned = review.scanned;
        changed = review.changed();

        SnapshotService alone(scratch.filePath(QStringLiteral("store-alone")));
        timer.restart();
        {
            const std::int64_t ticket = policy->ticket();
            const auto reservation = SQLiteConnection::open(theirs, writable);
            reservation->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
            const FileLock catalog = alone.lockCatalog();
            alone.capture(theirs, QStringLiteral("Before guided changes to items"), {},
                          [&policy, ticket] { policy->check(ticket); }, true);
        }
        captures.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        const double copy = processMilliseconds(QStringLiteral("cp"), {theirs, plain});
        const double sync = copy < 0 ? -1 : processMilliseconds(QStringLiteral("sync"), {plain});
        if (sync >= 0)
            copies.push_back(copy + sync);
        if (const double time = processMilliseconds(QStringLiteral("sqlite3"),
                                                    {theirs, QStringLiteral("UPDATE items SET note = trim(note)")});
            time >= 0)
            shells.push_back(time);
    }

    const double prepare = median(prepares);
    const double commit = median(commits);
    std::vector<double> totals;
    for (std::size_t run = 0; run < prepares.size(); ++run)
        totals.push_back(prepares[run] + commits[run]);
    const double total = median(totals);
    const double capture = median(captures);
    const double shell = median(shells);
    const double floor = shell >= 0 ? shell + capture : -1;
    print("review.scanned", scanned);
    print("review.changes", changed);
    print("review.prepare_ms", prepare);
    print("review.commit_ms", commit);
    print("review.total_ms", total);
    print("review.snapshot_alone_ms", capture);
    printAvailable("review.cp_sync_ms", median(copies));
    printAvailable("review.sqlite3_update_ms", shell);
    printAvailable("review.floor_ms", floor);
    printRatio("review.to_shell_ratio", total, shell);
    printRatio("review.to_floor_ratio", total, floor);
}

// The ids of this process's children, from every thread's list (a runner is the child of the
// thread that started it).
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> found;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!list.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& id : list.readAll().split(' '))
            if (const int pid = id.trimmed().toInt(); pid > 0)
                found.push_back(pid);
    }
    return found;
}

// Processor ticks the process `pid` has used, and whether it sleeps; nothing once it is gone.
std::optional<std::pair<long long, bool>> processorTicks(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    return std::pair{fields.at(11).toLongLong() + fields.at(12).toLongLong(), fields.at(0) == "S"};
}

// The spare runner once it has started and settled: the only child, asleep on its request pipe
// with no processor time added over 50 ms. 0 when none settles within ten seconds.
pid_t settledSpare() {
    QElapsedTimer waited;
    waited.start();
    std::optional<std::pair<long long, bool>> before;
    while (waited.elapsed() < 10'000) {
        const std::vector<pid_t> children = childProcesses();
        const auto now = children.size() == 1 ? processorTicks(children.front()) : std::nullopt;
        if (now && before && now->second && now->first == before->first)
            return children.front();
        before = now;
        ::usleep(50'000);
    }
    return 0;
}

// One field of /proc/PID/FILE ("VmRSS:", "Pss:") in MiB; -1 when unreadable.
double memoryField(pid_t pid, const char* file, const QByteArray& field) {
    QFile text(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!text.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : text.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').front().toDouble() / 1024.0;
    return -1;
}

// One run of a trivial plugin, start to reply, through the runtime the application uses (the
// isolated runner from its checked, sealed copy): with the spare runner started and settled
// before each run, and cold (a runtime that keeps no spare), against their floor: /bin/true
// started the same way on the same pipes, until its exit and end of output. Also the memory the
// idle spare holds.
void pluginScenario(const Options& options) {
    PluginRequest request;
    request.requiresIsolation = true;
    request.command = QStringLiteral("hello");
    request.source = QStringLiteral("function main(request) { return { output: { title: 'Hello', text: request.command } }; }");
    const auto runOnce = [&request](PluginRuntime& runtime) {
        const PluginReply reply = finishedResult(runtime.invoke(request));
        if (!reply.output)
            std::exit(1);
    };

    double spareRss = -1;
    double sparePss = -1;
    std::vector<double> spared;
    {
        PluginRuntime runtime(PluginRuntime::bundledRunner());
        runOnce(runtime); // warms the page cache and leaves the first spare
        for (int run = 0; run < options.runs; ++run) {
            const pid_t spare = settledSpare();
            if (spare == 0) {
                std::fprintf(stderr, "no spare runner settled\n");
                std::exit(1);
            }
            if (run == 0) {
                spareRss = memoryField(spare, "status", "VmRSS:");
                sparePss = memoryField(spare, "smaps_rollup", "Pss:");
            }
            QElapsedTimer timer;
            timer.start();
            runOnce(runtime);
            spared.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
    }
    PluginRuntime cold(PluginRuntime::bundledRunner(), PluginRuntime::defaultTimeout, PluginRuntime::defaultJobTimeout,
                       PluginRuntime::defaultMemoryLimit, monotonicSeconds, PluginRuntime::Spare::none);
    const double coldRun = medianMilliseconds(options.runs, [&] { runOnce(cold); });
    const double spawn = medianMilliseconds(options.runs, [] {
        PluginRunnerProcess::Pipes pipes;
        const auto process = PluginRunnerProcess::start(QStringLiteral("/bin/true"), -1, pipes);
        pipes.input.reset();
        char buffer[64];
        while (::read(pipes.output.get(), buffer, sizeof buffer) > 0) {
        }
        while (!process->reap())
            ::usleep(100);
    });
    const double run = median(spared);
    print("plugin.run_with_spare_ms", run);
    print("plugin.cold_run_ms", coldRun);
    print("plugin.bare_spawn_ms", spawn);
    print("plugin.spare_rss_mib", spareRss);
    print("plugin.spare_pss_mib", sparePss);
    print("plugin.spare_to_spawn_ratio", spawn > 0 ? run / spawn : 0.0);
    print("plugin.cold_to_spawn_ratio", spawn > 0 ? coldRun / spawn : 0.0);
}

// Lays out the user package `<folder name>.orvik-plugin` in `userRoot`: id "com.example.<folder
// name>", reading and sharing the selection, with the entry script `source`.
void writeSamplePackage(const QString& userRoot, const QString& name, const QByteArray& source,
                        const char* permissions = R"("selection.read","database.read")") {
    const QString package = userRoot + u'/' + name + QStringLiteral(".orvik-plugin");
    makePrivateFolder(package, true);
    const QByteArray manifest = QStringLiteral(R"({"id":"com.example.%1","name":"%1","version":"1.0.0",)"
                                               R"("apiVersion":1,"type":"extension","entry":"main.js",)"
                                               R"("permissions":[%2]})")
                                    .arg(name, QString::fromUtf8(permissions))
                                    .toUtf8();
    for (const auto& [file, bytes] : {std::pair{QStringLiteral("manifest.json"), manifest},
                                      std::pair{QStringLiteral("main.js"), source}}) {
        QFile written(package + u'/' + file);
        if (!written.open(QIODevice::WriteOnly) || written.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(written.fileName()));
            std::exit(1);
        }
    }
}

QString temporaryFolder(const QTemporaryDir& folder) {
    if (!folder.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        std::exit(1);
    }
    return folder.path();
}

// One command run with one read query (a count of a three-row table) through the manager the
// application uses and the real runner, from the call to the checked output: the median of 50
// runs, each started once the spare runner has started and settled (as when a person runs one
// command after another). The manager and its runner are gone when it returns.
double commandRunMilliseconds() {
    constexpr int runs = 50;
    const QTemporaryDir folder;
    const QString root = temporaryFolder(folder);
    writeSamplePackage(root + QStringLiteral("/user"), QStringLiteral("query"),
                       "function main(request) {\n"
                       "    if (request.command === undefined)\n"
                       "        return { commands: [{ id: 'count', title: 'Count Items' }] };\n"
                       "    const result = orvik.query('SELECT count(*) FROM items');\n"
                       "    return { output: { title: 'Items', text: String(orvik.fromValue(result.rows[0][0])) } };\n"
                       "}\n");
    const QString path = root + QStringLiteral("/items.sqlite");
    SQLiteConnection::Options writable;
    writable.readOnly = false;
    writable.create = true;
    const auto connection = SQLiteConnection::open(path, writable);
    connection->execute(QByteArrayLiteral("CREATE TABLE items(name TEXT)"));
    connection->execute(QByteArrayLiteral("INSERT INTO items VALUES ('a'), ('b'), ('c')"));
    const auto database = std::make_shared<PluginDatabase>(path);
    finishedResult(database->prepare());

    PluginManager manager(root + QStringLiteral("/bundled"), root + QStringLiteral("/user"),
                          root + QStringLiteral("/state/plugin-approvals.json"),
                          std::make_shared<PluginRuntimeRunner>(PluginRuntime::bundledRunner()));
    const QString id = QStringLiteral("com.example.query");
    finishedResult(manager.discover());
    finishedResult(manager.setEnabled(id, true, true));
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        if (settledSpare() == 0) {
            std::fprintf(stderr, "no spare runner settled\n");
            std::exit(1);
        }
        QElapsedTimer timer;
        timer.start();
        const PluginOutput output = finishedResult(manager.run(id, QStringLiteral("count"), {}, database, false));
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (output.text != u"3") {
            std::fprintf(stderr, "the command answered %s\n", qPrintable(output.text));
            std::exit(1);
        }
    }
    return median(times);
}

// Discovery of 64 enabled user plugins (distinct ids, each a command plugin that registers one
// command) through the manager the application uses and the real runner: the time of one
// discovery, which reads both roots and the approvals and runs every enabled plugin once to load
// its registrations, per plugin; and one command run with one read query (median of 50); beside
// a bare runner start (a trivial plugin run through a runtime that keeps no spare runner)
// measured in the same run.
void pluginsScenario(const Options& options) {
    constexpr int plugins = 64;
    // First, while no other runtime keeps a spare runner of its own.
    const double commandRun = commandRunMilliseconds();
    const QTemporaryDir folder;
    temporaryFolder(folder);
    const QString userRoot = folder.filePath(QStringLiteral("user"));
    const QByteArray source = "function main(request) {\n"
                              "    if (request.command === undefined)\n"
                              "        return { commands: [{ id: 'count', title: 'Count Rows of This Table' }] };\n"
                              "    return { output: { title: 'Count', text: 'counted' } };\n"
                              "}\n";
    for (int index = 0; index < plugins; ++index)
        writeSamplePackage(userRoot, QStringLiteral("sample-%1").arg(index), source);
    PluginManager manager(folder.filePath(QStringLiteral("bundled")), userRoot,
                          folder.filePath(QStringLiteral("state/plugin-approvals.json")),
                          std::make_shared<PluginRuntimeRunner>(PluginRuntime::bundledRunner()));
    finishedResult(manager.discover());
    for (int index = 0; index < plugins; ++index)
        finishedResult(manager.setEnabled(QStringLiteral("com.example.sample-%1").arg(index), true, true));
    int registered = 0;
    const double discovery = medianMilliseconds(options.runs, [&] {
        registered = 0;
        for (const InstalledPlugin& plugin : finishedResult(manager.discover()))
            if (plugin.enabled && !plugin.error && plugin.commands.size() == 1)
                ++registered;
    });
    if (registered != plugins) {
        std::fprintf(stderr, "only %d of %d plugins registered\n", registered, plugins);
        std::exit(1);
    }

    PluginRuntime bare(PluginRuntime::bundledRunner(), PluginRuntime::defaultTimeout, PluginRuntime::defaultJobTimeout,
                       PluginRuntime::defaultMemoryLimit, monotonicSeconds, PluginRuntime::Spare::none);
    PluginRequest request;
    request.requiresIsolation = true;
    request.source = QString::fromUtf8(source);
    const double start = medianMilliseconds(options.runs, [&] { finishedResult(bare.invoke(request)); });
    const double perPlugin = discovery / plugins;
    print("plugins.enabled", std::int64_t{plugins});
    print("plugins.discovery_ms", discovery);
    print("plugins.per_plugin_ms", perPlugin);
    print("plugins.bare_runner_start_ms", start);
    print("plugins.per_plugin_to_start_ratio", start > 0 ? perPlugin / start : 0.0);
    print("plugins.command_run_ms", commandRun);
    print("plugins.command_run_to_start_ratio", start > 0 ? commandRun / start : 0.0);
}

// Thousands of runner starts under full processor load, where a thread the engine started before
// the sandbox may first run after it: every valid run must reply. Prints how many did not, by
// sentence; the figure that matters is plugin_soak.failed=0.
void pluginSoakScenario() {
    constexpr int starts = 4000;
    std::atomic<bool> loading{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back([&loading] {
            volatile std::uint64_t spin = 0;
            while (loading.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    PluginRuntime runtime(PluginRuntime::bundledRunner(), 60.0);
    PluginRequest request;
    request.requiresIsolation = true;
    request.command = QStringLiteral("soak");
    request.source = QStringLiteral("function main(request) { return { output: { title: 'Soak', text: request.command } }; }");
    std::map<QString, int> failures;
    int failed = 0;
    QElapsedTimer timer;
    timer.start();
    for (int done = 0; done < starts; done += 4) {
        std::vector<QFuture<PluginReply>> batch;
        for (int i = 0; i < 4; ++i)
            batch.push_back(runtime.invoke(request));
        for (QFuture<PluginReply>& run : batch) {
            try {
                finishedResult(run);
            } catch (...) {
                ++failures[failureSentence(std::current_exception())];
                ++failed;
            }
        }
    }
    loading = false;
    for (std::thread& thread : load)
        thread.join();
    print("plugin_soak.starts", std::int64_t{starts});
    print("plugin_soak.failed", std::int64_t{failed});
    for (const auto& [sentence, count] : failures)
        std::printf("plugin_soak.failure: %d x %s\n", count, qPrintable(sentence));
    print("plugin_soak.mean_run_ms", static_cast<double>(timer.elapsed()) / starts * 4);
}

// A whole-file import staged for review: a generated CSV file of 1,000,000 rows (about 100 MB) and
// the same rows as typed JSON Lines, each copied, checked and spooled by PluginStreaming, beside
// `sqlite3 new.db ".import --csv file.csv t"` reading the same CSV into a new database. The files
// and the staging root go into a folder next to the database path; the three take turns in every
// round.
void stageScenario(const Options& options) {
    const QString beside = QFileInfo(QFileInfo(options.database).absoluteFilePath()).absolutePath();
    QTemporaryDir scratch(beside + QStringLiteral("/orvik-bench-stage-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(beside));
        std::exit(1);
    }
    const QString folder = resolvedPath(scratch.path());
    const QString csv = folder + QStringLiteral("/rows.csv");
    const QString jsonl = folder + QStringLiteral("/rows.jsonl");
    const QString target = folder + QStringLiteral("/new.db");
    constexpr std::int64_t rows = 1000000;
    {
        std::fprintf(stderr, "Generating %lld rows in %s ...\n", static_cast<long long>(rows), qPrintable(folder));
        QFile csvFile(csv);
        QFile jsonlFile(jsonl);
        if (!csvFile.open(QIODevice::WriteOnly) || !jsonlFile.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write in %s\n", qPrintable(folder));
            std::exit(1);
        }
        const QStringList columns{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("category"),
                                  QStringLiteral("price"), QStringLiteral("quantity"), QStringLiteral("note")};
        csvFile.write(PluginStreamEncoding::header(columns, PluginStreamFormat::csv));
        jsonlFile.write(PluginStreamEncoding::header(columns, PluginStreamFormat::typedJsonl));
        const auto typed = [](const char* type, QByteArray value) {
            return PluginSQLValue{QString::fromLatin1(type), std::move(value)};
        };
        static const QByteArray lorem("lorem ipsum dolor sit amet consectetur");
        for (std::int64_t i = 1; i <= rows; ++i) {
            const QList<PluginSQLValue> row{
                typed("integer", QByteArray::number(static_cast<qlonglong>(i))),
                typed("text", "item " + QByteArray::number(static_cast<qulonglong>((i * 2654435761) % 4294967296), 16)
                                  .rightJustified(8, '0') +
                                  ' ' + QByteArray::number(static_cast<qlonglong>(i))),
                typed("text", "category " + QByteArray::number(static_cast<qlonglong>(i % 97))),
                typed("real", QByteArray::fromStdString(formatReal(static_cast<double>(i % 10000) / 100.0))),
                typed("integer", QByteArray::number(static_cast<qlonglong>(i % 1000))),
                typed("text", "note for item " + QByteArray::number(static_cast<qlonglong>(i)) + ": " +
                                  lorem.mid(i % 20)),
            };
            csvFile.write(PluginStreamEncoding::row(row, PluginStreamFormat::csv));
            jsonlFile.write(PluginStreamEncoding::row(row, PluginStreamFormat::typedJsonl));
        }
        if (!csvFile.flush() || !jsonlFile.flush()) {
            std::fprintf(stderr, "cannot write in %s\n", qPrintable(folder));
            std::exit(1);
        }
    }

    PluginStreaming streaming(folder + QStringLiteral("/staging"));
    const auto lease = std::make_shared<PluginReadLifetime>();
    std::int64_t staged = 0;
    std::int64_t csvSpoolBytes = 0;
    std::int64_t jsonlSpoolBytes = 0;
    std::vector<double> csvTimes, jsonlTimes, shellTimes;
    for (int run = 0; run < options.runs; ++run) {
        for (const bool typedInput : {false, true}) {
            QElapsedTimer timer;
            timer.start();
            const auto spool = finishedResult(streaming
                                   .prepare(typedInput ? jsonl : csv,
                                            typedInput ? QStringLiteral("typed-jsonl") : QStringLiteral("csv"), lease));
            (typedInput ? jsonlTimes : csvTimes).push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            staged = spool->count();
            (typedInput ? jsonlSpoolBytes : csvSpoolBytes) = QFileInfo(spool->url()).size();
        }
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(target + QLatin1String(suffix));
        if (const double time = processMilliseconds(QStringLiteral("sqlite3"),
                                                    {target, QStringLiteral(".import --csv '%1' t").arg(csv)});
            time >= 0)
            shellTimes.push_back(time);
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(target + QLatin1String(suffix));

    const double csvTime = median(csvTimes);
    const double jsonlTime = median(jsonlTimes);
    const double shellTime = median(shellTimes);
    print("stage.rows", staged);
    print("stage.csv_bytes", static_cast<std::int64_t>(QFileInfo(csv).size()));
    print("stage.jsonl_bytes", static_cast<std::int64_t>(QFileInfo(jsonl).size()));
    print("stage.csv_ms", csvTime);
    print("stage.jsonl_ms", jsonlTime);
    printAvailable("stage.sqlite3_import_ms", shellTime);
    printRatio("stage.csv_to_shell_ratio", csvTime, shellTime);
    printRatio("stage.jsonl_to_shell_ratio", jsonlTime, shellTime);
    print("stage.csv_spool_bytes", csvSpoolBytes);
    print("stage.jsonl_spool_bytes", jsonlSpoolBytes);
}

// 1,000 small reads as a plugin makes them ("query" calls through the session's `handle`, each
// on its own connection behind the read checks), beside the same statements on one open
// connection and beside a one-shot `sqlite3 -readonly` per query (100 of those). Medians per call.
void pluginQueryScenario(const Options& options) {
    const QString path = QFileInfo(options.database).absoluteFilePath();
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
        plugin.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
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
            connection.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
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
          static_cast<double>(timer.nsecsElapsed()) / 1e6 - PluginDatabase::queryDeadlineSeconds * 1000);
}


// An edit history kept in memory: the bulk scenario times the write, not a history file.
class MemoryHistoryStore : public PluginHistoryStore {
public:
    PluginHistoryEntry begin(const QString& plugin, const QString& operation, const QString& source,
                             const std::optional<Snapshot>& snapshot) override {
        PluginHistoryEntry entry;
        entry.id = QUuid::createUuid();
        entry.plugin = plugin;
        entry.operation = operation;
        entry.sourcePath = source;
        entry.snapshot = snapshot;
        return entry;
    }
    void finish(const PluginHistoryEntry&, bool, std::optional<std::int64_t>) override {}
    QString identity(const QString&) override { return QStringLiteral("0:0:0.0"); }
};

// A plugin's streamed CSV import of 1,000,000 generated rows into an empty table, in its three
// steps: staging (copy, check and spool), the recovery snapshot (up to the first 1,000 rows
// written) and the commit; beside the sqlite3 shell's `.import --csv` into the same empty table.
// The commit is compared with the same spool inserted on a bare connection (no authorizer,
// progress handler, ticket or history): the difference is what the write engine's guards cost.
// Then the table exported as CSV by the native streaming export beside `sqlite3 -csv -header`;
// last, the same import and export through the plugin manager's native importer and exporter.
void bulkScenario(const Options& options) {
    const QString beside = QFileInfo(QFileInfo(options.database).absoluteFilePath()).absolutePath();
    QTemporaryDir scratch(beside + QStringLiteral("/orvik-bench-bulk-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(beside));
        std::exit(1);
    }
    const QString folder = resolvedPath(scratch.path());
    const QString csv = folder + QStringLiteral("/rows.csv");
    const QString database = folder + QStringLiteral("/bulk.sqlite");
    const QString shellDatabase = folder + QStringLiteral("/shell.sqlite");
    const QString bareDatabase = folder + QStringLiteral("/bare.sqlite");
    const QString exported = folder + QStringLiteral("/export.csv");
    const QString shellExported = folder + QStringLiteral("/shell-export.csv");
    constexpr std::int64_t rows = 1000000;
    const QStringList columns{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("category"),
                              QStringLiteral("price"), QStringLiteral("quantity"), QStringLiteral("note")};
    const char* schema = "CREATE TABLE t(id INTEGER, name TEXT, category TEXT, price REAL, quantity INTEGER, note TEXT)";
    {
        std::fprintf(stderr, "Generating %lld rows in %s ...\n", static_cast<long long>(rows), qPrintable(folder));
        QFile file(csv);
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write in %s\n", qPrintable(folder));
            std::exit(1);
        }
        file.write(PluginStreamEncoding::header(columns, PluginStreamFormat::csv));
        const auto typed = [](const char* type, QByteArray value) {
            return PluginSQLValue{QString::fromLatin1(type), std::move(value)};
        };
        for (std::int64_t i = 1; i <= rows; ++i) {
            const QList<PluginSQLValue> row{
                typed("integer", QByteArray::number(static_cast<qlonglong>(i))),
                typed("text", "item " + QByteArray::number(static_cast<qulonglong>((i * 2654435761) % 4294967296), 16)),
                typed("text", "category " + QByteArray::number(static_cast<qlonglong>(i % 97))),
                typed("real", QByteArray::fromStdString(formatReal(static_cast<double>(i % 10000) / 100.0))),
                typed("integer", QByteArray::number(static_cast<qlonglong>(i % 1000))),
                typed("text", "note " + QByteArray::number(static_cast<qlonglong>(i * 7))),
            };
            file.write(PluginStreamEncoding::row(row, PluginStreamFormat::csv));
        }
        if (!file.flush()) {
            std::fprintf(stderr, "cannot write in %s\n", qPrintable(folder));
            std::exit(1);
        }
    }
    const auto freshDatabase = [schema](const QString& path) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(path + QLatin1String(suffix));
        SQLiteConnection::open(path, {.readOnly = false, .create = true})->execute(QByteArray(schema));
    };
    QString insert = QStringLiteral("INSERT INTO \"t\" (");
    QString marks;
    QList<int> mapping;
    for (qsizetype column = 0; column < columns.size(); ++column) {
        insert += (column ? QStringLiteral(",\"") : QStringLiteral("\"")) + columns[column] + u'"';
        marks += column ? QStringLiteral(",?") : QStringLiteral("?");
        mapping.append(static_cast<int>(column));
    }
    insert += QStringLiteral(") VALUES (") + marks + u')';

    PluginStreaming streaming(folder + QStringLiteral("/staging"));
    const auto history = std::make_shared<MemoryHistoryStore>();
    std::vector<double> stageTimes, snapshotTimes, commitTimes, bareTimes, shellImportTimes, exportTimes,
        shellExportTimes;
    std::int64_t imported = 0;
    std::int64_t exportedRows = 0;
    for (int run = 0; run < options.runs; ++run) {
        // Ours: staging, then the reserved bulk write into a fresh file with an empty table.
        freshDatabase(database);
        QDir(folder + QStringLiteral("/store")).removeRecursively();
        const auto snapshots = std::make_shared<SnapshotService>(folder + QStringLiteral("/store"));
        PluginDatabase session(database);
        session.prepare().waitForFinished();
        session.writePolicy()->update(true);
        const auto lease = std::make_shared<PluginReadLifetime>();
        QElapsedTimer timer;
        timer.start();
        std::shared_ptr<PluginStreamSpool> spool = streaming.prepare(csv, QStringLiteral("csv"), lease).takeResult();
        stageTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        const PluginImportTarget target = finishedResult(session.importTarget(QStringLiteral("t")));

        // The bare insert of the same spool, for the guards' share of the commit.
        freshDatabase(bareDatabase);
        {
            const auto bare = SQLiteConnection::open(bareDatabase, {.readOnly = false});
            timer.restart();
            bare->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
            SQLiteStatement statement(bare, insert.toUtf8());
            SQLiteStatement reader = spool->reader();
            while (const auto values = PluginStreamSpool::values(reader)) {
                QList<SQLiteValue> bound;
                for (const int column : mapping)
                    bound.append(values->at(column).sqlite());
                sqlite3_reset(statement.handle());
                statement.bind(bound);
                statement.step();
            }
            bare->execute(QByteArrayLiteral("COMMIT"));
            bareTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }

        std::atomic<std::int64_t> firstReport{-1};
        timer.restart();
        imported = finishedResult(session
                       .importStream(std::move(spool), mapping, insert, target, session.writePolicy()->ticket(), lease,
                                     snapshots, PluginHistoryContext{history, QStringLiteral("com.example.bench"),
                                                                     QStringLiteral("Streaming import: t")},
                                     [&](std::int64_t) {
                                         std::int64_t none = -1;
                                         firstReport.compare_exchange_strong(none, timer.nsecsElapsed());
                                     }));
        const double whole = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        const double untilFirst = static_cast<double>(firstReport.load()) / 1e6;
        snapshotTimes.push_back(untilFirst);
        commitTimes.push_back(whole - untilFirst);

        // Ours: the native streaming export of the whole table.
        QFile::remove(exported);
        timer.restart();
        exportedRows = finishedResult(session
                           .saveStreamExport(QStringLiteral("t"), finishedResult(session.importTarget(QStringLiteral("t"))),
                                             QStringLiteral("csv"), exported, PluginExportReplace::never(), lease));
        exportTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);

        // The shell: `.import` into the same empty table (its header row skipped), then the export.
        freshDatabase(shellDatabase);
        if (const double time = processMilliseconds(
                QStringLiteral("sqlite3"), {shellDatabase, QStringLiteral(".import --csv --skip 1 '%1' t").arg(csv)});
            time >= 0)
            shellImportTimes.push_back(time);
        if (const double time = processMilliseconds(QStringLiteral("sqlite3"),
                                                    {QStringLiteral("-csv"), QStringLiteral("-header"), shellDatabase,
                                                     QStringLiteral("SELECT * FROM t")},
                                                    shellExported);
            time >= 0)
            shellExportTimes.push_back(time);
    }

    // The same import and export through the plugin manager, as the import and export sheets run
    // them: a plugin declaring a native CSV importer and exporter, the import prepared (staged and
    // previewed) and committed behind its recovery snapshot, the export previewed and saved.
    std::vector<double> managerPrepareTimes, managerCommitTimes, managerExportTimes;
    std::int64_t managerImported = 0;
    std::int64_t managerExported = 0;
    {
        const QString userRoot = folder + QStringLiteral("/plugins");
        writeSamplePackage(userRoot, QStringLiteral("bulk-transfer"),
                           "function main(request) {\n"
                           "    return { commands: [],\n"
                           "        importers: [{ id: 'csv', title: 'CSV', nativeFormat: 'csv' }],\n"
                           "        exporters: [{ id: 'csv', title: 'CSV', fileExtension: 'csv', nativeFormat: 'csv' }] };\n"
                           "}\n",
                           R"("database.read","database.write","file.readSelected","file.writeSelected")");
        PluginManager manager(folder + QStringLiteral("/bundled"), userRoot,
                              folder + QStringLiteral("/state/plugin-approvals.json"),
                              std::make_shared<PluginRuntimeRunner>(PluginRuntime::bundledRunner()));
        const QString plugin = QStringLiteral("com.example.bulk-transfer");
        finishedResult(manager.discover());
        const std::optional<InstalledPlugin> enabled = [&]() -> std::optional<InstalledPlugin> {
            for (const InstalledPlugin& row : finishedResult(manager.setEnabled(plugin, true, true)))
                if (row.id == plugin)
                    return row;
            return std::nullopt;
        }();
        if (!enabled || !enabled->enabled || enabled->error) {
            std::fprintf(stderr, "the bulk transfer plugin did not register: %s\n",
                         enabled && enabled->error ? qPrintable(*enabled->error) : "not found");
            std::exit(1);
        }
        const QString managerDatabase = folder + QStringLiteral("/manager.sqlite");
        const QString managerExportedFile = folder + QStringLiteral("/manager-export.csv");
        QList<std::optional<QString>> names;
        for (const QString& column : columns)
            names.append(column);
        for (int run = 0; run < options.runs; ++run) {
            freshDatabase(managerDatabase);
            QDir(folder + QStringLiteral("/store")).removeRecursively();
            const auto snapshots = std::make_shared<SnapshotService>(folder + QStringLiteral("/store"));
            const auto session = std::make_shared<PluginDatabase>(managerDatabase);
            session->prepare().waitForFinished();
            session->writePolicy()->update(true);
            QElapsedTimer timer;
            timer.start();
            const PluginImportPreview preview =
                finishedResult(manager.prepareImport(plugin, QStringLiteral("csv"), csv, QStringLiteral("t"), session));
            managerPrepareTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            timer.restart();
            managerImported = finishedResult(manager.commitImport(preview.id, names, true, snapshots));
            managerCommitTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);

            QFile::remove(managerExportedFile);
            timer.restart();
            const PluginExportPreview exportPreview =
                finishedResult(manager.prepareExport(plugin, QStringLiteral("csv"), QStringLiteral("t"), session));
            managerExported = finishedResult(manager.saveExport(exportPreview.id, managerExportedFile, true, PluginExportReplace::never()));
            managerExportTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
    }

    const double stage = median(stageTimes);
    const double snapshot = median(snapshotTimes);
    const double commit = median(commitTimes);
    const double bare = median(bareTimes);
    const double import = median(stageTimes) + median(snapshotTimes) + median(commitTimes);
    const double shellImport = median(shellImportTimes);
    const double exportTime = median(exportTimes);
    const double shellExport = median(shellExportTimes);
    print("bulk.rows", imported);
    print("bulk.csv_bytes", static_cast<std::int64_t>(QFileInfo(csv).size()));
    print("bulk.stage_ms", stage);
    print("bulk.snapshot_ms", snapshot);
    print("bulk.commit_ms", commit);
    print("bulk.bare_insert_ms", bare);
    if (commit > 0)
        print("bulk.guard_share_of_commit", std::max(0.0, (commit - bare) / commit));
    print("bulk.import_ms", import);
    printAvailable("bulk.sqlite3_import_ms", shellImport);
    printRatio("bulk.import_to_shell_ratio", import, shellImport);
    print("bulk.exported_rows", exportedRows);
    print("bulk.export_ms", exportTime);
    printAvailable("bulk.sqlite3_export_ms", shellExport);
    printRatio("bulk.export_to_shell_ratio", exportTime, shellExport);
    const double managerImport = median(managerPrepareTimes) + median(managerCommitTimes);
    const double managerExport = median(managerExportTimes);
    print("bulk.manager_imported_rows", managerImported);
    print("bulk.manager_prepare_ms", median(managerPrepareTimes));
    print("bulk.manager_commit_ms", median(managerCommitTimes));
    print("bulk.manager_import_ms", managerImport);
    printRatio("bulk.manager_import_to_shell_ratio", managerImport, shellImport);
    print("bulk.manager_exported_rows", managerExported);
    print("bulk.manager_export_ms", managerExport);
    printRatio("bulk.manager_export_to_shell_ratio", managerExport, shellExport);
}

// The table items exported whole as CSV through the export sheet's model, as the sheet drives it
// (the preview made, then saved to a new file), by a user plugin declaring a native CSV exporter
// run in the real runner; beside the sqlite3 shell printing the same rows as CSV to a file.
void pluginExportScenario(const Options& options) {
    const QString beside = QFileInfo(QFileInfo(options.database).absoluteFilePath()).absolutePath();
    QTemporaryDir scratch(beside + QStringLiteral("/orvik-bench-export-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(beside));
        std::exit(1);
    }
    const QString folder = resolvedPath(scratch.path());
    const QString userRoot = folder + QStringLiteral("/plugins");
    writeSamplePackage(userRoot, QStringLiteral("csv-export"),
                       "function main(request) {\n"
                       "    return { commands: [],\n"
                       "        exporters: [{ id: 'csv', title: 'CSV', fileExtension: 'csv', nativeFormat: 'csv' }] };\n"
                       "}\n",
                       R"("database.read","file.writeSelected")");
    const auto manager = std::make_shared<PluginManager>(
        folder + QStringLiteral("/bundled"), userRoot, folder + QStringLiteral("/state/plugin-approvals.json"),
        std::make_shared<PluginRuntimeRunner>(PluginRuntime::bundledRunner()));
    const QString plugin = QStringLiteral("com.example.csv-export");
    finishedResult(manager->discover());
    bool enabled = false;
    for (const InstalledPlugin& row : finishedResult(manager->setEnabled(plugin, true, true)))
        enabled = enabled || (row.id == plugin && row.enabled && !row.error);
    if (!enabled) {
        std::fprintf(stderr, "the export plugin did not register\n");
        std::exit(1);
    }
    const auto session = std::make_shared<PluginDatabase>(QFileInfo(options.database).absoluteFilePath());
    session->prepare().waitForFinished();

    PluginExportModel model(manager);
    const auto idle = [&model] {
        while (model.busy()) {
            QEventLoop loop;
            QObject::connect(&model, &PluginExportModel::busyChanged, &loop, &QEventLoop::quit);
            if (model.busy())
                loop.exec();
        }
    };
    const QString exported = folder + QStringLiteral("/export.csv");
    const QString shellExported = folder + QStringLiteral("/shell-export.csv");
    std::vector<double> previewTimes, saveTimes, shellTimes;
    for (int run = 0; run < options.runs; ++run) {
        QFile::remove(exported);
        model.open(plugin, QStringLiteral("csv"), QStringLiteral("items"), session, QStringLiteral("csv"));
        QElapsedTimer timer;
        timer.start();
        model.generate();
        idle();
        previewTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        model.save(exported, PluginExportReplace::never());
        idle();
        saveTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        const QString expected = QStringLiteral("Saved ") + QString::number(options.rows) + QStringLiteral(" rows.");
        if (model.status() != expected) {
            std::fprintf(stderr, "the export failed: %s %s\n", qPrintable(model.status()),
                         qPrintable(model.error().value_or(QString())));
            std::exit(1);
        }
        if (const double time = processMilliseconds(
                QStringLiteral("sqlite3"),
                {QStringLiteral("-csv"), QFileInfo(options.database).absoluteFilePath(), QStringLiteral("SELECT * FROM items")},
                shellExported);
            time >= 0)
            shellTimes.push_back(time);
    }
    model.close();
    const double preview = median(previewTimes);
    const double save = median(saveTimes);
    const double shell = median(shellTimes);
    print("plugin_export.rows", options.rows);
    print("plugin_export.bytes", static_cast<std::int64_t>(QFileInfo(exported).size()));
    print("plugin_export.preview_ms", preview);
    print("plugin_export.save_ms", save);
    print("plugin_export.total_ms", preview + save);
    printAvailable("plugin_export.sqlite3_ms", shell);
    printAvailable("plugin_export.sqlite3_bytes", static_cast<double>(QFileInfo(shellExported).size()));
    printRatio("plugin_export.save_to_shell_ratio", save, shell);
    printRatio("plugin_export.total_to_shell_ratio", preview + save, shell);
}

// A write job of a user plugin, run in the real runner, replaces every row of the 100,000-row
// table "summary" of its App database with those of a SELECT over the App's 100,000-row table
// "entries", through the job panel's model as the panel drives it: the run stages the
// replacement for review, then the reviewed plan is committed (recovery snapshot, history entry,
// DELETE and INSERT in one transaction). Beside it, on a copy of the same file made before each
// run, the sqlite3 shell takes a `.backup` and runs the same DELETE and INSERT in one transaction.
// Both sides replace the same rows in every run.
void pluginJobCommitScenario(const Options& options) {
    constexpr std::int64_t rows = 100'000;
    QTemporaryDir scratch(QDir::currentPath() + QStringLiteral("/orvik-bench-job-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(QDir::currentPath()));
        std::exit(1);
    }
    const QString folder = resolvedPath(scratch.path());
    const QString userRoot = folder + QStringLiteral("/plugins");
    writeSamplePackage(userRoot, QStringLiteral("ledger"),
                       "const ledger = { id: 'ledger', title: 'Ledger', description: 'Entries and their summary.',\n"
                       "    migrations: [{ version: 1, tables: [\n"
                       "        { name: 'entries', columns: [{ name: 'id', type: 'INTEGER', primaryKey: true },\n"
                       "            { name: 'name', type: 'TEXT' }, { name: 'qty', type: 'INTEGER' }] },\n"
                       "        { name: 'summary', columns: [{ name: 'id', type: 'INTEGER', primaryKey: true },\n"
                       "            { name: 'name', type: 'TEXT' }, { name: 'total', type: 'INTEGER' }] }] }] };\n"
                       "function main(request) {\n"
                       "    if (request.job === undefined)\n"
                       "        return { commands: [], apps: [ledger],\n"
                       "            jobs: [{ id: 'rebuild', title: 'Rebuild Summary', mode: 'write', snapshotBeforeRun: true }] };\n"
                       "    return { jobResult: { title: 'Rebuild summary', text: 'Every entry, doubled.', metadata: {} },\n"
                       "        jobMaterialization: { app: 'ledger', table: 'summary', columns: ['id', 'name', 'total'],\n"
                       "            sql: 'SELECT id, name, qty * 2 AS total FROM entries', parameters: [] } };\n"
                       "}\n",
                       R"("database.read","schema.read","database.write")");
    const auto manager = std::make_shared<PluginManager>(
        folder + QStringLiteral("/bundled"), userRoot, folder + QStringLiteral("/state/plugin-approvals.json"),
        std::make_shared<PluginRuntimeRunner>(PluginRuntime::bundledRunner()));
    const QString plugin = QStringLiteral("com.example.ledger");
    finishedResult(manager->discover());
    bool enabled = false;
    for (const InstalledPlugin& row : finishedResult(manager->setEnabled(plugin, true, true)))
        enabled = enabled || (row.id == plugin && row.enabled && !row.error);
    const QList<InstalledJob> jobs = finishedResult(manager->jobs());
    const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const InstalledJob& item) {
        return item.id() == plugin + QStringLiteral("/rebuild");
    });
    if (!enabled || job == jobs.end()) {
        std::fprintf(stderr, "the job plugin did not register\n");
        std::exit(1);
    }

    // The App database, made by the manager, filled with both tables' rows.
    const QString path = folder + QStringLiteral("/ledger.sqlite");
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    finishedResult(manager->createApp(plugin, QStringLiteral("ledger"), path, policy, true));
    {
        const auto db = SQLiteConnection::open(path, {.readOnly = false});
        db->execute(QByteArrayLiteral("BEGIN"));
        db->execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                   "INSERT INTO entries(id, name, qty) SELECT i, 'entry ' || i, i % 1000 FROM n")
                        .arg(rows)
                        .toUtf8());
        db->execute(QByteArrayLiteral("INSERT INTO summary(id, name, total) SELECT id, name, qty FROM entries"));
        db->execute(QByteArrayLiteral("COMMIT"));
    }
    const auto session = std::make_shared<PluginDatabase>(path, monotonicSeconds, pluginAppRules());
    session->prepare().waitForFinished();
    session->writePolicy()->update(true);
    const auto snapshots = std::make_shared<SnapshotService>(folder + QStringLiteral("/store"));

    PluginJobModel model(manager, snapshots);
    const auto settled = [&model] {
        while (model.busy()) {
            QEventLoop loop;
            QObject::connect(&model, &PluginJobModel::busyChanged, &loop, &QEventLoop::quit);
            if (model.busy())
                loop.exec();
        }
    };
    const auto fail = [&model](const char* what) {
        std::fprintf(stderr, "the job %s: %s %s\n", what, qPrintable(stateText(model.state())),
                     qPrintable(model.error().value_or(QString())));
        std::exit(1);
    };
    const QString copy = folder + QStringLiteral("/shell.sqlite");
    const QString backup = folder + QStringLiteral("/shell-backup.sqlite");
    const QString shellWrite = QStringLiteral(
        "BEGIN; DELETE FROM summary; INSERT INTO summary(id, name, total) SELECT id, name, qty * 2 FROM entries; COMMIT;");
    SnapshotService reference(folder + QStringLiteral("/reference-store"));
    std::vector<double> stageTimes, commitTimes, shellTimes, snapshotTimes, shellBackupTimes;
    std::int64_t changedRows = 0;
    for (int run = 0; run < options.runs; ++run) {
        QFile::remove(copy);
        QFile::remove(backup);
        if (!QFile::copy(path, copy)) {
            std::fprintf(stderr, "cannot copy %s\n", qPrintable(path));
            std::exit(1);
        }
        if (const double time = processMilliseconds(QStringLiteral("sqlite3"),
                                                    {copy, QStringLiteral(".backup '%1'").arg(backup), shellWrite});
            time >= 0)
            shellTimes.push_back(time);
        // The copies alone, for the share of the write: the store's snapshot of the App database
        // and the shell's `.backup` of the copy.
        QFile::remove(backup);
        if (const double time = processMilliseconds(QStringLiteral("sqlite3"), {copy, QStringLiteral(".backup '%1'").arg(backup)});
            time >= 0)
            shellBackupTimes.push_back(time);
        {
            QElapsedTimer copying;
            copying.start();
            const Snapshot snapshot = finishedResult(reference.create(path, QStringLiteral("bench")));
            snapshotTimes.push_back(static_cast<double>(copying.nsecsElapsed()) / 1e6);
            removeRecursively(reference.folder(snapshot));
        }

        model.open(*job, session, std::nullopt);
        QElapsedTimer timer;
        timer.start();
        model.run();
        settled();
        stageTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (model.state() != PluginJobState::review || !model.plan() || !model.plan()->bulk
            || model.plan()->expectedChanges() != 2 * rows)
            fail("was not staged for review");
        timer.restart();
        model.commit(model.plan()->id);
        settled();
        commitTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (model.state() != PluginJobState::succeeded || !model.committed())
            fail("was not committed");
        changedRows = model.committed()->changedRows;
        model.close();
    }
    {
        const auto db = SQLiteConnection::open(path, {.readOnly = true});
        SQLiteStatement replaced = db->prepare(QByteArrayLiteral(
            "SELECT count(*) FROM summary JOIN entries USING (id) WHERE summary.total = entries.qty * 2"));
        if (!replaced.step() || replaced.value(0).integerValue() != rows) {
            std::fprintf(stderr, "the table was not replaced\n");
            std::exit(1);
        }
    }
    const double stage = median(stageTimes);
    const double commit = median(commitTimes);
    const double shell = median(shellTimes);
    print("plugin_job_commit.rows", rows);
    print("plugin_job_commit.changed_rows", changedRows);
    print("plugin_job_commit.stage_ms", stage);
    print("plugin_job_commit.commit_ms", commit);
    const double snapshot = median(snapshotTimes);
    const double shellBackup = median(shellBackupTimes);
    print("plugin_job_commit.snapshot_alone_ms", snapshot);
    printAvailable("plugin_job_commit.sqlite3_backup_and_replace_ms", shell);
    printAvailable("plugin_job_commit.sqlite3_backup_alone_ms", shellBackup);
    printRatio("plugin_job_commit.commit_to_shell_ratio", commit, shell);
    if (shell > 0 && shellBackup >= 0)
        printRatio("plugin_job_commit.replace_without_copies_ratio", commit - snapshot, shell - shellBackup);
}

// MARK: - App databases

// The bundled Notes App (three migrations: the notes table; tags, the links between notes and tags
// and two unique indexes; a required "pinned" column with its default) as its plugin declares it.
constexpr char notesPluginID[] = "com.orvik.notes-app";
constexpr char notesAppJson[] = R"({"id":"notes","title":"Notes","description":"Notes with tags.","migrations":[
{"version":1,"tables":[{"name":"notes","columns":[{"name":"id","type":"INTEGER","primaryKey":true},
 {"name":"title","type":"TEXT","required":true},
 {"name":"body","type":"TEXT","required":true,"defaultValue":{"type":"text","value":""}}]}]},
{"version":2,"tables":[{"name":"tags","columns":[{"name":"id","type":"INTEGER","primaryKey":true},
  {"name":"name","type":"TEXT","required":true}]},
 {"name":"note_tags","columns":[{"name":"note","type":"INTEGER","required":true},
  {"name":"tag","type":"INTEGER","required":true}]}],
 "operations":[{"kind":"createIndex","table":"tags","name":"tags_by_name","columns":["name"],"unique":true},
  {"kind":"createIndex","table":"note_tags","name":"note_tags_pair","columns":["note","tag"],"unique":true}]},
{"version":3,"tables":[],"operations":[{"kind":"addColumn","table":"notes",
 "column":{"name":"pinned","type":"INTEGER","required":true,"defaultValue":{"type":"integer","value":"0"}}}]}]})";

// The rows of the bundled Team Notes template with its samples: the configured note first.
QList<PluginTemplateSeed> teamNotesSeeds() {
    const auto text = [](const char* value) { return PluginSQLValue{QStringLiteral("text"), QByteArray(value)}; };
    return {{QStringLiteral("notes"), {QStringLiteral("title")}, {{text("My team")}}},
            {QStringLiteral("notes"),
             {QStringLiteral("title"), QStringLiteral("body")},
             {{text("Welcome"), text("Notes are plain rows: edit them in Orvik.")},
              {text("Groceries"), text("Milk, bread, apples")},
              {text("Ideas"), text("Tag notes to find them again.")}}},
            {QStringLiteral("tags"), {QStringLiteral("name")}, {{text("home")}, {text("work")}}}};
}

// The statements the App rules execute for a new App database with `seeds`, every value written
// as a literal, in one transaction: what `sqlite3 new.sqlite < script` runs beside a creation.
QByteArray appCreationScript(const PluginApp& app, const QString& pluginID, const QList<PluginTemplateSeed>& seeds) {
    const auto text = [](const QString& value) {
        return PatchSQL::literal(SQLiteValue::text(QStringView(value)), nullptr);
    };
    QByteArray script = "BEGIN IMMEDIATE;\n";
    script += QByteArray(PluginAppRules::appTableSQL) + ";\n" + PluginAppRules::migrationsTableSQL + ";\n";
    script += "INSERT INTO _orvik_app VALUES(1," + text(pluginID) + ',' + text(app.id) + ",1);\n";
    for (const PluginAppMigration& migration : app.migrations) {
        for (const QString& statement : PluginAppRules::migrationStatements(migration))
            script += statement.toUtf8() + ";\n";
        script += "INSERT INTO _orvik_migrations VALUES("
            + QByteArray::number(static_cast<qlonglong>(migration.version)) + ',' + text(PluginApp::digest(migration))
            + ",strftime('%Y-%m-%dT%H:%M:%fZ','now'));\n";
    }
    for (const PluginTemplateSeed& seed : seeds) {
        QByteArrayList columns;
        for (const QString& column : seed.columns)
            columns.append(quoteIdentifier(column).toUtf8());
        for (const QList<PluginSQLValue>& row : seed.rows) {
            QByteArrayList values;
            for (const PluginSQLValue& value : row)
                values.append(PatchSQL::literal(value.sqlite(), nullptr));
            script += "INSERT INTO " + quoteIdentifier(seed.table).toUtf8() + " (" + columns.join(',') + ") VALUES ("
                + values.join(',') + ");\n";
        }
    }
    return script + "COMMIT;\n";
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// Every schema object of a file (type, name, table, CREATE text) and each table's row count: the
// same for two files made by the same statements.
QByteArray contentSummary(const QString& path) {
    const auto db = SQLiteConnection::open(path, {.readOnly = true});
    QByteArray summary;
    QStringList tables;
    SQLiteStatement objects =
        db->prepare(QByteArrayLiteral("SELECT type,name,tbl_name,sql FROM sqlite_schema ORDER BY name"));
    while (objects.step()) {
        for (int column = 0; column < 4; ++column)
            summary += objects.value(column).display().toUtf8() + '|';
        summary += '\n';
        if (objects.value(0).display() == u"table")
            tables.append(objects.value(1).display());
    }
    for (const QString& table : tables) {
        SQLiteStatement rows = db->prepare(QStringLiteral("SELECT count(*) FROM ") + quoteIdentifier(table));
        rows.step();
        summary += table.toUtf8() + '=' + rows.value(0).display().toUtf8() + '\n';
    }
    SQLiteStatement version = db->prepare(QByteArrayLiteral("PRAGMA user_version"));
    version.step();
    return summary + "user_version=" + version.value(0).display().toUtf8();
}

// The folder of `scratch`, links resolved; ends the program when it could not be made.
QString scratchFolder(QTemporaryDir& scratch) {
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(QDir::currentPath()));
        std::exit(1);
    }
    return resolvedPath(scratch.path());
}

double elapsedMilliseconds(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

// New database files as the New Database window makes them through the App service: a blank one
// (`createBlank`) and one of the Team Notes template (`create` with the Notes App and the
// template's rows), beside `sqlite3 new.sqlite < script.sql` running the same statements in one
// transaction. The template is also made with its edit-history entry, as the plugin manager
// records it. Every file is new and goes into a folder in the current directory; the two sides
// take turns in every round.
void appCreateScenario(const Options& options) {
    QTemporaryDir scratch(QDir::currentPath() + QStringLiteral("/orvik-bench-create-XXXXXX"));
    const QString folder = scratchFolder(scratch);
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    const std::shared_ptr<PluginAppService>& service = PluginAppService::shared();
    const PluginApp app = PluginApp::fromJson(QByteArrayView(notesAppJson));
    const QString pluginID = QString::fromLatin1(notesPluginID);
    const QList<PluginTemplateSeed> seeds = teamNotesSeeds();
    const QString blankScript = folder + QStringLiteral("/blank.sql");
    const QString templateScript = folder + QStringLiteral("/template.sql");
    writeFile(blankScript, "BEGIN IMMEDIATE;\nPRAGMA user_version=0;\nCOMMIT;\n");
    writeFile(templateScript, appCreationScript(app, pluginID, seeds));
    const auto history = std::make_shared<PluginHistoryDatabase>(folder + QStringLiteral("/PluginHistory"));

    std::vector<double> blankTimes, shellBlankTimes, templateTimes, historyTimes, shellTemplateTimes;
    const auto timed = [](std::vector<double>& times, const std::function<void()>& work) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(elapsedMilliseconds(timer));
    };
    const auto shell = [](std::vector<double>& times, const QString& path, const QString& script) {
        if (const double time = processMilliseconds(QStringLiteral("sqlite3"), {path}, {}, script); time >= 0)
            times.push_back(time);
    };
    const auto file = [&folder](const char* kind, int run) {
        return folder + u'/' + QLatin1String(kind) + u'-' + QString::number(run) + QStringLiteral(".sqlite");
    };
    for (int run = 0; run < options.runs; ++run) {
        timed(blankTimes, [&] { finishedResult(service->createBlank(file("blank", run), policy, true)); });
        shell(shellBlankTimes, file("shell-blank", run), blankScript);
        timed(templateTimes, [&] {
            finishedResult(service->create(app, pluginID, file("template", run), policy, policy->ticket(),
                                           std::make_shared<PluginReadLifetime>(), seeds, std::nullopt));
        });
        shell(shellTemplateTimes, file("shell-template", run), templateScript);
        timed(historyTimes, [&] {
            finishedResult(service->create(app, pluginID, file("recorded", run), policy, policy->ticket(),
                                           std::make_shared<PluginReadLifetime>(), seeds,
                                           PluginHistoryContext{history, pluginID,
                                                                QStringLiteral("Create template: Team Notes")}));
        });
    }
    // Both sides made the same files.
    for (const auto& [ours, theirs] : {std::pair{"blank", "shell-blank"}, std::pair{"template", "shell-template"}}) {
        if (QFileInfo::exists(file(theirs, 0)) && contentSummary(file(ours, 0)) != contentSummary(file(theirs, 0))) {
            std::fprintf(stderr, "the %s file differs from the shell's:\n%s\n---\n%s\n", ours,
                         contentSummary(file(ours, 0)).constData(), contentSummary(file(theirs, 0)).constData());
            std::exit(1);
        }
    }
    const double blank = median(blankTimes);
    const double shellBlank = median(shellBlankTimes);
    const double created = median(templateTimes);
    const double recorded = median(historyTimes);
    const double shellTemplate = median(shellTemplateTimes);
    print("app_create.blank_ms", blank);
    printAvailable("app_create.sqlite3_blank_ms", shellBlank);
    printRatio("app_create.blank_to_shell_ratio", blank, shellBlank);
    print("app_create.template_ms", created);
    print("app_create.template_with_history_ms", recorded);
    printAvailable("app_create.sqlite3_template_ms", shellTemplate);
    printRatio("app_create.template_to_shell_ratio", created, shellTemplate);
    printRatio("app_create.template_with_history_to_shell_ratio", recorded, shellTemplate);
}

// The App database rules with the length of the last migration run kept: the run the 3-second
// limit bounds, inside the host's whole upgrade.
class TimedAppRules final : public PluginAppMigrations {
public:
    std::int64_t appliedVersion(const PluginApp& app, const QString& pluginID,
                                SQLiteConnection& connection) const override {
        return rules_->appliedVersion(app, pluginID, connection);
    }
    void validateAdoption(const PluginApp& app, std::int64_t version, SQLiteConnection& connection,
                          bool owned) const override {
        rules_->validateAdoption(app, version, connection, owned);
    }
    void apply(const PluginApp& app, const QString& pluginID, SQLiteConnection& connection,
               const Apply& request) const override {
        QElapsedTimer timer;
        timer.start();
        const auto kept = qScopeGuard([&] { lastApply = elapsedMilliseconds(timer); });
        rules_->apply(app, pluginID, connection, request);
    }

    mutable std::atomic<double> lastApply{-1};

private:
    const std::shared_ptr<const PluginAppMigrations> rules_ = pluginAppRules();
};

constexpr char catalogPluginID[] = "com.example.catalog";

// An App whose version 1 declares the table `items` of `insertItems`, and whose version 2, when
// given, is the one schema operation `upgrade`.
PluginApp catalogApp(const std::optional<PluginMigrationOperation>& upgrade) {
    const auto column = [](const char* name, const char* type, std::optional<bool> required = std::nullopt,
                           std::optional<bool> key = std::nullopt) {
        return PluginAppColumn{QString::fromLatin1(name), QString::fromLatin1(type), required, key, std::nullopt};
    };
    PluginApp app;
    app.id = QStringLiteral("catalog");
    app.title = QStringLiteral("Catalog");
    app.description = QStringLiteral("Items with names, categories, prices and notes.");
    app.migrations.append({1,
                           {{QStringLiteral("items"),
                             {column("id", "INTEGER", std::nullopt, true), column("name", "TEXT", true),
                              column("category", "TEXT"), column("price", "REAL"), column("quantity", "INTEGER"),
                              column("note", "TEXT")}}},
                           std::nullopt});
    if (upgrade)
        app.migrations.append({2, {}, QList<PluginMigrationOperation>{*upgrade}});
    return app;
}

// The two upgrades measured: an index over the unindexed text column, and the drop of a column
// (which SQLite does by rewriting every row).
struct UpgradeCase {
    const char* name;
    PluginMigrationOperation operation;
};
std::vector<UpgradeCase> upgradeCases() {
    PluginMigrationOperation index;
    index.kind = QStringLiteral("createIndex");
    index.table = QStringLiteral("items");
    index.name = QStringLiteral("items_by_name");
    index.columns = QStringList{QStringLiteral("name")};
    PluginMigrationOperation drop;
    drop.kind = QStringLiteral("dropColumn");
    drop.table = QStringLiteral("items");
    drop.name = QStringLiteral("note");
    return {{"create_index", index}, {"drop_column", drop}};
}

// A new Catalog App database at version 1, made by the App service, holding `rows` rows of items.
void createCatalog(const QString& path, std::int64_t rows) {
    QFile::remove(path);
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    finishedResult(PluginAppService::shared()->create(catalogApp(std::nullopt), QString::fromLatin1(catalogPluginID),
                                                      path, policy, policy->ticket(),
                                                      std::make_shared<PluginReadLifetime>(), {}, std::nullopt));
    const auto db = SQLiteConnection::open(path, {.readOnly = false});
    db->transaction([&] { insertItems(*db, rows); });
}

void copyFile(const QString& from, const QString& to) {
    QFile::remove(to);
    if (!QFile::copy(from, to)) {
        std::fprintf(stderr, "cannot copy %s\n", qPrintable(from));
        std::exit(1);
    }
}

// One upgrade of a copy of a version 1 Catalog file.
struct UpgradeRound {
    double upgrade = -1; // the host's whole upgrade
    double apply = -1;   // its migration run
    bool timedOut = false;
};

// The reviewed upgrade of a fresh copy of `source` to `app` through the database host, as the
// upgrade sheet runs it once the user has reviewed the plan: the database reserved, the recovery
// snapshot of the whole file, the migration run inside the reserved transaction and its commit,
// recorded in the edit history. A run the 3-second limit ends is a round that timed out.
UpgradeRound upgradeCopy(const QString& source, const PluginApp& app, const QString& folder,
                         const std::shared_ptr<PluginHistoryStore>& history) {
    const QString work = folder + QStringLiteral("/upgraded.sqlite");
    const QString store = folder + QStringLiteral("/store");
    copyFile(source, work);
    UpgradeRound round;
    {
        const auto rules = std::make_shared<TimedAppRules>();
        const auto session = std::make_shared<PluginDatabase>(work, monotonicSeconds, rules);
        session->prepare().waitForFinished();
        session->writePolicy()->update(true);
        const InstalledApp installed{QString::fromLatin1(catalogPluginID), QStringLiteral("Catalog"), app};
        const PluginAppUpgradePlan plan = finishedResult(session->appUpgradePlan(installed));
        QElapsedTimer timer;
        timer.start();
        try {
            const PluginAppUpgradeResult result = finishedResult(session->upgradeApp(
                plan, session->writePolicy()->ticket(), std::make_shared<PluginReadLifetime>(),
                std::make_shared<SnapshotService>(store), {},
                PluginHistoryContext{history, installed.pluginID, QStringLiteral("Upgrade: Catalog")}));
            round.upgrade = elapsedMilliseconds(timer);
            if (result.version != 2 || !result.snapshot) {
                std::fprintf(stderr, "the upgrade did not reach version 2\n");
                std::exit(1);
            }
        } catch (const DatabaseError& error) {
            if (error.errorDescription() != QLatin1String(pluginAppRuleMessages::timedOut))
                throw;
            round.upgrade = elapsedMilliseconds(timer);
            round.timedOut = true;
        }
        round.apply = rules->lastApply;
    }
    removeRecursively(store);
    QFile::remove(work);
    return round;
}

// The shell running the upgrade's one statement on a fresh copy of `source`.
double shellUpgradeMilliseconds(const QString& source, const PluginMigrationOperation& operation,
                                const QString& folder) {
    const QString copy = folder + QStringLiteral("/shell.sqlite");
    copyFile(source, copy);
    const double time = processMilliseconds(QStringLiteral("sqlite3"), {copy, operation.sql()});
    QFile::remove(copy);
    return time;
}

// App upgrades whose one migration creates an index or drops a column of a table of 100,000 and
// of 1,000,000 rows, through the database host's reviewed upgrade (`upgradeApp`); beside the
// sqlite3 shell running the same statement on a copy of the same file. Both sides work on a
// fresh copy in every round and take turns. Files go into a folder in the current directory.
void appUpgradeScenario(const Options& options) {
    QTemporaryDir scratch(QDir::currentPath() + QStringLiteral("/orvik-bench-upgrade-XXXXXX"));
    const QString folder = scratchFolder(scratch);
    const QString source = folder + QStringLiteral("/catalog.sqlite");
    const auto history = std::make_shared<PluginHistoryDatabase>(folder + QStringLiteral("/PluginHistory"));
    for (const std::int64_t rows : {std::int64_t{100'000}, std::int64_t{1'000'000}}) {
        createCatalog(source, rows);
        for (const UpgradeCase& upgrade : upgradeCases()) {
            const PluginApp app = catalogApp(upgrade.operation);
            std::vector<double> upgradeTimes, applyTimes, shellTimes;
            int timedOut = 0;
            for (int run = 0; run < options.runs; ++run) {
                const UpgradeRound round = upgradeCopy(source, app, folder, history);
                timedOut += round.timedOut ? 1 : 0;
                upgradeTimes.push_back(round.upgrade);
                applyTimes.push_back(round.apply);
                if (const double time = shellUpgradeMilliseconds(source, upgrade.operation, folder); time >= 0)
                    shellTimes.push_back(time);
            }
            const std::string prefix = "app_upgrade." + std::string(upgrade.name) + '.' + std::to_string(rows) + '.';
            const auto name = [&prefix](const char* figure) { return prefix + figure; };
            const double whole = median(upgradeTimes);
            const double apply = median(applyTimes);
            const double shell = median(shellTimes);
            print(name("upgrade_ms").c_str(), whole);
            print(name("migration_run_ms").c_str(), apply);
            print(name("timed_out_runs").c_str(), std::int64_t{timedOut});
            printAvailable(name("sqlite3_ms").c_str(), shell);
            printRatio(name("migration_run_to_shell_ratio").c_str(), apply, shell);
            printRatio(name("upgrade_to_shell_ratio").c_str(), whole, shell);
        }
    }
    QFile::remove(source);
}

// The table size at which the 3-second limit of a migration run ends each upgrade of
// appUpgradeScenario on this machine: from 1,000,000 rows the size doubles until a run times out,
// then the sizes between the largest that upgraded and the smallest that timed out are bisected
// (in steps of 10,000 rows) until they are within 5 % of each other. Each size is a new file; it
// upgrades when most of its `--runs` upgrades finish. Every size tried is printed with the median
// migration run; the shell's statement is timed once at the largest size that upgraded.
void appUpgradeLimitScenario(const Options& options) {
    constexpr std::int64_t step = 10'000;
    constexpr std::int64_t largestTried = 64'000'000;
    QTemporaryDir scratch(QDir::currentPath() + QStringLiteral("/orvik-bench-limit-XXXXXX"));
    const QString folder = scratchFolder(scratch);
    const QString source = folder + QStringLiteral("/catalog.sqlite");
    const auto history = std::make_shared<PluginHistoryDatabase>(folder + QStringLiteral("/PluginHistory"));
    for (const UpgradeCase& upgrade : upgradeCases()) {
        const PluginApp app = catalogApp(upgrade.operation);
        const std::string prefix = "app_upgrade_limit." + std::string(upgrade.name) + '.';
        const auto upgrades = [&](std::int64_t rows) {
            createCatalog(source, rows);
            std::vector<double> applyTimes;
            int finished = 0;
            for (int run = 0; run < options.runs; ++run) {
                const UpgradeRound round = upgradeCopy(source, app, folder, history);
                finished += round.timedOut ? 0 : 1;
                applyTimes.push_back(round.apply);
            }
            const bool upgraded = 2 * finished > options.runs;
            std::printf("%s%lld_rows=%s in %d of %d runs, migration run %.1f ms\n", prefix.c_str(),
                        static_cast<long long>(rows), upgraded ? "upgraded" : "timed out",
                        upgraded ? finished : options.runs - finished, options.runs, median(applyTimes));
            std::fflush(stdout);
            return upgraded;
        };
        std::int64_t largestUpgraded = 0;
        std::int64_t smallestTimedOut = 1'000'000;
        while (smallestTimedOut <= largestTried && upgrades(smallestTimedOut)) {
            largestUpgraded = smallestTimedOut;
            smallestTimedOut *= 2;
        }
        if (smallestTimedOut > largestTried) {
            print((prefix + "largest_upgraded_rows").c_str(), largestUpgraded);
            continue;
        }
        while (smallestTimedOut - largestUpgraded > std::max(step, largestUpgraded / 20)) {
            const std::int64_t middle = (largestUpgraded + smallestTimedOut) / 2 / step * step;
            if (upgrades(middle))
                largestUpgraded = middle;
            else
                smallestTimedOut = middle;
        }
        print((prefix + "largest_upgraded_rows").c_str(), largestUpgraded);
        print((prefix + "smallest_timed_out_rows").c_str(), smallestTimedOut);
        if (largestUpgraded > 0) {
            createCatalog(source, largestUpgraded);
            printAvailable((prefix + "sqlite3_at_largest_upgraded_ms").c_str(),
                           shellUpgradeMilliseconds(source, upgrade.operation, folder));
        }
    }
    QFile::remove(source);
}

// The trial of a patch build, seen from outside the engine: a build opens exactly one connection
// to an in-memory database, its scratch database, and the trial lasts from that opening until the
// connection closes. An automatic extension notes when such a connection opens and asks SQLite to
// report its closing; nothing else of the connection changes.
std::atomic<std::int64_t> scratchOpened{0};
std::atomic<std::int64_t> scratchClosed{0};
std::atomic<int> scratchConnections{0};

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int noteScratchClosed(unsigned, void*, void*, void*) {
    scratchClosed = steadyNanoseconds();
    return 0;
}

int noteScratchOpened(sqlite3* db, const char**, const sqlite3_api_routines*) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') {
        scratchOpened = steadyNanoseconds();
        ++scratchConnections;
        sqlite3_trace_v2(db, SQLITE_TRACE_CLOSE, noteScratchClosed, nullptr);
    }
    return SQLITE_OK;
}

// One table of `rows` rows with a unique index on an expression, about 120 bytes a row: the
// columns of `items` and a text `u`, unique ignoring ASCII case ("User-<id>").
void createUniqueItems(const QString& path, std::int64_t rows) {
    QFile::remove(path);
    SQLiteConnection::Options writable;
    writable.readOnly = false;
    writable.create = true;
    const auto db = SQLiteConnection::open(path, writable);
    db->transaction([&] {
        db->execute(QByteArrayLiteral("CREATE TABLE items (id INTEGER PRIMARY KEY, u TEXT NOT NULL, name TEXT NOT NULL, "
                                      "category TEXT, price REAL, quantity INTEGER, note TEXT)"));
        db->execute(QByteArrayLiteral(
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                        "INSERT INTO items (id, u, name, category, price, quantity, note) "
                        "SELECT i, 'User-' || i, printf('item %08x %d', (i * 2654435761) % 4294967296, i), "
                        "'category ' || (i % 97), (i % 10000) / 100.0, i % 1000, "
                        "printf('note for item %d: %s', i, substr('lorem ipsum dolor sit amet consectetur', 1 + i % 20)) "
                        "FROM n"),
                    {SQLiteValue::integer(rows)});
        db->execute(QByteArrayLiteral("CREATE UNIQUE INDEX items_u ON items (lower(u))"));
    });
}

// The rows of `path` whose `u` an update of patchScenario wrote.
std::int64_t updatedUniqueItems(const QString& path) {
    const auto db = SQLiteConnection::open(path, {.readOnly = true});
    SQLiteStatement count = db->prepare(QByteArrayLiteral("SELECT count(*) FROM items WHERE u GLOB 'USER-*-b'"));
    count.step();
    return count.value(0).integerValue();
}

// The guarded SQL patch of 1,000 updated rows (the most one patch may carry) of a table of 200,000
// and of 1,000,000 rows with a unique index on lower(u), built from the comparison of two snapshots
// in both directions, each build with its trial on a scratch database; beside the sqlite3 shell
// applying the same script to a copy of the snapshot it starts from (`sqlite3 copy.sqlite <
// patch.sql`). A snapshot is taken of the generated file, every hundredth row is updated (its u
// in other letters and another value, its quantity), and a second snapshot taken; the two are
// compared once, and the selection is every n-th of the updated rows. The builds and the shell
// take turns in every round. Files go into a folder in the current directory.
void patchScenario(const Options& options) {
    constexpr int selectedRows = 1000;
    QTemporaryDir scratch(QDir::currentPath() + QStringLiteral("/orvik-bench-patch-XXXXXX"));
    const QString folder = scratchFolder(scratch);
    const QString source = folder + QStringLiteral("/source.sqlite");
    const QString script = folder + QStringLiteral("/patch.sql");
    const QString copy = folder + QStringLiteral("/copy.sqlite");
    for (const std::int64_t rows : {std::int64_t{200'000}, std::int64_t{1'000'000}}) {
        createUniqueItems(source, rows);
        SnapshotService store(folder + QStringLiteral("/store"));
        const Snapshot before = finishedResult(store.create(source, QStringLiteral("before")));
        {
            SQLiteConnection::Options writable;
            writable.readOnly = false;
            const auto db = SQLiteConnection::open(source, writable);
            db->transaction([&] {
                db->execute(QByteArrayLiteral(
                    "UPDATE items SET u = 'USER-' || id || '-b', quantity = quantity + 1 WHERE id % 100 = 1"));
            });
        }
        const Snapshot after = finishedResult(store.create(source, QStringLiteral("after")));
        std::shared_ptr<SnapshotLease> older = finishedResult(store.open(before));
        std::shared_ptr<SnapshotLease> newer = finishedResult(store.open(after));

        DatabaseDiffService service;
        const QString tableID = QStringLiteral("table:items");
        TableDifference items;
        for (const TableDifference& entry : finishedResult(service.compare(older, newer)))
            if (entry.id() == tableID)
                items = entry;
        std::vector<std::int64_t> updated;
        for (std::int64_t last = 0;;) {
            const QList<DifferenceRow> page = finishedResult(service.rows(tableID, last, DatabaseDiffService::pageLimit));
            if (page.isEmpty())
                break;
            for (const DifferenceRow& row : page)
                if (row.kind == u"Updated")
                    updated.push_back(row.id);
            last = page.last().id;
        }
        if (!items.compared() || updated.size() < selectedRows) {
            std::fprintf(stderr, "the comparison found %zu updated rows\n", updated.size());
            std::exit(1);
        }
        QSet<std::int64_t> selection;
        for (int i = 0; i < selectedRows; ++i)
            selection.insert(updated[i * updated.size() / selectedRows]);

        const std::string prefix = "patch." + std::to_string(rows) + '.';
        print((prefix + "updated").c_str(), items.updated);
        print((prefix + "selected").c_str(), static_cast<std::int64_t>(selection.size()));
        for (const PatchDirection direction : allPatchDirections) {
            const bool forward = direction == PatchDirection::forward;
            const QString start = forward ? older->databasePath() : newer->databasePath();
            // Rows of the copy that carry the changed u once the shell has applied the patch.
            const std::int64_t expected = forward ? selectedRows : items.updated - selectedRows;
            std::vector<double> builds, trials, rest, shells;
            qsizetype scriptBytes = 0;
            for (int run = 0; run < options.runs; ++run) {
                scratchConnections = 0;
                sqlite3_auto_extension(reinterpret_cast<void (*)()>(noteScratchOpened));
                QElapsedTimer timer;
                timer.start();
                const SQLPatch patch = finishedResult(service.sqlPatch(tableID, selection, direction));
                const double build = elapsedMilliseconds(timer);
                sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(noteScratchOpened));
                builds.push_back(build);
                if (scratchConnections == 1 && scratchClosed > scratchOpened) {
                    const double trial = static_cast<double>(scratchClosed - scratchOpened) / 1e6;
                    trials.push_back(trial);
                    rest.push_back(build - trial);
                }
                const QByteArray bytes = patch.sql.toUtf8();
                scriptBytes = bytes.size();
                writeFile(script, bytes);

                copyFile(start, copy);
                QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                const double shell = processMilliseconds(QStringLiteral("sqlite3"), {copy}, {}, script);
                if (shell >= 0) {
                    if (updatedUniqueItems(copy) != expected) {
                        std::fprintf(stderr, "the shell did not apply the patch\n");
                        std::exit(1);
                    }
                    shells.push_back(shell);
                }
                QFile::remove(copy);
            }
            const std::string name = prefix + (forward ? "forward." : "reverse.");
            const auto figure = [&name](const char* what) { return name + what; };
            const double build = median(builds);
            const double trial = median(trials);
            const double withoutTrial = median(rest);
            const double shell = median(shells);
            print(figure("script_bytes").c_str(), static_cast<std::int64_t>(scriptBytes));
            print(figure("build_ms").c_str(), build);
            printAvailable(figure("trial_ms").c_str(), trial);
            printAvailable(figure("build_without_trial_ms").c_str(), withoutTrial);
            printAvailable(figure("sqlite3_ms").c_str(), shell);
            printRatio(figure("build_to_shell_ratio").c_str(), build, shell);
            printRatio(figure("trial_to_shell_ratio").c_str(), trial, shell);
            printRatio(figure("build_without_trial_to_shell_ratio").c_str(), withoutTrial, shell);
            std::fflush(stdout);
        }
        service.close().waitForFinished();
        older.reset();
        newer.reset();
        for (const Snapshot& snapshot : {before, after})
            store.deleteSnapshot(snapshot).waitForFinished();
    }
    QFile::remove(source);
}

} // namespace

// Reading and checking what a plugin returns: a table inspection of almost 256 KiB (200 rows of
// eight text cells) and a page of 64 components, each read and validated 100 times, beside the
// sqlite3 shell's json_valid of the same bytes read from a file 100 times in one statement.
void pluginJsonScenario(const Options& options) {
    const QTemporaryDir folder;
    temporaryFolder(folder);
    QByteArray table = "{\"columns\":[";
    for (int column = 0; column < 8; ++column)
        table += (column ? ",\"c" : "\"c") + QByteArray::number(column) + '"';
    table += "],\"rows\":[";
    for (int row = 0; row < 200; ++row) {
        table += row ? ",[" : "[";
        for (int column = 0; column < 8; ++column) {
            QByteArray text = "row " + QByteArray::number(row) + " column " + QByteArray::number(column) + " ";
            text += QByteArray(120 - text.size(), 'x');
            table += (column ? "," : "") + QByteArray("{\"type\":\"text\",\"value\":\"") + text + "\"}";
        }
        table += ']';
    }
    table += "],\"truncated\":false}";
    QByteArray page = "{\"page\":{\"id\":\"root\",\"type\":\"page\",\"children\":[";
    for (int stack = 0; stack < 7; ++stack) {
        page += (stack ? "," : "") + QByteArray("{\"id\":\"s") + QByteArray::number(stack)
            + "\",\"type\":\"stack\",\"axis\":\"vertical\",\"children\":[";
        for (int text = 0; text < 8; ++text)
            page += (text ? "," : "") + QByteArray("{\"id\":\"t") + QByteArray::number(stack) + '_'
                + QByteArray::number(text) + "\",\"type\":\"text\",\"text\":\"Line " + QByteArray::number(text) + "\"}";
        page += "]}";
    }
    page += "]}}";

    struct Document {
        const char* name;
        QByteArray bytes;
    };
    for (const Document& document : {Document{"table", table}, Document{"page", page}}) {
        try {
            PluginInspection::fromJson(document.bytes).validate();
        } catch (...) {
            std::fprintf(stderr, "the %s inspection is refused: %s\n", document.name, qPrintable(failureSentence(std::current_exception())));
            std::exit(1);
        }
        const QString file = folder.filePath(QString::fromLatin1(document.name) + QStringLiteral(".json"));
        QFile written(file);
        if (!written.open(QIODevice::WriteOnly) || written.write(document.bytes) != document.bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            std::exit(1);
        }
        written.close();
        const double ours = medianMilliseconds(options.runs, [&] {
            for (int repeat = 0; repeat < 100; ++repeat)
                PluginInspection::fromJson(document.bytes).validate();
        });
        std::vector<double> shellTimes;
        for (int run = 0; run < options.runs; ++run)
            if (const double time = processMilliseconds(
                    QStringLiteral("sqlite3"),
                    {QStringLiteral(":memory:"),
                     QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                                    "SELECT sum(json_valid(readfile('%1'))) FROM n")
                         .arg(file)});
                time >= 0)
                shellTimes.push_back(time);
        const double shell = median(shellTimes);
        const std::string prefix = std::string("plugin_json.") + document.name;
        print((prefix + ".bytes").c_str(), static_cast<std::int64_t>(document.bytes.size()));
        print((prefix + ".read_and_validate_100_ms").c_str(), ours);
        printAvailable((prefix + ".sqlite3_json_valid_100_ms").c_str(), shell);
        printRatio((prefix + ".ratio").c_str(), ours, shell);
    }
}

// MARK: Automation rule files

// Sixteen rules of almost 32 KiB each, the most a rule file holds: 524,000 bytes or a little more.
QList<PluginAutomationRule> largestRuleList() {
    QList<PluginAutomationRule> rules;
    for (int rule = 0; rule < 16; ++rule) {
        PluginAutomationStep step{QStringLiteral("com.example.jobs"), QStringLiteral("report"), QString(64, u'a'),
                                  {{QStringLiteral("note"), PluginInspectorValue::text(QString(32400, u'n'))}}};
        rules.append(PluginAutomationRule{QUuid::createUuid(), QStringLiteral("Rule ") + QString::number(rule), true,
                                          PluginAutomationTrigger::inserted, QStringLiteral("notes"), {step}});
    }
    return rules;
}

// The largest rule file saved (checked, written 0600, flushed, renamed and its folder flushed,
// after the file it replaces was read back for the check against another window's save) and
// loaded (read through its descriptor and checked), beside the sqlite3 shell checking the same
// bytes with json_valid(readfile(...)); the shell's time includes its own start.
void automationStoreScenario(const Options& options) {
    const QTemporaryDir folder;
    const QString root = temporaryFolder(folder) + QStringLiteral("/Automation");
    const QString database = folder.path() + QStringLiteral("/rules.sqlite");
    QFile(database).open(QIODevice::WriteOnly);
    const PluginAutomationStore store(root);
    const QString identity = PluginAutomationStore::identityOf(database);
    const QList<PluginAutomationRule> rules = largestRuleList();
    QList<PluginAutomationRule> saved;
    const double save = medianMilliseconds(options.runs, [&] {
        store.write(rules, identity, saved);
        saved = rules;
    });
    const QString file = root + u'/' + identity + QStringLiteral(".json");
    const double load = medianMilliseconds(options.runs, [&] {
        if (store.read(identity).size() != rules.size())
            std::exit(1);
    });
    std::vector<double> shellTimes;
    for (int run = 0; run < options.runs; ++run)
        if (const double time = processMilliseconds(
                QStringLiteral("sqlite3"),
                {QStringLiteral(":memory:"), QStringLiteral("SELECT json_valid(readfile('%1'))").arg(file)});
            time >= 0)
            shellTimes.push_back(time);
    const double shell = median(shellTimes);
    print("automation_store.bytes", static_cast<std::int64_t>(QFileInfo(file).size()));
    print("automation_store.save_ms", save);
    print("automation_store.load_ms", load);
    printAvailable("automation_store.sqlite3_json_valid_ms", shell);
    printRatio("automation_store.save_to_shell_ratio", save, shell);
    printRatio("automation_store.load_to_shell_ratio", load, shell);
}

// A composed plugin page as an inspector shows it: 64 components (a chart of 100 points in 8
// series, a table of 200 rows, a metric and six stacks of nine texts) built into widgets and
// painted once inside a 720 by 560 scroll area, each run from nothing. The first run, which
// loads fonts and styles, is printed apart from the median.
void pluginPageScenario(const Options& options) {
    PluginPage page;
    page.id = QStringLiteral("root");
    page.type = QStringLiteral("page");
    page.title = QStringLiteral("Benchmark page");
    QList<PluginPage> children;
    PluginChart chart{QStringLiteral("bar"), QStringLiteral("Hundred points"), {}};
    for (int point = 0; point < 100; ++point)
        chart.points.append(PluginChart::Point{QStringLiteral("p%1").arg(point), QStringLiteral("Week %1").arg(point / 8 + 1),
                                               QString::number((point * 37) % 101) + QStringLiteral(".5"),
                                               QStringLiteral("Series %1").arg(point % 8 + 1)});
    PluginPage chartNode;
    chartNode.id = QStringLiteral("chart");
    chartNode.type = QStringLiteral("chart");
    chartNode.chart = chart;
    children.append(chartNode);
    PluginQueryResult table;
    table.columns = {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount"), QStringLiteral("note")};
    for (int row = 0; row < 200; ++row)
        table.rows.append({PluginSQLValue{QStringLiteral("integer"), QByteArray::number(row + 1)},
                           PluginSQLValue{QStringLiteral("text"), "item " + QByteArray::number(row)},
                           PluginSQLValue{QStringLiteral("real"), QByteArray::number(row * 1.25, 'f', 2)},
                           PluginSQLValue{QStringLiteral("text"), "note for row " + QByteArray::number(row)}});
    PluginPage tableNode;
    tableNode.id = QStringLiteral("table");
    tableNode.type = QStringLiteral("table");
    tableNode.title = QStringLiteral("Two hundred rows");
    tableNode.table = table;
    children.append(tableNode);
    PluginPage metric;
    metric.id = QStringLiteral("metric");
    metric.type = QStringLiteral("metric");
    metric.metric = PluginInspectorMetric{QStringLiteral("rows"), QStringLiteral("Rows"), QStringLiteral("200")};
    children.append(metric);
    for (int stack = 0; stack < 6; ++stack) {
        PluginPage group;
        group.id = QStringLiteral("s%1").arg(stack);
        group.type = QStringLiteral("stack");
        group.axis = QStringLiteral("vertical");
        group.title = QStringLiteral("Group %1").arg(stack + 1);
        QList<PluginPage> texts;
        for (int text = 0; text < 9; ++text) {
            PluginPage line;
            line.id = QStringLiteral("t%1_%2").arg(stack).arg(text);
            line.type = QStringLiteral("text");
            line.text = QStringLiteral("Line %1 of group %2, a sentence of ordinary length.").arg(text + 1).arg(stack + 1);
            texts.append(line);
        }
        group.children = texts;
        children.append(group);
    }
    page.children = children;
    try {
        page.validate(std::nullopt);
    } catch (...) {
        std::fprintf(stderr, "the benchmark page is refused: %s\n", qPrintable(failureSentence(std::current_exception())));
        std::exit(1);
    }

    std::int64_t widgets = 0;
    const auto buildAndPaint = [&] {
        QScrollArea area;
        area.resize(720, 560);
        area.setWidgetResizable(true);
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto* view = new PluginPageView(page, nullptr);
        area.setWidget(view);
        area.show();
        const QPixmap painted = area.grab();
        if (painted.isNull()) {
            std::fprintf(stderr, "the page did not paint\n");
            std::exit(1);
        }
        widgets = static_cast<std::int64_t>(view->findChildren<QWidget*>().size());
    };
    const double first = medianMilliseconds(1, buildAndPaint);
    const double typical = medianMilliseconds(options.runs, buildAndPaint);
    print("plugin_page.components", static_cast<std::int64_t>(64));
    print("plugin_page.widgets", widgets);
    print("plugin_page.first_build_and_paint_ms", first);
    print("plugin_page.build_and_paint_ms", typical);
}

// What guards a deletion costs: the selection read that hands rows to it keeps a SHA-256 of every
// value it defers (every blob, texts over 64 KiB), and the deletion reads those values again to
// compare. Times the selection read of a generated table of blobs beside the page read of the same
// rows (which keeps no digests), and the deletion of all of them (each run on a fresh file).
void guardsScenario(const Options& options) {
    QTemporaryDir scratch(QFileInfo(QFileInfo(options.database).absoluteFilePath()).absolutePath() +
                          QStringLiteral("/orvik-bench-guards-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder beside %s\n", qPrintable(options.database));
        std::exit(1);
    }
    struct Table {
        const char* name;
        int rows;
        int blobBytes;
    };
    for (const Table& table : {Table{"small", 500, 4096}, Table{"large", 100, 1 << 20}}) {
        int files = 0;
        const auto create = [&] {
            const QString path = scratch.filePath(QStringLiteral("%1-%2.sqlite").arg(table.name).arg(++files));
            SQLiteConnection::Options writable;
            writable.readOnly = false;
            writable.create = true;
            auto db = SQLiteConnection::open(path, writable);
            db->execute(QByteArrayLiteral("CREATE TABLE photos (id INTEGER PRIMARY KEY, name TEXT, photo BLOB)"));
            db->execute(QByteArrayLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                                          "INSERT INTO photos SELECT i, 'photo ' || i, randomblob(?) FROM n"),
                        {SQLiteValue::integer(table.rows), SQLiteValue::integer(table.blobBytes)});
            return path;
        };
        const auto open = [](DatabaseReader& reader, const QString& path) {
            return finishedResult(reader.schema(finishedResult(reader.open(path)).first()));
        };
        QSet<std::int64_t> all;
        for (std::int64_t position = 0; position < table.rows; ++position)
            all.insert(position);

        DatabaseReader reader;
        const TableSchema schema = open(reader, create());
        const double page = medianMilliseconds(options.runs, [&] { finishedResult(reader.page(schema, {}, std::nullopt)); });
        const double selection =
            medianMilliseconds(options.runs, [&] { finishedResult(reader.selectedRows(schema, {}, all)); });
        std::vector<double> deletions;
        std::vector<double> bare;
        for (int run = 0; run < options.runs; ++run) {
            // The same rows deleted one by one by identity on a bare connection, without guards.
            SQLiteConnection::Options writable;
            writable.readOnly = false;
            auto db = SQLiteConnection::open(create(), writable);
            QElapsedTimer bareTimer;
            bareTimer.start();
            db->transaction([&] {
                SQLiteStatement statement(db, QByteArrayLiteral("DELETE FROM photos WHERE id IS ?"));
                for (int id = 1; id <= table.rows; ++id) {
                    sqlite3_reset(statement.handle());
                    statement.bind({SQLiteValue::integer(id)});
                    statement.step();
                }
            });
            bare.push_back(static_cast<double>(bareTimer.nsecsElapsed()) / 1e6);

            const QString path = create();
            DatabaseReader selecting;
            const TableSchema fresh = open(selecting, path);
            const QList<DatabaseRow> rows = finishedResult(selecting.selectedRows(fresh, {}, all));
            DatabaseWriter writer;
            writer.unlock(path).waitForFinished();
            QElapsedTimer timer;
            timer.start();
            writer.remove(fresh, rows).waitForFinished();
            deletions.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
        const std::string prefix = std::string("guards.") + table.name;
        print((prefix + ".rows").c_str(), std::int64_t(table.rows));
        print((prefix + ".blob_bytes").c_str(), std::int64_t(table.blobBytes));
        print((prefix + ".page_ms").c_str(), page);
        print((prefix + ".selection_ms").c_str(), selection);
        print((prefix + ".delete_ms").c_str(), median(deletions));
        print((prefix + ".bare_delete_ms").c_str(), median(bare));
    }
    const QByteArray bytes(64 << 20, 'x');
    const double hashing = medianMilliseconds(options.runs, [&] {
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    });
    print("guards.sha256_mib_per_s", 64 / (hashing / 1000));
}

// The edit history's cost per plugin write: one `begin` and one `finish` on the history file,
// each opening, checking and closing it with every commit flushed in full, beside the sqlite3
// shell running the same two transactions (the insert with its prune, then the update and its
// changes() check) with synchronous FULL on a file of the same schema: one shell start per write,
// as the store opens the file per call, and 100 writes in one shell, which leaves the start out.
// Both files hold a full history of 1,000 entries first, so every write prunes one. The files
// go into a folder in the working folder; the two sides take turns. Medians per write.
void pluginHistoryScenario(const Options& options) {
    QTemporaryDir scratch(QDir::currentPath() + QStringLiteral("/orvik-bench-history-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(QDir::currentPath()));
        std::exit(1);
    }
    const QString folder = resolvedPath(scratch.path());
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
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(sql) != sql.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(script));
            std::exit(1);
        }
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
        ours.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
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
        oursBatch.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6 / batch);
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

int main(int argc, char** argv) {
    // SQLite's temporary files (large sorts, temporary tables) stay out of the shared /tmp.
    try {
        usePrivateTemporaryFolderForSQLite();
    } catch (const FileError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        return 1;
    }
    // Pages are widgets: the plugin-page scenario needs a widget application, offscreen unless a
    // platform was chosen.
    bool widgets = false;
    for (int i = 1; i < argc; ++i)
        widgets = widgets || std::string(argv[i]) == "plugin-page";
    if (widgets && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::unique_ptr<QCoreApplication> app =
        widgets ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    Options options;
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == u"--db" && i + 1 < arguments.size())
            options.database = arguments[++i];
        else if (argument == u"--rows" && i + 1 < arguments.size())
            options.rows = arguments[++i].toLongLong();
        else if (argument == u"--runs" && i + 1 < arguments.size())
            options.runs = std::max(1, arguments[++i].toInt());
        else if (argument == u"page" || argument == u"count" || argument == u"query" || argument == u"capture" ||
                 argument == u"compare" || argument == u"transfer" || argument == u"review" ||
                 argument == u"plugin" || argument == u"plugins" || argument == u"plugin-soak" || argument == u"plugin-query" ||
                 argument == u"stage" ||
                 argument == u"bulk" || argument == u"guards" || argument == u"plugin-json" ||
                 argument == u"plugin-history" || argument == u"plugin-export" || argument == u"plugin-job-commit" ||
                 argument == u"plugin-page" || argument == u"automation-store" || argument == u"app-create" ||
                 argument == u"app-upgrade" || argument == u"app-upgrade-limit" || argument == u"patch")
            options.scenarios.append(argument);
        else {
            std::fprintf(stderr, "usage: orvik-bench [--db PATH] [--rows N] [--runs N] page|count|query|capture|"
                                 "compare|transfer|review|plugin|plugins|plugin-soak|plugin-query|stage|bulk|guards|"
                                 "plugin-json|plugin-history|plugin-export|plugin-job-commit|plugin-page|"
                                 "automation-store|app-create|app-upgrade|app-upgrade-limit|patch...\n");
            return 2;
        }
    }
    if (options.scenarios.isEmpty())
        options.scenarios = {QStringLiteral("page"), QStringLiteral("count"), QStringLiteral("query")};
    if (options.rows < 10) {
        std::fprintf(stderr, "--rows must be at least 10\n");
        return 2;
    }
    try {
        if (options.scenarios.removeAll(QStringLiteral("plugin")) > 0)
            pluginScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("plugins")) > 0)
            pluginsScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("plugin-soak")) > 0)
            pluginSoakScenario();
        if (options.scenarios.removeAll(QStringLiteral("stage")) > 0)
            stageScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("bulk")) > 0)
            bulkScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("plugin-json")) > 0)
            pluginJsonScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("guards")) > 0)
            guardsScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("plugin-history")) > 0)
            pluginHistoryScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("plugin-job-commit")) > 0)
            pluginJobCommitScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("plugin-page")) > 0)
            pluginPageScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("automation-store")) > 0)
            automationStoreScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("app-create")) > 0)
            appCreateScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("app-upgrade")) > 0)
            appUpgradeScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("app-upgrade-limit")) > 0)
            appUpgradeLimitScenario(options);
        if (options.scenarios.removeAll(QStringLiteral("patch")) > 0)
            patchScenario(options);
        if (options.scenarios.isEmpty())
            return 0;
        ensureDatabase(options);
        DatabaseReader reader;
        const QList<DatabaseObject> objects = finishedResult(reader.open(QFileInfo(options.database).absoluteFilePath()));
        const auto items = std::find_if(objects.begin(), objects.end(),
                                        [](const DatabaseObject& object) { return object.name == u"items"; });
        if (items == objects.end()) {
            std::fprintf(stderr, "the database has no table items\n");
            return 1;
        }
        const TableSchema schema = finishedResult(reader.schema(*items));
        for (const QString& scenario : options.scenarios) {
            if (scenario == u"page")
                pageScenario(reader, schema, options);
            else if (scenario == u"count")
                countScenario(reader, schema, options);
            else if (scenario == u"query")
                queryScenario(options);
            else if (scenario == u"capture")
                captureScenario(options);
            else if (scenario == u"compare")
                compareScenario(options);
            else if (scenario == u"transfer")
                transferScenario(schema, options);
            else if (scenario == u"review")
                reviewScenario(options);
            else if (scenario == u"plugin-query")
                pluginQueryScenario(options);
            else if (scenario == u"plugin-export")
                pluginExportScenario(options);
        }
    } catch (const DatabaseError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.errorDescription()));
        return 1;
    } catch (const FileError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        return 1;
    }
    return 0;
}
