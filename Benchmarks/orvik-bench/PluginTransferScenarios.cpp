// A plugin's streamed transfers: a whole file staged for import, a bulk import and export through
// the database host and the plugin manager, and the export sheet's model.

#include "Scenarios.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Package/PluginImportTarget.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Orvik/Plugins/Transfer/PluginExportModel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <sqlite3.h>

namespace orvik::bench {

namespace {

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

// The columns of the generated rows: those of the table `items`.
QStringList itemColumns() {
    return {QStringLiteral("id"),    QStringLiteral("name"),     QStringLiteral("category"),
            QStringLiteral("price"), QStringLiteral("quantity"), QStringLiteral("note")};
}

PluginSQLValue typed(const char* type, QByteArray value) { return {QString::fromLatin1(type), std::move(value)}; }

// Writes the header of `itemColumns` and rows 1 to `rows`, each as `row` makes it, to every file of
// `files` in its format, in the folder `folder`; ends the program when a file cannot be written.
void writeGeneratedRows(const QString& folder, const std::vector<std::pair<QString, PluginStreamFormat>>& files,
                        std::int64_t rows, const std::function<QList<PluginSQLValue>(std::int64_t)>& row) {
    std::fprintf(stderr, "Generating %lld rows in %s ...\n", static_cast<long long>(rows), qPrintable(folder));
    const auto fail = [&folder] {
        std::fprintf(stderr, "cannot write in %s\n", qPrintable(folder));
        std::exit(1);
    };
    std::vector<std::unique_ptr<QFile>> open;
    for (const auto& [path, format] : files) {
        open.push_back(std::make_unique<QFile>(path));
        if (!open.back()->open(QIODevice::WriteOnly))
            fail();
        open.back()->write(PluginStreamEncoding::header(itemColumns(), format));
    }
    for (std::int64_t i = 1; i <= rows; ++i) {
        const QList<PluginSQLValue> values = row(i);
        for (std::size_t file = 0; file < files.size(); ++file)
            open[file]->write(PluginStreamEncoding::row(values, files[file].second));
    }
    for (const auto& file : open)
        if (!file->flush())
            fail();
}

} // namespace

// A whole-file import staged for review: a generated CSV file of 1,000,000 rows (about 100 MB) and
// the same rows as typed JSON Lines, each copied, checked and spooled by PluginStreaming, beside
// `sqlite3 new.db ".import --csv file.csv t"` reading the same CSV into a new database. The files
// and the staging root go into a folder next to the database path; the three take turns in every
// round.
void stageScenario(const Options& options) {
    const ScratchFolder scratch("stage", databaseFolder(options));
    const QString& folder = scratch.path();
    const QString csv = folder + QStringLiteral("/rows.csv");
    const QString jsonl = folder + QStringLiteral("/rows.jsonl");
    const QString target = folder + QStringLiteral("/new.db");
    constexpr std::int64_t rows = 1000000;
    static const QByteArray lorem("lorem ipsum dolor sit amet consectetur");
    writeGeneratedRows(folder, {{csv, PluginStreamFormat::csv}, {jsonl, PluginStreamFormat::typedJsonl}}, rows,
                       [](std::int64_t i) {
                           return QList<PluginSQLValue>{
                               typed("integer", QByteArray::number(static_cast<qlonglong>(i))),
                               typed("text", "item " +
                                                 QByteArray::number(
                                                     static_cast<qulonglong>((i * 2654435761) % 4294967296), 16)
                                                     .rightJustified(8, '0') +
                                                 ' ' + QByteArray::number(static_cast<qlonglong>(i))),
                               typed("text", "category " + QByteArray::number(static_cast<qlonglong>(i % 97))),
                               typed("real", QByteArray::fromStdString(formatReal(static_cast<double>(i % 10000) / 100.0))),
                               typed("integer", QByteArray::number(static_cast<qlonglong>(i % 1000))),
                               typed("text", "note for item " + QByteArray::number(static_cast<qlonglong>(i)) + ": " +
                                                 lorem.mid(i % 20)),
                           };
                       });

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
            (typedInput ? jsonlTimes : csvTimes).push_back(elapsedMilliseconds(timer));
            staged = spool->count();
            (typedInput ? jsonlSpoolBytes : csvSpoolBytes) = QFileInfo(spool->url()).size();
        }
        removeDatabaseFiles(target);
        addTime(shellTimes, processMilliseconds(QStringLiteral("sqlite3"),
                                                {target, QStringLiteral(".import --csv '%1' t").arg(csv)}));
    }
    removeDatabaseFiles(target);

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

namespace {

// The table the bulk scenario fills, with the columns of `itemColumns`.
const char bulkSchema[] =
    "CREATE TABLE t(id INTEGER, name TEXT, category TEXT, price REAL, quantity INTEGER, note TEXT)";

// Row `i` of the bulk scenario's CSV file.
QList<PluginSQLValue> bulkRow(std::int64_t i) {
    return QList<PluginSQLValue>{
        typed("integer", QByteArray::number(static_cast<qlonglong>(i))),
        typed("text", "item " + QByteArray::number(static_cast<qulonglong>((i * 2654435761) % 4294967296), 16)),
        typed("text", "category " + QByteArray::number(static_cast<qlonglong>(i % 97))),
        typed("real", QByteArray::fromStdString(formatReal(static_cast<double>(i % 10000) / 100.0))),
        typed("integer", QByteArray::number(static_cast<qlonglong>(i % 1000))),
        typed("text", "note " + QByteArray::number(static_cast<qlonglong>(i * 7))),
    };
}

// A new database at `path` (any old one removed first) holding the empty table of `bulkSchema`.
void freshBulkDatabase(const QString& path) {
    removeDatabaseFiles(path);
    SQLiteConnection::open(path, {.readOnly = false, .create = true})->execute(QByteArray(bulkSchema));
}

// The insert of every column of `columns` into the table, and the mapping of each to the field of
// the same position.
struct BulkInsert {
    QString sql;
    QList<int> mapping;
};

BulkInsert bulkInsert(const QStringList& columns) {
    BulkInsert insert{QStringLiteral("INSERT INTO \"t\" ("), {}};
    QString marks;
    for (qsizetype column = 0; column < columns.size(); ++column) {
        insert.sql += (column ? QStringLiteral(",\"") : QStringLiteral("\"")) + columns[column] + u'"';
        marks += column ? QStringLiteral(",?") : QStringLiteral("?");
        insert.mapping.append(static_cast<int>(column));
    }
    insert.sql += QStringLiteral(") VALUES (") + marks + u')';
    return insert;
}

// The times of every round of the bulk scenario, and the rows its last round moved.
struct BulkTimes {
    std::vector<double> stage, snapshot, commit, bare, shellImport, exportRows, shellExport;
    std::int64_t imported = 0;
    std::int64_t exported = 0;
    std::vector<double> managerPrepare, managerCommit, managerExport;
    std::int64_t managerImported = 0;
    std::int64_t managerExported = 0;
};

// The milliseconds a bare connection takes to insert every row of `spool` into the empty table of
// a fresh database at `path`: no authorizer, progress handler, ticket or history.
double bareInsertMilliseconds(const QString& path, const BulkInsert& insert, PluginStreamSpool& spool) {
    freshBulkDatabase(path);
    const auto bare = SQLiteConnection::open(path, {.readOnly = false});
    QElapsedTimer timer;
    timer.start();
    bare->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    SQLiteStatement statement(bare, insert.sql.toUtf8());
    SQLiteStatement reader = spool.reader();
    while (const auto values = PluginStreamSpool::values(reader)) {
        QList<SQLiteValue> bound;
        for (const int column : insert.mapping)
            bound.append(values->at(column).sqlite());
        sqlite3_reset(statement.handle());
        statement.bind(bound);
        statement.step();
    }
    bare->execute(QByteArrayLiteral("COMMIT"));
    return elapsedMilliseconds(timer);
}

// One round of the database host's import and export: staging, the bare insert of the same spool,
// the reserved bulk write into a fresh file with an empty table (its recovery snapshot timed up to
// the first progress report), the native streaming export of the whole table; then the sqlite3
// shell's `.import` into the same empty table (its header row skipped) and its export.
void hostRound(const QString& folder, const QString& csv, const BulkInsert& insert, PluginStreaming& streaming,
               const std::shared_ptr<MemoryHistoryStore>& history, BulkTimes& times) {
    const QString database = folder + QStringLiteral("/bulk.sqlite");
    const QString shellDatabase = folder + QStringLiteral("/shell.sqlite");
    const QString exported = folder + QStringLiteral("/export.csv");
    freshBulkDatabase(database);
    QDir(folder + QStringLiteral("/store")).removeRecursively();
    const auto snapshots = std::make_shared<SnapshotService>(folder + QStringLiteral("/store"));
    PluginDatabase session(database);
    session.prepare().waitForFinished();
    session.writePolicy()->update(true);
    const auto lease = std::make_shared<PluginReadLifetime>();
    QElapsedTimer timer;
    timer.start();
    std::shared_ptr<PluginStreamSpool> spool = streaming.prepare(csv, QStringLiteral("csv"), lease).takeResult();
    times.stage.push_back(elapsedMilliseconds(timer));
    const PluginImportTarget target = finishedResult(session.importTarget(QStringLiteral("t")));

    // The bare insert of the same spool, for the guards' share of the commit.
    times.bare.push_back(bareInsertMilliseconds(folder + QStringLiteral("/bare.sqlite"), insert, *spool));

    std::atomic<std::int64_t> firstReport{-1};
    timer.restart();
    times.imported = finishedResult(session.importStream(
        std::move(spool), insert.mapping, insert.sql, target, session.writePolicy()->ticket(), lease, snapshots,
        PluginHistoryContext{history, QStringLiteral("com.example.bench"), QStringLiteral("Streaming import: t")},
        [&](std::int64_t) {
            std::int64_t none = -1;
            firstReport.compare_exchange_strong(none, timer.nsecsElapsed());
        }));
    const double whole = elapsedMilliseconds(timer);
    const double untilFirst = static_cast<double>(firstReport.load()) / 1e6;
    times.snapshot.push_back(untilFirst);
    times.commit.push_back(whole - untilFirst);

    // Ours: the native streaming export of the whole table.
    QFile::remove(exported);
    timer.restart();
    times.exported = finishedResult(
        session.saveStreamExport(QStringLiteral("t"), finishedResult(session.importTarget(QStringLiteral("t"))),
                                 QStringLiteral("csv"), exported, PluginExportReplace::never(), lease));
    times.exportRows.push_back(elapsedMilliseconds(timer));

    // The shell: `.import` into the same empty table (its header row skipped), then the export.
    freshBulkDatabase(shellDatabase);
    addTime(times.shellImport,
            processMilliseconds(QStringLiteral("sqlite3"),
                                {shellDatabase, QStringLiteral(".import --csv --skip 1 '%1' t").arg(csv)}));
    addTime(times.shellExport, processMilliseconds(QStringLiteral("sqlite3"),
                                                   {QStringLiteral("-csv"), QStringLiteral("-header"), shellDatabase,
                                                    QStringLiteral("SELECT * FROM t")},
                                                   folder + QStringLiteral("/shell-export.csv")));
}

// The same import and export through the plugin manager, as the import and export sheets run
// them: a plugin declaring a native CSV importer and exporter, the import prepared (staged and
// previewed) and committed behind its recovery snapshot, the export previewed and saved.
void managerRounds(const QString& folder, const QString& csv, const QStringList& columns, int runs,
                   BulkTimes& times) {
    const QString userRoot = folder + QStringLiteral("/plugins");
    writeSamplePackage(userRoot, QStringLiteral("bulk-transfer"),
                       "function main(request) {\n"
                       "    return { commands: [],\n"
                       "        importers: [{ id: 'csv', title: 'CSV', nativeFormat: 'csv' }],\n"
                       "        exporters: [{ id: 'csv', title: 'CSV', fileExtension: 'csv', nativeFormat: 'csv' }] };\n"
                       "}\n",
                       R"("database.read","database.write","file.readSelected","file.writeSelected")");
    const std::shared_ptr<PluginManager> manager = pluginManager(folder, userRoot);
    const QString plugin = QStringLiteral("com.example.bulk-transfer");
    enablePlugin(*manager, plugin);
    const QString managerDatabase = folder + QStringLiteral("/manager.sqlite");
    const QString managerExportedFile = folder + QStringLiteral("/manager-export.csv");
    QList<std::optional<QString>> names;
    for (const QString& column : columns)
        names.append(column);
    for (int run = 0; run < runs; ++run) {
        freshBulkDatabase(managerDatabase);
        QDir(folder + QStringLiteral("/store")).removeRecursively();
        const auto snapshots = std::make_shared<SnapshotService>(folder + QStringLiteral("/store"));
        const auto session = std::make_shared<PluginDatabase>(managerDatabase);
        session->prepare().waitForFinished();
        session->writePolicy()->update(true);
        QElapsedTimer timer;
        timer.start();
        const PluginImportPreview preview =
            finishedResult(manager->prepareImport(plugin, QStringLiteral("csv"), csv, QStringLiteral("t"), session));
        times.managerPrepare.push_back(elapsedMilliseconds(timer));
        timer.restart();
        times.managerImported = finishedResult(manager->commitImport(preview.id, names, true, snapshots));
        times.managerCommit.push_back(elapsedMilliseconds(timer));

        QFile::remove(managerExportedFile);
        timer.restart();
        const PluginExportPreview exportPreview =
            finishedResult(manager->prepareExport(plugin, QStringLiteral("csv"), QStringLiteral("t"), session));
        times.managerExported = finishedResult(
            manager->saveExport(exportPreview.id, managerExportedFile, true, PluginExportReplace::never()));
        times.managerExport.push_back(elapsedMilliseconds(timer));
    }
}

void printBulkResults(const BulkTimes& times, const QString& csv) {
    const double stage = median(times.stage);
    const double snapshot = median(times.snapshot);
    const double commit = median(times.commit);
    const double bare = median(times.bare);
    const double import = median(times.stage) + median(times.snapshot) + median(times.commit);
    const double shellImport = median(times.shellImport);
    const double exportTime = median(times.exportRows);
    const double shellExport = median(times.shellExport);
    print("bulk.rows", times.imported);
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
    print("bulk.exported_rows", times.exported);
    print("bulk.export_ms", exportTime);
    printAvailable("bulk.sqlite3_export_ms", shellExport);
    printRatio("bulk.export_to_shell_ratio", exportTime, shellExport);
    const double managerImport = median(times.managerPrepare) + median(times.managerCommit);
    const double managerExport = median(times.managerExport);
    print("bulk.manager_imported_rows", times.managerImported);
    print("bulk.manager_prepare_ms", median(times.managerPrepare));
    print("bulk.manager_commit_ms", median(times.managerCommit));
    print("bulk.manager_import_ms", managerImport);
    printRatio("bulk.manager_import_to_shell_ratio", managerImport, shellImport);
    print("bulk.manager_exported_rows", times.managerExported);
    print("bulk.manager_export_ms", managerExport);
    printRatio("bulk.manager_export_to_shell_ratio", managerExport, shellExport);
}

} // namespace

// A plugin's streamed CSV import of 1,000,000 generated rows into an empty table, in its three
// steps: staging (copy, check and spool), the recovery snapshot (up to the first 1,000 rows
// written) and the commit; beside the sqlite3 shell's `.import --csv` into the same empty table.
// The commit is compared with the same spool inserted on a bare connection (no authorizer,
// progress handler, ticket or history): the difference is what the write engine's guards cost.
// Then the table exported as CSV by the native streaming export beside `sqlite3 -csv -header`;
// last, the same import and export through the plugin manager's native importer and exporter.
void bulkScenario(const Options& options) {
    const ScratchFolder scratch("bulk", databaseFolder(options));
    const QString& folder = scratch.path();
    const QString csv = folder + QStringLiteral("/rows.csv");
    constexpr std::int64_t rows = 1000000;
    const QStringList columns = itemColumns();
    writeGeneratedRows(folder, {{csv, PluginStreamFormat::csv}}, rows, bulkRow);
    const BulkInsert insert = bulkInsert(columns);

    PluginStreaming streaming(folder + QStringLiteral("/staging"));
    const auto history = std::make_shared<MemoryHistoryStore>();
    BulkTimes times;
    for (int run = 0; run < options.runs; ++run)
        hostRound(folder, csv, insert, streaming, history, times);
    managerRounds(folder, csv, columns, options.runs, times);
    printBulkResults(times, csv);
}

// The table items exported whole as CSV through the export sheet's model, as the sheet drives it
// (the preview made, then saved to a new file), by a user plugin declaring a native CSV exporter
// run in the real runner; beside the sqlite3 shell printing the same rows as CSV to a file.
void pluginExportScenario(const Items& items, const Options& options) {
    const ScratchFolder scratch("export", databaseFolder(options));
    const QString& folder = scratch.path();
    const QString userRoot = folder + QStringLiteral("/plugins");
    writeSamplePackage(userRoot, QStringLiteral("csv-export"),
                       "function main(request) {\n"
                       "    return { commands: [],\n"
                       "        exporters: [{ id: 'csv', title: 'CSV', fileExtension: 'csv', nativeFormat: 'csv' }] };\n"
                       "}\n",
                       R"("database.read","file.writeSelected")");
    const std::shared_ptr<PluginManager> manager = pluginManager(folder, userRoot);
    const QString plugin = QStringLiteral("com.example.csv-export");
    enablePlugin(*manager, plugin);
    const auto session = std::make_shared<PluginDatabase>(items.path);
    session->prepare().waitForFinished();

    PluginExportModel model(manager);
    const QString exported = folder + QStringLiteral("/export.csv");
    const QString shellExported = folder + QStringLiteral("/shell-export.csv");
    std::vector<double> previewTimes, saveTimes, shellTimes;
    for (int run = 0; run < options.runs; ++run) {
        QFile::remove(exported);
        model.open(plugin, QStringLiteral("csv"), QStringLiteral("items"), session, QStringLiteral("csv"));
        QElapsedTimer timer;
        timer.start();
        model.generate();
        waitWhileBusy(model);
        previewTimes.push_back(elapsedMilliseconds(timer));
        timer.restart();
        model.save(exported, PluginExportReplace::never());
        waitWhileBusy(model);
        saveTimes.push_back(elapsedMilliseconds(timer));
        const QString expected = QStringLiteral("Saved ") + QString::number(options.rows) + QStringLiteral(" rows.");
        if (model.status() != expected) {
            std::fprintf(stderr, "the export failed: %s %s\n", qPrintable(model.status()),
                         qPrintable(model.error().value_or(QString())));
            std::exit(1);
        }
        addTime(shellTimes,
                processMilliseconds(QStringLiteral("sqlite3"),
                                    {QStringLiteral("-csv"), items.path, QStringLiteral("SELECT * FROM items")},
                                    shellExported));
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

} // namespace orvik::bench
