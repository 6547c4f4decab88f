/*
 * Runs real child processes through PluginRuntime and checks the reply or the failure sentence
 * that comes back. The runner is a program that follows a script of steps separated by semicolons,
 * such as "reply", "call", "event" or "hold", and the script travels to it in the request's
 * source. A test builds a request, invokes a runtime, and turns the returned future into a
 * PluginReply or a sentence. Runtimes here draw their slots from test::runnerAdmission(), so a run
 * left active in one test would be counted in the next; the fixture's teardown checks for that.
 * Tests about time pass in a held clock and move it by hand.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"
#include "OrvikCore/Plugins/Runtime/PluginWire.h"

#include "Support/HeldClock.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QPromise>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <unistd.h>

namespace orvik {
namespace {

// The macro has to expand to a string literal, since QStringLiteral builds its data at compile
// time.
const QString fakeRunner = QStringLiteral(ORVIK_FAKE_RUNNER);
// Compared in full by the two admission tests, so a change of wording in the runtime has to be
// made here too.
const QString admissionFull =
    QStringLiteral("Four plugin runners are already active. Wait for a job to finish and try again.");

// Leaves command, job and inspector unset. A test that needs one of those kinds sets it on the
// returned request, because the kind decides which events a run may send.
PluginRequest scripted(const QString& script) {
    PluginRequest request;
    request.source = script;
    return request;
}

// The text goes into the JSON unescaped, so a quote or backslash in it would produce a malformed
// reply instead of the intended one.
QString replyStep(const QString& text) {
    return QStringLiteral("reply {\"exportedText\":\"%1\"}").arg(text);
}

// The SQL is compared again in the handler of the eight-call test, so the two have to stay alike.
QString callStep() { return QStringLiteral(R"(call {"method":"query","sql":"SELECT 1"})"); }

using test::outcome;
using test::sentence;
using Outcome = test::RunOutcome;

// Flattens an outcome to one string, so that a single comparison tells success from failure and
// still prints the reason. A run failing with "busy" gives "(failed) busy", and a reply without
// exported text gives "(no text)".
QString exported(const Outcome& result) {
    if (const PluginReply* reply = std::get_if<PluginReply>(&result))
        return reply->exportedText.value_or(QStringLiteral("(no text)"));
    return QStringLiteral("(failed) ") + std::get<QString>(result);
}

// Tells cancellation from other failures by exception type and not by text: waitForFinished
// rethrows the exception stored in the future. A future that finishes normally, or with another
// exception, ends at the final false.
bool failedWithCancelled(QFuture<PluginReply> future) {
    outcome(future);
    try {
        future.waitForFinished();
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
    }
    return false;
}

// An exited child stays a zombie until its parent waits for it, so a count of zombies alone shows
// runners that have ended but were not reaped.
int children(bool zombiesOnly) { return static_cast<int>(test::childProcesses(zombiesOnly).size()); }
using test::openDescriptors;

class PluginRuntimeTest : public ::testing::Test {
protected:
    // Runs after the test body's own runtimes are destroyed, spares included, but while `runtime`
    // and `hasty` are still alive. A runner may be reaped a little after its future finishes, so
    // the children are polled for. The slot count is read once, because a run gives its slot back
    // before its future finishes.
    void TearDown() override {
        EXPECT_TRUE(test::spinUntil([] { return children(false) == 0; })) << "a runner was left behind";
        EXPECT_EQ(test::runnerAdmission()->active(), 0);
    }

    // Runs that are meant to end have time to spare on a loaded machine; the runs that are meant
    // to hang go to `hasty`, whose timeout ends them. Neither keeps a spare, so every runner a
    // test sees is a run's; the spare has tests of its own.
    PluginRuntime runtime{fakeRunner, test::runnerAdmission(), test::patientTimeout, PluginRuntime::defaultJobTimeout,
                          PluginRuntime::defaultMemoryLimit, monotonicSeconds, PluginRuntime::Spare::none};
    // One second bounds each hanging script, so the timeout cases cost about a second apiece
    // instead of the patient timeout.
    PluginRuntime hasty{fakeRunner, test::runnerAdmission(), 1.0, PluginRuntime::defaultJobTimeout,
                        PluginRuntime::defaultMemoryLimit, monotonicSeconds, PluginRuntime::Spare::none};
};

struct ScriptCase {
    const char* name;
    QString script;
    QString expected; // the sentence, or "(reply) " and the reply's JSON
};

// A reply alone does not settle a run. The output has to end cleanly and the runner has to exit
// with status 0, so extra data, a cut-off frame, exit 1 or a runner that stays all turn a reply
// already sent into a failure.
TEST_F(PluginRuntimeTest, EachScriptEndsWithItsReplyOrSentence) {
    // Longer than the 500 characters that the "reply error" case expects back, so that case also
    // shows the cut.
    const QString longError(700, QLatin1Char('e'));
    const QString nested = QString(81, QLatin1Char('[')) + QString(81, QLatin1Char(']'));
    // Given in hex because that is what the "raw" step takes. Both frames leave in one write, so
    // the second call is already there before the first has been answered.
    const QString twoCalls = QString::fromLatin1(
        (PluginWire::frame(PluginWire::callKind, R"({"method":"schema"})") +
         PluginWire::frame(PluginWire::callKind, R"({"method":"schema"})")).toHex());
    // The "raw" cases send bytes as they stand, which lets a frame stop inside its header or body,
    // or announce more than is allowed; "reply" and "event" steps send whole frames.
    const ScriptCase cases[] = {
        {"reply", replyStep(QStringLiteral("hi")), QStringLiteral(R"((reply) {"exportedText":"hi"})")},
        {"reply after a pause", QStringLiteral("sleep 50; ") + replyStep(QStringLiteral("late")),
         QStringLiteral(R"((reply) {"exportedText":"late"})")},
        {"frame after the reply", replyStep(QStringLiteral("a")) + QStringLiteral("; ") + replyStep(QStringLiteral("b")),
         QStringLiteral("Unexpected data after plugin completion.")},
        {"partial header after the reply", replyStep(QStringLiteral("a")) + QStringLiteral("; raw 6600"),
         QStringLiteral("Incomplete plugin response.")},
        {"partial body after the reply", replyStep(QStringLiteral("a")) + QStringLiteral("; raw 66000000057b"),
         QStringLiteral("Incomplete plugin response.")},
        {"no reply", QStringLiteral("exit 0"), QStringLiteral("Incomplete plugin response.")},
        {"exit 1 after the reply", replyStep(QStringLiteral("a")) + QStringLiteral("; exit 1"),
         QStringLiteral("Plugin runner stopped unexpectedly.")},
        {"reply error", QStringLiteral(R"(reply {"error":"%1"})").arg(longError), QString(500, QLatin1Char('e'))},
        {"reply error beside an output", QStringLiteral(R"(reply {"exportedText":"x","error":"bad"})"),
         QStringLiteral("bad")},
        {"unknown frame kind", QStringLiteral("raw 7a00000000"), QStringLiteral("Unknown plugin IPC frame.")},
        {"frame over its limit", QStringLiteral("raw 6600100000"), QStringLiteral("Plugin frame exceeded its limit.")},
        {"event over its limit", QStringLiteral("raw 6500001001"), QStringLiteral("Plugin frame exceeded its limit.")},
        {"nesting", QStringLiteral("reply ") + nested, QStringLiteral("Plugin JSON exceeds the nesting limit.")},
        {"unclosed bracket", QStringLiteral(R"(reply {"exportedText":"x")"), QStringLiteral("Malformed plugin JSON.")},
        {"two calls in one write", QStringLiteral("raw ") + twoCalls + QStringLiteral("; hold"),
         QStringLiteral("Unexpected overlapping plugin IPC.")},
        {"event without job, command or inspector", QStringLiteral(R"(event {"kind":"log","level":"info","message":"m"})"),
         QStringLiteral("Unexpected job event.")},
        {"never exits", QStringLiteral("hold"), QStringLiteral("Plugin execution timed out.")},
        {"reply, then never exits", replyStep(QStringLiteral("a")) + QStringLiteral("; hold"),
         QStringLiteral("Plugin execution timed out.")},
        {"closes its output and stays", QStringLiteral("close-stdout; hold"), QStringLiteral("Plugin execution timed out.")},
        {"busy forever", QStringLiteral("spin"), QStringLiteral("Plugin execution timed out.")},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Passed in every case, so the one with a stray event fails because its request has no
        // job, command or inspector, and not because a handler is absent.
        const auto events = [](const PluginJobEvent&) { return QtFuture::makeReadyFuture(); };
        // The expected sentence picks the runtime. A new case that is meant to hang therefore gets
        // the short timeout simply by expecting the timeout sentence.
        PluginRuntime& used = c.expected == QStringLiteral("Plugin execution timed out.") ? hasty : runtime;
        EXPECT_EQ(sentence(outcome(used.invoke(scripted(c.script), {}, events))), c.expected);
    }
}

// The "describe" step replies with what the runner sees of its own process, so the checks read the
// child's view and not the parent's settings.
TEST_F(PluginRuntimeTest, RunnerGetsEmptyArgumentsAndEnvironmentAndOnlyItsPipes) {
    const QString seen = exported(outcome(runtime.invoke(scripted(QStringLiteral("describe")))));
    // Linux hands a program started with no arguments one empty argument.
    EXPECT_TRUE(seen.startsWith(QStringLiteral("argv0= ")) || seen.startsWith(QStringLiteral("argv0=(none) "))) << seen.toStdString();
    // Descriptors 0, 1 and 2 alone show that nothing the parent had open was inherited. The signal
    // matters because an ignored SIGPIPE stays ignored across exec, so the child has to be given
    // the default action explicitly.
    EXPECT_TRUE(seen.contains(QStringLiteral(" env=0 fds=0,1,2 stderr=/dev/null sigpipe=default"))) << seen.toStdString();
}

TEST_F(PluginRuntimeTest, LaunchFailureIsTheSystemsSentenceAndLeavesNothingBehind) {
    // Taken before the first launch, so that both failed starts are measured against the same
    // count.
    const int descriptors = openDescriptors();
    const QString missing = QStringLiteral("/nonexistent/orvik-runner");
    EXPECT_EQ(sentence(outcome(
                  PluginRuntime(missing, test::runnerAdmission()).invoke(scripted(replyStep(QStringLiteral("x")))))),
              QStringLiteral("No such file or directory"));
    QTemporaryDir folder;
    // A file that exists but has no execute permission: QFile creates it without one. The launch
    // thus gets past the lookup and fails with a different system error from the missing path.
    const QString plain = folder.filePath(QStringLiteral("not-executable"));
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Left open, this file would hold one descriptor more than the count taken at the start, and
    // the last check could not succeed.
    file.close();
    EXPECT_EQ(sentence(outcome(
                  PluginRuntime(plain, test::runnerAdmission()).invoke(scripted(replyStep(QStringLiteral("x")))))),
              QStringLiteral("Permission denied"));
    // A child whose start failed is reaped, and its process descriptor closed, by the reaper thread.
    EXPECT_TRUE(test::spinUntil([&] { return openDescriptors() == descriptors; })) << test::describeDescriptors();
}

// Three marker files put the two processes in step: the runner creates `replied` after writing its
// reply, waits for `go`, and creates `exiting` just before it ends.
TEST_F(PluginRuntimeTest, ReplyWaitsForTheRunnersExit) {
    QTemporaryDir folder;
    const QString replied = folder.filePath(QStringLiteral("replied"));
    const QString go = folder.filePath(QStringLiteral("go"));
    const QString exiting = folder.filePath(QStringLiteral("exiting"));
    test::HeldClock held; // counts the runtime's passes; no deadline passes
    PluginRuntime timed(fakeRunner, test::runnerAdmission(), test::patientTimeout, PluginRuntime::defaultJobTimeout,
                        PluginRuntime::defaultMemoryLimit, held.clock());
    const QFuture<PluginReply> running = timed.invoke(scripted(
        replyStep(QStringLiteral("done")) + QStringLiteral("; touch %1; await %2; touch %3").arg(replied, go, exiting)));
    // The reply is written, and the runtime goes on looking, but the runner has not exited.
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(replied); }));
    // Each look at the clock stands for progress in the runtime. Twenty more readings show that it
    // went on working with the reply in hand, without the test relying on a sleep.
    const int readings = held.readings();
    // Stopping on isFinished() as well makes a reply that comes too early fail at the next check
    // at once, instead of waiting for readings that would no longer come.
    ASSERT_TRUE(test::spinUntil([&] { return running.isFinished() || held.readings() >= readings + 20; }));
    EXPECT_FALSE(running.isFinished());
    ASSERT_TRUE(QFile(go).open(QIODevice::WriteOnly));
    EXPECT_EQ(exported(outcome(running)), QStringLiteral("done"));
    EXPECT_TRUE(QFile::exists(exiting)); // the runner's last step ran before the reply came back
}

// The limit belongs to one run and is the same for a command, a job and an inspector. With nine
// calls the handler still serves eight: the ninth is refused before it reaches the handler, and
// the whole run fails.
TEST_F(PluginRuntimeTest, EightCallsAreServedAndTheNinthFailsInEveryKindOfRun) {
    struct Kind {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*mark)(PluginRequest&);
    };
    const Kind kinds[] = {
        {"command", [](PluginRequest& r) { r.command = QStringLiteral("c"); }},
        {"job", [](PluginRequest& r) { r.job = QStringLiteral("j"); }},
        {"inspector", [](PluginRequest& r) { r.inspector = QStringLiteral("i"); }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (const int calls : {8, 9}) {
            QStringList steps;
            for (int i = 0; i < calls; ++i)
                steps << callStep();
            // Replies with the answer to the last call, which is how the handler's result becomes
            // visible in the exported text.
            steps << QStringLiteral("reply-last");
            PluginRequest request = scripted(steps.join(QStringLiteral("; ")));
            kind.mark(request);
            // Atomic because the handler need not run on the thread that reads the count.
            std::atomic<int> served = 0;
            const auto handler = [&served](const PluginDatabaseCall& call, double) {
                EXPECT_EQ(call.sql, QStringLiteral("SELECT 1"));
                ++served;
                return QtFuture::makeReadyFuture(PluginQueryResult{{QStringLiteral("one")}, {}, false});
            };
            const Outcome result = outcome(runtime.invoke(request, handler));
            if (calls == 8) {
                EXPECT_EQ(exported(result), QStringLiteral(R"({"result":{"columns":["one"],"rows":[],"truncated":false}})"));
                EXPECT_EQ(served, 8);
            } else {
                EXPECT_EQ(sentence(result), QStringLiteral("A command may make at most eight database calls."));
                EXPECT_EQ(served, 8);
            }
        }
    }
}

// A failed call is an answer and not the end of the run: the plugin receives the error, and
// "reply-last" hands it back as exported text, where the test can read it.
TEST_F(PluginRuntimeTest, CallFailuresGoBackToThePluginAndTheRunGoesOn) {
    const QString longText(700, QLatin1Char('x'));
    const QString script = callStep() + QStringLiteral("; reply-last");
    struct Case {
        const char* name;
        PluginRuntime::DatabaseCallHandler handler;
        QString error;
    };
    // Covers the ways a call can go wrong: no handler at all, a future holding an exception, an
    // exception thrown before a future exists, and a default-constructed QFuture, which Qt treats
    // as cancelled. The 700-character message is expected back cut to 500.
    const Case cases[] = {
        {"no handler", {}, QStringLiteral("No database permission or session is available.")},
        {"failed future",
         [&longText](const PluginDatabaseCall&, double) {
             return QtFuture::makeExceptionalFuture<PluginQueryResult>(std::make_exception_ptr(DatabaseError(longText, 1)));
         },
         QString(500, QLatin1Char('x'))},
        {"thrown at once",
         [](const PluginDatabaseCall&, double) -> QFuture<PluginQueryResult> { throw DatabaseError(QStringLiteral("busy"), 5); },
         DatabaseError(QStringLiteral("busy"), 5).errorDescription()},
        {"cancelled future", [](const PluginDatabaseCall&, double) { return QFuture<PluginQueryResult>(); },
         QStringLiteral("Cancelled")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString answer = exported(outcome(runtime.invoke(scripted(script), c.handler)));
        // Both sides are compared as parsed responses, so the order of keys or spacing in the JSON
        // makes no difference.
        EXPECT_EQ(PluginDatabaseResponse::fromJson(answer.toUtf8()), PluginDatabaseResponse::failure(c.error))
            << answer.toStdString();
    }
}

// The held clock does not move during the run, so now() afterwards is still the time at which the
// run began. That allows an exact comparison: the deadline is that time plus 2.5, with no
// tolerance.
TEST_F(PluginRuntimeTest, HandlerGetsTheRunsDeadline) {
    test::HeldClock held;
    PluginRuntime timed(fakeRunner, test::runnerAdmission(), 2.5, PluginRuntime::defaultJobTimeout,
                        PluginRuntime::defaultMemoryLimit, held.clock());
    double given = 0;
    const auto handler = [&given](const PluginDatabaseCall&, double deadline) {
        given = deadline;
        return QtFuture::makeReadyFuture(PluginQueryResult{});
    };
    outcome(timed.invoke(scripted(callStep() + QStringLiteral("; reply-last")), handler));
    EXPECT_EQ(given, held.now() + 2.5);
}

// A column name of 300,000 characters makes the answer too large to send. Unlike a handler's
// error, this cannot be passed on to the plugin, so the run itself fails.
TEST_F(PluginRuntimeTest, ResponseOverItsLimitFailsTheRun) {
    const auto handler = [](const PluginDatabaseCall&, double) {
        return QtFuture::makeReadyFuture(PluginQueryResult{{QString(300'000, QLatin1Char('c'))}, {}, false});
    };
    EXPECT_EQ(sentence(outcome(runtime.invoke(scripted(callStep() + QStringLiteral("; reply-last")), handler))),
              QStringLiteral("Database response exceeds its limit."));
}

TEST_F(PluginRuntimeTest, EventsFollowTheRunsKind) {
    const QString log = QStringLiteral(R"(event {"kind":"log","level":"info","message":"hello"})");
    const QString progress = QStringLiteral(R"(event {"kind":"progress","completed":1,"total":2})");
    struct Case {
        const char* name;
        // At most one of the three is set in a case, and they all use the same text, since what
        // matters is which field is set and not its value.
        std::optional<QString> command, job, inspector;
        bool handler;
        QString event;
        QString expected; // empty: the event is handled, acknowledged and the run replies
    };
    const QString c = QStringLiteral("c");
    const Case cases[] = {
        {"log in a command", c, {}, {}, true, log, {}},
        {"progress in a command", c, {}, {}, true, progress, QStringLiteral("Commands may only emit log events.")},
        {"progress in a job", {}, c, {}, true, progress, {}},
        {"progress in an inspector", {}, {}, c, true, progress, {}},
        {"log without job, command or inspector", {}, {}, {}, true, log, QStringLiteral("Unexpected job event.")},
        {"log without a handler", c, {}, {}, false, log, QStringLiteral("Unexpected job event.")},
        {"unknown kind", {}, c, {}, true, QStringLiteral(R"(event {"kind":"other"})"), QStringLiteral("Unknown job event.")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The reply comes after the event, so "after" in the result shows that the event was
        // acknowledged and the runner went on.
        PluginRequest request = scripted(test.event + QStringLiteral("; ") + replyStep(QStringLiteral("after")));
        request.command = test.command;
        request.job = test.job;
        request.inspector = test.inspector;
        std::vector<PluginJobEvent> received;
        // Stays empty when the case asks for no handler, which the runtime has to treat as an
        // event it did not expect.
        PluginRuntime::JobEventHandler handler;
        if (test.handler)
            handler = [&received](const PluginJobEvent& event) {
                received.push_back(event);
                return QtFuture::makeReadyFuture();
            };
        const Outcome result = outcome(runtime.invoke(request, {}, handler));
        if (test.expected.isEmpty()) {
            EXPECT_EQ(exported(result), QStringLiteral("after"));
            // Has to stop the test here on a wrong count, because front() on an empty vector is
            // undefined.
            ASSERT_EQ(received.size(), 1U);
            // Dropping the six characters of "event " leaves the JSON from the script. The
            // comparison is byte for byte, so toJson() has to keep the script's key order and add
            // no spaces.
            EXPECT_EQ(received.front().toJson(), test.event.mid(6).toUtf8());
        } else {
            EXPECT_EQ(sentence(result), test.expected);
        }
    }
}

// Of the 65 log events, 64 reach the handler and the last is refused before it does. The reply
// that follows in the script no longer counts.
TEST_F(PluginRuntimeTest, ARefusedEventEndsTheRun) {
    const QString log = QStringLiteral(R"(event {"kind":"log","level":"info","message":"m"})");
    PluginRequest request = scripted(QStringList(65, log).join(QStringLiteral("; ")) + QStringLiteral("; ")
                                     + replyStep(QStringLiteral("after")));
    request.job = QStringLiteral("j");
    int received = 0;
    const auto handler = [&received](const PluginJobEvent&) {
        ++received;
        return QtFuture::makeReadyFuture();
    };
    EXPECT_EQ(sentence(outcome(runtime.invoke(request, {}, handler))),
              QStringLiteral("Invalid job log or log limit exceeded."));
    EXPECT_EQ(received, 64);
}

// The runner holds after its event and would not end by itself, so the sentence can come only from
// the handler's failed future. Teardown then checks that the runner is gone too.
TEST_F(PluginRuntimeTest, FailingEventHandlerFailsTheRun) {
    PluginRequest request = scripted(QStringLiteral(R"(event {"kind":"log","level":"info","message":"m"}; hold)"));
    request.command = QStringLiteral("c");
    const auto handler = [](const PluginJobEvent&) {
        return QtFuture::makeExceptionalFuture(std::make_exception_ptr(DatabaseError(QStringLiteral("Job gone."), 1)));
    };
    EXPECT_EQ(sentence(outcome(runtime.invoke(request, {}, handler))), QStringLiteral("Job gone."));
}

// Validation happens before the runner gets its request, again whenever a period has passed on the
// runtime's clock, and once more after the runner's exit. The marker files record how far the
// runner had come each time.
TEST_F(PluginRuntimeTest, JobIsValidatedBeforeTheRequestAndAfterTheExit) {
    QTemporaryDir folder;
    const QString read = folder.filePath(QStringLiteral("read"));
    const QString go = folder.filePath(QStringLiteral("go"));
    const QString done = folder.filePath(QStringLiteral("done"));
    test::HeldClock held;
    PluginRuntime timed(fakeRunner, test::runnerAdmission(), test::patientTimeout, PluginRuntime::defaultJobTimeout,
                        PluginRuntime::defaultMemoryLimit, held.clock());
    PluginRequest request =
        scripted(QStringLiteral("touch %1; await %2; touch %3; %4").arg(read, go, done, replyStep(QStringLiteral("ok"))));
    request.job = QStringLiteral("j");
    std::mutex guard;
    std::vector<std::pair<bool, bool>> seen; // (request read, runner done) at each validation
    const auto validate = [&] {
        // The lock is needed because validation can run on another thread while the test reads the
        // list; `validated` returns a copy made under the same lock.
        std::lock_guard lock(guard);
        seen.emplace_back(QFile::exists(read), QFile::exists(done));
        return QtFuture::makeReadyFuture();
    };
    const auto validated = [&] {
        std::lock_guard lock(guard);
        return seen;
    };
    const QFuture<PluginReply> running = timed.invoke(request, {}, {}, validate);
    // While the clock stands still the runner works unvalidated, however many passes go by...
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(read); }));
    // Passes of the runtime are not what brings on a validation. Twenty more of them on a standing
    // clock leave the count at the one made before the request.
    const int readings = held.readings();
    ASSERT_TRUE(test::spinUntil([&] { return held.readings() >= readings + 20; }));
    EXPECT_EQ(validated().size(), 1U);
    // ...and is validated again once the period has passed.
    held.advance(0.1);
    ASSERT_TRUE(test::spinUntil([&] { return validated().size() >= 2; }));
    // Released only after the second validation has been seen; otherwise the runner might finish
    // first and the middle entry would read {true, true}.
    ASSERT_TRUE(QFile(go).open(QIODevice::WriteOnly));
    EXPECT_EQ(exported(outcome(running)), QStringLiteral("ok"));
    using Seen = std::vector<std::pair<bool, bool>>;
    // In order: before the request, after the clock moved by 0.1, and after the exit. The clock
    // stands still again after that one advance, so no further periodic entry can slip in.
    EXPECT_EQ(validated(), (Seen{{false, false}, {true, false}, {true, true}}));

    // A validation that fails stops the run, and the runner with it.
    int validations = 0;
    // Passes the check before the request and the first periodic one, then fails the third. The
    // script holds for ever and this runtime uses the real clock, so the third call is a periodic
    // one made while the runner is still alive.
    const auto refuseLater = [&validations] {
        if (++validations < 3)
            return QtFuture::makeReadyFuture();
        return QtFuture::makeExceptionalFuture(std::make_exception_ptr(DatabaseError(QStringLiteral("Stale job."), 1)));
    };
    PluginRequest hanging = scripted(QStringLiteral("hold"));
    hanging.job = QStringLiteral("j");
    EXPECT_EQ(sentence(outcome(runtime.invoke(hanging, {}, {}, refuseLater))), QStringLiteral("Stale job."));
}

TEST_F(PluginRuntimeTest, RequestSizeLimitIsCheckedBeforeAnythingStarts) {
    QTemporaryDir folder;
    const QString marker = folder.filePath(QStringLiteral("started"));
    PluginRequest request = scripted(QStringLiteral("touch %1; %2").arg(marker, replyStep(QStringLiteral("big"))));
    // Sets an empty text first, so that the field's name and quotes are already part of the
    // measured size. After that each "p" adds exactly one byte: if the request measures 100 bytes,
    // the limit less 100 letters fill it to the byte.
    request.importText = QString();
    request.importText = QString(PluginWire::requestLimit - request.toJson().size(), QLatin1Char('p'));
    ASSERT_EQ(request.toJson().size(), PluginWire::requestLimit);
    EXPECT_EQ(exported(outcome(runtime.invoke(request))), QStringLiteral("big"));
    // Removing the marker also proves that the first run carried out its script; without that, its
    // absence after the refused run would mean nothing.
    ASSERT_TRUE(QFile::remove(marker));

    // One byte over the limit, with nothing else changed.
    request.importText->append(QLatin1Char('p'));
    const QFuture<PluginReply> refused = runtime.invoke(request);
    EXPECT_EQ(sentence(outcome(refused)), QStringLiteral("Plugin input exceeds 512 KiB."));
    EXPECT_FALSE(QFile::exists(marker));
}

// The size matters. A short request would fit into the pipe's buffer and the write would succeed
// unread. With 300,000 characters, more than a default Linux pipe holds, part is still unwritten
// when the runner exits and closes its end.
TEST_F(PluginRuntimeTest, RunnerThatNeverReadsItsRequestFailsTheWrite) {
    PluginRequest request = scripted(QStringLiteral("never-read; exit 0"));
    request.importText = QString(300'000, QLatin1Char('p'));
    EXPECT_EQ(sentence(outcome(runtime.invoke(request))), QStringLiteral("Plugin input closed unexpectedly."));
}

// How soon after its deadline the watchdog stops a runner is a matter of its own tests; here the
// runtime hands it its deadline on the runtime's clock.
TEST_F(PluginRuntimeTest, TimeoutEndsTheRunNotBeforeTheDeadline) {
    test::HeldClock held;
    PluginRuntime quick(fakeRunner, test::runnerAdmission(), 0.3, PluginRuntime::defaultJobTimeout,
                        PluginRuntime::defaultMemoryLimit, held.clock());
    const QFuture<PluginReply> running = quick.invoke(scripted(QStringLiteral("hold")));
    // The run has to take its start time before the clock is moved. Moving it earlier could place
    // the deadline 0.3 after the new time, and the checks below would measure the wrong span.
    ASSERT_TRUE(test::spinUntil([&] { return held.readings() >= 20; }));
    const double start = held.now();
    held.set(start + 0.29);
    const int readings = held.readings();
    // At 0.29 of 0.3 the runtime gets twenty more readings in which it could end the run too soon,
    // and it must not.
    ASSERT_TRUE(test::spinUntil([&] { return running.isFinished() || held.readings() >= readings + 20; }));
    EXPECT_FALSE(running.isFinished());
    // Reaching the deadline exactly is enough; the clock does not have to go past it.
    held.set(start + 0.3);
    EXPECT_EQ(sentence(outcome(running)), QStringLiteral("Plugin execution timed out."));
}

// A runner stopped by the watchdog also exits abnormally, which alone would read "Plugin runner
// stopped unexpectedly." The recorded reason has to be looked at before the exit status. "hold"
// keeps the process alive with its memory until the watchdog sees it.
TEST_F(PluginRuntimeTest, MemoryWatchdogReasonWinsOverTheExitStatus) {
    test::HeldClock held; // no deadline passes, however slow the machine
    PluginRuntime small(fakeRunner, test::runnerAdmission(), 3.0, 30.0, PluginRuntime::smallestMemoryLimit,
                        held.clock());
    EXPECT_EQ(sentence(outcome(small.invoke(scripted(QStringLiteral("alloc 96; hold"))))),
              QStringLiteral("Plugin runner exceeded its memory watchdog limit."));
}

TEST_F(PluginRuntimeTest, CancellationKillsTheRunnerAndReturnsTheSlot) {
    // Before the start: nothing runs.
    CancellationToken early;
    early.cancel();
    EXPECT_TRUE(failedWithCancelled(runtime.invoke(scripted(replyStep(QStringLiteral("x"))), {}, {}, {}, early)));

    // While the runner works.
    CancellationToken waiting;
    QFuture<PluginReply> sleeping = runtime.invoke(scripted(QStringLiteral("hold")), {}, {}, {}, waiting);
    // Waits for the process to exist, so that the cancellation meets a runner already started and
    // not a run still on its way.
    ASSERT_TRUE(test::spinUntil([] { return children(false) == 1; }));
    waiting.cancel();
    EXPECT_TRUE(failedWithCancelled(sleeping)); // long before the runtime's timeout

    // While a handler is awaited: its late result is dropped.
    CancellationToken handling;
    // Shared between the test and the handler, so the promise outlives the run and can still be
    // completed after the cancellation.
    auto pending = std::make_shared<QPromise<PluginQueryResult>>();
    std::atomic<bool> called = false;
    const auto handler = [&](const PluginDatabaseCall&, double) {
        called = true;
        pending->start();
        return pending->future();
    };
    QFuture<PluginReply> parked =
        runtime.invoke(scripted(callStep() + QStringLiteral("; reply-last")), handler, {}, {}, handling);
    // Cancelling before the handler was called would repeat the case above instead of interrupting
    // a wait for its result.
    ASSERT_TRUE(test::spinUntil([&] { return called.load(); }));
    handling.cancel();
    EXPECT_TRUE(failedWithCancelled(parked));
    // Read without polling: the slot has to be free by the time the cancelled future finishes,
    // although the handler's own future is still open.
    EXPECT_EQ(test::runnerAdmission()->active(), 0);
    pending->addResult(PluginQueryResult{});
    pending->finish();
}

// The check looks at the runner file, and the scripted runner does not pass it. The refusal
// arrives through the future like any other failure, although the same request without isolation
// would run.
TEST_F(PluginRuntimeTest, IsolatedRunsRefuseAnUnsignedRunner) {
    PluginRequest request = scripted(replyStep(QStringLiteral("x")));
    request.requiresIsolation = true;
    EXPECT_FALSE(runtime.supportsUserPlugins());
    EXPECT_EQ(sentence(outcome(runtime.invoke(request))),
              QStringLiteral("User plugins require the signed, isolated Orvik helper. Rebuild or reinstall Orvik."));
}

TEST_F(PluginRuntimeTest, FifthConcurrentRunIsRefusedUntilOneEnds) {
    // One token serves all four runs, so a single cancel() frees every slot.
    CancellationToken token;
    std::vector<QFuture<PluginReply>> sleeping;
    for (int i = 0; i < 4; ++i)
        sleeping.push_back(runtime.invoke(scripted(QStringLiteral("hold")), {}, {}, {}, token));
    // Waiting for four processes makes sure the slots are taken before the fifth run is tried.
    ASSERT_TRUE(test::spinUntil([] { return children(false) == 4; }));
    EXPECT_EQ(sentence(outcome(runtime.invoke(scripted(replyStep(QStringLiteral("x")))))), admissionFull);
    token.cancel();
    for (const QFuture<PluginReply>& future : sleeping)
        EXPECT_TRUE(failedWithCancelled(future));
    // Started straight after the futures finish, which works only because a run returns its slot
    // before its future completes.
    EXPECT_EQ(exported(outcome(runtime.invoke(scripted(replyStep(QStringLiteral("x")))))), QStringLiteral("x"));
}

TEST_F(PluginRuntimeTest, ManyQuickRunsLeaveNoZombieAndNoDescriptor) {
    // Counted before the first run, so that anything a run leaves open shows as a difference at
    // the end.
    const int descriptors = openDescriptors();
    const QString script = callStep() + QStringLiteral("; reply-last");
    const auto handler = [](const PluginDatabaseCall&, double) { return QtFuture::makeReadyFuture(PluginQueryResult{}); };
    int replies = 0;
    QStringList failures;
    constexpr int rounds = 100; // 400 runs: a leak of each run shows, in a minute of a loaded machine
    for (int round = 0; round < rounds; ++round) {
        std::vector<QFuture<PluginReply>> batch;
        // Four at a time is as many as admission allows, and each batch is awaited in full before
        // the next, so no run is refused for lack of a slot.
        for (int i = 0; i < 4; ++i)
            batch.push_back(runtime.invoke(scripted(script), handler));
        for (const QFuture<PluginReply>& future : batch) {
            const Outcome result = outcome(future);
            if (std::holds_alternative<PluginReply>(result))
                ++replies;
            else
                failures.append(QStringLiteral("round %1: %2").arg(round).arg(sentence(result)));
        }
    }
    EXPECT_EQ(replies, 4 * rounds) << failures.join(u'\n').toStdString();
    // Polled, since the last runners may be reaped shortly after their replies have arrived.
    EXPECT_TRUE(test::spinUntil([] { return children(true) == 0; }));
    EXPECT_TRUE(test::spinUntil([&] { return openDescriptors() == descriptors; })) << test::describeDescriptors();
}

// The one runner waiting beside `runtime`, once there is exactly one; 0 otherwise.
pid_t waitingRunner() {
    pid_t found = 0;
    static_cast<void>(test::spinUntil([&] {
        const QList<pid_t> all = test::childProcesses();
        // Right after a run both the runner that served it and the new spare may be listed. Any
        // count but one sets the result back to 0 and the polling goes on, so a process on its way
        // out is not taken for the spare.
        found = all.size() == 1 ? all.front() : 0;
        return found != 0;
    }));
    return found;
}

// The "pid" step exports the runner's process id. Text that is no number, such as "(failed) ...",
// converts to 0, so a failed run can never look like a process.
pid_t servedBy(const Outcome& result) { return static_cast<pid_t>(exported(result).toInt()); }

TEST_F(PluginRuntimeTest, ASpareTakesTheNextRunAndIsReplacedAfterIt) {
    test::HeldClock clock;
    // Held by pointer so that the test can destroy it before the end. Leaving out the last
    // constructor argument gives a runtime that keeps a spare, unlike the fixture's two.
    auto spared = std::make_unique<PluginRuntime>(fakeRunner, test::runnerAdmission(), 5.0,
                                                  PluginRuntime::defaultJobTimeout, PluginRuntime::defaultMemoryLimit,
                                                  clock.clock());
    const pid_t first = servedBy(outcome(spared->invoke(scripted(QStringLiteral("pid")))));
    ASSERT_GT(first, 0);
    const pid_t spare = waitingRunner();
    ASSERT_NE(spare, 0) << "no spare after the first run";
    EXPECT_NE(spare, first);
    EXPECT_EQ(test::runnerAdmission()->active(), 0) << "a waiting spare holds no slot";

    // The spare's deadline starts with its run, not when it was started: a minute idle is no
    // part of the run's five seconds.
    clock.advance(60);
    // The same process id as the one seen waiting proves that the run went to the spare and not to
    // a fresh runner.
    EXPECT_EQ(servedBy(outcome(spared->invoke(scripted(QStringLiteral("pid"))))), spare);
    const pid_t next = waitingRunner();
    EXPECT_NE(next, 0);
    EXPECT_NE(next, spare);

    // The children are checked directly afterwards without polling, so the destructor itself has
    // to end the spare and reap it before it returns.
    spared.reset();
    EXPECT_TRUE(test::childProcesses().isEmpty()) << "the spare outlived its runtime";
}

TEST_F(PluginRuntimeTest, ADeadOrStaleSpareIsDiscardedAndTheRunStartsItsOwn) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A private copy, because the test changes the file later and the other tests share the
    // original. QFile::copy carries the permissions over, so the copy can be executed.
    const QString copy = folder.filePath(QStringLiteral("runner"));
    ASSERT_TRUE(QFile::copy(fakeRunner, copy));
    PluginRuntime spared(copy, test::runnerAdmission(), test::patientTimeout);
    ASSERT_GT(servedBy(outcome(spared.invoke(scripted(QStringLiteral("pid"))))), 0);

    // Killed while it waited.
    pid_t spare = waitingRunner();
    ASSERT_NE(spare, 0);
    ASSERT_EQ(::kill(spare, SIGKILL), 0);
    // A kill takes effect a little later. Waiting for the zombie makes sure the next run meets a
    // spare that is already dead and not one about to die.
    ASSERT_TRUE(test::spinUntil([] { return children(true) == 1; }));
    pid_t served = servedBy(outcome(spared.invoke(scripted(QStringLiteral("pid")))));
    EXPECT_GT(served, 0);
    EXPECT_NE(served, spare);

    // Its runner file changed since the spare was copied from it.
    spare = waitingRunner();
    ASSERT_NE(spare, 0);
    QFile file(copy);
    // One more byte at the end changes the file but leaves it runnable, as the positive process id
    // of the next run shows.
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("\n");
    // Closing writes out the buffered byte; before that, the next run could still find the file
    // unchanged.
    file.close();
    served = servedBy(outcome(spared.invoke(scripted(QStringLiteral("pid")))));
    EXPECT_GT(served, 0);
    EXPECT_NE(served, spare);
}

TEST_F(PluginRuntimeTest, ASpareNeitherBypassesTheIsolationCheckNorAdmission) {
    PluginRuntime spared(fakeRunner, test::runnerAdmission(), test::patientTimeout);
    ASSERT_GT(servedBy(outcome(spared.invoke(scripted(QStringLiteral("pid"))))), 0);
    const pid_t spare = waitingRunner();
    ASSERT_NE(spare, 0);

    // The stand-in runner fails the isolation check, so its spare is no isolated run's; it waits
    // on for the next run that needs no isolation.
    PluginRequest isolatedRequest = scripted(QStringLiteral("pid"));
    isolatedRequest.requiresIsolation = true;
    EXPECT_EQ(sentence(outcome(spared.invoke(isolatedRequest))),
              QStringLiteral("User plugins require the signed, isolated Orvik helper. Rebuild or reinstall Orvik."));

    // Four runs hold every slot; the fifth is refused although a spare waits, and the spare
    // stays for a later run.
    CancellationToken token;
    std::vector<QFuture<PluginReply>> holding;
    // Held by the fixture's `runtime` and not by `spared`. The two share one admission, so these
    // runs use up the slots without touching the spare.
    for (int i = 0; i < 4; ++i)
        holding.push_back(runtime.invoke(scripted(QStringLiteral("hold")), {}, {}, {}, token));
    // Counts slots and not processes, because the waiting spare is a child as well and would make
    // five.
    ASSERT_TRUE(test::spinUntil([] { return test::runnerAdmission()->active() == 4; }));
    EXPECT_EQ(sentence(outcome(spared.invoke(scripted(QStringLiteral("pid"))))), admissionFull);
    token.cancel();
    for (const QFuture<PluginReply>& future : holding)
        EXPECT_TRUE(failedWithCancelled(future));
    // Getting the very process seen before the two refusals shows that neither of them used up or
    // replaced the spare.
    EXPECT_EQ(servedBy(outcome(spared.invoke(scripted(QStringLiteral("pid"))))), spare);
}

// The defaults act as upper bounds for the job timeout and the memory limit, while the plain
// timeout of 100 is kept as given. A memory limit of 1 << 40 comes down to the default, and one of
// 1 is raised to the smallest allowed. The ULL suffix is needed because the shift would overflow
// an int.
TEST_F(PluginRuntimeTest, LimitsAreKeptInRange) {
    const PluginRuntime generous(fakeRunner, test::runnerAdmission(), 100.0, 100.0, 1ULL << 40);
    EXPECT_EQ(generous.timeout(), 100.0);
    EXPECT_EQ(generous.jobTimeout(), PluginRuntime::defaultJobTimeout);
    EXPECT_EQ(generous.memoryLimit(), PluginRuntime::defaultMemoryLimit);
    const PluginRuntime tight(fakeRunner, test::runnerAdmission(), 1.0, 1.0, 1);
    EXPECT_EQ(tight.memoryLimit(), PluginRuntime::smallestMemoryLimit);
}

} // namespace
} // namespace orvik
