// Snapshots of a database file, the comparison of two, and the guarded SQL patch built from one.

#include "Scenarios.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Snapshots/DatabaseDiffService.h"
#include "OrvikCore/Snapshots/PatchSQL.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace orvik::bench {

namespace {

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

} // namespace

// A snapshot of the whole file through the store, beside the other ways to copy a live database:
// the sqlite3 shell's online backup and VACUUM INTO, and a plain copy flushed to disk. The copies
// go next to the database, on the same volume; the four take turns in every round, so a change of
// load during the run weighs on all of them alike.
void captureScenario(const Items& items, const Options& options) {
    const QString& source = items.path;
    const ScratchFolder scratch("capture", QFileInfo(source).absolutePath());
    const QString out = scratch.filePath(QStringLiteral("copy.sqlite"));
    auto removeOut = [&] {
        removeDatabaseFiles(out);
    };
    SnapshotService service(scratch.filePath(QStringLiteral("store")));
    std::int64_t bytes = 0;
    std::vector<double> captures, backups, vacuums, copies;
    for (int run = 0; run < options.runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const Snapshot snapshot = finishedResult(service.create(source, QStringLiteral("bench")));
        captures.push_back(elapsedMilliseconds(timer));
        bytes = snapshot.size;
        removeRecursively(service.folder(snapshot));

        removeOut();
        addTime(backups,
                processMilliseconds(QStringLiteral("sqlite3"), {source, QStringLiteral(".backup '%1'").arg(out)}));
        removeOut();
        addTime(vacuums,
                processMilliseconds(QStringLiteral("sqlite3"), {source, QStringLiteral("VACUUM INTO '%1'").arg(out)}));
        removeOut();
        addTime(copies, copySyncMilliseconds(source, out));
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
void compareScenario(const Items& table, const Options& options) {
    const QString& source = table.path;
    const ScratchFolder scratch("compare", QFileInfo(source).absolutePath());
    const QString before = scratch.filePath(QStringLiteral("before.sqlite"));
    const QString after = scratch.filePath(QStringLiteral("after.sqlite"));
    SQLiteConnection::Options writable;
    writable.readOnly = false;
    copyFile(source, before);
    SQLiteConnection::open(before, writable)->execute(QByteArrayLiteral("PRAGMA journal_mode = DELETE"));
    copyFile(before, after);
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
        compares.push_back(elapsedMilliseconds(timer));
        for (const TableDifference& entry : result)
            if (entry.id() == u"table:items")
                items = entry;
        const QString folder = finishedResult(service.resultFolder());
        storeBytes = 0;
        for (const char* name : {"results.sqlite", "results.sqlite-journal"})
            storeBytes += QFileInfo(folder + u'/' + QLatin1String(name)).size();
        service.close().waitForFinished();

        addTime(diffs, processMilliseconds(QStringLiteral("sqldiff"), {QStringLiteral("--primarykey"), before, after}));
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
    const ScratchFolder scratch("patch");
    const QString& folder = scratch.path();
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

} // namespace orvik::bench
