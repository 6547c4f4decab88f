// Hostile plugins through the real runtime and the real, isolated runner: each row is one attack
// with the sentence the run must end with, and nothing of a run may be left behind.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Runtime/PluginIsolation.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"

#include "Hostile/HostileSupport.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPromise>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

namespace orvik {
namespace {

using test::isolated;
using test::outcome;
using test::result;
using test::sentence;

const QString runner = test::hostileRunner;
const QString probe = QStringLiteral(ORVIK_SANDBOX_PROBE);

using HostilePluginTest = test::HostileRunTest;

TEST_F(HostilePluginTest, RoutesOutOfTheEngineDoNotExist) {
    struct Row {
        const char* expression;
        const char* error;
    };
    const Row rows[] = {
        {"read('/etc/passwd')", "ReferenceError: read is not defined"},
        {"os.file.readFile('/etc/passwd')", "ReferenceError: os is not defined"},
        {"load('/etc/passwd')", "ReferenceError: load is not defined"},
        {"new Worker('data:,1')", "ReferenceError: Worker is not defined"},
        {"fetch('http://127.0.0.1/')", "ReferenceError: fetch is not defined"},
        {"new XMLHttpRequest()", "ReferenceError: XMLHttpRequest is not defined"},
        {"WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]))", "ReferenceError: WebAssembly is not defined"},
    };
    PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expression);
        const QString expression = QString::fromUtf8(row.expression);
        // Caught, the failure is an ordinary exception; uncaught, it is the run's sentence.
        EXPECT_EQ(result(outcome(runtime.invoke(isolated(
                      QStringLiteral("function main() { try { %1; return { output: { title: 'ran', text: 'ran' } }; }"
                                     " catch (e) { return { output: { title: 'caught', text: String(e) } }; } }")
                          .arg(expression))))),
                  QString::fromUtf8(row.error));
        EXPECT_EQ(result(outcome(runtime.invoke(isolated(QStringLiteral("function main() { %1; return {}; }").arg(expression))))),
                  QString::fromUtf8(row.error));
    }
    // Dynamic import has no loader: the promise rejects.
    const QString imported = result(outcome(runtime.invoke(isolated(
        QStringLiteral("async function main() { await import('/etc/passwd'); return {}; }")))));
    EXPECT_TRUE(imported.startsWith(u"Error: ") && imported.contains(u"import")) << qPrintable(imported);
}

TEST_F(HostilePluginTest, ForbiddenSystemCallsKillTheRunner) {
    // The probe enters the runner's own sandbox, then tries the act; the filter kills it.
    const char* const acts[] = {"openat", "socket", "connect", "clone", "fork", "execve",
                                "kill-parent", "ptrace", "exec-mapping", "prctl-other"};
    PluginRuntime runtime(probe, test::runnerAdmission(), test::patientTimeout);
    for (const char* act : acts) {
        SCOPED_TRACE(act);
        PluginRequest request;
        request.source = QString::fromLatin1(act);
        EXPECT_EQ(sentence(outcome(runtime.invoke(request))), u"Plugin runner stopped unexpectedly.");
        EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/orvik-sandbox-marker-%1").arg(::getpid())));
    }
    // A thread the engine started before the filter may run its first calls only after it (as
    // on a loaded machine); they pass, prctl for a thread's name only.
    for (const char* act : {"reply", "thread-start"}) {
        SCOPED_TRACE(act);
        PluginRequest allowed;
        allowed.source = QString::fromLatin1(act);
        EXPECT_EQ(sentence(outcome(runtime.invoke(allowed))), u"(reply) {}");
    }
}

TEST_F(HostilePluginTest, RunawayAndOversizedPluginsEndWithTheirSentence) {
    struct Row {
        const char* source;
        const char* sentence;
    };
    const Row rows[] = {
        // Memory kept and asked for again after every refusal: the watchdog stops it.
        {"function main() { const keep = []; for (;;) { try { const b = new Uint8Array(1 << 24);"
         " for (let i = 0; i < b.length; i += 4096) b[i] = 1; keep.push(b); } catch (e) {} } }",
         "Plugin runner exceeded its memory watchdog limit."},
        // Recursion is the engine's error in the reply; the runner exits normally.
        {"function f(n) { return f(n + 1) + 1; } function main() { return f(0); }", "InternalError: too much recursion"},
        {"function main() { let a = []; for (let i = 0; i < 1e6; ++i) a = [a]; JSON.stringify(a); return {}; }",
         "InternalError: too much recursion"},
        // Limits of the wire.
        {"function main() { return { output: { title: 'big', text: 'x'.repeat(600000) } }; }",
         "Plugin frame exceeded its limit."},
        {"function main() { orvik.query(\"SELECT '\" + 'x'.repeat(200000) + \"'\"); return {}; }",
         "Plugin frame exceeded its limit."},
        {"function main() { let v = []; for (let i = 0; i < 80; ++i) v = [v]; return { output: v }; }",
         "Plugin JSON exceeds the nesting limit."},
        {"function main() { for (let i = 0; i < 9; ++i) { try { orvik.query('SELECT 1'); } catch (e) {} } return {}; }",
         "A command may make at most eight database calls."},
        // Replies that cannot be written.
        {"function main() { const o = {}; o.self = o; return o; }", "TypeError: cyclic object value"},
        {"function main() { return { output: { title: 't', text: 1n } }; }", "TypeError: BigInt value can't be serialized in JSON"},
        {"function main() { return { get output() { throw new Error('getter'); } }; }", "Error: getter"},
        {"function main() { return new Promise(() => {}); }", "The plugin's result never settled."},
        // A flood of console output goes to the null device and the run completes.
        {"function main() { for (let i = 0; i < 20000; ++i) console.log('x'.repeat(1000)); return { output: { title: 't', text: 'done' } }; }",
         "done"},
        // One allocation beyond the data limit is an ordinary, catchable failure.
        {"function main() { try { new Float64Array(64 << 20).fill(1); return { output: { title: 't', text: 'allocated' } }; }"
         " catch (e) { return { output: { title: 't', text: String(e) } }; } }",
         "out of memory"},
    };
    // The runs' clock stands still, so no row ends by its time limit, however slowly a loaded
    // machine runs it: each ends by the limit it tests.
    test::HeldClock held;
    PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout, PluginRuntime::defaultJobTimeout,
                          PluginRuntime::defaultMemoryLimit, held.clock());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        EXPECT_EQ(result(outcome(runtime.invoke(isolated(QString::fromUtf8(row.source))))), QString::fromUtf8(row.sentence));
    }
}

TEST_F(HostilePluginTest, EndlessWorkIsStoppedAtTheDeadline) {
    const double timeout = 0.5;
    const char* const sources[] = {
        "function main() { for (;;) {} }",
        "function main() { for (;;) console.log('flood'); }",
        "async function main() { for (;;) await null; }",
    };
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        // The run's clock stands just short of the deadline while the plugin works: it runs on,
        // however long that is; then the deadline passes and the run is stopped.
        test::HeldClock held;
        PluginRuntime runtime(runner, test::runnerAdmission(), timeout, PluginRuntime::defaultJobTimeout,
                              PluginRuntime::defaultMemoryLimit, held.clock());
        const double start = held.now();
        const QFuture<PluginReply> running = runtime.invoke(isolated(QString::fromUtf8(source)));
        ASSERT_TRUE(test::spinUntil([&] { return held.readings() > 0; }));
        held.set(start + timeout - 0.01);
        const int readings = held.readings();
        ASSERT_TRUE(test::spinUntil([&] { return running.isFinished() || held.readings() >= readings + 20; }));
        EXPECT_FALSE(running.isFinished());
        held.set(start + timeout);
        EXPECT_EQ(result(outcome(running)), u"Plugin execution timed out.");
    }
}

// Checks that the runner `pid` has entered its sandbox: the filter and no new privileges, no
// environment, and only its two pipes and the null device open.
void expectConfined(pid_t pid) {
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QByteArray status;
    ASSERT_TRUE(test::spinUntil([&] {
        QFile file(proc + QStringLiteral("status"));
        status = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        return status.contains("Seccomp:\t2");
    })) << status.constData();
    EXPECT_TRUE(status.contains("NoNewPrivs:\t1")) << status.constData();
    QFile environment(proc + QStringLiteral("environ"));
    ASSERT_TRUE(environment.open(QIODevice::ReadOnly));
    EXPECT_TRUE(environment.readAll().isEmpty());
    QStringList targets;
    for (const QFileInfo& entry : QDir(proc + QStringLiteral("fd")).entryInfoList(QDir::NoDotAndDotDot | QDir::System))
        targets.append(entry.symLinkTarget().isEmpty() ? QFile::symLinkTarget(entry.filePath()) : entry.symLinkTarget());
    for (const QString& target : targets)
        EXPECT_TRUE(target == u"/dev/null" || target.contains(u"pipe:")) << qPrintable(target);
    EXPECT_EQ(targets.count(QStringLiteral("/dev/null")), 3) << qPrintable(targets.join(u' '));
}

TEST_F(HostilePluginTest, ALiveRunnerIsConfined) {
    // The plugin waits in a database call while the test looks at the runner.
    auto answer = std::make_shared<QPromise<PluginQueryResult>>();
    answer->start();
    PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
    QFuture<PluginReply> run = runtime.invoke(
        isolated(QStringLiteral("function main() { orvik.query('SELECT 1'); return { output: { title: 't', text: 'ok' } }; }")),
        [answer](const PluginDatabaseCall&, double) { return answer->future(); });
    QList<pid_t> children;
    ASSERT_TRUE(test::spinUntil([&] {
        children = test::childProcesses();
        return children.size() == 1;
    }));
    expectConfined(children.front());

    answer->addResult(PluginQueryResult{{QStringLiteral("1")}, {{PluginSQLValue{QStringLiteral("integer"), QByteArray("1")}}}, false});
    answer->finish();
    EXPECT_EQ(result(outcome(run)), u"ok");
}

TEST_F(HostilePluginTest, ASpareRunnerIsConfinedBeforeItHoldsAnything) {
    PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
    const QString source = QStringLiteral("function main(request) { return { output: { title: 't', text: request.command } }; }");
    EXPECT_EQ(result(outcome(runtime.invoke(isolated(source)))), u"attack");
    QList<pid_t> children;
    ASSERT_TRUE(test::spinUntil([&] {
        children = test::childProcesses();
        return children.size() == 1;
    }));
    expectConfined(children.front());
    const pid_t spare = children.front();
    EXPECT_EQ(result(outcome(runtime.invoke(isolated(source)))), u"attack");
    // Used once: the runner waiting now is another.
    ASSERT_TRUE(test::spinUntil([&] {
        children = test::childProcesses();
        return children.size() == 1 && children.front() != spare;
    }));
}

// One field of /proc/PID/stat, counted from 1 as proc(5) does; empty once the process is gone.
QByteArray statField(pid_t pid, int field) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return field - 3 < fields.size() ? fields.at(field - 3) : QByteArray();
}

TEST_F(HostilePluginTest, ARunnerWhoseHostStopsEndsAtItsOwnProcessorTimeLimit) {
    // The tool's run says it has begun and then loops; once the tool has printed that, it is
    // stopped, so neither its deadline nor its watchdog can act. The runner must end by itself,
    // at its processor time limit: what was left to the deadline and one second more. The run's
    // 10 s leave a loaded machine time to start it and let the test see it loop.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString package = folder.filePath(QStringLiteral("loop.orvik-plugin"));
    ASSERT_TRUE(QDir().mkpath(package));
    QFile manifest(package + QStringLiteral("/manifest.json"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write(R"({"id":"com.example.loop","name":"Loop","version":"1.0.0","apiVersion":1,"type":"extension","entry":"main.js","permissions":[]})");
    manifest.close();
    QFile entry(package + QStringLiteral("/main.js"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("function main() { orvik.log('info', 'looping'); for (;;) {} }");
    entry.close();

    QProcess tool;
    // The tool is stopped below. In a process group of its own it stays one whose parent (this
    // test) is outside it: were the test's group orphaned meanwhile (its launching shell gone), the
    // kernel would hang up every stopped member of it, the tool included.
    tool.setChildProcessModifier([] { ::setpgid(0, 0); });
    tool.start(QStringLiteral(ORVIK_PLUGIN_TOOL_COMMAND), {QStringLiteral("run"), package, QStringLiteral("--command"),
                                                          QStringLiteral("loop"), QStringLiteral("--timeout"),
                                                          QStringLiteral("10")});
    ASSERT_TRUE(tool.waitForStarted());
    const pid_t host = static_cast<pid_t>(tool.processId());
    // The run is under way once the tool has printed the run's log line and the runner, which
    // waits for the tool's answer to that line, spends processor time again: only the loop is left
    // for it. Waiting for a share of processor time from the start instead could outlast the run's
    // deadline on a loaded machine.
    QByteArray printed;
    tool.setReadChannel(QProcess::StandardError);
    ASSERT_TRUE(test::spinUntil([&] {
        tool.waitForReadyRead(50);
        printed += tool.readAllStandardError();
        return printed.contains("info: looping") || tool.state() == QProcess::NotRunning;
    }));
    ASSERT_TRUE(printed.contains("info: looping")) << printed.constData();
    pid_t looping = 0;
    for (const QString& task : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
        if (const pid_t pid = task.toInt(); pid > 0 && statField(pid, 4).toInt() == host)
            looping = pid;
    ASSERT_NE(looping, 0) << "the tool has no runner";
    const auto ticks = [&] { return statField(looping, 14).toLongLong() + statField(looping, 15).toLongLong(); };
    const long long answered = ticks();
    const auto alive = [&] {
        const QByteArray state = statField(looping, 3);
        return state == "R" || state == "S";
    };
    ASSERT_TRUE(test::spinUntil([&] { return ticks() > answered + 1 || !alive(); }));
    ASSERT_TRUE(alive()) << "the run ended before the tool was stopped";
    ASSERT_EQ(::kill(host, SIGSTOP), 0);
    // Ended while its host is stopped: a zombie the host cannot reap yet, killed by its limit.
    const bool ended = test::spinUntil([&] { return statField(looping, 3) == "Z"; }, 180'000);
    const int status = statField(looping, 52).toInt();
    QFile limits(QStringLiteral("/proc/%1/limits").arg(looping));
    const QByteArray limit = limits.open(QIODevice::ReadOnly) ? limits.readAll() : QByteArray();
    const QByteArray state = statField(looping, 3) + " after " + statField(looping, 14) + "+" + statField(looping, 15)
        + " ticks; " + limit.mid(limit.indexOf("Max cpu time"), 70);
    ::kill(host, SIGCONT);
    EXPECT_TRUE(ended) << "the runner ran on while its host was stopped: " << state.constData();
    EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) << status;
    ASSERT_TRUE(tool.waitForFinished(180'000));
    ASSERT_EQ(tool.exitStatus(), QProcess::NormalExit) << "the tool ended by signal " << tool.exitCode();
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_EQ(tool.readAllStandardError().trimmed(), "Plugin execution timed out.");
}

TEST_F(HostilePluginTest, ARuntimeReapsEveryRunnerBeforeItEnds) {
    // An owner that goes while its runners run, or an instant after it killed them (a tool that
    // exits right after its run ended), has reaped them by then: none is left to whoever adopts
    // orphans.
    for (int round = 0; round < 3; ++round) {
        std::vector<QFuture<PluginReply>> runs;
        QList<pid_t> runners;
        {
            PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
            for (int i = 0; i < 4; ++i)
                runs.push_back(runtime.invoke(isolated(QStringLiteral("function main() { for (;;) {} }"))));
            ASSERT_TRUE(test::spinUntil([&] { return (runners = test::childProcesses()).size() == 4; }));
        }
        // Gone at once, not even a zombie.
        for (const pid_t pid : runners)
            EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "round " << round << ": runner " << pid;
        for (const QFuture<PluginReply>& run : runs)
            EXPECT_EQ(result(outcome(run)), u"Cancelled");
    }
}

TEST_F(HostilePluginTest, ARunnerRewrittenWhileRunsStartIsNeverRunUnchecked) {
    // A copy of the runner that its owner keeps rewriting in place: three bytes of one of the
    // runner's own sentences flip back and forth for as long as the runs go on.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString copy = folder.filePath(QStringLiteral("OrvikPluginRunner"));
    ASSERT_TRUE(QFile::copy(runner, copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    ASSERT_TRUE(PluginIsolation::available(copy));
    const QByteArray original = "The plugin's result is not an object.";
    QFile reading(copy);
    ASSERT_TRUE(reading.open(QIODevice::ReadOnly));
    const qsizetype offset = reading.readAll().indexOf(original);
    reading.close();
    ASSERT_GE(offset, 0);
    const QByteArray modified = "Owe plugin's result is not an object.";

    const int writable = ::open(QFile::encodeName(copy).constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writable, 0);
    std::atomic<bool> rewriting{true};
    std::thread rewriter([&] {
        while (rewriting.load()) {
            for (const QByteArray* bytes : {&modified, &original})
                if (::pwrite(writable, bytes->constData(), 3, offset) != 3)
                    ADD_FAILURE() << "the rewrite failed";
        }
    });

    const QString refused = QStringLiteral("User plugins require the signed, isolated Orvik helper. Rebuild or reinstall Orvik.");
    PluginRuntime runtime(copy, test::runnerAdmission(), test::patientTimeout);
    QStringList unexpected;
    int replied = 0;
    for (const bool isolation : {true, false}) {
        for (int round = 0; round < (isolation ? 30 : 10); ++round) {
            std::vector<QFuture<PluginReply>> batch;
            for (int i = 0; i < 4; ++i) {
                PluginRequest request = isolated(QStringLiteral("function main() { return 1; }"));
                request.requiresIsolation = isolation;
                batch.push_back(runtime.invoke(request));
            }
            for (const QFuture<PluginReply>& run : batch) {
                const QString text = result(outcome(run));
                // Checked runs execute the checked bytes or nothing; unchecked ones still never
                // meet a file busy being written.
                if (text == QString::fromLatin1(original))
                    ++replied;
                else if (!(isolation ? text == refused : text.endsWith(u" plugin's result is not an object.")))
                    unexpected.append(text);
            }
        }
    }
    rewriting = false;
    rewriter.join();
    ::close(writable);
    EXPECT_TRUE(unexpected.isEmpty()) << qPrintable(unexpected.join(u'\n'));
    EXPECT_GT(replied, 0);
}

} // namespace
} // namespace orvik
