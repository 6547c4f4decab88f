#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/RecoveryBackup.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "Support/KilledWriter.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"
#include "Support/Unprivileged.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

#include <sys/stat.h>

using namespace orvik;
using namespace orvik::test;

namespace {

// Waits, turning the event loop, for a future of the open database and returns its result.
template <class T>
T await(QFuture<T> future) {
    EXPECT_TRUE(spinUntil([&] { return future.isFinished(); }));
    if constexpr (std::is_void_v<T>)
        future.waitForFinished();
    else
        return finishedResult(future);
}

const char* const itemsScript = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                                "INSERT INTO items VALUES (1, 'a'), (2, 'b');";

QString nameOf(const QString& path, int id) {
    auto connection = SQLiteConnection::open(path, SQLiteConnection::Options());
    SQLiteStatement statement =
        connection->prepare(QStringLiteral("SELECT name FROM items WHERE id = %1").arg(id).toUtf8());
    return statement.step() ? statement.value(0, true).textValue() : QString();
}

class OpenDatabaseTest : public ::testing::Test {
protected:
    TemporaryDatabases databases;
    QString path = databases.create(QStringLiteral("shop.sqlite"), itemsScript);

};

TEST_F(OpenDatabaseTest, OpensReadsWritesBehindTheGateAndCloses) {
    OpenDatabase database;
    const QList<DatabaseObject> objects = await(database.open(path).future());
    ASSERT_EQ(objects.size(), 1);
    EXPECT_EQ(database.path(), path);
    ASSERT_TRUE(database.session());
    EXPECT_EQ(database.gate().refusal(), WriteRefusal::locked);

    const TableSchema schema = await(database.reader().schema(objects.first()));
    const RowPage page = await(database.reader().page(schema, BrowseRequest(), std::nullopt));
    ASSERT_EQ(page.rows.size(), 2);

    QList<WriteAccess> access;
    QObject::connect(&database.gate(), &WriteGate::accessChanged, [&](WriteAccess value) { access.append(value); });
    await(database.unlock().future());
    EXPECT_TRUE(database.gate().unlocked());
    EXPECT_EQ(database.gate().refusal(), std::nullopt);
    EXPECT_TRUE(database.session()->pluginDatabase()->writePolicy()->enabled()); // plugins follow the gate
    EXPECT_EQ(access, QList<WriteAccess>{WriteAccess::writable});

    {
        WriteTicket ticket = database.gate().take();
        ASSERT_TRUE(ticket);
        EXPECT_TRUE(database.gate().writing());
        EXPECT_FALSE(database.gate().take()); // one write at a time
        EXPECT_EQ(database.gate().refusal(), WriteRefusal::writing);
        await(database.writer().apply(schema, {CellChange{page.rows[0], QStringLiteral("name"),
                                                          SQLiteValue::text("z"), std::nullopt}}));
    }
    EXPECT_FALSE(database.gate().writing()); // the ticket went with its scope
    EXPECT_EQ(nameOf(path, 1), QStringLiteral("z"));

    // While a question is up, no other question and no write of the window begins.
    {
        WriteQuestion question = database.gate().ask();
        ASSERT_TRUE(question);
        EXPECT_EQ(question.binding(), database.gate().binding());
        EXPECT_TRUE(database.gate().asking());
        EXPECT_FALSE(database.gate().ask());
        EXPECT_EQ(database.gate().refusal(), WriteRefusal::asking);
        EXPECT_FALSE(database.gate().take());
        EXPECT_FALSE(database.gate().permits());
        question.release();
        EXPECT_TRUE(database.gate().permits(question.binding()));
        WriteTicket ticket = database.gate().take(question.binding());
        EXPECT_TRUE(ticket);
        EXPECT_FALSE(database.gate().ask()); // nor a question while a write runs
    }
    EXPECT_FALSE(database.gate().asking());

    await(database.lock().future());
    EXPECT_EQ(database.gate().refusal(), WriteRefusal::locked);
    EXPECT_FALSE(database.gate().take());
    EXPECT_FALSE(database.session()->pluginDatabase()->writePolicy()->enabled());
    EXPECT_EQ(access, (QList<WriteAccess>{WriteAccess::writable, WriteAccess::readOnly}));

    database.closeSession();
    await(database.closeConnections().future());
    EXPECT_EQ(database.gate().refusal(), WriteRefusal::noDatabase);
}

TEST_F(OpenDatabaseTest, AFileReplacedAtThePathIsRefusedBeforeTheMonitorNotices) {
    OpenDatabase database;
    await(database.open(path).future());
    await(database.unlock().future());

    // Another program puts a different file at the same path.
    const QString other = databases.create(QStringLiteral("other.sqlite"), itemsScript);
    ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);

    EXPECT_FALSE(database.sameFile());
    EXPECT_EQ(database.gate().refusal(), WriteRefusal::fileReplaced);
    EXPECT_FALSE(database.gate().take());
    EXPECT_EQ(nameOf(path, 1), QStringLiteral("a"));

    // Once the live monitor samples, the replacement revokes every access.
    int replaced = 0;
    QObject::connect(&database, &OpenDatabase::fileReplaced, [&] { ++replaced; });
    ASSERT_TRUE(spinUntil([&] { return replaced == 1; }));
    EXPECT_EQ(database.gate().access(), WriteAccess::revoked);
    EXPECT_FALSE(database.gate().unlocked());
    EXPECT_TRUE(database.session()->pluginDatabase()->isRevoked());
    EXPECT_EQ(database.gate().refusal(), WriteRefusal::locked);
}

// A write that passed the gate just before another file was put at the path fails in the writer:
// on the file it opened, or without a connection once the replacement revoked access. Both times
// the user reads once that the file was replaced.
TEST_F(OpenDatabaseTest, AWriteCaughtByAReplacementSaysSo) {
    OpenDatabase database;
    const QList<DatabaseObject> objects = await(database.open(path).future());
    const TableSchema schema = await(database.reader().schema(objects.first()));
    await(database.unlock().future());
    const QString other = databases.create(QStringLiteral("other.sqlite"), itemsScript);
    ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);

    const auto sentenceOf = [&](QFuture<void> write) {
        EXPECT_TRUE(spinUntil([&] { return write.isFinished(); }));
        try {
            write.waitForFinished();
        } catch (...) {
            return database.sentenceFor(std::current_exception()).toStdString();
        }
        return std::string("written");
    };
    const QHash<QString, SQLiteValue> row{{QStringLiteral("name"), SQLiteValue::text("c")}};
    const std::string moved = "Database file moved, removed or replaced. Reopen to continue.";
    EXPECT_EQ(sentenceOf(database.writer().insert(schema, row)), moved);

    int replaced = 0;
    QObject::connect(&database, &OpenDatabase::fileReplaced, [&] { ++replaced; });
    ASSERT_TRUE(spinUntil([&] { return replaced == 1; }, 5000));
    EXPECT_EQ(sentenceOf(database.writer().insert(schema, row)), moved);
    EXPECT_EQ(nameOf(path, 3), QString());
}

// What a test sees of the live monitor of `database`: whether the file ever read as changed, and
// how often the window was told of another program's write.
struct ChangeWatch {
    explicit ChangeWatch(OpenDatabase& database) {
        const auto look = [this, &database] { raised = raised || database.live().changed(); };
        QObject::connect(&database.live(), &LiveDatabaseModel::observationChanged, &context, look);
        QObject::connect(&database.live(), &LiveDatabaseModel::acknowledgedChanged, &context, look);
        QObject::connect(&database, &OpenDatabase::fileChanged, &context, [this] { ++told; });
    }

    bool raised = false;
    int told = 0;
    QObject context;
};

// The revision the live monitor of `database` last published.
quint64 publishedRevision(const OpenDatabase& database) {
    const std::optional<DatabaseObservation> seen = database.live().observation();
    return seen ? seen->revision : 0;
}

// One road by which the window writes to its file, as the window's code takes it: it writes row
// 1's name as "own" and lets the live monitor publish a sample taken after the commit before the
// write is acknowledged.
struct OwnWriteRoad {
    const char* name;
    std::function<void(OpenDatabase&, const TableSchema&, const DatabaseRow&)> write;
};

QList<OwnWriteRoad> ownWriteRoads() {
    const auto window = [](OpenDatabase& database, const TableSchema& schema, const DatabaseRow& row) {
        const quint64 before = publishedRevision(database);
        OpenDatabase::OwnWrite own = database.markOwnWrite();
        {
            WriteTicket ticket = database.gate().take();
            ASSERT_TRUE(ticket);
            await(database.writer().apply(
                schema, {CellChange{row, QStringLiteral("name"), SQLiteValue::text("own"), std::nullopt}}));
        }
        ASSERT_TRUE(spinUntil([&] { return publishedRevision(database) > before; }));
        await(database.acknowledgeOwnWrite(std::move(own)).future());
    };
    const auto plugin = [](OpenDatabase& database, const TableSchema&, const DatabaseRow&) {
        PluginDatabase& plugins = *database.session()->pluginDatabase();
        // The commit holds the actor, right after COMMIT, until the monitor has published a sample
        // taken since; only then is the window told of it (in place of the window's listener,
        // which acknowledges as below).
        const quint64 before = publishedRevision(database);
        QSemaphore published;
        bool released = false;
        QObject context;
        QObject::connect(&database.live(), &LiveDatabaseModel::sampled, &context, [&] {
            if (!released && publishedRevision(database) > before) {
                released = true;
                published.release();
            }
        });
        plugins.setCommitListener([&published] { EXPECT_TRUE(published.tryAcquire(1, 60'000)); });
        PluginDatabaseCall call;
        call.method = QStringLiteral("transaction");
        call.statements = QList<PluginMutation>{
            PluginMutation{QStringLiteral("UPDATE items SET name = 'own' WHERE id = 1"), {}, 1}};
        QFuture<PluginQueryResult> written =
            plugins.handle(call, {QStringLiteral("database.write")}, plugins.writePolicy()->ticket(),
                           std::make_shared<PluginWriteReceipt>(), monotonicSeconds() + 60);
        ASSERT_TRUE(spinUntil([&] { return written.isFinished(); }));
        EXPECT_NO_THROW(finishedResult(written));
        plugins.setCommitListener({});
        await(database.acknowledgeOwnWrite().future());
    };
    return {{"window", window}, {"plugin", plugin}};
}

// The window's own write never reads as another program's, however the live monitor's samples
// fall: one that lands after the commit, before the write is acknowledged, is the window's own
// work. Another program's write after it still shows.
TEST_F(OpenDatabaseTest, AnOwnWriteSampledBeforeItsAcknowledgementIsNoOutsideChange) {
    for (const char* journal : {"delete", "wal"}) {
        for (const OwnWriteRoad& road : ownWriteRoads()) {
            SCOPED_TRACE(std::string(road.name) + ", " + journal);
            const QString file = databases.create(
                QStringLiteral("own-%1-%2.sqlite").arg(QLatin1String(road.name), QLatin1String(journal)),
                QByteArray("PRAGMA journal_mode=" + QByteArray(journal) + ";" + itemsScript).constData());
            OpenDatabase database;
            database.live().setInterval(std::chrono::milliseconds(1));
            const QList<DatabaseObject> objects = await(database.open(file).future());
            const TableSchema schema = await(database.reader().schema(objects.first()));
            const RowPage page = await(database.reader().page(schema, BrowseRequest(), std::nullopt));
            await(database.unlock().future());
            ASSERT_TRUE(spinUntil([&] { return database.live().observation().has_value(); }));
            ChangeWatch watch(database);

            road.write(database, schema, page.rows[0]);
            EXPECT_EQ(nameOf(file, 1), QStringLiteral("own"));
            EXPECT_FALSE(watch.raised);
            EXPECT_EQ(watch.told, 0);

            runScript(openWritable(file), "INSERT INTO items(name) VALUES ('elsewhere');");
            EXPECT_TRUE(spinUntil([&] { return database.live().changed(); }));
            EXPECT_EQ(watch.told, 1);
        }
    }
}

TEST_F(OpenDatabaseTest, AnAnswerCountsOnlyForTheFileAndSessionItWasAskedUnder) {
    OpenDatabase database;
    await(database.open(path).future());
    await(database.unlock().future());
    const WriteGate::Binding asked = database.gate().binding();

    // While the question was up the window opened the file again.
    database.closeSession();
    await(database.closeConnections().future());
    await(database.open(path).future());
    await(database.unlock().future());
    EXPECT_FALSE(database.gate().take(asked));
    EXPECT_TRUE(database.gate().take(database.gate().binding()));
}

TEST_F(OpenDatabaseTest, UnlockingASnapshotIsRefused) {
    OpenDatabase database(true);
    await(database.open(path).future());
    EXPECT_EQ(database.gate().refusal(), WriteRefusal::snapshot);
    QFuture<void> unlocking = database.unlock().future();
    ASSERT_TRUE(spinUntil([&] { return unlocking.isFinished(); }));
    EXPECT_THROW(unlocking.waitForFinished(), Cancelled);
    EXPECT_FALSE(database.gate().unlocked());
}

TEST_F(OpenDatabaseTest, EveryWindowOnOnePathSharesOneBackupFolder) {
    OpenDatabase first;
    OpenDatabase second;
    await(first.open(path).future());
    await(second.open(path).future());
    EXPECT_EQ(first.backupDirectory(), second.backupDirectory());
    EXPECT_NE(first.backupDirectory(), OpenDatabase::backupDirectory(path + QStringLiteral("x")));
}

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file that another program was killed in the middle of changing holds a hot journal that
// read-only connections cannot roll back. It opens once the user agrees to roll the change back:
// first the file and its journal are copied into the recovery-backup folder as they are.
TEST(OpenDatabaseUnfinishedChange, RollsBackOnlyWithConsentAfterCopyingTheFileAndItsJournal) {
    TemporaryDatabases databases;
    const QString path = databases.create(QStringLiteral("left.sqlite"), killedWriterScript);
    ASSERT_TRUE(leaveUnfinishedChange(path));
    const QString journal = path + QStringLiteral("-journal");
    const QByteArray file = contentsOf(path);
    const QByteArray pages = contentsOf(journal);
    ASSERT_FALSE(pages.isEmpty());
    const QString backups = OpenDatabase::backupDirectory(path);
    const QString kept = QStringLiteral("The file was not opened. It still holds a change that another program left "
                                        "unfinished.");

    // Nobody to ask, or the answer is Cancel: nothing opens and nothing is written or copied.
    for (const bool ask : {false, true}) {
        SCOPED_TRACE(ask ? "cancelled" : "nobody asked");
        OpenDatabase database;
        int asked = 0;
        if (ask)
            database.confirmRollBack = [&] { return ++asked, false; };
        QFuture<QList<DatabaseObject>> opening = database.open(path).future();
        ASSERT_TRUE(spinUntil([&] { return opening.isFinished(); }));
        const DatabaseError error = expectThrow<DatabaseError>([&] { opening.waitForFinished(); });
        EXPECT_EQ(error.errorDescription(), kept);
        EXPECT_EQ(asked, ask ? 1 : 0);
        EXPECT_FALSE(database.path());
        EXPECT_EQ(contentsOf(path), file);
        EXPECT_EQ(contentsOf(journal), pages);
        EXPECT_TRUE(recoveryBackups(backups).isEmpty());
    }

    // A backup that cannot be made (a file stands where its folder goes) rolls nothing back.
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(backups).path()));
        QFile blocker(backups);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        OpenDatabase database;
        database.confirmRollBack = [] { return true; };
        QFuture<QList<DatabaseObject>> opening = database.open(path).future();
        ASSERT_TRUE(spinUntil([&] { return opening.isFinished(); }));
        EXPECT_ANY_THROW(opening.waitForFinished());
        EXPECT_EQ(contentsOf(path), file);
        EXPECT_EQ(contentsOf(journal), pages);
        ASSERT_TRUE(QFile::remove(backups));
    }

    // Roll Back and Open.
    OpenDatabase database;
    int asked = 0;
    database.confirmRollBack = [&] { return ++asked, true; };
    const QList<DatabaseObject> objects = await(database.open(path).future());
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(objects.size(), 1);
    EXPECT_EQ(database.path(), path);
    EXPECT_FALSE(QFileInfo::exists(journal));
    EXPECT_EQ(firstValue(path, "PRAGMA integrity_check"), QStringLiteral("ok"));
    EXPECT_EQ(firstValue(path, "SELECT count(*) FROM t WHERE v = zeroblob(300)"), QStringLiteral("2000"));

    // The copies are the file and its journal as the other program left them.
    const QStringList copies = recoveryBackups(backups);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(contentsOf(copies.first()), file);
    EXPECT_EQ(contentsOf(copies.first() + QStringLiteral("-journal")), pages);

    // Once rolled back, the file opens without a question.
    OpenDatabase again;
    again.confirmRollBack = [&] { return ++asked, true; };
    EXPECT_EQ(await(again.open(path).future()).size(), 1);
    EXPECT_EQ(asked, 1);
}

const QString folderRefusal = QStringLiteral("The unfinished change cannot be rolled back because the file's folder "
                                             "cannot be written. Copy the file and its journal to a folder you can "
                                             "write and open the copy.");

// Rolling a change back writes the journal's pages into the file and ends by deleting the
// journal, which needs a file, a journal and a folder that can be written. Where one cannot, the
// opening is refused after consent with what helps instead, and nothing changes: the file and its
// journal stay as they were, and so do the copies in the recovery-backup folder.
class UnfinishedChangeInAFixedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(home));
        makeDatabase(path, killedWriterScript);
        ASSERT_TRUE(leaveUnfinishedChange(path));
        file = contentsOf(path);
        pages = contentsOf(journal);
        ASSERT_FALSE(pages.isEmpty());
    }

    // Opens the file, agreeing to roll back; the recovery-backup folder lies in a home that the
    // user running this can write.
    void expectRefusal(const QString& sentence = folderRefusal) {
        const QByteArray ownHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home));
        OpenDatabase database;
        int asked = 0;
        database.confirmRollBack = [&] { return ++asked, true; };
        QFuture<QList<DatabaseObject>> opening = database.open(path).future();
        EXPECT_TRUE(spinUntil([&] { return opening.isFinished(); }));
        const DatabaseError error = expectThrow<DatabaseError>([&] { opening.waitForFinished(); });
        EXPECT_EQ(error.errorDescription().toStdString(), sentence.toStdString());
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(database.path());
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                  (QStringList{QStringLiteral("left.sqlite"), QStringLiteral("left.sqlite-journal")}));
        EXPECT_EQ(contentsOf(path), file);
        EXPECT_EQ(contentsOf(journal), pages);
        const QStringList copies = recoveryBackups(OpenDatabase::backupDirectory(path));
        EXPECT_EQ(copies.size(), 1);
        for (const QString& copy : copies) {
            EXPECT_EQ(contentsOf(copy), file);
            EXPECT_EQ(contentsOf(copy + QStringLiteral("-journal")), pages);
        }
        QDir(OpenDatabase::backupDirectory(path)).removeRecursively(); // for the next refusal
        qputenv("HOME", ownHome);
    }

    QTemporaryDir top;
    const QString folder = top.filePath(QStringLiteral("files"));
    const QString home = top.filePath(QStringLiteral("home"));
    const QString path = folder + QStringLiteral("/left.sqlite");
    const QString journal = path + QStringLiteral("-journal");
    QByteArray file;
    QByteArray pages;
};

// A read-only mount stops every writer, root included.
TEST_F(UnfinishedChangeInAFixedFolder, IsRefusedOnAReadOnlyMount) {
    QString why;
    if (!inReadOnlyFolder(folder, [this] { expectRefusal(); }, &why))
        GTEST_SKIP() << why.toStdString();
}

// A folder its user may not write, beside a file and a journal that user may: SQLite would
// write the old pages back into the file and only then fail to delete the journal.
TEST_F(UnfinishedChangeInAFixedFolder, IsRefusedInAFolderItsUserCannotWriteBesideAFileItCan) {
    asUnprivilegedUser(top.path(), [this] {
        const QByteArray name = QFile::encodeName(folder);
        ASSERT_EQ(::chmod(name.constData(), 0555), 0);
        expectRefusal();
        ::chmod(name.constData(), 0755);
    });
}

// A file or a journal its user may not write (another user's, mode 0644), in a folder that user
// may: SQLite would open the file read-only and refuse with its own words, or find the journal
// it cannot write.
TEST_F(UnfinishedChangeInAFixedFolder, IsRefusedWhereTheFileOrItsJournalCannotBeWritten) {
    asUnprivilegedUser(top.path(), [this] {
        const struct {
            QString target;
            QString sentence;
        } cases[] = {
            {path, QStringLiteral("The unfinished change cannot be rolled back because the file cannot be written. "
                                  "Copy the file and its journal to a folder you can write and open the copy.")},
            {journal, QStringLiteral("The unfinished change cannot be rolled back because the file's journal cannot "
                                     "be written. Copy the file and its journal to a folder you can write and open "
                                     "the copy.")},
        };
        for (const auto& [target, sentence] : cases) {
            SCOPED_TRACE(QFileInfo(target).fileName().toStdString());
            const QByteArray name = QFile::encodeName(target);
            ASSERT_EQ(::chmod(name.constData(), 0444), 0);
            expectRefusal(sentence);
            ::chmod(name.constData(), 0644);
        }
    });
}

} // namespace

namespace {

// A window-like owner whose write task fails or is abandoned while it holds the ticket.
class Owner : public QObject {
public:
    SerialExecutor actor;
    GuiTask write(CancellationToken, WriteTicket, bool fail) {
        co_await on(this, actor.run([fail] {
            if (fail)
                throw DatabaseError(QStringLiteral("Disk full."), 13);
        }));
    }
};

} // namespace

TEST(WriteTicket, AWriteTaskThatFailsOrIsAbandonedNeverLeavesTheWindowWriting) {
    const bool before = std::exchange(assertOnEscapedTaskFailure(), false);
    setUnhandledTaskFailureHandler([](const std::exception_ptr&) {});
    OpenDatabase database;
    Owner owner;
    GuiTask failing = owner.write(CancellationToken(), database.gate().hold(), true);
    EXPECT_TRUE(database.gate().writing());
    ASSERT_TRUE(spinUntil([&] { return !failing.isRunning(); }));
    EXPECT_FALSE(database.gate().writing());

    auto abandoned = std::make_unique<Owner>();
    GuiTask waiting = abandoned->write(CancellationToken(), database.gate().hold(), false);
    EXPECT_TRUE(database.gate().writing());
    abandoned.reset(); // the owner goes away while the write waits
    ASSERT_TRUE(spinUntil([&] { return !waiting.isRunning(); }));
    EXPECT_FALSE(database.gate().writing());
    setUnhandledTaskFailureHandler({});
    assertOnEscapedTaskFailure() = before;
}
