// orvik-bench: end-to-end figures of the core on a generated database of a million rows.
// Prints one `name=value` line per figure; times are milliseconds (median of several runs).
//
//   orvik-bench [--db PATH] [--rows N] [--runs N] SCENARIO...
//   scenarios: page, count, query
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Workspace/Workspace.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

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

// The table `items`: about 100 bytes per row, an INTEGER PRIMARY KEY and an unindexed text
// column `name` for sorted browsing.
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
    db->transaction([&] {
        db->execute(QByteArrayLiteral(
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                        "INSERT INTO items (id, name, category, price, quantity, note) "
                        "SELECT i, printf('item %08x %d', (i * 2654435761) % 4294967296, i), "
                        "'category ' || (i % 97), (i % 10000) / 100.0, i % 1000, "
                        "printf('note for item %d: %s', i, substr('lorem ipsum dolor sit amet consectetur', 1 + i % 20)) "
                        "FROM n"),
                    {SQLiteValue::integer(options.rows)});
    });
    db->execute(QByteArrayLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

void pageScenario(DatabaseReader& reader, const TableSchema& schema, const Options& options) {
    const std::int64_t depth = options.rows * 9 / 10;
    auto load = [&](const BrowseRequest& request, const std::optional<PageToken>& token) {
        RowPage page = reader.page(schema, request, token).result();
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
    const double time = medianMilliseconds(options.runs, [&] { rows = reader.count(schema, {}).result(); });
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
        const QueryPage page = executor.start(sql, std::nullopt).result();
        rows = page.rows.size();
        executor.close().waitForFinished();
    };
    auto wholeResult = [&] {
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        QueryPage page = executor.start(sql, std::nullopt).result();
        std::int64_t offset = page.rows.size();
        while (!page.finished) {
            page = executor.page(offset).result();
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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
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
        else if (argument == u"page" || argument == u"count" || argument == u"query")
            options.scenarios.append(argument);
        else {
            std::fprintf(stderr, "usage: orvik-bench [--db PATH] [--rows N] [--runs N] page|count|query...\n");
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
        ensureDatabase(options);
        DatabaseReader reader;
        const QList<DatabaseObject> objects = reader.open(QFileInfo(options.database).absoluteFilePath()).result();
        const auto items = std::find_if(objects.begin(), objects.end(),
                                        [](const DatabaseObject& object) { return object.name == u"items"; });
        if (items == objects.end()) {
            std::fprintf(stderr, "the database has no table items\n");
            return 1;
        }
        const TableSchema schema = reader.schema(*items).result();
        for (const QString& scenario : options.scenarios) {
            if (scenario == u"page")
                pageScenario(reader, schema, options);
            else if (scenario == u"count")
                countScenario(reader, schema, options);
            else if (scenario == u"query")
                queryScenario(options);
        }
    } catch (const DatabaseError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.errorDescription()));
        return 1;
    }
    return 0;
}
