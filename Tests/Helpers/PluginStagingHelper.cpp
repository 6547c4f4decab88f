// Stages CSV transfers into a given staging root, for the tests that kill it with SIGKILL.
//
//   orvik-plugin-staging-helper ROOT SOURCE hold    prints "copying" in the middle of the copy,
//                                                   with the staging's lease locked, and waits
//   orvik-plugin-staging-helper ROOT SOURCE once    stages SOURCE, lets the staging go and ends
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <cstdio>
#include <memory>

#include <unistd.h>

using namespace orvik;

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const bool hold = QByteArray(argv[3]) == "hold";
    std::atomic<int> readings{0};
    // The first reading sets the deadline as the copy starts; the second comes with its first chunk.
    PluginStreaming streaming(QFile::decodeName(argv[1]), [&] {
        if (hold && readings.fetch_add(1) == 1) {
            std::puts("copying");
            std::fflush(stdout);
            for (;;)
                ::pause();
        }
        return 0.0;
    });
    const auto lease = std::make_shared<PluginReadLifetime>();
    try {
        finishedResult(streaming.prepare(QFile::decodeName(argv[2]), QStringLiteral("csv"), lease));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
