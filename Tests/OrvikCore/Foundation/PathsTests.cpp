#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;

namespace {

mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Points XDG_RUNTIME_DIR somewhere else for one test and puts it back afterwards.
class RuntimeFolderOverride {
public:
    explicit RuntimeFolderOverride(const QByteArray& value)
        : wasSet_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")), previous_(qgetenv("XDG_RUNTIME_DIR")) {
        qputenv("XDG_RUNTIME_DIR", value);
    }
    ~RuntimeFolderOverride() {
        if (wasSet_)
            qputenv("XDG_RUNTIME_DIR", previous_);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    RuntimeFolderOverride(const RuntimeFolderOverride&) = delete;
    RuntimeFolderOverride& operator=(const RuntimeFolderOverride&) = delete;

private:
    bool wasSet_;
    QByteArray previous_;
};

} // namespace

TEST(PathsTest, DataFolderIsOrvikInTheDataLocationAndIsCreatedOwnerOnly) {
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Orvik");
    EXPECT_EQ(dataFolder(), expected);
    QDir(expected).removeRecursively(); // earlier tests of this process may have made it
    EXPECT_EQ(ensureDataFolder(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    EXPECT_EQ(modeOf(expected), 0700u);
}

TEST(PathsTest, PrivateTemporaryFolderUsesTheRuntimeFolderAndMakesItOwnerOnly) {
    QTemporaryDir runtime;
    const RuntimeFolderOverride environment(QFile::encodeName(runtime.path()));
    const QString expected = runtime.filePath(QStringLiteral("orvik"));
    EXPECT_EQ(privateTemporaryFolder(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);

    // A folder left too open (by an older version, say) is closed again.
    ASSERT_EQ(::chmod(QFile::encodeName(expected).constData(), 0755), 0);
    EXPECT_EQ(privateTemporaryFolder(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);
}

TEST(PathsTest, PrivateTemporaryFolderRefusesALinkAndAFolderOfAnotherUser) {
    QTemporaryDir runtime;
    QTemporaryDir elsewhere;
    const RuntimeFolderOverride environment(QFile::encodeName(runtime.path()));
    const QString folder = runtime.filePath(QStringLiteral("orvik"));
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
    try {
        privateTemporaryFolder();
        FAIL() << "a linked folder was accepted";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ELOOP);
    }
    EXPECT_EQ(modeOf(elsewhere.path()), 0700u);

    if (::getuid() != 0)
        GTEST_SKIP() << "handing a folder to another user needs root";
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().mkdir(folder));
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    try {
        privateTemporaryFolder();
        FAIL() << "a folder of another user was accepted";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), EPERM);
    }
}

TEST(PathsTest, PrivateTemporaryFolderFallsBackToTheCacheWithoutAUsableRuntimeFolder) {
    QTemporaryDir runtime;
    ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0777), 0);
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Orvik/tmp");
    for (const QByteArray& value : {QByteArray(), QByteArray("relative/run"), QByteArray("/nonexistent/run"),
                                    QFile::encodeName(runtime.path())}) {
        const RuntimeFolderOverride environment(value);
        EXPECT_EQ(privateTemporaryFolder(), expected) << value.constData();
    }
    EXPECT_EQ(modeOf(expected), 0700u);
    EXPECT_FALSE(QFileInfo::exists(runtime.filePath(QStringLiteral("orvik"))));
}

TEST(PathsTest, ResolvedPathResolvesLinksInTheExistingPartAndKeepsTheRest) {
    QTemporaryDir temp;
    const QString real = QFileInfo(temp.path()).canonicalFilePath();
    ASSERT_TRUE(QDir(real).mkpath(QStringLiteral("a/b")));
    ASSERT_TRUE(QFile::link(real + QStringLiteral("/a/b"), real + QStringLiteral("/toB")));
    ASSERT_TRUE(QFile::link(QStringLiteral("a/b/future.db"), real + QStringLiteral("/dangling")));
    ASSERT_TRUE(QFile::link(QStringLiteral("loop"), real + QStringLiteral("/loop")));
    ASSERT_TRUE(QFile::link(QStringLiteral("toB/.."), real + QStringLiteral("/aboveB")));
    ASSERT_TRUE(QFile::link(QStringLiteral("toB"), real + QStringLiteral("/toToB")));
    ASSERT_TRUE(QFile::link(QStringLiteral("a/b"), real + QStringLiteral("/relativeB")));

    const struct {
        QString path;
        QString expected;
    } cases[] = {
        {temp.path() + QStringLiteral("/a/b"), real + QStringLiteral("/a/b")},
        {temp.path() + QStringLiteral("/toB/new/x.db"), real + QStringLiteral("/a/b/new/x.db")},
        {temp.path() + QStringLiteral("/dangling"), real + QStringLiteral("/a/b/future.db")},
        // ".." leaves the folder that the link before it points to, as the kernel takes it,
        // whether it stands in the path or in a link's target.
        {real + QStringLiteral("/toB/../c"), real + QStringLiteral("/a/c")},
        {real + QStringLiteral("/toB/.."), real + QStringLiteral("/a")},
        {real + QStringLiteral("/toB/./../../c"), real + QStringLiteral("/c")},
        {real + QStringLiteral("/toToB/../c"), real + QStringLiteral("/a/c")},
        {real + QStringLiteral("/relativeB/../c"), real + QStringLiteral("/a/c")},
        {temp.path() + QStringLiteral("/a/../toB/../c"), real + QStringLiteral("/a/c")},
        {real + QStringLiteral("/aboveB/c"), real + QStringLiteral("/a/c")},
        {real + QStringLiteral("/aboveB/../c"), real + QStringLiteral("/c")},
        {real + QStringLiteral("/missing/../a/./b/"), real + QStringLiteral("/a/b")},
        {real + QStringLiteral("/loop/x"), real + QStringLiteral("/loop/x")},
    };
    for (const auto& test : cases)
        EXPECT_EQ(resolvedPath(test.path), test.expected) << test.path.toStdString();

    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(real + QStringLiteral("/toB")));
    EXPECT_EQ(resolvedPath(QStringLiteral("x.db")), real + QStringLiteral("/a/b/x.db"));
    EXPECT_EQ(resolvedPath(QStringLiteral("../x.db")), real + QStringLiteral("/a/x.db"));
    ASSERT_TRUE(QDir::setCurrent(real));
    EXPECT_EQ(resolvedPath(QStringLiteral("toB/../x.db")), real + QStringLiteral("/a/x.db"));
    QDir::setCurrent(previous);
}

TEST(PathsTest, SQLiteTemporaryFilesGoToThePrivateFolder) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    ASSERT_TRUE(QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                          | QFileDevice::ExeOwner));
    const QByteArray before = qgetenv("SQLITE_TMPDIR");
    {
        const RuntimeFolderOverride override(QFile::encodeName(runtime.path()));
        usePrivateTemporaryFolderForSQLite();
        const QString expected = runtime.path() + QStringLiteral("/orvik");
        EXPECT_EQ(QFile::decodeName(qgetenv("SQLITE_TMPDIR")), expected);
        EXPECT_EQ(modeOf(expected), 0700u);
    }
    qputenv("SQLITE_TMPDIR", before);
}
