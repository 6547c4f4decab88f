// What every orvik-bench scenario shares: the options, the figures it prints, timing (its own work
// and the programs it is measured beside), the generated table `items`, scratch folders and
// sample plugin packages.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orvik {
class PluginManager;
class PluginRunnerAdmission;
class SQLiteConnection;
struct InstalledPlugin;
} // namespace orvik

namespace orvik::bench {

struct Options {
    QString database = QStringLiteral("orvik-bench.sqlite");
    std::int64_t rows = 1000000;
    int runs = 5;
};

// Figures, one `name=value` line each.
void print(const char* name, double value);
void print(const char* name, std::int64_t value);
// Prints a time figure, or "not available" when the work could not run.
void printAvailable(const char* name, double value);
// Prints ours / shell when both ran.
void printRatio(const char* name, double ours, double shell);

// Times: milliseconds, the median of several.
double medianMilliseconds(int runs, const std::function<void()>& work);
// The median of `times`, or -1 when there are none.
double median(std::vector<double> times);
double elapsedMilliseconds(const QElapsedTimer& timer);
// Milliseconds one run of `program` with `arguments` takes, or a negative number when the
// program is missing or fails. Its output goes to `output`, or nowhere when none is given; it
// reads `input` when one is given.
double processMilliseconds(const QString& program, const QStringList& arguments, const QString& output = {},
                           const QString& input = {});
// Adds `milliseconds` to `times` unless the work could not run (a negative time).
void addTime(std::vector<double>& times, double milliseconds);
// Milliseconds `cp from to` and a `sync` of the copy take together, or a negative number when
// either fails.
double copySyncMilliseconds(const QString& from, const QString& to);

// Rows 1 to `rows` of the table `items`: about 100 bytes per row, an INTEGER PRIMARY KEY and an
// unindexed text column `name` in no particular order.
void insertItems(SQLiteConnection& db, std::int64_t rows);
// The table `items` of `insertItems` in --db, for sorted browsing by `name`: generated when the
// file is missing; ends the program when the file holds another number of rows.
void ensureDatabase(const Options& options);

// The folder --db is in.
QString databaseFolder(const Options& options);

// Files and folders; each ends the program when it fails.
void writeFile(const QString& path, const QByteArray& bytes);
void copyFile(const QString& from, const QString& to);
// Removes the database file `path` with its journal, WAL and shared-memory files.
void removeDatabaseFiles(const QString& path);
// A folder `orvik-bench-<name>-XXXXXX` made in the folder `parent` and removed with this object;
// ends the program when it cannot be made.
class ScratchFolder {
public:
    explicit ScratchFolder(const char* name, const QString& parent = QDir::currentPath());
    // Its path, links resolved.
    const QString& path() const { return path_; }
    QString filePath(const QString& name) const { return path_ + u'/' + name; }

private:
    QTemporaryDir folder_;
    QString path_;
};
// Lays out the user package `<folder name>.orvik-plugin` in `userRoot`: id "com.example.<folder
// name>", reading and sharing the selection, with the entry script `source`.
void writeSamplePackage(const QString& userRoot, const QString& name, const QByteArray& source,
                        const char* permissions = R"("selection.read","database.read")");
// The admission every plugin runtime of the benchmark runs through, made once, as the
// application makes its one.
const std::shared_ptr<PluginRunnerAdmission>& runnerAdmission();
// A plugin manager as the application makes one, over the user plugins in `userRoot`, with its
// bundled plugins and approvals in `folder`, running plugins in the bundled runner.
std::shared_ptr<PluginManager> pluginManager(const QString& folder, const QString& userRoot);
// Discovers the plugins of `manager` and enables `plugin`: its row once enabled; ends the program
// when there is no such plugin or it did not register.
InstalledPlugin enablePlugin(PluginManager& manager, const QString& plugin);

// Waits, running the event loop, until `model` (a window's model) is no longer busy.
template <typename Model>
void waitWhileBusy(Model& model) {
    while (model.busy()) {
        QEventLoop loop;
        QObject::connect(&model, &Model::busyChanged, &loop, &QEventLoop::quit);
        if (model.busy())
            loop.exec();
    }
}

} // namespace orvik::bench
