/*
 * Creates app and blank databases through PluginAppService on real files in a temporary folder and
 * checks what is left there. A Service bundles the service with scripted rules, a write policy, a
 * lease and a fake history, and failureOf() turns the outcome of a call into one string to
 * compare. Tests interfere at three points: before the call, through the beforeCommit hook while
 * the staging file is being built, and through replaced FileCalls at the opening, flush and
 * rename. Write access travels as an epoch read before the work starts, so a lock that was set and
 * lifted again still counts as lost access.
 */
#include "OrvikCore/Plugins/Host/PluginAppService.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileCalls.h"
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

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace orvik;
using namespace orvik::test;

namespace {

// Expected both when the name is found taken at the start and when a file turns up there during
// the build.
const QString exists =
    QStringLiteral("Destination or companion file exists. Choose a new filename; app creation never replaces files.");
// Expected for .db and .sqlite3 names. The suffix is matched without regard to case, as
// Notes.SQLITE is expected to succeed.
const QString chooseName = QStringLiteral("Choose a new .sqlite filename.");

// Seeds give a value for body alone, so id is left to the database. Reading the rows back by id
// gives them in seed order.
const PluginAppTable notes{QStringLiteral("notes"),
                           {{QStringLiteral("id"), QStringLiteral("INTEGER"), std::nullopt, true, std::nullopt},
                            {QStringLiteral("body"), QStringLiteral("TEXT"), {}, {}, {}}}};

// Declares a single migration, version 1, which brings in the notes table. Each call builds a new
// value, so create() can move it away without affecting another test.
PluginApp notesApp() {
    PluginApp app;
    app.id = QStringLiteral("notes");
    app.title = QStringLiteral("Notes");
    app.migrations = {{1, {notes}, std::nullopt}};
    return app;
}

// Turns each string into one row holding a single text value, matching the single column named in
// the seed. For example, seed({"first", "second"}) gives two rows for body. A further column would
// need a further value in every row, in the same order.
PluginTemplateSeed seed(std::initializer_list<const char*> bodies) {
    PluginTemplateSeed made{QStringLiteral("notes"), {QStringLiteral("body")}, {}};
    for (const char* body : bodies)
        made.rows.append({PluginSQLValue{QStringLiteral("text"), QByteArray(body)}});
    return made;
}

// Gives success and failure the same form, so that one string comparison checks either. The future
// is taken by value, but copies of a QFuture share one result, so a caller that kept its own can
// still read the created value afterwards.
template <class T>
QString failureOf(QFuture<T> future) {
    try {
        (void)finishedResult(future);
    } catch (...) {
        return failureSentence(std::current_exception());
    }
    // The brackets keep this apart from the sentences expected for real failures.
    return QStringLiteral("(no failure)");
}

// The order of the members matters. The rules must exist before the service that is built from
// them, and the folder comes first so that it is destroyed last, after the service that works in
// it.
struct Service {
    QTemporaryDir folder;
    std::shared_ptr<ScriptedAppMigrations> rules = std::make_shared<ScriptedAppMigrations>();
    PluginAppService service{rules};
    std::shared_ptr<PluginWritePolicy> policy = std::make_shared<PluginWritePolicy>();
    std::shared_ptr<PluginReadLifetime> lease = std::make_shared<PluginReadLifetime>();
    std::shared_ptr<FakeHistoryStore> history = std::make_shared<FakeHistoryStore>();

    // Writes start unlocked, so a test about locked writes has to call update(false) itself.
    Service() { policy->update(true); }

    // Builds a name inside the temporary folder and creates nothing. Most tests rely on the
    // default name being free.
    QString path(const char* name = "new.sqlite") const { return folder.filePath(QString::fromUtf8(name)); }
    // Passing std::nullopt as the app asks for a blank database. A service given in `through` runs
    // the call instead of the member, with the same policy, lease and history, so the checks on
    // this object still apply to it.
    QFuture<PluginAppCreation> create(const QString& destination, QList<PluginTemplateSeed> seeds = {},
                                      std::optional<PluginApp> app = notesApp(), PluginAppService* through = nullptr) {
        // The epoch is read here, at the moment of the call, so a lock set later, during the
        // build, makes it stale. A test that needs an epoch from before a change must call the
        // service directly.
        return (through ? *through : service).create(std::move(app), QStringLiteral("com.example.notes"), destination, policy,
                              policy->epoch(), lease, std::move(seeds),
                              PluginHistoryContext{history, QStringLiteral("com.example.notes"), QStringLiteral("Create app: Notes")});
    }
    // Hidden is needed because staging names start with a dot. System is needed for the FIFO and
    // the dangling link, which QDir otherwise leaves out of a listing.
    QStringList names() const { return QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot); }
};

} // namespace

TEST(PluginAppService, AnAppDatabaseIsPublishedWithItsSeedsAndRecorded) {
    Service test;
    const QString destination = test.path("Notes.SQLITE");
    EXPECT_EQ(failureOf(test.create(destination, {seed({"first", "second"})})), QStringLiteral("(no failure)"));
    // A single name shows that the staging file is gone, that no -wal, -shm or -journal companion
    // is left, and that the case of the chosen name was kept.
    EXPECT_EQ(test.names(), QStringList{QStringLiteral("Notes.SQLITE")});
    // The inner query sorts the rows before group_concat joins them, so the result also shows that
    // the seeds went in by order.
    EXPECT_EQ(firstValue(destination, "SELECT group_concat(body, ',') FROM (SELECT body FROM notes ORDER BY id)"),
              QStringLiteral("first,second"));
    // The file itself records which plugin and app own it, in a table beside the app's own.
    EXPECT_EQ(firstValue(destination, "SELECT plugin || '/' || app FROM _orvik_app"), QStringLiteral("com.example.notes/notes"));
    // Asserted rather than expected, since reading element 0 of an empty list would abort the run.
    ASSERT_EQ(test.history->begun.size(), 1);
    EXPECT_EQ(test.history->begun[0].sourcePath, destination);
    EXPECT_EQ(test.history->begun[0].operation, QStringLiteral("Create app: Notes"));
    ASSERT_EQ(test.history->finished.size(), 1);
    EXPECT_TRUE(test.history->finished[0].committed);
}

// The steps share one folder and their order counts: the refusals come first, so the empty folder
// proves that none of them made a file, and the repeated name comes last because it needs the file
// from the successful call.
TEST(PluginAppService, ABlankDatabaseIsEmptyAndTakesNoSeeds) {
    Service test;
    // The last argument is the user's approval. Without it the call is refused although writes are
    // unlocked.
    EXPECT_EQ(failureOf(test.service.createBlank(test.path(), test.policy, false)),
              QStringLiteral("Approve creation of a new blank database."));
    // A blank database has no app and so no table that could take the rows. The seeds are refused,
    // not dropped in silence.
    EXPECT_EQ(failureOf(test.create(test.path(), {seed({"x"})}, std::nullopt)),
              QStringLiteral("Blank databases cannot contain app samples."));
    EXPECT_TRUE(test.names().isEmpty());
    test.policy->update(false);
    // Writes already locked when createBlank() starts give this sentence. A lock that arrives
    // while it is working gives the one about revoked access instead.
    EXPECT_EQ(failureOf(test.service.createBlank(test.path(), test.policy, true)), QStringLiteral("Unlock Orvik to make changes."));
    test.policy->update(true);
    EXPECT_EQ(failureOf(test.service.createBlank(test.path(), test.policy, true)), QStringLiteral("(no failure)"));
    // The count covers every schema object, so it also rules out the ownership table that an app
    // database gets.
    EXPECT_EQ(firstValue(test.path(), "SELECT count(*) FROM sqlite_schema"), QStringLiteral("0"));
    EXPECT_EQ(firstValue(test.path(), "PRAGMA user_version"), QStringLiteral("0"));
    EXPECT_EQ(test.names(), QStringList{QStringLiteral("new.sqlite")});
    // The same name again is refused, and the first file stays as it was.
    EXPECT_EQ(failureOf(test.service.createBlank(test.path(), test.policy, true)), exists);
    EXPECT_EQ(test.names(), QStringList{QStringLiteral("new.sqlite")});
    EXPECT_EQ(firstValue(test.path(), "SELECT count(*) FROM sqlite_schema"), QStringLiteral("0"));
}

// Covers the time between taking the ticket and starting the work, when the user may lock writes
// or the session may close.
TEST(PluginAppService, AccessLostBeforeTheStartTouchesNothing) {
    const struct {
        const char* name;
        // Changes the access after the ticket was taken and before create() is called.
        std::function<void(Service&)> before;
        QString expected;
    } cases[] = {
        {"writes locked and unlocked again (a new epoch)", [](Service& t) { t.policy->update(false); t.policy->update(true); },
         QStringLiteral("Plugin editing access was revoked. No changes were committed.")},
        {"writes locked", [](Service& t) { t.policy->update(false); },
         QStringLiteral("Plugin editing access was revoked. No changes were committed.")},
        {"the lease revoked", [](Service& t) { t.lease->revoke(); }, QStringLiteral("The database session is closed or replaced.")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Service service;
        // Must be read before the change below. In the first case writes are unlocked again by the
        // time of the call, so the old epoch is the one sign that access was lost in between.
        const std::int64_t ticket = service.policy->epoch();
        test.before(service);
        // Calls the service directly because the helper would read the current epoch and so hide
        // the change. No seeds and no history are passed.
        EXPECT_EQ(failureOf(service.service.create(notesApp(), QStringLiteral("com.example.notes"), service.path(),
                                                   service.policy, ticket, service.lease, {}, std::nullopt)),
                  test.expected);
        EXPECT_TRUE(service.names().isEmpty());
        // The refusal comes before the app's migrations are run, not from a rollback after them.
        EXPECT_EQ(service.rules->applyCalls, 0);
    }
}

TEST(PluginAppService, DestinationsThatExistOrAreNotNewSqliteFilesAreRefusedUntouched) {
    // A companion alone is enough to refuse, since SQLite could take a leftover -wal or -journal
    // for part of the new database. The dangling link shows that the name itself is tested:
    // following the link would find nothing and report the name as free.
    const struct {
        const char* name;
        // Sets up the obstacle and returns the destination to ask for, which in the last three
        // cases is a name that was not created.
        std::function<QString(Service&)> prepare; // returns the destination
        QString expected;
    } cases[] = {
        {"an existing file", [](Service& t) { makeDatabase(t.path(), "CREATE TABLE kept(x)"); return t.path(); }, exists},
        {"only a -wal companion", [](Service& t) { QFile f(t.path("new.sqlite-wal")); f.open(QIODevice::WriteOnly); return t.path(); }, exists},
        {"only a -shm companion", [](Service& t) { QFile f(t.path("new.sqlite-shm")); f.open(QIODevice::WriteOnly); return t.path(); }, exists},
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
        // Taken after prepare(), so the obstacle itself belongs to the expected listing and only a
        // change made by create() shows up.
        const QStringList before = service.names();
        EXPECT_EQ(failureOf(service.create(destination)), test.expected);
        EXPECT_EQ(service.names(), before);
        EXPECT_EQ(service.rules->applyCalls, 0);
        // A refused creation still closes its history entry, marked as not committed.
        ASSERT_EQ(service.history->finished.size(), 1);
        EXPECT_FALSE(service.history->finished[0].committed);
    }
    // The existing file was left as it was.
    Service kept;
    // The loop compares names, which would not reveal a file overwritten in place, so here the
    // content is read back as well.
    makeDatabase(kept.path(), "CREATE TABLE kept(x)");
    EXPECT_EQ(failureOf(kept.create(kept.path())), exists);
    EXPECT_EQ(firstValue(kept.path(), "SELECT name FROM sqlite_schema"), QStringLiteral("kept"));
}

// Each case acts from the beforeCommit hook, when the staging database has been opened and its
// transaction has not yet been committed.
TEST(PluginAppService, WhatHappensDuringTheBuildLeavesNoStagingFileAndPublishesNothing) {
    const struct {
        const char* name;
        // Runs inside the build. The case that sets failApply depends on the scripted rules
        // reading it after they have called this hook.
        std::function<void(Service&, SQLiteConnection&)> during;
        QString expected;
        // Empty except where the case itself puts a file at the destination, which must then
        // outlive the refused creation.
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
        // The hook holds references to this iteration's service and case. That works because
        // failureOf() has the finished result before either goes out of scope.
        service.rules->beforeCommit = [&](SQLiteConnection& connection) { test.during(service, connection); };
        EXPECT_EQ(failureOf(service.create(service.path(), {seed({"x"})})), test.expected);
        EXPECT_EQ(service.names(), test.left);
    }
    // The file someone else created stays theirs.
    Service other;
    other.rules->beforeCommit = [&](SQLiteConnection&) {
        // The file is closed when the hook returns, so its four bytes are written before the
        // service reaches publication.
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
    // A service can be built without app rules. A request for an app is then refused, even with
    // writes unlocked and a fresh lease.
    PluginAppService service(nullptr);
    const auto policy = std::make_shared<PluginWritePolicy>();
    policy->update(true);
    EXPECT_EQ(failureOf(service.create(notesApp(), QStringLiteral("com.example.notes"), folder.filePath(QStringLiteral("a.sqlite")),
                                       policy, policy->epoch(), std::make_shared<PluginReadLifetime>(), {}, std::nullopt)),
              QStringLiteral("App databases are not available."));
    // Uses the same filters as Service::names(), as a plain emptiness check would miss a hidden
    // staging file.
    EXPECT_TRUE(QDir(folder.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

namespace {

// Lets a replaced fsync tell the staging file from its folder, since both are flushed through the
// same call. A descriptor that cannot be examined counts as not being a folder.
bool isFolder(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

// Faults at the flush, the last checks and the publication: nothing is published unless the
// rename happened, no staging name is left, and another's file stays as it was.
TEST(PluginAppService, FaultsAroundPublicationLeaveNoStagingNameAndNoPartialFile) {
    const QString revoked = QStringLiteral("Plugin editing access was revoked. No changes were committed.");
    const struct {
        const char* name;
        // Edits the file calls, or the service's hooks, before the service under test is built
        // from them.
        std::function<void(FileCalls&, Service&)> adjust;
        QString expected;
        QStringList left;
        bool committed;
    } cases[] = {
        {"the staging flush fails",
         [](FileCalls& calls, Service&) {
             // Fails for the staging file and lets a folder through. The comma expression sets
             // errno first and then yields -1, the way a failing system call reports.
             calls.fsync = [](int fd) { return isFolder(fd) ? ::fsync(fd) : (errno = EIO, -1); };
         },
         QStringLiteral("Cannot flush app database."), {}, false},
        {"writes locked after the flush",
         [](FileCalls& calls, Service& t) {
             // Locks writes and then flushes for real, so the flush itself succeeds and only a
             // check made after it can stop the publication.
             calls.fsync = [&t](int fd) { t.policy->update(false); return ::fsync(fd); };
         },
         revoked, {}, false},
        {"the lease revoked after the flush",
         [](FileCalls& calls, Service& t) {
             calls.fsync = [&t](int fd) { t.lease->revoke(); return ::fsync(fd); };
         },
         QStringLiteral("The database session is closed or replaced."), {}, false},
        {"the exclusive rename fails",
         [](FileCalls& calls, Service&) {
             // EIO is a real failure and must end the creation. EINVAL, used further down, leads
             // to the fallback instead.
             calls.renameNoReplaceAt = [](int, const char*, const char*) { return errno = EIO, -1; };
         },
         QStringLiteral("Could not publish app database without overwriting a file."), {}, false},
        {"a file created at the destination just before the rename",
         [](FileCalls& calls, Service& t) {
             // Creates the file at the last moment, after the service's own checks, so that only
             // the exclusive rename can notice it. The real rename then runs and must refuse.
             calls.renameNoReplaceAt = [&t](int folder, const char* from, const char* to) {
                 QFile other(t.path());
                 if (other.open(QIODevice::WriteOnly))
                     other.write("theirs");
                 // Closing writes out the buffered bytes, so the rename meets a complete file.
                 other.close();
                 return FileCalls::system().renameNoReplaceAt(folder, from, to);
             };
         },
         QStringLiteral("Could not publish app database without overwriting a file."), {QStringLiteral("new.sqlite")}, false},
        {"no exclusive rename on this file system: a new link publishes",
         [](FileCalls& calls, Service&) {
             // EINVAL is what the service takes as a file system without exclusive rename. A hard
             // link keeps the same promise, because linking fails when the name already exists.
             calls.renameNoReplaceAt = [](int, const char*, const char*) { return errno = EINVAL, -1; };
         },
         QStringLiteral("(no failure)"), {QStringLiteral("new.sqlite")}, true},
        {"the staging name swapped while SQLite held the file",
         [](FileCalls&, Service& t) {
             // Moves the real staging database aside and puts an empty file under its name, so
             // name and open file no longer belong together. The swapped file is cleaned up with
             // the staging name, while moved.bin stays because it has a name the service did not
             // give.
             t.rules->beforeCommit = [&t](SQLiteConnection&) {
                 const QStringList staged = QDir(t.folder.path()).entryList({QStringLiteral(".orvik-app-*.sqlite")},
                                                                           QDir::Files | QDir::Hidden);
                 // A failed assertion leaves just this hook, not the test, so the build would go
                 // on and the later comparisons would fail too.
                 ASSERT_EQ(staged.size(), 1);
                 ASSERT_TRUE(QFile::rename(t.path(staged[0].toUtf8().constData()), t.path("moved.bin")));
                 QFile swapped(t.path(staged[0].toUtf8().constData()));
                 ASSERT_TRUE(swapped.open(QIODevice::WriteOnly));
             };
         },
         QStringLiteral("Cannot create private app staging file."), {QStringLiteral("moved.bin")}, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Service service;
        FileCalls calls;
        test.adjust(calls, service);
        // Built after adjust() so that it receives the changed calls. It shares the scripted rules
        // with the fixture's service, which keeps the beforeCommit hook in force.
        PluginAppService faulty(service.rules, calls);
        EXPECT_EQ(failureOf(service.create(service.path(), {seed({"x"})}, notesApp(), &faulty)), test.expected);
        EXPECT_EQ(service.names(), test.left);
        ASSERT_EQ(service.history->finished.size(), 1);
        // Committed follows publication: it is true for the link fallback and false for every case
        // that ends in an error.
        EXPECT_EQ(service.history->finished[0].committed, test.committed);
    }
    // The file that appeared just before the rename is byte-identical afterwards.
    Service other;
    FileCalls calls;
    calls.renameNoReplaceAt = [&other](int folder, const char* from, const char* to) {
        QFile theirs(other.path());
        if (theirs.open(QIODevice::WriteOnly))
            theirs.write("theirs");
        theirs.close();
        return FileCalls::system().renameNoReplaceAt(folder, from, to);
    };
    PluginAppService faulty(other.rules, calls);
    // The wording is already compared in the table above, so any failure will do here. This run
    // creates a blank database, which covers that path too.
    EXPECT_NE(failureOf(other.create(other.path(), {}, std::nullopt, &faulty)), QStringLiteral("(no failure)"));
    QFile theirs(other.path());
    ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
    EXPECT_EQ(theirs.readAll(), QByteArray("theirs"));
}

// A folder that cannot be flushed after the rename leaves the file published and the write
// recorded as committed; the caller is warned beside the success.
TEST(PluginAppService, AFolderFlushFailureIsAWarningBesideThePublishedFile) {
    Service test;
    FileCalls calls;
    // The reverse of the earlier replacement: the staging file is flushed for real and the folder
    // fails. By then the rename has happened and cannot be reported as a failure.
    calls.fsync = [](int fd) { return isFolder(fd) ? (errno = EIO, -1) : ::fsync(fd); };
    PluginAppService faulty(test.rules, calls);
    // Kept in a variable because it is read twice, first for a failure and then for the warning.
    QFuture<PluginAppCreation> created = test.create(test.path(), {}, std::nullopt, &faulty);
    ASSERT_EQ(failureOf(created), QStringLiteral("(no failure)"));
    EXPECT_EQ(finishedResult(created).warning,
              QStringLiteral("The database was created, but its folder could not be flushed; a power loss now could lose it."));
    EXPECT_EQ(test.names(), QStringList{QStringLiteral("new.sqlite")});
    // Opening the file and reading from it shows that the published file is a usable database in
    // spite of the warning.
    EXPECT_EQ(firstValue(test.path(), "PRAGMA user_version"), QStringLiteral("0"));
    ASSERT_EQ(test.history->finished.size(), 1);
    EXPECT_TRUE(test.history->finished[0].committed);

    // Without the fault nothing is said beside the success.
    Service clean;
    QFuture<PluginAppCreation> plain = clean.service.createBlank(clean.path(), clean.policy, true);
    ASSERT_EQ(failureOf(plain), QStringLiteral("(no failure)"));
    EXPECT_FALSE(finishedResult(plain).warning.has_value());
}

// Writes locked once the staging file exists are noticed inside the blank transaction; locked at
// the flush, right before publishing. Either way nothing is published and no staging name is left.
TEST(PluginAppService, ABlankCreationChecksWritesInsideItsTransactionAndBeforePublishing) {
    const struct {
        const char* name;
        // Both changes lock writes after createBlank() has accepted the call, so its check at the
        // start cannot be what refuses.
        std::function<void(FileCalls&, Service&)> adjust;
    } cases[] = {
        {"locked as the staging file is created",
         [](FileCalls& calls, Service& t) {
             // Locks first and then opens for real, so the staging file does come into being and
             // has to be removed again.
             calls.openat = [&t](int folder, const char* name, int flags, mode_t mode) {
                 t.policy->update(false);
                 return FileCalls::system().openat(folder, name, flags, mode);
             };
         }},
        {"locked at the flush",
         [](FileCalls& calls, Service& t) {
             // The transaction has already passed its own check at this point, which leaves the
             // one right before publishing.
             calls.fsync = [&t](int fd) {
                 t.policy->update(false);
                 return ::fsync(fd);
             };
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Service service;
        FileCalls calls;
        test.adjust(calls, service);
        PluginAppService faulty(service.rules, calls);
        // The sentence is the one for revoked access, not the request to unlock, because writes
        // were still unlocked when the call began.
        EXPECT_EQ(failureOf(faulty.createBlank(service.path(), service.policy, true)),
                  QStringLiteral("Plugin editing access was revoked. No changes were committed."));
        EXPECT_TRUE(service.names().isEmpty());
    }
}
