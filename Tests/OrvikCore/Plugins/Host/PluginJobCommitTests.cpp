/*
 * Tests two steps of a plugin write job: validateJobPlan, which checks a plan by itself, and
 * commitJob, which applies it to a real SQLite file. The fixture builds a small database, opens a
 * session on it and hands every commit a revision that pins the file as it was when the plan was
 * reviewed. A revision therefore has to be taken before the change a test wants noticed. Each
 * refusal is judged by its exact sentence and by what it leaves behind: the bytes of the file, the
 * recovery snapshots and the entries of the fake history store. Hooks inside the snapshot copy and
 * right before COMMIT place a failure at an exact moment.
 */
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Support/BulkWriteTest.h"
#include "OrvikCore/Plugins/Support/FakeHistoryStore.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>

using namespace orvik;
using namespace orvik::test;

namespace {

// One sentence stands for every size and count limit, so a case expecting it can't tell which
// limit refused the plan. Each case therefore has to break a single limit and stay inside the
// others.
const QString planLimit =
    QStringLiteral("Job plans support up to 20 statements, 100 expected changed rows and 64 KiB.");
// Expected both from checkJobRevision alone and from commitJob, which makes the same check of the
// pinned revision itself.
const QString changedAfterReview = QStringLiteral("The database changed after job review. Generate a new plan.");

// `expected` is the number of rows the statement is meant to change. The default of 0 adds nothing
// to the plan's total of 100.
PluginMutation mutation(const QString& sql, std::int64_t expected = 0, QList<PluginSQLValue> parameters = {}) {
    return PluginMutation{sql, std::move(parameters), expected};
}

// A statement whose SQL text takes exactly `bytes` UTF-8 bytes.
PluginMutation sized(qsizetype bytes) {
    // The padding sits behind `--`, so the text stays one valid DELETE that matches no row. Every
    // character is ASCII, which makes characters and UTF-8 bytes the same count: the head takes
    // 29, so sized(100) adds 71 times `x`. `bytes` must not be below 29.
    const QString head = QStringLiteral("DELETE FROM items WHERE 0 -- ");
    return mutation(head + QString(bytes - head.size(), u'x'));
}

// The copies are identical, so expected rows add up: 20 copies of 5 make exactly 100.
QList<PluginMutation> repeated(qsizetype count, const PluginMutation& statement) {
    return QList<PluginMutation>(count, statement);
}

// Two statements whose plan JSON ([a,b]) takes exactly `bytes` bytes.
QList<PluginMutation> planOfJsonBytes(qsizetype bytes) {
    // The first statement takes the largest SQL text allowed, which leaves the second one short
    // enough to stay within its own limit. At 65,537 bytes in all, the JSON size is then the only
    // limit broken.
    const PluginMutation first = sized(32768);
    const PluginMutation probe = sized(100);
    // 3 counts the two brackets and the comma. The probe's JSON size less its 100 bytes of SQL is
    // the cost of the fields around the text; that cost doesn't depend on the length, because
    // nothing in the text needs escaping. Whatever `fixed` leaves of `bytes` is the SQL of the
    // second statement.
    const qsizetype fixed = 3 + first.toJson().size() + probe.toJson().size() - 100;
    return {first, sized(bytes - fixed)};
}

// Limits are tested in pairs, the last value accepted and the first refused. Expected rows count
// for the plan as a whole: two statements of 60 are refused although each is below 100. A null
// value must have no payload at all, so an empty QByteArray is refused where `{}` passes. The last
// case breaks a limit and holds a bad value too, which fixes the order: limits are checked before
// values.
TEST(PluginJobPlanTest, ValidatesStatementPlans) {
    const PluginSQLValue integer{QStringLiteral("integer"), QByteArray("1")};
    const struct {
        const char* name;
        QList<PluginMutation> plan;
        QString message; // empty: accepted
    } cases[] = {
        {"20 statements", repeated(20, mutation(QStringLiteral("DELETE FROM items"), 5)), {}},
        {"21 statements", repeated(21, mutation(QStringLiteral("DELETE FROM items"))), planLimit},
        {"100 expected in all", {mutation(QStringLiteral("DELETE FROM a"), 100), mutation(QStringLiteral("DELETE FROM b"))}, {}},
        {"101 expected in all", {mutation(QStringLiteral("DELETE FROM a"), 100), mutation(QStringLiteral("DELETE FROM b"), 1)}, planLimit},
        {"two of 60 expected", repeated(2, mutation(QStringLiteral("DELETE FROM items"), 60)), planLimit},
        {"no statements", {}, {}},
        {"101 expected on one", {mutation(QStringLiteral("DELETE FROM a"), 101)}, planLimit},
        {"negative expected", {mutation(QStringLiteral("DELETE FROM a"), -1)}, planLimit},
        {"32,768-byte SQL", {sized(32768)}, {}},
        {"32,769-byte SQL", {sized(32769)}, planLimit},
        {"NUL in SQL", {mutation(QStringLiteral("DELETE FROM a") + QChar(0) + QStringLiteral("x"))}, planLimit},
        {"128 parameters", {mutation(QStringLiteral("SELECT 1"), 0, QList<PluginSQLValue>(128, integer))}, {}},
        {"129 parameters", {mutation(QStringLiteral("SELECT 1"), 0, QList<PluginSQLValue>(129, integer))}, planLimit},
        {"64 KiB of JSON", planOfJsonBytes(65536), {}},
        {"64 KiB and one byte of JSON", planOfJsonBytes(65537), planLimit},
        {"null with payload",
         {mutation(QStringLiteral("SELECT ?"), 0, {PluginSQLValue{QStringLiteral("null"), QByteArray()}})},
         QStringLiteral("NULL must omit its payload.")},
        {"null without payload", {mutation(QStringLiteral("SELECT ?"), 0, {PluginSQLValue{QStringLiteral("null"), {}}})}, {}},
        {"bad conversion",
         {mutation(QStringLiteral("SELECT ?"), 0, {PluginSQLValue{QStringLiteral("integer"), QByteArray("1.5")}})},
         QStringLiteral("Invalid typed query parameter.")},
        {"limits before values",
         repeated(21, mutation(QStringLiteral("SELECT ?"), 0, {PluginSQLValue{QStringLiteral("null"), QByteArray("1")}})),
         planLimit},
    };
    for (const auto& test : cases) {
        // An accepted plan has no error to inspect, so the loop moves on before the checks of
        // sentence and code.
        if (test.message.isEmpty()) {
            EXPECT_NO_THROW(validateJobPlan(test.plan)) << test.name;
            continue;
        }
        const auto error = expectThrow<DatabaseError>([&] { validateJobPlan(test.plan); });
        EXPECT_EQ(error.detail(), test.message) << test.name;
        EXPECT_EQ(error.code(), 1) << test.name;
    }
}

// Parent 1 has three children and parent 2 has one, so deleting parent 1 removes four rows and
// leaves one child. These counts and the quantities 1 and 2 are what the tests below compare with.
constexpr const char* fixtureScript = R"(
    CREATE TABLE items(id INTEGER PRIMARY KEY, qty INTEGER);
    INSERT INTO items(id, qty) VALUES (1, 1), (2, 2);
    CREATE TABLE parent(id INTEGER PRIMARY KEY);
    CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id) ON DELETE CASCADE);
    INSERT INTO parent(id) VALUES (1), (2);
    INSERT INTO child(parent_id) VALUES (1), (1), (1), (2);
)";

// Comparing hashes shows that a refused commit left the file byte for byte as it was, which
// queries alone could not. A file that can't be opened gives an empty array.
QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Each test gets its own database file and session. The lease, snapshot service and history store
// used below are inherited from BulkWriteTest.
class PluginJobCommitTest : public BulkWriteTest {
protected:
    void SetUp() override {
        BulkWriteTest::SetUp();
        // The file has to exist, and `path` has to be set, before the session is opened, as
        // openSession is not handed a path here. The second text given to openSession comes back
        // as the operation of the history entry.
        path = databases.create(QStringLiteral("job.sqlite"), fixtureScript);
        openSession(QStringLiteral("com.example.jobs"), QStringLiteral("Write job: tidy"));
    }

    // Waits for the revision, so the file is pinned by the time this returns. Whatever commits to
    // the file afterwards makes the revision stale.
    std::shared_ptr<PluginJobRevision> revision() { return finishedResult(database->jobRevision()); }

    // Deletes parent 1 (its three children go with it) and changes one item.
    static PluginJobPlan cascadingPlan() {
        // Expected rows count what a statement changes directly: the DELETE expects 1 although the
        // cascade takes three more rows. The commit's own count includes them, 1 + 3 + 1 = 5.
        PluginJobPlan plan;
        plan.statements = {mutation(QStringLiteral("DELETE FROM parent WHERE id = 1"), 1),
                           mutation(QStringLiteral("UPDATE items SET qty = ? WHERE id = 2"), 1,
                                    {PluginSQLValue{QStringLiteral("integer"), QByteArray("20")}})};
        return plan;
    }

    PluginJobCommit commit(PluginJobPlan plan, std::shared_ptr<PluginJobRevision> pinned) {
        // The ticket is drawn when the commit starts, so write access withdrawn while it runs
        // invalidates a ticket that was good at the start. The first of the two empty arguments is
        // the callback for row progress, which these tests don't need.
        return finishedResult(database
            ->commitJob(std::move(plan), std::move(pinned), database->writePolicy()->ticket(), lease, snapshots, {},
                        {}, history));
    }

    // The commit's failure sentence.
    QString refusal(PluginJobPlan plan, std::shared_ptr<PluginJobRevision> pinned) {
        // A commit that succeeds makes expectThrow fail the test. Both arguments are moved into
        // the call, so the lambda can run once only.
        return expectThrow<DatabaseError>([&] { commit(std::move(plan), std::move(pinned)); }).detail();
    }

    // Commits by another program, which waits up to a minute for the session's locks.
    void commitElsewhere(const QString& sql) const {
        QProcess shell;
        // A separate process is as foreign to the session as another application would be. The
        // shell gives up on a lock after 60 seconds, well inside the 120 allowed for the process,
        // so a lock held too long shows up as a failed exit code with SQLite's message. An ASSERT
        // that fails here ends this helper, not the calling test.
        shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-cmd"), QStringLiteral(".timeout 60000"), path, sql});
        ASSERT_TRUE(shell.waitForFinished(120'000));
        ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
    }

    // Runs the cascading plan with `act` done once its statements have run, right before COMMIT:
    // the commit is refused with `sentence`, and neither the file at the path nor `held`, the file
    // the commit's connection is on, gets its changes. The recovery snapshot taken before the write
    // stays and opens; the history records the write as not committed.
    void expectRefusedRightBeforeCommit(const std::function<void()>& act, const QString& sentence,
                                        const QString& held) {
        // Revision and hash are both taken before the hook is set, so they describe the file
        // before anything has touched it.
        const auto pinned = revision();
        const QByteArray before = fileHash(path);
        bool acted = false;
        database->setBeforeCommitForTesting([&] {
            // exchange returns the old flag while setting it, so `act` runs once even if the hook
            // is called again. A second rename of the same file would fail.
            if (!std::exchange(acted, true))
                act();
        });
        EXPECT_EQ(refusal(cascadingPlan(), pinned), sentence);
        // Without this, a commit refused earlier with the same sentence would pass although the
        // hook had never run.
        EXPECT_TRUE(acted);
        EXPECT_EQ(fileHash(path), before);
        expectOldAndWhole(path);
        expectOldAndWhole(held);
        // By this point the snapshot exists and the history entry is open, so both must be there.
        // The entry is closed as not committed rather than left without an outcome.
        ASSERT_EQ(store->begun.size(), 1);
        ASSERT_TRUE(store->begun.front().snapshot);
        EXPECT_TRUE(finishedResult(snapshots->open(*store->begun.front().snapshot)));
        ASSERT_EQ(store->finished.size(), 1);
        EXPECT_FALSE(store->finished.front().committed);
    }

    // The file at `file` is whole and holds the fixture's rows.
    static void expectOldAndWhole(const QString& file) {
        // Opens a connection of its own, so it sees what is in the file and not what the session
        // may hold in memory.
        const auto db = SQLiteConnection::open(file, {});
        const auto first = [&](const char* sql) {
            SQLiteStatement statement = db->prepare(QByteArray(sql));
            EXPECT_TRUE(statement.step()) << sql;
            return statement.value(0);
        };
        EXPECT_EQ(first("PRAGMA integrity_check").textValue(), QStringLiteral("ok")) << file.toStdString();
        EXPECT_EQ(first("SELECT count(*) FROM child").integerValue(), 4) << file.toStdString();
        // The inner SELECT sorts the rows before group_concat joins them, which makes the text
        // comparable.
        EXPECT_EQ(first("SELECT group_concat(qty) FROM (SELECT qty FROM items ORDER BY id)").textValue(),
                  QStringLiteral("1,2"))
            << file.toStdString();
    }
};

// The path of a commit that succeeds. The same snapshot must turn up in three places, the
// service's list, the commit's result and the history entry, and the count of 5 in both the result
// and the history.
TEST_F(PluginJobCommitTest, CommittedPlanKeepsARecoverySnapshotAndCountsCascadedRows) {
    const auto pinned = revision();
    // Reads, the session's own included, leave the revision current.
    database->read(QStringLiteral("SELECT count(*) FROM child")).waitForFinished();
    EXPECT_NO_THROW(database->checkJobRevision(pinned).waitForFinished());

    // The same pinned revision passed the check just above, so the read in between did not make it
    // stale.
    const PluginJobCommit committed = commit(cascadingPlan(), pinned);
    EXPECT_EQ(committed.changedRows, 5) << "parent, its three children and the item";
    EXPECT_EQ(scalar("SELECT count(*) FROM child"), 1);
    EXPECT_EQ(scalar("SELECT qty FROM items WHERE id = 2"), 20);

    const QList<Snapshot> taken = recoverySnapshots();
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken.front().label, QStringLiteral("Before plugin write job"));
    ASSERT_TRUE(committed.snapshot);
    EXPECT_EQ(committed.snapshot->snapshot().id, taken.front().id);

    ASSERT_EQ(store->begun.size(), 1);
    EXPECT_EQ(store->begun.front().operation, QStringLiteral("Write job: tidy"));
    ASSERT_TRUE(store->begun.front().snapshot);
    EXPECT_EQ(store->begun.front().snapshot->id, taken.front().id);
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_TRUE(store->finished.front().committed);
    EXPECT_EQ(store->finished.front().changedRows, 5);

    // The commit itself moved the file on: the old revision no longer holds.
    EXPECT_EQ(expectThrow<DatabaseError>([&] { database->checkJobRevision(pinned).waitForFinished(); }).detail(),
              changedAfterReview);
}

// A change to a row the plan doesn't touch is enough: the other program sets item 1, while the
// plan updates item 2.
TEST_F(PluginJobCommitTest, ChangeByAnotherProgramAfterReviewFailsBeforeTheSnapshot) {
    const auto pinned = revision();
    commitElsewhere(QStringLiteral("UPDATE items SET qty = 7 WHERE id = 1"));
    EXPECT_EQ(expectThrow<DatabaseError>([&] { database->checkJobRevision(pinned).waitForFinished(); }).detail(),
              changedAfterReview);

    // Hashed after the other program's commit, so the comparison covers just the refused one.
    const QByteArray before = fileHash(path);
    EXPECT_EQ(refusal(cascadingPlan(), pinned), changedAfterReview);
    EXPECT_EQ(fileHash(path), before);
    EXPECT_TRUE(recoverySnapshots().isEmpty());
    EXPECT_TRUE(store->begun.isEmpty());
    // The reservation was given up.
    runScript(openWritable(path), "BEGIN IMMEDIATE; INSERT INTO parent(id) VALUES (9); COMMIT;");
}

// The copy has the same bytes as the original, so comparing contents could not reveal the swap. It
// is noticed because the path now leads to a different file from the one the session opened.
TEST_F(PluginJobCommitTest, FileReplacedAtThePathFailsTheCommit) {
    const auto pinned = revision();
    const QString moved = path + QStringLiteral(".old");
    ASSERT_TRUE(QFile::rename(path, moved));
    ASSERT_TRUE(QFile::copy(moved, path));
    const QByteArray before = fileHash(path);

    // The commit's file check runs on the reserved connection before the revision's own check.
    EXPECT_EQ(refusal(cascadingPlan(), pinned), QStringLiteral("The job database path changed."));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_EQ(fileHash(moved), before);
    EXPECT_TRUE(recoverySnapshots().isEmpty());
    EXPECT_TRUE(store->begun.isEmpty());

    // Asked directly, the revision check reports the swap in its own words, which differ from
    // those of the commit's file check.
    EXPECT_EQ(expectThrow<DatabaseError>([&] { database->checkJobRevision(pinned).waitForFinished(); }).detail(),
              QStringLiteral("The job database was closed or replaced."));
}

// Revoking the session after the statements have run must still stop the COMMIT. The file never
// moves here, so `path` is also the file the connection holds.
TEST_F(PluginJobCommitTest, SessionRevokedRightBeforeCommitCommitsNothing) {
    expectRefusedRightBeforeCommit([&] { database->revoke(); },
                                   QStringLiteral("The database session is closed or replaced."), path);
}

// The reserved connection's file moves away and a copy takes its place once the plan has run:
// neither the copy nor the moved file gets the plan's changes.
TEST_F(PluginJobCommitTest, FileReplacedRightBeforeCommitCommitsNothing) {
    // After the swap the open connection still follows the moved file, which is why that one is
    // passed as `held` and checked along with the copy.
    const QString moved = path + QStringLiteral(".old");
    expectRefusedRightBeforeCommit(
        [&] {
            ASSERT_TRUE(QFile::rename(path, moved));
            ASSERT_TRUE(QFile::copy(moved, path));
        },
        QStringLiteral("The database path changed during editing."), moved);
}

// The session itself opens through the link and prepare() finishes; it is jobRevision that
// refuses. Without a revision there is nothing to hand to commitJob.
TEST_F(PluginJobCommitTest, SessionOpenedThroughASymbolicLinkTakesNoRevision) {
    const QString link = databases.path(QStringLiteral("link.sqlite"));
    ASSERT_TRUE(QFile::link(path, link));
    PluginDatabase linked(link, [this] { return now.load(); });
    linked.prepare().waitForFinished();
    EXPECT_EQ(expectThrow<DatabaseError>([&] { finishedResult(linked.jobRevision()); }).detail(),
              QStringLiteral("Open the actual app database file, not a symbolic link, before upgrading."));
}

// validateJobPlan accepts a plan without statements, as the table of cases above shows, so it is
// commitJob that has to refuse it. It does so before the snapshot store is touched.
TEST_F(PluginJobCommitTest, EmptyPlanHasNothingToSave) {
    const QByteArray before = fileHash(path);
    EXPECT_EQ(refusal(PluginJobPlan{}, revision()), QStringLiteral("The job has no changes to save."));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_FALSE(QFileInfo::exists(snapshots->root())) << "the store was not even created";
    EXPECT_TRUE(store->begun.isEmpty());
}

// The hook withdraws write access while the snapshot is being copied, after the ticket was drawn.
// No history entry exists yet at that point, so none has to be closed.
TEST_F(PluginJobCommitTest, LockingTheWindowDuringTheSnapshotCommitsNothing) {
    const auto pinned = revision();
    const QByteArray before = fileHash(path);
    snapshots->setAfterCopyStepForTesting([&] { database->writePolicy()->update(false); });
    EXPECT_EQ(refusal(cascadingPlan(), pinned),
              QStringLiteral("Plugin editing access was revoked. No changes were committed."));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_TRUE(store->begun.isEmpty());
}

TEST_F(PluginJobCommitTest, SchemaCallingAJsonFunctionInACheckIsRefusedBeforeTheSnapshot) {
    makeDatabase(path, "CREATE TABLE settings(doc TEXT CHECK(json_valid(doc)));");
    const QByteArray before = fileHash(path);
    // The revision is taken after the table was added, so the refusal comes from the schema and
    // not from a stale revision.
    const auto error = expectThrow<DatabaseError>([&] { commit(cascadingPlan(), revision()); });
    EXPECT_EQ(error.code(), 1);
    // U+2068 and U+2069 are Unicode's isolate marks. They keep a name taken from the schema from
    // changing the reading direction of the sentence around it, and they are part of the text
    // compared.
    EXPECT_EQ(error.detail(), QStringLiteral("This database's schema uses \u2068json_valid\u2069() in a constraint, generated "
                                             "column or index, which plugin writes cannot run safely. No changes "
                                             "were made."));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_TRUE(recoverySnapshots().isEmpty());
    EXPECT_TRUE(store->begun.isEmpty());
}

// The history store fails after COMMIT, when the rows can no longer be rolled back. The caller
// still gets an error, so an error from commitJob doesn't always mean that nothing was written.
// The recovery snapshot is kept.
TEST_F(PluginJobCommitTest, HistoryThatCannotBeFinishedReportsTheCommittedRows) {
    store->failFinish = true;
    EXPECT_EQ(refusal(cascadingPlan(), revision()),
              QStringLiteral("Database changes committed, but history could not be finalized. Inspect the database "
                             "before retrying; its history outcome remains unknown."));
    EXPECT_EQ(scalar("SELECT count(*) FROM child"), 1);
    EXPECT_EQ(scalar("SELECT qty FROM items WHERE id = 2"), 20);
    EXPECT_EQ(recoverySnapshots().size(), 1);
}

} // namespace
