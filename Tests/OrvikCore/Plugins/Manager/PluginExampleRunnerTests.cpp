#include "OrvikCore/Plugins/Support/SampleManager.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Utf8.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <functional>
#include <utility>

using namespace orvik;
using namespace orvik::test;

namespace {

// The example packages of the documentation: the plugin id each manifest names, by the package's
// folder name without ".orvik-plugin".
QMap<QString, QString> examplePackages() {
    QMap<QString, QString> packages;
    const QDir examples(QStringLiteral(ORVIK_PLUGIN_EXAMPLES));
    for (const QString& folder : examples.entryList({QStringLiteral("*.orvik-plugin")}, QDir::Dirs, QDir::Name)) {
        QFile manifest(examples.filePath(folder) + QStringLiteral("/manifest.json"));
        if (!manifest.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read an example manifest");
        packages.insert(folder.chopped(int(sizeof(".orvik-plugin")) - 1),
                        JsonReader::parse(manifest.readAll()).string(u"id"));
    }
    return packages;
}

// Every field at its initial value, as a form stands before the user changes anything.
PluginInspectorValues initialValues(const QList<PluginInspectorField>& fields) {
    PluginInspectorValues values;
    for (const PluginInspectorField& field : fields)
        values.insert(field.id, field.initialValue);
    return values;
}

QByteArray digestOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                          : QByteArray("(unreadable)");
}

PluginManager::JobEventHandler ignoredEvents() {
    return [](const PluginJobEvent&) { return QtFuture::makeReadyFuture(); };
}

// The sample shop copied into the manager's folder and opened for plugins, with the names of its
// tables.
struct SampleShop {
    QString path;
    QByteArray digest;
    std::shared_ptr<PluginDatabase> database;
    QStringList tables;

    explicit SampleShop(SampleManager& samples)
        : path(samples.folder().filePath(QStringLiteral("inventory.sqlite"))) {
        if (!QFile::copy(QStringLiteral(ORVIK_SAMPLE_DATABASE), path))
            throw std::runtime_error("cannot copy the sample shop");
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        digest = digestOf(path);
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
        for (const QList<PluginSQLValue>& row :
             finishedResult(database->read(QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                                                          "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name")))
                 .rows)
            tables.append(QString::fromUtf8(*row.at(0).value));
    }
};

// Enables the plugins of `ids` with consent, in the order of their ids, so an App's plugin comes
// before the template plugin that uses it.
void enableAll(PluginManager& manager, const QSet<QString>& ids) {
    finishedResult(manager.discover());
    QStringList ordered(ids.begin(), ids.end());
    ordered.sort();
    for (const QString& id : ordered) {
        const std::optional<InstalledPlugin> enabled = ManagerRoots::row(finishedResult(manager.setEnabled(id, true, true)), id);
        ASSERT_TRUE(enabled && enabled->enabled) << id.toStdString();
        ASSERT_EQ(enabled->error, std::nullopt) << id.toStdString();
    }
}

// Runs every offering of the plugins of `ids` through the real runner on `shop` with every field
// at its initial value: each command, table and database action (on every table), read job,
// inspector and matching workspace page runs; each write job and write action is planned and
// discarded, never committed; each importer previews the input `importInput` names for it and each
// exporter saves every table to a file; each previewer shows a sample cell, each App and template
// makes a new file. None fails, each plugin has run, and the shop is unchanged.
void expectEveryOfferingWorks(SampleManager& samples, const QSet<QString>& ids, const SampleShop& shop,
                              const std::function<QString(const QString& plugin, const QString& importer)>& importInput) {
    PluginManager& manager = samples.manager();
    const std::shared_ptr<PluginDatabase>& database = shop.database;
    const QStringList& tables = shop.tables;
    // What the window shares with a plugin that may read the selection: the products table open,
    // one name selected.
    PluginContext shared = PluginContext::withSelection(QStringLiteral("Stoneware mug"), std::nullopt);
    shared.table = QStringLiteral("products");

    QSet<QString> ran;
    QStringList failures;
    const auto attempt = [&](const QString& plugin, const QString& what, const std::function<void()>& run) {
        ran.insert(plugin);
        try {
            run();
        } catch (...) {
            failures.append(plugin + u' ' + what + QStringLiteral(": ") + failureSentence(std::current_exception()));
        }
    };
    const auto planned = [&](QFuture<PluginJobPlan> plan) { finishedResult(manager.discardJob(finishedResult(plan).id)); };

    for (const InstalledPlugin& plugin : finishedResult(manager.installed())) {
        if (!ids.contains(plugin.id))
            continue;
        const PluginContext context =
            plugin.permissions.contains(QStringLiteral("selection.read")) ? shared : PluginContext();
        for (const PluginCommand& command : plugin.commands)
            attempt(plugin.id, QStringLiteral("command ") + command.id, [&] {
                const PluginOutput output = finishedResult(manager.run(plugin.id, command.id, context, database, true));
                if (output.publicationID)
                    finishedResult(manager.discardCommandOutput(plugin.id, output.publicationID));
            });
    }
    const QMap<QString, QList<PluginCommand>> tableActions = finishedResult(manager.tableActions());
    for (auto it = tableActions.begin(); it != tableActions.end(); ++it)
        for (const PluginCommand& action : it.value())
            for (const QString& table : tables)
                attempt(it.key(), QStringLiteral("table action ") + action.id + QStringLiteral(" on ") + table, [&] {
                    if (action.mode == u"write")
                        planned(manager.prepareWriteAction(it.key(), action.id, table, database));
                    else
                        finishedResult(manager.runTableAction(it.key(), action.id, table, database));
                });
    const QMap<QString, QList<PluginCommand>> databaseActions = finishedResult(manager.databaseActions());
    for (auto it = databaseActions.begin(); it != databaseActions.end(); ++it)
        for (const PluginCommand& action : it.value())
            attempt(it.key(), QStringLiteral("database action ") + action.id, [&] {
                if (action.mode == u"write")
                    planned(manager.prepareWriteAction(it.key(), action.id, std::nullopt, database));
                else
                    finishedResult(manager.runDatabaseAction(it.key(), action.id, database));
            });
    for (const InstalledJob& job : finishedResult(manager.jobs()))
        attempt(job.pluginID, QStringLiteral("job ") + job.job.id, [&] {
            const PluginInspectorValues fields = initialValues(job.job.fields.value_or(QList<PluginInspectorField>()));
            if (job.job.mode == u"write")
                planned(manager.prepareWriteJob(job.pluginID, job.job.id, database, std::nullopt, fields, {}, ignoredEvents()));
            else
                finishedResult(manager.runJob(job.pluginID, job.job.id, database, std::nullopt, fields, std::nullopt,
                                              ignoredEvents()));
        });
    for (const InstalledInspector& inspector : finishedResult(manager.inspectors()))
        attempt(inspector.pluginID, QStringLiteral("inspector ") + inspector.page.id, [&] {
            finishedResult(manager.inspectPage(inspector.pluginID, inspector.page.id, initialValues(inspector.page.fields),
                                               database, ignoredEvents()));
        });
    for (const InstalledWorkspace& workspace : finishedResult(manager.matchingWorkspaces(database))) {
        for (const PluginWorkspacePage& page : workspace.workspace.pages)
            attempt(workspace.pluginID, QStringLiteral("workspace page ") + page.id, [&] {
                QList<PluginInspectorField> fields;
                for (const InstalledInspector& inspector : workspace.inspectors)
                    if (inspector.page.id == page.inspector)
                        fields = inspector.page.fields;
                finishedResult(manager.inspectWorkspace(workspace.pluginID, workspace.workspace.id, page.id,
                                                        initialValues(fields), database, ignoredEvents()));
            });
        for (const PluginRecordForm& form : workspace.workspace.forms.value_or(QList<PluginRecordForm>()))
            attempt(workspace.pluginID, QStringLiteral("record form ") + form.id, [&] {
                const PluginRecordSet records =
                    finishedResult(manager.loadRecordForm(workspace.pluginID, workspace.workspace.id, form.id, database));
                finishedResult(manager.discardRecordForm(records.id));
            });
    }
    const QMap<QString, QList<PluginImporter>> importers = finishedResult(manager.importers());
    for (auto it = importers.begin(); it != importers.end(); ++it) {
        if (!ids.contains(it.key()))
            continue;
        for (const PluginImporter& importer : it.value())
            attempt(it.key(), QStringLiteral("importer ") + importer.id, [&] {
                const QString input = importInput(it.key(), importer.id);
                if (!QFileInfo(input).isFile())
                    throw std::runtime_error("no sample input " + input.toStdString());
                const PluginImportPreview preview =
                    finishedResult(manager.prepareImport(it.key(), importer.id, input, tables.front(), database));
                if (preview.data.rows.isEmpty())
                    throw std::runtime_error("no rows read");
                finishedResult(manager.discardImport(preview.id));
            });
    }
    const QMap<QString, QList<PluginExporter>> exporters = finishedResult(manager.exporters());
    for (auto it = exporters.begin(); it != exporters.end(); ++it) {
        if (!ids.contains(it.key()))
            continue;
        for (const PluginExporter& exporter : it.value())
            for (const QString& table : tables)
                attempt(it.key(), QStringLiteral("exporter ") + exporter.id + QStringLiteral(" of ") + table, [&] {
                    const PluginExportPreview preview =
                        finishedResult(manager.prepareExport(it.key(), exporter.id, table, database));
                    const QString destination = samples.folder().filePath(
                        it.key() + u'-' + exporter.id + u'-' + table + u'.' + preview.fileExtension);
                    finishedResult(manager.saveExport(preview.id, destination, true, PluginExportReplace::never()));
                    if (!QFileInfo(destination).isFile())
                        throw std::runtime_error("nothing saved");
                });
    }
    for (const InstalledPreviewer& previewer : finishedResult(manager.cellPreviewers()))
        for (const QString& type : previewer.previewer.storageTypes)
            attempt(previewer.pluginID, QStringLiteral("previewer ") + previewer.previewer.id + u' ' + type, [&] {
                // The name and the label image of the first product.
                const PluginPreviewInput input = type == u"text"
                                                     ? PluginPreviewInput::fromText(QStringLiteral("Stoneware mug"), type)
                                                     : PluginPreviewInput::fromBytes(QByteArray::fromHex("89504E470D0A1A0A"));
                finishedResult(manager.preview(previewer.pluginID, previewer.previewer.id, input));
            });
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    for (const InstalledApp& app : finishedResult(manager.apps()))
        attempt(app.pluginID, QStringLiteral("App ") + app.app.id, [&] {
            finishedResult(manager.createApp(app.pluginID, app.app.id,
                                             samples.folder().filePath(app.id().replace(u'/', u'-') + QStringLiteral(".sqlite")),
                                             policy, true));
        });
    for (const InstalledTemplate& made : finishedResult(manager.templates()))
        attempt(made.pluginID, QStringLiteral("template ") + made.pluginTemplate.id, [&] {
            finishedResult(manager.createTemplate(
                made.pluginID, made.pluginTemplate.id, true, std::nullopt,
                samples.folder().filePath(made.id().replace(u'/', u'-') + QStringLiteral("-template.sqlite")), policy, true));
        });

    EXPECT_EQ(failures.join(u'\n').toStdString(), "");
    // A package whose offerings this test does not know yet would run nothing.
    EXPECT_EQ(QStringList(QSet<QString>(ids).subtract(ran).values()).join(u' ').toStdString(), "");
    database->revoke();
    EXPECT_EQ(digestOf(shop.path), shop.digest);
}

// The database at `path` opened for plugins.
std::shared_ptr<PluginDatabase> opened(const QString& path) {
    const auto database = std::make_shared<PluginDatabase>(path);
    finishedResult(database->prepare());
    return database;
}

// The component `id` of `page`, at any depth.
const PluginPage* pageComponent(const PluginPage& page, const QString& id) {
    if (page.id == id)
        return &page;
    if (page.children)
        for (const PluginPage& child : *page.children)
            if (const PluginPage* found = pageComponent(child, id))
                return found;
    return nullptr;
}

// A database of `tables` tables named `prefix` and a three-digit number, so the names sort as
// the numbers do, table i holding 1 + i % 3 rows and, when `indexed`, one index.
struct ManyTables {
    int tables;
    QByteArray prefix = "t";
    bool indexed = false;

    QByteArray name(int index) const { return prefix + QByteArray::number(index).rightJustified(3, '0'); }
    static qint64 rows(int index) { return 1 + index % 3; }
    // The rows of the first `count` tables by name.
    static qint64 rowsOfFirst(int count) {
        qint64 total = 0;
        for (int index = 0; index < count; ++index)
            total += rows(index);
        return total;
    }

    // The database made in `databases`, opened for plugins.
    std::shared_ptr<PluginDatabase> open(TemporaryDatabases& databases) const { return opened(create(databases)); }

    // The database made in `databases`, `after` run on it after the tables; its path.
    QString create(TemporaryDatabases& databases, const QByteArray& after = {}) const {
        QByteArray script = "BEGIN;";
        for (int table = 0; table < tables; ++table) {
            const QByteArray quoted = '"' + name(table) + '"';
            script += "CREATE TABLE " + quoted + "(x); INSERT INTO " + quoted + " VALUES (1)";
            for (qint64 more = 1; more < rows(table); ++more)
                script += ", (1)";
            script += ';';
            if (indexed)
                script += "CREATE INDEX \"" + name(table) + "_x\" ON " + quoted + "(x);";
        }
        script += after + "COMMIT;";
        const QString file = QString::number(tables) + u'-' + QString::number(prefix.size()) +
                             (indexed ? QStringLiteral("-indexed") : QString()) +
                             (after.isEmpty() ? QString() : QStringLiteral("-more")) + QStringLiteral(".sqlite");
        return databases.create(file, script.constData());
    }
};

// A prefix of 200 characters and 600 UTF-8 bytes: 64 table names made with it count to more than
// a statement's 32 KiB, though fewer than 32,000 characters.
QByteArray longTablePrefix() {
    return QString(200, QChar(0x8868)).toUtf8();
}

} // namespace

// Every example package of the documentation, found by its manifest, runs every offering on the
// sample shop with its defaults. None fails, each package has run, and the sample shop is
// unchanged.
TEST(PluginExamplesWithRunner, EveryOfferingWorksOnTheSampleShopWithItsDefaults) {
    const QMap<QString, QString> packages = examplePackages();
    ASSERT_FALSE(packages.isEmpty());
    const QSet<QString> ids(packages.begin(), packages.end());
    SampleManager samples;
    for (const QString& folder : packages.keys())
        samples.copyExample(folder);
    enableAll(samples.manager(), ids);
    if (HasFatalFailure())
        return;
    SampleShop shop(samples);
    ASSERT_EQ(shop.tables.size(), 7);

    expectEveryOfferingWorks(samples, ids, shop, [&](const QString& plugin, const QString& importer) {
        // Each importer's package carries the input it reads, named after the importer.
        return QStringLiteral(ORVIK_PLUGIN_EXAMPLES "/") + packages.key(plugin) + QStringLiteral(".orvik-plugin/sample-") +
               importer + QStringLiteral(".txt");
    });
}

// The program's built-in plugins run every offering the same way on the sample shop, which holds
// none of their tables: the Notes App's inspector and jobs, listed for any database, answer there
// too. None fails, each plugin has run, and the sample shop is unchanged.
TEST(PluginBuiltInsWithRunner, EveryOfferingWorksOnADatabaseWithoutTheirTables) {
    SampleManager builtIn{SampleManager::BuiltIn{}};
    PluginManager& manager = builtIn.manager();
    finishedResult(manager.discover());
    QSet<QString> ids;
    for (const InstalledPlugin& plugin : finishedResult(manager.installed()))
        ids.insert(plugin.id);
    ASSERT_TRUE(ids.contains(QStringLiteral("com.orvik.notes-app")));
    enableAll(manager, ids);
    if (HasFatalFailure())
        return;
    SampleShop shop(builtIn);
    ASSERT_FALSE(shop.tables.contains(QStringLiteral("notes")));

    expectEveryOfferingWorks(builtIn, ids, shop, [](const QString&, const QString&) { return QString(); });
}

// The analytics example's "Table Sizes" through the real runner counts every table the schema
// lists, more than one query's batch of them included, and says so; a tab that cannot show every
// table, or a schema cut at its 200 objects, marks the result truncated.
TEST(PluginExamplesWithRunner, TheTableSizesInspectorCountsEveryTableOrSaysItIsTruncated) {
    SampleManager samples{QStringLiteral("analytics")};
    const QString id = QStringLiteral("com.example.analytics");
    const std::optional<InstalledPlugin> enabled = samples.enable(id);
    ASSERT_TRUE(enabled && enabled->enabled);
    struct Row {
        ManyTables many;
        int shown;
        bool truncated;
        const char* tablesLabel;
        const char* rowsLabel;
    };
    const Row rows[] = {
        {{70}, 70, false, "Tables", "Rows in all tables"},
        // Names whose batch of 64 would pass the statement's 32 KiB of UTF-8.
        {{70, longTablePrefix()}, 70, false, "Tables", "Rows in all tables"},
        {{150}, 100, true, "Tables", "Rows in all tables"},
        {{210}, 100, true, "Tables counted", "Rows in the tables counted"},
    };
    TemporaryDatabases databases;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.many.tables);
        SCOPED_TRACE(row.many.prefix.size());
        // The schema lists the first 200 tables by name.
        const ManyTables& many = row.many;
        const auto database = many.open(databases);

        const PluginInspection inspection = finishedResult(samples.manager().inspectPage(id, QStringLiteral("sizes"), {}, database));
        const auto* tabs = std::get_if<PluginInspection::Tabs>(&inspection.content);
        ASSERT_TRUE(tabs);
        ASSERT_EQ(tabs->tabs.size(), 2);
        const PluginQueryResult& tables = tabs->tabs.at(0).table;
        EXPECT_EQ(tables.rows.size(), row.shown);
        EXPECT_EQ(tables.truncated, row.truncated);
        EXPECT_EQ(tables.rows.last().at(0).value, many.name(row.shown - 1));
        EXPECT_EQ(tables.rows.last().at(1).value, QByteArray::number(ManyTables::rows(row.shown - 1)));
        EXPECT_EQ(tabs->tabs.at(1).table.truncated, row.truncated);
        ASSERT_EQ(tabs->metrics.size(), 2);
        EXPECT_EQ(tabs->metrics.at(0).label, QString::fromUtf8(row.tablesLabel));
        EXPECT_EQ(tabs->metrics.at(0).value, QString::number(std::min(row.many.tables, 200)));
        EXPECT_EQ(tabs->metrics.at(1).label, QString::fromUtf8(row.rowsLabel));
        EXPECT_EQ(tabs->metrics.at(1).value, QString::number(ManyTables::rowsOfFirst(std::min(row.many.tables, 200))));
        ASSERT_TRUE(tabs->chart);
        EXPECT_EQ(tabs->chart->points.size(), 12);
        EXPECT_EQ(tabs->chart->points.front().value, QStringLiteral("3"));
    }
}

// A table whose name is not valid UTF-8 and sorts 200th among 251, last in the first list of
// names a counting example reads: the next list starts after its bytes.
constexpr char undecodableTwoHundredth[] = "CREATE TABLE \"t198\xFF\"(x);";

// The largest-tables example's inspector through the real runner finds the largest tables among
// every table, more than one query's batch of them, names that make a batch's statement long, and
// more than one list's 200 tables or the schema's 200 objects included, the first list ending with
// a name it cannot count; where its eight calls cannot count every table, or it cannot count one,
// its total says how many tables it covers, one table as one.
TEST(PluginExamplesWithRunner, TheLargestTablesInspectorCountsEveryTableOrSaysWhichItCounted) {
    SampleManager samples{QStringLiteral("largest-tables")};
    const QString id = QStringLiteral("com.example.largest-tables");
    const std::optional<InstalledPlugin> enabled = samples.enable(id);
    ASSERT_TRUE(enabled && enabled->enabled);
    struct Row {
        ManyTables many;
        int counted;
        const char* label;
        QByteArray after = {};
    };
    const Row rows[] = {
        {{70}, 70, "Rows in all tables"},
        {{70, longTablePrefix()}, 70, "Rows in all tables"},
        {{150, "t", true}, 150, "Rows in all tables"},
        {{400}, 384, "Rows in the 384 tables counted"},
        {{250}, 250, "Rows in the 250 tables counted", undecodableTwoHundredth},
        {{1}, 1, "Rows in the 1 table counted", "CREATE TABLE \"t\xFF\"(x);"},
    };
    TemporaryDatabases databases;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.many.tables);
        SCOPED_TRACE(row.many.prefix.size());
        const PluginInspection inspection = finishedResult(samples.manager().inspectPage(
            id, QStringLiteral("largest"), {{QStringLiteral("limit"), PluginInspectorValue::number(5)}},
            opened(row.many.create(databases, row.after))));
        // A table, or a page of it below the sentence naming the table it cannot count.
        const PluginQueryResult* result = nullptr;
        QList<PluginInspectorMetric> metrics;
        if (const auto* table = std::get_if<PluginInspection::Table>(&inspection.content)) {
            result = &table->result;
            metrics = table->metrics;
        } else if (const auto* page = std::get_if<PluginPage>(&inspection.content)) {
            const PluginPage* tables = pageComponent(*page, QStringLiteral("tables"));
            const PluginPage* total = pageComponent(*page, QStringLiteral("total"));
            ASSERT_TRUE(tables && tables->table && total && total->metric);
            result = &*tables->table;
            metrics = {*total->metric};
        }
        ASSERT_TRUE(result);
        // The five largest tables counted, by rows and then by name: of 15 or more, those of three
        // rows each, the third, the sixth, … by name.
        QList<QByteArray> largest;
        for (const QList<PluginSQLValue>& shown : result->rows)
            largest.append(shown.at(0).value.value_or(QByteArray()));
        QList<int> bySize;
        for (int index = 0; index < row.counted; ++index)
            bySize.append(index);
        std::stable_sort(bySize.begin(), bySize.end(),
                         [](int a, int b) { return ManyTables::rows(a) > ManyTables::rows(b); });
        QList<QByteArray> expected;
        for (int index : bySize.mid(0, 5))
            expected.append(row.many.name(index));
        EXPECT_EQ(largest, expected);
        EXPECT_EQ(result->truncated, row.counted > 5 || row.counted < row.many.tables);
        ASSERT_EQ(metrics.size(), 1);
        EXPECT_EQ(metrics.at(0).label.toStdString(), row.label);
        EXPECT_EQ(metrics.at(0).value, QString::number(ManyTables::rowsOfFirst(row.counted)));
    }
}

// The sample integrity job through the real runner counts every table, more than one query's
// batch of them, names that make a batch's statement long, and more than one list's 200 tables
// included, the first list ending with a name it cannot count or with full batches of tables to
// count, the second listing only a table it cannot count; where its eight calls cannot count every
// table its text says how many it counted. Its progress ends at the tables it is done with, those
// it cannot count included. Its metadata holds the first 16 tables by name whose names fit a
// metadata key.
TEST(PluginExamplesWithRunner, TheIntegrityJobCountsEveryTableOrSaysHowManyItCounted) {
    SampleManager samples{QStringLiteral("integrity-job")};
    const QString id = QStringLiteral("com.example.integrity-job");
    const std::optional<InstalledPlugin> enabled = samples.enable(id);
    ASSERT_TRUE(enabled && enabled->enabled);
    // Eight tables that sort before the 192 others and one after them, none of whose names is
    // valid UTF-8: the first list holds three full batches of tables to count.
    QByteArray undecodable;
    QString notCounted;
    for (char digit = '0'; digit < '8'; ++digit) {
        undecodable += QByteArray("CREATE TABLE \"a\xFF") + digit + "\"(x);";
        notCounted += QStringLiteral("\nThe table a\uFFFD%1 cannot be counted: its name is not valid UTF-8.").arg(digit);
    }
    undecodable += "CREATE TABLE \"u\xFF\"(x);";
    notCounted += QStringLiteral("\n1 more table cannot be counted.");
    struct Row {
        ManyTables many;
        QString text;
        std::pair<qint64, qint64> progress; // done, of all tables
        QByteArray after = {};
    };
    const Row rows[] = {
        {{70}, QStringLiteral("%1 rows"), {70, 70}},
        {{70, longTablePrefix()}, QStringLiteral("%1 rows"), {70, 70}},
        {{210}, QStringLiteral("%1 rows"), {210, 210}},
        {{400}, QStringLiteral("%1 rows in the first 384 of 400 tables"), {384, 400}},
        {{250},
         QStringLiteral("%1 rows\nThe table t198\uFFFD cannot be counted: its name is not valid UTF-8."),
         {251, 251},
         undecodableTwoHundredth},
        {{192}, QStringLiteral("%1 rows") + notCounted, {201, 201}, undecodable},
    };
    TemporaryDatabases databases;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.many.tables);
        SCOPED_TRACE(row.many.prefix.size());
        QMutex lock;
        std::optional<std::pair<qint64, qint64>> progress;
        const PluginJobResult result = finishedResult(samples.manager().runJob(
            id, QStringLiteral("count-all"), opened(row.many.create(databases, row.after)), std::nullopt, {},
            std::nullopt, [&](const PluginJobEvent& event) {
                const QMutexLocker locked(&lock);
                if (event.kind == u"progress")
                    progress = std::pair{event.completed.value_or(-1), event.total.value_or(-1)};
                return QtFuture::makeReadyFuture();
            }));
        EXPECT_EQ(result.text.toStdString(),
                  row.text.arg(ManyTables::rowsOfFirst(std::min(row.many.tables, 384))).toStdString());
        const QMutexLocker locked(&lock);
        EXPECT_EQ(progress, row.progress);
        QMap<QString, QString> listed;
        for (int index = 0; index < 16 && row.many.name(index).size() <= 80; ++index)
            listed.insert(QString::fromUtf8(row.many.name(index)), QString::number(ManyTables::rows(index)));
        EXPECT_EQ(result.metadata, listed);
    }
}

namespace {

// The categories of the first chart on `page` or below it.
std::optional<QStringList> pageChartCategories(const PluginPage& page) {
    if (page.chart) {
        QStringList categories;
        for (const PluginChart::Point& point : page.chart->points)
            categories.append(point.x);
        return categories;
    }
    for (const PluginPage& child : page.children.value_or(QList<PluginPage>()))
        if (std::optional<QStringList> found = pageChartCategories(child))
            return found;
    return std::nullopt;
}

// The fields of the inspector `inspector` of `plugin` at their initial values.
PluginInspectorValues inspectorDefaults(PluginManager& manager, const QString& plugin, const QString& inspector) {
    for (const InstalledInspector& listed : finishedResult(manager.inspectors()))
        if (listed.pluginID == plugin && listed.page.id == inspector)
            return initialValues(listed.page.fields);
    throw std::runtime_error("no such inspector");
}

// Enables the copied example package `name` (its folder's name) with consent; its plugin id.
QString enableExample(SampleManager& samples, const QString& name) {
    const QString id = QStringLiteral("com.example.") + name;
    const std::optional<InstalledPlugin> enabled = samples.enable(id);
    if (!enabled || !enabled->enabled)
        throw std::runtime_error("cannot enable " + id.toStdString());
    return id;
}

// The columns of the contacts table as the documentation gives them, in the row of the contacts
// example among the examples that need tables of their own.
QByteArray documentedContactsColumns() {
    QFile docs(QStringLiteral(ORVIK_PLUGIN_EXAMPLES "/../plugins.md"));
    if (!docs.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the plugin documentation");
    for (const QByteArray& line : docs.readAll().split('\n')) {
        if (!line.startsWith("| [contacts]"))
            continue;
        const QRegularExpressionMatch columns =
            QRegularExpression(QStringLiteral("`(id INTEGER PRIMARY KEY[^`]*)`")).match(QString::fromUtf8(line));
        if (columns.hasMatch())
            return columns.captured(1).toUtf8();
    }
    throw std::runtime_error("the documentation describes no contacts table");
}

// What an inspection of the contacts example shows: its metrics, each as its label and value, or
// the texts of its page.
QString shownBy(const PluginInspection& inspection) {
    QStringList shown;
    if (const auto* table = std::get_if<PluginInspection::Table>(&inspection.content))
        for (const PluginInspectorMetric& metric : table->metrics)
            shown.append(metric.label + QStringLiteral(": ") + metric.value);
    else if (const auto* page = std::get_if<PluginPage>(&inspection.content))
        for (const PluginPage& child : page->children.value_or(QList<PluginPage>()))
            shown.append(child.text.value_or(QStringLiteral("(no text)")));
    return shown.join(u'\n');
}

} // namespace

// The contacts example on a contacts table whose name sorts after 250 others (more than the
// schema's first 200 objects). On the table its documentation describes, its inspector and its
// workspace's page count the contact, its job finds the name to trim, and its workspace's record
// form fits the table. On a virtual table, which plugins cannot read, the workspace matches too;
// the page, the inspector and the job say why they cannot count, the job changing nothing, and
// the record form is refused.
TEST(PluginExamplesWithRunner, TheContactsExampleWorksOnItsDocumentedTableBesideManyOthers) {
    SampleManager samples{QStringLiteral("contacts")};
    PluginManager& manager = samples.manager();
    const QString id = enableExample(samples, QStringLiteral("contacts"));
    const char* const unreadable = "This contacts table is a virtual table, which plugins cannot read.";
    struct Row {
        const char* what;
        QByteArray contacts;
        const char* shown;     // by the inspector and the page
        const char* job;       // the job's result text
        qsizetype statements;  // of the job's plan
        const char* form;      // the records the form loads, or why it cannot
    };
    const Row rows[] = {
        {"the documented table",
         "CREATE TABLE contacts(" + documentedContactsColumns() +
             ");INSERT INTO contacts(name, score, active) VALUES (' Ann ', 1.5, 1);",
         "Contacts: 1", "1 name to trim", 1, "1 record"},
        {"a virtual table",
         "CREATE VIRTUAL TABLE contacts USING fts5(name, score, active);"
         "INSERT INTO contacts VALUES (' Ann ', 1.5, 1);",
         unreadable, unreadable, 0, "Choose an ordinary user table."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TemporaryDatabases databases;
        const auto database = opened(ManyTables{250, "a"}.create(databases, row.contacts));
        database->writePolicy()->update(true);
        try {
            EXPECT_EQ(shownBy(finishedResult(manager.inspectPage(id, QStringLiteral("count"), {}, database))).toStdString(),
                      row.shown);

            const PluginJobPlan plan = finishedResult(
                manager.prepareWriteJob(id, QStringLiteral("trim-names"), database, std::nullopt, {}, {}, ignoredEvents()));
            EXPECT_EQ(plan.result.text.toStdString(), row.job);
            EXPECT_EQ(plan.statements.size(), row.statements);
            finishedResult(manager.discardJob(plan.id));

            ASSERT_EQ(finishedResult(manager.matchingWorkspaces(database)).size(), 1);
            EXPECT_EQ(shownBy(finishedResult(manager.inspectWorkspace(id, QStringLiteral("contacts"),
                                                                      QStringLiteral("count"), {}, database)))
                          .toStdString(),
                      row.shown);
        } catch (...) {
            ADD_FAILURE() << failureSentence(std::current_exception()).toStdString();
        }
        std::string form;
        try {
            const PluginRecordSet records =
                finishedResult(manager.loadRecordForm(id, QStringLiteral("contacts"), QStringLiteral("contact"), database));
            form = std::to_string(records.data.rows.size()) + (records.data.rows.size() == 1 ? " record" : " records");
            finishedResult(manager.discardRecordForm(records.id));
        } catch (...) {
            form = failureSentence(std::current_exception()).toStdString();
        }
        EXPECT_EQ(form, row.form);
    }
}

// The analytics charts name each table once, even where a table's name is the label a longer
// name would be cut to: a table of 100 "a"s, cut to 75 of them, "…" and its place, beside a table
// of that very name.
TEST(PluginExamplesWithRunner, TheAnalyticsChartsLabelEachTableOnce) {
    SampleManager samples{QStringLiteral("analytics")};
    PluginManager& manager = samples.manager();
    const QString id = enableExample(samples, QStringLiteral("analytics"));
    const QByteArray longName(100, 'a');
    const QByteArray cutName = QByteArray(75, 'a') + "\xE2\x80\xA6 1";
    TemporaryDatabases databases;
    const auto database = opened(databases.create(
        QStringLiteral("labels.sqlite"),
        ("CREATE TABLE \"" + longName + "\"(x); CREATE TABLE \"" + cutName + "\"(x);").constData()));

    const PluginInspection sizes = finishedResult(manager.inspectPage(id, QStringLiteral("sizes"), {}, database));
    const std::optional<PluginInspectorChart> chart = sizes.chart();
    ASSERT_TRUE(chart);
    QStringList labels;
    for (const PluginInspectorChart::Point& point : chart->points)
        labels.append(point.label);
    const PluginInspection overview = finishedResult(
        manager.inspectPage(id, QStringLiteral("overview"), inspectorDefaults(manager, id, QStringLiteral("overview")),
                            database));
    const auto* page = std::get_if<PluginPage>(&overview.content);
    ASSERT_TRUE(page);
    const std::optional<QStringList> categories = pageChartCategories(*page);
    ASSERT_TRUE(categories);
    for (const QStringList& shown : {labels, *categories}) {
        ASSERT_EQ(shown.size(), 2);
        EXPECT_NE(shown.at(0), shown.at(1));
        EXPECT_TRUE(shown.contains(QString::fromUtf8(cutName)));
        for (const QString& label : shown)
            EXPECT_LE(label.toUtf8().size(), 80);
    }
}

// The integrity job counts a table named "__proto__" like any other, and says "1 row" of one row.
TEST(PluginExamplesWithRunner, TheIntegrityJobListsEveryTableByName) {
    SampleManager samples{QStringLiteral("integrity-job")};
    const QString id = enableExample(samples, QStringLiteral("integrity-job"));
    struct Row {
        const char* script;
        const char* text;
        QMap<QString, QString> metadata;
    };
    const Row rows[] = {
        {"CREATE TABLE __proto__(x); INSERT INTO __proto__ VALUES (1);"
         "CREATE TABLE a(x); INSERT INTO a VALUES (1), (2); CREATE TABLE b(x);",
         "3 rows",
         {{QStringLiteral("__proto__"), QStringLiteral("1")},
          {QStringLiteral("a"), QStringLiteral("2")},
          {QStringLiteral("b"), QStringLiteral("0")}}},
        {"CREATE TABLE t(x); INSERT INTO t VALUES (1);", "1 row", {{QStringLiteral("t"), QStringLiteral("1")}}},
    };
    TemporaryDatabases databases;
    int made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        const auto database = opened(databases.create(QString::number(++made) + QStringLiteral(".sqlite"), row.script));
        const PluginJobResult result = finishedResult(samples.manager().runJob(
            id, QStringLiteral("count-all"), database, std::nullopt, {}, std::nullopt, ignoredEvents()));
        EXPECT_EQ(result.text, QString::fromUtf8(row.text));
        EXPECT_EQ(result.metadata, row.metadata);
    }
}

namespace {

// The tables of a database by name, each with its rows.
using TableCounts = QList<std::pair<QByteArray, qint64>>;

// The tables of the database at `path` by name, without SQLite's own and those `left` names, each
// with its rows counted on a connection of the test's own.
TableCounts countedTables(const QString& path, const QSet<QByteArray>& left) {
    const auto connection = SQLiteConnection::open(path, {});
    SQLiteStatement names = connection->prepare(
        QByteArray("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*' ORDER BY name"));
    TableCounts tables;
    while (names.step()) {
        const QByteArray name = names.value(0).bytes();
        if (left.contains(name))
            continue;
        SQLiteStatement count =
            connection->prepare("SELECT count(*) FROM \"" + QByteArray(name).replace('"', "\"\"") + '"');
        count.step();
        tables.append({name, count.value(0).integerValue()});
    }
    return tables;
}

qint64 totalRows(const TableCounts& tables) {
    qint64 total = 0;
    for (const auto& table : tables)
        total += table.second;
    return total;
}

// A table of `tables` as the examples list one: its name as a text and its rows as an integer.
QList<QList<PluginSQLValue>> tableRows(const TableCounts& tables) {
    QList<QList<PluginSQLValue>> rows;
    for (const auto& [name, count] : tables)
        rows.append({PluginSQLValue{QStringLiteral("text"), name},
                     PluginSQLValue{QStringLiteral("integer"), QByteArray::number(count)}});
    return rows;
}

// The sentences of the tables `uncountable` names (name and sentence, by name): the first eight,
// then how many more there are.
QStringList namedSentences(const QList<std::pair<QByteArray, QString>>& uncountable) {
    QStringList sentences;
    for (const auto& named : uncountable.mid(0, 8))
        sentences.append(named.second);
    if (const qsizetype more = uncountable.size() - 8; more > 0)
        sentences.append(QString::number(more) +
                         (more == 1 ? QStringLiteral(" more table cannot be counted.")
                                    : QStringLiteral(" more tables cannot be counted.")));
    return sentences;
}

} // namespace

// No statement can name a table whose name is not valid UTF-8, and the host reads no virtual
// table (FTS3/4, FTS5, R*Tree). The examples that count every table count every other one, the
// ordinary tables that keep a virtual table's data included, and name each they cannot count,
// the name shown as the program shows one: a byte that begins no complete UTF-8 sequence as
// U+FFFD, a line break escaped, at most 64 characters. They name eight such tables at most and say
// how many more there are.
TEST(PluginExamplesWithRunner, TheCountingExamplesCountWhatTheyMayReadAndNameTheOtherTables) {
    SampleManager samples{QStringLiteral("analytics"), QStringLiteral("largest-tables"), QStringLiteral("integrity-job")};
    PluginManager& manager = samples.manager();
    for (const char* plugin : {"analytics", "largest-tables", "integrity-job"})
        enableExample(samples, QString::fromLatin1(plugin));
    const auto refused = [](const char* name) {
        return std::pair{QByteArray(name), QStringLiteral("The table ") + QString::fromUtf8(name) +
                                               QStringLiteral(" cannot be counted.")};
    };
    // "café ", a byte that starts nothing and the first two bytes of a three-byte sequence.
    const QByteArray bytes("caf\xC3\xA9 \xFF\xE2\x82");
    const std::pair undecodable{bytes, QStringLiteral("The table ") + textFromUtf8(bytes) +
                                           QStringLiteral(" cannot be counted: its name is not valid UTF-8.")};
    ASSERT_EQ(undecodable.second.count(QChar(0xFFFD)), 3);
    const QByteArray table = "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);";
    const QByteArray fts5 = "CREATE VIRTUAL TABLE f USING fts5(body, content='');"
                            "INSERT INTO f(rowid, body) VALUES (1, 'one two'), (2, 'three');";
    const QByteArray fts4 = "CREATE VIRTUAL TABLE f USING fts4(body); INSERT INTO f VALUES ('one two'), ('three');";
    const QByteArray rtree = "CREATE VIRTUAL TABLE f USING rtree(id, low, high); INSERT INTO f VALUES (1, 0, 1);";
    // A line break and 70 characters: the sentence escapes it and cuts the name after 64.
    const QByteArray longName = "line\n" + QByteArray(65, 'x');
    QByteArray ten;
    QList<std::pair<QByteArray, QString>> tenNamed;
    for (char letter = 'a'; letter < 'a' + 10; ++letter) {
        const QByteArray name = QByteArray("r") + letter;
        ten += "CREATE VIRTUAL TABLE " + name + " USING rtree(id, low, high);";
        tenNamed.append(refused(name.constData()));
    }
    struct Row {
        const char* what;
        QByteArray script;
        QList<std::pair<QByteArray, QString>> uncountable; // by name
    };
    const Row rows[] = {
        {"a name that is not valid UTF-8",
         "CREATE TABLE \"" + bytes + "\"(x); INSERT INTO \"" + bytes + "\" VALUES (1);" + table, {undecodable}},
        {"contentless FTS5", fts5, {refused("f")}},
        {"contentless FTS5 beside a table", fts5 + table, {refused("f")}},
        {"FTS5 over a content table",
         table + "CREATE VIRTUAL TABLE f USING fts5(x, content='t'); INSERT INTO f(f) VALUES ('rebuild');", {refused("f")}},
        {"FTS5 over a content table and beside another",
         table + "CREATE VIRTUAL TABLE f USING fts5(x, content='t'); INSERT INTO f(f) VALUES ('rebuild');"
                 "CREATE TABLE u(x); INSERT INTO u VALUES (1);",
         {refused("f")}},
        {"FTS4", fts4, {refused("f")}},
        {"FTS4 beside a table", fts4 + table, {refused("f")}},
        {"R*Tree", rtree, {refused("f")}},
        {"R*Tree beside a table", rtree + table, {refused("f")}},
        {"one of each beside a table",
         "CREATE VIRTUAL TABLE a USING fts4(body); CREATE VIRTUAL TABLE b USING rtree(id, low, high);"
         "CREATE VIRTUAL TABLE c USING fts5(body, content='', columnsize=0); CREATE TABLE \"" + bytes +
             "\"(x);" + table,
         {refused("a"), refused("b"), refused("c"), undecodable}},
        {"an R*Tree with a long name of two lines",
         "CREATE VIRTUAL TABLE \"" + longName + "\" USING rtree(id, low, high);",
         {{longName, QStringLiteral("The table line\\u000a") + QString(59, u'x') + QStringLiteral("\u2026 cannot be counted.")}}},
        {"ten R*Trees", ten, tenNamed},
    };
    TemporaryDatabases databases;
    int made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const QString path = databases.create(QString::number(++made) + QStringLiteral(".sqlite"), row.script.constData());
        const auto database = opened(path);
        QSet<QByteArray> left;
        for (const auto& named : row.uncountable)
            left.insert(named.first);
        const TableCounts tables = countedTables(path, left);
        ASSERT_FALSE(tables.isEmpty());
        const QStringList sentences = namedSentences(row.uncountable);
        const QString counted = QString::number(tables.size());
        const QString total = QString::number(totalRows(tables));
        const auto inspected = [&](const char* plugin, const char* inspector) {
            const QString id = QStringLiteral("com.example.") + QString::fromLatin1(plugin);
            return finishedResult(manager.inspectPage(id, QString::fromLatin1(inspector),
                                                      inspectorDefaults(manager, id, QString::fromLatin1(inspector)),
                                                      database));
        };
        try {
            // The job: the rows it counted, a sentence a line, and the first 16 tables it counted
            // whose names fit a metadata key.
            const PluginJobResult job = finishedResult(manager.runJob(
                QStringLiteral("com.example.integrity-job"), QStringLiteral("count-all"), database, std::nullopt, {},
                std::nullopt, ignoredEvents()));
            EXPECT_EQ(job.text.toStdString(),
                      (total + (total == u"1" ? QStringLiteral(" row\n") : QStringLiteral(" rows\n")) +
                       sentences.join(u'\n'))
                          .toStdString());
            QMap<QString, QString> listed;
            for (const auto& [name, count] : tables)
                if (listed.size() < 16 && name.size() <= 80)
                    listed.insert(QString::fromUtf8(name), QString::number(count));
            EXPECT_EQ(job.metadata, listed);

            // Table Sizes: every table it counted, and the sentences in a tab of their own.
            const PluginInspection sizes = inspected("analytics", "sizes");
            const auto* tabs = std::get_if<PluginInspection::Tabs>(&sizes.content);
            ASSERT_TRUE(tabs);
            ASSERT_EQ(tabs->tabs.size(), 3);
            EXPECT_EQ(tabs->tabs.at(0).table.rows, tableRows(tables));
            EXPECT_FALSE(tabs->tabs.at(0).table.truncated);
            EXPECT_EQ(tabs->tabs.at(2).title, QStringLiteral("Not Counted"));
            QStringList notCounted;
            for (const QList<PluginSQLValue>& sentence : tabs->tabs.at(2).table.rows)
                notCounted.append(QString::fromUtf8(sentence.at(0).value.value_or("(none)")));
            EXPECT_EQ(notCounted.join(u'\n').toStdString(), sentences.join(u'\n').toStdString());
            ASSERT_EQ(tabs->metrics.size(), 2);
            EXPECT_EQ(tabs->metrics.at(0).label, QStringLiteral("Tables counted"));
            EXPECT_EQ(tabs->metrics.at(0).value, counted);
            EXPECT_EQ(tabs->metrics.at(1).label, QStringLiteral("Rows in the tables counted"));
            EXPECT_EQ(tabs->metrics.at(1).value, total);

            // Largest Tables: the sentences above the five largest tables it counted and their total.
            const PluginInspection largest = inspected("largest-tables", "largest");
            const auto* page = std::get_if<PluginPage>(&largest.content);
            ASSERT_TRUE(page);
            const PluginPage* text = pageComponent(*page, QStringLiteral("uncountable"));
            ASSERT_TRUE(text);
            EXPECT_EQ(text->text.value_or(QString()).toStdString(), sentences.join(u'\n').toStdString());
            const PluginPage* shown = pageComponent(*page, QStringLiteral("tables"));
            ASSERT_TRUE(shown && shown->table);
            TableCounts bySize = tables;
            std::stable_sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
            QList<qint64> largestCounts;
            for (const QList<PluginSQLValue>& shownRow : shown->table->rows) {
                const auto found = std::find_if(tables.begin(), tables.end(),
                                                [&](const auto& entry) { return entry.first == shownRow.at(0).value; });
                ASSERT_NE(found, tables.end());
                EXPECT_EQ(shownRow.at(1).value, QByteArray::number(found->second));
                largestCounts.append(found->second);
            }
            QList<qint64> expectedCounts;
            for (const auto& entry : bySize.mid(0, 5))
                expectedCounts.append(entry.second);
            EXPECT_EQ(largestCounts, expectedCounts);
            EXPECT_EQ(shown->table->truncated, tables.size() > 5);
            const PluginPage* sum = pageComponent(*page, QStringLiteral("total"));
            ASSERT_TRUE(sum && sum->metric);
            EXPECT_EQ(sum->metric->label.toStdString(),
                      "Rows in the " + counted.toStdString() + (tables.size() == 1 ? " table counted" : " tables counted"));
            EXPECT_EQ(sum->metric->value, total);

            // Database Overview: of the first six tables by name, the sentences of those it cannot
            // count and the rows and columns of the others.
            struct Listed {
                QByteArray name;
                qint64 rows;
                std::optional<QString> sentence;
            };
            QList<Listed> firstSix;
            for (const auto& [name, count] : tables)
                firstSix.append({name, count, std::nullopt});
            for (const auto& [name, sentence] : row.uncountable)
                firstSix.append({name, 0, sentence});
            std::sort(firstSix.begin(), firstSix.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
            QStringList firstSentences;
            QStringList firstTree;
            qint64 firstTotal = 0;
            for (const Listed& first : firstSix.mid(0, 6)) {
                if (first.sentence) {
                    firstSentences.append(*first.sentence);
                    continue;
                }
                firstTree.append(QString::fromUtf8(first.name) + QStringLiteral(": ") + QString::number(first.rows) +
                                 QStringLiteral(" rows"));
                firstTotal += first.rows;
            }
            const PluginInspection overview = inspected("analytics", "overview");
            const auto* overviewPage = std::get_if<PluginPage>(&overview.content);
            ASSERT_TRUE(overviewPage);
            const PluginPage* overviewText = pageComponent(*overviewPage, QStringLiteral("uncountable"));
            EXPECT_EQ(overviewText ? overviewText->text.value_or(QStringLiteral("(no text)")).toStdString() : "(none)",
                      firstSentences.isEmpty() ? "(none)" : firstSentences.join(u'\n').toStdString());
            const PluginPage* overviewTotal = pageComponent(*overviewPage, QStringLiteral("total"));
            ASSERT_TRUE(overviewTotal && overviewTotal->metric);
            EXPECT_EQ(overviewTotal->metric->value, QString::number(firstTotal));
            const PluginPage* tree = pageComponent(*overviewPage, QStringLiteral("tree"));
            ASSERT_TRUE(tree && tree->tree);
            QStringList treeLines;
            for (const PreviewTreeNode& node : *tree->tree)
                treeLines.append(node.label + QStringLiteral(": ") + node.value);
            EXPECT_EQ(treeLines.join(u'\n').toStdString(), firstTree.join(u'\n').toStdString());
        } catch (...) {
            ADD_FAILURE() << failureSentence(std::current_exception()).toStdString();
        }
    }
}

// The examples that count a database's tables or objects count past the schema's first 200
// objects, or say they stop there.
TEST(PluginExamplesWithRunner, TheSchemaExamplesCountPastTheSchemasFirst200Objects) {
    SampleManager samples{QStringLiteral("offerings"), QStringLiteral("schema-summary")};
    for (const char* plugin : {"offerings", "schema-summary"})
        enableExample(samples, QString::fromLatin1(plugin));
    TemporaryDatabases databases;
    const auto database = ManyTables{250}.open(databases);
    const PluginOutput tables = finishedResult(samples.manager().runDatabaseAction(
        QStringLiteral("com.example.offerings"), QStringLiteral("count-tables"), database));
    EXPECT_EQ(tables.text, QStringLiteral("The database has 250 tables."));
    const PluginOutput summary = finishedResult(samples.manager().runDatabaseAction(
        QStringLiteral("com.example.schema-summary"), QStringLiteral("summary"), database));
    EXPECT_EQ(summary.text, QStringLiteral("table: 200\n(counted among the first 200 objects by name)"));
}
