/*
 * Checks the SQLite file in which plugin writes are recorded. `begin` stores an entry with the
 * outcome "unknown" and returns it, and `finish` takes that entry and settles it as committed or
 * not; `entry` reads one back by id and `page` lists them newest first. Some tests go past the
 * store with their own connection to fill, lock or damage the file. Others use links, a full disk,
 * several threads or killed processes to show that entries stay whole and that files of the wrong
 * kind are refused.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"

#include "Support/FullDiskVfs.h"
#include "Support/KilledAtCall.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace orvik {
namespace {

using test::expectThrow;

// The label is the one part a caller can vary; a long one is the means to make an entry too large.
// The paths and identity are sample values and lead to no file of the fixture.
Snapshot sampleSnapshot(std::optional<QString> label = std::nullopt) {
    Snapshot snapshot;
    snapshot.id = QUuid::createUuid();
    snapshot.databaseID = QStringLiteral("db");
    snapshot.sourcePath = QStringLiteral("/data/a.sqlite");
    snapshot.sourceIdentity = QStringLiteral("1:2:0.0");
    snapshot.started = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    snapshot.timestamp = QDateTime::fromMSecsSinceEpoch(1700000001500, Qt::UTC);
    snapshot.label = std::move(label);
    snapshot.size = 4096;
    snapshot.sqliteVersion = QStringLiteral("3.40.1");
    snapshot.journalMode = QStringLiteral("delete");
    snapshot.pageSize = 4096;
    return snapshot;
}

// Pairs the id with the outcome, so a comparison notices a changed entry as well as a lost one.
QStringList ids(const QList<PluginHistoryEntry>& entries) {
    QStringList ids;
    for (const PluginHistoryEntry& entry : entries)
        ids.append(canonicalUuid(entry.id) + u' ' + entry.outcome);
    return ids;
}

class PluginHistoryDatabaseTest : public ::testing::Test {
protected:
    // The database has to exist before a test begins an entry, because the entry records the
    // identity of the file it finds.
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        test::makeDatabase(database, "CREATE TABLE t(x);");
    }

    QString detailOf(const std::function<void()>& body) { return expectThrow<DatabaseError>(body).detail(); }

    // Rows of the history file as SQLite holds them, read past the store.
    std::int64_t rowCount() {
        auto connection = test::openWritable(history.file());
        SQLiteStatement count = connection->prepare(QByteArrayLiteral("SELECT count(*) FROM operations"));
        EXPECT_TRUE(count.step());
        return count.value(0).integerValue();
    }

    // Declared first because the paths below are built from it. It is also destroyed last, so the
    // folder outlives the store.
    QTemporaryDir folder;
    QString root = folder.filePath(QStringLiteral("PluginHistory"));
    QString database = folder.filePath(QStringLiteral("a.sqlite"));
    PluginHistoryDatabase history{root};
};

TEST_F(PluginHistoryDatabaseTest, RecordsAWriteFromBeginToItsOutcome) {
    const Snapshot snapshot = sampleSnapshot();
    const PluginHistoryEntry begun = history.begin(QStringLiteral("com.example.p"), QStringLiteral("Write"), database, snapshot);
    EXPECT_EQ(begun.outcome, u"unknown");
    // The row number is filled in when a page is read. `begin` and `entry` both report 0, which is
    // why an entry read by id can equal the one just begun.
    EXPECT_EQ(begun.sequence, 0);
    EXPECT_EQ(begun.sourcePath, resolvedPath(database));
    EXPECT_EQ(begun.sourceIdentity, history.identity(database));
    EXPECT_EQ(history.entry(begun.id), begun);

    history.finish(begun, true, 3);
    const PluginHistoryEntry stored = *history.entry(begun.id);
    EXPECT_EQ(stored.outcome, u"committed");
    EXPECT_EQ(stored.changedRows, 3);
    EXPECT_TRUE(stored.finished);
    EXPECT_EQ(stored.snapshot, snapshot);
    EXPECT_EQ(stored.sequence, 0);
    // An unknown id gives an empty result and not an exception.
    EXPECT_FALSE(history.entry(QUuid::createUuid()));

    const QList<PluginHistoryEntry> page = history.page(database, std::nullopt, 50);
    ASSERT_EQ(page.size(), 1);
    // Only here does the entry carry its row number, which callers need to ask for the next page.
    EXPECT_GE(page[0].sequence, 1);
    EXPECT_EQ(page[0].outcome, u"committed");

    // Private: the folder 0700, the file 0600.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(root).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(history.file()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(PluginHistoryDatabaseTest, ANotCommittedWriteKeepsNoCount) {
    const PluginHistoryEntry begun = history.begin(QStringLiteral("p"), QStringLiteral("Write"), database, std::nullopt);
    // Five rows are reported, but as the write was not committed the count is dropped.
    history.finish(begun, false, 5);
    const PluginHistoryEntry stored = *history.entry(begun.id);
    EXPECT_EQ(stored.outcome, u"notCommitted");
    EXPECT_FALSE(stored.changedRows);
    EXPECT_FALSE(stored.snapshot);
}

TEST_F(PluginHistoryDatabaseTest, MetadataLimitsAreCheckedBeforeTheFileIsOpened) {
    struct Case {
        qsizetype plugin, operation, source;
        bool accepted;
    };
    // The source path's length counts the folder's path too: pad the name to reach the total.
    const qsizetype folderBytes = folder.path().toUtf8().size() + 1;
    // The first case sits exactly on all three limits. Each later one goes over a single limit by
    // one, so the refusal can be put down to that limit.
    for (const Case& c : {Case{256, 640, 4096, true}, Case{257, 1, 100, false}, Case{1, 641, 100, false},
                          Case{1, 1, 4097, false}}) {
        // With a folder path of 20 bytes, `folderBytes` is 21 and a total of 4096 needs a name of
        // 4075 letters. The file is never created; `begin` records the path without needing it to
        // exist.
        const QString source = folder.path() + u'/' + QString(c.source - folderBytes, u'n');
        const auto begin = [&] {
            return history.begin(QString(c.plugin, u'p'), QString(c.operation, u'o'), source, std::nullopt);
        };
        if (c.accepted) {
            EXPECT_EQ(begin().sourceIdentity, std::nullopt) << "no such file yet";
        } else {
            // Compared with the state before the call, so the check holds whether or not an
            // earlier case has already made the file.
            const bool existed = QFileInfo::exists(history.file());
            EXPECT_EQ(detailOf(begin), u"Plugin history metadata exceeds its limit.");
            EXPECT_EQ(QFileInfo::exists(history.file()), existed);
        }
    }
    // Just the accepted case left a row.
    EXPECT_EQ(rowCount(), 1);
}

TEST_F(PluginHistoryDatabaseTest, AnOversizedEntryIsRefusedAndTheFileStaysAsItWas) {
    // Gives the refused entry something to leave untouched.
    history.begin(QStringLiteral("p"), QStringLiteral("first"), database, std::nullopt);
    EXPECT_EQ(detailOf([&] {
                  // The label alone takes 16384 bytes, and the rest of the entry's JSON comes on
                  // top.
                  history.begin(QStringLiteral("p"), QStringLiteral("Write"), database, sampleSnapshot(QString(16384, u'x')));
              }),
              u"Plugin history entry is too large.");
    EXPECT_EQ(rowCount(), 1);
}

TEST_F(PluginHistoryDatabaseTest, PruningKeepsTheNewestAndNeverReusesASequence) {
    // The numbers below rest on this capacity: one entry and 999 more fill it exactly.
    ASSERT_EQ(history.capacity(), 1000);
    const PluginHistoryEntry oldest = history.begin(QStringLiteral("p"), QStringLiteral("oldest"), database, std::nullopt);
    // 999 more recorded entries, written in one go: the file is full and nothing is pruned yet.
    auto raw = test::openWritable(history.file());
    // Counts i from 1 to 999 and turns it into an id, so 7 ends in 000000000007. Each row copies
    // the oldest entry's JSON with its own id and operation, so the rows can still be decoded. The
    // sequence is left out, and SQLite assigns it in ascending order.
    raw->execute(QByteArrayLiteral(
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999), "
                     "e(id, i) AS (SELECT printf('00000000-0000-4000-8000-%012d', i), i FROM n) "
                     "INSERT INTO operations(id, source, entry) "
                     "SELECT id, ?, json_set(?, '$.id', id, '$.operation', 'filler ' || i) FROM e"),
                 {SQLiteValue::text(oldest.sourcePath.toUtf8()), SQLiteValue::text(oldest.toJson())});
    // Closes this connection before the store writes again.
    raw.reset();
    EXPECT_EQ(rowCount(), 1000);
    // A full file still holds its oldest entry; pruning starts with the row beyond the capacity.
    ASSERT_TRUE(history.entry(oldest.id));

    // The 1001st row pushes out the one with the lowest number.
    const PluginHistoryEntry newest = history.begin(QStringLiteral("p"), QStringLiteral("newest"), database, std::nullopt);
    EXPECT_EQ(rowCount(), 1000);
    EXPECT_FALSE(history.entry(oldest.id));
    // Finishing a pruned entry is an error and does not bring the row back.
    EXPECT_EQ(detailOf([&] { history.finish(oldest, true, 1); }),
              u"Plugin history entry expired before its result could be saved.");
    history.finish(newest, true, 1);

    const QList<PluginHistoryEntry> before = history.page(std::nullopt, std::nullopt, 50);
    // Has to hold before the elements below are read by index.
    ASSERT_EQ(before.size(), 50);
    EXPECT_EQ(before[0].operation, u"newest");
    EXPECT_EQ(before[0].outcome, u"committed");
    EXPECT_EQ(before[1].operation, u"filler 999");
    // Emptied, the file still never gives a number again.
    test::runScript(test::openWritable(history.file()), "DELETE FROM operations;");
    history.begin(QStringLiteral("p"), QStringLiteral("later"), database, std::nullopt);
    // A plain SQLite rowid would start again at 1 in an empty table. The number has to go on
    // rising, because callers use it as the position from which to page.
    EXPECT_GT(history.page(std::nullopt, std::nullopt, 1).at(0).sequence, before[0].sequence);
}

TEST_F(PluginHistoryDatabaseTest, PagesGoBackwardsPerSourceOrOverAllFiles) {
    // This file is never created. Entries are listed by their recorded path, so that makes no
    // difference here.
    const QString other = folder.filePath(QStringLiteral("b.sqlite"));
    // The entries alternate as a0, b0, a1, b1, a2, b2, so a page for one source has to pass over
    // rows of the other.
    for (int i = 0; i < 3; ++i) {
        history.begin(QStringLiteral("p"), QStringLiteral("a%1").arg(i), database, std::nullopt);
        history.begin(QStringLiteral("p"), QStringLiteral("b%1").arg(i), other, std::nullopt);
    }
    // The first number is the page size and the second the sequence to start below. Sizes run from
    // 1 to 50, and a starting point must be at least 1.
    for (const auto& c : std::vector<std::pair<int, std::optional<std::int64_t>>>{
             {0, std::nullopt}, {51, std::nullopt}, {1, 0}, {1, -1}})
        EXPECT_EQ(detailOf([&] { history.page(std::nullopt, c.second, c.first); }), u"Invalid history page.");
    // The starting point is exclusive, and no entry has a number below 1.
    EXPECT_TRUE(history.page(std::nullopt, 1, 50).isEmpty());
    EXPECT_EQ(history.page(std::nullopt, std::nullopt, 50).size(), 6);

    // Through a link to the same file, as `begin` stores it.
    const QString link = folder.filePath(QStringLiteral("link.sqlite"));
    ASSERT_TRUE(QFile::link(database, link));
    const QList<PluginHistoryEntry> first = history.page(link, std::nullopt, 2);
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0].operation, u"a2");
    EXPECT_EQ(first[1].operation, u"a1");
    // Continuing from the last entry of the previous page gives neither a gap nor a repeat: below
    // a1 comes a0.
    const QList<PluginHistoryEntry> next = history.page(database, first[1].sequence, 50);
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].operation, u"a0");
}

TEST_F(PluginHistoryDatabaseTest, ABeginThroughALinkRecordsTheLinkedFileAndItsIdentity) {
    const QString link = folder.filePath(QStringLiteral("link.sqlite"));
    ASSERT_TRUE(QFile::link(database, link));
    const PluginHistoryEntry begun = history.begin(QStringLiteral("p"), QStringLiteral("Write"), link, std::nullopt);
    // The path is resolved before it is stored, so the entry belongs to the file and can be found
    // through either name.
    EXPECT_EQ(begun.sourcePath, resolvedPath(database));
    // Known from the start, so a write that never finishes still names the file it wrote.
    EXPECT_EQ(begun.sourceIdentity, history.identity(database));
    history.finish(begun, false, std::nullopt);
    // A finish that did not commit keeps the identity recorded at the start.
    EXPECT_EQ(history.entry(begun.id)->sourceIdentity, history.identity(database));
}

TEST_F(PluginHistoryDatabaseTest, ACommittedFinishIdentifiesAFileCreatedByTheWrite) {
    const QString created = folder.filePath(QStringLiteral("new.sqlite"));
    const PluginHistoryEntry begun = history.begin(QStringLiteral("p"), QStringLiteral("Create"), created, std::nullopt);
    // There was no file to identify when the write began.
    EXPECT_FALSE(begun.sourceIdentity);
    test::makeDatabase(created, "CREATE TABLE t(x);");
    // The file exists by now, so a committed finish can fill in the identity missing until then.
    history.finish(begun, true, std::nullopt);
    EXPECT_EQ(history.entry(begun.id)->sourceIdentity, history.identity(created));
    // A committed write may leave its count unknown, and it stays absent instead of turning into
    // 0.
    EXPECT_FALSE(history.entry(begun.id)->changedRows);
}

TEST_F(PluginHistoryDatabaseTest, IdentityIsOnlyForRegularFiles) {
    const std::optional<FileIdentity> identity = fileIdentity(database, false);
    ASSERT_TRUE(identity);
    EXPECT_EQ(history.identity(database), fileIdentityText(database, *identity));
    const QString link = folder.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(database, link));
    // Unlike `begin`, which resolves a link first, `identity` judges the path it is given: a link
    // is refused even though it leads to a regular file.
    for (const QString& path : {link, folder.path()})
        EXPECT_EQ(detailOf([&] { history.identity(path); }), u"Cannot identify history source.");
    // A missing path is a file error, a different type from the refusal of a wrong kind of file.
    expectThrow<FileError>([&] { history.identity(folder.filePath(QStringLiteral("missing"))); });
}

TEST_F(PluginHistoryDatabaseTest, UnsafeStorageIsRefusedBeforeSQLiteOpensIt) {
    // A linked folder.
    const QString real = folder.filePath(QStringLiteral("real"));
    ASSERT_TRUE(QDir().mkpath(real));
    const QString linked = folder.filePath(QStringLiteral("linked"));
    // Made before the link exists, so a check in the constructor alone could not catch it.
    PluginHistoryDatabase linkedStore(linked);
    ASSERT_TRUE(QFile::link(real, linked));
    // Whether the link was there before the store was made or appeared after.
    PluginHistoryDatabase madeOverLink(linked);
    for (PluginHistoryDatabase* store : {&linkedStore, &madeOverLink})
        EXPECT_EQ(detailOf([&] { store->begin(QStringLiteral("p"), QStringLiteral("o"), database, std::nullopt); }),
                  u"Unsafe plugin history storage path.");
    // Nothing was written through the link into the real folder.
    EXPECT_TRUE(QDir(real).isEmpty());

    // Makes the history file that the cases below tamper with, and leaves the one entry counted at
    // the end.
    history.begin(QStringLiteral("p"), QStringLiteral("o"), database, std::nullopt);
    const QString target = folder.filePath(QStringLiteral("elsewhere"));
    const QString file = history.file();
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Each case changes one thing about the main file or about a file that SQLite keeps beside it,
    // since SQLite would open those by name as well.
    const std::vector<Case> cases{
        {"linked log", [&] { ASSERT_TRUE(QFile::link(target, file + QStringLiteral("-wal"))); }},
        {"FIFO journal", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(file + QStringLiteral("-journal")).constData(), 0600), 0); }},
        {"second link", [&] { ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(target).constData()), 0); }},
        {"hard-linked log", [&] {
             // The log's name becomes a second name of an ordinary file elsewhere, so writing to
             // the log would change that file.
             QFile log(target);
             ASSERT_TRUE(log.open(QIODevice::WriteOnly));
             log.close();
             ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(file + QStringLiteral("-wal")).constData()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Even a plain read is refused, as opening the file would already touch its companions.
        EXPECT_EQ(detailOf([&] { history.page(std::nullopt, std::nullopt, 1); }),
                  u"Plugin history storage is not a private regular file.");
        // Undoes whichever case ran. Removing `target` also brings the main file back to a single
        // name, without which the next case would fail for the wrong reason.
        for (const char* suffix : {"-wal", "-journal"})
            ::unlink(QFile::encodeName(file + QLatin1String(suffix)).constData());
        ::unlink(QFile::encodeName(target).constData());
    }
    // Once the tampering is undone, the store works again and still has its entry.
    EXPECT_EQ(history.page(std::nullopt, std::nullopt, 50).size(), 1);
}

TEST_F(PluginHistoryDatabaseTest, AHistoryLockedByAnotherWriterStopsThePluginWriteBeforeItStarts) {
    const auto store = std::make_shared<PluginHistoryDatabase>(root);
    // Creates the file, so the other connection has something to lock.
    store->begin(QStringLiteral("p"), QStringLiteral("first"), database, std::nullopt);
    auto other = test::openWritable(history.file());
    // Takes SQLite's write lock at once, without waiting for a first change.
    other->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));

    const PluginWriteReceipt receipt(PluginHistoryContext{store, QStringLiteral("p"), QStringLiteral("Write")});
    bool wrote = false;
    try {
        // The entry has to be recorded before the body runs. While the lock is held that fails, so
        // the plugin's write is never started without a record of it.
        performWithPluginHistory(*receipt.history(), database, std::nullopt, receipt, [&] { wrote = true; });
        ADD_FAILURE() << "recorded while another connection held the lock";
    } catch (...) {
        // Compares the beginning, as further detail may follow the sentence.
        EXPECT_TRUE(failureSentence(std::current_exception())
                        .startsWith(u"Another connection is holding a database lock. Wait for its transaction to "
                                    u"finish, then try again."))
            << failureSentence(std::current_exception()).toStdString();
    }
    EXPECT_FALSE(wrote);
    other->execute(QByteArrayLiteral("ROLLBACK"));
    other.reset();
    // The failed attempt left no entry behind.
    EXPECT_EQ(rowCount(), 1);
}

TEST_F(PluginHistoryDatabaseTest, ACancelledBeginWritesNothingWhileAFinishStillRecordsItsOutcome) {
    // Begun before the token is cancelled, so there is an open entry to finish inside the scope.
    const PluginHistoryEntry first = history.begin(QStringLiteral("p"), QStringLiteral("first"), database, std::nullopt);
    CancellationToken token;
    token.cancel();
    {
        const CancellationToken::Scope scope(token);
        expectThrow<Cancelled>([&] { history.begin(QStringLiteral("p"), QStringLiteral("o"), database, std::nullopt); });
        // A write that committed before its task was cancelled keeps its outcome.
        history.finish(first, true, 2);
    }
    // The cancelled begin added no row.
    EXPECT_EQ(rowCount(), 1);
    EXPECT_EQ(history.entry(first.id)->outcome, u"committed");
}

TEST_F(PluginHistoryDatabaseTest, DamagedFilesAndRecordsAreRefusedWithoutHarm) {
    const PluginHistoryEntry good = history.begin(QStringLiteral("p"), QStringLiteral("o"), database, std::nullopt);
    struct Case {
        const char* what;
        // Pasted into the UPDATE as an expression, so it may refer to the current value of the
        // column, as the last case does.
        const char* stored; // SQL value of the entry column
        std::optional<QString> pageSentence; // none: a decoding error
    };
    // An entry that is too long or stored as a blob is refused with a sentence before it is
    // decoded. The other two are text of an acceptable length and fail in the JSON reader.
    for (const Case& c : {Case{"oversized", "printf('%.*c', 16385, 'x')", QStringLiteral("Invalid plugin history record.")},
                          Case{"blob", "x'7b7d'", QStringLiteral("Invalid plugin history record.")},
                          Case{"not JSON", "'{\"id\":'", std::nullopt},
                          Case{"no sequence", "json_remove(entry, '$.sequence')", std::nullopt}}) {
        SCOPED_TRACE(c.what);
        auto raw = test::openWritable(history.file());
        raw->execute(QByteArray("UPDATE operations SET entry = ") + c.stored);
        if (c.pageSentence)
            EXPECT_EQ(detailOf([&] { history.page(std::nullopt, std::nullopt, 50); }), *c.pageSentence);
        else
            expectThrow<JsonError>([&] { history.page(std::nullopt, std::nullopt, 50); });
        // For these two cases, reading by id gives nothing where a page throws.
        if (c.pageSentence)
            EXPECT_FALSE(history.entry(good.id));
        // Puts the good entry back, so each case damages a sound record and the last check finds
        // it again.
        raw->execute(QByteArrayLiteral("UPDATE operations SET entry = ?"), {SQLiteValue::text(good.toJson())});
    }
    EXPECT_EQ(history.page(std::nullopt, std::nullopt, 50).size(), 1);

    // A file that is not a database at all is reported and left as it is.
    QFile file(history.file());
    // Overwrites the whole history file with bytes that are no SQLite database.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QByteArray garbage(8192, 'g');
    file.write(garbage);
    file.close();
    const DatabaseError error =
        expectThrow<DatabaseError>([&] { history.begin(QStringLiteral("p"), QStringLiteral("o"), database, std::nullopt); });
    EXPECT_EQ(error.code(), 26); // SQLITE_NOTADB
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The failed begin must not replace or repair the file.
    EXPECT_EQ(file.readAll(), garbage);
}

TEST_F(PluginHistoryDatabaseTest, AWriteFailingPartWayLeavesTheOldEntries) {
    // The letters run from a to x, so no old entry can be confused with the new ones made of z.
    for (int i = 0; i < 30; ++i)
        history.begin(QStringLiteral("p"), QString(600, QChar(u'a' + i % 24)), database, std::nullopt);
    const QList<PluginHistoryEntry> before = history.page(std::nullopt, std::nullopt, 50);
    // Runs through both settings of the full-disk helper against the same 30 entries.
    for (bool everyWrite : {false, true}) {
        {
            // The shortage ends with this block, so the checks below run on a working disk. Twenty
            // operations of 600 letters come to 12000 bytes before anything else in the entries.
            const test::FullDiskVfs::Scope full(history.file(), everyWrite);
            // Enough new entries to need new pages, so the file must grow.
            EXPECT_ANY_THROW(for (int i = 0; i < 20; ++i) history.begin(QStringLiteral("p"), QString(600, u'z'), database,
                                                                        std::nullopt));
        }
        {
            SQLiteStatement integrity = test::openWritable(history.file())->prepare(QByteArrayLiteral("PRAGMA integrity_check"));
            ASSERT_TRUE(integrity.step());
            EXPECT_EQ(integrity.value(0).textValue(), u"ok");
        }
        // At least one of the 20 new entries failed, so at most 19 and the 30 old ones are left,
        // and they fit into one page of 50.
        QList<PluginHistoryEntry> after = history.page(std::nullopt, std::nullopt, 50);
        // Each begin before the failing one committed whole; the rest left nothing.
        while (!after.isEmpty() && after.front().operation == QString(600, u'z'))
            after.removeFirst();
        EXPECT_EQ(ids(after), ids(before));
        // Removes the new entries that did get in, so the second round starts from the same 30.
        test::runScript(test::openWritable(history.file()), "DELETE FROM operations WHERE entry LIKE '%zzzz%';");
    }
}

TEST_F(PluginHistoryDatabaseTest, ConcurrentWritersEachKeepTheirEntries) {
    // Creates the file first, so the threads compete over adding entries and not over making it.
    // This entry stays unfinished and is not counted below.
    history.begin(QStringLiteral("p"), QStringLiteral("create"), database, std::nullopt);
    constexpr int perWriter = 15;
    std::vector<std::thread> writers;
    std::mutex failuresLock;
    QStringList failures;
    for (int writer = 0; writer < 3; ++writer)
        writers.emplace_back([&, writer] {
            // Each thread has its own store on the same folder, as separate processes would.
            PluginHistoryDatabase own(root);
            for (int i = 0; i < perWriter; ++i) {
                // An exception that leaves a thread's function ends the whole program, so it is
                // caught and kept as text.
                try {
                    const PluginHistoryEntry entry =
                        own.begin(QStringLiteral("w%1").arg(writer), QString::number(i), database, std::nullopt);
                    // The count equals the number used as the operation, which later shows whether
                    // an outcome ended up on the wrong entry.
                    own.finish(entry, true, i);
                } catch (...) {
                    const std::lock_guard guard(failuresLock);
                    failures.append(failureSentence(std::current_exception()));
                }
            }
        });
    // After the joins no thread writes to `failures` any more, so it can be read without the lock.
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    int committed = 0;
    std::optional<std::int64_t> before;
    // Walks backwards page by page, each time starting below the last entry seen, until a page is
    // empty. Together the threads leave 3 × 15 = 45 entries, and the walk does not depend on their
    // fitting into one page.
    for (QList<PluginHistoryEntry> page; !(page = history.page(std::nullopt, before, 50)).isEmpty();
         before = page.back().sequence)
        for (const PluginHistoryEntry& entry : page)
            committed += entry.outcome == u"committed" && entry.changedRows == entry.operation.toLongLong();
    EXPECT_EQ(committed, 3 * perWriter);
}

// Killed as it enters each flush and write of a begin and a finish, a writer leaves a history
// whose every entry is whole: none, the begun one or the finished one.
TEST_F(PluginHistoryDatabaseTest, AWriterKilledAtAnyWriteLeavesWholeEntries) {
    if (!test::straceTraces())
        GTEST_SKIP() << "strace cannot trace processes here";
    // The history is carried on from one killed run to the next, so this holds the number of
    // entries before the run being checked.
    qsizetype seen = 0;
    test::killAtEachCall(
        {QStringLiteral("fsync"), QStringLiteral("fdatasync"), QStringLiteral("pwrite64")},
        QStringLiteral(ORVIK_BULK_HELPER_COMMAND), [&] { return QStringList{QStringLiteral("history"), root, database}; },
        [&](const test::KilledRun& run) {
            // The run may have been killed before the file was made.
            if (QFileInfo::exists(history.file())) {
                SQLiteStatement integrity = test::openWritable(history.file())->prepare(QByteArrayLiteral("PRAGMA integrity_check"));
                ASSERT_TRUE(integrity.step());
                EXPECT_EQ(integrity.value(0).textValue(), u"ok");
            }
            const QList<PluginHistoryEntry> entries = history.page(std::nullopt, std::nullopt, 50);
            // One run begins a single entry, so it can add at most one.
            ASSERT_LE(entries.size(), seen + 1);
            if (entries.size() == seen + 1) {
                const PluginHistoryEntry& last = entries.front();
                // The newest entry is either begun or fully finished with the expected count of 7;
                // a mixture would mean a finish stored in part.
                EXPECT_TRUE(last.outcome == u"unknown" || (last.outcome == u"committed" && last.changedRows == 7))
                    << last.outcome.toStdString();
                // The finishing time and the committed outcome have to appear together.
                EXPECT_EQ(last.outcome == u"committed", last.finished.has_value());
                if (run.completed)
                    EXPECT_EQ(last.outcome, u"committed");
            } else {
                // No new entry is acceptable only when the run was cut short.
                EXPECT_FALSE(run.completed);
            }
            seen = entries.size();
        });
}

} // namespace
} // namespace orvik
