/*
 * Checks that the settings file is readable and writable by its owner alone, and that a link,
 * folder or FIFO found in its place is refused without changing a link's target. The first test
 * lets QSettings rewrite the file and then widens its mode by hand, to see makePrivate narrow it
 * again. The second plants an object at the path QSettings reports, or at the lock path beside it,
 * works with Settings, and then inspects the target, the file used instead and the refusal. It
 * clears the settings path when it starts and when it ends, since both tests use the same one.
 */
#include "OrvikCore/Foundation/Settings.h"

#include "Orvik/Support/AppTestMain.h"
#include "Support/FifoGuard.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;

namespace {
// stat follows a symbolic link, so a link gives the mode of its target. The mask keeps the
// permission bits and drops the file type; 0 stands for a failed call and matches no mode expected
// here.
unsigned modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}
} // namespace

class PrivateSettingsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theSettingsFileStaysOwnerOnly() {
        const QString path = Settings::makePrivate();
        QVERIFY(QFile::exists(path));
        QCOMPARE(modeOf(path), 0600u);
        {
            // The block ends the life of this QSettings before the mode is read, so its last write
            // is over by then.
            QSettings settings(QStringLiteral("Orvik"), QStringLiteral("Orvik"));
            settings.setValue(QStringLiteral("QueryHistory"), QStringList{QStringLiteral("SELECT 1")});
            settings.sync();
        }
        // Rewriting the file keeps its mode.
        QCOMPARE(modeOf(path), 0600u);

        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        QCOMPARE(Settings::makePrivate(), path);
        QCOMPARE(modeOf(path), 0600u);
        QCOMPARE(QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).value(QStringLiteral("QueryHistory")).toStringList(),
                 QStringList{QStringLiteral("SELECT 1")});
    }

    void aSettingsFileThatIsNotARegularFileOfOursIsLeftAlone_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symbolic link") << QStringLiteral("link");
        QTest::newRow("folder") << QStringLiteral("folder");
        QTest::newRow("FIFO") << QStringLiteral("fifo");
        QTest::newRow("symbolic link to a FIFO") << QStringLiteral("link to fifo");
        // This case leaves the settings path itself empty and puts the FIFO at the lock path
        // beside it.
        QTest::newRow("FIFO as its lock file") << QStringLiteral("fifo lock");
    }

    // Opening a FIFO for reading waits for a writer: nothing may open one before it is refused.
    void aSettingsFileThatIsNotARegularFileOfOursIsLeftAlone() {
        QFETCH(QString, kind);
        const QString path = QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).fileName();
        QFile::remove(path);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("target.conf"));
        const QString fifo = elsewhere.filePath(QStringLiteral("pipe"));
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[General]\nAppearance=dark\n");
        }
        QVERIFY(::chmod(QFile::encodeName(target).constData(), 0644) == 0);
        const QString lock = path + QStringLiteral(".lock");
        const auto makeFifo = [](const QString& at) { return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0; };
        if (kind == u"link")
            QVERIFY(QFile::link(target, path));
        else if (kind == u"folder")
            QVERIFY(QDir().mkpath(path));
        else if (kind == u"fifo")
            QVERIFY(makeFifo(path));
        else if (kind == u"link to fifo")
            QVERIFY(makeFifo(fifo) && QFile::link(fifo, path));
        else
            QVERIFY(makeFifo(lock));

        QString inUse;
        QVariant appearance;
        const test::FifoRun run = test::runBesideFifos(
            [&] {
                inUse = Settings::makePrivate();
                appearance = Settings::value(QStringLiteral("Appearance"));
                // A write through the link would replace dark with light in the target, which the
                // later comparison of its contents would show.
                Settings::setValue(QStringLiteral("Appearance"), QStringLiteral("light"));
                Settings::store()->sync();
            },
            {path, fifo, lock});
        QVERIFY(!run.blocked);
        QVERIFY(!run.failure);
        QCOMPARE(appearance, QVariant()); // defaults, not the target's
        QVERIFY(inUse != path);
        QVERIFY(!Settings::refusal().isEmpty());
        QCOMPARE(modeOf(target), 0644u); // the link's target is not narrowed
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("[General]\nAppearance=dark\n")); // nor rewritten
        QCOMPARE(modeOf(inUse), 0600u);
        // QFile::remove takes away a link and not its target, but cannot remove a folder.
        if (kind == u"folder")
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
        QFile::remove(lock);
    }
};

ORVIK_QTEST_MAIN(PrivateSettingsTest)
#include "tst_privatesettings.moc"
