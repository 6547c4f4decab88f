// Plugin write jobs committed through the job panel's model, and automation rule files.

#include "Scenarios.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Orvik/Plugins/Jobs/JobModel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace orvik::bench {

namespace {

// Sixteen rules of almost 32 KiB each, the most a rule file holds: 524,000 bytes or a little more.
QList<PluginAutomationRule> largestRuleList() {
    QList<PluginAutomationRule> rules;
    for (int rule = 0; rule < 16; ++rule) {
        PluginAutomationStep step{QStringLiteral("com.example.jobs"), QStringLiteral("report"), QString(64, u'a'),
                                  {{QStringLiteral("note"), PluginInspectorValue::text(QString(32400, u'n'))}}};
        rules.append(PluginAutomationRule{QUuid::createUuid(), QStringLiteral("Rule ") + QString::number(rule), true,
                                          PluginAutomationTrigger::inserted, QStringLiteral("notes"), {step}});
    }
    return rules;
}

} // namespace

// A write job of a user plugin, run in the real runner, replaces every row of the 100,000-row
// table "summary" of its App database with those of a SELECT over the App's 100,000-row table
// "entries", through the job panel's model as the panel drives it: the run stages the
// replacement for review, then the reviewed plan is committed (recovery snapshot, history entry,
// DELETE and INSERT in one transaction). Beside it, on a copy of the same file made before each
// run, the sqlite3 shell takes a `.backup` and runs the same DELETE and INSERT in one transaction.
// Both sides replace the same rows in every run.
void pluginJobCommitScenario(const Options& options) {
    constexpr std::int64_t rows = 100'000;
    const ScratchFolder scratch("job");
    const QString& folder = scratch.path();
    const QString userRoot = folder + QStringLiteral("/plugins");
    writeSamplePackage(userRoot, QStringLiteral("ledger"),
                       "const ledger = { id: 'ledger', title: 'Ledger', description: 'Entries and their summary.',\n"
                       "    migrations: [{ version: 1, tables: [\n"
                       "        { name: 'entries', columns: [{ name: 'id', type: 'INTEGER', primaryKey: true },\n"
                       "            { name: 'name', type: 'TEXT' }, { name: 'qty', type: 'INTEGER' }] },\n"
                       "        { name: 'summary', columns: [{ name: 'id', type: 'INTEGER', primaryKey: true },\n"
                       "            { name: 'name', type: 'TEXT' }, { name: 'total', type: 'INTEGER' }] }] }] };\n"
                       "function main(request) {\n"
                       "    if (request.job === undefined)\n"
                       "        return { commands: [], apps: [ledger],\n"
                       "            jobs: [{ id: 'rebuild', title: 'Rebuild Summary', mode: 'write', snapshotBeforeRun: true }] };\n"
                       "    return { jobResult: { title: 'Rebuild summary', text: 'Every entry, doubled.', metadata: {} },\n"
                       "        jobMaterialization: { app: 'ledger', table: 'summary', columns: ['id', 'name', 'total'],\n"
                       "            sql: 'SELECT id, name, qty * 2 AS total FROM entries', parameters: [] } };\n"
                       "}\n",
                       R"("database.read","schema.read","database.write")");
    const std::shared_ptr<PluginManager> manager = pluginManager(folder, userRoot);
    const QString plugin = QStringLiteral("com.example.ledger");
    enablePlugin(*manager, plugin);
    const QList<InstalledJob> jobs = finishedResult(manager->jobs());
    const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const InstalledJob& item) {
        return item.id() == plugin + QStringLiteral("/rebuild");
    });
    if (job == jobs.end()) {
        std::fprintf(stderr, "the job plugin did not register\n");
        std::exit(1);
    }

    // The App database, made by the manager, filled with both tables' rows.
    const QString path = folder + QStringLiteral("/ledger.sqlite");
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    finishedResult(manager->createApp(plugin, QStringLiteral("ledger"), path, policy, true));
    {
        const auto db = SQLiteConnection::open(path, {.readOnly = false});
        db->execute(QByteArrayLiteral("BEGIN"));
        db->execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                   "INSERT INTO entries(id, name, qty) SELECT i, 'entry ' || i, i % 1000 FROM n")
                        .arg(rows)
                        .toUtf8());
        db->execute(QByteArrayLiteral("INSERT INTO summary(id, name, total) SELECT id, name, qty FROM entries"));
        db->execute(QByteArrayLiteral("COMMIT"));
    }
    const auto session = std::make_shared<PluginDatabase>(path, monotonicSeconds, pluginAppRules());
    session->prepare().waitForFinished();
    session->writePolicy()->update(true);
    const auto snapshots = std::make_shared<SnapshotService>(folder + QStringLiteral("/store"));

    PluginJobModel model(manager, snapshots);
    const auto fail = [&model](const char* what) {
        std::fprintf(stderr, "the job %s: %s %s\n", what, qPrintable(stateText(model.state())),
                     qPrintable(model.error().value_or(QString())));
        std::exit(1);
    };
    const QString copy = folder + QStringLiteral("/shell.sqlite");
    const QString backup = folder + QStringLiteral("/shell-backup.sqlite");
    const QString shellWrite = QStringLiteral(
        "BEGIN; DELETE FROM summary; INSERT INTO summary(id, name, total) SELECT id, name, qty * 2 FROM entries; COMMIT;");
    SnapshotService reference(folder + QStringLiteral("/reference-store"));
    std::vector<double> stageTimes, commitTimes, shellTimes, snapshotTimes, shellBackupTimes;
    std::int64_t changedRows = 0;
    for (int run = 0; run < options.runs; ++run) {
        QFile::remove(backup);
        copyFile(path, copy);
        addTime(shellTimes, processMilliseconds(QStringLiteral("sqlite3"),
                                                {copy, QStringLiteral(".backup '%1'").arg(backup), shellWrite}));
        // The copies alone, for the share of the write: the store's snapshot of the App database
        // and the shell's `.backup` of the copy.
        QFile::remove(backup);
        addTime(shellBackupTimes,
                processMilliseconds(QStringLiteral("sqlite3"), {copy, QStringLiteral(".backup '%1'").arg(backup)}));
        {
            QElapsedTimer copying;
            copying.start();
            const Snapshot snapshot = finishedResult(reference.create(path, QStringLiteral("bench")));
            snapshotTimes.push_back(elapsedMilliseconds(copying));
            removeRecursively(reference.folder(snapshot));
        }

        model.open(*job, session, std::nullopt);
        QElapsedTimer timer;
        timer.start();
        model.run();
        waitWhileBusy(model);
        stageTimes.push_back(elapsedMilliseconds(timer));
        if (model.state() != PluginJobState::review || !model.plan() || !model.plan()->bulk
            || model.plan()->expectedChanges() != 2 * rows)
            fail("was not staged for review");
        timer.restart();
        model.commit(model.plan()->id);
        waitWhileBusy(model);
        commitTimes.push_back(elapsedMilliseconds(timer));
        if (model.state() != PluginJobState::succeeded || !model.committed())
            fail("was not committed");
        changedRows = model.committed()->changedRows;
        model.close();
    }
    {
        const auto db = SQLiteConnection::open(path, {.readOnly = true});
        SQLiteStatement replaced = db->prepare(QByteArrayLiteral(
            "SELECT count(*) FROM summary JOIN entries USING (id) WHERE summary.total = entries.qty * 2"));
        if (!replaced.step() || replaced.value(0).integerValue() != rows) {
            std::fprintf(stderr, "the table was not replaced\n");
            std::exit(1);
        }
    }
    const double stage = median(stageTimes);
    const double commit = median(commitTimes);
    const double shell = median(shellTimes);
    print("plugin_job_commit.rows", rows);
    print("plugin_job_commit.changed_rows", changedRows);
    print("plugin_job_commit.stage_ms", stage);
    print("plugin_job_commit.commit_ms", commit);
    const double snapshot = median(snapshotTimes);
    const double shellBackup = median(shellBackupTimes);
    print("plugin_job_commit.snapshot_alone_ms", snapshot);
    printAvailable("plugin_job_commit.sqlite3_backup_and_replace_ms", shell);
    printAvailable("plugin_job_commit.sqlite3_backup_alone_ms", shellBackup);
    printRatio("plugin_job_commit.commit_to_shell_ratio", commit, shell);
    if (shell > 0 && shellBackup >= 0)
        printRatio("plugin_job_commit.replace_without_copies_ratio", commit - snapshot, shell - shellBackup);
}

// The largest rule file saved (checked, written 0600, flushed, renamed and its folder flushed,
// after the file it replaces was read back for the check against another window's save) and
// loaded (read through its descriptor and checked), beside the sqlite3 shell checking the same
// bytes with json_valid(readfile(...)); the shell's time includes its own start.
void automationStoreScenario(const Options& options) {
    const ScratchFolder folder("automation", QDir::tempPath());
    const QString root = folder.filePath(QStringLiteral("Automation"));
    const QString database = folder.filePath(QStringLiteral("rules.sqlite"));
    QFile(database).open(QIODevice::WriteOnly);
    const PluginAutomationStore store(root);
    const QString identity = PluginAutomationStore::identityOf(database);
    const QList<PluginAutomationRule> rules = largestRuleList();
    QList<PluginAutomationRule> saved;
    const double save = medianMilliseconds(options.runs, [&] {
        store.write(rules, identity, saved);
        saved = rules;
    });
    const QString file = root + u'/' + identity + QStringLiteral(".json");
    const double load = medianMilliseconds(options.runs, [&] {
        if (store.read(identity).size() != rules.size())
            std::exit(1);
    });
    std::vector<double> shellTimes;
    for (int run = 0; run < options.runs; ++run)
        addTime(shellTimes, processMilliseconds(QStringLiteral("sqlite3"),
                                                {QStringLiteral(":memory:"),
                                                 QStringLiteral("SELECT json_valid(readfile('%1'))").arg(file)}));
    const double shell = median(shellTimes);
    print("automation_store.bytes", static_cast<std::int64_t>(QFileInfo(file).size()));
    print("automation_store.save_ms", save);
    print("automation_store.load_ms", load);
    printAvailable("automation_store.sqlite3_json_valid_ms", shell);
    printRatio("automation_store.save_to_shell_ratio", save, shell);
    printRatio("automation_store.load_to_shell_ratio", load, shell);
}

} // namespace orvik::bench
