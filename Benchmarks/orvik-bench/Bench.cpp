/*
 * Times work in-process and in child processes, prints figures, and sets up the database, files,
 * folders and plugins that scenarios need. A negative time means the work could not run: it passes
 * from processMilliseconds through addTime and median to printAvailable and printRatio, so a
 * missing tool costs a figure and not the whole run. Failed setup instead writes to stderr and
 * exits, with status 2 for a database of the wrong size and 1 elsewhere. Plugin managers built
 * here share one admission, and a plugin has to be discovered before it can be enabled.
 */
#include "Bench.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace orvik::bench {

void print(const char* name, double value) { std::printf("%s=%.3f\n", name, value); }
void print(const char* name, std::int64_t value) { std::printf("%s=%lld\n", name, static_cast<long long>(value)); }

// Each run gets its own timer and there is no warm-up, so a slow first run is one of the samples.
// With no runs the result is -1, from median.
double medianMilliseconds(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(elapsedMilliseconds(timer));
    }
    return median(std::move(times));
}

double processMilliseconds(const QString& program, const QStringList& arguments, const QString& output,
                           const QString& input) {
    // The lookup comes before the timer starts, so searching the path is not part of the figure,
    // while starting the process is.
    const QString executable = QStandardPaths::findExecutable(program);
    if (executable.isEmpty())
        return -1;
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    // Standard output goes straight to a file or the null device, so no time is spent passing it
    // through this process. Standard error stays captured for the failure message below.
    process.setStandardOutputFile(output.isEmpty() ? QProcess::nullDevice() : output);
    if (!input.isEmpty())
        process.setStandardInputFile(input);
    process.start(executable, arguments);
    // -1 turns off QProcess's default limit of 30 seconds, which would cut long runs short.
    process.waitForFinished(-1);
    const double time = elapsedMilliseconds(timer);
    // A crash and a non-zero exit code both discard the time, since a failed run may have stopped
    // early and look fast.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return -1;
    }
    return time;
}

void addTime(std::vector<double>& times, double milliseconds) {
    if (milliseconds >= 0)
        times.push_back(milliseconds);
}

// cp can return while the data is still in the system's cache, so the sync adds the cost of
// writing it out: 12 ms and 3 ms give 15. After a failed copy, sync is not started.
double copySyncMilliseconds(const QString& from, const QString& to) {
    const double copy = processMilliseconds(QStringLiteral("cp"), {from, to});
    const double sync = copy < 0 ? -1 : processMilliseconds(QStringLiteral("sync"), {to});
    return sync < 0 ? -1 : copy + sync;
}

// Takes its own copy because it sorts. An even count gives the upper of the two middle values, not
// their mean: 4, 1, 3, 2 sorts to 1, 2, 3, 4, and index 2 holds 3.
double median(std::vector<double> times) {
    if (times.empty())
        return -1;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void printAvailable(const char* name, double value) {
    if (value >= 0)
        print(name, value);
    else
        std::printf("%s=not available\n", name);
}

// Testing for a shell time above zero rules out both a failed run and a division by zero. Ours at
// 30 ms beside 20 ms prints 1.500; otherwise the line is left out altogether.
void printRatio(const char* name, double ours, double shell) {
    if (ours >= 0 && shell > 0)
        print(name, ours / shell);
}

// Starts from nanoseconds to keep fractions, so 1500000 ns gives 1.5 where a count in whole
// milliseconds would lose the half.
double elapsedMilliseconds(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

// The multiplication modulo 2^32 scatters the hexadecimal prefix of `name`: row 1 gets 9e3779b1
// and row 2 gets 3c6ef362, so row 2 sorts before row 1. Without it, names would follow the ids and
// sorting by them would be unrealistically easy. The values depend only on the row number, so the
// same row count gives the same table. `items` must already exist without these ids.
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

void ensureDatabase(const Options& options) {
    if (QFileInfo::exists(options.database)) {
        auto db = SQLiteConnection::open(options.database, {});
        auto statement = db->prepare(QByteArrayLiteral("SELECT count(*) FROM items"));
        // The row count is the only thing compared; columns and values of an existing file are
        // taken as they are.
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
    // Has to come before the transaction, because SQLite cannot switch to WAL inside one.
    db->execute(QByteArrayLiteral("PRAGMA journal_mode = WAL"));
    db->execute(QByteArrayLiteral("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT, "
                                  "price REAL, quantity INTEGER, note TEXT)"));
    db->transaction([&] { insertItems(*db, options.rows); });
    // Moves everything from the WAL into the main file and empties the WAL, so the database file
    // alone holds all the rows and later reads do not go through a large log.
    db->execute(QByteArrayLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

QString databaseFolder(const Options& options) {
    return QFileInfo(QFileInfo(options.database).absoluteFilePath()).absolutePath();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // Opening for writing empties an existing file, and a partial write counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

void copyFile(const QString& from, const QString& to) {
    // QFile::copy refuses to overwrite, so an earlier copy has to go first. The result is ignored
    // because `to` is often not there yet.
    QFile::remove(to);
    if (!QFile::copy(from, to)) {
        std::fprintf(stderr, "cannot copy %s\n", qPrintable(from));
        std::exit(1);
    }
}

void removeDatabaseFiles(const QString& path) {
    // A journal or WAL left behind could be taken by SQLite for part of a new database with the
    // same name, so the companions go too. Missing files are passed over.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
}

ScratchFolder::ScratchFolder(const char* name, const QString& parent)
    : folder_(parent + QStringLiteral("/orvik-bench-") + QLatin1String(name) + QStringLiteral("-XXXXXX")) {
    if (!folder_.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(parent));
        std::exit(1);
    }
    path_ = resolvedPath(folder_.path());
}

// `permissions` is pasted into the manifest as raw JSON, so it must be a comma-separated list of
// quoted strings. `name` is not escaped either and serves as folder name, id suffix and display
// name, so it should be a plain word.
void writeSamplePackage(const QString& userRoot, const QString& name, const QByteArray& source,
                        const char* permissions) {
    const QString package = userRoot + u'/' + name + QStringLiteral(".orvik-plugin");
    makePrivateFolder(package, true);
    const QByteArray manifest = QStringLiteral(R"({"id":"com.example.%1","name":"%1","version":"1.0.0",)"
                                               R"("apiVersion":1,"type":"extension","entry":"main.js",)"
                                               R"("permissions":[%2]})")
                                    .arg(name, QString::fromUtf8(permissions))
                                    .toUtf8();
    for (const auto& [file, bytes] : {std::pair{QStringLiteral("manifest.json"), manifest},
                                      std::pair{QStringLiteral("main.js"), source}})
        writeFile(package + u'/' + file, bytes);
}

const std::shared_ptr<PluginRunnerAdmission>& runnerAdmission() {
    // A static local is created on the first call and shared by every later one, so several
    // managers draw on one capacity instead of each having its own.
    static const auto admission = std::make_shared<PluginRunnerAdmission>(PluginRunnerAdmission::programCapacity);
    return admission;
}

std::shared_ptr<PluginManager> pluginManager(const QString& folder, const QString& userRoot) {
    return std::make_shared<PluginManager>(
        folder + QStringLiteral("/bundled"), userRoot, folder + QStringLiteral("/state/plugin-approvals.json"),
        std::make_shared<PluginRuntimeRunner>(PluginRuntime::bundledRunner(), runnerAdmission()),
        PluginManagerServices{std::make_shared<PluginStreaming>(PluginStreaming::defaultRoot()),
                              std::make_shared<PluginAppService>(pluginAppRules())});
}

InstalledPlugin enablePlugin(PluginManager& manager, const QString& plugin) {
    // Waits for discovery to finish, so that setEnabled works on a known set of plugins.
    finishedResult(manager.discover());
    for (const InstalledPlugin& row : finishedResult(manager.setEnabled(plugin, true, true))) {
        if (row.id != plugin)
            continue;
        // Both conditions matter: a row can be marked enabled and still carry an error, and that
        // counts as not registered.
        if (!row.enabled || row.error) {
            std::fprintf(stderr, "the plugin %s did not register: %s\n", qPrintable(plugin),
                         row.error ? qPrintable(*row.error) : "not enabled");
            std::exit(1);
        }
        return row;
    }
    std::fprintf(stderr, "the plugin %s did not register: not found\n", qPrintable(plugin));
    std::exit(1);
}

} // namespace orvik::bench
