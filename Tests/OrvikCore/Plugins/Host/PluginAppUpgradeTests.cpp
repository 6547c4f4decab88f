/*
 * Takes database files through the review and upgrade of an app schema in a PluginDatabase
 * session. A test makes a file at some version, opens a session on it, gets a plan from plan() and
 * hands that plan to upgrade(), often changing the file, the rules or the session in between. The
 * plan holds what was reviewed, so an upgrade must refuse when the file no longer fits it.
 * Outcomes are read through new connections to the path and from the recovery snapshots, the
 * history store and the commit listener, which together show whether anything was committed.
 */
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Plugins/Support/BulkWriteTest.h"
#include "OrvikCore/Plugins/Support/FakeHistoryStore.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "OrvikCore/Plugins/Support/ScriptedAppMigrations.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <utility>

using namespace orvik;
using namespace orvik::test;

namespace {

// Version 1 of the ledger brings in this table and version 2 brings in entries, so a file at
// version 1 has exactly one migration pending.
const PluginAppTable accounts{QStringLiteral("accounts"),
                              {{QStringLiteral("id"), QStringLiteral("INTEGER"), std::nullopt, true, std::nullopt},
                               {QStringLiteral("name"), QStringLiteral("TEXT"), true, std::nullopt, std::nullopt}}};
const PluginAppTable entries{QStringLiteral("entries"),
                             {{QStringLiteral("id"), QStringLiteral("INTEGER"), std::nullopt, true, std::nullopt},
                              {QStringLiteral("account"), QStringLiteral("INTEGER"), {}, {}, {}},
                              {QStringLiteral("amount"), QStringLiteral("INTEGER"), {}, {}, {}}}};
// The statements the migrations run, for files made without them.
const QByteArray accountsSQL = ScriptedAppMigrations::createSQL(accounts).toUtf8();
// Constants in one file are initialised from top to bottom, so both statements must stay below the
// tables they are made from.
const QByteArray entriesSQL = ScriptedAppMigrations::createSQL(entries).toUtf8();

// The "Ledger" App of com.example.ledger, declared up to `versions` migrations.
InstalledApp ledger(int versions = 2) {
    InstalledApp app;
    app.pluginID = QStringLiteral("com.example.ledger");
    app.pluginName = QStringLiteral("Ledger");
    app.app.id = QStringLiteral("ledger");
    app.app.title = QStringLiteral("Ledger");
    // Version n takes element n - 1: version 1 adds accounts and version 2 adds entries. A call
    // with versions above 2 would read past the end of the array, so a third version needs a third
    // table here.
    const PluginAppTable tables[] = {accounts, entries};
    for (int version = 1; version <= versions; ++version)
        app.app.migrations.append({version, {tables[version - 1]}, std::nullopt});
    return app;
}

// Holds the pieces shared by the tests: one file path, one session on it, and the rules that both
// make the file and run the upgrade. createOwned() comes before openSessionOn(), and plan() before
// upgrade().
class PluginAppUpgradeTest : public BulkWriteTest {
protected:
    void SetUp() override {
        BulkWriteTest::SetUp();
        path = databases.path(QStringLiteral("ledger.sqlite"));
    }

    // A database created by the Ledger App at `version`, with one account.
    void createOwned(int version) {
        // Makes the file without a session, using a policy and a lease of its own, so nothing done
        // here touches the access state that the test later works with.
        const auto connection = openWritable(path);
        PluginAppMigrations::Apply initialize;
        initialize.initialize = true;
        initialize.policy = std::make_shared<PluginWritePolicy>();
        initialize.policy->update(true);
        // Taken after the unlock, so that it belongs to the unlocked state.
        initialize.ticket = initialize.policy->ticket();
        initialize.lease = std::make_shared<PluginReadLifetime>();
        // The shortened declaration decides how far the file gets. With version 1 it has accounts
        // and no entries, while plan() still declares both.
        migrations->apply(ledger(version).app, ledger().pluginID, *connection, initialize);
        runScript(connection, "INSERT INTO accounts(name) VALUES ('cash')");
        rules->applyCalls = 0; // count only the runs under test
    }

    void openSessionOn(const QString& sessionPath) {
        // The path may be a link, which is kept as given. The session uses the fixture's current
        // rules, so a test that swaps them must do so before this call.
        database = std::make_unique<PluginDatabase>(sessionPath, [this] { return now.load(); }, migrations);
        database->prepare().waitForFinished();
        // A new session needs its writes unlocked before upgrade() takes a ticket from it.
        database->writePolicy()->update(true);
    }

    // Without a number it plans from the version recorded in the file. With a number it asks to
    // adopt an unowned file as that version. A refusal comes out of finishedResult() as an
    // exception.
    PluginAppUpgradePlan plan(std::optional<std::int64_t> adopting = std::nullopt) {
        return finishedResult(database->appUpgradePlan(ledger(), adopting));
    }

    // The ticket is taken at the time of the call, but the plan is used as handed in, so whatever
    // a test did to the file after the review is for the upgrade to find.
    PluginAppUpgradeResult upgrade(const PluginAppUpgradePlan& reviewed) {
        return finishedResult(database
            ->upgradeApp(reviewed, database->writePolicy()->ticket(), lease, snapshots, {},
                         PluginHistoryContext{store, reviewed.app.pluginID, QStringLiteral("App upgrade")}));
    }

    // Opens the path anew on every call, so it sees the file that is there now and not one the
    // session may still hold open.
    std::shared_ptr<SQLiteConnection> reader() const { return SQLiteConnection::open(path, {}); }

    // Asks the rules currently in `migrations`, which must be the ones that made the file.
    std::int64_t appliedVersion(const QString& file) const {
        return migrations->appliedVersion(ledger().app, ledger().pluginID, *SQLiteConnection::open(file, {}));
    }
    std::int64_t appliedVersion() const { return appliedVersion(path); }

    QString text(const char* sql) const {
        SQLiteStatement statement = reader()->prepare(QByteArray(sql));
        EXPECT_TRUE(statement.step());
        return statement.value(0).display();
    }

    // Must be declared before `migrations`, which starts as a second pointer to the same object.
    // When a test replaces `migrations`, this object is no longer run and its counters stay still.
    std::shared_ptr<ScriptedAppMigrations> rules = std::make_shared<ScriptedAppMigrations>();
    // The rules the files are made and the session runs with: the scripted ones unless a test
    // sets the real ones before making its file.
    std::shared_ptr<const PluginAppMigrations> migrations = rules;
};

// Covers the main database file, not its companions. A file that cannot be opened gives an empty
// array, so two unreadable files would compare as equal.
QByteArray fileHash(const QString& file) {
    QFile opened(file);
    if (!opened.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(opened.readAll(), QCryptographicHash::Sha256);
}

} // namespace

TEST_F(PluginAppUpgradeTest, AFileAtTheLatestVersionReturnsWithoutSnapshotOrHistory) {
    createOwned(2);
    openSessionOn(path);
    const PluginAppUpgradePlan reviewed = plan();
    EXPECT_EQ(reviewed.currentVersion, 2);
    EXPECT_TRUE(reviewed.pending().isEmpty());
    // Atomic because the upgrade reports through a future and its listener may be called on
    // another thread.
    std::atomic<int> told = 0;
    database->setCommitListener([&told] { ++told; });

    const PluginAppUpgradeResult result = upgrade(reviewed);
    EXPECT_EQ(told.load(), 0);
    // With nothing pending the call returns the version already there. It takes no snapshot, runs
    // no migration, opens no history entry and tells no listener.
    EXPECT_FALSE(result.snapshot);
    EXPECT_EQ(result.version, 2);
    EXPECT_FALSE(result.adopted);
    EXPECT_EQ(rules->applyCalls.load(), 0);
    EXPECT_TRUE(recoverySnapshots().isEmpty());
    EXPECT_TRUE(store->begun.isEmpty());
}

TEST_F(PluginAppUpgradeTest, UpgradeRunsThePendingMigrationAfterARecoverySnapshot) {
    createOwned(1);
    openSessionOn(path);
    const PluginAppUpgradePlan reviewed = plan();
    EXPECT_EQ(reviewed.currentVersion, 1);
    // Empty, because the file carries its own record of the app and needs no adoption.
    EXPECT_FALSE(reviewed.adopting);
    ASSERT_EQ(reviewed.pending().size(), 1);
    std::atomic<int> told = 0;
    database->setCommitListener([&told] { ++told; });

    const PluginAppUpgradeResult result = upgrade(reviewed);
    // One committed upgrade gives one notification.
    EXPECT_EQ(told.load(), 1);
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(result.version, 2);
    EXPECT_FALSE(result.adopted);
    EXPECT_EQ(appliedVersion(), 2);
    // The new table exists and is empty, and the row written at version 1 is still there.
    EXPECT_EQ(text("SELECT count(*) FROM entries"), QStringLiteral("0"));
    EXPECT_EQ(text("SELECT name FROM accounts"), QStringLiteral("cash"));

    const QList<Snapshot> taken = recoverySnapshots();
    ASSERT_EQ(taken.size(), 1);
    // The label names the app and the version being moved to, here 2, not the version the snapshot
    // contains.
    EXPECT_EQ(taken.front().label, QStringLiteral("Before Ledger v2 upgrade"));
    ASSERT_EQ(store->begun.size(), 1);
    ASSERT_TRUE(store->begun.front().snapshot);
    // The history entry points to the very snapshot that was taken, so the state before the
    // upgrade can be found from it.
    EXPECT_EQ(store->begun.front().snapshot->id, taken.front().id);
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_TRUE(store->finished.front().committed);
    // An upgrade reports no count of changed rows, even though it was committed.
    EXPECT_FALSE(store->finished.front().changedRows);
}

TEST_F(PluginAppUpgradeTest, AdoptionRecordsOwnershipWithoutTouchingUserTables) {
    // Made with plain SQL, so the tables match version 2 exactly but nothing in the file says
    // which app owns them.
    makeDatabase(path, (accountsSQL + ";" + entriesSQL + ";"
                        + "INSERT INTO accounts(name) VALUES ('cash'), ('bank');"
                          "INSERT INTO entries(account, amount) VALUES (1, 5), (2, 7);")
                           .constData());
    // A fingerprint of the whole schema, taken before the session opens. An object without SQL
    // text makes its joined value NULL, and group_concat skips it.
    const QString before = text("SELECT group_concat(type || name || sql, '|') FROM sqlite_schema");
    openSessionOn(path);

    // Adopting at the latest declared version leaves no migration to run. All that remains is to
    // record the ownership.
    PluginAppUpgradePlan reviewed = plan(2);
    // A title is text, never a pattern: "%1" in it stays as written.
    reviewed.app.app.title = QStringLiteral("Ledger %1");
    EXPECT_TRUE(reviewed.adopting);
    EXPECT_EQ(reviewed.currentVersion, 2);
    EXPECT_TRUE(reviewed.pending().isEmpty());

    const PluginAppUpgradeResult result = upgrade(reviewed);
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(result.version, 2);
    EXPECT_TRUE(result.adopted);
    EXPECT_EQ(appliedVersion(), 2);
    // Leaves out the tables that adoption adds, so the rest must equal the earlier fingerprint. An
    // underscore matches any character in LIKE, hence the escapes.
    EXPECT_EQ(text("SELECT group_concat(type || name || sql, '|') FROM sqlite_schema WHERE name NOT LIKE '\\_orvik\\_%' "
                   "ESCAPE '\\'"),
              before);
    EXPECT_EQ(text("SELECT group_concat(account || ':' || amount) FROM entries"), QStringLiteral("1:5,2:7"));
    ASSERT_EQ(recoverySnapshots().size(), 1);
    // Filling in the version with a second round of QString::arg would have replaced the %1 that
    // belongs to the title.
    EXPECT_EQ(recoverySnapshots().front().label, QStringLiteral("Before Ledger %1 v2 adoption"));
}

TEST_F(PluginAppUpgradeTest, PlanningRefusesFilesItCannotUpgradeOrAdopt) {
    // The accounts table alone would fit version 1. The extra notes table is what rules out
    // adoption.
    makeDatabase(path, (accountsSQL + "; CREATE TABLE notes(body TEXT);").constData());
    openSessionOn(path);
    // The same file is refused for three reasons: it has no metadata to upgrade from, it has an
    // object that version 1 does not declare, and version 3 lies beyond the two versions the
    // ledger declares.
    const struct {
        std::optional<std::int64_t> adopting;
        QString message;
    } cases[] = {
        {std::nullopt, QStringLiteral("Missing or modified Orvik App metadata. This database cannot be upgraded.")},
        {1, QStringLiteral("The database does not exactly match this app version. Extra/modified objects or existing "
                           "Orvik metadata cannot be adopted.")},
        {3, QStringLiteral("Choose a declared app schema version.")},
    };
    for (const auto& test : cases) {
        const auto error = expectThrow<DatabaseError>([&] { plan(test.adopting); });
        EXPECT_EQ(error.detail(), test.message);
    }

    // A session opened without app rules refuses to plan whatever the file contains.
    PluginDatabase withoutRules(path);
    withoutRules.prepare().waitForFinished();
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(withoutRules.appUpgradePlan(ledger())); }).detail(),
              QStringLiteral("App databases are not available."));
}

TEST_F(PluginAppUpgradeTest, ASchemaChangeAfterReviewIsRefusedInsideTheReservation) {
    createOwned(1);
    openSessionOn(path);
    const PluginAppUpgradePlan reviewed = plan();
    // Made through another connection after the review. The recorded app version is still 1, so
    // comparing versions alone would miss the new index.
    runScript(openWritable(path), "CREATE INDEX accounts_name ON accounts(name)");

    EXPECT_EQ(expectThrow<DatabaseError>([&] { upgrade(reviewed); }).detail(),
              QStringLiteral("App schema/history changed after review. Review again."));
    EXPECT_EQ(appliedVersion(), 1);
    // The refusal comes before the snapshot, the history entry and the migration, so none of them
    // is left behind.
    EXPECT_TRUE(recoverySnapshots().isEmpty());
    EXPECT_TRUE(store->begun.isEmpty());
    EXPECT_EQ(rules->applyCalls.load(), 0);
}

TEST_F(PluginAppUpgradeTest, AReplacedFileIsRefusedBeforeAnythingIsReserved) {
    createOwned(1);
    openSessionOn(path);
    const PluginAppUpgradePlan reviewed = plan();
    const QString moved = path + QStringLiteral(".old");
    // The copy has the same bytes under the same name but is a different file. The refusal
    // therefore rests on the file's identity, not on its content.
    ASSERT_TRUE(QFile::rename(path, moved));
    ASSERT_TRUE(QFile::copy(moved, path));

    EXPECT_EQ(expectThrow<DatabaseError>([&] { upgrade(reviewed); }).detail(),
              QStringLiteral("The database was replaced after upgrade review."));
    // A new review does not help either, since this session belongs to the file that was moved
    // away. The database has to be opened again.
    EXPECT_EQ(expectThrow<DatabaseError>([&] { plan(); }).detail(),
              QStringLiteral("Reopen the replaced database before inspecting upgrades."));
    EXPECT_EQ(appliedVersion(), 1);
    EXPECT_TRUE(recoverySnapshots().isEmpty());
}

TEST_F(PluginAppUpgradeTest, ASessionThroughASymbolicLinkCannotPlanOrUpgrade) {
    createOwned(1);
    const QString link = databases.path(QStringLiteral("link.sqlite"));
    ASSERT_TRUE(QFile::link(path, link));
    openSessionOn(link);
    const QString refusal = QStringLiteral("Open the actual app database file, not a symbolic link, before upgrading.");
    EXPECT_EQ(expectThrow<DatabaseError>([&] { plan(); }).detail(), refusal);

    // plan() refuses the link, so the plan is put together by hand. This shows that the upgrade
    // makes its own check and does not rely on the review having made it.
    PluginAppUpgradePlan reviewed;
    reviewed.app = ledger();
    reviewed.currentVersion = 1;
    // The identity the session itself recorded, so the plan does not look as if it came from a
    // replaced file.
    reviewed.identity = *finishedResult(database->recordedIdentity());
    reviewed.schemaVersion = SQLiteValue::integer(2);
    EXPECT_EQ(expectThrow<DatabaseError>([&] { upgrade(reviewed); }).detail(), refusal);
    EXPECT_EQ(appliedVersion(), 1);
}

TEST_F(PluginAppUpgradeTest, AFailingMigrationLeavesTheFileUnchangedAndKeepsTheSnapshot) {
    createOwned(1);
    openSessionOn(path);
    const PluginAppUpgradePlan reviewed = plan();
    // Set after the review, so planning succeeds and the failure comes from the run itself.
    rules->failApply = QStringLiteral("Migration 2 failed.");
    std::atomic<int> told = 0;
    database->setCommitListener([&told] { ++told; });

    EXPECT_EQ(expectThrow<DatabaseError>([&] { upgrade(reviewed); }).detail(), QStringLiteral("Migration 2 failed."));
    EXPECT_EQ(told.load(), 0);
    // The migration was started once, so the failure happened after the snapshot and inside the
    // work that has to be rolled back.
    EXPECT_EQ(rules->applyCalls.load(), 1);
    EXPECT_EQ(appliedVersion(), 1);
    EXPECT_EQ(text("SELECT count(*) FROM sqlite_schema WHERE name = 'entries'"), QStringLiteral("0"));
    EXPECT_EQ(text("PRAGMA integrity_check"), QStringLiteral("ok"));
    // The snapshot is kept although the upgrade failed, and the history entry is closed as not
    // committed.
    ASSERT_EQ(recoverySnapshots().size(), 1);
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_FALSE(store->finished.front().committed);

    // The same plan applies once the runner succeeds: the failed run left nothing behind.
    rules->failApply.reset();
    EXPECT_EQ(upgrade(reviewed).version, 2);
    EXPECT_EQ(appliedVersion(), 2);
    // Still one in total: the failed run told nobody and the successful one told the listener
    // once.
    EXPECT_EQ(told.load(), 1);
}

// With the real App rules, once the migration's last statement has run and right before the last
// checks and COMMIT, the session is revoked or the file is moved away and a copy takes its place:
// the upgrade is refused, neither the file at the path nor the moved one gets the migration, the
// recovery snapshot taken before it stays and opens, and the history records it as not committed.
TEST_F(PluginAppUpgradeTest, ASessionRevokedOrAFileReplacedRightBeforeCommitCommitsNothing) {
    // Has to come before createOwned(), because the same rules must make the file and upgrade it.
    migrations = pluginAppRules();
    const struct {
        const char* name;
        // A plain function pointer takes lambdas without captures, so the session and both paths
        // are passed in as arguments.
        void (*act)(PluginDatabase& database, const QString& file, const QString& moved);
        QString refusal;
        bool moves;
    } cases[] = {
        {"session revoked", [](PluginDatabase& database, const QString&, const QString&) { database.revoke(); },
         QStringLiteral("The database session is closed or replaced."), false},
        {"file replaced",
         [](PluginDatabase&, const QString& file, const QString& moved) {
             // The session keeps its open file under the new name, while the path now leads to a
             // copy. Committing would change a file that is no longer the one at the path.
             ASSERT_TRUE(QFile::rename(file, moved));
             ASSERT_TRUE(QFile::copy(moved, file));
         },
         QStringLiteral("The database path changed during upgrade."), true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets its own file, named after the case, and a new history store, so the
        // counts of one entry below hold for every round.
        path = databases.path(QString::fromUtf8(test.name) + QStringLiteral(".sqlite"));
        const QString moved = path + QStringLiteral(".old");
        store = std::make_shared<FakeHistoryStore>();
        createOwned(1);
        openSessionOn(path);
        const PluginAppUpgradePlan reviewed = plan();
        ASSERT_EQ(reviewed.pending().size(), 1);
        const QByteArray before = fileHash(path);
        std::atomic<int> told = 0;
        database->setCommitListener([&told] { ++told; });
        bool acted = false;
        // The hook may be called more than once, but the act must happen once: a second rename
        // would find the .old name already taken.
        database->setBeforeCommitForTesting([&] {
            if (!std::exchange(acted, true))
                test.act(*database, path, moved);
        });

        EXPECT_EQ(refusalOutcome([&] { upgrade(reviewed); }), test.refusal);
        // Without this the test could pass on a refusal that came earlier and had nothing to do
        // with the moment before COMMIT.
        EXPECT_TRUE(acted);
        EXPECT_EQ(told.load(), 0);
        // After a replacement this hashes the copy. The moved file is examined by the queries
        // below.
        EXPECT_EQ(fileHash(path), before);
        // The file at the path is checked in both cases, and the moved one too when there is one,
        // since the open connection still belongs to it.
        for (const QString& file : test.moves ? QStringList{path, moved} : QStringList{path}) {
            SCOPED_TRACE(file.toStdString());
            EXPECT_EQ(firstValue(file, "PRAGMA integrity_check"), QStringLiteral("ok"));
            // SQLite raises this number with every schema change, so a value equal to the reviewed
            // one means that no part of the migration was committed.
            EXPECT_EQ(firstValue(file, "PRAGMA schema_version").toLongLong(), reviewed.schemaVersion.integerValue());
            EXPECT_EQ(appliedVersion(file), 1);
            EXPECT_EQ(firstValue(file, "SELECT count(*) FROM sqlite_schema WHERE name = 'entries'"), QStringLiteral("0"));
            EXPECT_EQ(firstValue(file, "SELECT group_concat(name) FROM accounts"), QStringLiteral("cash"));
        }
        ASSERT_EQ(store->begun.size(), 1);
        ASSERT_TRUE(store->begun.front().snapshot);
        // Opening the snapshot shows that it can still be used for recovery, not merely that the
        // history mentions it.
        EXPECT_TRUE(finishedResult(snapshots->open(*store->begun.front().snapshot)));
        ASSERT_EQ(store->finished.size(), 1);
        EXPECT_FALSE(store->finished.front().committed);
    }
}
