#pragma once

// Helpers of the tests that run plugins: the outcome of a run, and what a run may leave behind
// (child processes, descriptors).

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Plugins/Package/PluginMessages.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <variant>

#include <dirent.h>
#include <unistd.h>

namespace orvik::test {

// The timeout of runtimes whose runs are meant to end by themselves: time to spare for a runner
// started under the sanitizers on a loaded machine. Runs meant to hang get a runtime of their own.
inline constexpr double patientTimeout = 120.0;

// The admission every runtime of a test process runs through, as every runtime of the program runs
// through the program's one.
inline const std::shared_ptr<PluginRunnerAdmission>& runnerAdmission() {
    static const auto admission = std::make_shared<PluginRunnerAdmission>(PluginRunnerAdmission::programCapacity);
    return admission;
}

// The reply of a finished run, or the sentence of its failure.
using RunOutcome = std::variant<PluginReply, QString>;

// The cap only ends a hung test: a run that is meant to end gets minutes on a loaded machine.
inline RunOutcome outcome(QFuture<PluginReply> future, int timeoutMs = 180'000) {
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished() && timer.elapsed() < timeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!future.isFinished())
        return QStringLiteral("(still running)");
    try {
        return finishedResult(future);
    } catch (...) {
        return failureSentence(std::current_exception());
    }
}

// The failure's sentence, or the reply as JSON after "(reply) ".
inline QString sentence(const RunOutcome& result) {
    if (const QString* text = std::get_if<QString>(&result))
        return *text;
    return QStringLiteral("(reply) ") + QString::fromUtf8(std::get<PluginReply>(result).toJson());
}

// The ids of our child processes in /proc: all of them, or only the zombies.
inline QList<pid_t> childProcesses(bool zombiesOnly = false) {
    QList<pid_t> found;
    const pid_t self = ::getpid();
    DIR* folder = ::opendir("/proc");
    while (const dirent* entry = folder ? ::readdir(folder) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(entry->d_name)));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (name) state ppid ...": the name may hold spaces, so read after its last ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toInt() == self && (!zombiesOnly || fields.at(0) == "Z"))
            found.append(static_cast<pid_t>(QByteArray(entry->d_name).toInt()));
    }
    if (folder)
        ::closedir(folder);
    return found;
}

inline int openDescriptors() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

// What each open descriptor of this process refers to, for failure messages.
inline std::string describeDescriptors() {
    std::string text;
    const QDir folder(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo& entry : folder.entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        text += entry.fileName().toStdString() + " -> " + entry.symLinkTarget().toStdString() + "\n";
    return text;
}

} // namespace orvik::test

// QString in test failure messages.
inline void PrintTo(const QString& text, std::ostream* stream) { *stream << '"' << text.toStdString() << '"'; }
