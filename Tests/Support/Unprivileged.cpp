#include "Support/Unprivileged.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvik::test {

namespace {

constexpr uid_t nobodyUser = 65534;
constexpr gid_t nobodyGroup = 65534;

// Lets others search each folder above `path` that does not let them; returns the modes to put back.
std::vector<std::pair<QByteArray, mode_t>> openTheWayTo(const QString& path) {
    std::vector<std::pair<QByteArray, mode_t>> changed;
    for (QString current = QFileInfo(path).absolutePath();; current = QFileInfo(current).absolutePath()) {
        const QByteArray name = QFile::encodeName(current);
        struct stat info {};
        if (::stat(name.constData(), &info) == 0 && (info.st_mode & S_IXOTH) == 0 &&
            ::chmod(name.constData(), (info.st_mode & 07777) | S_IXOTH) == 0)
            changed.emplace_back(name, info.st_mode & 07777);
        if (current == QStringLiteral("/"))
            return changed;
    }
}

bool handOver(const QString& folder) {
    if (::lchown(QFile::encodeName(folder).constData(), nobodyUser, nobodyGroup) != 0)
        return false;
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext())
        if (::lchown(QFile::encodeName(entries.next()).constData(), nobodyUser, nobodyGroup) != 0)
            return false;
    return true;
}

// The child's part: becomes nobody, runs `body` and ends with 0 when it recorded no failure.
[[noreturn]] void runAsNobody(const std::function<void()>& body) {
    int status = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGroup) != 0 || ::setuid(nobodyUser) != 0) {
        std::fprintf(stderr, "cannot become the user nobody: %s\n", std::strerror(errno));
        status = 2;
    } else {
        try {
            body();
            status = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "the unprivileged part threw: %s\n", error.what());
            status = 3;
        } catch (...) {
            std::fprintf(stderr, "the unprivileged part threw\n");
            status = 3;
        }
    }
    std::fflush(nullptr);
    ::_exit(status); // the parent owns every object the child copied, and cleans up
}

} // namespace

void asUnprivilegedUser(const QString& folder, const std::function<void()>& body) {
    if (::geteuid() != 0) {
        body();
        return;
    }
    ASSERT_TRUE(handOver(folder)) << std::strerror(errno);
    const auto opened = openTheWayTo(folder);
    std::fflush(nullptr); // or the child would print what this process has buffered again
    const pid_t child = ::fork();
    if (child == 0)
        runAsNobody(body);
    int status = 0;
    const bool waited = child > 0 && [&] {
        pid_t ended;
        while ((ended = ::waitpid(child, &status, 0)) == -1 && errno == EINTR) {
        }
        return ended == child;
    }();
    for (const auto& [name, mode] : opened)
        ::chmod(name.constData(), mode);
    ASSERT_TRUE(waited) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the part run as nobody failed (wait status " << status << "); its failures are printed above";
}

} // namespace orvik::test
