// CSV export and import of the table items, and a reviewed clean-up of its rows.

#include "Scenarios.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Transfer/FileTransfer.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace orvik::bench {

// The table exported as CSV beside `sqlite3 -csv` printing the same rows to a file, and that file
// imported again into a new table and into an existing typed table beside the shell's `.import`.
// Every file goes into a folder next to the database; the two sides take turns in every round.
void transferScenario(const Items& items, const Options& options) {
    const QString& source = items.path;
    const ScratchFolder scratch("transfer", QFileInfo(source).absolutePath());
    const QString ours = scratch.filePath(QStringLiteral("export.csv"));
    const QString theirs = scratch.filePath(QStringLiteral("shell.csv"));
    const QString target = scratch.filePath(QStringLiteral("import.sqlite"));
    const char* typedTable = "CREATE TABLE typed (id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT, "
                             "price REAL, quantity INTEGER, note TEXT)";
    // A new empty database for every import, with the typed table when asked for.
    auto freshTarget = [&](bool withTypedTable) {
        removeDatabaseFiles(target);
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

    FileTransfer transfer(std::make_shared<SnapshotService>(scratch.filePath(QStringLiteral("store"))));
    std::int64_t exported = 0;
    std::int64_t imported = 0;
    bool importAvailable = true;
    std::vector<double> exports, shellExports, newImports, shellNewImports, typedImports, shellTypedImports;
    for (int run = 0; run < options.runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        exported = transfer.exportNow(source, items.schema, {}, std::nullopt, std::nullopt, ExportFormat::csv, ours, {});
        exports.push_back(elapsedMilliseconds(timer));
        QFile::remove(theirs);
        addTime(shellExports, processMilliseconds(QStringLiteral("sqlite3"),
                                                  {QStringLiteral("-readonly"), QStringLiteral("-csv"), source,
                                                   QStringLiteral("SELECT * FROM items")},
                                                  theirs));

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
                    (existing ? typedImports : newImports).push_back(elapsedMilliseconds(timer));
                } catch (const DatabaseError& error) {
                    std::fprintf(stderr, "import: %s\n", qPrintable(error.errorDescription()));
                    importAvailable = false;
                }
                freshTarget(existing);
            }
            const QString command = existing ? QStringLiteral(".import --csv --skip 1 '%1' typed").arg(ours)
                                             : QStringLiteral(".import --csv '%1' items").arg(ours);
            addTime(existing ? shellTypedImports : shellNewImports,
                    processMilliseconds(QStringLiteral("sqlite3"), {target, command}));
        }
    }
    removeDatabaseFiles(target);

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
void reviewScenario(const Items& table, const Options& options) {
    const QString& source = table.path;
    const ScratchFolder scratch("review", QFileInfo(source).absolutePath());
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
        prepares.push_back(elapsedMilliseconds(timer));
        timer.restart();
        stager.commitNow(review.id, snapshots);
        commits.push_back(elapsedMilliseconds(timer));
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
        captures.push_back(elapsedMilliseconds(timer));
        addTime(copies, copySyncMilliseconds(theirs, plain));
        addTime(shells, processMilliseconds(QStringLiteral("sqlite3"),
                                            {theirs, QStringLiteral("UPDATE items SET note = trim(note)")}));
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

} // namespace orvik::bench
