#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Transfer/ReviewedTestSupport.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <functional>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {
namespace {

using test::refusal;

class ReviewedCommit : public test::ReviewedFixture {
public:
    // The snapshots a fresh service over the same store lists for the database.
    QList<Snapshot> listed() { return finishedResult(SnapshotService(snapshots->root()).history(database)); }

    std::optional<FileLock> held; // another capture's catalog lock

    // Rewrites the staged change `id` of the one staging database.
    void tamper(int id, const std::function<void(StagedChange&)>& edit) {
        const QStringList folders = stagingFolders();
        ASSERT_EQ(folders.size(), 1);
        const auto store = test::openWritable(folder.folder() + QStringLiteral("/orvik/") + folders.first() +
                                              QStringLiteral("/plan.sqlite"));
        SQLiteStatement read = store->prepare(QByteArrayLiteral("SELECT payload FROM changes WHERE id=?"),
                                              {SQLiteValue::integer(id)});
        ASSERT_TRUE(read.step());
        StagedChange change = StagedChange::fromPayload(read.value(0, true).bytes());
        edit(change);
        store->execute(QByteArrayLiteral("UPDATE changes SET payload=? WHERE id=?"),
                       {SQLiteValue::blob(change.toPayload()), SQLiteValue::integer(id)});
    }
};

TEST_F(ReviewedCommit, CommitsTheReviewBehindASnapshot) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note); INSERT INTO t(note) VALUES ('  a '), ('b'), (NULL), (5);");
    const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"));
    EXPECT_EQ(review.scanned, 4);
    EXPECT_EQ(review.updated, 1);
    EXPECT_EQ(review.unchanged, 3);

    const std::optional<Snapshot> snapshot = stager.commitNow(review.id, *snapshots);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->label, QStringLiteral("Before guided changes to t"));
    const QList<Snapshot> snapshots_ = listed();
    ASSERT_EQ(snapshots_.size(), 1);
    EXPECT_EQ(snapshots_.first().id, snapshot->id);
    EXPECT_EQ(rows("SELECT quote(note) FROM t ORDER BY id"),
              (QStringList{QStringLiteral("'a'"), QStringLiteral("'b'"), QStringLiteral("NULL"), QStringLiteral("5")}));
    EXPECT_FALSE(stager.hasPlan());
    EXPECT_TRUE(stagingFolders().isEmpty());

    EXPECT_EQ(refusal([&] { stager.commitNow(review.id, *snapshots); }), "This review expired. Prepare it again.");
}

TEST_F(ReviewedCommit, AnOlderReviewExpiredAndTheNewerStays) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note); INSERT INTO t(note) VALUES (' a');");
    const ChangeReview older = cleanup(QStringLiteral("t"), QStringLiteral("note"));
    const ChangeReview newer = cleanup(QStringLiteral("t"), QStringLiteral("note"));
    EXPECT_EQ(refusal([&] { stager.commitNow(older.id, *snapshots); }), "This review expired. Prepare it again.");
    EXPECT_TRUE(stager.hasPlan());
    EXPECT_TRUE(stager.commitNow(newer.id, *snapshots));
}

TEST_F(ReviewedCommit, NoChangeTakesNoSnapshot) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note); INSERT INTO t(note) VALUES ('a');");
    const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"));
    EXPECT_FALSE(stager.commitNow(review.id, *snapshots));
    EXPECT_FALSE(stager.hasPlan());
    EXPECT_TRUE(listed().isEmpty());
}

TEST_F(ReviewedCommit, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(ReviewedCommit&)> between; // after the review, before the commit
        const char* sentence;
        bool snapshotTaken;
    };
    const Case cases[] = {
        {"a write by another connection",
         [](ReviewedCommit& f) { test::runScript(test::openWritable(f.database), "UPDATE t SET id = id;"); },
         "The database changed after review. Prepare a fresh preview.", false},
        {"a file renamed over the database",
         [](ReviewedCommit& f) {
             const QString other = f.folder.create(QStringLiteral("other.sqlite"),
                                                   "CREATE TABLE t(id INTEGER PRIMARY KEY, note, v, n TEXT COLLATE NOCASE);"
                                                   "INSERT INTO t VALUES (1, ' a', 1, 'x'), (2, ' b', 5, 'abc');");
             ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(f.database).constData()), 0);
         },
         "The database changed after review. Prepare a fresh preview.", false},
        // The snapshot is the replaced file's: the file now at the path has none.
        {"a file renamed over the database once the snapshot is taken",
         [](ReviewedCommit& f) {
             f.stager.setBeforeReplayForTesting([&f] {
                 const QString other = f.folder.create(
                     QStringLiteral("later.sqlite"), "CREATE TABLE t(id INTEGER PRIMARY KEY, note, v, n TEXT COLLATE NOCASE);"
                                                     "INSERT INTO t VALUES (1, ' a', 1, 'x'), (2, ' b', 5, 'abc');");
                 ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(f.database).constData()),
                           0);
             });
         },
         "The database changed after review. Prepare a fresh preview.", false},
        {"the window locked", [](ReviewedCommit& f) { f.policy->update(false); },
         "Plugin editing access was revoked. No changes were committed.", false},
        {"the window locked while the snapshot is copied",
         [](ReviewedCommit& f) {
             f.snapshots->setAfterCopyStepForTesting([policy = f.policy] { policy->update(false); });
         },
         "Plugin editing access was revoked. No changes were committed.", false},
        {"the snapshot store in use",
         [](ReviewedCommit& f) {
             makePrivateFolder(f.snapshots->root(), true);
             f.held = SnapshotService::lock(f.snapshots->root() + QStringLiteral("/.catalog-lock"), false);
         },
         "Snapshot storage is in use. Close open snapshot tabs or wait for the other operation to finish.", false},
        {"a guard that meets the integer 5 for a reviewed text 5",
         [](ReviewedCommit& f) { f.tamper(2, [](StagedChange& c) { (*c.before)[2] = SQLiteValue::text("5"); }); },
         "A reviewed change no longer matches exactly one row.", true},
        {"a guard that differs in letter case in a NOCASE column",
         [](ReviewedCommit& f) { f.tamper(2, [](StagedChange& c) { (*c.before)[3] = SQLiteValue::text("ABC"); }); },
         "A reviewed change no longer matches exactly one row.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(folder.path(QStringLiteral("main.sqlite")));
        removeRecursively(snapshots->root());
        policy->update(true);
        make("CREATE TABLE t(id INTEGER PRIMARY KEY, note, v, n TEXT COLLATE NOCASE);"
             "INSERT INTO t VALUES (1, ' a', 1, 'x'), (2, ' b', 5, 'abc');");
        const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"));
        ASSERT_EQ(review.updated, 2);
        const QStringList before = rows("SELECT * FROM t ORDER BY id");
        c.between(*this);
        EXPECT_EQ(refusal([&] { stager.commitNow(review.id, *snapshots); }), c.sentence);
        snapshots->setAfterCopyStepForTesting({});
        stager.setBeforeReplayForTesting({});
        held.reset();
        EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), before);
        EXPECT_EQ(integrity(), QStringLiteral("ok"));
        EXPECT_EQ(listed().size(), c.snapshotTaken ? 1 : 0);
        EXPECT_FALSE(stager.hasPlan());
    }
}

// Whatever keeps the file from being identified (a missing file, a link loop, a file where a folder
// was, a folder it may not search), the plan cannot be proven and the file counts as changed.
TEST_F(ReviewedCommit, AFileThatCannotBeIdentifiedIsAChangedFile) {
    const QString root = folder.path(QStringLiteral("paths"));
    makePrivateFolder(root + QStringLiteral("/closed"), true);
    FileDescriptor(createPrivateFile(root + QStringLiteral("/closed/main.sqlite"))).reset();
    ASSERT_EQ(::chmod(QFile::encodeName(root + QStringLiteral("/closed")).constData(), 0), 0);
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/loop"), root + QStringLiteral("/loop")));
    FileDescriptor(createPrivateFile(root + QStringLiteral("/file"))).reset();
    const struct {
        const char* path;
        bool asNobody;
    } cases[] = {{"/missing", false}, {"/loop", false}, {"/file/main.sqlite", false}, {"/closed/main.sqlite", true}};
    for (const auto& c : cases) {
        // Root searches any folder; with the file-system identity of "nobody" this thread cannot.
        const int user = c.asNobody ? ::setfsuid(65534) : -1;
        const std::string sentence = refusal([&] { reviewed::fileID(root + QString::fromUtf8(c.path)); });
        if (c.asNobody)
            ::setfsuid(static_cast<uid_t>(user));
        EXPECT_EQ(sentence, "Cannot identify this database file.") << c.path;
    }
    ::chmod(QFile::encodeName(root + QStringLiteral("/closed")).constData(), 0700);

    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note); INSERT INTO t VALUES (1, ' a');");
    const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"));
    const QString moved = folder.path(QStringLiteral("moved.sqlite"));
    ASSERT_EQ(std::rename(QFile::encodeName(database).constData(), QFile::encodeName(moved).constData()), 0);
    ASSERT_TRUE(QFile::link(database, database));
    EXPECT_EQ(refusal([&] { stager.commitNow(review.id, *snapshots); }),
              "The database changed after review. Prepare a fresh preview.");
    EXPECT_FALSE(stager.hasPlan());
    QFile::remove(database);
    ASSERT_EQ(std::rename(QFile::encodeName(moved).constData(), QFile::encodeName(database).constData()), 0);
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_EQ(rows("SELECT note FROM t"), QStringList{QStringLiteral(" a")});
}

TEST_F(ReviewedCommit, AReaderAtCommitMakesItFailUnchanged) {
    make("PRAGMA journal_mode=DELETE; CREATE TABLE t(id INTEGER PRIMARY KEY, note); INSERT INTO t VALUES (1, ' a');");
    const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"));
    {
        const auto reader = SQLiteConnection::open(database, {});
        test::runScript(reader, "BEGIN; SELECT count(*) FROM t;"); // holds SHARED until it ends
        const DatabaseError error = test::expectThrow<DatabaseError>([&] { stager.commitNow(review.id, *snapshots); });
        EXPECT_EQ(error.primaryCode(), 5);
    }
    EXPECT_EQ(rows("SELECT note FROM t"), QStringList{QStringLiteral(" a")});
    EXPECT_EQ(integrity(), QStringLiteral("ok"));
}

// The recovery snapshot holds the file as it was right before the write; a file in a rollback
// journal mode is copied as it lies on disk, over several steps when it is large.
TEST_F(ReviewedCommit, TheSnapshotIsTheFileBeforeTheWrite) {
    for (const char* mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(mode);
        QFile::remove(folder.path(QStringLiteral("main.sqlite")));
        removeRecursively(snapshots->root());
        make((QByteArray("PRAGMA page_size=1024; PRAGMA journal_mode=") + mode +
              "; CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT, data BLOB);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
              "INSERT INTO t SELECT i, ' n' || i, randomblob(3000) FROM n;")
                 .constData());
        const QStringList contents = rows("SELECT id, note, hex(data) FROM t ORDER BY id");
        QFile file(database);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        int steps = 0;
        snapshots->setAfterCopyStepForTesting([&steps] { ++steps; });
        const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"));
        const std::optional<Snapshot> snapshot = stager.commitNow(review.id, *snapshots);
        snapshots->setAfterCopyStepForTesting({});
        ASSERT_TRUE(snapshot);
        EXPECT_GT(steps, 1);
        const QString copy = snapshots->folder(*snapshot) + QStringLiteral("/database.sqlite");
        QFile copied(copy);
        ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
        if (QByteArray(mode) == "DELETE")
            EXPECT_TRUE(copied.readAll() == bytes);
        const QString source = database;
        database = copy;
        EXPECT_EQ(rows("SELECT id, note, hex(data) FROM t ORDER BY id"), contents);
        EXPECT_EQ(integrity(), QStringLiteral("ok"));
        database = source;
        EXPECT_EQ(rows("SELECT count(*) FROM t WHERE note LIKE ' %'"), QStringList{QStringLiteral("0")});
    }
}

TEST_F(ReviewedCommit, StagedValuesArriveByteIdentical) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, v, note TEXT);"
         "INSERT INTO t(v, note) VALUES (-9223372036854775808, ' a'), (9223372036854775807, ' a'),"
         "(9007199254740993, ' a'), (0.1, ' a'), (-0.0, ' a'), (4.9e-324, ' a'), (x'', ' a'),"
         "('', ' a'), (NULL, ' a'), (x'00ff', ' a'),"
         "('a' || char(0) || 'b', 'c' || char(0) || 'd ');");
    const char* check = "SELECT typeof(v), hex(v), quote(v), typeof(note), hex(note) FROM t ORDER BY id";
    const QStringList before = rows(check);
    const auto exact = [&] {
        QList<SQLiteValue> values;
        const auto connection = SQLiteConnection::open(database, {});
        SQLiteStatement statement = connection->prepare(QByteArrayLiteral("SELECT v FROM t ORDER BY id"));
        while (statement.step())
            values.append(statement.value(0, true));
        return values;
    };
    const QList<SQLiteValue> values = exact();
    const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"));
    ASSERT_EQ(review.updated, 11);
    ASSERT_TRUE(stager.commitNow(review.id, *snapshots));
    const QStringList after = rows(check);
    for (qsizetype row = 0; row < before.size(); ++row) {
        EXPECT_EQ(after.at(row).section(u'|', 0, 2), before.at(row).section(u'|', 0, 2));
        EXPECT_TRUE(ReviewedTable::equal(exact().at(row), values.at(row))) << row;
    }
    EXPECT_EQ(after.last().section(u'|', 3), QStringLiteral("text|630064"));
    EXPECT_EQ(rows("SELECT count(*) FROM t WHERE note = 'a'"), QStringList{QStringLiteral("10")});
}

TEST_F(ReviewedCommit, GuardedUpdatesSearchByTheKey) {
    const char* tables[] = {
        "CREATE TABLE t(id INTEGER PRIMARY KEY, note);",
        "CREATE TABLE t(k TEXT NOT NULL PRIMARY KEY, note);",
        "CREATE TABLE t(k TEXT NOT NULL COLLATE NOCASE PRIMARY KEY, note);",
        "CREATE TABLE t(k TEXT, j INTEGER, note, PRIMARY KEY (k, j)) WITHOUT ROWID;",
    };
    for (const char* table : tables) {
        QFile::remove(folder.path(QStringLiteral("main.sqlite")));
        make(table);
        const auto connection = SQLiteConnection::open(database, {});
        const ComparisonIdentity identity = ReviewedTable::validate(*connection, QStringLiteral("t"));
        const QByteArray sql =
            reviewed::guardedUpdate(schema(QStringLiteral("t")), identity, QStringList{QStringLiteral("note")});
        SQLiteStatement plan(connection, QByteArrayLiteral("EXPLAIN QUERY PLAN ") + sql);
        QStringList details;
        while (plan.step())
            details.append(plan.value(3).textValue());
        EXPECT_TRUE(details.join(u';').startsWith(QStringLiteral("SEARCH"))) << table << " " << details.join(u';').toStdString();
    }
}

TEST_F(ReviewedCommit, ALabelOverTheLimitIsRefused) {
    const QByteArray name(230, 'x');
    make(("CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, note); INSERT INTO " + name + " VALUES (1, ' a');")
             .constData());
    const ChangeReview review = cleanup(QString::fromUtf8(name), QStringLiteral("note"));
    EXPECT_EQ(refusal([&] { stager.commitNow(review.id, *snapshots); }),
              "Use a snapshot name of at most 240 UTF-8 bytes.");
    EXPECT_EQ(rows(("SELECT note FROM " + name).constData()), QStringList{QStringLiteral(" a")});
}

} // namespace
} // namespace orvik
