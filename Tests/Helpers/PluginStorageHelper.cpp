// Works on a plugin storage folder from a process of its own, for the tests that need another
// holder of its lock or a writer they can kill at any moment:
//   hold ROOT SECONDS   takes the folder's lock, prints "locked", holds it SECONDS and exits;
//   write ROOT          counts the key "n" of one plugin up forever, each value beside a large
//                       filler, printing "ready" after the first write.

#include "OrvikCore/Plugins/Runtime/PluginStorage.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

int hold(const QString& root, double seconds) {
    const int fd = ::open(QFile::encodeName(root + QStringLiteral("/.lock")).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        return 2;
    std::puts("locked");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 0;
}

int write(const QString& root) {
    const orvik::PluginStorage storage(root);
    const QString plugin = QStringLiteral("com.example.counter");
    for (long long round = 0;; ++round) {
        orvik::PluginDatabaseCall get{QStringLiteral("storage.get"), {}, {}, {}, QStringLiteral("n"), {}};
        const orvik::PluginQueryResult current = storage.handle(plugin, get);
        const long long n = current.rows.isEmpty() ? 0 : current.rows.at(0).at(0).value->toLongLong();
        const QString filler = QStringLiteral("\"%1\"").arg(QString(4000, QChar(u'a' + static_cast<char16_t>(n % 26))));
        for (int i = 0; i < 8; ++i)
            storage.handle(plugin, {QStringLiteral("storage.set"), {}, {}, {}, QStringLiteral("f%1").arg(i), filler});
        storage.handle(plugin, {QStringLiteral("storage.set"), {}, {}, {}, QStringLiteral("n"), QString::number(n + 1)});
        if (round == 0) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0)
        return hold(QString::fromLocal8Bit(argv[2]), std::atof(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "write") == 0)
        return write(QString::fromLocal8Bit(argv[2]));
    std::fputs("usage: hold ROOT SECONDS | write ROOT\n", stderr);
    return 64;
}
