// The scenarios of orvik-bench, by family; main.cpp names them. Each prints its figures.
#pragma once

#include "Bench.h"

#include <QString>

namespace orvik {
class DatabaseReader;
struct TableSchema;
} // namespace orvik

namespace orvik::bench {

// The generated table `items` of the bench database (--db), open for reading.
struct Items {
    DatabaseReader& reader;
    const TableSchema& schema;
    // The absolute path of the database file.
    QString path;
};

// Browsing and the grid's edits (BrowseScenarios.cpp).
void pageScenario(const Items& items, const Options& options);
void countScenario(const Items& items, const Options& options);
void guardsScenario(const Options& options);

// Query mode (QueryScenarios.cpp).
void queryScenario(const Items& items, const Options& options);

// Snapshots, their comparison and the SQL patch (SnapshotScenarios.cpp).
void captureScenario(const Items& items, const Options& options);
void compareScenario(const Items& items, const Options& options);
void patchScenario(const Options& options);

// CSV export and import, and reviewed clean-ups (TransferScenarios.cpp).
void transferScenario(const Items& items, const Options& options);
void reviewScenario(const Items& items, const Options& options);

// The plugin runner and the manager that starts it (PluginRunnerScenarios.cpp).
void pluginScenario(const Options& options);
void pluginsScenario(const Options& options);
void pluginSoakScenario(const Options& options);

// A plugin's reads and its edit history through the database host (PluginDatabaseScenarios.cpp).
void pluginQueryScenario(const Items& items, const Options& options);
void pluginHistoryScenario(const Options& options);

// A plugin's streamed imports and exports (PluginTransferScenarios.cpp).
void stageScenario(const Options& options);
void bulkScenario(const Options& options);
void pluginExportScenario(const Items& items, const Options& options);

// What an inspector reads from a plugin and shows (InspectorScenarios.cpp).
void pluginJsonScenario(const Options& options);
void pluginPageScenario(const Options& options);

// Write jobs and automation rule files (AutomationScenarios.cpp).
void pluginJobCommitScenario(const Options& options);
void automationStoreScenario(const Options& options);

// App databases: made and upgraded (AppScenarios.cpp).
void appCreateScenario(const Options& options);
void appUpgradeScenario(const Options& options);
void appUpgradeLimitScenario(const Options& options);

} // namespace orvik::bench
