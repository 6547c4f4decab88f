#include "PreviewProvider.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "Support/KilledWriter.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/stat.h>

using namespace orvik;
using namespace orvik::quicklook;

namespace {

struct CommandResult {
    int exitCode = -1;
    QString out;
    QString err;
};

CommandResult runCommand(const QString& file, const QString& workingDirectory = {},
                         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ORVIK_QUICKLOOK_COMMAND), {file});
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "orvik-quicklook did not finish for " << file.toStdString();
        return {};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// Names, sizes and modification times of every file in a folder.
QStringList folderState(const QString& folder) {
    QStringList state;
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
        state << QStringLiteral("%1 %2 %3").arg(info.fileName()).arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
    return state;
}

} // namespace

TEST(QuickLookProvider, RepliesWithTheSummaryAsPlainText) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create(QStringLiteral("inventory.sqlite"), "CREATE TABLE a(x); CREATE TABLE b(y);");
    PreviewProvider provider;
    auto first = provider.providePreview({path});
    auto second = provider.providePreview({path});
    const PreviewReply reply = finishedResult(first);
    EXPECT_EQ(reply.title, QStringLiteral("inventory.sqlite"));
    EXPECT_EQ(reply.contentType, QStringLiteral("text/plain"));
    EXPECT_EQ(reply.contentSize, QSize(650, 460));
    EXPECT_EQ(reply.stringEncoding, QStringLiteral("UTF-8"));
    EXPECT_EQ(QString::fromUtf8(reply.data()), DatabaseReader::summary(path));
    EXPECT_EQ(finishedResult(second).title, reply.title);

    auto failing = provider.providePreview({dbs.path(QStringLiteral("missing.sqlite"))});
    EXPECT_THROW(failing.waitForFinished(), DatabaseError);
}

TEST(QuickLookCommand, PrintsTheSampleSummary) {
    const CommandResult result = runCommand(QStringLiteral(ORVIK_SAMPLE_DATABASE));
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.startsWith(QStringLiteral("inventory.sqlite\nSQLite Database\n\n7 tables \u00B7 1 views \u00B7 ")))
        << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("\n\nTABLES\ncatalog_pages\ncustomers\norder_items\norders\nproducts\nstock_log\nsuppliers\n\nModified ")))
        << result.out.toStdString();
    EXPECT_TRUE(result.err.isEmpty());
}

TEST(QuickLookCommand, ExplainsFilesItCannotSummarize) {
    test::TemporaryDatabases dbs;
    QFile text(dbs.path(QStringLiteral("notes.sqlite")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write(QByteArray(2048, 'n'));
    text.close();
    const QString fifo = dbs.path(QStringLiteral("pipe.sqlite"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    // A journal that is a link to a file of its own.
    const QString linkedJournal = dbs.create(QStringLiteral("journal.sqlite"), "CREATE TABLE t(x);");
    ASSERT_TRUE(QFile::link(text.fileName(), linkedJournal + QStringLiteral("-journal")));

    const QString notADatabase = QStringLiteral(
        "SQLite cannot recognize this file. It may not be a SQLite database, may be encrypted, or may have a damaged header. "
        "Encrypted databases are not supported.\n");
    struct Case {
        QString file;
        QString error; // empty: only "not empty" is checked
    };
    const Case cases[] = {
        {text.fileName(), notADatabase},
        {fifo, QStringLiteral("This is not a regular file.\n")},
        {linkedJournal, QStringLiteral("This is not a regular file.\n")},
        {dbs.path(QStringLiteral("missing.sqlite")), QString()},
    };
    const QStringList before = folderState(dbs.folder());
    for (const Case& c : cases) {
        const CommandResult result = runCommand(c.file);
        EXPECT_EQ(result.exitCode, 1) << c.file.toStdString();
        EXPECT_TRUE(result.out.isEmpty()) << c.file.toStdString();
        if (c.error.isEmpty())
            EXPECT_FALSE(result.err.trimmed().isEmpty()) << c.file.toStdString();
        else
            EXPECT_EQ(result.err, c.error) << c.file.toStdString();
    }
    EXPECT_EQ(folderState(dbs.folder()), before);
}

TEST(QuickLookCommand, WritesNothingNextToAWalDatabase) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create(QStringLiteral("wal.sqlite"),
                                    "PRAGMA journal_mode = WAL; CREATE TABLE t(x); CREATE INDEX tx ON t(x); "
                                    "CREATE VIEW v AS SELECT * FROM t;");
    // Make the modification time distinct from "now" so a touch would show.
    const QByteArray native = QFile::encodeName(path);
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
    const QStringList before = folderState(dbs.folder());
    ASSERT_EQ(before.size(), 1); // no companions after a clean close

    const CommandResult result = runCommand(path);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.startsWith(QStringLiteral("wal.sqlite\nSQLite Database\n\n1 tables \u00B7 1 views \u00B7 1 indexes\n")))
        << result.out.toStdString();
    EXPECT_EQ(folderState(dbs.folder()), before);
}

namespace {

// Sets every file of the folder to one past modification time, so a touch shows.
void ageFiles(const QString& folder) {
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(info.filePath()).constData(), times, 0), 0);
}

const QString notReadLine = QStringLiteral("Changes in the file's write-ahead log were not read.");

QString countsLine(const QString& name, int tables, int indexes) {
    return name + QStringLiteral("\nSQLite Database\n\n%1 tables \u00B7 0 views \u00B7 %2 indexes\n")
                      .arg(tables)
                      .arg(indexes);
}

} // namespace

// SQLite creates "-wal" and "-shm" beside a file whose header asks for the log, and the missing
// one beside a single leftover companion; the summary creates nothing, whatever it finds.
TEST(QuickLookCommand, CreatesNothingWhateverTheHeaderAndCompanions) {
    constexpr const char* rollback = "CREATE TABLE t(x); CREATE INDEX tx ON t(x); INSERT INTO t VALUES (1);";
    constexpr const char* wal = "PRAGMA journal_mode = WAL; CREATE TABLE t(x); CREATE INDEX tx ON t(x);";
    struct Case {
        const char* name;
        const char* script; // nullptr: an empty file
        int headerByte;     // set to 2 when not 0
        QStringList companions;
    };
    const Case cases[] = {
        {"read version two", rollback, 19, {}},
        {"write version two", rollback, 18, {}},
        {"log without index", wal, 0, {QStringLiteral("-wal")}},
        {"index without log", wal, 0, {QStringLiteral("-shm")}},
        {"log and index, both empty", wal, 0, {QStringLiteral("-wal"), QStringLiteral("-shm")}},
        {"rollback header beside a log", rollback, 0, {QStringLiteral("-wal")}},
        {"empty file", nullptr, 0, {}},
        {"empty file beside a log", nullptr, 0, {QStringLiteral("-wal")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDatabases dbs;
        const QString name = QStringLiteral("db.sqlite");
        const QString path = dbs.path(name);
        if (c.script) {
            dbs.create(name, c.script);
        } else {
            QFile empty(path);
            ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        }
        if (c.headerByte) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.seek(c.headerByte));
            ASSERT_EQ(file.write("\x02", 1), 1);
        }
        for (const QString& suffix : c.companions) {
            QFile companion(path + suffix);
            ASSERT_TRUE(companion.open(QIODevice::WriteOnly));
        }
        ageFiles(dbs.folder());
        const QStringList before = folderState(dbs.folder());
        ASSERT_EQ(before.size(), 1 + c.companions.size());

        const CommandResult result = runCommand(path);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_TRUE(result.out.startsWith(countsLine(name, c.script ? 1 : 0, c.script ? 1 : 0)))
            << result.out.toStdString();
        EXPECT_FALSE(result.out.contains(notReadLine)) << result.out.toStdString();
        EXPECT_EQ(folderState(dbs.folder()), before);
    }
}

// A log and its index left behind by a writer that is gone: the summary counts what the log
// holds, and SQLite's recovery of the index does not write it.
TEST(QuickLookCommand, ReadsALeftoverLogWithoutWritingItsIndex) {
    test::TemporaryDatabases dbs;
    const QString live = dbs.path(QStringLiteral("live.sqlite"));
    const QString copy = dbs.path(QStringLiteral("copy.sqlite"));
    {
        auto writer = test::openWritable(live);
        test::runScript(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                                "CREATE TABLE t(x); CREATE TABLE u(y); CREATE INDEX ux ON u(y);");
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            ASSERT_TRUE(QFile::copy(live + suffix, copy + suffix));
    }
    ASSERT_TRUE(QFile::remove(live));
    ageFiles(dbs.folder());
    const QStringList before = folderState(dbs.folder());
    ASSERT_EQ(before.size(), 3);

    const CommandResult result = runCommand(copy);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.startsWith(countsLine(QStringLiteral("copy.sqlite"), 2, 1))) << result.out.toStdString();
    EXPECT_FALSE(result.out.contains(notReadLine)) << result.out.toStdString();
    EXPECT_EQ(folderState(dbs.folder()), before);
}

namespace {

// The file's bytes, or nothing when it cannot be read.
QByteArray fileBytes(const QString& file) {
    QFile read(file);
    return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
}

void writeFile(const QString& file, const QByteArray& bytes) {
    QFile write(file);
    ASSERT_TRUE(write.open(QIODevice::WriteOnly));
    ASSERT_EQ(write.write(bytes), bytes.size());
}

// What is done to a log after it is copied as it stood.
enum class LogDamage { none, headerOnly, lastFrameTorn, lastFrameChanged };

// Copies the database at `live`, and its log damaged as asked, as `copy` and its log, while the
// writer still has them open; no index goes with them.
void copyWithLog(const QString& live, const QString& copy, LogDamage damage) {
    ASSERT_TRUE(QFile::copy(live, copy));
    QByteArray log = fileBytes(live + QStringLiteral("-wal"));
    ASSERT_GT(log.size(), 32 + 24 + 512);
    switch (damage) {
    case LogDamage::none:
        break;
    case LogDamage::headerOnly:
        log.truncate(32);
        break;
    case LogDamage::lastFrameTorn:
        log.chop(100);
        break;
    case LogDamage::lastFrameChanged:
        log = test::withBitFlipped(log, log.size() - 100);
        break;
    }
    writeFile(copy + QStringLiteral("-wal"), log);
}

} // namespace

// A log left without its index is not read: the summary reads the file immutable, which writes
// nothing (no index is made) and leaves out what the log holds, and says so under the summary
// when a frame the log commits holds a page other than the file's. Frames SQLite's recovery of
// the log would not take (uncommitted, torn, with a wrong checksum, of an earlier log) and
// committed pages the file already holds are nothing left out, and nothing is said.
TEST(QuickLookCommand, SaysThatALogWithoutItsIndexWasNotRead) {
    struct Case {
        const char* name;
        const char* script; // run in log mode, the log never checkpointed by itself
        // When set: run after a reader has taken its snapshot, which the reader then holds, so
        // that a checkpoint cannot start the log again.
        const char* scriptBehindReader;
        LogDamage damage;
        int tables; // in the copied file itself
        int indexes;
        bool notRead;
    };
    constexpr const char* twoTables = "CREATE TABLE t(x); CREATE TABLE u(y); CREATE INDEX ux ON u(y);";
    constexpr const char* changeAfterCheckpoint = "PRAGMA wal_checkpoint(PASSIVE); CREATE TABLE v(z);";
    const Case cases[] = {
        {"tables committed only in the log", twoTables, nullptr, LogDamage::none, 0, 0, true},
        {"a log of its header alone", twoTables, nullptr, LogDamage::headerOnly, 0, 0, false},
        // A transaction larger than the page cache writes frames before its commit.
        {"a log of uncommitted frames only",
         "PRAGMA cache_size = 5; BEGIN; CREATE TABLE t(x);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
         " INSERT INTO t SELECT randomblob(1000) FROM n;",
         nullptr, LogDamage::none, 0, 0, false},
        {"committed frames already checkpointed",
         "CREATE TABLE t(x); CREATE TABLE u(y); CREATE INDEX ux ON u(y); PRAGMA wal_checkpoint(PASSIVE);", nullptr,
         LogDamage::none, 2, 1, false},
        {"a commit after checkpointed frames", twoTables, changeAfterCheckpoint, LogDamage::none, 2, 1, true},
        {"that commit's last frame torn", twoTables, changeAfterCheckpoint, LogDamage::lastFrameTorn, 2, 1, false},
        {"that commit's last frame changed", twoTables, changeAfterCheckpoint, LogDamage::lastFrameChanged, 2, 1,
         false},
        // The log starts again after its checkpoint, with new salts, over the first frames of a
        // larger commit; the frames left after them hold pages the file has since changed.
        {"committed frames of an earlier log after a restart",
         "CREATE TABLE t(x);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
         " INSERT INTO t SELECT randomblob(1000) FROM n; PRAGMA wal_checkpoint(PASSIVE);"
         "UPDATE t SET x = 'changed' WHERE rowid = 40; PRAGMA wal_checkpoint(PASSIVE);",
         nullptr, LogDamage::none, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDatabases dbs;
        const QString live = dbs.path(QStringLiteral("live.sqlite"));
        const QString copy = dbs.path(QStringLiteral("copy.sqlite"));
        const QString log = copy + QStringLiteral("-wal");
        {
            auto writer = test::openWritable(live);
            test::runScript(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
            test::runScript(writer, c.script);
            std::shared_ptr<SQLiteConnection> reader;
            if (c.scriptBehindReader) {
                reader = test::openWritable(live);
                test::runScript(reader, "BEGIN; SELECT count(*) FROM sqlite_schema;");
                test::runScript(writer, c.scriptBehindReader);
            }
            copyWithLog(live, copy, c.damage);
        }
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(live + suffix);
        ageFiles(dbs.folder());
        const auto digest = [](const QString& file) {
            return QCryptographicHash::hash(fileBytes(file), QCryptographicHash::Sha256);
        };
        const QByteArray fileDigest = digest(copy);
        const QByteArray logDigest = digest(log);
        const QStringList before = folderState(dbs.folder());
        ASSERT_EQ(before.size(), 2);

        const CommandResult result = runCommand(copy);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_TRUE(result.out.startsWith(countsLine(QStringLiteral("copy.sqlite"), c.tables, c.indexes)))
            << result.out.toStdString();
        EXPECT_EQ(result.out.endsWith(u'\n' + notReadLine + u'\n'), c.notRead) << result.out.toStdString();
        EXPECT_EQ(result.out.count(notReadLine), c.notRead ? 1 : 0) << result.out.toStdString();
        EXPECT_EQ(digest(copy), fileDigest);
        EXPECT_EQ(digest(log), logDigest);
        EXPECT_FALSE(QFileInfo::exists(copy + QStringLiteral("-shm")));
        EXPECT_EQ(folderState(dbs.folder()), before);
    }
}

// SQLite reads a name starting with "file:" as a URI; the summary reads the file of that name.
TEST(QuickLookCommand, NamesStartingWithFileAreFiles) {
    test::TemporaryDatabases dbs;
    dbs.create(QStringLiteral("a.sqlite"), "CREATE TABLE one(x); CREATE TABLE two(x); "
                                           "INSERT INTO one VALUES (zeroblob(50000));");
    const QString named = dbs.create(QStringLiteral("file:a.sqlite"), "CREATE TABLE t(x); CREATE INDEX tx ON t(x);");
    ASSERT_EQ(::mkfifo(QFile::encodeName(dbs.path(QStringLiteral("pipe.sqlite"))).constData(), 0600), 0);
    const QStringList before = folderState(dbs.folder());

    const CommandResult file = runCommand(QStringLiteral("file:a.sqlite"), dbs.folder());
    EXPECT_EQ(file.exitCode, 0) << file.err.toStdString();
    EXPECT_TRUE(file.out.startsWith(countsLine(QStringLiteral("file:a.sqlite"), 1, 1) +
                                    formatByteCount(QFileInfo(named).size()) + u'\n'))
        << file.out.toStdString();

    // No such file: not the pipe beside it, which would block the reader forever.
    for (const QString& missing : {QStringLiteral("file:pipe.sqlite"), QStringLiteral("file:a.sqlite?mode=ro")}) {
        SCOPED_TRACE(missing.toStdString());
        const CommandResult result = runCommand(missing, dbs.folder());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
    }
    EXPECT_EQ(folderState(dbs.folder()), before);
}

// The C and POSIX locales name no date format of their own: the summary writes the date in
// numbers and the time to the minute.
TEST(QuickLookCommand, WritesANumericDateInTheCLocale) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create(QStringLiteral("dated.sqlite"), "CREATE TABLE t(x);");
    const QDateTime modified(QDate(2021, 3, 4), QTime(5, 6, 7));
    const struct timespec times[2] = {{modified.toSecsSinceEpoch(), 0}, {modified.toSecsSinceEpoch(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    for (const char* locale : {"C", "POSIX"}) {
        SCOPED_TRACE(locale);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(locale));
        const CommandResult result = runCommand(path, {}, environment);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_TRUE(result.out.endsWith(QStringLiteral("\n\nModified 2021-03-04 05:06\n"))) << result.out.toStdString();
    }
}

// A file that another program was killed in the middle of changing: rolling the change back is a
// write, which the summary never makes. It fails with SQLite's refusal and leaves every file as
// it was.
TEST(QuickLookCommand, LeavesAnUnfinishedChangeAsItIs) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create(QStringLiteral("left.sqlite"), test::killedWriterScript);
    ASSERT_TRUE(test::leaveUnfinishedChange(path));
    ageFiles(dbs.folder());
    const QStringList before = folderState(dbs.folder());
    ASSERT_EQ(before.size(), 2);

    const CommandResult result = runCommand(path);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
    EXPECT_EQ(result.err, QStringLiteral("This database is currently read-only. Unlock Orvik to make changes. attempt "
                                         "to write a readonly database\n"));
    EXPECT_EQ(folderState(dbs.folder()), before);
}
