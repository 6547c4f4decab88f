#include "OrvikCore/Plugins/Host/PluginExportFile.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"
#include "OrvikCore/Plugins/Support/ConfirmedReplace.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/HeldFile.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <sys/resource.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;
using namespace orvik::test;

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

// Every entry of the folder, hidden ones included.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

const PluginExportReplace never = PluginExportReplace::never();

QStringList stagingFiles(const QString& folder) {
    return entries(folder).filter(QRegularExpression(QStringLiteral("^\\.orvik-plugin-export-")));
}

class PluginExportFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        database = makeDatabase(folder.filePath(QStringLiteral("Data.sqlite")), "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    }

    QString path(const QString& name) const { return folder.filePath(name); }

    // Publishes `bytes`, counting the checks and the writes.
    std::int64_t publish(const QString& destination, PluginExportReplace replace, const QByteArray& bytes = "rows\n",
                         std::optional<QString> source = std::nullopt) {
        return PluginExportFile::stream(
            destination, source ? source : std::optional<QString>(database), replace, [this] { ++checks; },
            [this, bytes](const PluginExportHandle& handle) -> std::int64_t {
                ++writes;
                handle.write(bytes);
                return 7;
            });
    }

    QTemporaryDir folder;
    QString database;
    int checks = 0;
    int writes = 0;
};

TEST_F(PluginExportFileTest, PublishesANewPrivateFileAndLeavesNoStagingBehind) {
    const QString destination = path(QStringLiteral("out.csv"));
    EXPECT_EQ(publish(destination, never, "a,b\r\n"), 7);
    EXPECT_EQ(readAll(destination), QByteArray("a,b\r\n"));
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(writes, 1);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(stagingFiles(folder.path()).isEmpty());

    // An export of nothing still publishes an (empty) file; text goes out as UTF-8.
    PluginExportFile::write(QString(), path(QStringLiteral("empty.txt")), database, never, [] {});
    EXPECT_EQ(readAll(path(QStringLiteral("empty.txt"))), QByteArray());
    PluginExportFile::write(QStringLiteral("Zürich ✓"), path(QStringLiteral("text.txt")), std::nullopt, never, [] {});
    EXPECT_EQ(readAll(path(QStringLiteral("text.txt"))), QStringLiteral("Zürich ✓").toUtf8());
}

TEST_F(PluginExportFileTest, ReplacesAnExistingFileOnlyWhenApproved) {
    const QString destination = path(QStringLiteral("out.jsonl"));
    writeFile(destination, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(destination).constData(), 0644), 0);

    const auto refused = expectThrow<DatabaseError>([&] { publish(destination, never); });
    EXPECT_EQ(refused.code(), 1);
    EXPECT_EQ(refused.detail(), pluginExportSentence::confirmReplace.toString());
    EXPECT_EQ(readAll(destination), QByteArray("old"));
    EXPECT_EQ(writes, 0);

    // A new file takes the old one's place: a reader holding the old file still reads it whole.
    const HeldFile previous(destination);
    EXPECT_EQ(publish(destination, confirmedReplace(destination), "new"), 7);
    EXPECT_EQ(readAll(destination), QByteArray("new"));
    previous.expectReplacedKeeping("old");
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(stagingFiles(folder.path()).isEmpty());
}

TEST_F(PluginExportFileTest, RefusesForbiddenDestinationsBeforeTouchingAnything) {
    ASSERT_TRUE(QDir().mkpath(SnapshotService::defaultRoot()));
    const QString upper = path(QStringLiteral("DATA.SQLITE"));
    // ".." after a link into the database's folder leads back beside the database.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("inner"))));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(path(QStringLiteral("inner")), elsewhere.filePath(QStringLiteral("link"))));
    ASSERT_TRUE(QFile::link(dataFolder(), elsewhere.filePath(QStringLiteral("data"))));
    struct Case {
        QString destination;
        bool withSource;
        QStringView sentence;
    };
    const QList<Case> cases = {
        {path(QStringLiteral(".")), true, pluginExportSentence::invalidFilename},
        {path(QStringLiteral("..")), true, pluginExportSentence::invalidFilename},
        {folder.path() + u'/', true, pluginExportSentence::invalidFilename},
        {path(QStringLiteral("a")) + QChar(u'\0') + QStringLiteral("b"), true, pluginExportSentence::invalidFilename},
        {database, true, pluginExportSentence::protectedPath},
        {upper, true, pluginExportSentence::protectedPath},
        {database + QStringLiteral("-wal"), true, pluginExportSentence::protectedPath},
        {database + QStringLiteral("-shm"), true, pluginExportSentence::protectedPath},
        {database + QStringLiteral("-journal"), true, pluginExportSentence::protectedPath},
        {path(QStringLiteral("sub/../Data.sqlite")), true, pluginExportSentence::protectedPath},
        {elsewhere.filePath(QStringLiteral("link/../Data.sqlite-journal")), true, pluginExportSentence::protectedPath},
        {elsewhere.filePath(QStringLiteral("link/../Data.sqlite")), true, pluginExportSentence::protectedPath},
        {SnapshotService::defaultRoot() + QStringLiteral("/kept.sqlite"), false, pluginExportSentence::snapshot},
        // The application's own state, even with a confirmed replacement and reached through a link.
        {dataFolder() + QStringLiteral("/plugin-approvals.json"), false, pluginExportSentence::dataFolder},
        {dataFolder() + QStringLiteral("/Plugins/user.plugin/main.js"), false, pluginExportSentence::dataFolder},
        {elsewhere.filePath(QStringLiteral("data/PluginHistory/history.sqlite")), false, pluginExportSentence::dataFolder},
        {path(QStringLiteral("missing/out.csv")), true, pluginExportSentence::openFolder},
    };
    const QStringList before = entries(folder.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination.toStdString());
        checks = writes = 0;
        const auto error = expectThrow<DatabaseError>([&] {
            PluginExportFile::stream(c.destination, c.withSource ? std::optional<QString>(database) : std::nullopt,
                                     confirmedReplace(c.destination),
                                     [this] { ++checks; }, [this](const PluginExportHandle&) -> std::int64_t {
                                         ++writes;
                                         return 0;
                                     });
        });
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), c.sentence.toString());
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(writes, 0);
        EXPECT_EQ(entries(folder.path()), before);
    }
    EXPECT_FALSE(QFile::exists(SnapshotService::defaultRoot() + QStringLiteral("/kept.sqlite")));
}

TEST_F(PluginExportFileTest, InspectsTheDestinationEntryWithoutFollowingIt) {
    const QString target = path(QStringLiteral("target.txt"));
    writeFile(target, "keep");
    ASSERT_TRUE(QFile::link(target, path(QStringLiteral("link.txt"))));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("folder.txt"))));
    ASSERT_EQ(::link(QFile::encodeName(database).constData(), QFile::encodeName(path(QStringLiteral("alias.bin"))).constData()), 0);
    struct Case {
        QString name;
        QStringView sentence;
    };
    const QList<Case> cases = {
        {QStringLiteral("link.txt"), pluginExportSentence::notRegular},
        {QStringLiteral("folder.txt"), pluginExportSentence::notRegular},
        {QStringLiteral("alias.bin"), pluginExportSentence::aliases},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        writes = 0;
        const auto error = expectThrow<DatabaseError>([&] { publish(path(c.name), confirmedReplace(path(c.name))); });
        EXPECT_EQ(error.detail(), c.sentence.toString());
        EXPECT_EQ(writes, 0);
    }
    EXPECT_EQ(readAll(target), QByteArray("keep"));
    EXPECT_EQ(readAll(database).left(16), QByteArray("SQLite format 3\0", 16));
    EXPECT_TRUE(stagingFiles(folder.path()).isEmpty());

    // A link in the folder part is resolved: the file lands in the real folder, and the database
    // reached through the linked folder is still refused.
    ASSERT_TRUE(QFile::link(folder.path(), path(QStringLiteral("via"))));
    EXPECT_EQ(publish(path(QStringLiteral("via/through.txt")), never, "x"), 7);
    EXPECT_EQ(readAll(path(QStringLiteral("through.txt"))), QByteArray("x"));
    const QString viaDatabase = path(QStringLiteral("via/Data.sqlite"));
    const auto error = expectThrow<DatabaseError>([&] { publish(viaDatabase, confirmedReplace(viaDatabase)); });
    EXPECT_EQ(error.detail(), pluginExportSentence::protectedPath.toString());
}

TEST_F(PluginExportFileTest, AChangeAroundThePublicationKeepsWhatIsThere) {
    const QString fresh = path(QStringLiteral("fresh.csv"));
    const QString existing = path(QStringLiteral("existing.csv"));
    const auto revoke = [] { throw DatabaseError(QStringLiteral("The database session is closed or replaced."), 1); };
    struct Case {
        const char* name;
        QString destination;
        bool confirmed; // the user confirmed replacing the file at the destination
        std::function<void()> firstCheck;
        std::function<void()> duringWrite; // runs inside the write step, after the content
        std::function<void()> secondCheck;
        QString sentence;
        std::optional<QByteArray> kept; // the destination's content afterwards; none: absent
    };
    const QList<Case> cases = {
        {"created at the first check", fresh, false, [&] { writeFile(fresh, "theirs"); }, {}, {},
         pluginExportSentence::confirmReplace.toString(), QByteArray("theirs")},
        {"write fails", fresh, true, {}, [] { throw DatabaseError(QStringLiteral("Writer stopped."), 1); }, {},
         QStringLiteral("Writer stopped."), std::nullopt},
        {"lease revoked", fresh, true, {}, {}, revoke, QStringLiteral("The database session is closed or replaced."),
         std::nullopt},
        {"created while writing", fresh, true, {}, [&] { writeFile(fresh, "theirs"); }, {},
         pluginExportSentence::changed.toString(), QByteArray("theirs")},
        {"created at the second check", fresh, false, {}, {}, [&] { writeFile(fresh, "theirs"); },
         pluginExportSentence::changed.toString(), QByteArray("theirs")},
        {"grown meanwhile", existing, true, {}, [&] { writeFile(existing, "old and more"); }, {},
         pluginExportSentence::changed.toString(), QByteArray("old and more")},
        {"touched meanwhile", existing, true, {},
         [&] {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
             ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(existing).constData(), times, 0), 0);
         },
         {}, pluginExportSentence::changed.toString(), QByteArray("old")},
        {"swapped meanwhile", existing, true, {},
         [&] {
             QFile::remove(existing);
             writeFile(existing, "old");
         },
         {}, pluginExportSentence::changed.toString(), QByteArray("old")},
        {"made a link meanwhile", existing, true, {},
         [&] {
             QFile::remove(existing);
             QFile::link(database, existing);
         },
         {}, pluginExportSentence::notRegular.toString(), QByteArray("SQLite format 3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(fresh);
        QFile::remove(existing);
        writeFile(existing, "old");
        int calls = 0;
        const auto error = expectThrow<DatabaseError>([&] {
            PluginExportFile::stream(
                c.destination, database, c.confirmed ? confirmedReplace(c.destination) : never,
                [&] {
                    const std::function<void()>& step = ++calls == 1 ? c.firstCheck : c.secondCheck;
                    if (step)
                        step();
                },
                [&](const PluginExportHandle& handle) -> std::int64_t {
                    handle.write("new content");
                    if (c.duringWrite)
                        c.duringWrite();
                    return 1;
                });
        });
        EXPECT_EQ(error.detail(), c.sentence);
        EXPECT_TRUE(stagingFiles(folder.path()).isEmpty());
        if (c.kept)
            EXPECT_EQ(readAll(c.destination).left(c.kept->size()), *c.kept);
        else
            EXPECT_FALSE(QFile::exists(c.destination));
        if (c.destination == fresh)
            EXPECT_EQ(readAll(existing), QByteArray("old"));
    }
}

// The publisher's system calls, each failed or disturbed in turn: a failure leaves the
// destination as it was and no staging file behind; a disturbance that the calls survive
// publishes the whole content.
TEST_F(PluginExportFileTest, FailedSystemCallsLeaveTheDestinationAsItWas) {
    const QString fresh = path(QStringLiteral("fresh.csv"));
    const QString existing = path(QStringLiteral("existing.csv"));
    const QByteArray content(70000, 'c');
    const auto failing = [](int error) {
        errno = error;
        return -1;
    };
    // Counts the inspections of the destination's name (not the alias checks of the database).
    int inspections = 0;
    int syncs = 0;
    int written = 0;
    struct Case {
        const char* name;
        QString destination;
        std::function<void(FileCalls&)> inject;
        QString sentence; // empty: published
        QByteArray kept;  // the destination's content afterwards; empty: absent
    };
    const FileCalls& system = FileCalls::system();
    const auto inspectFails = [&](int which) {
        return [&, which](FileCalls& calls) {
            calls.fstatat = [&, which](int folder, const char* name, struct stat* status, int flags) {
                if (folder != AT_FDCWD && ++inspections == which)
                    return failing(EIO);
                return system.fstatat(folder, name, status, flags);
            };
        };
    };
    // Puts another file in the place of `existing`, of the same size and modification time: only
    // its inode tells it apart from the file the user confirmed replacing.
    const auto swapIn = [&] {
        struct stat confirmed {};
        ASSERT_EQ(::lstat(QFile::encodeName(existing).constData(), &confirmed), 0);
        const QString other = path(QStringLiteral("other.tmp"));
        writeFile(other, "xyz");
        const struct timespec times[2] = {confirmed.st_atim, confirmed.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(other).constData(), times, 0), 0);
        ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(existing).constData()), 0);
    };
    const auto swappedAtInspection = [&](int which) {
        return [&, which](FileCalls& calls) {
            calls.fstatat = [&, which](int folder, const char* name, struct stat* status, int flags) {
                if (folder != AT_FDCWD && ++inspections == which)
                    swapIn();
                return system.fstatat(folder, name, status, flags);
            };
        };
    };
    const auto syncFails = [&](int which) {
        return [&, which](FileCalls& calls) {
            calls.fsync = [&, which](int fd) { return ++syncs == which ? failing(EIO) : system.fsync(fd); };
        };
    };
    const QList<Case> cases = {
        {"the folder cannot be opened", fresh, [&](FileCalls& calls) { calls.open = [&](const char*, int, mode_t) { return failing(EACCES); }; },
         pluginExportSentence::openFolder.toString(), {}},
        {"the staging file cannot be created", fresh,
         [&](FileCalls& calls) { calls.openat = [&](int, const char*, int, mode_t) { return failing(EDQUOT); }; },
         pluginExportSentence::createStaging.toString(), {}},
        {"the first inspection fails", existing, inspectFails(1), pluginExportSentence::inspect.toString(), "old"},
        {"the second inspection fails", existing, inspectFails(2), pluginExportSentence::inspect.toString(), "old"},
        {"the disk is full", fresh,
         [&](FileCalls& calls) {
             // Some bytes reach the file before the disk fills up.
             calls.write = [&](int fd, const void* bytes, size_t count) -> ssize_t {
                 return written++ == 0 ? system.write(fd, bytes, std::min<size_t>(count, 4096)) : failing(ENOSPC);
             };
         },
         QStringLiteral("Cannot write %1: No space left on device.").arg(isolatedName(fresh)), {}},
        {"the content cannot be flushed", existing, syncFails(1), pluginExportSentence::flush.toString(), "old"},
        // The confirmed file is replaced, never another one put in its place after the answer.
        {"another file swapped in before the first look", existing, swappedAtInspection(1),
         pluginExportSentence::confirmReplace.toString(), "xyz"},
        {"another file swapped in before the rename", existing, swappedAtInspection(2),
         pluginExportSentence::changed.toString(), "xyz"},
        {"another file took the name before the rename", fresh,
         [&](FileCalls& calls) {
             calls.renameNoReplaceAt = [&](int folder, const char* from, const char* to) {
                 writeFile(fresh, "theirs");
                 return system.renameNoReplaceAt(folder, from, to);
             };
         },
         pluginExportSentence::publish.toString(), "theirs"},
        {"the replacing rename fails", existing,
         [&](FileCalls& calls) { calls.renameat = [&](int, const char*, const char*) { return failing(EIO); }; },
         pluginExportSentence::publish.toString(), "old"},
        {"the fallback link fails", fresh,
         [&](FileCalls& calls) {
             calls.renameNoReplaceAt = [&](int, const char*, const char*) { return failing(EINVAL); };
             calls.linkat = [&](int, const char*, const char*) { return failing(EPERM); };
         },
         pluginExportSentence::publish.toString(), {}},
        // Survived: short writes go on, a file system without the exclusive rename publishes by a
        // new link, and a folder that cannot be flushed keeps the published file.
        {"short writes", fresh,
         [&](FileCalls& calls) {
             calls.write = [&](int fd, const void* bytes, size_t count) {
                 return system.write(fd, bytes, std::min<size_t>(count, 1000));
             };
         },
         {}, content},
        {"no exclusive rename", fresh,
         [&](FileCalls& calls) {
             calls.renameNoReplaceAt = [&](int, const char*, const char*) { return failing(EINVAL); };
         },
         {}, content},
        {"the folder cannot be flushed", fresh, syncFails(2), {}, content},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(fresh);
        QFile::remove(existing);
        writeFile(existing, "old");
        inspections = syncs = written = 0;
        FileCalls calls;
        c.inject(calls);
        const auto publish = [&] {
            return PluginExportFile::stream(
                c.destination, database, confirmedReplace(c.destination), [] {},
                [&](const PluginExportHandle& handle) -> std::int64_t {
                    handle.write(content);
                    return 3;
                },
                calls);
        };
        QString sentence;
        std::int64_t count = -1;
        try {
            count = publish();
        } catch (...) {
            sentence = failureSentence(std::current_exception());
        }
        EXPECT_EQ(sentence.toStdString(), c.sentence.toStdString());
        if (c.sentence.isEmpty()) {
            EXPECT_EQ(count, 3);
            struct stat status {};
            ASSERT_EQ(::stat(QFile::encodeName(c.destination).constData(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0600u);
            EXPECT_EQ(status.st_nlink, 1u);
        }
        EXPECT_TRUE(stagingFiles(folder.path()).isEmpty());
        if (c.kept.isEmpty())
            EXPECT_FALSE(QFile::exists(c.destination));
        else
            EXPECT_EQ(readAll(c.destination), c.kept);
        if (c.destination == fresh)
            EXPECT_EQ(readAll(existing), QByteArray("old"));
    }
}

TEST_F(PluginExportFileTest, AWriteRefusedByTheFileSystemNamesTheChosenDestination) {
    // The file-size limit stands in for a full disk: the kernel refuses the write part-way.
    struct FileSizeLimit {
        rlimit before{};
        void (*handler)(int) = nullptr;
        FileSizeLimit() {
            ::getrlimit(RLIMIT_FSIZE, &before);
            handler = ::signal(SIGXFSZ, SIG_IGN);
            rlimit small = before;
            small.rlim_cur = 4096;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            ::signal(SIGXFSZ, handler);
        }
    };
    const QString destination = path(QStringLiteral("Chosen.csv"));
    QString sentence;
    {
        const FileSizeLimit limit;
        try {
            publish(destination, never, QByteArray(16384, 'x'));
        } catch (...) {
            sentence = failureSentence(std::current_exception());
        }
    }
    EXPECT_TRUE(sentence.startsWith(QStringLiteral("Cannot write ") + isolatedName(destination) + u':')) << qPrintable(sentence);
    EXPECT_FALSE(sentence.contains(PluginExportFile::stagingPrefix)) << qPrintable(sentence);
    EXPECT_TRUE(stagingFiles(folder.path()).isEmpty());
    EXPECT_FALSE(QFile::exists(destination));
}

} // namespace

// MARK: - Exports from the open database

namespace {

constexpr const char* exportScript = R"(
    CREATE TABLE typed(i INTEGER, r REAL, t TEXT, b BLOB, n);
    INSERT INTO typed VALUES (9223372036854775807, 0.1, '', x'', NULL);
    INSERT INTO typed VALUES (-9223372036854775808, -1.5e300, 'h"é,llo' || char(10), x'00ff10', NULL);
    INSERT INTO typed VALUES (0, 3.0, 'plain', x'41', 'any');
    CREATE TABLE empty(a TEXT, b INTEGER);
    CREATE TABLE "odd ""name"""(x);
    INSERT INTO "odd ""name""" VALUES (1);
    CREATE TABLE cells(v);
    CREATE TABLE many(id INTEGER PRIMARY KEY, v);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)
        INSERT INTO many(id, v) SELECT i, 'row ' || i FROM n;
    CREATE TABLE nine(c1, c2, c3, c4, c5, c6, c7, c8, c9);
    INSERT INTO nine VALUES (1, 2, 3, 4, 5, 6, 7, 8, 9);
    CREATE TABLE bulky(t TEXT);
    INSERT INTO bulky VALUES (zeroblob(0) || printf('%.20000c', 'a')), (printf('%.20000c', 'b'));
    CREATE VIEW typed_view AS SELECT i FROM typed;
)";

const QString closedSentence = QStringLiteral("The database session is closed or replaced.");
const QString schemaSentence = QStringLiteral("Schema changed since export preview. Review again.");

class PluginDatabaseExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = databases.create(QStringLiteral("export.sqlite"), exportScript);
        database = std::make_unique<PluginDatabase>(path, [this] { return now; });
        database->prepare().waitForFinished();
    }

    QString output(const QString& name) const { return databases.path(name); }

    std::int64_t save(const QString& table, const QString& format, const QString& destination,
                      std::optional<PluginImportTarget> target = std::nullopt) {
        if (!target)
            target = finishedResult(database->importTarget(table));
        return finishedResult(database
            ->saveStreamExport(table, *target, format, destination, never, lease,
                               [this](std::int64_t rows) { progress.append(rows); }));
    }

    // A streamed save that must fail and publish nothing.
    DatabaseError refusedSave(const QString& table, std::optional<PluginImportTarget> target = std::nullopt) {
        const QString destination = output(QStringLiteral("refused.jsonl"));
        const auto error = expectThrow<DatabaseError>(
            [&] { save(table, QStringLiteral("typed-jsonl"), destination, std::move(target)); });
        EXPECT_FALSE(QFile::exists(destination));
        EXPECT_TRUE(stagingFiles(databases.folder()).isEmpty());
        return error;
    }

    void exec(const char* sql) { runScript(openWritable(path), sql); }

    TemporaryDatabases databases;
    QString path;
    double now = 1000;
    std::shared_ptr<PluginReadLifetime> lease = std::make_shared<PluginReadLifetime>();
    QList<std::int64_t> progress;
    std::unique_ptr<PluginDatabase> database;
};

PluginSQLValue value(const char* type, std::optional<QByteArray> text) { return {QString::fromLatin1(type), text}; }

TEST_F(PluginDatabaseExportTest, TypedJsonLinesRoundTripEveryStorageClassExactly) {
    const QString destination = output(QStringLiteral("typed.jsonl"));
    EXPECT_EQ(save(QStringLiteral("typed"), QStringLiteral("typed-jsonl"), destination), 3);
    EXPECT_EQ(progress, QList<std::int64_t>{3});

    PluginStreamReader reader(destination, PluginStreamFormat::typedJsonl);
    EXPECT_EQ(reader.columns(), (QStringList{QStringLiteral("i"), QStringLiteral("r"), QStringLiteral("t"),
                                             QStringLiteral("b"), QStringLiteral("n")}));
    const QList<QList<PluginSQLValue>> expected = {
        {value("integer", "9223372036854775807"), value("real", "0.1"), value("text", ""), value("blob", ""),
         value("null", std::nullopt)},
        {value("integer", "-9223372036854775808"), value("real", "-1.5e+300"),
         value("text", QStringLiteral("h\"é,llo\n").toUtf8()), value("blob", "AP8Q"), value("null", std::nullopt)},
        {value("integer", "0"), value("real", "3.0"), value("text", "plain"), value("blob", "QQ=="),
         value("text", "any")},
    };
    for (const auto& row : expected) {
        const auto read = reader.next();
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), row.size());
        for (qsizetype column = 0; column < row.size(); ++column) {
            // The value itself must survive: compare what it converts back to.
            EXPECT_EQ((*read)[column].sqlite(), row[column].sqlite()) << column;
            EXPECT_EQ((*read)[column].type, row[column].type) << column;
        }
    }
    EXPECT_FALSE(reader.next());
    const auto file = readAll(destination);
    EXPECT_TRUE(file.contains("\"-9223372036854775808\"")) << file.constData();

    // The CSV form of a quoted table name, and an empty table gives the header alone.
    const QString csv = output(QStringLiteral("odd.csv"));
    EXPECT_EQ(save(QStringLiteral("odd \"name\""), QStringLiteral("csv"), csv), 1);
    EXPECT_EQ(readAll(csv), QByteArray("\"x\"\r\n\"1\"\r\n"));
    progress.clear();
    const QString empty = output(QStringLiteral("empty.csv"));
    EXPECT_EQ(save(QStringLiteral("empty"), QStringLiteral("csv"), empty), 0);
    EXPECT_EQ(readAll(empty), QByteArray("\"a\",\"b\"\r\n"));
    EXPECT_EQ(progress, QList<std::int64_t>{0});
}

TEST_F(PluginDatabaseExportTest, RefusesCellsOutsideTheExportRules) {
    const QString tooLong = QStringLiteral("Export cell exceeds 64 KiB.");
    struct Case {
        const char* insert;
        QString sentence; // empty: exported
    };
    const QList<Case> cases = {
        {"INSERT INTO cells VALUES (printf('%.65536c', 'x'))", {}},
        {"INSERT INTO cells VALUES (printf('%.65537c', 'x'))", tooLong},
        {"INSERT INTO cells VALUES (zeroblob(65536))", {}},
        {"INSERT INTO cells VALUES (zeroblob(65537))", tooLong},
        {"INSERT INTO cells VALUES (9e999)", QStringLiteral("Unsupported export value.")},
        {"INSERT INTO cells VALUES (-9e999)", QStringLiteral("Unsupported export value.")},
        {"INSERT INTO cells VALUES (CAST(x'61ff' AS TEXT))",
         QStringLiteral("Export contains invalid UTF-8 text. Use native SQL export to preserve raw bytes.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.insert);
        exec("DELETE FROM cells;");
        exec(c.insert);
        if (c.sentence.isEmpty()) {
            const QString destination = output(QStringLiteral("cell.jsonl"));
            QFile::remove(destination);
            EXPECT_EQ(save(QStringLiteral("cells"), QStringLiteral("typed-jsonl"), destination), 1);
            const QList<QByteArray> lines = readAll(destination).split('\n');
            ASSERT_EQ(lines.size(), 3); // the header, the row, and nothing after the last line feed
            EXPECT_EQ(decodePluginTypedStreamRow(lines[1]).front().sqlite().byteCount(), 65536);
            // The import reads back every cell the export writes.
            PluginStreamReader imported(destination, PluginStreamFormat::typedJsonl);
            const auto row = imported.next();
            ASSERT_TRUE(row);
            EXPECT_EQ(row->front().sqlite().byteCount(), 65536);
        } else {
            const auto error = refusedSave(QStringLiteral("cells"));
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.detail(), c.sentence);
        }
    }
}

TEST_F(PluginDatabaseExportTest, RefusesTablesAndRowsBeyondTheStreamLimits) {
    // 65 columns: neither streamed nor previewed.
    QStringList columns;
    for (int column = 1; column <= 65; ++column)
        columns.append(QStringLiteral("c%1").arg(column));
    exec(QStringLiteral("CREATE TABLE wide(%1); INSERT INTO wide(c1) VALUES (1);").arg(columns.join(u',')).toUtf8().constData());
    EXPECT_EQ(refusedSave(QStringLiteral("wide")).detail(), QStringLiteral("Streaming exports support up to 64 columns."));
    expectThrow<DatabaseError>([&] { finishedResult(database->exportRows(QStringLiteral("wide"), true)); });

    // Seventeen cells of 64 KiB make one row over 1 MiB.
    columns = columns.mid(0, 17);
    QStringList values(17, QStringLiteral("printf('%.65536c', 'x')"));
    exec(QStringLiteral("CREATE TABLE heavy(%1); INSERT INTO heavy VALUES (%2);")
             .arg(columns.join(u','), values.join(u','))
             .toUtf8()
             .constData());
    EXPECT_EQ(refusedSave(QStringLiteral("heavy")).detail(),
              QStringLiteral("Export exceeds 1 GiB total or 1 MiB per row."));
}

TEST_F(PluginDatabaseExportTest, AChangedTableOrFilePublishesNothing) {
    // A column added after the preview fails inside the read transaction, before any file exists.
    const PluginImportTarget target = finishedResult(database->importTarget(QStringLiteral("typed")));
    exec("ALTER TABLE typed ADD COLUMN extra;");
    EXPECT_EQ(refusedSave(QStringLiteral("typed"), target).detail(), schemaSentence);
    PluginImportTarget stale = finishedResult(database->importTarget(QStringLiteral("typed")));
    stale.sql += QStringLiteral(" ");
    EXPECT_EQ(refusedSave(QStringLiteral("typed"), stale).detail(), schemaSentence);

    // A revoked lease, then an unknown format.
    lease->revoke();
    EXPECT_EQ(refusedSave(QStringLiteral("typed")).detail(), closedSentence);
    lease = std::make_shared<PluginReadLifetime>();
    const auto format = expectThrow<DatabaseError>([&] {
        save(QStringLiteral("typed"), QStringLiteral("xml"), output(QStringLiteral("x.xml")));
    });
    EXPECT_EQ(format.detail(), QStringLiteral("Unsupported streaming format."));
    EXPECT_FALSE(QFile::exists(output(QStringLiteral("x.xml"))));

    // The database replaced by another file after the preview: neither kind of save publishes.
    const PluginImportTarget before = finishedResult(database->importTarget(QStringLiteral("typed")));
    const QString other = databases.create(QStringLiteral("other.sqlite"), exportScript);
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
    EXPECT_EQ(refusedSave(QStringLiteral("typed"), before).detail(),
              QStringLiteral("The job database was closed or replaced."));
    const QString text = output(QStringLiteral("plugin.txt"));
    const auto error = expectThrow<DatabaseError>(
        [&] { database->saveExport(QStringLiteral("a,b\n"), text, never, lease).waitForFinished(); });
    EXPECT_EQ(error.detail(), QStringLiteral("Database session changed. Generate a new export preview."));
    EXPECT_FALSE(QFile::exists(text));
    EXPECT_TRUE(stagingFiles(databases.folder()).isEmpty());
}

TEST_F(PluginDatabaseExportTest, StopsAtTheDeadlineAndReportsProgressEveryThousandRows) {
    const QString destination = output(QStringLiteral("many.csv"));
    EXPECT_EQ(save(QStringLiteral("many"), QStringLiteral("csv"), destination), 1001);
    EXPECT_EQ(progress, (QList<std::int64_t>{1000, 1001}));

    // Five minutes pass while the thousandth row is written.
    progress.clear();
    const PluginImportTarget target = finishedResult(database->importTarget(QStringLiteral("many")));
    const auto error = expectThrow<DatabaseError>([&] {
        database
            ->saveStreamExport(QStringLiteral("many"), target, QStringLiteral("csv"), output(QStringLiteral("late.csv")),
                               never, lease, [this](std::int64_t) { now += 300; })
            .waitForFinished();
    });
    EXPECT_EQ(error.detail(), QStringLiteral("Streaming export exceeded five minutes."));
    EXPECT_FALSE(QFile::exists(output(QStringLiteral("late.csv"))));
    EXPECT_TRUE(stagingFiles(databases.folder()).isEmpty());
}

TEST_F(PluginDatabaseExportTest, PreviewsTheFirstRowsWithinTheExporterLimits) {
    const PluginQueryResult many = finishedResult(database->exportRows(QStringLiteral("many"), false));
    EXPECT_EQ(many.columns, (QStringList{QStringLiteral("id"), QStringLiteral("v")}));
    EXPECT_EQ(many.rows.size(), 20);
    EXPECT_TRUE(many.truncated);
    EXPECT_EQ(many.rows.back().back(), value("text", "row 20"));
    exec("DELETE FROM many WHERE id > 21;");
    EXPECT_TRUE(finishedResult(database->exportRows(QStringLiteral("many"), false)).truncated);
    exec("DELETE FROM many WHERE id > 20;");
    const PluginQueryResult twenty = finishedResult(database->exportRows(QStringLiteral("many"), false));
    EXPECT_EQ(twenty.rows.size(), 20);
    EXPECT_FALSE(twenty.truncated);

    const QString limits = QStringLiteral(
        "Plugin exports support up to eight columns and 32 KiB of preview data. Use native Export for larger data.");
    struct Case {
        const char* table;
        bool streaming;
        QString sentence; // empty: previewed
    };
    const QList<Case> cases = {
        {"nine", false, limits},
        {"nine", true, {}},
        {"bulky", false, limits},
        {"bulky", true, {}},
        {"typed_view", true, QStringLiteral("Choose an ordinary user table.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + (c.streaming ? " streaming" : ""));
        const auto preview = [&] { return finishedResult(database->exportRows(QString::fromLatin1(c.table), c.streaming)); };
        if (c.sentence.isEmpty()) {
            EXPECT_EQ(preview().rows.size(), c.table == std::string("nine") ? 1 : 2);
        } else {
            EXPECT_EQ(expectThrow<DatabaseError>(preview).detail(), c.sentence);
        }
    }
}

TEST_F(PluginDatabaseExportTest, SavesAPluginExportersTextOnlyWhileTheSessionHolds) {
    const QString destination = output(QStringLiteral("plugin.txt"));
    database->saveExport(QStringLiteral("a;b\n1;2\n"), destination, never, lease).waitForFinished();
    EXPECT_EQ(readAll(destination), QByteArray("a;b\n1;2\n"));

    const auto over = expectThrow<DatabaseError>(
        [&] { database->saveExport(QStringLiteral("x"), path + QStringLiteral("-wal"), confirmedReplace(path + QStringLiteral("-wal")), lease).waitForFinished(); });
    EXPECT_EQ(over.detail(), pluginExportSentence::protectedPath.toString());

    lease->revoke();
    const auto revoked = expectThrow<DatabaseError>(
        [&] { database->saveExport(QStringLiteral("new"), destination, confirmedReplace(destination), lease).waitForFinished(); });
    EXPECT_EQ(revoked.detail(), closedSentence);
    EXPECT_EQ(readAll(destination), QByteArray("a;b\n1;2\n"));
}

} // namespace
