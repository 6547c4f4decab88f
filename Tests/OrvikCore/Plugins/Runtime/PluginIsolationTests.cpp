/*
 * Tests the checks that decide whether a plugin runner file may be used, working on copies of the
 * built runner in temporary folders. The first test opens an exact copy and inspects the
 * descriptor it gets back: flags, seals and bytes. The second runs a table of cases, where a
 * prepare step may alter the copy or pick another path, and open() must then return an invalid
 * descriptor. Cases that keep the built digest must also be refused by available(), which takes
 * only a path.
 */
#include "OrvikCore/Plugins/Runtime/PluginIsolation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace orvik;

namespace {

// Reads on from the descriptor's current offset, so it returns the whole file only if nothing has
// moved that offset. End of file and a read error both end the loop; an error shows only as
// missing bytes.
QByteArray readDescriptor(int fd) {
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        bytes.append(buffer, count);
    }
    return bytes;
}

// A private folder holding an executable copy of the built runner.
struct RunnerCopy {
    RunnerCopy() {
        EXPECT_TRUE(folder.isValid());
        root = QDir(folder.path()).canonicalPath(); // the temporary folder's own path may hold links
        copy = root + QStringLiteral("/runner");
        EXPECT_TRUE(QFile::copy(QStringLiteral(ORVIK_PLUGIN_RUNNER), copy));
        // The mode cases below differ from 0755 in one bit each: 0775 and 0757 add a write bit,
        // 0655 drops the owner's execute bit.
        chmod(0755);
    }

    void chmod(mode_t mode) const { EXPECT_EQ(::chmod(QFile::encodeName(copy).constData(), mode), 0); }

    QTemporaryDir folder;
    QString root;
    QString copy;
};

} // namespace

TEST(PluginIsolation, TheBuiltRunnerAndAnExactCopyPass) {
    const RunnerCopy runner;
    const QString& root = runner.root;
    const QString& copy = runner.copy;
    EXPECT_TRUE(PluginIsolation::available(QStringLiteral(ORVIK_PLUGIN_RUNNER)));
    EXPECT_EQ(PluginIsolation::builtRunnerDigest().size(), 64);

    const FileDescriptor fd = PluginIsolation::open(copy, PluginIsolation::builtRunnerDigest());
    ASSERT_TRUE(fd.isValid());
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    // A copy nobody can change any more: not through this descriptor, nor any other.
    const int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    EXPECT_EQ(::fcntl(fd.get(), F_GET_SEALS) & seals, seals);
    // pwrite leaves the offset alone, so the full read below still begins at byte 0.
    EXPECT_EQ(::pwrite(fd.get(), "x", 1, 0), -1);
    QFile original(QStringLiteral(ORVIK_PLUGIN_RUNNER));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_TRUE(readDescriptor(fd.get()) == original.readAll()); // read from the start

    // Other ways of naming the same file that involve no link.
    EXPECT_TRUE(PluginIsolation::available(root + QStringLiteral("/./runner")));
    EXPECT_TRUE(PluginIsolation::available(root + QStringLiteral("//runner")));
}

TEST(PluginIsolation, EveryFailedCheckRefusesTheFile) {
    const QByteArray digest = PluginIsolation::builtRunnerDigest();
    struct Case {
        const char* name;
        std::function<QString(const RunnerCopy&)> prepare; // the path to check
        QByteArray digest;
    };
    const std::vector<Case> cases = {
        {"one changed byte",
         [](const RunnerCopy& r) {
             QFile file(r.copy);
             EXPECT_TRUE(file.open(QIODevice::ReadWrite));
             const qint64 middle = file.size() / 2;
             file.seek(middle);
             const char byte = file.read(1).at(0);
             // The one-byte read moved the position on, so without this second seek the next byte
             // would be overwritten.
             file.seek(middle);
             // Flipping the lowest bit always gives a different byte, such as 0x41 for 0x40, and
             // the size stays the same.
             file.write(QByteArray(1, static_cast<char>(byte ^ 1)));
             return r.copy;
         },
         digest},
        {"another digest", [](const RunnerCopy& r) { return r.copy; }, QByteArray(64, 'a')},
        {"uppercase digest", [](const RunnerCopy& r) { return r.copy; }, digest.toUpper()},
        {"no digest", [](const RunnerCopy& r) { return r.copy; }, QByteArray()},
        {"group writable", [](const RunnerCopy& r) { r.chmod(0775); return r.copy; }, digest},
        {"others writable", [](const RunnerCopy& r) { r.chmod(0757); return r.copy; }, digest},
        {"not executable by its owner", [](const RunnerCopy& r) { r.chmod(0655); return r.copy; }, digest},
        {"a link to the runner",
         [](const RunnerCopy& r) {
             const QString link = r.root + QStringLiteral("/link");
             EXPECT_TRUE(QFile::link(r.copy, link));
             return link;
         },
         digest},
        {"a linked parent folder",
         [](const RunnerCopy& r) {
             EXPECT_TRUE(QDir(r.root).mkdir(QStringLiteral("real")));
             EXPECT_TRUE(QFile::rename(r.copy, r.root + QStringLiteral("/real/runner")));
             EXPECT_TRUE(QFile::link(r.root + QStringLiteral("/real"), r.root + QStringLiteral("/linked")));
             // The moved file still passes by its real path, so the refusal that follows comes
             // from the linked folder alone.
             EXPECT_TRUE(PluginIsolation::available(r.root + QStringLiteral("/real/runner")));
             return r.root + QStringLiteral("/linked/runner");
         },
         digest},
        {"a missing file", [](const RunnerCopy& r) { return r.root + QStringLiteral("/missing"); }, digest},
        {"a folder", [](const RunnerCopy& r) { return r.root; }, digest},
        {"a trailing slash", [](const RunnerCopy& r) { return r.copy + QLatin1Char('/'); }, digest},
        {"a pipe",
         [](const RunnerCopy& r) {
             const QString fifo = r.root + QStringLiteral("/fifo");
             // No process holds the other end, so a check that did a blocking open for reading
             // would hang here instead of failing.
             EXPECT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0755), 0);
             return fifo;
         },
         digest},
        {"a relative path", [](const RunnerCopy& r) { return QDir::current().relativeFilePath(r.copy); }, digest},
        {"an empty path", [](const RunnerCopy&) { return QString(); }, digest},
    };
    for (const Case& testCase : cases) {
        const RunnerCopy runner;
        // The untouched copy must open first, which ties the later refusal to this case's path or
        // digest.
        ASSERT_TRUE(PluginIsolation::open(runner.copy, digest).isValid()) << testCase.name;
        const QString path = testCase.prepare(runner);
        EXPECT_FALSE(PluginIsolation::open(path, testCase.digest).isValid()) << testCase.name;
        // A case with another digest leaves the file itself intact, and available() has no digest
        // argument to refuse it by.
        if (testCase.digest == digest)
            EXPECT_FALSE(PluginIsolation::available(path)) << testCase.name;
    }
}
