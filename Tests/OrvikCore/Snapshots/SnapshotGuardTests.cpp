/*
 * Checks how SnapshotService decides that a path belongs to a snapshot, using the real default
 * root in the data folder. The fixture puts a temporary store below that root and a second folder
 * outside it; the tests then ask about plain paths, paths with "..", and links that cross the
 * border in both directions. The deciding point is where a path leads after its links are
 * followed, not how it is spelled.
 */
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace orvik;

namespace {

class SnapshotGuardTest : public ::testing::Test {
protected:
    // isManagedSnapshot takes no root, so the fixture has to work below the default one. The
    // uniquely named subfolder is removed with the fixture, while the root itself stays.
    void SetUp() override {
        makePrivateFolder(root, true);
        store = std::make_unique<QTemporaryDir>(root + QStringLiteral("/guard-XXXXXX"));
        ASSERT_TRUE(store->isValid());
        ASSERT_TRUE(QDir(store->path()).mkpath(QStringLiteral("nested/deeper")));
        QFile file(store->filePath(QStringLiteral("nested/deeper/snapshot.sqlite")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QString inStore(const QString& name) const { return store->filePath(name); }
    QString outside(const QString& name) const { return elsewhere.filePath(name); }

    const QString root = SnapshotService::defaultRoot();
    std::unique_ptr<QTemporaryDir> store;
    QTemporaryDir elsewhere;
};

} // namespace

TEST_F(SnapshotGuardTest, DefaultRootIsSnapshotsInTheDataFolder) {
    EXPECT_EQ(root, QDir::cleanPath(dataFolder() + QStringLiteral("/Snapshots")));
    EXPECT_TRUE(QDir::isAbsolutePath(root));
}

TEST_F(SnapshotGuardTest, AcceptsExactlyThePathsBelowTheRoot) {
    // Some cases need not exist on disk. "/x/.." comes back to the root, which is not below
    // itself, and "-other" shares the root's leading characters but is a sibling, so a bare prefix
    // comparison would wrongly accept it.
    const struct {
        QString path;
        bool managed;
    } cases[] = {
        {inStore(QStringLiteral("nested/deeper/snapshot.sqlite")), true},
        {inStore(QStringLiteral("not/yet/made.sqlite")), true},
        {root + QStringLiteral("/top.sqlite"), true},
        {root + QStringLiteral("/x/../y.sqlite"), true},
        {root, false},
        {root + u'/', false},
        {root + QStringLiteral("/x/.."), false},
        {root + QStringLiteral("-other/x.sqlite"), false},
        {root + QStringLiteral("/../Snapshots-other/x.sqlite"), false},
        {QFileInfo(root).path(), false},
        {outside(QStringLiteral("x.sqlite")), false},
        {QString(), false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(SnapshotService::isManagedSnapshot(test.path), test.managed) << test.path.toStdString();
}

TEST_F(SnapshotGuardTest, FollowsLinksIntoAndOutOfTheStore) {
    const QString snapshot = inStore(QStringLiteral("nested/deeper/snapshot.sqlite"));
    ASSERT_TRUE(QFile::link(snapshot, outside(QStringLiteral("fileLink.sqlite"))));
    ASSERT_TRUE(QFile::link(inStore(QStringLiteral("nested")), outside(QStringLiteral("folderLink"))));
    ASSERT_TRUE(QFile::link(inStore(QStringLiteral("future.sqlite")), outside(QStringLiteral("dangling.sqlite"))));
    // The target does not exist; the link is judged by where it points, and that is outside.
    ASSERT_TRUE(QFile::link(outside(QStringLiteral("x.sqlite")), inStore(QStringLiteral("escape.sqlite"))));
    ASSERT_TRUE(QFile::link(root, outside(QStringLiteral("rootLink"))));
    ASSERT_TRUE(QDir(elsewhere.path()).mkdir(QStringLiteral("sub")));
    ASSERT_TRUE(QFile::link(outside(QStringLiteral("sub")), inStore(QStringLiteral("nested/out"))));

    EXPECT_TRUE(SnapshotService::isManagedSnapshot(outside(QStringLiteral("fileLink.sqlite"))));
    EXPECT_TRUE(SnapshotService::isManagedSnapshot(outside(QStringLiteral("folderLink/deeper/snapshot.sqlite"))));
    EXPECT_TRUE(SnapshotService::isManagedSnapshot(outside(QStringLiteral("folderLink/new.sqlite"))));
    EXPECT_TRUE(SnapshotService::isManagedSnapshot(outside(QStringLiteral("dangling.sqlite"))));
    EXPECT_FALSE(SnapshotService::isManagedSnapshot(outside(QStringLiteral("rootLink"))));
    // A link inside the store that leads out of it is not a snapshot.
    EXPECT_FALSE(SnapshotService::isManagedSnapshot(inStore(QStringLiteral("escape.sqlite"))));
    // ".." after a link leaves the folder the link points to.
    EXPECT_TRUE(SnapshotService::isManagedSnapshot(outside(QStringLiteral("folderLink/deeper/../new.sqlite"))));
    // folderLink leads to "nested", whose parent is the store's folder, so the path is inside.
    // Cleaning the text first would drop the link together with ".." and give a path outside.
    EXPECT_TRUE(SnapshotService::isManagedSnapshot(outside(QStringLiteral("folderLink/../new.sqlite"))));
    // The reverse case: "out" leads to "sub", whose parent is the outside folder, although the
    // spelling begins in the store.
    EXPECT_FALSE(SnapshotService::isManagedSnapshot(inStore(QStringLiteral("nested/out/../x.sqlite"))));

    // The working directory belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(outside(QStringLiteral("folderLink"))));
    EXPECT_TRUE(SnapshotService::isManagedSnapshot(QStringLiteral("deeper/snapshot.sqlite")));
    // From "nested" two levels up is the root itself, which does not count as a snapshot.
    EXPECT_FALSE(SnapshotService::isManagedSnapshot(QStringLiteral("../..")));
    QDir::setCurrent(previous);
}
