// Browsing the table items page by page, counting it, and what guards a deletion from the grid.

#include "Scenarios.h"

#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace orvik::bench {

// The first page of rows, a page 90 % deep by keyset and by offset, and the first and the deep page
// sorted by `name` (half as many runs).
void pageScenario(const Items& items, const Options& options) {
    const std::int64_t depth = options.rows * 9 / 10;
    auto load = [&](const BrowseRequest& request, const std::optional<PageToken>& token) {
        RowPage page = finishedResult(items.reader.page(items.schema, request, token));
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

// The rows of the whole table counted.
void countScenario(const Items& items, const Options& options) {
    std::int64_t rows = 0;
    const double time = medianMilliseconds(options.runs, [&] { rows = finishedResult(items.reader.count(items.schema, {})); });
    print("count.rows", rows);
    print("count_ms", time);
}

// What guards a deletion costs: the selection read that hands rows to it keeps a SHA-256 of every
// value it defers (every blob, texts over 64 KiB), and the deletion reads those values again to
// compare. Times the selection read of a generated table of blobs beside the page read of the same
// rows (which keeps no digests), and the deletion of all of them (each run on a fresh file).
void guardsScenario(const Options& options) {
    const ScratchFolder scratch("guards", databaseFolder(options));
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
            bare.push_back(elapsedMilliseconds(bareTimer));

            const QString path = create();
            DatabaseReader selecting;
            const TableSchema fresh = open(selecting, path);
            const QList<DatabaseRow> rows = finishedResult(selecting.selectedRows(fresh, {}, all));
            DatabaseWriter writer;
            writer.unlock(path).waitForFinished();
            QElapsedTimer timer;
            timer.start();
            writer.remove(fresh, rows).waitForFinished();
            deletions.push_back(elapsedMilliseconds(timer));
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

} // namespace orvik::bench
