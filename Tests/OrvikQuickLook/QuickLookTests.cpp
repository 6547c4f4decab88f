#include "PreviewProvider.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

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

CommandResult runCommand(const QString& file) {
    QProcess process;
    process.start(QStringLiteral(ORVIK_QUICKLOOK_COMMAND), {file});
    if (!process.waitForFinished(20000)) {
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
    const PreviewReply reply = first.result();
    EXPECT_EQ(reply.title, QStringLiteral("inventory.sqlite"));
    EXPECT_EQ(reply.contentType, QStringLiteral("text/plain"));
    EXPECT_EQ(reply.contentSize, QSize(650, 460));
    EXPECT_EQ(reply.stringEncoding, QStringLiteral("UTF-8"));
    EXPECT_EQ(QString::fromUtf8(reply.data()), DatabaseReader::summary(path));
    EXPECT_EQ(second.result().title, reply.title);

    auto failing = provider.providePreview({dbs.path(QStringLiteral("missing.sqlite"))});
    EXPECT_THROW(failing.waitForFinished(), DatabaseError);
}

TEST(QuickLookCommand, PrintsTheSampleSummary) {
    const CommandResult result = runCommand(QStringLiteral(ORVIK_SAMPLE_DATABASE));
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.startsWith(QStringLiteral("inventory.sqlite\nSQLite Database\n\n6 tables \u00B7 1 views \u00B7 ")))
        << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("\n\nTABLES\ncustomers\norder_items\norders\nproducts\nstock_log\nsuppliers\n\nModified ")))
        << result.out.toStdString();
    EXPECT_TRUE(result.err.isEmpty());
}

TEST(QuickLookCommand, ExplainsFilesItCannotSummarize) {
    test::TemporaryDatabases dbs;
    QFile text(dbs.path(QStringLiteral("notes.sqlite")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write(QByteArray(2048, 'n'));
    text.close();
    QFile empty(dbs.path(QStringLiteral("empty.sqlite")));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    const QString fifo = dbs.path(QStringLiteral("pipe.sqlite"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const QString notADatabase = QStringLiteral(
        "SQLite cannot recognize this file. It may not be a SQLite database, may be encrypted, or may have a damaged header. "
        "Encrypted databases are not supported.\n");
    struct Case {
        QString file;
        QString error; // empty: only "not empty" is checked
    };
    const Case cases[] = {
        {text.fileName(), notADatabase},
        {empty.fileName(), notADatabase},
        {fifo, QStringLiteral("This is not a regular file.\n")},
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
