/*
 * Tests how the plugin manager lists, creates, upgrades and adopts App databases, with plugin
 * replies and App rules scripted by the fixtures. A plugin's reply is found by its source text,
 * the manager turns it into offers, and creations and upgrades go on to an App service or a
 * database that shares the scripted rules with the test. While such a call runs, the manager holds
 * a lease for it; a revision change revokes the lease, and the race tests place that change before
 * or after the last check. Packages must be added before start discovers and enables them, and
 * hooks are set after that.
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Support/ScriptedAppMigrations.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString notesPlugin = QStringLiteral("com.example.notes");
const QString depPlugin = QStringLiteral("com.example.dep");
const QString closed = QStringLiteral("The database session is closed or replaced.");
const QString changed = QStringLiteral("App definition or approval changed. Review again.");
const QString chooseTemplate = QStringLiteral("Choose an enabled template and approve creation.");
const QString approveApp = QStringLiteral("Approve creation using an enabled app plugin.");
const QString unlock = QStringLiteral("Unlock Orvik to make changes.");
// What failureOf gives for a future that succeeded, so success and failure can be compared in the
// same way.
const QString noFailure = QStringLiteral("(no failure)");

// The table a Notes migration creates: "notes" first, then one more per version.
QByteArray tableJson(int version) {
    // Version 1 gives notes and version 3 gives extra3, so each migration adds a table of its own
    // and the tables in a file show how far it was migrated.
    const QByteArray name = version == 1 ? QByteArray("notes") : "extra" + QByteArray::number(version);
    return R"({"name":")" + name + R"(","columns":[{"name":"id","type":"INTEGER","primaryKey":true},{"name":"body","type":"TEXT"}]})";
}

// The "Notes" App (`id`) declared up to `versions` migrations.
PluginApp notesApp(int versions, const QString& id = QStringLiteral("notes")) {
    // Versions run from 1 without gaps, and each entry after the first brings its own comma.
    // notesApp(2), for instance, has one migration for notes and one for extra2.
    QByteArray migrations;
    for (int version = 1; version <= versions; ++version)
        migrations += QByteArray(version > 1 ? "," : "") + R"({"version":)" + QByteArray::number(version) + R"(,"tables":[)" +
                      tableJson(version) + "]}";
    PluginApp app = PluginApp::fromJson(QByteArrayView(R"({"id":"notes","title":"Notes","description":"","migrations":[)" +
                                                       migrations + "]}"));
    // The parsed text always says notes; a different id is put in afterwards, leaving the title
    // and the migrations the same.
    app.id = id;
    return app;
}

// A template of the Notes App: the "owner" field makes one configured note, two sample notes follow.
PluginTemplate starter() {
    // No owning plugin is named, so the App is looked up in the plugin that offers the template.
    // Without entered values the configured row takes the initial value me, which gives the bodies
    // me, sample 1 and sample 2 in that order.
    return PluginTemplate::fromJson(QByteArrayView(R"({"id":"starter","title":"Starter notes","description":"","app":"notes",
        "fields":[{"id":"owner","type":"text","label":"Owner","initialValue":"me"}],
        "configurationData":[{"table":"notes","columns":["body"],"fields":["owner"]}],
        "sampleData":[{"table":"notes","columns":["body"],"rows":[[{"type":"text","value":"sample 1"}],[{"type":"text","value":"sample 2"}]]}]})"));
}

// An empty list leaves the reply's field as it was instead of setting it to an empty list, so
// offering({}) stands for a plugin that registers commands and no Apps or templates.
PluginReply offering(QList<PluginApp> apps, QList<PluginTemplate> templates = {}) {
    PluginReply reply = commandsReply();
    if (!apps.isEmpty())
        reply.apps = std::move(apps);
    if (!templates.isEmpty())
        reply.templates = std::move(templates);
    return reply;
}

// Plugins registered through the fake runner, the App service over scripted App rules, and a
// folder for new databases.
struct Apps : ManagerRoots {
    // The service and the test share this object: tests hook into it with beforeCommit and read
    // from applyCalls whether any migration was attempted.
    std::shared_ptr<ScriptedAppMigrations> rules = std::make_shared<ScriptedAppMigrations>();
    std::shared_ptr<PluginWritePolicy> policy = std::make_shared<PluginWritePolicy>();
    QTemporaryDir out;
    std::map<QString, PluginReply> replies;

    Apps() {
        policy->update(true);
        // A request carries the plugin's source and not its id here, so the reply is found by
        // comparing sources; a plugin without a reply registers only commands. The script keeps a
        // pointer to this fixture, which must therefore stay where it was built.
        runner->script = [this](const PluginRequest& request) -> std::optional<PluginReply> {
            for (const auto& [id, reply] : replies)
                if (request.source == sourceOf(id))
                    return reply;
            return commandsReply();
        };
        // The manager's own service is replaced before any test creates something, so that
        // creations run through the scripted rules.
        onManager([this] { core().appService = std::make_shared<PluginAppService>(rules); });
    }

    // A user package at `version` that registers `reply`.
    void add(const QString& id, PluginReply reply, const QString& version = QStringLiteral("1.0.0"),
             const QStringList& permissions = {QStringLiteral("database.write")}) {
        // The manifest helper takes no version, so its JSON is parsed and the version is put in
        // before writing. The script file holds exactly the source text by which the runner's
        // script recognises the plugin.
        const QString path = user() + u'/' + id + QStringLiteral(".orvik-plugin");
        QJsonObject object = QJsonDocument::fromJson(manifest(id, id, permissions)).object();
        object.insert(QStringLiteral("version"), version);
        writeFile(path + QStringLiteral("/manifest.json"), QJsonDocument(object).toJson(QJsonDocument::Compact));
        writeFile(path + QStringLiteral("/main.js"), sourceOf(id).toUtf8());
        replies[id] = std::move(reply);
    }
    // Discovers every package added so far but enables just the ones named, which lets a test keep
    // a plugin installed and disabled. A fatal check in here ends this helper only, so the calling
    // test would still go on.
    void start(const QStringList& enabled) {
        discover();
        for (const QString& id : enabled) {
            // The base class has to be named: the variable being declared is also called row and
            // hides the member function in its own initialiser.
            const std::optional<InstalledPlugin> row = ManagerRoots::row(enable(id), id);
            ASSERT_TRUE(row && row->enabled && !row->error) << qPrintable(id);
        }
    }

    QString destination(const char* name = "new.sqlite") const { return out.filePath(QString::fromUtf8(name)); }
    // The defaults describe an approved creation of the notes App, so each test spells out only
    // what differs from that.
    QFuture<PluginAppCreation> createApp(const QString& destination, bool approved = true, const QString& app = QStringLiteral("notes"),
                            const QString& plugin = notesPlugin) {
        return manager->createApp(plugin, app, destination, policy, approved);
    }
    QFuture<PluginAppCreation> createTemplate(const QString& destination, bool includeSamples = true,
                                 std::optional<PluginInspectorValues> configuration = std::nullopt, bool approved = true,
                                 const QString& plugin = notesPlugin) {
        return manager->createTemplate(plugin, QStringLiteral("starter"), includeSamples, std::move(configuration),
                                       destination, policy, approved);
    }
    // The number of creation leases the manager holds at this moment; 0 after a call means that
    // its lease was released, whether the call succeeded or failed.
    std::size_t creations() { return onManager([this] { return core().appCreations.size(); }); }
    // Hidden and system entries are included so that leftovers such as a staging file or a journal
    // show up as well as the finished database.
    QStringList made() const { return QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot); }
    QList<PluginHistoryEntry> history() { return core().historyStore->page(std::nullopt, std::nullopt, 50); }
    // Gives the first column of the first row as text, an integer in decimal, through a connection
    // of its own. A query without rows gives a marker text, which no expected value equals.
    static QString read(const QString& file, const char* sql) {
        SQLiteStatement statement = SQLiteConnection::open(file, {})->prepare(QByteArray(sql));
        return statement.step() ? (statement.value(0).kind() == SQLiteValue::Kind::Integer
                                    ? QString::number(statement.value(0).integerValue())
                                    : statement.value(0).textValue())
                             : QStringLiteral("(no row)");
    }
    static QString bodies(const QString& file) {
        return read(file, "SELECT group_concat(body, ',') FROM (SELECT body FROM notes ORDER BY id)");
    }
};

// No value can mean a usable template or one that is not listed. The second case adds a test
// failure, so a missing template cannot pass as one without errors.
std::optional<QString> dependencyErrorOf(const QList<InstalledTemplate>& listed, const QString& id) {
    for (const InstalledTemplate& item : listed)
        if (item.id() == id)
            return item.dependencyError;
    ADD_FAILURE() << "not listed: " << qPrintable(id);
    return std::nullopt;
}

} // namespace

TEST(PluginApps, ListingsSortByPluginAndItemAndLeaveOutAPluginWhoseLastRunFailed) {
    Apps apps;
    // The Apps are registered as notes, then archive, the reverse of the expected order, so the
    // sorting is really put to the test.
    apps.add(notesPlugin, offering({notesApp(1), notesApp(1, QStringLiteral("archive"))}, {starter()}));
    apps.add(QStringLiteral("com.example.notes-extra"), offering({notesApp(1)}, {starter()}));
    apps.add(QStringLiteral("com.example.broken"), offering({notesApp(1)}));
    apps.add(QStringLiteral("com.example.ran"), offering({notesApp(1)}, {starter()}));
    apps.add(QStringLiteral("com.example.off"), offering({notesApp(1)}));
    apps.start({notesPlugin, QStringLiteral("com.example.notes-extra"), QStringLiteral("com.example.broken"),
                QStringLiteral("com.example.ran")});
    apps.onManager([&] {
        // The errors are set directly after a successful start. One plugin failed its last run and
        // another its registration, and both must vanish from the listings although they are still
        // enabled; the plugin named off was never enabled.
        apps.core().entries.at(QStringLiteral("com.example.ran")).lastRunError = QStringLiteral("The command failed.");
        apps.core().entries.at(QStringLiteral("com.example.broken")).registrationError = QStringLiteral("Broken.");
    });

    QStringList listed;
    for (const InstalledApp& app : finishedResult(apps.manager->apps()))
        listed.append(app.id());
    // By the joined text: "-" sorts before "/".
    EXPECT_EQ(listed, (QStringList{QStringLiteral("com.example.notes-extra/notes"), QStringLiteral("com.example.notes/archive"),
                                   QStringLiteral("com.example.notes/notes")}));
    const QList<InstalledTemplate> templates = finishedResult(apps.manager->templates());
    // Three enabled plugins offer a template, but the one with the failed run is left out, which
    // makes two.
    ASSERT_EQ(templates.size(), 2);
    EXPECT_EQ(templates[0].id(), QStringLiteral("com.example.notes-extra/starter"));
    EXPECT_EQ(templates[1].id(), QStringLiteral("com.example.notes/starter"));
    EXPECT_EQ(templates[1].pluginName, notesPlugin);
    EXPECT_EQ(templates[1].dependencyError, std::nullopt);
}

TEST(PluginApps, TemplateDependenciesCompareVersionsComponentByComponent) {
    // The versions are picked so that comparing them as text would go wrong: 1.10.0 is newer than
    // 1.9.0, and 1.2.9 is older than 1.2.10. Equal versions are enough, and a recent but disabled
    // plugin is answered with the request to enable it, not with a version message.
    const struct {
        const char* installed;
        const char* minimum;
        bool enabled;
        std::optional<QString> expected;
    } cases[] = {
        {"2.0.0", "1.99.99", true, std::nullopt},
        {"1.10.0", "1.9.0", true, std::nullopt},
        {"1.2.10", "1.2.10", true, std::nullopt},
        {"1.2.9", "1.2.10", true, QStringLiteral("\u2068com.example.dep\u2069 requires version \u20681.2.10\u2069 or newer.")},
        {"0.9.0", "1.0.0", true, QStringLiteral("\u2068com.example.dep\u2069 requires version \u20681.0.0\u2069 or newer.")},
        {"2.0.0", "1.0.0", false, QStringLiteral("Enable required plugin: \u2068com.example.dep\u2069.")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.installed) + " / " + test.minimum);
        Apps apps;
        PluginTemplate needing = starter();
        needing.requiredPlugins = QList<PluginTemplateDependency>{{depPlugin, QString::fromUtf8(test.minimum)}};
        apps.add(notesPlugin, offering({notesApp(1)}, {needing}));
        apps.add(depPlugin, offering({}), QString::fromUtf8(test.installed));
        apps.start(test.enabled ? QStringList{notesPlugin, depPlugin} : QStringList{notesPlugin});

        EXPECT_EQ(dependencyErrorOf(finishedResult(apps.manager->templates()), notesPlugin + QStringLiteral("/starter")),
                  test.expected);
        // The creation checks the dependency by itself and must fail with the very text the
        // listing showed. The file exists exactly when no error was expected.
        EXPECT_EQ(failureOf(apps.createTemplate(apps.destination())), test.expected.value_or(noFailure));
        EXPECT_EQ(QFile::exists(apps.destination()), !test.expected);
    }
}

TEST(PluginApps, ATemplateOfAnotherPluginsAppIsOwnedByThatPlugin) {
    Apps apps;
    PluginTemplate borrowed = starter();
    // The template names the other plugin twice, as the owner of the App and as a required plugin
    // with a minimum version.
    borrowed.appPlugin = notesPlugin;
    borrowed.requiredPlugins = QList<PluginTemplateDependency>{{notesPlugin, QStringLiteral("1.0.0")}};
    const QString extra = QStringLiteral("com.example.extra");
    apps.add(notesPlugin, offering({notesApp(1)}));
    apps.add(extra, offering({}, {borrowed}));
    apps.start({notesPlugin, extra});

    EXPECT_EQ(failureOf(apps.createTemplate(apps.destination(), false, std::nullopt, true, extra)), noFailure);
    // The scripted rules call this column plugin, whereas the files made by the real rules are
    // read through plugin_id, so the queries of the two sets of tests cannot be exchanged.
    EXPECT_EQ(Apps::read(apps.destination(), "SELECT plugin FROM _orvik_app"), notesPlugin);
    ASSERT_FALSE(apps.history().isEmpty());
    // The history entry also goes to the App's plugin, although the operation is named after the
    // template of the other one.
    EXPECT_EQ(apps.history()[0].plugin, notesPlugin);
    EXPECT_EQ(apps.history()[0].operation, QStringLiteral("Create template: Starter notes"));

    // Without its owner the template cannot be used, and says which plugin to enable.
    finishedResult(apps.manager->setEnabled(notesPlugin, false, false));
    EXPECT_EQ(dependencyErrorOf(finishedResult(apps.manager->templates()), extra + QStringLiteral("/starter")),
              QStringLiteral("Enable required plugin: \u2068com.example.notes\u2069."));
}

TEST(PluginApps, ConfiguredRowsComeBeforeSampleRowsAndTheLeaseLivesForTheServiceCallOnly) {
    const struct {
        const char* name;
        bool samples;
        std::optional<PluginInspectorValues> configuration;
        const char* expected;
    } cases[] = {
        {"defaults and samples", true, std::nullopt, "me,sample 1,sample 2"},
        {"entered value, no samples", false, PluginInspectorValues{{QStringLiteral("owner"), PluginInspectorValue::text(QStringLiteral("Ann"))}}, "Ann"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Apps apps;
        apps.add(notesPlugin, offering({notesApp(2)}, {starter()}));
        apps.start({notesPlugin});
        std::vector<bool> leasesDuringTheCall;
        // The hook runs inside the service's work, just before its commit, and looks at the
        // manager's leases from there. A hook that never ran would leave the vector empty, so the
        // expected single true proves both that the hook was reached and that exactly one active
        // lease existed.
        apps.rules->beforeCommit = [&](SQLiteConnection&) {
            leasesDuringTheCall = apps.onManager([&] {
                std::vector<bool> active;
                for (const auto& [id, lease] : apps.core().appCreations)
                    active.push_back(lease->isActive());
                return active;
            });
        };
        EXPECT_EQ(failureOf(apps.createTemplate(apps.destination(), test.samples, test.configuration)), noFailure);
        EXPECT_EQ(leasesDuringTheCall, std::vector<bool>{true});
        EXPECT_EQ(apps.creations(), 0U);
        EXPECT_EQ(Apps::bodies(apps.destination()), QString::fromUtf8(test.expected));
        // The table from the second migration exists and is empty, so the template was filled in
        // after all migrations and touched only notes.
        EXPECT_EQ(Apps::read(apps.destination(), "SELECT count(*) FROM extra2"), QStringLiteral("0"));
        EXPECT_EQ(apps.made(), QStringList{QStringLiteral("new.sqlite")});
    }

    // An App creation without a template follows the same course: two migrations recorded, no
    // lease left, and an entry in the history.
    Apps apps;
    apps.add(notesPlugin, offering({notesApp(2)}));
    apps.start({notesPlugin});
    EXPECT_EQ(failureOf(apps.createApp(apps.destination())), noFailure);
    EXPECT_EQ(apps.creations(), 0U);
    EXPECT_EQ(Apps::read(apps.destination(), "SELECT count(*) FROM _orvik_migrations"), QStringLiteral("2"));
    ASSERT_FALSE(apps.history().isEmpty());
    EXPECT_EQ(apps.history()[0].operation, QStringLiteral("Create app: Notes"));
    EXPECT_EQ(apps.history()[0].outcome, QStringLiteral("committed"));
}

// The service's warning beside a published file (its folder could not be flushed) reaches the
// manager's caller with the success, for App and template creations alike.
TEST(PluginApps, ACreationsWarningComesWithItsSuccess) {
    Apps apps;
    apps.add(notesPlugin, offering({notesApp(2)}, {starter()}));
    apps.start({notesPlugin});
    FileCalls calls;
    // Only flushing a folder fails, with EIO; regular files still go through the real fsync. A
    // failure on the database file itself would be a different case, as here the file has to be
    // published for the warning to appear.
    calls.fsync = [](int fd) {
        struct stat status {};
        return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) ? (errno = EIO, -1) : ::fsync(fd);
    };
    apps.onManager([&] { apps.core().appService = std::make_shared<PluginAppService>(apps.rules, calls); });
    const QString warning =
        QStringLiteral("The database was created, but its folder could not be flushed; a power loss now could lose it.");
    QFuture<PluginAppCreation> app = apps.createApp(apps.destination("app.sqlite"));
    // The success is asserted first because asking a failed future for its result throws.
    ASSERT_EQ(failureOf(app), noFailure);
    EXPECT_EQ(app.result().warning, warning);
    QFuture<PluginAppCreation> fromTemplate = apps.createTemplate(apps.destination("template.sqlite"));
    ASSERT_EQ(failureOf(fromTemplate), noFailure);
    EXPECT_EQ(fromTemplate.result().warning, warning);
    EXPECT_EQ(apps.creations(), 0U);
}

TEST(PluginApps, RefusedCreationsTakeNoLeaseAndWriteNothing) {
    // Each case is stopped before the service applies anything. An unknown App and one of a
    // disabled plugin get the same answer as a missing approval. An empty set of configuration
    // values is not the same as none: none falls back on the initial values, while an empty set
    // lacks the owner field and is refused. The locked cases turn the policy off just before the
    // call.
    const struct {
        const char* name;
        std::function<QFuture<PluginAppCreation>(Apps&)> create;
        QString expected;
    } cases[] = {
        {"app not approved", [](Apps& a) { return a.createApp(a.destination(), false); }, approveApp},
        {"unknown app", [](Apps& a) { return a.createApp(a.destination(), true, QStringLiteral("other")); }, approveApp},
        {"app of a disabled plugin", [](Apps& a) { return a.createApp(a.destination(), true, QStringLiteral("notes"), QStringLiteral("com.example.off")); }, approveApp},
        {"template not approved", [](Apps& a) { return a.createTemplate(a.destination(), true, std::nullopt, false); }, chooseTemplate},
        {"configuration missing the field",
         [](Apps& a) { return a.createTemplate(a.destination(), true, PluginInspectorValues{}); },
         QStringLiteral("Inspector fields are missing or unexpected.")},
        {"app, writes locked", [](Apps& a) { a.policy->update(false); return a.createApp(a.destination()); }, unlock},
        {"template, writes locked", [](Apps& a) { a.policy->update(false); return a.createTemplate(a.destination()); }, unlock},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Apps apps;
        apps.add(notesPlugin, offering({notesApp(1)}, {starter()}));
        apps.add(QStringLiteral("com.example.off"), offering({notesApp(1)}));
        apps.start({notesPlugin});
        EXPECT_EQ(failureOf(test.create(apps)), test.expected);
        EXPECT_TRUE(apps.made().isEmpty());
        EXPECT_EQ(apps.creations(), 0U);
        // Zero calls show that the refusal came before the rules were used, which the absence of
        // files alone would not prove.
        EXPECT_EQ(apps.rules->applyCalls, 0);
    }

    // The service's own refusals pass through, and the lease goes all the same.
    Apps apps;
    apps.add(notesPlugin, offering({notesApp(1)}));
    apps.start({notesPlugin});
    // The destination is already taken by a database with a table of its own. This refusal comes
    // from the service, by which time the manager has taken a lease that must be released on
    // failure too.
    makeDatabase(apps.destination(), "CREATE TABLE kept(x)");
    EXPECT_EQ(failureOf(apps.createApp(apps.destination())),
              QStringLiteral("Destination or companion file exists. Choose a new filename; app creation never replaces files."));
    EXPECT_EQ(apps.creations(), 0U);
}

TEST(PluginApps, AReaderPluginsTemplateIsListedButNotCreatable) {
    Apps apps;
    apps.add(notesPlugin, offering({notesApp(1)}));
    apps.add(QStringLiteral("com.example.reader"), offering({}), QStringLiteral("1.0.0"), {QStringLiteral("database.read")});
    apps.start({notesPlugin, QStringLiteral("com.example.reader")});
    // Registration refuses such a template: this one is put in place directly.
    PluginTemplate borrowed = starter();
    borrowed.appPlugin = notesPlugin;
    borrowed.requiredPlugins = QList<PluginTemplateDependency>{{notesPlugin, QStringLiteral("1.0.0")}};
    apps.onManager([&] { apps.core().entries.at(QStringLiteral("com.example.reader")).templates = {borrowed}; });

    const QList<InstalledTemplate> listed = finishedResult(apps.manager->templates());
    ASSERT_EQ(listed.size(), 1);
    // The dependency itself is met, so the listing has nothing to report. The creation is refused
    // all the same for a plugin that holds only the read permission, with the general message
    // about choosing a template.
    EXPECT_EQ(listed[0].dependencyError, std::nullopt);
    EXPECT_EQ(failureOf(apps.createTemplate(apps.destination(), true, std::nullopt, true, QStringLiteral("com.example.reader"))),
              chooseTemplate);
    EXPECT_TRUE(apps.made().isEmpty());
}

TEST(PluginApps, ARevisionChangeRacesACreation) {
    for (const bool fromTemplate : {false, true}) {
        SCOPED_TRACE(fromTemplate ? "template" : "app");
        // A discovery while the service builds the file: the lease is revoked, nothing is published.
        {
            Apps apps;
            apps.add(notesPlugin, offering({notesApp(1)}, {starter()}));
            apps.start({notesPlugin});
            // The discovery changes the revision while the new file is uncommitted, so the check
            // that follows finds the lease revoked and reports the session as closed. The folder
            // must then be empty, with no partly built file left in it.
            apps.rules->beforeCommit = [&](SQLiteConnection&) { apps.discover(); };
            EXPECT_EQ(failureOf(fromTemplate ? apps.createTemplate(apps.destination()) : apps.createApp(apps.destination())),
                      closed);
            EXPECT_TRUE(apps.made().isEmpty());
            EXPECT_EQ(apps.creations(), 0U);
        }
        // After the service's last check: the file stands and the creation reports success.
        {
            Apps apps;
            apps.add(notesPlugin, offering({notesApp(1)}, {starter()}));
            apps.start({notesPlugin});
            apps.onManager([&] {
                // This step name comes up once the service's work has returned, when the file is
                // already in place. Reporting a failure at that point would be wrong, as the
                // database exists.
                apps.core().afterAwait = [&apps](QStringView step) {
                    if (step == u"create")
                        apps.core().bump();
                };
            });
            EXPECT_EQ(failureOf(fromTemplate ? apps.createTemplate(apps.destination()) : apps.createApp(apps.destination())),
                      noFailure);
            EXPECT_EQ(apps.made(), QStringList{QStringLiteral("new.sqlite")});
            EXPECT_EQ(apps.creations(), 0U);
            // The hook refers to the fixture of this block, so it is taken off before the fixture
            // is destroyed.
            apps.onManager([&] { apps.core().afterAwait = nullptr; });
        }
    }
}

namespace {

// The Notes plugin registering its App at 5 versions, and an open database of that App.
struct Upgrades : Apps {
    // This initialiser can call destination because the base class, with its temporary folder, is
    // complete before the members of this struct are built.
    QString path = destination("notes.sqlite");
    std::shared_ptr<PluginDatabase> database;
    // Declared ahead of the snapshot service, whose initialiser uses its path. The store lies
    // outside the folder of the databases.
    QTemporaryDir storeParent;
    std::shared_ptr<SnapshotService> snapshots = std::make_shared<SnapshotService>(storeParent.filePath(QStringLiteral("store")));

    Upgrades() {
        add(notesPlugin, offering({notesApp(5)}));
        start({notesPlugin});
    }
    // The file as the App made it at `version`.
    void owned(int version) {
        PluginAppMigrations::Apply initialize;
        initialize.initialize = true;
        rules->apply(notesApp(version), notesPlugin, *openWritable(path), initialize);
        open();
    }
    // The App's tables at `version` without the ownership tables.
    void unowned(int version) {
        const auto connection = openWritable(path);
        for (const PluginAppMigration& migration : notesApp(version).migrations)
            connection->execute(ScriptedAppMigrations::createSQL(migration.tables[0]));
        open();
    }
    // Must come after the file was written: the count of rule calls is set back to 0 here, so that
    // later checks see only the calls made for the manager and not those that prepared the file.
    void open() {
        database = std::make_shared<PluginDatabase>(path, monotonicSeconds, rules);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
        rules->applyCalls = 0;
    }
    QFuture<PluginAppUpgradeResult> upgrade(const PluginAppUpgradePlan& plan, bool approved = true,
                                            SnapshotService::Progress progress = {}) {
        return manager->upgradeApp(plan, database, approved, snapshots, std::move(progress));
    }
    QString applied() { return read(path, "SELECT max(version) FROM _orvik_migrations"); }
};

} // namespace

TEST(PluginApps, AnUpgradeAndAnAdoptionAreRecordedWithTheirVersions) {
    {
        Upgrades test;
        test.owned(3);
        const PluginAppUpgradePlan plan = finishedResult(test.manager->appUpgradePlan(notesPlugin, QStringLiteral("notes"), test.database));
        EXPECT_EQ(plan.currentVersion, 3);
        const PluginAppUpgradeResult result = finishedResult(test.upgrade(plan));
        // Two versions, 4 and 5, are applied in a single upgrade, and the history entry names the
        // version reached, not the one it started from.
        EXPECT_EQ(result.version, 5);
        EXPECT_FALSE(result.adopted);
        ASSERT_TRUE(result.snapshot);
        EXPECT_EQ(test.applied(), QStringLiteral("5"));
        EXPECT_EQ(test.creations(), 0U);
        ASSERT_FALSE(test.history().isEmpty());
        EXPECT_EQ(test.history()[0].operation, QStringLiteral("Upgrade: Notes v5"));
        EXPECT_EQ(test.history()[0].plugin, notesPlugin);
    }
    {
        Upgrades test;
        test.unowned(3);
        const PluginAppUpgradePlan plan =
            finishedResult(test.manager->appAdoptionPlan(notesPlugin, QStringLiteral("notes"), 3, test.database));
        // The same call carries out upgrades and adoptions, and the plan decides which. An
        // adoption stops at the stated version 3 although the plugin offers 5; moving on from
        // there would take an upgrade plan.
        const PluginAppUpgradeResult result = finishedResult(test.upgrade(plan));
        EXPECT_TRUE(result.adopted);
        EXPECT_EQ(result.version, 3);
        EXPECT_EQ(test.applied(), QStringLiteral("3"));
        ASSERT_FALSE(test.history().isEmpty());
        EXPECT_EQ(test.history()[0].operation, QStringLiteral("Adopt: Notes v3"));
    }
}

TEST(PluginApps, PlansNeedAnEnabledPluginAndAnUpgradeTheReviewedDefinition) {
    {
        Upgrades test;
        test.owned(3);
        finishedResult(test.manager->setEnabled(notesPlugin, false, false));
        EXPECT_EQ(failureOf(test.manager->appUpgradePlan(notesPlugin, QStringLiteral("notes"), test.database)),
                  QStringLiteral("Enable the owning app plugin first."));
        EXPECT_EQ(failureOf(test.manager->appAdoptionPlan(notesPlugin, QStringLiteral("notes"), 3, test.database)),
                  QStringLiteral("Enable the app plugin before reviewing adoption."));
    }
    const struct {
        const char* name;
        std::function<void(Upgrades&)> between; // after the plan, before the upgrade
        bool approved;
    } cases[] = {
        {"not approved", [](Upgrades&) {}, false},
        {"a migration's content changed, versions the same",
         [](Upgrades& t) {
             // Index 4 is the migration to version 5, and its body column changes type. The number
             // of versions is still five, so a check that compared only versions would accept a
             // definition the user never reviewed.
             t.onManager([&] { t.core().entries.at(notesPlugin).apps[0].migrations[4].tables[0].columns[1].type = QStringLiteral("BLOB"); });
         },
         true},
        {"a migration added", [](Upgrades& t) { t.onManager([&] { t.core().entries.at(notesPlugin).apps = {notesApp(6)}; }); }, true},
        {"the plugin disabled", [](Upgrades& t) { finishedResult(t.manager->setEnabled(notesPlugin, false, false)); }, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Upgrades upgrades;
        upgrades.owned(3);
        const PluginAppUpgradePlan plan =
            finishedResult(upgrades.manager->appUpgradePlan(notesPlugin, QStringLiteral("notes"), upgrades.database));
        // The change falls between review and upgrade, so the plan in hand is out of date when it
        // is submitted.
        test.between(upgrades);
        EXPECT_EQ(failureOf(upgrades.upgrade(plan, test.approved)), changed);
        EXPECT_EQ(upgrades.applied(), QStringLiteral("3"));
        // The refusal precedes both the migration and the recovery snapshot: the rules were not
        // called, and the snapshot history of this file is empty.
        EXPECT_EQ(upgrades.rules->applyCalls, 0);
        EXPECT_EQ(upgrades.creations(), 0U);
        EXPECT_EQ(finishedResult(upgrades.snapshots->history(upgrades.path)).size(), 0);
    }
}

TEST(PluginApps, ARevisionChangeRacesAnUpgrade) {
    // During the recovery snapshot, before the host checks the lease again: nothing is migrated.
    {
        Upgrades test;
        test.owned(3);
        const PluginAppUpgradePlan plan = finishedResult(test.manager->appUpgradePlan(notesPlugin, QStringLiteral("notes"), test.database));
        // Progress is reported repeatedly and may arrive on another thread, so an atomic exchange
        // lets only the first report bump the revision. Waiting for the bump to finish makes sure
        // that it takes effect before the snapshot goes on.
        std::atomic<bool> bumped = false;
        EXPECT_EQ(failureOf(test.upgrade(plan, true, [&](const SnapshotProgress&) {
                      if (!bumped.exchange(true))
                          finishedResult(test.core().call([&] { test.core().bump(); }));
                  })),
                  closed);
        // Confirms that the snapshot reported progress at all; otherwise the failure above would
        // not have come from this race.
        EXPECT_TRUE(bumped);
        EXPECT_EQ(test.applied(), QStringLiteral("3"));
        EXPECT_EQ(test.creations(), 0U);
    }
    // After the host committed: the upgrade reports its result.
    {
        Upgrades test;
        test.owned(3);
        const PluginAppUpgradePlan plan = finishedResult(test.manager->appUpgradePlan(notesPlugin, QStringLiteral("notes"), test.database));
        test.onManager([&] {
            // The database has committed by the time this step is reported, so the bump must not
            // turn a finished upgrade into a failure.
            test.core().afterAwait = [&test](QStringView step) {
                if (step == u"upgradeApp")
                    test.core().bump();
            };
        });
        EXPECT_EQ(finishedResult(test.upgrade(plan)).version, 5);
        EXPECT_EQ(test.applied(), QStringLiteral("5"));
        EXPECT_EQ(test.creations(), 0U);
        test.onManager([&] { test.core().afterAwait = nullptr; });
    }
    // While the plan is made: the plan is not tied to the revision, the upgrade checks the
    // definition again; a plugin disabled meanwhile fails it.
    for (const bool disable : {false, true}) {
        Upgrades test;
        test.owned(3);
        test.onManager([&] {
            test.core().afterAwait = [&test, disable](QStringView step) {
                if (step != u"appUpgradePlan")
                    return;
                // The bump alone must leave the plan usable, and the upgrade then reaches version
                // 5. With the plugin disabled as well, the plan is still returned but the upgrade
                // refuses it, and the file stays at version 3.
                test.core().bump();
                if (disable)
                    test.core().entries.at(notesPlugin).enabled = false;
            };
        });
        const PluginAppUpgradePlan plan = finishedResult(test.manager->appUpgradePlan(notesPlugin, QStringLiteral("notes"), test.database));
        // The hook is removed before the upgrade, so that whatever happens next follows from the
        // state left behind while planning.
        test.onManager([&] { test.core().afterAwait = nullptr; });
        EXPECT_EQ(failureOf(test.upgrade(plan)), disable ? changed : noFailure);
        EXPECT_EQ(test.applied(), disable ? QStringLiteral("3") : QStringLiteral("5"));
    }
}

TEST(PluginApps, AListingAfterADiscoveryShowsThePluginsUsableThen) {
    Apps apps;
    apps.add(notesPlugin, offering({notesApp(1)}, {starter()}));
    apps.start({notesPlugin});
    apps.onManager([&] {
        // Clearing the flag makes the next listing run a discovery first, and the hook disables
        // the plugin as soon as that wait is over. A list put together before the wait would still
        // show the App, so the empty result proves that it is built afterwards.
        apps.core().discovered = false;
        apps.core().afterAwait = [&apps](QStringView step) {
            if (step == u"discover")
                apps.core().entries.at(notesPlugin).enabled = false;
        };
    });
    EXPECT_TRUE(finishedResult(apps.manager->apps()).isEmpty());
    apps.onManager([&] {
        apps.core().afterAwait = nullptr;
        // Enabling the plugin again brings its template back into the listing, which shows that
        // the entry itself was kept.
        apps.core().entries.at(notesPlugin).enabled = true;
    });
    EXPECT_EQ(finishedResult(apps.manager->templates()).size(), 1);
}

TEST(PluginApps, AMissingAppNamedByThePluginIsQuotedCappedAndEscaped) {
    Apps apps;
    PluginTemplate borrowed = starter();
    borrowed.appPlugin = notesPlugin;
    borrowed.requiredPlugins = QList<PluginTemplateDependency>{{notesPlugin, QStringLiteral("1.0.0")}};
    // The name contains a line break, the right-to-left override U+202E and far more text than a
    // message should carry, all of which come from the plugin.
    borrowed.app = QStringLiteral("gone\n\u202E") + QString(300, u'x');
    const QString extra = QStringLiteral("com.example.extra");
    apps.add(notesPlugin, offering({notesApp(1)}));
    apps.add(extra, offering({}, {borrowed}));
    apps.start({notesPlugin, extra});

    // The cap counts characters before they are escaped: 4 for gone, 1 for the line break, 1 for
    // the override and 122 of the 300 x make 128, followed by an ellipsis. The two control
    // characters are written out by code point. The plugin id and the App name each have their own
    // pair of isolating characters, with the closing one after the ellipsis.
    const QString expected =
        QStringLiteral("Template app dependency is unavailable: \u2068com.example.notes\u2069/\u2068gone\\u{000A}\\u{202E}") +
        QString(122, u'x') + QChar(0x2026) + QChar(0x2069) + u'.';
    EXPECT_EQ(dependencyErrorOf(finishedResult(apps.manager->templates()), extra + QStringLiteral("/starter")), expected);
    EXPECT_EQ(failureOf(apps.createTemplate(apps.destination(), true, std::nullopt, true, extra)), expected);
}
