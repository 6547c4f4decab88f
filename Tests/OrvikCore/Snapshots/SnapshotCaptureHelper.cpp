// orvik-snapshot-capture-helper ROOT SOURCE [STEPS]: captures SOURCE into the snapshot store at
// ROOT, holding the catalog lock as every capturing caller does. With STEPS it prints "copying"
// on a line of its own after that many copy steps and sleeps until it is killed; without, the
// capture runs to its end and the helper prints the new snapshot's id.
// orvik-snapshot-capture-helper ROOT SOURCE --delete ID: deletes the snapshot ID of SOURCE.
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QCoreApplication>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

using namespace orvik;

namespace {

void printLine(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Runs the store work: 0 when it succeeds, 1 with the failure's sentence on standard error.
int run(const std::function<void()>& work) {
    try {
        work();
        return 0;
    } catch (const DatabaseError& error) {
        printLine(stderr, error.errorDescription());
    } catch (const FileError& error) {
        printLine(stderr, error.description());
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 5 && arguments[3] == u"--delete") {
        SnapshotService service(arguments[1]);
        return run([&] {
            const QString folder = arguments[1] + u'/' + service.identity(arguments[2]).databaseID + u'/' + arguments[4];
            service.deleteSnapshot(service.read(folder)).waitForFinished();
        });
    }
    if (arguments.size() < 3 || arguments.size() > 4) {
        printLine(stderr, QStringLiteral("Usage: orvik-snapshot-capture-helper ROOT SOURCE [STEPS | --delete ID]"));
        return 2;
    }
    const int holdAfterSteps = arguments.size() == 4 ? arguments[3].toInt() : 0;
    int steps = 0;
    SnapshotService service(arguments[1]);
    service.setAfterCopyStepForTesting([&] {
        if (holdAfterSteps > 0 && ++steps == holdAfterSteps) {
            printLine(stdout, QStringLiteral("copying"));
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        }
    });
    return run([&] {
        const FileLock catalog = service.lockCatalog();
        printLine(stdout, canonicalUuid(service.capture(arguments[2], std::nullopt).id));
    });
}
