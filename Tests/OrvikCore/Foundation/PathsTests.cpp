/*
 * Exercises, on the real file system, the folders that the program keeps for itself and the
 * resolving of paths that run through links. Some tests remove, relink and recreate the folders
 * that QStandardPaths reports for this process, while others build their own trees in temporary
 * folders. modeOf reads permissions without following a link, and RuntimeFolderOverride changes
 * XDG_RUNTIME_DIR for one scope. Environment variables and the current folder belong to the whole
 * process, so the tests save them before a change and set them again afterwards.
 */
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/FileSweep.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;

namespace {

// Returns the permission bits of the path itself: lstat does not follow a link, so a link cannot
// pass for the folder behind it. The mask drops the file type but keeps the set-id and sticky
// bits, so a comparison with 0700 notices those too. A path that cannot be read gives 0, which no
// check for 0700 takes as success.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Points XDG_RUNTIME_DIR somewhere else for one test and puts it back afterwards.
class RuntimeFolderOverride {
public:
    // Both members are initialised before the body runs, so the old state is saved before qputenv
    // overwrites it.
    explicit RuntimeFolderOverride(const QByteArray& value)
        : wasSet_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")), previous_(qgetenv("XDG_RUNTIME_DIR")) {
        qputenv("XDG_RUNTIME_DIR", value);
    }
    ~RuntimeFolderOverride() {
        // qgetenv gives an empty array for an unset variable as well as for an empty one; the flag
        // tells them apart, so a variable that was unset is unset again.
        if (wasSet_)
            qputenv("XDG_RUNTIME_DIR", previous_);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    // A copy would restore the variable a second time, when its own life ends.
    RuntimeFolderOverride(const RuntimeFolderOverride&) = delete;
    RuntimeFolderOverride& operator=(const RuntimeFolderOverride&) = delete;

private:
    bool wasSet_;
    QByteArray previous_;
};

// Where the temporary folder belongs: "Orvik/tmp" in the user's cache folder.
QString cacheTemporaryFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Orvik/tmp");
}

} // namespace

TEST(PathsTest, DataFolderIsOrvikInTheDataLocationAndIsCreatedOwnerOnly) {
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Orvik");
    EXPECT_EQ(dataFolder(), expected);
    QDir(expected).removeRecursively(); // earlier tests of this process may have made it
    EXPECT_EQ(ensureDataFolder(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    EXPECT_EQ(modeOf(expected), 0700u);
}

// Large spools and SQLite's sorts go to the temporary folder: on disk in the cache folder, never
// the small memory-backed runtime folder, whatever XDG_RUNTIME_DIR says.
TEST(PathsTest, PrivateTemporaryFolderIsInTheCacheFolderNeverTheRuntimeFolder) {
    QTemporaryDir runtime;
    // With mode 0700 the folder is fit to be a runtime folder, so passing it over cannot be put
    // down to its permissions.
    ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0700), 0);
    const QString expected = cacheTemporaryFolder();
    // A usable folder, an empty value and a relative path must all lead to the same answer.
    for (const QByteArray& value : {QFile::encodeName(runtime.path()), QByteArray(), QByteArray("relative/run")}) {
        const RuntimeFolderOverride environment(value);
        EXPECT_EQ(privateTemporaryFolder(), expected) << value.constData();
        EXPECT_EQ(modeOf(expected), 0700u);
    }
    // Nor may an "orvik" folder appear there as a side effect.
    EXPECT_FALSE(QFileInfo::exists(runtime.filePath(QStringLiteral("orvik"))));

    // A folder left too open (by an older version, say) is closed again.
    ASSERT_EQ(::chmod(QFile::encodeName(expected).constData(), 0755), 0);
    EXPECT_EQ(privateTemporaryFolder(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);
}

TEST(PathsTest, PrivateTemporaryFolderRefusesALinkAndAFolderOfAnotherUser) {
    QTemporaryDir elsewhere;
    const QString folder = cacheTemporaryFolder();
    QDir(folder).removeRecursively();
    // The link needs an existing parent folder, which may never have been made if this test runs
    // first.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
    // QFile::link takes the target first, so folder is the name of the new link.
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
    // EXPECT_THROW would not show the error number, so the exception is caught by hand and
    // ADD_FAILURE covers the case that nothing is thrown.
    try {
        privateTemporaryFolder();
        ADD_FAILURE() << "a linked folder was accepted";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ELOOP);
    }
    // The folder behind the link must keep the mode that QTemporaryDir gave it.
    EXPECT_EQ(modeOf(elsewhere.path()), 0700u);
    // This removes the link, not the folder it points to.
    ASSERT_TRUE(QFile::remove(folder));

    // Giving a folder away takes root's rights, so under other accounts this part is skipped. The
    // id only has to differ from 0, the user running the test.
    if (::getuid() == 0) {
        ASSERT_TRUE(QDir().mkdir(folder));
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        try {
            privateTemporaryFolder();
            ADD_FAILURE() << "a folder of another user was accepted";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorNumber(), EPERM);
        }
        ASSERT_TRUE(QDir().rmdir(folder));
    }
    EXPECT_EQ(privateTemporaryFolder(), folder); // made again, as a real folder
}

// What an older version left in "$XDG_RUNTIME_DIR/orvik" goes at start, except what a program
// still running holds; no link is followed, neither inside the folder nor in its place.
TEST(PathsTest, SweepsTheRetiredRuntimeFolderWithoutFollowingLinks) {
    QTemporaryDir runtime;
    QTemporaryDir outside;
    ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0700), 0);
    const RuntimeFolderOverride environment(QFile::encodeName(runtime.path()));
    const QString retired = runtime.filePath(QStringLiteral("orvik"));
    // createPrivateFile returns an open descriptor; it is closed at once, as only the file's
    // existence matters here.
    const auto make = [](const QString& path) { ::close(createPrivateFile(path)); };
    // Sets the access and modification times to a moment long past, so that a folder just made
    // looks old. A failed ASSERT leaves only this lambda, not the test.
    const auto age = [](const QString& path) {
        const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    const QString kept = outside.filePath(QStringLiteral("kept"));
    make(kept);
    ASSERT_TRUE(QDir().mkpath(outside.filePath(QStringLiteral("folder"))));
    make(outside.filePath(QStringLiteral("folder/inside")));

    ASSERT_TRUE(QDir().mkdir(retired));
    make(retired + QStringLiteral("/orvik-query-stale.sqlite"));
    make(retired + QStringLiteral("/orvik-query-stale.sqlite-journal"));
    ASSERT_TRUE(QDir().mkpath(retired + QStringLiteral("/orvik-diff-old/nested")));
    make(retired + QStringLiteral("/orvik-diff-old/lock"));
    make(retired + QStringLiteral("/orvik-diff-old/nested/result.sqlite"));
    // Aged only after its files are made, because creating an entry sets a folder's modification
    // time anew.
    age(retired + QStringLiteral("/orvik-diff-old"));
    // One link leads to a file and one to a folder with content. The sweep may delete the links
    // but must not reach through them.
    ASSERT_TRUE(QFile::link(kept, retired + QStringLiteral("/file-link")));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("folder")), retired + QStringLiteral("/folder-link")));
    // Still in use by a program of the older version: its spool, and a plan folder whose lock it holds.
    const QString heldSpool = retired + QStringLiteral("/orvik-query-held.sqlite");
    make(heldSpool);
    // The lock lasts as long as this object, which is to the end of the test.
    const auto spoolLock = FileLock::tryLock(heldSpool, false);
    ASSERT_TRUE(spoolLock);
    ASSERT_TRUE(QDir().mkdir(retired + QStringLiteral("/orvik-review-held")));
    const QString planLock = retired + QStringLiteral("/orvik-review-held/lock");
    make(planLock);
    make(retired + QStringLiteral("/orvik-review-held/plan.sqlite"));
    // As old as the folder that must go, so only the lock on the file inside can save it, and
    // plan.sqlite along with it.
    age(retired + QStringLiteral("/orvik-review-held"));
    auto heldPlan = FileLock::tryLock(planLock, false);
    ASSERT_TRUE(heldPlan);

    sweepRetiredTemporaryFolder();
    // entryList sorts by name, which fixes the order expected here. Hidden and System make it list
    // leftovers it would otherwise pass over, such as broken links.
    EXPECT_EQ(QDir(retired).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("orvik-query-held.sqlite"), QStringLiteral("orvik-review-held")}));
    EXPECT_TRUE(QFileInfo::exists(retired + QStringLiteral("/orvik-review-held/plan.sqlite")));
    EXPECT_TRUE(QFileInfo::exists(kept));
    EXPECT_TRUE(QFileInfo::exists(outside.filePath(QStringLiteral("folder/inside"))));

    // Once nobody holds anything, the folder goes as a whole.
    heldPlan.reset();
    // spoolLock is still held, so the spool is removed by hand; the plan folder, now unlocked, is
    // left for the sweep.
    ASSERT_TRUE(QFile::remove(heldSpool));
    sweepRetiredTemporaryFolder();
    EXPECT_FALSE(QFileInfo::exists(retired));

    // A link in the folder's place is left alone, and so is what it points to.
    ASSERT_TRUE(QFile::link(outside.path(), retired));
    sweepRetiredTemporaryFolder();
    EXPECT_TRUE(QFileInfo(retired).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(kept));
}

TEST(PathsTest, ResolvedPathResolvesLinksInTheExistingPartAndKeepsTheRest) {
    QTemporaryDir temp;
    // The temporary path may itself run through a link, so expected paths start from its canonical
    // form, while several inputs use temp.path() as given.
    const QString real = QFileInfo(temp.path()).canonicalFilePath();
    ASSERT_TRUE(QDir(real).mkpath(QStringLiteral("a/b")));
    ASSERT_TRUE(QFile::link(real + QStringLiteral("/a/b"), real + QStringLiteral("/toB")));
    // The folder a/b exists but future.db does not, so the link must resolve to a file that is
    // still to be made.
    ASSERT_TRUE(QFile::link(QStringLiteral("a/b/future.db"), real + QStringLiteral("/dangling")));
    // A link to itself has no end; the path must come back unchanged instead of being followed
    // forever.
    ASSERT_TRUE(QFile::link(QStringLiteral("loop"), real + QStringLiteral("/loop")));
    // toB leads to a/b, so this link means the folder a, not the folder it stands in.
    ASSERT_TRUE(QFile::link(QStringLiteral("toB/.."), real + QStringLiteral("/aboveB")));
    ASSERT_TRUE(QFile::link(QStringLiteral("toB"), real + QStringLiteral("/toToB")));
    ASSERT_TRUE(QFile::link(QStringLiteral("a/b"), real + QStringLiteral("/relativeB")));

    // In "/toB/../c" the link leads to a/b, whose parent is a, so the result is a/c; cutting
    // "toB/.." out of the text would give "/c". "/aboveB/../c" goes one step further: aboveB is a,
    // and its parent is the top folder. A missing name is undone by the ".." after it, and a
    // closing slash is dropped.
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
    // Relative paths start from the current folder, entered here through the link, so "x.db" lies
    // in a/b and "../x.db" in a.
    ASSERT_TRUE(QDir::setCurrent(real + QStringLiteral("/toB")));
    EXPECT_EQ(resolvedPath(QStringLiteral("x.db")), real + QStringLiteral("/a/b/x.db"));
    EXPECT_EQ(resolvedPath(QStringLiteral("../x.db")), real + QStringLiteral("/a/x.db"));
    ASSERT_TRUE(QDir::setCurrent(real));
    EXPECT_EQ(resolvedPath(QStringLiteral("toB/../x.db")), real + QStringLiteral("/a/x.db"));
    // Leaves the temporary folder before it is deleted with temp.
    QDir::setCurrent(previous);
}

TEST(PathsTest, SQLiteTemporaryFilesGoToThePrivateFolder) {
    QTemporaryDir runtime;
    ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0700), 0);
    // The call below changes this variable for the whole process, so the old value is kept.
    const QByteArray before = qgetenv("SQLITE_TMPDIR");
    {
        const RuntimeFolderOverride override(QFile::encodeName(runtime.path()));
        usePrivateTemporaryFolderForSQLite();
        // SQLite on Unix looks in this variable for the folder of its temporary files. The runtime
        // folder is set and usable, yet it must not be chosen.
        EXPECT_EQ(QFile::decodeName(qgetenv("SQLITE_TMPDIR")), cacheTemporaryFolder());
        EXPECT_EQ(modeOf(cacheTemporaryFolder()), 0700u);
    }
    qputenv("SQLITE_TMPDIR", before);
}
