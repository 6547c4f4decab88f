// orvik-backup-helper DATABASE FOLDER STAGE [STEPS]: makes a recovery backup of DATABASE (opened
// read-only) into FOLDER and holds still at STAGE so that a test can kill it there. STAGE is
// "copying" (after STEPS copy steps, 4 by default), "copied" or "synced"; on reaching it the
// helper prints the stage's name on a line of its own and sleeps until it is killed. With any
// other STAGE the backup runs to its end and the helper prints the new backup's path.
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/RecoveryBackup.h"
#include "OrvikCore/Foundation/FileSafety.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace orvik;

namespace {

void printLine(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

[[noreturn]] void holdStill(const QString& stage) {
    printLine(stdout, stage);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4 || arguments.size() > 5) {
        printLine(stderr, QStringLiteral("Usage: orvik-backup-helper DATABASE FOLDER STAGE [STEPS]"));
        return 2;
    }
    const QString stage = arguments[3];
    const int stopAfterSteps = arguments.size() == 5 ? arguments[4].toInt() : 4;
    int steps = 0;
    setBackupTestHook([&](BackupStage reached) {
        if (reached == BackupStage::CopyStep && stage == QStringLiteral("copying") && ++steps == stopAfterSteps)
            holdStill(stage);
        if ((reached == BackupStage::Copied && stage == QStringLiteral("copied")) ||
            (reached == BackupStage::Synced && stage == QStringLiteral("synced")))
            holdStill(stage);
    });
    try {
        SQLiteConnection::Options options;
        options.readOnly = true;
        printLine(stdout, makeBackup(SQLiteConnection::open(arguments[1], options), arguments[2]));
        return 0;
    } catch (const DatabaseError& error) {
        printLine(stderr, error.errorDescription());
    } catch (const FileError& error) {
        printLine(stderr, error.description());
    }
    return 1;
}
