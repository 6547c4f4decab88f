#include "Orvik/Window/LiveDatabaseNotice.h"

#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "OrvikCore/Plugins/Support/AppFiles.h"
#include "Orvik/Info/DatabaseInfoModel.h"
#include "Orvik/Plugins/Apps/AppUpgradePlugins.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Plugins/Workspaces/WorkspacePlugins.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Transfer/GuidedChangeModel.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QPromise>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using namespace orvik;

namespace {

const QString changedText = QStringLiteral("Database files changed. Refresh to see current data.");
const QString replacedText = QStringLiteral("Database file moved, removed or replaced. Reopen to continue.");

QString screenshotPath(const QString& name) {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

// Something the window does to its own file, whether it must be unlocked for it, and the test of
// its end.
struct OwnWork {
    std::function<void(Workspace&)> start;
    bool writes = true;
    std::function<bool(Workspace&)> done = [](Workspace& w) {
        return !w.writing() && !w.busy() && !w.query().busy();
    };
    // What the work reports as its failure once done.
    std::function<std::optional<QString>(Workspace&)> failure = [](Workspace&) { return std::nullopt; };
    // Whether the window shows what the work wrote, once the command palette is gone.
    std::function<bool(Workspace&)> shows = [](Workspace&) { return true; };
    // Makes the file in place of the usual one holding "items", and the table the window shows.
    std::function<void(const QString& path)> create = {};
    QString table = QStringLiteral("items");
    // The plugins of the window's command palette, for work done by plugins.
    std::function<std::shared_ptr<PluginManager>()> plugins = {};
};

// The manager of a plugin fixture, as the window's command palette holds it: the fixture lives
// until the window has let go of its manager. Its edit history is read once here, which makes the
// history's file: a plugin write records itself within the write's own deadline, which then
// covers one entry rather than the file's making too (three commits, each flushed to the disk).
template <class Plugins>
std::shared_ptr<PluginManager> managerOf(std::shared_ptr<Plugins> plugins) {
    PluginManager* manager = plugins->manager.get();
    manager->mutationHistory(std::nullopt);
    return std::shared_ptr<PluginManager>(std::move(plugins), manager);
}

// Opens the command palette and waits for its lists.
PluginPaletteModel& openPalette(Workspace& w) {
    w.showPluginCommands();
    PluginPaletteModel& palette = w.pluginPalette();
    [&] { QTRY_VERIFY(!palette.busy()); }();
    return palette;
}

// Runs the write job `id` of `plugin` on the window's file through `job` and commits its plan.
void commitJob(Workspace& w, PluginJobModel& job, const QString& plugin, const QString& id) {
    std::optional<InstalledJob> found;
    for (const InstalledJob& listed : finishedResult(w.pluginPalette().manager()->jobs()))
        if (listed.pluginID == plugin && listed.job.id == id)
            found = listed;
    QVERIFY(found);
    job.open(*found, w.session()->pluginDatabase(), std::nullopt);
    job.run();
    QTRY_VERIFY(!job.busy());
    QVERIFY2(job.state() == PluginJobState::review, qPrintable(job.error().value_or(QString())));
    job.commit();
}

bool ended(const PluginJobModel& job) {
    return job.state() == PluginJobState::succeeded || job.state() == PluginJobState::failed ||
           job.state() == PluginJobState::cancelled;
}

// Whether the window lists an object named `name`.
bool lists(const Workspace& w, const char* name) {
    return std::any_of(w.objects().cbegin(), w.objects().cend(),
                       [&](const DatabaseObject& object) { return object.name == QLatin1String(name); });
}

// The text of column `column` in the grid's cached row `row`.
QString cell(const Workspace& w, int row, int column) {
    const std::optional<DatabaseRow> cached = w.cachedRow(row);
    return cached && cached->values.size() > column ? cached->values.at(column).display() : QString();
}

// The Notes App's file at `version`, with one note; without its ownership tables when not `owned`.
void notesFile(const QString& path, int version, bool owned) {
    PluginApp app = test::notesApp();
    app.migrations = app.migrations.mid(0, version);
    test::createAppFile(app, test::notesPlugin, path);
    test::runSQL(path, "INSERT INTO notes(body) VALUES ('kept')");
    if (!owned)
        test::runSQL(path, "DROP TABLE _orvik_app; DROP TABLE _orvik_migrations;");
}

// The App "ledger" of the desk plugin: "source" and "summary", which a write job replaces with
// rows made from "source".
PluginApp ledgerApp() {
    return PluginApp::fromJson(QByteArrayView(R"({"id":"ledger","title":"Ledger","description":"Totals.",
        "migrations":[{"version":1,"tables":[
          {"name":"source","columns":[{"name":"id","type":"INTEGER","primaryKey":true},
                                      {"name":"name","type":"TEXT"},{"name":"qty","type":"INTEGER"}]},
          {"name":"summary","columns":[{"name":"name","type":"TEXT"},{"name":"total","type":"INTEGER"}]}]}]})"));
}

// Plugins' writes, through the window's command palette and its automation sheet, by name.
QList<std::pair<const char*, OwnWork>> pluginWork() {
    const auto desk = [] { return managerOf(std::make_shared<test::WorkspacePlugins>()); };
    const auto deskFile = [](const QString& path) {
        test::runSQL(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, x TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b');");
    };
    const auto jobEnded = [](PluginJobModel& (*job)(Workspace&)) {
        return std::make_pair([job](Workspace& w) { return ended(job(w)); },
                              [job](Workspace& w) { return job(w).error(); });
    };
    const auto paletteJob = [](Workspace& w) -> PluginJobModel& { return w.pluginJob(); };
    OwnWork pluginJob{[](Workspace& w) {
        openPalette(w);
        w.pluginJob().setShown(true);
        commitJob(w, w.pluginJob(), test::desk, test::fill);
    }};
    std::tie(pluginJob.done, pluginJob.failure) = jobEnded(paletteJob);
    pluginJob.shows = [](Workspace& w) { return cell(w, 0, 1) == u"filled"; };
    pluginJob.create = deskFile;
    pluginJob.table = QStringLiteral("t");
    pluginJob.plugins = desk;

    // An editing command whose run writes row 1 in one transaction, then answers.
    const PluginCommand mark{QStringLiteral("write"), QStringLiteral("mark"), QStringLiteral("Mark")};
    const auto runner = std::make_shared<std::shared_ptr<test::FakePluginRunner>>();
    OwnWork command = pluginJob;
    command.plugins = [mark, runner] {
        auto plugins = std::make_shared<test::WorkspacePlugins>();
        plugins->script->registrations[test::desk].commands = QList<PluginCommand>{mark};
        plugins->runner->script = [base = plugins->runner->script](const PluginRequest& request) {
            return request.command ? std::nullopt : base(request);
        };
        plugins->discover();
        *runner = plugins->runner;
        return managerOf(std::move(plugins));
    };
    command.start = [mark, runner](Workspace& w) {
        PluginPaletteModel& palette = openPalette(w);
        const QList<InstalledPlugin>& plugins = palette.catalog().plugins();
        const auto desk = std::find_if(plugins.cbegin(), plugins.cend(),
                                       [](const InstalledPlugin& plugin) { return plugin.id == test::desk; });
        QVERIFY(desk != plugins.cend());
        const std::size_t runs = (*runner)->runCount();
        palette.run(*desk, mark, true);
        const std::shared_ptr<test::FakePluginRunner::Run> run = (*runner)->waitForRun(runs);
        PluginDatabaseCall write;
        write.method = QStringLiteral("transaction");
        write.statements = QList<PluginMutation>{
            PluginMutation{QStringLiteral("UPDATE t SET x = 'filled' WHERE id = 1"), {}, 1}};
        // Answered on the thread that ends the write: the window's thread stays free for it.
        run->call(write).then(QtFuture::Launch::Sync, [run](QFuture<PluginQueryResult> written) {
            try {
                rethrowFailure(written);
                PluginReply reply;
                reply.output = PluginOutput{QStringLiteral("Marked"), QStringLiteral("1 row"), std::nullopt,
                                            std::nullopt};
                run->reply(reply);
            } catch (...) {
                run->fail(failureSentence(std::current_exception()));
            }
        });
    };
    command.done = [](Workspace& w) {
        const PluginPaletteModel& palette = w.pluginPalette();
        return !palette.busy() && (palette.runOutput().output() || palette.error());
    };
    command.failure = [](Workspace& w) { return w.pluginPalette().error(); };

    const auto automationJob = [](Workspace& w) -> PluginJobModel& { return w.automation().jobModel(); };
    OwnWork automationStep = pluginJob;
    // The automation sheet stays up: the window reads the file again at once.
    automationStep.start = [](Workspace& w) {
        w.showAutomation();
        QVERIFY(w.automation().shown());
        commitJob(w, w.automation().jobModel(), test::desk, test::fill);
    };
    std::tie(automationStep.done, automationStep.failure) = jobEnded(automationJob);

    const auto formReview = [](Workspace& w) -> PluginJobModel& {
        return w.pluginWorkspaces().recordModel().review();
    };
    OwnWork recordForm = pluginJob;
    recordForm.start = [](Workspace& w) {
        PluginPaletteModel& palette = openPalette(w);
        palette.openWorkspaces();
        PluginWorkspaceModel& workspaces = w.pluginWorkspaces();
        QTRY_VERIFY(!workspaces.busy() && !workspaces.matches().isEmpty());
        workspaces.enter(test::deskID);
        workspaces.openRecordForm(QStringLiteral("row"));
        PluginRecordFormModel& form = workspaces.recordModel();
        QTRY_VERIFY(form.records() && !form.busy());
        form.select(-1);
        form.editValues({{QStringLiteral("x"), PluginInspectorValue::text(QStringLiteral("formed"))}});
        form.prepare(QStringLiteral("insert"));
        QTRY_VERIFY(form.reviewShown());
        form.review().commit(form.review().plan()->id);
    };
    std::tie(recordForm.done, recordForm.failure) = jobEnded(formReview);
    recordForm.shows = [](Workspace& w) { return w.rowCount() == 3 && cell(w, 2, 1) == u"formed"; };

    OwnWork materialization = pluginJob;
    materialization.create = [](const QString& path) {
        test::createAppFile(ledgerApp(), test::desk, path);
        test::runSQL(path, "INSERT INTO source(id, name, qty) VALUES (1, 'n1', 10), (2, 'n2', 20), (3, 'n3', 30);"
                           "INSERT INTO summary VALUES ('old', 1);");
    };
    materialization.table = QStringLiteral("summary");
    materialization.plugins = [] {
        auto plugins = std::make_shared<test::WorkspacePlugins>();
        // The write job replaces "summary" with rows made from "source".
        plugins->runner->script = [base = plugins->runner->script](const PluginRequest& request) {
            if (request.job != test::fill)
                return base(request);
            PluginReply reply;
            reply.jobResult = PluginJobResult{QStringLiteral("Totals"), QStringLiteral("3 rows"), {}};
            reply.jobMaterialization = PluginMaterialization{
                QStringLiteral("ledger"), QStringLiteral("summary"), {QStringLiteral("name"), QStringLiteral("total")},
                QStringLiteral("SELECT name, qty AS total FROM source"), {}};
            return std::optional<PluginReply>(reply);
        };
        plugins->script->registrations[test::desk].apps = QList<PluginApp>{ledgerApp()};
        plugins->discover();
        return managerOf(std::move(plugins));
    };
    materialization.shows = [](Workspace& w) { return w.rowCount() == 3 && cell(w, 0, 0) == u"n1"; };

    const auto appUpgrade = [](std::optional<std::int64_t> adopting) {
        OwnWork work{[adopting](Workspace& w) {
            PluginPaletteModel& palette = openPalette(w);
            palette.openAppUpgrade();
            PluginAppUpgradeModel& upgrade = w.appUpgrade();
            QTRY_VERIFY(!upgrade.busy());
            QVERIFY2(upgrade.apps().size() == 1, qPrintable(upgrade.error().value_or(QString())));
            upgrade.review(upgrade.apps().first(), adopting);
            QTRY_VERIFY(!upgrade.busy());
            QVERIFY2(upgrade.plan(), qPrintable(upgrade.error().value_or(QString())));
            upgrade.upgrade();
        }};
        work.done = [](Workspace& w) {
            const PluginAppUpgradeModel& upgrade = w.appUpgrade();
            return !upgrade.busy() && (upgrade.result() || upgrade.error());
        };
        work.failure = [](Workspace& w) { return w.appUpgrade().error(); };
        work.table = QStringLiteral("notes");
        work.plugins = [] { return managerOf(std::make_shared<test::AppUpgrades>()); };
        return work;
    };
    OwnWork upgrade = appUpgrade(std::nullopt);
    upgrade.create = [](const QString& path) { notesFile(path, 1, true); };
    upgrade.shows = [](Workspace& w) {
        return lists(w, "tags") && w.schema() && w.schema()->columns.size() == 3;
    };
    OwnWork adoption = appUpgrade(2);
    adoption.create = [](const QString& path) { notesFile(path, 2, false); };
    adoption.shows = [](Workspace& w) { return lists(w, "_orvik_app") && lists(w, "_orvik_migrations"); };

    return {{"plugin job", pluginJob},         {"editing command", command},  {"automation step", automationStep},
            {"record form insert", recordForm}, {"materialization", materialization}, {"App upgrade", upgrade},
            {"App adoption", adoption}};
}

} // namespace

Q_DECLARE_METATYPE(OwnWork)

class LiveDatabaseNoticeTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    int databases_ = 0;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<WorkspaceView> view_;
    std::unique_ptr<Workspace> other_; // another window or tab on the same file

    QString makeDatabase(const char* script) {
        const QString path = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        [&] { QVERIFY(test::runScript(path, script)); }();
        return path;
    }

    // A window over `path` with its table `table` loaded, its opening ended (what its own reading
    // did to the file taken for its own) and the first sample of the file taken; its command
    // palette runs `plugins` when given.
    LiveDatabaseNotice& openNotice(const QString& path, const QString& table = QStringLiteral("items"),
                                   std::shared_ptr<PluginManager> plugins = {}) {
        workspace_ = std::make_unique<Workspace>(test::windowServices(std::move(plugins)));
        // Samples come ten times a second, so waiting past two of them costs little.
        workspace_->liveDatabase().setInterval(std::chrono::milliseconds(100));
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->resize(1000, 560);
        view_->show();
        workspace_->open(path);
        [&] { QTRY_VERIFY(!workspace_->objects().isEmpty()); }();
        workspace_->select(table);
        [&] {
            QTRY_VERIFY(workspace_->schema() && !workspace_->busy());
            QTRY_VERIFY(workspace_->opened().isFinished());
            QTRY_VERIFY(workspace_->liveDatabase().observation().has_value());
        }();
        return *view_->liveDatabaseNotice();
    }

    // Waits until the window has sampled its file `count` more times.
    void waitForSamples(int count = 2) {
        QSignalSpy samples(&workspace_->liveDatabase(), &LiveDatabaseModel::sampled);
        QTRY_VERIFY(samples.size() >= count);
    }

    // Sets `raised` whenever the file reads as changed, even for a moment: after a sample, or
    // after an acknowledgement. Ends with the returned object.
    std::unique_ptr<QObject> watchForChange(bool& raised) {
        auto watch = std::make_unique<QObject>();
        const auto look = [this, &raised] { raised = raised || workspace_->liveDatabase().changed(); };
        connect(&workspace_->liveDatabase(), &LiveDatabaseModel::observationChanged, watch.get(), look);
        connect(&workspace_->liveDatabase(), &LiveDatabaseModel::acknowledgedChanged, watch.get(), look);
        return watch;
    }

    // Has every acknowledgement of a write of the window's own wait for two more samples of the
    // file: the second begins after the write has ended and before the acknowledgement samples it,
    // so it reads what the write changed while the write is still the window's own.
    void sampleBeforeEachAcknowledgement() {
        LiveDatabaseModel& live = workspace_->liveDatabase();
        workspace_->database().setBeforeAcknowledgementForTesting([&live] {
            auto sampled = std::make_shared<QPromise<void>>();
            sampled->start();
            auto* watch = new QObject(&live);
            connect(&live, &LiveDatabaseModel::sampled, watch, [sampled, watch, samples = 0]() mutable {
                if (++samples != 2)
                    return;
                sampled->finish();
                watch->deleteLater();
            });
            return sampled->future();
        });
    }

    // Waits past two samples of the file and checks that the window shows no change of it.
    void expectNoChangeNotice(LiveDatabaseNotice& notice) {
        bool raised = false;
        std::unique_ptr<QObject> watch = watchForChange(raised);
        waitForSamples();
        watch.reset();
        QVERIFY(!workspace_->liveDatabase().changed());
        QVERIFY(!raised);
        QVERIFY(notice.message().isEmpty());
    }

    // Does `work` in the window and waits for its end, which reports no failure.
    void doWork(const OwnWork& work) {
        work.start(*workspace_);
        QVERIFY(!QTest::currentTestFailed());
        QTRY_VERIFY(work.done(*workspace_));
        const std::optional<QString> failure = work.failure(*workspace_);
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QVERIFY2(!workspace_->error(), qPrintable(workspace_->error().value_or(QString())));
    }

    // The window's own writes, by name (on a file holding "items").
    QList<std::pair<const char*, OwnWork>> windowWrites() {
        const OwnWork edit{[](Workspace& w) {
            const DatabaseRow row = w.rows().cache().rows().value(0);
            w.apply({CellChange{row, QStringLiteral("name"), SQLiteValue::text("edited"), std::nullopt}}, std::nullopt,
                    true);
        }};
        const OwnWork insert{[](Workspace& w) {
            w.insert(Workspace::Draft{{QStringLiteral("name"), SQLiteValue::text("new")}});
        }};
        const OwnWork remove{[](Workspace& w) {
            w.confirmDelete = [](int) { return true; };
            w.remove({w.rows().cache().rows().value(0)});
        }};
        const OwnWork schema{[](Workspace& w) {
            NewColumn id;
            id.name = QStringLiteral("id");
            id.type = QStringLiteral("INTEGER");
            id.primaryKey = true;
            w.modifySchema(SchemaChange::createTable(QStringLiteral("fresh"), {id}));
        }};
        // Transfers and reviewed changes.
        OwnWork csvImport{[this](Workspace& w) {
            const QString csv = dir_.filePath(QStringLiteral("%1.csv").arg(++databases_));
            test::writeFile(csv, "sku,count\nA-1,3\nB-2,5\n");
            w.transfer().importCSV(csv, QStringLiteral("imported"), true, CSVOptions());
        }};
        csvImport.done = [](Workspace& w) { return !w.transfer().busy() && !w.writing(); };
        csvImport.shows = [](Workspace& w) { return lists(w, "imported"); };
        OwnWork reconcile{[this](Workspace& w) {
            const QString csv = dir_.filePath(QStringLiteral("%1.csv").arg(++databases_));
            test::writeFile(csv, "id,name\n1,renamed\n3,third\n");
            // As the toolbar opens the sheet.
            GuidedChangeModel& changes = w.guidedChanges();
            changes.workspace = w.guidedChangeWindow();
            changes.updateAccess();
            changes.prepareCSV(csv, {QStringLiteral("id"), QStringLiteral("name")}, CSVOptions(),
                               {CSVColumnMapping{QStringLiteral("id"), CSVConversion::integer},
                                CSVColumnMapping{QStringLiteral("name"), CSVConversion::text}},
                               CSVReconcileMode::both, std::nullopt);
            QTRY_VERIFY(!changes.busy());
            QVERIFY2(changes.review(), qPrintable(changes.error().value_or(QString())));
            changes.commit();
        }};
        reconcile.done = [](Workspace& w) { return !w.guidedChanges().busy() && !w.writing(); };
        reconcile.failure = [](Workspace& w) { return w.guidedChanges().error(); };
        reconcile.shows = [](Workspace& w) {
            return w.rowCount() == 3 && cell(w, 0, 1) == u"renamed" && cell(w, 2, 1) == u"third";
        };
        return {{"edit", edit}, {"insert", insert}, {"delete", remove}, {"schema change", schema},
                {"query", query("INSERT INTO items(name) VALUES ('typed')", true)}, {"CSV import", csvImport},
                {"reconcile", reconcile}};
    }

    static OwnWork query(const char* sql, bool writes) {
        return OwnWork{[sql](Workspace& w) {
                           w.query().setSql(QString::fromUtf8(sql));
                           w.query().run();
                       },
                       writes};
    }

    // Makes the file `work` writes to, in the journal mode `journal`.
    QString makeFile(const OwnWork& work, const QByteArray& journal) {
        if (!work.create)
            return makeDatabase(QByteArray("PRAGMA journal_mode=" + journal +
                                           "; CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                                           "INSERT INTO items(name) VALUES ('first'), ('second');")
                                    .constData());
        const QString path = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        work.create(path);
        [&] { QVERIFY(test::runScript(path, QByteArray("PRAGMA journal_mode=" + journal).constData())); }();
        return path;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void cleanup() {
        view_.reset();
        for (std::unique_ptr<Workspace>* window : {&workspace_, &other_}) {
            if (*window) {
                (*window)->close();
                QTRY_VERIFY((*window)->closed().isFinished());
            }
            window->reset();
        }
    }

    void changedFileShowsRefreshAndRefreshingHidesTheNotice() {
        const QString path = makeDatabase("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                                          "INSERT INTO items(name) VALUES ('first');");
        LiveDatabaseNotice& notice = openNotice(path);
        // Rollback journal, nothing changed: no notice at all.
        QVERIFY(!notice.isVisible());
        QVERIFY(!notice.hasContent());

        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('second');"));
        QTRY_COMPARE(notice.message(), changedText);
        QVERIFY(notice.isVisible());
        QVERIFY(!notice.walButton()->isVisible());
        QVERIFY(notice.actionButton()->isVisible());
        QCOMPARE(notice.actionButton()->text(), QStringLiteral("Refresh"));
        QVERIFY(notice.actionButton()->isEnabled());
        QVERIFY(view_->grab().save(screenshotPath(QStringLiteral("live-database-notice-changed.png"))));

        QTest::mouseClick(notice.actionButton(), Qt::LeftButton);
        QTRY_VERIFY(!notice.isVisible());
        QTRY_COMPARE(workspace_->rowCount(), 2);
        QVERIFY(notice.message().isEmpty());
    }

    // Neither reading nor writing through the window is a change of the file, whatever
    // connections the window opens and closes for it, and however the samples of the file fall:
    // each write is sampled before it is acknowledged.
    void ownWorkRaisesNoNotice_data() {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<OwnWork>("work");
        const OwnWork opening{[](Workspace&) {}, false};
        const OwnWork information{[](Workspace& w) { w.databaseInfo().setShown(true); }, false, [](Workspace& w) {
                                      return w.databaseInfo().info().has_value() || w.databaseInfo().error();
                                  }};
        const OwnWork refresh{[](Workspace& w) { w.refresh(); }, false};
        const QList<std::pair<const char*, OwnWork>> reads{{"opening", opening},
                                                           {"database information", information},
                                                           {"read query", query("SELECT * FROM items", false)},
                                                           {"refresh", refresh}};
        for (const char* journal : {"DELETE", "WAL"})
            for (const auto& [name, work] : windowWrites() + reads + pluginWork())
                QTest::addRow("%s, %s", name, journal) << QByteArray(journal) << work;
    }

    void ownWorkRaisesNoNotice() {
        QFETCH(QByteArray, journal);
        QFETCH(OwnWork, work);
        const QString path = makeFile(work, journal);
        LiveDatabaseNotice& notice = openNotice(path, work.table, work.plugins ? work.plugins() : nullptr);
        if (work.writes) {
            workspace_->toggleLock();
            QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());
            // Opening and unlocking are the window's own work too.
            expectNoChangeNotice(notice);
        }

        // Nor does the file read as changed while the work runs, however its samples fall.
        sampleBeforeEachAcknowledgement();
        bool raised = false;
        std::unique_ptr<QObject> watch = watchForChange(raised);
        doWork(work);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!workspace_->databaseInfo().error());
        const bool palette = workspace_->pluginPaletteShown();
        expectNoChangeNotice(notice);
        watch.reset();
        QVERIFY(!raised);
        // The window shows what was written: at once, or once the command palette is done, whose
        // panels show the outcome until then.
        QCOMPARE(workspace_->pluginPaletteShown(), palette);
        workspace_->setPluginPaletteShown(false);
        QTRY_VERIFY(work.shows(*workspace_) && !workspace_->busy());
        QVERIFY(notice.message().isEmpty());
        if (!work.writes) {
            const QString tag = QString::fromLatin1(QTest::currentDataTag()).toLower();
            test::saveScreenshots(view_.get(), QStringLiteral("live-database-after-") +
                                                   QString(tag).replace(QRegularExpression(QStringLiteral("[^a-z]+")),
                                                                        QStringLiteral("-")));
        }
        workspace_->databaseInfo().setShown(false);

        // A write by another program still shows.
        const QByteArray elsewhere = "INSERT INTO \"" + work.table.toUtf8() + "\" DEFAULT VALUES;";
        QVERIFY(test::runScript(path, elsewhere.constData()));
        QTRY_COMPARE(notice.message(), changedText);
    }

    // A plugin's write, whatever flow of the window made it, first ends the window's own query
    // result still being read: on a rollback-journal file its read lock would keep the commit out.
    void pluginWriteEndsThePendingQuery_data() {
        QTest::addColumn<OwnWork>("work");
        for (const auto& [name, work] : pluginWork())
            QTest::newRow(name) << work;
    }

    void pluginWriteEndsThePendingQuery() {
        QFETCH(OwnWork, work);
        const QString path = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        work.create(path);
        QCOMPARE(test::valueOf(path, "PRAGMA journal_mode"), QStringLiteral("delete"));
        openNotice(path, work.table, work.plugins());
        workspace_->toggleLock();
        QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());

        // The first page is spooled; the statement stays open on the file for the rest. A run on
        // an unlocked window reads the window's table again (its schema goes, then comes back).
        QueryModel& query = workspace_->query();
        QSignalSpy schemas(workspace_.get(), &Workspace::schemaChanged);
        query.setSql(QStringLiteral("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1200)"
                                    " SELECT n FROM c, sqlite_schema"));
        query.run();
        QTRY_VERIFY(!query.busy() && schemas.size() >= 2 && workspace_->schema() && !workspace_->busy());
        QCOMPARE(query.count(), QueryExecutor::pageRowLimit);
        QVERIFY(!query.finished());

        doWork(work);
        if (QTest::currentTestFailed())
            return;
        // The result keeps the rows it spooled and says that it ends early.
        QVERIFY(query.truncated() && query.finished());
        QCOMPARE(query.count(), QueryExecutor::pageRowLimit);
        workspace_->setPluginPaletteShown(false);
        QTRY_VERIFY(work.shows(*workspace_) && !workspace_->busy());
    }

    // A write from one window first ends every Query-mode result on the same file still being
    // read in the program's other windows and tabs, however they named the file: on a
    // rollback-journal file their read locks would keep the commit out. Each result keeps the rows
    // it spooled and says that it ends early, as the writing window's own does.
    void writeEndsThePendingQueriesOfOtherWindows_data() {
        QTest::addColumn<OwnWork>("work");
        QTest::addColumn<bool>("throughLink"); // the other window opened the file through a link
        const QList<std::pair<const char*, OwnWork>> writes = windowWrites() + pluginWork();
        for (const auto& [name, work] : writes)
            QTest::addRow("%s, another tab", name) << work << false;
        const QSet<QByteArray> linked{"edit", "query", "reconcile", "plugin job"};
        for (const auto& [name, work] : writes)
            if (linked.contains(name))
                QTest::addRow("%s, another window through a link", name) << work << true;
    }

    void writeEndsThePendingQueriesOfOtherWindows() {
        QFETCH(OwnWork, work);
        QFETCH(bool, throughLink);
        const QString path = makeFile(work, "DELETE");
        const QString otherPath = throughLink ? dir_.filePath(QStringLiteral("link-%1.sqlite").arg(databases_)) : path;
        if (throughLink)
            QVERIFY(QFile::link(path, otherPath));

        // The other window, locked, shows the first page of a result whose statement stays open.
        other_ = std::make_unique<Workspace>(test::windowServices());
        other_->open(otherPath);
        QTRY_VERIFY(!other_->objects().isEmpty() && !other_->busy());
        QueryModel& pending = other_->query();
        pending.setSql(QStringLiteral("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1200)"
                                      " SELECT n FROM c, sqlite_schema"));
        pending.run();
        QTRY_VERIFY(!pending.busy());
        QCOMPARE(pending.count(), QueryExecutor::pageRowLimit);
        QVERIFY(!pending.finished());

        openNotice(path, work.table, work.plugins ? work.plugins() : nullptr);
        workspace_->toggleLock();
        QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());
        doWork(work);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(pending.truncated() && pending.finished());
        QCOMPARE(pending.count(), QueryExecutor::pageRowLimit);
        QCOMPARE(pending.row(0).value_or(QList<SQLiteValue>()).value(0), SQLiteValue::integer(1));
        QVERIFY2(!other_->error(), qPrintable(other_->error().value_or(QString())));
        workspace_->setPluginPaletteShown(false);
        QTRY_VERIFY(work.shows(*workspace_) && !workspace_->busy());
        QCOMPARE(test::valueOf(path, "PRAGMA integrity_check"), QStringLiteral("ok"));
    }

    void leftOverWalCompanionsRaiseNoNotice() {
        // A program wrote to a WAL file and ended without closing it: its "-wal" still holds the
        // rows and its "-shm" describes a connection that is gone.
        const QString source = makeDatabase("PRAGMA journal_mode=WAL;");
        const QString path = dir_.filePath(QStringLiteral("left-over.sqlite"));
        {
            SQLiteConnection::Options options;
            options.readOnly = false;
            auto writer = SQLiteConnection::open(source, options);
            writer->execute(QByteArrayLiteral("PRAGMA wal_autocheckpoint = 0"));
            writer->execute(QByteArrayLiteral("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT)"));
            writer->execute(QByteArrayLiteral("INSERT INTO items(name) VALUES ('first'), ('second')"));
            for (const char* suffix : {"", "-wal", "-shm"})
                QVERIFY(QFile::copy(source + QLatin1String(suffix), path + QLatin1String(suffix)));
        }
        QVERIFY(QFileInfo(path + QStringLiteral("-wal")).size() > 0);
        QVERIFY(QFileInfo::exists(path + QStringLiteral("-shm")));

        LiveDatabaseNotice& notice = openNotice(path);
        QTRY_COMPARE(workspace_->rowCount(), 2);
        expectNoChangeNotice(notice);

        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('elsewhere');"));
        QTRY_COMPARE(notice.message(), changedText);
    }

    void refreshIsDisabledWhileADraftExists() {
        const QString path = makeDatabase("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);");
        LiveDatabaseNotice& notice = openNotice(path);
        workspace_->toggleLock();
        QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());
        workspace_->startDraft();
        QVERIFY(workspace_->draft().has_value());

        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('elsewhere');"));
        QTRY_COMPARE(notice.message(), changedText);
        QVERIFY(!notice.actionButton()->isEnabled());
        workspace_->cancelDraft();
        QVERIFY(notice.actionButton()->isEnabled());
    }

    void walFileShowsTheButtonAndItsDetails() {
        const QString path = makeDatabase("PRAGMA journal_mode=WAL; CREATE TABLE items(id INTEGER PRIMARY KEY, "
                                          "name TEXT); INSERT INTO items(name) VALUES ('first');");
        LiveDatabaseNotice& notice = openNotice(path);
        QTRY_VERIFY(notice.walButton()->isVisible());
        // The window's own first read makes the "-wal" and "-shm" files: no change of the file.
        expectNoChangeNotice(notice);
        QVERIFY(notice.isVisible());
        QVERIFY(notice.message().isEmpty());
        QVERIFY(!notice.actionButton()->isVisible());
        QCOMPARE(notice.walButton()->toolTip(), QStringLiteral("Live database information"));

        QTest::mouseClick(notice.walButton(), Qt::LeftButton);
        QVERIFY(notice.detailsShown());
        QVERIFY(notice.detailsPopover()->isVisible());
        QStringList lines = notice.detailsLines();
        QCOMPARE(lines.value(0), QStringLiteral("Live database files"));
        QVERIFY2(lines.value(1).startsWith(QStringLiteral("WAL: ")), qPrintable(lines.value(1)));
        QCOMPARE(lines.value(2), QStringLiteral("Shared-memory file present"));
        QVERIFY(lines.last().startsWith(QStringLiteral("WAL files do not prove another app is writing.")));
        QVERIFY(notice.createSnapshotButton()->isEnabled());

        // Another program commits: the banner and the time of the change appear.
        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('second');"));
        QTRY_COMPARE(notice.message(), changedText);
        QTRY_VERIFY(notice.detailsLines().value(3).startsWith(QStringLiteral("Files last changed ")));
        QVERIFY(notice.detailsPopover()->grab().save(screenshotPath(QStringLiteral("live-database-details.png"))));

        // "Create Snapshot…" closes the popover and opens the snapshots panel.
        QTest::mouseClick(notice.createSnapshotButton(), Qt::LeftButton);
        QVERIFY(!notice.detailsShown());
        QVERIFY(!notice.detailsPopover()->isVisible());
        QVERIFY(workspace_->snapshots().shown());
        workspace_->snapshots().setShown(false);

        // Refreshing leaves only the "WAL" button.
        workspace_->refresh();
        QTRY_VERIFY(notice.message().isEmpty());
        QVERIFY(notice.isVisible());
        QVERIFY(notice.walButton()->isVisible());
    }

    void replacedFileAsksForAReopen() {
        const QString path = makeDatabase("PRAGMA journal_mode=WAL; CREATE TABLE items(id INTEGER PRIMARY KEY, "
                                          "name TEXT); INSERT INTO items(name) VALUES ('first');");
        LiveDatabaseNotice& notice = openNotice(path);
        const QString replacement = dir_.filePath(QStringLiteral("replacement.sqlite"));
        QVERIFY(test::runScript(replacement, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"));
        QCOMPARE(std::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(path).constData()), 0);

        QTRY_COMPARE(notice.message(), replacedText);
        QCOMPARE(notice.actionButton()->text(), QStringLiteral("Reopen Read Only"));
        QVERIFY(notice.actionButton()->isEnabled());
        // The window's connections keep the "-wal" file of the file it opened.
        QVERIFY(notice.walButton()->isVisible());
        notice.setDetailsShown(true);
        QVERIFY(!notice.createSnapshotButton()->isEnabled());
        notice.setDetailsShown(false);
        QVERIFY(view_->grab().save(screenshotPath(QStringLiteral("live-database-notice-replaced.png"))));

        QTest::mouseClick(notice.actionButton(), Qt::LeftButton);
        QTRY_VERIFY(!workspace_->liveDatabase().requiresReopen());
        QTRY_VERIFY(notice.message().isEmpty());
    }
};

ORVIK_QTEST_MAIN(LiveDatabaseNoticeTest)
#include "tst_livedatabasenotice.moc"
