#include "Support/KilledAtCall.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace orvik::test {

namespace {

// Runs `program` under strace, which kills it with SIGKILL as it enters its `n`-th call of `call`.
// True when it made fewer such calls and succeeded.
bool runKilledAtCall(const QString& call, int n, const QString& program, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0")); // no leak check under ptrace
    QProcess traced;
    traced.setProcessEnvironment(environment);
    traced.start(QStringLiteral("strace"),
                 QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                             QStringLiteral("-e"), QStringLiteral("trace=") + call, QStringLiteral("-e"),
                             QStringLiteral("inject=%1:signal=KILL:when=%2").arg(call).arg(n), program} +
                     arguments);
    if (!traced.waitForFinished(120000)) {
        ADD_FAILURE() << "the traced program did not end";
        traced.kill();
        traced.waitForFinished();
        return false;
    }
    // strace ends as its program did: killed by the same signal.
    const bool killed = traced.exitStatus() == QProcess::CrashExit;
    const bool succeeded = traced.exitStatus() == QProcess::NormalExit && traced.exitCode() == 0;
    EXPECT_TRUE(killed || succeeded) << "exit code " << traced.exitCode() << ": "
                                     << traced.readAllStandardError().toStdString();
    return succeeded;
}

} // namespace

bool straceTraces() {
    QProcess probe;
    probe.start(QStringLiteral("strace"), {QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                           QStringLiteral("true")});
    return probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

void killAtEachCall(const QStringList& calls, const QString& program, const std::function<QStringList()>& prepare,
                    const std::function<void(const KilledRun&)>& check) {
    constexpr int mostCalls = 200; // of one system call: more would mean the program loops
    for (const QString& call : calls) {
        bool completed = false;
        for (int n = 1; n <= mostCalls && !completed; ++n) {
            SCOPED_TRACE(QStringLiteral("killed at call %1 of %2").arg(n).arg(call).toStdString());
            completed = runKilledAtCall(call, n, program, prepare());
            check(KilledRun{call, n, completed});
        }
        EXPECT_TRUE(completed) << qPrintable(call) << ": the program never ran to its end";
    }
}

} // namespace orvik::test
