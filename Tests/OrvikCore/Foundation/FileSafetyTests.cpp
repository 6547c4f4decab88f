/*
 * Exercises the file helpers on a real temporary folder: private creation, moving onto a free
 * name, recursive removal, the symlink check, locks and file identity. A test plants files and
 * links, calls a helper and then looks at the disk through Qt or POSIX calls. Failures are
 * compared as errno values taken from the thrown FileError, so that a refused link (ELOOP) is told
 * apart from a missing parent (ENOENT).
 */
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;

namespace {

// The errno of the FileError `call` throws; 0 when it throws nothing.
template <typename Call>
int fileErrorOf(Call&& call) {
    // Only FileError is caught, so an exception of another type escapes and fails the test instead
    // of being read as 0.
    try {
        call();
    } catch (const FileError& error) {
        return error.errorNumber();
    }
    return 0;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits and leaves a value such as 0600 to compare; a path that cannot be examined gives 0.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// A failed ASSERT returns from this helper only: the test is marked as failed, but its caller goes
// on. Opening with WriteOnly truncates an existing file in place and so keeps its inode, which the
// identity test relies on.
void writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(contents), contents.size());
}

// The marker text keeps a file that cannot be opened apart from an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder,
// which QTemporaryDir removes again when the fixture goes.
class FileSafetyTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return temp.filePath(name); }
    QTemporaryDir temp;
};

} // namespace

TEST_F(FileSafetyTest, CreatePrivateFileIsOwnerOnlyAndNeverReusesANameOrFollowsALink) {
    const QString file = path(QStringLiteral("new.db"));
    {
        FileDescriptor fd(createPrivateFile(file));
        ASSERT_TRUE(fd.isValid());
        EXPECT_EQ(::write(fd.get(), "x", 1), 1);
    }
    EXPECT_EQ(modeOf(file), 0600u);

    try {
        FileDescriptor again(createPrivateFile(file));
        FAIL() << "an existing file was opened";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), EEXIST);
        EXPECT_EQ(error.path(), file);
        EXPECT_EQ(error.description(), QStringLiteral("Cannot create %1: File exists.").arg(isolatedName(file)));
    }
    EXPECT_EQ(readFile(file), "x");

    // A planted link must not make us create (or open) its target.
    const QString target = path(QStringLiteral("target"));
    const QString link = path(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));
    // The link dangles, so a plain open with O_CREAT would follow it and create the target. Which
    // error comes back does not matter here, only that there is one.
    EXPECT_NE(fileErrorOf([&] { FileDescriptor fd(createPrivateFile(link)); }), 0);
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(FileSafetyTest, MakePrivateFolderCreatesOwnerOnlyFoldersAndRefusesLinksAndFiles) {
    const QString nested = path(QStringLiteral("a/b/c"));
    makePrivateFolder(nested, true);
    // With true, missing parents are created too, and they must be as private as the last folder.
    for (const QString& folder : {path(QStringLiteral("a")), path(QStringLiteral("a/b")), nested})
        EXPECT_EQ(modeOf(folder), 0700u) << folder.toStdString();

    // An existing folder stays as it is.
    ASSERT_EQ(::chmod(QFile::encodeName(nested).constData(), 0755), 0);
    // 0755 differs from the mode a new folder gets, so finding it unchanged shows that neither
    // form touches an existing folder.
    makePrivateFolder(nested, false);
    makePrivateFolder(nested, true);
    EXPECT_EQ(modeOf(nested), 0755u);

    ASSERT_TRUE(QFile::link(nested, path(QStringLiteral("link"))));
    writeFile(path(QStringLiteral("file")), "f");
    // The link is refused although it leads to a real folder. A file in the way gives ENOTDIR both
    // as the last component and as a parent, and without the flag a missing parent gives ENOENT.
    EXPECT_EQ(fileErrorOf([&] { makePrivateFolder(path(QStringLiteral("link")), false); }), ELOOP);
    EXPECT_EQ(fileErrorOf([&] { makePrivateFolder(path(QStringLiteral("link")), true); }), ELOOP);
    EXPECT_EQ(fileErrorOf([&] { makePrivateFolder(path(QStringLiteral("file")), false); }), ENOTDIR);
    EXPECT_EQ(fileErrorOf([&] { makePrivateFolder(path(QStringLiteral("file/sub")), true); }), ENOTDIR);
    EXPECT_EQ(fileErrorOf([&] { makePrivateFolder(path(QStringLiteral("missing/sub")), false); }), ENOENT);
}

TEST_F(FileSafetyTest, PublishNoReplaceMovesOnlyOntoAFreeName) {
    const QString staged = path(QStringLiteral("staged"));
    const QString published = path(QStringLiteral("published"));
    writeFile(staged, "new");
    publishNoReplace(staged, published);
    EXPECT_FALSE(QFile::exists(staged));
    EXPECT_EQ(readFile(published), "new");

    writeFile(staged, "newer");
    // A plain rename would silently replace the existing file. After the refusal both files must
    // still hold what they held before.
    EXPECT_EQ(fileErrorOf([&] { publishNoReplace(staged, published); }), EEXIST);
    EXPECT_EQ(readFile(staged), "newer");
    EXPECT_EQ(readFile(published), "new");
}

TEST_F(FileSafetyTest, RemoveRecursivelyNeverFollowsLinks) {
    const QString outside = path(QStringLiteral("outside"));
    makePrivateFolder(outside + QStringLiteral("/kept"), true);
    writeFile(outside + QStringLiteral("/kept/file"), "keep");
    writeFile(outside + QStringLiteral("/single"), "keep");

    const QString tree = path(QStringLiteral("tree"));
    makePrivateFolder(tree + QStringLiteral("/x/y"), true);
    writeFile(tree + QStringLiteral("/x/y/file"), "gone");
    writeFile(tree + QStringLiteral("/top"), "gone");
    // The tree holds a link to a folder, one to a file and one to nothing. Each must be unlinked
    // itself; descending through the first would delete the contents of `outside`.
    ASSERT_TRUE(QFile::link(outside, tree + QStringLiteral("/x/folderLink")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/single"), tree + QStringLiteral("/fileLink")));
    ASSERT_TRUE(QFile::link(tree + QStringLiteral("/nowhere"), tree + QStringLiteral("/x/dangling")));

    removeRecursively(tree);
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_EQ(readFile(outside + QStringLiteral("/kept/file")), "keep");
    EXPECT_EQ(readFile(outside + QStringLiteral("/single")), "keep");

    // A link given directly (even with a trailing slash) is removed, not its target.
    const QString link = path(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(outside, link));
    removeRecursively(link + u'/');
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readFile(outside + QStringLiteral("/kept/file")), "keep");

    removeRecursively(outside + QStringLiteral("/single"));
    EXPECT_FALSE(QFile::exists(outside + QStringLiteral("/single")));
    // A path that does not exist counts as already removed.
    EXPECT_NO_THROW(removeRecursively(path(QStringLiteral("missing"))));
}

TEST_F(FileSafetyTest, RequireNoSymlinksChecksTheRootAndEveryExistingComponentBelowIt) {
    const QString root = path(QStringLiteral("root"));
    makePrivateFolder(root + QStringLiteral("/real"), true);
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/real"), root + QStringLiteral("/link")));
    ASSERT_TRUE(QFile::link(root, path(QStringLiteral("rootLink"))));

    // An error of 0 means that nothing is thrown. `root-other` begins with the root's text but is
    // a different folder, so a bare prefix comparison would wrongly accept it, and `/../x.db`
    // starts below the root but resolves to a place outside it. Components that do not exist yet,
    // as in `real/not/yet.db`, are accepted.
    const struct {
        QString path;
        QString root;
        int error;
    } cases[] = {
        {root, root, 0},
        {root + QStringLiteral("/real/not/yet.db"), root, 0},
        {QStringLiteral("real/../real/x.db"), root, 0}, // checked below against the current folder
        {root + QStringLiteral("/link"), root, ELOOP},
        {root + QStringLiteral("/link/x.db"), root, ELOOP},
        {path(QStringLiteral("rootLink/real/x.db")), path(QStringLiteral("rootLink")), ELOOP},
        {path(QStringLiteral("other/x.db")), root, EXDEV},
        {root + QStringLiteral("-other/x.db"), root, EXDEV},
        {root + QStringLiteral("/../x.db"), root, EXDEV},
    };
    // The relative case lies below the root only while the root is the current folder. That
    // setting belongs to the whole process, so it is put back for later tests, before the
    // temporary folder is deleted.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root));
    for (const auto& test : cases)
        EXPECT_EQ(fileErrorOf([&] { requireNoSymlinks(test.path, test.root); }), test.error) << test.path.toStdString();
    QDir::setCurrent(previous);
}

TEST_F(FileSafetyTest, ExclusiveLocksExcludeEveryOtherHolderAndSharedLocksCoexist) {
    const QString lockFile = path(QStringLiteral("store.lock"));
    {
        // The second argument asks for a shared lock. Two of these coexist even within one
        // process, while an exclusive try then gives an empty result and not an exception.
        std::optional<FileLock> first = FileLock::tryLock(lockFile, true);
        std::optional<FileLock> second = FileLock::tryLock(lockFile, true);
        ASSERT_TRUE(first && second);
        EXPECT_FALSE(FileLock::tryLock(lockFile, false));
    }
    // The lock file stays on disk after its locks are released.
    EXPECT_EQ(modeOf(lockFile), 0600u);
    {
        FileLock exclusive = FileLock::lock(lockFile, false);
        EXPECT_FALSE(FileLock::tryLock(lockFile, false));
        EXPECT_FALSE(FileLock::tryLock(lockFile, true));
        FileLock moved = std::move(exclusive); // still held after a move
        EXPECT_FALSE(FileLock::tryLock(lockFile, true));
    }
    // Both holders are gone with their scope, so a lock still held by either the moved-from object
    // or the new one would make this try fail.
    EXPECT_TRUE(FileLock::tryLock(lockFile, false));

    ASSERT_TRUE(QFile::link(lockFile, path(QStringLiteral("link.lock"))));
    EXPECT_EQ(fileErrorOf([&] { FileLock::tryLock(path(QStringLiteral("link.lock")), false); }), ELOOP);
}

TEST_F(FileSafetyTest, FileIdentityTellsAReplacedFileFromTheOriginal) {
    const QString file = path(QStringLiteral("db"));
    EXPECT_FALSE(fileIdentity(file));
    writeFile(file, "one");
    const std::optional<FileIdentity> original = fileIdentity(file);
    ASSERT_TRUE(original);
    // Contents and size change here, but the inode stays the same, and so must the identity.
    writeFile(file, "rewritten in place");
    EXPECT_EQ(fileIdentity(file), original);

    const QString link = path(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(file, link));
    EXPECT_EQ(fileIdentity(link), original);
    // With false the link itself is examined, which is a different file from its target.
    EXPECT_NE(fileIdentity(link, false), original);

    const QString replacement = path(QStringLiteral("replacement"));
    writeFile(replacement, "two");
    // The rename puts another inode under the old name. Both files exist side by side until then,
    // so their inodes must differ; deleting and recreating the file could get the old inode number
    // back.
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(file).constData()), 0);
    const std::optional<FileIdentity> replaced = fileIdentity(file);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced, original);
}
