#include "Support/Unprivileged.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// The child's part: runs `prepare`, then `body`, and ends with 0 when it recorded no failure,
// with `unprepared` when `prepare` returned false (it says why on standard error).
[[noreturn]] void runChild(const std::function<bool()>& prepare, const std::function<void()>& body,
                           int unprepared) {
    int status = 0;
    if (!prepare()) {
        status = unprepared;
    } else {
        try {
            body();
            status = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "the part run in the child threw: %s\n", error.what());
            status = 3;
        } catch (...) {
            std::fprintf(stderr, "the part run in the child threw\n");
            status = 3;
        }
    }
    std::fflush(nullptr);
    ::_exit(status); // the parent owns every object the child copied, and cleans up
}

// Runs `body` in a forked child after `prepare`; the wait status, or nothing when the child could
// not be started or waited for.
std::optional<int> inChild(const std::function<bool()>& prepare, const std::function<void()>& body,
                           int unprepared) {
    std::fflush(nullptr); // or the child would print what this process has buffered again
    const pid_t child = ::fork();
    if (child == 0)
        runChild(prepare, body, unprepared);
    if (child < 0)
        return std::nullopt;
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(child, &status, 0)) == -1 && errno == EINTR) {
    }
    return ended == child ? std::optional<int>(status) : std::nullopt;
}

bool becomeNobody() {
    if (::setgroups(0, nullptr) == 0 && ::setgid(nobodyGroup) == 0 && ::setuid(nobodyUser) == 0)
        return true;
    std::fprintf(stderr, "cannot become the user nobody: %s\n", std::strerror(errno));
    return false;
}

constexpr int mountRefused = 77;

bool writeText(const char* path, const QByteArray& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
    return ::close(fd) == 0 && written;
}

// Enters mount namespaces of the child's own and mounts `folder` read-only over itself; says on
// standard error what failed.
bool mountReadOnly(const QByteArray& folder) {
    const auto refused = [](const char* step) {
        std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
        return false;
    };
    if (::unshare(CLONE_NEWNS) != 0) {
        // Not allowed to unshare mounts alone: a user namespace of its own, mapping this user and
        // group to themselves, grants that.
        const QByteArray user = QByteArray::number(::geteuid());
        const QByteArray group = QByteArray::number(::getegid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return refused("cannot enter a mount namespace of its own");
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", user + ' ' + user + " 1") ||
            !writeText("/proc/self/gid_map", group + ' ' + group + " 1"))
            return refused("cannot map the user into a user namespace of its own");
    }
    // Nothing mounted here reaches the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return refused("cannot make the mounts private");
    struct statvfs info {};
    if (::statvfs(folder.constData(), &info) != 0)
        return refused("cannot read the folder's mount flags");
    // A remount inside a user namespace must keep the flags the folder's mount already has.
    unsigned long kept = 0;
    for (const auto& [from, to] : {std::pair{ST_NOSUID, MS_NOSUID}, {ST_NODEV, MS_NODEV}, {ST_NOEXEC, MS_NOEXEC},
                                  {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}})
        if (info.f_flag & from)
            kept |= to;
    if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0)
        return refused("cannot bind the folder onto itself");
    if (::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) != 0)
        return refused("cannot make the folder read-only");
    return true;
}

} // namespace

bool inReadOnlyFolder(const QString& folder, const std::function<void()>& body, QString* why) {
    const QByteArray name = QFile::encodeName(QFileInfo(folder).canonicalFilePath());
    const std::optional<int> status = inChild([&] { return mountReadOnly(name); }, body, mountRefused);
    if (!status) {
        ADD_FAILURE() << "cannot run the child: " << std::strerror(errno);
        return true;
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == mountRefused) {
        *why = QStringLiteral("this machine lets no process mount a folder read-only (see the reason above)");
        return false;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the part run beside the read-only folder failed (wait status " << *status
        << "); its failures are printed above";
    return true;
}

void asUnprivilegedUser(const QString& folder, const std::function<void()>& body) {
    if (::geteuid() != 0) {
        body();
        return;
    }
    ASSERT_TRUE(handOver(folder)) << std::strerror(errno);
    const auto opened = openTheWayTo(folder);
    const std::optional<int> status = inChild(becomeNobody, body, 2);
    for (const auto& [name, mode] : opened)
        ::chmod(name.constData(), mode);
    ASSERT_TRUE(status) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the part run as nobody failed (wait status " << *status << "); its failures are printed above";
}

} // namespace orvik::test
