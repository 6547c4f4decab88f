/*
 * Makes backups of SQLite databases in temporary folders and checks what is left on disk after
 * success, failure, cancellation and a killed process. Tests call makeBackup directly, use a
 * helper process where a backup must die or hold the folder, and go through DatabaseWriter where a
 * schema change triggers the backup. recoveryBackups gives the finished backups newest first while
 * entries lists whatever is in the folder, so comparing the two exposes leftovers. Stages inside a
 * backup are reached through a hook set outside the call, which a test must clear before it ends.
 */
#include "OrvikCore/Database/RecoveryBackup.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;

namespace {

// POSIX calls need the path as bytes in the file system's encoding. The result is a temporary, so
// constData() is used within the same expression that makes it.
QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Uses lstat so that a symbolic link is looked at itself and not followed; -1 means there is no
// such entry. The mask drops the file type and keeps the permission, set-id and sticky bits.
int modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(native(path).constData(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

QStringList entries(const QString& folder) {
    // System and Hidden bring in dangling links and dot files, which a default listing would leave
    // out and a leftover could hide behind. A folder that does not exist also gives an empty list.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// Reads the first column of the first row through a connection of its own, so a check sees what
// the file holds and not the state of the connection under test.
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
    // None of a, b and Backups exists yet, so makeBackup has to create the whole chain, and the
    // mode checks below cover a parent as well as the last folder.
    const QString folder = dbs.path(QStringLiteral("a/b/Backups"));

    const QString backup = makeBackup(source, folder);

    EXPECT_EQ(QFileInfo(backup).absolutePath(), folder);
    // The name is a run of digits followed by an upper-case UUID; the pruning tests build older
    // names in the same shape.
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
    // Without this file the source would not really be in WAL mode, and the test would pass
    // without proving anything about it.
    ASSERT_TRUE(QFile::exists(dbs.path(QStringLiteral("wal.sqlite-wal"))));
    const QString folder = dbs.path(QStringLiteral("Backups"));

    const QString backup = makeBackup(source, folder);

    EXPECT_EQ(entries(folder), QStringList{QFileInfo(backup).fileName()}); // no -wal or -journal beside it
    // WAL mode is stored in the database header, so a plain copy would carry it over. Delete mode
    // lets the backup be opened without side files.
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
        // Empty files are enough as older backups: the seconds run from 1000 to 1005, and the last
        // digit of the UUID keeps the names apart.
        older.append(QStringLiteral("backup-%1-00000000-0000-0000-0000-00000000000%2.sqlite").arg(1000 + i).arg(i));
        touch(folder + u'/' + older.last());
    }
    const QString outside = dbs.path(QStringLiteral("outside.sqlite"));
    touch(outside);
    // None of these is a regular file with a backup's full name: they differ in prefix, suffix or
    // letter case, or are a link or a folder, so pruning must pass them by.
    const QStringList bystanders{QStringLiteral("backup-old.db"), QStringLiteral("notes.sqlite"),
                                 QStringLiteral("backup-1.SQLITE"), QStringLiteral("backup-0-link.sqlite"),
                                 QStringLiteral("backup-0-folder.sqlite")};
    touch(folder + QStringLiteral("/backup-old.db"));
    touch(folder + QStringLiteral("/notes.sqlite"));
    touch(folder + QStringLiteral("/backup-1.SQLITE"));
    ASSERT_EQ(::symlink(native(outside).constData(), native(folder + QStringLiteral("/backup-0-link.sqlite")).constData()), 0);
    ASSERT_TRUE(QDir().mkdir(folder + QStringLiteral("/backup-0-folder.sqlite")));

    const QString backup = makeBackup(source, folder);

    // Five backups stay, the new one and four of the six older ones, so those with seconds 1000
    // and 1001 go.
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
    // The five are now both new backups and the older ones with seconds 1003, 1004 and 1005.
    EXPECT_EQ(entries(folder).size(), bystanders.size() + 5);
}

TEST(RecoveryBackup, CancelledCopyLeavesNoFile) {
    test::TemporaryDatabases dbs;
    auto source = test::openWritable(dbs.create(QStringLiteral("s.sqlite"), "CREATE TABLE t(x);"));
    const QString folder = dbs.path(QStringLiteral("Backups"));
    CancellationToken token;
    // The token is cancelled before the call, so the backup has to notice it without any progress
    // having been made.
    token.cancel();

    const auto error = test::expectThrow<DatabaseError>([&] { makeBackup(source, folder, token); });

    // The same code is expected when a wait for a busy folder is cancelled.
    EXPECT_EQ(error.code(), 9);
    EXPECT_TRUE(entries(folder).isEmpty());
}

TEST(RecoveryBackup, RefusesLinksBelowDataFolderAndSnapshotStore) {
    test::TemporaryDatabases dbs;
    auto source = test::openWritable(dbs.create(QStringLiteral("s.sqlite"), "CREATE TABLE t(x);"));
    const QString data = ensureDataFolder();
    const QString real = dbs.path(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(real));
    // The link is placed in the data folder and not under dbs, so the test unlinks it itself.
    const QString link = data + QStringLiteral("/LinkedBackups");
    ASSERT_EQ(::symlink(native(real).constData(), native(link).constData()), 0);

    // The link is a parent of the requested folder, not the folder itself, so checking just the
    // last path component would miss it. The empty target shows that nothing was created through
    // the link.
    const auto linked = test::expectThrow<FileError>([&] { makeBackup(source, link + QStringLiteral("/db")); });
    EXPECT_EQ(linked.errorNumber(), ELOOP);
    EXPECT_TRUE(entries(real).isEmpty());
    ::unlink(native(link).constData());

    // The refusal must come before any folder is made, which is why the store's Backups folder
    // must still be absent afterwards.
    const QString store = SnapshotService::defaultRoot() + QStringLiteral("/Backups");
    const auto snapshot = test::expectThrow<DatabaseError>([&] { makeBackup(source, store); });
    EXPECT_EQ(snapshot.code(), 8);
    EXPECT_EQ(snapshot.detail(), QStringLiteral("Historical snapshots cannot be modified."));
    EXPECT_FALSE(QFileInfo::exists(store));
}

namespace {

// A type of its own lets EXPECT_THROW tell the injected failure from a real DatabaseError or
// FileError, and shows that makeBackup passes it on unchanged.
struct InjectedFailure : std::runtime_error {
    InjectedFailure() : std::runtime_error("injected failure") {}
};

// Installs a backup test hook for the scope of a test.
class HookScope {
public:
    explicit HookScope(std::function<void(BackupStage)> hook) { setBackupTestHook(std::move(hook)); }
    // Puts an empty hook in place, not an earlier one, so nested scopes would leave the outer one
    // without its hook.
    ~HookScope() { setBackupTestHook({}); }
    // A copy would clear the hook at its own end while the original's scope was still running.
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;
};

// At one row a page, 1500 pages in steps of 256 make about six steps, so a failure at the third is
// well inside the copy.
constexpr int bigRows = 1500;

// About 6 MiB in 4 KiB pages (one row a page): a copy of 256 pages a step takes several steps.
QString bigDatabase(test::TemporaryDatabases& dbs, const char* journalMode) {
    const QString path = dbs.path(QStringLiteral("big.sqlite"));
    const QByteArray script = QByteArray("PRAGMA journal_mode = ") + journalMode +
                              "; CREATE TABLE t(x);"
                              " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              QByteArray::number(bigRows) + ") INSERT INTO t SELECT randomblob(3900) FROM n;";
    // The connection is a temporary that ends with this statement; callers open the file again for
    // themselves.
    test::runScript(test::openWritable(path), script.constData());
    return path;
}

// Starts the helper program on a backup of `database` into `folder` and waits until it holds
// still at `stage`.
void startHeldBackup(QProcess& helper, const QString& database, const QString& folder, const char* stage) {
    helper.start(QStringLiteral(ORVIK_BACKUP_HELPER_COMMAND), {database, folder, QString::fromUtf8(stage)});
    // A failed ASSERT returns from this function alone, so callers must check HasFatalFailure()
    // before they rely on the helper.
    ASSERT_TRUE(helper.waitForStarted());
    QByteArray output;
    // Output may arrive in pieces, so it is gathered up to the line break. The 30 seconds apply to
    // each wait, not to the whole; a timeout or an early exit ends the loop, and the comparison
    // below then fails with the helper's error output.
    while (!output.contains('\n') && helper.waitForReadyRead(30000))
        output += helper.readAllStandardOutput();
    ASSERT_EQ(output, QByteArray(stage) + '\n') << helper.readAllStandardError().toStdString();
}

// Sorted like entries(), so the two lists can be compared directly.
QStringList fileNames(const QStringList& paths) {
    QStringList names;
    for (const QString& path : paths)
        names.append(QFileInfo(path).fileName());
    names.sort();
    return names;
}

// Every listed backup is a whole, self-contained copy of the big database.
void expectWholeBackups(const QStringList& backups) {
    for (const QString& backup : backups) {
        EXPECT_EQ(text(backup, "PRAGMA integrity_check"), QStringLiteral("ok")) << backup.toStdString();
        EXPECT_EQ(scalar(backup, "SELECT count(*) FROM t"), bigRows) << backup.toStdString();
        EXPECT_EQ(text(backup, "PRAGMA journal_mode"), QStringLiteral("delete")) << backup.toStdString();
    }
}

QStringList makeBackups(const std::shared_ptr<SQLiteConnection>& source, const QString& folder, int count) {
    // Prepending gives newest first, the order in which recoveryBackups lists them. The tests
    // compare these lists with ==, so that order must hold even for backups made within the same
    // second.
    QStringList made;
    for (int i = 0; i < count; ++i)
        made.prepend(makeBackup(source, folder));
    return made;
}

} // namespace

TEST(RecoveryBackup, FailureInjectedPartWayLeavesOnlyWholeBackups) {
    struct Case {
        const char* journalMode;
        BackupStage stage;
    };
    const Case cases[] = {
        {"DELETE", BackupStage::CopyStep}, {"WAL", BackupStage::CopyStep}, {"WAL", BackupStage::Copied},
        {"DELETE", BackupStage::Synced},   {"WAL", BackupStage::Synced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.journalMode << " source, failure at stage " << static_cast<int>(c.stage));
        test::TemporaryDatabases dbs;
        auto source = test::openWritable(bigDatabase(dbs, c.journalMode));
        const QString folder = dbs.path(QStringLiteral("Backups"));
        const QStringList good = makeBackups(source, folder, 2);
        {
            // Counts copy steps only: steps one and two pass and the third throws. At the other
            // stages the first arrival throws, because the left side of the || is already true.
            int reached = 0;
            HookScope hook([&](BackupStage stage) {
                // Part-way through the copy: after its third step.
                if (stage == c.stage && (stage != BackupStage::CopyStep || ++reached == 3))
                    throw InjectedFailure();
            });
            EXPECT_THROW(makeBackup(source, folder), InjectedFailure);
        }

        // This holds for the Synced stage too: a copy that got that far but did not finish must
        // not be listed as a backup.
        EXPECT_EQ(recoveryBackups(folder), good);
        EXPECT_EQ(entries(folder), fileNames(good)); // nothing partial, no journal beside them

        // The failed attempt must not block the next one. With two good backups this makes three,
        // below the limit, so nothing is pruned.
        const QString next = makeBackup(source, folder);
        EXPECT_EQ(recoveryBackups(folder), QStringList{next} + good);
        EXPECT_EQ(entries(folder), fileNames(recoveryBackups(folder)));
        expectWholeBackups(recoveryBackups(folder));
    }
}

TEST(RecoveryBackup, KilledBackupsNeverPushOutWholeOnes) {
    test::TemporaryDatabases dbs;
    const QString database = bigDatabase(dbs, "WAL");
    auto source = test::openWritable(database);
    const QString folder = dbs.path(QStringLiteral("Backups"));
    // The folder is filled to its limit, so counting even one leftover as a backup would push out
    // a whole one.
    const QStringList good = makeBackups(source, folder, recoveryBackupsKept);

    // Each helper holds still at its stage and is killed there, as a crash or power cut would.
    for (const char* stage : {"copying", "copied", "synced", "copying"}) {
        SCOPED_TRACE(stage);
        QProcess helper;
        // Each helper after the first also shows that a killed process does not keep the folder
        // busy; otherwise this one would never report its stage.
        startHeldBackup(helper, database, folder, stage);
        helper.kill(); // SIGKILL
        ASSERT_TRUE(helper.waitForFinished());
        // Comes after the kill so that a helper which never reached its stage is ended before the
        // test gives up.
        ASSERT_FALSE(HasFatalFailure());
        // Confirms that the process died by the signal and did not exit normally, so it had no
        // chance to tidy up after itself.
        EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);
    }

    EXPECT_EQ(recoveryBackups(folder), good);
    expectWholeBackups(recoveryBackups(folder));
    // Whatever the killed helpers left, with a journal beside it as an interrupted write leaves one.
    const QStringList left = entries(folder);
    // Without leftovers the cleanup checked below would have nothing to do and would pass for no
    // reason.
    ASSERT_GT(left.size(), good.size());
    for (const QString& name : left) {
        // Whole backups are left without a journal, and a journal gets none of its own. The lookup
        // compares full paths as text, in the form makeBackup returned them.
        if (good.contains(folder + u'/' + name) || name.endsWith(QStringLiteral("-journal")))
            continue;
        QFile journal(folder + u'/' + name + QStringLiteral("-journal"));
        if (!journal.exists()) {
            ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
            journal.write(QByteArray(512, '\x01'));
        }
    }

    const QString next = makeBackup(source, folder);
    // good is newest first, so taking one fewer than the limit drops its last entry, the oldest,
    // to make room for the new backup.
    const QStringList kept = QStringList{next} + good.mid(0, recoveryBackupsKept - 1);
    EXPECT_EQ(recoveryBackups(folder), kept);
    EXPECT_EQ(entries(folder), fileNames(kept)); // no partial file and no stray journal remain
    expectWholeBackups(kept);
}

TEST(RecoveryBackup, WaitsForAnotherBackupIntoTheSameFolderUntilCancelled) {
    test::TemporaryDatabases dbs;
    const QString database = bigDatabase(dbs, "DELETE");
    auto source = test::openWritable(database);
    const QString folder = dbs.path(QStringLiteral("Backups"));
    QProcess helper;
    startHeldBackup(helper, database, folder, "copying");
    ASSERT_FALSE(HasFatalFailure());
    // A single entry is expected, the unfinished copy, so the folder is held without a lock file
    // or journal showing up in it.
    const QStringList inTheMaking = entries(folder);
    ASSERT_EQ(inTheMaking.size(), 1);

    // Cancelled on its second look at the busy folder, so it has waited; it never copies.
    CancellationToken token;
    int looks = 0;
    bool copied = false;
    // The hook runs at each look at the busy folder, so the test can cancel from inside the wait
    // without a second thread or a timed sleep.
    setBackupTestHook([&](BackupStage stage) {
        if (stage == BackupStage::FolderBusy && ++looks == 2)
            token.cancel();
        copied = copied || stage == BackupStage::CopyStep;
    });
    const auto error = test::expectThrow<DatabaseError>([&] { makeBackup(source, folder, token); });
    // The hook refers to local variables of this test, so it has to be gone before they are.
    setBackupTestHook({});

    // Exactly two looks: the cancellation is noticed before the folder is tried a third time.
    EXPECT_EQ(looks, 2);
    EXPECT_FALSE(copied);
    EXPECT_EQ(error.code(), 9);
    EXPECT_EQ(entries(folder), inTheMaking); // the other backup's file was left alone
    // The helper holds still at its stage and would not end by itself.
    helper.kill();
    helper.waitForFinished();
}

TEST(RecoveryBackup, PruningRemovesTheCompanionsOfRemovedBackupsOnly) {
    test::TemporaryDatabases dbs;
    auto source = test::openWritable(dbs.create(QStringLiteral("s.sqlite"), "CREATE TABLE t(x);"));
    const QString folder = dbs.path(QStringLiteral("Backups"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The target of the link in the table. Its content is compared at the end, since a removal or
    // truncation that followed the link would damage a file outside the folder.
    const QString outside = dbs.path(QStringLiteral("outside-wal"));
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    auto older = [](int i) {
        return QStringLiteral("backup-%1-00000000-0000-0000-0000-00000000000%2.sqlite").arg(1000 + i).arg(i);
    };
    // link makes the entry a symbolic link to the outside file instead of an empty file; remains
    // says whether it must still be there after the backup.
    struct Entry {
        QString name;
        bool link;
        bool remains;
    };
    // Five older backups: with the new one, the oldest is one too many.
    const QList<Entry> table{
        {older(0), false, false},
        {older(0) + QStringLiteral("-journal"), false, false},
        {older(0) + QStringLiteral("-wal"), false, false},
        {older(0) + QStringLiteral("-shm"), false, false},
        {older(1), false, true},
        {older(1) + QStringLiteral("-journal"), false, true}, // beside a backup that stays
        {older(2), false, true},
        {older(3), false, true},
        {older(4), false, true},
        {QStringLiteral("backup-999-00000000-0000-0000-0000-000000000009.sqlite-journal"), false, false}, // orphan
        {QStringLiteral("backup-998-00000000-0000-0000-0000-000000000008.sqlite-wal"), true, true},
        {QStringLiteral("notes.sqlite-journal"), false, true},
    };
    // Entries are created in table order, so older(0) is the oldest by creation time as well as by
    // the seconds in its name.
    for (const Entry& entry : table) {
        const QString path = folder + u'/' + entry.name;
        if (entry.link) {
            ASSERT_EQ(::symlink(native(outside).constData(), native(path).constData()), 0);
            continue;
        }
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    const QString backup = makeBackup(source, folder);

    // modeOf does not follow links, so the linked entry counts as present by itself, and -1 means
    // it was removed.
    for (const Entry& entry : table)
        EXPECT_EQ(modeOf(folder + u'/' + entry.name) != -1, entry.remains) << entry.name.toStdString();
    EXPECT_TRUE(QFile::exists(backup));
    QFile target(outside);
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), QByteArray("kept"));
}

TEST(RecoveryBackup, DatabaseReplacedSinceUnlockIsNeverBackedUp) {
    for (const char* journalMode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(journalMode);
        test::TemporaryDatabases dbs;
        const QString path = dbs.path(QStringLiteral("db.sqlite"));
        const QByteArray script = QByteArray("PRAGMA journal_mode = ") + journalMode +
                                  "; CREATE TABLE t(x); INSERT INTO t VALUES (1);";
        test::runScript(test::openWritable(path), script.constData());
        const QString backups = dbs.path(QStringLiteral("Backups"));
        DatabaseWriter writer;
        // The writer takes the database as it is now; waiting here makes sure the file is replaced
        // after the unlock and not during it.
        writer.unlock(path).waitForFinished();
        const QString replacement = dbs.create(QStringLiteral("other.sqlite"), "CREATE TABLE other(y);");
        // The rename puts a different file at the same path, so comparing paths could not reveal
        // the change.
        ASSERT_EQ(::rename(native(replacement).constData(), native(path).constData()), 0);
        const NewColumn id{QStringLiteral("id"), QStringLiteral("INTEGER"), false, std::nullopt, true, std::nullopt,
                           std::nullopt};
        const SchemaChange change = SchemaChange::createTable(QStringLiteral("n"), {id});

        // finishedResult brings the failure of the asynchronous change back to this thread, where
        // expectThrow can catch it.
        const auto error = test::expectThrow<DatabaseError>([&] { finishedResult(writer.modifySchema(change, backups)); });

        EXPECT_EQ(error.errorDescription(),
                  QStringLiteral("Database file moved, removed or replaced. Reopen to continue."));
        EXPECT_TRUE(entries(backups).isEmpty());
        // The replacement still has just its own table: the change for n was not applied to a file
        // the writer had not opened.
        EXPECT_EQ(text(path, "SELECT group_concat(name) FROM sqlite_schema"), QStringLiteral("other"));

        // Opened again, the file now at the path is backed up and changed.
        writer.unlock(path).waitForFinished();
        const QString backup = finishedResult(writer.modifySchema(change, backups));
        // The result of modifySchema is the path of the backup. It holds other but not n, so the
        // copy was taken before the change was made.
        EXPECT_EQ(text(backup, "SELECT group_concat(name) FROM sqlite_schema"), QStringLiteral("other"));
        // A single backup is listed, so the refused attempt left none behind.
        EXPECT_EQ(recoveryBackups(backups), QStringList{backup});
    }
}
