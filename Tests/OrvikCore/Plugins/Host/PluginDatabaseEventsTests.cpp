/*
 * Checks how a plugin database session reports changes to its file as numbered events, which a
 * plugin follows by passing back the last cursor it saw. The fixture's session reads its time from
 * an atomic that the test sets and counts the readings, so a test can end a wait without real
 * delay and can tell that sampling goes on. Changes come from outside the session, through the
 * sqlite3 shell or a second connection. The first answer holds event 1, "opened"; tests take it
 * with changes() before they commit, so later commits are numbered from 2.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace orvik;
using namespace orvik::test;

namespace {

// Far beyond the fixture's clock, which starts at 100, so a wait given this deadline is not cut
// short by it. The 1e12 set in TearDown lies beyond it in turn.
constexpr double farDeadline = 1e9;

// Whether `future` finishes (nothing here needs an event loop). The cap only ends a hung test.
template <class T>
bool finishes(const QFuture<T>& future, int milliseconds = 60'000) {
    QElapsedTimer timer;
    timer.start();
    // Polls instead of calling waitForFinished(), which would block for good on a future that
    // never finishes.
    while (!future.isFinished()) {
        if (timer.elapsed() > milliseconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The detail of the DatabaseError the future ends with (code 1 expected); empty otherwise.
QString refusalOf(QFuture<PluginQueryResult> future) {
    try {
        future.waitForFinished();
        finishedResult(future);
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1);
        return error.detail();
    }
    return QString();
}

// The rows as text: every cell of an events answer is of type "text".
QList<QStringList> rowsOf(const PluginQueryResult& result) {
    EXPECT_EQ(result.columns, (QStringList{"cursor", "kind", "timestamp"}));
    QList<QStringList> rows;
    for (const auto& row : result.rows) {
        QStringList cells;
        for (const PluginSQLValue& cell : row) {
            EXPECT_EQ(cell.type, u"text");
            // A cell without a value becomes a visible marker, so it cannot be mistaken for the
            // empty timestamp of an idle row.
            cells.append(QString::fromUtf8(cell.value.value_or("<absent>")));
        }
        rows.append(cells);
    }
    return rows;
}

// Accepts whole seconds in UTC, such as 2024-01-31T08:05:09Z. The pattern is anchored, so
// fractions, offsets and the empty timestamp of an idle row do not match.
bool isEventTime(const QString& text) {
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    return form.match(text).hasMatch();
}

class PluginDatabaseEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = files.create(QStringLiteral("events.sqlite"),
                            "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                            "INSERT INTO items(name) VALUES('a');");
        database = std::make_shared<PluginDatabase>(path, [this] {
            ++clockReads;
            return now.load();
        });
        database->prepare().waitForFinished();
    }
    // Ends any wait still running, so releasing the session never waits for it.
    void TearDown() override { now = 1e12; }

    // A cursor is the session's id, a colon and the event's number, so cursor(2) names the second
    // event of this session and of no other.
    QString cursor(std::int64_t sequence) const { return database->eventSession() + u':' + QString::number(sequence); }

    QFuture<PluginQueryResult> events(std::optional<QString> after, bool wait, double deadline = farDeadline) {
        return database->events(std::move(after), wait, deadline);
    }
    // Asks without waiting. The call also samples the file, so commits made between two calls are
    // reported as one event, and a test that wants separate events must call this after each
    // commit.
    QList<QStringList> changes(std::optional<QString> after = std::nullopt) {
        auto future = events(std::move(after), false);
        if (!finishes(future)) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return rowsOf(finishedResult(future));
    }

    // Commits by another program, as a plugin sees changes made outside the window. Like any
    // program that shares the file, it waits for the session's read locks (a waiting call samples
    // every 50 ms) instead of failing at once. The test waits out the shell's own minute.
    void commitElsewhere(const QString& sql) const {
        QProcess shell;
        shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-cmd"), QStringLiteral(".timeout 60000"), path, sql});
        // A failed ASSERT returns from this helper but not from the calling test, which goes on to
        // its own checks.
        ASSERT_TRUE(shell.waitForFinished(120'000));
        ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
    }

    // Returns once the session has read its clock `count` more times (one read per sample of a
    // waiting call).
    void awaitClockReads(int count) const {
        // The target is relative to the count at this moment, so readings made by earlier calls do
        // not satisfy it.
        const int target = clockReads.load() + count;
        QElapsedTimer timer;
        timer.start();
        while (clockReads.load() < target && timer.elapsed() < 60'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(clockReads.load(), target);
    }

    // Both atomics are declared before the session and so destroyed after it, because the
    // session's clock reads them through the captured this.
    std::atomic<double> now{100.0};
    std::atomic<int> clockReads{0};
    TemporaryDatabases files;
    QString path;
    std::shared_ptr<PluginDatabase> database;
};

} // namespace

TEST_F(PluginDatabaseEventsTest, FirstCallAnswersOpenedAndTheNewestCursorAnswersIdle) {
    auto first = events(std::nullopt, false);
    ASSERT_TRUE(finishes(first));
    const auto rows = rowsOf(finishedResult(first));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][0], cursor(1));
    EXPECT_EQ(rows[0][1], u"opened");
    EXPECT_TRUE(isEventTime(rows[0][2])) << rows[0][2].toStdString();
    EXPECT_FALSE(finishedResult(first).truncated);
    // 36 characters is the length of a hyphenated UUID; the comparison with toUpper() then shows
    // that its letters are capitals.
    EXPECT_EQ(database->eventSession().size(), 36);
    EXPECT_EQ(database->eventSession(), database->eventSession().toUpper());

    // Nothing is newer than this cursor, so the single idle row repeats it and leaves the
    // timestamp empty.
    EXPECT_EQ(changes(cursor(1)), (QList<QStringList>{{cursor(1), "idle", ""}}));
}

TEST_F(PluginDatabaseEventsTest, CommitsElsewhereGiveOneDataEventAndASchemaChangeOnlyASchemaEvent) {
    changes();
    // Two commits between the same two samples.
    commitElsewhere(QStringLiteral("UPDATE items SET name = 'b'; UPDATE items SET name = 'c';"));
    auto rows = changes(cursor(1));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].mid(0, 2), (QStringList{cursor(2), "databaseChanged"}));
    EXPECT_TRUE(isEventTime(rows[0][2]));

    // The script changes the schema and also commits a row, yet one event is expected: a sample
    // that finds both kinds of change reports the schema change alone.
    commitElsewhere(QStringLiteral("CREATE TABLE more(x); INSERT INTO more VALUES (1);"));
    rows = changes(cursor(2));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].mid(0, 2), (QStringList{cursor(3), "schemaChanged"}));
    EXPECT_EQ(changes(cursor(3)), (QList<QStringList>{{cursor(3), "idle", ""}}));
}

TEST_F(PluginDatabaseEventsTest, CursorsAreReadStrictlyButToleratePaddingColons) {
    changes();
    const QString session = database->eventSession();
    const QString idle = QStringLiteral("idle");
    const QString invalid = QStringLiteral("Invalid event cursor.");
    struct Case {
        QString cursor;
        QString refusal; // empty: answered
        // Kind of the first row when the cursor is answered; not looked at for a refused one.
        QString firstKind;
    };
    // Leading, trailing and doubled colons are ignored, but exactly an id and a whole number must
    // remain. A sign is accepted, so ":-0" means 0 and brings event 1 back, while ":-1" is
    // refused. Twenty nines do not fit in 64 bits. The length limit is 100 bytes: 36 for the id, 1
    // for the colon and 63 digits just fit, and a 64th digit is too much.
    const QList<Case> cases = {
        {cursor(2), QStringLiteral("Event cursor is ahead of this session."), {}},
        {session + QStringLiteral(":-1"), invalid, {}},
        {cursor(1) + QStringLiteral(":2"), invalid, {}},
        {session, invalid, {}},
        {session + QStringLiteral(":1.0"), invalid, {}},
        {session + QStringLiteral(":x"), invalid, {}},
        {session + QStringLiteral(":+"), invalid, {}},
        {session + QStringLiteral(":99999999999999999999"), invalid, {}},
        {QStringLiteral(":1"), invalid, {}},
        {session + u':' + QString(63, u'0') + u'1', invalid, {}}, // 101 bytes
        {QStringLiteral("::") + session + QStringLiteral("::1:"), {}, idle},
        {session + QStringLiteral(":+1"), {}, idle},
        {session + QStringLiteral(":-0"), {}, QStringLiteral("opened")},
        {session + u':' + QString(62, u'0') + u'1', {}, idle}, // 100 bytes
        // Another session's cursor: a reset, then everything kept.
        {QStringLiteral("00000000-0000-0000-0000-000000000000:5"), {}, QStringLiteral("reset")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.cursor.toStdString());
        ASSERT_LE(test.cursor.size(), 101);
        auto future = events(test.cursor, false);
        if (!test.refusal.isEmpty()) {
            EXPECT_EQ(refusalOf(future), test.refusal);
            continue;
        }
        // Copies of a QFuture share one result, so refusalOf can wait on its copy and the rows are
        // still read from this one.
        ASSERT_EQ(refusalOf(future), QString());
        const auto rows = rowsOf(finishedResult(future));
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(rows[0][1], test.firstKind);
        EXPECT_FALSE(finishedResult(future).truncated);
    }
    // Behind its reset row, a foreign cursor gets the same rows as cursor 0 of this session, which
    // lies before the first event.
    EXPECT_EQ(changes(QStringLiteral("00000000-0000-0000-0000-000000000000:5")).mid(1),
              changes(session + QStringLiteral(":0")));
}

TEST_F(PluginDatabaseEventsTest, ValidityIsCheckedAtTheSampleAfterTheLengthOfTheCursor) {
    // Without prepare() the call is refused too, but with a different sentence from the one a
    // revoked session gives below.
    PluginDatabase unprepared(path);
    EXPECT_EQ(refusalOf(unprepared.events(std::nullopt, false, farDeadline)),
              QStringLiteral("The job database was closed or replaced."));

    changes();
    // From here on a sample finds the session closed, so the sentence of a refusal tells which
    // check came first.
    database->revoke();
    const QString session = database->eventSession();
    // Too long: refused before the sample that would find the session closed.
    EXPECT_EQ(refusalOf(events(session + u':' + QString(63, u'0') + u'1', false)),
              QStringLiteral("Invalid event cursor."));
    // Malformed but short enough to reach the sample, where the closed session is reported before
    // the form of the cursor. The order is therefore length, session, form.
    EXPECT_EQ(refusalOf(events(session + QStringLiteral(":1:2"), false)),
              QStringLiteral("The database session is closed or replaced."));
    EXPECT_EQ(refusalOf(events(std::nullopt, false)), QStringLiteral("The database session is closed or replaced."));
}

TEST_F(PluginDatabaseEventsTest, KeepsTheNewest32EventsAndResetsCursorsThatMissedSome) {
    auto writer = openWritable(path);
    changes();
    // The opening is event 1, and 39 updates add events 2 to 40. The changes() call inside the
    // loop takes a sample after each update; without it the updates would merge into fewer events.
    for (int i = 0; i < 39; ++i) {
        writer->execute(QStringLiteral("UPDATE items SET name = ?"), {SQLiteValue::integer(i)});
        changes();
    }
    QList<QStringList> expected;
    // Of 40 events the newest 32 are kept, so the oldest one left is 40 - 32 + 1 = 9.
    for (int sequence = 9; sequence <= 40; ++sequence)
        expected.append({cursor(sequence), QStringLiteral("databaseChanged")});
    // Times are checked for their form and then removed, so that whole lists can be compared. A
    // reset row's time is not checked.
    auto withoutTimes = [](QList<QStringList> rows) {
        for (auto& row : rows) {
            EXPECT_TRUE(row[1] == u"reset" || isEventTime(row[2]));
            row.removeLast();
        }
        return rows;
    };

    // Event 8 was dropped: the reset row carries the newest cursor, and so does the last row.
    for (const std::optional<QString>& missed : {std::optional(cursor(7)), std::optional<QString>()}) {
        auto future = events(missed, false);
        ASSERT_TRUE(finishes(future));
        // A call without a cursor is treated like one that missed events, because the opening it
        // would have started with has been dropped.
        EXPECT_TRUE(finishedResult(future).truncated);
        const QList<QStringList> reset = {{cursor(40), QStringLiteral("reset")}};
        EXPECT_EQ(withoutTimes(rowsOf(finishedResult(future))), reset + expected);
    }

    // Cursor 8 says that event 8 was seen, so the next one needed is 9, which is still kept.
    // Nothing was missed and there is no reset row.
    auto future = events(cursor(8), false);
    ASSERT_TRUE(finishes(future));
    EXPECT_FALSE(finishedResult(future).truncated);
    EXPECT_EQ(withoutTimes(rowsOf(finishedResult(future))), expected);
}

TEST_F(PluginDatabaseEventsTest, WaitingLeavesTheSessionFreeAndEndsAtTheFirstChange) {
    changes();
    auto waiting = events(cursor(1), true);
    // Readings of the clock show that the wait is being sampled, so the check below looks at a
    // wait under way and not at one that has yet to start.
    awaitClockReads(3);
    EXPECT_FALSE(waiting.isFinished());

    // Other calls are served between the samples of the wait.
    auto idle = database->waitUntilIdle();
    EXPECT_TRUE(finishes(idle));
    // An immediate call with the same cursor is answered idle and neither ends nor disturbs the
    // wait.
    EXPECT_EQ(changes(cursor(1)), (QList<QStringList>{{cursor(1), "idle", ""}}));
    EXPECT_FALSE(waiting.isFinished());

    commitElsewhere(QStringLiteral("DELETE FROM items"));
    ASSERT_TRUE(finishes(waiting));
    const auto rows = rowsOf(finishedResult(waiting));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].mid(0, 2), (QStringList{cursor(2), "databaseChanged"}));
}

// Another program's commit can keep the file locked for longer than a read waits for the lock:
// the wait goes on through the samples that meet the lock and ends at the change it commits.
TEST_F(PluginDatabaseEventsTest, AWaitOutlastsAnotherProgramsLockAndEndsAtItsCommit) {
    changes();
    auto waiting = events(cursor(1), true);
    awaitClockReads(1);
    const auto elsewhere = openWritable(path);
    // The transaction stays open after this script, so the samples meet the lock while there is no
    // commit to report yet.
    runScript(elsewhere, "BEGIN EXCLUSIVE; DELETE FROM items;");
    // The second sample from now on began once the file was locked.
    const int target = clockReads.load() + 2;
    // Also stops when the future ends, so a wait that gives up at the lock is caught by the next
    // check and not by a timeout.
    ASSERT_TRUE(spinUntil([&] { return clockReads.load() >= target || waiting.isFinished(); }));
    EXPECT_FALSE(waiting.isFinished());

    runScript(elsewhere, "COMMIT;");
    ASSERT_TRUE(finishes(waiting));
    const auto rows = rowsOf(finishedResult(waiting));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].mid(0, 2), (QStringList{cursor(2), "databaseChanged"}));
}

TEST_F(PluginDatabaseEventsTest, WaitingEndsAfterOneSecondOrBeforeTheDeadline) {
    changes();
    struct Case {
        double deadline;
        std::optional<double> stillWaitingAt; // absent: answers at once
        double endsAt;
    };
    // A wait begun at 100.0 ends after 1 s or 0.1 s before its deadline, whichever comes first: at
    // 101.0 with the far deadline, at 100.4 with 100.5. For 100.09 that moment is 99.99, already
    // past, so the call answers at once.
    const QList<Case> cases = {
        {farDeadline, 100.95, 101.0},
        {100.5, 100.39, 100.4},
        {100.09, std::nullopt, 100.0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.deadline);
        now = 100.0;
        auto waiting = events(cursor(1), true, test.deadline);
        if (test.stillWaitingAt) {
            // Lets the wait take 100.0 as its start before the clock is moved on.
            awaitClockReads(2);
            now = *test.stillWaitingAt;
            // Two more readings, so that a sample has been judged at the new time before the wait
            // is checked.
            awaitClockReads(2);
            EXPECT_FALSE(waiting.isFinished());
            now = test.endsAt;
        }
        ASSERT_TRUE(finishes(waiting));
        EXPECT_EQ(rowsOf(finishedResult(waiting)), (QList<QStringList>{{cursor(1), "idle", ""}}));
    }

    // Without a cursor every kept event is new: no wait.
    now = 100.0;
    auto first = events(std::nullopt, true);
    ASSERT_TRUE(finishes(first));
    EXPECT_EQ(rowsOf(finishedResult(first)).size(), 1);
}

TEST_F(PluginDatabaseEventsTest, AWaitEndsWhenCancelledRevokedOrReleased) {
    changes();

    CancellationToken token;
    QFuture<PluginQueryResult> cancelled;
    {
        // The call takes up the token of the scope it is made in, so the scope may end long before
        // the wait does.
        const CancellationToken::Scope scope(token);
        cancelled = events(cursor(1), true);
    }
    awaitClockReads(1);
    token.cancel();
    ASSERT_TRUE(finishes(cancelled));
    EXPECT_THROW(finishedResult(cancelled), Cancelled);

    auto revoked = events(cursor(1), true);
    awaitClockReads(1);
    // Revocation ends the fixture's session for good, so the last part below opens a session of
    // its own.
    database->revoke();
    ASSERT_TRUE(finishes(revoked));
    EXPECT_EQ(refusalOf(revoked), QStringLiteral("The database session is closed or replaced."));

    auto other = std::make_shared<PluginDatabase>(path, [this] { return now.load(); });
    other->prepare().waitForFinished();
    // Takes event 1 first, so that the cursor in the next call is the newest one and that call
    // really waits.
    auto released = other->events(std::nullopt, false, farDeadline);
    ASSERT_TRUE(finishes(released));
    released = other->events(other->eventSession() + QStringLiteral(":1"), true, farDeadline);
    // A wait leaves the session idle between its samples, so this returns while the wait still
    // runs. The reset then drops the test's own reference, and the wait must end as cancelled
    // instead of keeping the session alive.
    other->waitUntilIdle().waitForFinished();
    other.reset();
    ASSERT_TRUE(finishes(released));
    EXPECT_THROW(finishedResult(released), Cancelled);
}
