#include "OrvikCore/Database/RecoveryBackup.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

int modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(native(path).constData(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

QStringList entries(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

std::int64_t scalar(const QString& path, const char* sql) {
    SQLiteConnection::Options options;
    auto connection = SQLiteConnection::open(path, options);
    auto statement = connection->prepare(QByteArray(sql));
    EXPECT_TRUE(statement.step());
    return statement.value(0).integerValue();
}

QString text(const QString& path, const char* sql) {
    auto connection = SQLiteConnection::open(path, SQLiteConnection::Options{});
    auto statement = connection->prepare(QByteArray(sql));
    EXPECT_TRUE(statement.step());
    return statement.value(0).textValue();
}

} // namespace

TEST(RecoveryBackup, PrivateCompleteCopyInNewFolder) {
    test::TemporaryDatabases dbs;
    auto source = test::openWritable(dbs.create(QStringLiteral("s.sqlite"),
                                                "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
    const QString folder = dbs.path(QStringLiteral("a/b/Backups"));

    const QString backup = makeBackup(source, folder);

    EXPECT_EQ(QFileInfo(backup).absolutePath(), folder);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^backup-[0-9]+-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.sqlite$"))
                    .match(QFileInfo(backup).fileName())
                    .hasMatch())
        << backup.toStdString();
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(dbs.path(QStringLiteral("a"))), 0700);
    EXPECT_EQ(modeOf(backup), 0600);
    EXPECT_EQ(scalar(backup, "SELECT sum(x) FROM t"), 6);
    EXPECT_EQ(entries(folder), QStringList{QFileInfo(backup).fileName()});
}

TEST(RecoveryBackup, WalSourceGivesSelfContainedDeleteModeCopy) {
    test::TemporaryDatabases dbs;
    auto source = test::openWritable(dbs.path(QStringLiteral("wal.sqlite")));
    test::runScript(source, "PRAGMA journal_mode = WAL; CREATE TABLE t(x);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                            " INSERT INTO t SELECT randomblob(1000) FROM n;");
    ASSERT_TRUE(QFile::exists(dbs.path(QStringLiteral("wal.sqlite-wal"))));
    const QString folder = dbs.path(QStringLiteral("Backups"));

    const QString backup = makeBackup(source, folder);

    EXPECT_EQ(entries(folder), QStringList{QFileInfo(backup).fileName()}); // no -wal or -journal beside it
    EXPECT_EQ(text(backup, "PRAGMA journal_mode"), QStringLiteral("delete"));
    EXPECT_EQ(scalar(backup, "SELECT count(*) FROM t"), 3000); // many copy steps of 256 pages
}

TEST(RecoveryBackup, KeepsNewestFiveAndLeavesOtherFilesAlone) {
    test::TemporaryDatabases dbs;
    auto source = test::openWritable(dbs.create(QStringLiteral("s.sqlite"), "CREATE TABLE t(x);"));
    const QString folder = dbs.path(QStringLiteral("Backups"));
    ASSERT_TRUE(QDir().mkpath(folder));
    auto touch = [](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    // Older backups, created oldest first (birth time and the seconds in the name agree).
    QStringList older;
    for (int i = 0; i < 6; ++i) {
        older.append(QStringLiteral("backup-%1-00000000-0000-0000-0000-00000000000%2.sqlite").arg(1000 + i).arg(i));
        touch(folder + u'/' + older.last());
    }
    const QString outside = dbs.path(QStringLiteral("outside.sqlite"));
    touch(outside);
    const QStringList bystanders{QStringLiteral("backup-old.db"), QStringLiteral("notes.sqlite"),
                                 QStringLiteral("backup-1.SQLITE"), QStringLiteral("backup-0-link.sqlite"),
                                 QStringLiteral("backup-0-folder.sqlite")};
    touch(folder + QStringLiteral("/backup-old.db"));
    touch(folder + QStringLiteral("/notes.sqlite"));
    touch(folder + QStringLiteral("/backup-1.SQLITE"));
    ASSERT_EQ(::symlink(native(outside).constData(), native(folder + QStringLiteral("/backup-0-link.sqlite")).constData()), 0);
    ASSERT_TRUE(QDir().mkdir(folder + QStringLiteral("/backup-0-folder.sqlite")));

    const QString backup = makeBackup(source, folder);

    QStringList expected = bystanders + older.mid(2);
    expected.append(QFileInfo(backup).fileName());
    expected.sort();
    EXPECT_EQ(entries(folder), expected);
    EXPECT_TRUE(QFile::exists(outside));

    // A second backup in the same second prunes the oldest survivor and keeps the first new one.
    const QString second = makeBackup(source, folder);
    EXPECT_TRUE(QFile::exists(backup));
    EXPECT_TRUE(QFile::exists(second));
    EXPECT_FALSE(QFile::exists(folder + u'/' + older.at(2)));
    EXPECT_EQ(entries(folder).size(), bystanders.size() + 5);
}

TEST(RecoveryBackup, CancelledCopyLeavesNoFile) {
    test::TemporaryDatabases dbs;
    auto source = test::openWritable(dbs.create(QStringLiteral("s.sqlite"), "CREATE TABLE t(x);"));
    const QString folder = dbs.path(QStringLiteral("Backups"));
    CancellationToken token;
    token.cancel();

    const auto error = test::expectThrow<DatabaseError>([&] { makeBackup(source, folder, token); });

    EXPECT_EQ(error.code(), 9);
    EXPECT_TRUE(entries(folder).isEmpty());
}

TEST(RecoveryBackup, RefusesLinksBelowDataFolderAndSnapshotStore) {
    test::TemporaryDatabases dbs;
    auto source = test::openWritable(dbs.create(QStringLiteral("s.sqlite"), "CREATE TABLE t(x);"));
    const QString data = ensureDataFolder();
    const QString real = dbs.path(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(real));
    const QString link = data + QStringLiteral("/LinkedBackups");
    ASSERT_EQ(::symlink(native(real).constData(), native(link).constData()), 0);

    const auto linked = test::expectThrow<FileError>([&] { makeBackup(source, link + QStringLiteral("/db")); });
    EXPECT_EQ(linked.errorNumber(), ELOOP);
    EXPECT_TRUE(entries(real).isEmpty());
    ::unlink(native(link).constData());

    const QString store = SnapshotService::defaultRoot() + QStringLiteral("/Backups");
    const auto snapshot = test::expectThrow<DatabaseError>([&] { makeBackup(source, store); });
    EXPECT_EQ(snapshot.code(), 8);
    EXPECT_EQ(snapshot.detail(), QStringLiteral("Historical snapshots cannot be modified."));
    EXPECT_FALSE(QFileInfo::exists(store));
}
