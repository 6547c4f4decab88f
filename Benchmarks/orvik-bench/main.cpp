// orvik-bench: end-to-end figures of the core on a generated database of a million rows.
// Prints one `name=value` line per figure; times are milliseconds (median of several runs).
//
//   orvik-bench [--db PATH] [--rows N] [--runs N] SCENARIO...
//
// The scenarios are the table below, each written in the file of its family (Scenarios.h), whose
// comment says what it measures and beside what. Those on the bench database run on the table
// `items` of --rows rows in --db, generated first when the file is missing; the others make what
// they measure (some put their files beside --db). With no scenario named, it runs page, count
// and query.
#include "Scenarios.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

using namespace orvik;
using namespace orvik::bench;

namespace {

// A scenario that makes all it measures: it runs once, before any scenario on the bench database,
// wherever it is named and however often.
using Standalone = void (*)(const Options&);
// A scenario on the bench database: it runs in the order named, each time it is named.
using OnItems = void (*)(const Items&, const Options&);

struct Scenario {
    const char* name;
    std::variant<Standalone, OnItems> run;
    // Runs in a widget application, offscreen unless a platform was chosen, instead of a core one.
    bool widgets = false;
    // Runs when no scenario is named.
    bool byDefault = false;
};

// Every scenario by its name on the command line. The usage lists them in this order, and the
// standalone ones run in it.
const Scenario scenarios[] = {
    {.name = "page", .run = pageScenario, .byDefault = true},
    {.name = "count", .run = countScenario, .byDefault = true},
    {.name = "query", .run = queryScenario, .byDefault = true},
    // These four write copies of the file or of its rows.
    {.name = "capture", .run = captureScenario},
    {.name = "compare", .run = compareScenario},
    {.name = "transfer", .run = transferScenario},
    {.name = "review", .run = reviewScenario},
    {.name = "plugin", .run = pluginScenario},
    {.name = "plugins", .run = pluginsScenario},
    {.name = "plugin-soak", .run = pluginSoakScenario},
    {.name = "plugin-query", .run = pluginQueryScenario},
    {.name = "stage", .run = stageScenario},
    {.name = "bulk", .run = bulkScenario},
    {.name = "plugin-json", .run = pluginJsonScenario},
    {.name = "guards", .run = guardsScenario},
    {.name = "plugin-history", .run = pluginHistoryScenario},
    {.name = "plugin-export", .run = pluginExportScenario},
    {.name = "plugin-job-commit", .run = pluginJobCommitScenario},
    // Pages are widgets.
    {.name = "plugin-page", .run = pluginPageScenario, .widgets = true},
    {.name = "automation-store", .run = automationStoreScenario},
    {.name = "app-create", .run = appCreateScenario},
    {.name = "app-upgrade", .run = appUpgradeScenario},
    {.name = "app-upgrade-limit", .run = appUpgradeLimitScenario},
    {.name = "patch", .run = patchScenario},
};

const Scenario* scenarioNamed(const QString& name) {
    const auto found = std::find_if(std::begin(scenarios), std::end(scenarios),
                                    [&name](const Scenario& scenario) { return name == QLatin1String(scenario.name); });
    return found == std::end(scenarios) ? nullptr : found;
}

bool needsWidgets(const char* argument) {
    return std::any_of(std::begin(scenarios), std::end(scenarios), [argument](const Scenario& scenario) {
        return scenario.widgets && std::string_view(argument) == scenario.name;
    });
}

std::string usage() {
    std::string names;
    for (const Scenario& scenario : scenarios)
        names += (names.empty() ? "" : "|") + std::string(scenario.name);
    return "usage: orvik-bench [--db PATH] [--rows N] [--runs N] " + names + "...\n";
}

// The scenarios on the bench database, in the order named, on its table `items`.
int runOnItems(const QStringList& named, const Options& options) {
    ensureDatabase(options);
    DatabaseReader reader;
    const QString path = QFileInfo(options.database).absoluteFilePath();
    const QList<DatabaseObject> objects = finishedResult(reader.open(path));
    const auto items = std::find_if(objects.begin(), objects.end(),
                                    [](const DatabaseObject& object) { return object.name == u"items"; });
    if (items == objects.end()) {
        std::fprintf(stderr, "the database has no table items\n");
        return 1;
    }
    const TableSchema schema = finishedResult(reader.schema(*items));
    const Items table{reader, schema, path};
    for (const QString& name : named)
        std::get<OnItems>(scenarioNamed(name)->run)(table, options);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // SQLite's temporary files (large sorts, temporary tables) stay out of the shared /tmp.
    try {
        usePrivateTemporaryFolderForSQLite();
    } catch (const FileError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        return 1;
    }
    const bool widgets = std::any_of(argv + 1, argv + argc, needsWidgets);
    if (widgets && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::unique_ptr<QCoreApplication> app =
        widgets ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    Options options;
    QStringList named;
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == u"--db" && i + 1 < arguments.size())
            options.database = arguments[++i];
        else if (argument == u"--rows" && i + 1 < arguments.size())
            options.rows = arguments[++i].toLongLong();
        else if (argument == u"--runs" && i + 1 < arguments.size())
            options.runs = std::max(1, arguments[++i].toInt());
        else if (scenarioNamed(argument))
            named.append(argument);
        else {
            std::fputs(usage().c_str(), stderr);
            return 2;
        }
    }
    if (named.isEmpty())
        for (const Scenario& scenario : scenarios)
            if (scenario.byDefault)
                named.append(QString::fromLatin1(scenario.name));
    if (options.rows < 10) {
        std::fprintf(stderr, "--rows must be at least 10\n");
        return 2;
    }
    try {
        for (const Scenario& scenario : scenarios)
            if (const auto* run = std::get_if<Standalone>(&scenario.run))
                if (named.removeAll(QString::fromLatin1(scenario.name)) > 0)
                    (*run)(options);
        return named.isEmpty() ? 0 : runOnItems(named, options);
    } catch (const DatabaseError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.errorDescription()));
        return 1;
    } catch (const FileError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        return 1;
    }
}
