#include "OrvikCore/Plugins/Host/PluginAppService.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Plugins/Support/FakeHistoryStore.h"
#include "OrvikCore/Plugins/Support/ScriptedAppMigrations.h"
#include "Support/TestDatabase.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString exists =
    QStringLiteral("Destination or companion file exists. Choose a new filename; app creation never replaces files.");
const QString chooseName = QStringLiteral("Choose a new .sqlite filename.");

const PluginAppTable notes{QStringLiteral("notes"),
                           {{QStringLiteral("id"), QStringLiteral("INTEGER"), std::nullopt, true, std::nullopt},
                            {QStringLiteral("body"), QStringLiteral("TEXT"), {}, {}, {}}}};

PluginApp notesApp() {
    PluginApp app;
    app.id = QStringLiteral("notes");
    app.title = QStringLiteral("Notes");
    app.migrations = {{1, {notes}, std::nullopt}};
    return app;
}

PluginTemplateSeed seed(std::initializer_list<const char*> bodies) {
    PluginTemplateSeed made{QStringLiteral("notes"), {QStringLiteral("body")}, {}};
    for (const char* body : bodies)
        made.rows.append({PluginSQLValue{QStringLiteral("text"), QByteArray(body)}});
    return made;
}

QString failureOf(QFuture<void> future) {
    try {
        finishedResult(future);
    } catch (...) {
        return failureSentence(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

struct Service {
    QTemporaryDir folder;
    std::shared_ptr<ScriptedAppMigrations> rules = std::make_shared<ScriptedAppMigrations>();
    PluginAppService service{rules};
    std::shared_ptr<PluginWritePolicy> policy = std::make_shared<PluginWritePolicy>();
    std::shared_ptr<PluginReadLifetime> lease = std::make_shared<PluginReadLifetime>();
    std::shared_ptr<FakeHistoryStore> history = std::make_shared<FakeHistoryStore>();

    Service() { policy->update(true); }

    QString path(const char* name = "new.sqlite") const { return folder.filePath(QString::fromUtf8(name)); }
    QFuture<void> create(const QString& destination, QList<PluginTemplateSeed> seeds = {},
                         std::optional<PluginApp> app = notesApp()) {
        return service.create(std::move(app), QStringLiteral("com.example.notes"), destination, policy,
                              policy->epoch(), lease, std::move(seeds),
                              PluginHistoryContext{history, QStringLiteral("com.example.notes"), QStringLiteral("Create app: Notes")});
    }
    QStringList names() const { return QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot); }
};

} // namespace

TEST(PluginAppService, AnAppDatabaseIsPublishedWithItsSeedsAndRecorded) {
    Service test;
    const QString destination = test.path("Notes.SQLITE");
    EXPECT_EQ(failureOf(test.create(destination, {seed({"first", "second"})})), QStringLiteral("(no failure)"));
    EXPECT_EQ(test.names(), QStringList{QStringLiteral("Notes.SQLITE")});
    EXPECT_EQ(firstValue(destination, "SELECT group_concat(body, ',') FROM (SELECT body FROM notes ORDER BY id)"),
              QStringLiteral("first,second"));
    EXPECT_EQ(firstValue(destination, "SELECT plugin || '/' || app FROM _orvik_app"), QStringLiteral("com.example.notes/notes"));
    ASSERT_EQ(test.history->begun.size(), 1);
    EXPECT_EQ(test.history->begun[0].sourcePath, destination);
    EXPECT_EQ(test.history->begun[0].operation, QStringLiteral("Create app: Notes"));
    ASSERT_EQ(test.history->finished.size(), 1);
    EXPECT_TRUE(test.history->finished[0].committed);
}

TEST(PluginAppService, ABlankDatabaseIsEmptyAndTakesNoSeeds) {
    Service test;
    EXPECT_EQ(failureOf(test.service.createBlank(test.path(), test.policy, false)),
              QStringLiteral("Approve creation of a new blank database."));
    EXPECT_EQ(failureOf(test.create(test.path(), {seed({"x"})}, std::nullopt)),
              QStringLiteral("Blank databases cannot contain app samples."));
    EXPECT_TRUE(test.names().isEmpty());
    test.policy->update(false);
    EXPECT_EQ(failureOf(test.service.createBlank(test.path(), test.policy, true)), QStringLiteral("Unlock Orvik to make changes."));
    test.policy->update(true);
    EXPECT_EQ(failureOf(test.service.createBlank(test.path(), test.policy, true)), QStringLiteral("(no failure)"));
    EXPECT_EQ(firstValue(test.path(), "SELECT count(*) FROM sqlite_schema"), QStringLiteral("0"));
    EXPECT_EQ(firstValue(test.path(), "PRAGMA user_version"), QStringLiteral("0"));
    EXPECT_EQ(test.names(), QStringList{QStringLiteral("new.sqlite")});
}

TEST(PluginAppService, DestinationsThatExistOrAreNotNewSqliteFilesAreRefusedUntouched) {
    const struct {
        const char* name;
        std::function<QString(Service&)> prepare; // returns the destination
        QString expected;
    } cases[] = {
        {"an existing file", [](Service& t) { makeDatabase(t.path(), "CREATE TABLE kept(x)"); return t.path(); }, exists},
        {"only a -wal companion", [](Service& t) { QFile f(t.path("new.sqlite-wal")); f.open(QIODevice::WriteOnly); return t.path(); }, exists},
        {"only a -journal companion", [](Service& t) { QFile f(t.path("new.sqlite-journal")); f.open(QIODevice::WriteOnly); return t.path(); }, exists},
        {"a dangling link", [](Service& t) { QFile::link(t.path("nowhere.sqlite"), t.path()); return t.path(); }, exists},
        {"a FIFO", [](Service& t) { ::mkfifo(QFile::encodeName(t.path()).constData(), 0600); return t.path(); }, exists},
        {"a .db name", [](Service& t) { return t.path("new.db"); }, chooseName},
        {"a .sqlite3 name", [](Service& t) { return t.path("new.sqlite3"); }, chooseName},
        {"a missing folder", [](Service& t) { return t.path("gone/new.sqlite"); }, QStringLiteral("Cannot open app destination directory.")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Service service;
        const QString destination = test.prepare(service);
        const QStringList before = service.names();
        EXPECT_EQ(failureOf(service.create(destination)), test.expected);
        EXPECT_EQ(service.names(), before);
        EXPECT_EQ(service.rules->applyCalls, 0);
        ASSERT_EQ(service.history->finished.size(), 1);
        EXPECT_FALSE(service.history->finished[0].committed);
    }
    // The existing file was left as it was.
    Service kept;
    makeDatabase(kept.path(), "CREATE TABLE kept(x)");
    EXPECT_EQ(failureOf(kept.create(kept.path())), exists);
    EXPECT_EQ(firstValue(kept.path(), "SELECT name FROM sqlite_schema"), QStringLiteral("kept"));
}

TEST(PluginAppService, WhatHappensDuringTheBuildLeavesNoStagingFileAndPublishesNothing) {
    const struct {
        const char* name;
        std::function<void(Service&, SQLiteConnection&)> during;
        QString expected;
        QStringList left; // the folder's names afterwards
    } cases[] = {
        {"writes locked", [](Service& t, SQLiteConnection&) { t.policy->update(false); },
         QStringLiteral("Plugin editing access was revoked. No changes were committed."), {}},
        {"the lease revoked", [](Service& t, SQLiteConnection&) { t.lease->revoke(); },
         QStringLiteral("The database session is closed or replaced."), {}},
        {"a file created at the destination",
         [](Service& t, SQLiteConnection&) { QFile f(t.path()); f.open(QIODevice::WriteOnly); f.write("mine"); },
         exists, {QStringLiteral("new.sqlite")}},
        {"the transaction failing", [](Service& t, SQLiteConnection&) { t.rules->failApply = QStringLiteral("Boom."); },
         QStringLiteral("Boom."), {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Service service;
        service.rules->beforeCommit = [&](SQLiteConnection& connection) { test.during(service, connection); };
        EXPECT_EQ(failureOf(service.create(service.path(), {seed({"x"})})), test.expected);
        EXPECT_EQ(service.names(), test.left);
    }
    // The file someone else created stays theirs.
    Service other;
    other.rules->beforeCommit = [&](SQLiteConnection&) {
        QFile f(other.path());
        f.open(QIODevice::WriteOnly);
        f.write("mine");
    };
    EXPECT_EQ(failureOf(other.create(other.path())), exists);
    QFile mine(other.path());
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
    EXPECT_EQ(mine.readAll(), QByteArray("mine"));
}

TEST(PluginAppService, WithoutAppRulesAnAppIsRefusedBeforeAnyFile) {
    QTemporaryDir folder;
    PluginAppService service(nullptr);
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    EXPECT_EQ(failureOf(service.create(notesApp(), QStringLiteral("com.example.notes"), folder.filePath(QStringLiteral("a.sqlite")),
                                       policy, policy->epoch(), std::make_shared<PluginReadLifetime>(), {}, std::nullopt)),
              QStringLiteral("App databases are not available."));
    EXPECT_TRUE(QDir(folder.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}
