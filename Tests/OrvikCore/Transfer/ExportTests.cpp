#include "OrvikCore/Transfer/FileTransfer.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include "Support/HeldFile.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using namespace orvik;
using test::expectThrow;

namespace {

// INTEGER, TEXT, BLOB and REAL values (infinities included) and a generated column; the blob
// column's name holds a solidus.
const char* fixture = R"(
CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, "x/y" BLOB, amount REAL, twice INTEGER GENERATED ALWAYS AS (id * 2) VIRTUAL);
INSERT INTO t (id, name, "x/y", amount) VALUES (1, 'say "hi"' || char(10) || 'a/b ' || char(233), x'00FF', 0.1);
INSERT INTO t (id, name, "x/y", amount) VALUES (2, NULL, NULL, 2.0);
INSERT INTO t (id, name, "x/y", amount) VALUES (3, '', x'', 9e999);
INSERT INTO t (id, name, "x/y", amount) VALUES (4, 'x', NULL, -9e999);
CREATE VIEW v AS SELECT id, name FROM t;
CREATE TABLE empty (a INTEGER, b TEXT);
)";

const QByteArray createT =
    R"(CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, "x/y" BLOB, amount REAL, twice INTEGER GENERATED ALWAYS AS (id * 2) VIRTUAL))";
const QByteArray firstName = QByteArray("say \"hi\"\na/b ") + QString(QChar(0xE9)).toUtf8();
const QString companions = QStringLiteral("Choose an export destination other than the open database or its companion files.");

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QStringList stagingFiles(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".orvik-export-*")}, QDir::Hidden | QDir::Files | QDir::System);
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override { database = dbs.create(QStringLiteral("t.sqlite"), fixture); }

    TableSchema schema(const QString& name) {
        DatabaseReader reader;
        for (const DatabaseObject& object : finishedResult(reader.open(database)))
            if (object.name == name)
                return finishedResult(reader.schema(object));
        ADD_FAILURE() << "no object " << name.toStdString();
        return {};
    }

    std::int64_t exportTo(const QString& destination, const TableSchema& table, ExportFormat format,
                          std::optional<QSet<int>> positions = std::nullopt,
                          std::optional<QList<DatabaseRow>> selected = std::nullopt,
                          const FileTransfer::Progress& progress = {}) {
        return transfer.exportNow(database, table, {}, selected, positions, format, destination, progress);
    }

    struct Refusal {
        QString destination;
        QString detail;
    };
    // Each export is refused with its sentence, and leaves no staging file beside the destination.
    void expectRefused(const std::vector<Refusal>& refusals) {
        for (const Refusal& c : refusals) {
            const auto error = expectThrow<DatabaseError>(
                [&] { exportTo(c.destination, schema(QStringLiteral("t")), ExportFormat::csv); });
            EXPECT_EQ(error.detail(), c.detail) << c.destination.toStdString();
            EXPECT_EQ(error.code(), 1);
            EXPECT_TRUE(stagingFiles(QFileInfo(c.destination).absolutePath()).isEmpty());
        }
    }

    test::TemporaryDatabases dbs;
    QString database;
    // Exports take no snapshot; the store lies in a folder of its own.
    QTemporaryDir scratch;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(scratch.filePath(QStringLiteral("store")));
    FileTransfer transfer{snapshots};
};

TEST_F(ExportTest, WritesEveryFormatByteForByte) {
    const QByteArray textHex = firstName.toHex().toUpper();
    struct Case {
        ExportFormat format;
        QByteArray expected;
    };
    const std::vector<Case> cases{
        {ExportFormat::csv, "id,name,x/y,amount,twice\r\n"
                            "1,\"say \"\"hi\"\"\na/b \xC3\xA9\",\"00FF\",0.1,2\r\n"
                            "2,,,2.0,4\r\n"
                            "3,\"\",\"\",9e999,6\r\n"
                            "4,\"x\",,-9e999,8\r\n"},
        {ExportFormat::json, "[\n"
                             "{\"id\":1,\"name\":\"say \\\"hi\\\"\\u000aa/b \xC3\xA9\",\"x\\/y\":\"00FF\",\"amount\":0.1,\"twice\":2},\n"
                             "{\"id\":2,\"name\":null,\"x\\/y\":null,\"amount\":2.0,\"twice\":4},\n"
                             "{\"id\":3,\"name\":\"\",\"x\\/y\":\"\",\"amount\":null,\"twice\":6},\n"
                             "{\"id\":4,\"name\":\"x\",\"x\\/y\":null,\"amount\":null,\"twice\":8}"
                             "\n]\n"},
        // Text is written as UTF-8 bytes; the first line says so (and gives a new database that
        // encoding).
        {ExportFormat::sql, "PRAGMA encoding='UTF-8';\n" + createT + ";\n"
                                "INSERT INTO \"t\" (\"id\",\"name\",\"x/y\",\"amount\") VALUES (1,CAST(X'" + textHex +
                                "' AS TEXT),X'00FF',0.1);\n"
                                "INSERT INTO \"t\" (\"id\",\"name\",\"x/y\",\"amount\") VALUES (2,null,null,2.0);\n"
                                "INSERT INTO \"t\" (\"id\",\"name\",\"x/y\",\"amount\") VALUES (3,CAST(X'' AS TEXT),X'',9e999);\n"
                                "INSERT INTO \"t\" (\"id\",\"name\",\"x/y\",\"amount\") VALUES (4,CAST(X'78' AS TEXT),null,-9e999);\n"},
    };
    const TableSchema table = schema(QStringLiteral("t"));
    for (const Case& c : cases) {
        const QString destination = dbs.path(QStringLiteral("out.") + fileExtension(c.format));
        EXPECT_EQ(exportTo(destination, table, c.format), 4);
        EXPECT_EQ(readAll(destination), c.expected) << fileExtension(c.format).toStdString();
        // A new file of the user's, with the default permissions under the umask.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    }
    EXPECT_TRUE(stagingFiles(dbs.folder()).isEmpty());
}

TEST_F(ExportTest, ZeroRowsAndViews) {
    struct Case {
        QString object;
        ExportFormat format;
        QByteArray expected; // empty: refused
    };
    const std::vector<Case> cases{
        {QStringLiteral("empty"), ExportFormat::csv, "a,b\r\n"},
        {QStringLiteral("empty"), ExportFormat::json, "[\n\n]\n"},
        {QStringLiteral("empty"), ExportFormat::sql, "PRAGMA encoding='UTF-8';\nCREATE TABLE empty (a INTEGER, b TEXT);\n"},
        {QStringLiteral("v"), ExportFormat::csv, "id,name\r\n1,\"say \"\"hi\"\"\na/b \xC3\xA9\"\r\n2,\r\n3,\"\"\r\n4,\"x\"\r\n"},
        {QStringLiteral("v"), ExportFormat::json,
         "[\n{\"id\":1,\"name\":\"say \\\"hi\\\"\\u000aa/b \xC3\xA9\"},\n{\"id\":2,\"name\":null},\n"
         "{\"id\":3,\"name\":\"\"},\n{\"id\":4,\"name\":\"x\"}\n]\n"},
        {QStringLiteral("v"), ExportFormat::sql, {}},
    };
    for (const Case& c : cases) {
        const QString destination = dbs.path(c.object + u'.' + fileExtension(c.format));
        const TableSchema table = schema(c.object);
        if (c.expected.isEmpty()) {
            const auto error = expectThrow<DatabaseError>([&] { exportTo(destination, table, c.format); });
            EXPECT_EQ(error.detail(), QStringLiteral("SQL export requires a table; use CSV or JSON for a view."));
            EXPECT_FALSE(QFileInfo::exists(destination));
        } else {
            exportTo(destination, table, c.format);
            EXPECT_EQ(readAll(destination), c.expected) << destination.toStdString();
        }
    }
    EXPECT_TRUE(stagingFiles(dbs.folder()).isEmpty());
}

TEST_F(ExportTest, PositionsAreReadAsRunsOfOneConsistentResult) {
    test::runScript(test::openWritable(database),
                    "CREATE TABLE n (id INTEGER PRIMARY KEY);"
                    "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 10) INSERT INTO n SELECT i FROM k;");
    const QString destination = dbs.path(QStringLiteral("n.csv"));
    EXPECT_EQ(exportTo(destination, schema(QStringLiteral("n")), ExportFormat::csv, QSet<int>{7, 0, 2, 1}), 4);
    EXPECT_EQ(readAll(destination), QByteArray("id\r\n1\r\n2\r\n3\r\n8\r\n"));

    // Position 7 is gone once the table holds five rows: nothing is published, the old file stays.
    test::runScript(test::openWritable(database), "DELETE FROM n WHERE id > 5;");
    const auto error = expectThrow<DatabaseError>(
        [&] { exportTo(destination, schema(QStringLiteral("n")), ExportFormat::csv, QSet<int>{0, 1, 2, 7}); });
    EXPECT_EQ(error.detail(), QStringLiteral("Selected rows changed or disappeared. Refresh and select them again."));
    EXPECT_EQ(readAll(destination), QByteArray("id\r\n1\r\n2\r\n3\r\n8\r\n"));

    const auto empty = expectThrow<DatabaseError>(
        [&] { exportTo(destination, schema(QStringLiteral("n")), ExportFormat::csv, QSet<int>{}); });
    EXPECT_EQ(empty.detail(), QStringLiteral("Select rows to export first."));
    EXPECT_TRUE(stagingFiles(dbs.folder()).isEmpty());
}

TEST_F(ExportTest, IdentitiesAreReadInTheGivenOrder) {
    const TableSchema table = schema(QStringLiteral("t"));
    auto row = [](std::int64_t id) { return DatabaseRow{{}, {SQLiteValue::integer(id)}}; };
    const QString destination = dbs.path(QStringLiteral("rows.json"));
    // Row 9 has gone: it writes nothing.
    EXPECT_EQ(exportTo(destination, table, ExportFormat::json, std::nullopt, QList<DatabaseRow>{row(4), row(9), row(2)}), 2);
    EXPECT_EQ(readAll(destination), QByteArray("[\n{\"id\":4,\"name\":\"x\",\"x\\/y\":null,\"amount\":null,\"twice\":8},\n"
                                               "{\"id\":2,\"name\":null,\"x\\/y\":null,\"amount\":2.0,\"twice\":4}\n]\n"));

    const auto error = expectThrow<DatabaseError>([&] {
        exportTo(destination, schema(QStringLiteral("v")), ExportFormat::csv, std::nullopt,
                 QList<DatabaseRow>{row(1)});
    });
    EXPECT_EQ(error.detail(), QStringLiteral("Selected-row export requires stable row identities."));
}

TEST_F(ExportTest, RefusesTheDatabaseAndItsCompanions) {
    const QString folder = dbs.folder();
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("sub")));
    writeFile(database + QStringLiteral("-journal"), {});
    ASSERT_EQ(::link(QFile::encodeName(database).constData(), QFile::encodeName(dbs.path(QStringLiteral("hard.csv"))).constData()), 0);
    ASSERT_EQ(::link(QFile::encodeName(database + QStringLiteral("-journal")).constData(),
                     QFile::encodeName(dbs.path(QStringLiteral("journal-link.csv"))).constData()),
              0);
    ASSERT_TRUE(QFile::link(database, dbs.path(QStringLiteral("soft.csv"))));
    // ".." after a link into the database's folder leads back beside the database.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/sub"), elsewhere.filePath(QStringLiteral("link"))));

    const QString identity = QStringLiteral("The export destination is the open database.");
    const QByteArray before = readAll(database);
    expectRefused({
        {database, companions},
        {database + QStringLiteral("-wal"), companions},
        {database + QStringLiteral("-shm"), companions},
        {database + QStringLiteral("-journal"), companions},
        {folder + QStringLiteral("/sub/../t.sqlite-wal"), companions},
        {folder + QStringLiteral("/sub/../t.sqlite"), companions},
        {dbs.path(QStringLiteral("hard.csv")), identity},
        {dbs.path(QStringLiteral("soft.csv")), companions},
        {dbs.path(QStringLiteral("journal-link.csv")), companions},
        {elsewhere.filePath(QStringLiteral("link/../t.sqlite-journal")), companions},
        {elsewhere.filePath(QStringLiteral("link/../t.sqlite-wal")), companions},
    });
    EXPECT_EQ(readAll(database), before);
    EXPECT_FALSE(QFileInfo::exists(database + QStringLiteral("-wal")));
}

// The names and the CREATE text an SQL export writes are SQL a runner reads only up to a NUL:
// one holding it is refused before the file is made. A text value's NUL is written as data.
TEST_F(ExportTest, SQLExportRefusesNamesHoldingANul) {
    const QString nul = QStringLiteral("x") + QChar(u'\0') + QStringLiteral("y");
    const std::pair<const char*, std::function<void(TableSchema&)>> cases[] = {
        {"table name", [&](TableSchema& s) { s.object.name = nul; }},
        {"column name", [&](TableSchema& s) { s.columns[1].name = nul; }},
        {"CREATE text", [&](TableSchema& s) { s.object.sql += nul; }},
    };
    const QString destination = dbs.path(QStringLiteral("out.sql"));
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.first);
        TableSchema table = schema(QStringLiteral("t"));
        entry.second(table);
        const auto error = expectThrow<DatabaseError>([&] { exportTo(destination, table, ExportFormat::sql); });
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), QStringLiteral("The SQL text contains a NUL character. Remove it to run the statement."));
        EXPECT_FALSE(QFileInfo::exists(destination));
        EXPECT_TRUE(stagingFiles(dbs.folder()).isEmpty());
    }

    test::runScript(test::openWritable(database), "UPDATE t SET name = 'a' || char(0) || 'b' WHERE id = 4;");
    EXPECT_EQ(exportTo(destination, schema(QStringLiteral("t")), ExportFormat::sql), 4);
    EXPECT_TRUE(readAll(destination).contains("VALUES (4,CAST(X'610062' AS TEXT),null,-9e999);\n"));
}

TEST_F(ExportTest, FailuresLeaveTheDestinationAsItWas) {
    test::runScript(test::openWritable(database),
                    "CREATE TABLE big (id INTEGER PRIMARY KEY, data BLOB); INSERT INTO big VALUES (1, zeroblob(300000));");
    const QString destination = dbs.path(QStringLiteral("out.csv"));
    writeFile(destination, "previous content");
    struct Case {
        const char* name;
        QString object;
        bool cancel; // cancel the running task at the first write, else fail that write
    };
    const std::vector<Case> cases{
        {"write failure", QStringLiteral("t"), false},
        {"cancel inside a long value", QStringLiteral("big"), true},
    };
    for (const Case& c : cases) {
        CancellationToken token;
        CancellationToken::Scope scope(token);
        int writes = 0;
        transfer.setBeforeWriteForTesting([&](int descriptor) {
            ++writes;
            EXPECT_GE(descriptor, 0);
            if (c.cancel)
                token.cancel();
            else
                throw FileError::fromErrno(EIO, QStringLiteral("write"), destination);
        });
        const TableSchema table = schema(c.object);
        if (c.cancel) {
            expectThrow<Cancelled>([&] { exportTo(destination, table, ExportFormat::csv); });
            EXPECT_EQ(writes, 1) << c.name; // stopped at the next 64 KiB, long before the value's end
        } else {
            const auto error = expectThrow<FileError>([&] { exportTo(destination, table, ExportFormat::csv); });
            EXPECT_EQ(error.errorNumber(), EIO);
        }
        EXPECT_EQ(readAll(destination), QByteArray("previous content")) << c.name;
        EXPECT_TRUE(stagingFiles(dbs.folder()).isEmpty()) << c.name;
    }
}

TEST_F(ExportTest, ReplacesASymbolicLinkInsteadOfItsTarget) {
    const QString target = dbs.path(QStringLiteral("target.txt"));
    const QString destination = dbs.path(QStringLiteral("link.csv"));
    writeFile(target, "keep");
    ASSERT_TRUE(QFile::link(target, destination));
    exportTo(destination, schema(QStringLiteral("empty")), ExportFormat::csv);
    EXPECT_FALSE(QFileInfo(destination).isSymLink());
    EXPECT_EQ(readAll(destination), QByteArray("a,b\r\n"));
    EXPECT_EQ(readAll(target), QByteArray("keep"));
}

TEST_F(ExportTest, RefusesTheSnapshotStoreAndTheDataFolder) {
    // A recovery snapshot of the database in the user's own store.
    SnapshotService store(SnapshotService::defaultRoot());
    const Snapshot snapshot = [&] {
        const FileLock catalog = store.lockCatalog();
        return store.capture(database, QStringLiteral("kept"));
    }();
    const QString copy = store.folder(snapshot) + QStringLiteral("/database.sqlite");
    const QByteArray kept = readAll(copy);
    ASSERT_TRUE(QFile::link(store.root(), dbs.path(QStringLiteral("store-link"))));

    const QString snapshotSentence = QStringLiteral("Historical snapshots cannot be overwritten.");
    const QStringList created{store.folder(snapshot) + QStringLiteral("/new.csv"),
                              dbs.path(QStringLiteral("store-link/new.csv")),
                              ensureDataFolder() + QStringLiteral("/new.csv")};
    expectRefused({
        {copy, snapshotSentence},
        {created.at(0), snapshotSentence},
        {created.at(1), snapshotSentence},
        {created.at(2), QStringLiteral("Orvik's own data folder cannot hold exports.")},
    });
    for (const QString& path : created)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_EQ(readAll(copy), kept);
    EXPECT_NO_THROW(finishedResult(store.open(snapshot)));
    removeRecursively(store.root());
}

// The export takes the replaced file's place: a reader holding the old file still reads it whole.
TEST_F(ExportTest, ReplacingPutsANewFileWithTheDestinationsPermissionsInItsPlace) {
    for (const mode_t mode : {0600, 0640, 0444, 0666}) {
        const QString destination = dbs.path(QStringLiteral("mode-%1.csv").arg(mode, 0, 8));
        writeFile(destination, "previous content");
        ASSERT_EQ(::chmod(QFile::encodeName(destination).constData(), mode), 0);
        const test::HeldFile previous(destination);
        exportTo(destination, schema(QStringLiteral("empty")), ExportFormat::csv);
        EXPECT_EQ(readAll(destination), QByteArray("a,b\r\n"));
        previous.expectReplacedKeeping("previous content");
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
    }
}

TEST_F(ExportTest, RefusesADestinationOfAnotherUser) {
    // Only root can give a file to another user; as root the file of "nobody" is another user's.
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    const QString destination = dbs.path(QStringLiteral("theirs.csv"));
    writeFile(destination, "their content");
    ASSERT_EQ(::chown(QFile::encodeName(destination).constData(), 65534, 65534), 0);
    expectRefused({{destination, QStringLiteral("The destination belongs to another user. Choose another file.")}});
    EXPECT_EQ(readAll(destination), QByteArray("their content"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
}

TEST_F(ExportTest, SweepsTheStagingFilesNoExportHolds) {
    const auto staging = [](const QString& folder) {
        return folder + QStringLiteral("/.orvik-export-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    };
    const QString folder = dbs.folder();
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("sub")));
    // Left by exports that were killed while writing: nothing holds them any more.
    const QString killed = staging(folder);
    writeFile(killed, QByteArray(1 << 20, 'x'));
    const QString killedEmpty = staging(folder);
    writeFile(killedEmpty, {});
    // Held by the export of another window that is still writing.
    const QString live = staging(folder);
    writeFile(live, "live");
    FileDescriptor holder(::open(QFile::encodeName(live).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    // A link by that name is not followed; another folder's leftovers wait for an export there.
    const QString target = dbs.path(QStringLiteral("sub/target.txt"));
    writeFile(target, "keep");
    const QString link = staging(folder);
    ASSERT_TRUE(QFile::link(target, link));
    const QString elsewhere = staging(dbs.path(QStringLiteral("sub")));
    writeFile(elsewhere, {});

    exportTo(dbs.path(QStringLiteral("out.csv")), schema(QStringLiteral("empty")), ExportFormat::csv);
    EXPECT_FALSE(QFileInfo::exists(killed));
    EXPECT_FALSE(QFileInfo::exists(killedEmpty));
    EXPECT_EQ(readAll(live), QByteArray("live"));
    EXPECT_EQ(readAll(target), QByteArray("keep"));
    EXPECT_TRUE(QFileInfo::exists(elsewhere));

    // Once its export has ended, nothing holds it.
    holder.reset();
    exportTo(dbs.path(QStringLiteral("out.csv")), schema(QStringLiteral("empty")), ExportFormat::csv);
    EXPECT_FALSE(QFileInfo::exists(live));
    EXPECT_EQ(readAll(target), QByteArray("keep"));

    // An export that starts while another writes in the same folder leaves the other's file alone.
    FileTransfer other(snapshots);
    bool started = false;
    transfer.setBeforeWriteForTesting([&](int) {
        if (std::exchange(started, true))
            return;
        other.exportNow(database, schema(QStringLiteral("empty")), {}, std::nullopt, std::nullopt, ExportFormat::csv,
                        dbs.path(QStringLiteral("second.csv")), {});
    });
    EXPECT_EQ(exportTo(dbs.path(QStringLiteral("first.csv")), schema(QStringLiteral("t")), ExportFormat::csv), 4);
    EXPECT_EQ(readAll(dbs.path(QStringLiteral("second.csv"))), QByteArray("a,b\r\n"));
    EXPECT_EQ(stagingFiles(folder), QStringList{QFileInfo(link).fileName()});
}

TEST_F(ExportTest, ReportsProgressEvery500RowsAndAtTheEnd) {
    test::runScript(test::openWritable(database),
                    "CREATE TABLE n (id INTEGER PRIMARY KEY);"
                    "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1200) INSERT INTO n SELECT i FROM k;");
    QList<std::int64_t> reports;
    const std::int64_t rows = exportTo(dbs.path(QStringLiteral("n.sql")), schema(QStringLiteral("n")), ExportFormat::sql,
                                       std::nullopt, std::nullopt, [&](std::int64_t count) { reports.append(count); });
    EXPECT_EQ(rows, 1200);
    EXPECT_EQ(reports, (QList<std::int64_t>{500, 1000, 1200}));
}

} // namespace
