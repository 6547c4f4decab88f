// App databases: new files made by the App service, and App upgrades through the database host
// with the table sizes at which the migration run's limit ends them.

#include "Scenarios.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginTemplateSeed.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Snapshots/PatchSQL.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik::bench {

namespace {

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
    PluginAppService service(pluginAppRules());
    finishedResult(service.create(catalogApp(std::nullopt), QString::fromLatin1(catalogPluginID), path, policy,
                                  policy->ticket(), std::make_shared<PluginReadLifetime>(), {}, std::nullopt));
    const auto db = SQLiteConnection::open(path, {.readOnly = false});
    db->transaction([&] { insertItems(*db, rows); });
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

} // namespace

// New database files as the New Database window makes them through the App service: a blank one
// (`createBlank`) and one of the Team Notes template (`create` with the Notes App and the
// template's rows), beside `sqlite3 new.sqlite < script.sql` running the same statements in one
// transaction. The template is also made with its edit-history entry, as the plugin manager
// records it. Every file is new and goes into a folder in the current directory; the two sides
// take turns in every round.
void appCreateScenario(const Options& options) {
    const ScratchFolder scratch("create");
    const QString& folder = scratch.path();
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    const auto service = std::make_shared<PluginAppService>(pluginAppRules());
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
        addTime(times, processMilliseconds(QStringLiteral("sqlite3"), {path}, {}, script));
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

// App upgrades whose one migration creates an index or drops a column of a table of 100,000 and
// of 1,000,000 rows, through the database host's reviewed upgrade (`upgradeApp`); beside the
// sqlite3 shell running the same statement on a copy of the same file. Both sides work on a
// fresh copy in every round and take turns. Files go into a folder in the current directory.
void appUpgradeScenario(const Options& options) {
    const ScratchFolder scratch("upgrade");
    const QString& folder = scratch.path();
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
                addTime(shellTimes, shellUpgradeMilliseconds(source, upgrade.operation, folder));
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
    const ScratchFolder scratch("limit");
    const QString& folder = scratch.path();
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

} // namespace orvik::bench
