#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace orvik::test {

// Whether strace can trace a process here (it cannot where ptrace is refused).
bool straceTraces();

// One run of a program that strace killed, or let run to its end.
struct KilledRun {
    QString call; // the system call at whose entry it was killed
    int n = 0;    // which of its calls of `call` (from 1)
    bool completed = false; // it made fewer calls of `call`, ran to its end and succeeded
};

// Kills `program` at each moment it enters one of `calls` (names of system calls), one run per
// moment: strace counts the calls of each system call apart, so the runs go through the first
// call of `calls[0]`, its second, and so on until a run completes; then those of `calls[1]`.
// Each run gets the arguments `prepare` returns just before it, and `check` looks at what it
// left. A run that ends otherwise than killed or successful fails the test.
void killAtEachCall(const QStringList& calls, const QString& program, const std::function<QStringList()>& prepare,
                    const std::function<void(const KilledRun&)>& check);

} // namespace orvik::test
