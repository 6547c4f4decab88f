/*
 * Checks how a plugin's exported text is saved to disk, through PluginCommandFile directly and
 * through PluginDatabase::saveExport. A test makes a lease, starts a save under it and turns the
 * returned future into a sentence with failureOf, so that successes and refusals are compared in
 * the same way. It then looks at the disk itself, because a refused save must not create or change
 * a file.
 */
#include "OrvikCore/Plugins/Host/PluginCommandFile.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

using namespace orvik;
using namespace orvik::test;

namespace {

// Success gives a fixed marker and not an empty string, so a refusal that was expected but did not
// happen reads clearly in the mismatch.
QString failureOf(QFuture<void> future) {
    try {
        finishedResult(future);
    } catch (...) {
        return failureSentence(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

QByteArray contents(const QString& path) {
    QFile file(path);
    // A file that cannot be opened is reported here and then reads as empty, so the caller's
    // comparison still runs.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Everything in the folder, hidden staging files included.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

TEST(PluginCommandFile, SavesATextOfAtMost64KiBAsANewFile) {
    PluginCommandFile saver;
    const QTemporaryDir folder;
    const auto lease = std::make_shared<PluginReadLifetime>();
    const QString fits = folder.filePath(QStringLiteral("fits.txt"));
    // Multi-byte characters: the limit counts UTF-8 bytes.
    const QString limit = QString(65534 / 2, QChar(0x00e9)) + QStringLiteral("ab");
    // 32767 characters of two bytes give 65534 bytes and the two ASCII letters make 65536,
    // although the string has only 32769 UTF-16 units.
    ASSERT_EQ(limit.toUtf8().size(), 65536);
    EXPECT_EQ(failureOf(saver.save(limit, fits, lease)), QStringLiteral("(no failure)"));
    EXPECT_EQ(contents(fits), limit.toUtf8());

    const QString over = folder.filePath(QStringLiteral("over.txt"));
    // One more ASCII letter makes 65537 bytes, the smallest size that is refused.
    EXPECT_EQ(failureOf(saver.save(limit + u'c', over, lease)),
              QStringLiteral("Export output exceeds 64 KiB."));
    EXPECT_EQ(entries(folder.path()), QStringList{QStringLiteral("fits.txt")});
}

TEST(PluginCommandFile, NeverReplacesAFileAndStopsOnceTheLeaseIsRevoked) {
    PluginCommandFile saver;
    const QTemporaryDir folder;
    const auto lease = std::make_shared<PluginReadLifetime>();
    const QString existing = folder.filePath(QStringLiteral("existing.txt"));
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old");
    }
    EXPECT_EQ(failureOf(saver.save(QStringLiteral("new"), existing, lease)),
              QStringLiteral("Confirm replacement of the existing export file."));
    EXPECT_EQ(contents(existing), "old");

    // The target below is a new name, so the revoked lease is the one reason left to refuse it.
    lease->revoke();
    EXPECT_EQ(failureOf(saver.save(QStringLiteral("new"), folder.filePath(QStringLiteral("n.txt")), lease)),
              QStringLiteral("The database session is closed or replaced."));
    EXPECT_EQ(entries(folder.path()), QStringList{QStringLiteral("existing.txt")});
}

TEST(PluginCommandFile, NeverWritesIntoTheApplicationsOwnData) {
    PluginCommandFile saver;
    const auto lease = std::make_shared<PluginReadLifetime>();
    const QString approvals = dataFolder() + QStringLiteral("/plugin-approvals.json");
    ASSERT_TRUE(QDir().mkpath(dataFolder()));
    // The real data folder may already hold this file, so the test compares its presence before
    // and after instead of demanding that it is absent.
    const bool existed = QFile::exists(approvals);
    EXPECT_EQ(failureOf(saver.save(QStringLiteral("{}"), approvals, lease)),
              QStringLiteral("Plugins cannot write into Orvik's own data folder."));
    EXPECT_EQ(QFile::exists(approvals), existed);
}

TEST(PluginDatabaseSaveExport, RefusesATextOver64KiB) {
    TemporaryDatabases databases;
    PluginDatabase database(databases.create(QStringLiteral("main.sqlite"), "CREATE TABLE t(x);"));
    finishedResult(database.prepare());
    const auto lease = std::make_shared<PluginReadLifetime>();
    const QString fits = databases.path(QStringLiteral("fits.txt"));
    // Here the text is plain ASCII, so 65536 characters are also 65536 bytes.
    EXPECT_EQ(failureOf(database.saveExport(QString(65536, u'x'), fits, PluginExportReplace::never(), lease)), QStringLiteral("(no failure)"));
    EXPECT_EQ(contents(fits).size(), 65536);
    const QString over = databases.path(QStringLiteral("over.txt"));
    EXPECT_EQ(failureOf(database.saveExport(QString(65537, u'x'), over, PluginExportReplace::never(), lease)),
              QStringLiteral("Export output exceeds 64 KiB."));
    EXPECT_FALSE(QFile::exists(over));
}
