#include "OrvikCore/Foundation/Settings.h"

#include "Orvik/Support/AppTestMain.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QDir>

#include <sys/stat.h>

using namespace orvik;

namespace {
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
    }

    void aSettingsFileThatIsNotARegularFileOfOursIsLeftAlone() {
        QFETCH(QString, kind);
        const QString path = QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).fileName();
        QFile::remove(path);
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("target.conf"));
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[General]\nAppearance=dark\n");
        }
        QVERIFY(::chmod(QFile::encodeName(target).constData(), 0644) == 0);
        if (kind == u"link")
            QVERIFY(QFile::link(target, path));
        else
            QVERIFY(QDir().mkpath(path));

        const QString inUse = Settings::makePrivate();
        QVERIFY(inUse != path);
        QVERIFY(!Settings::refusal().isEmpty());
        QCOMPARE(modeOf(target), 0644u); // the link's target is not narrowed
        QCOMPARE(Settings::value(QStringLiteral("Appearance")), QVariant()); // defaults, not the target's
        Settings::setValue(QStringLiteral("Appearance"), QStringLiteral("light"));
        Settings::store()->sync();
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("[General]\nAppearance=dark\n")); // nor rewritten
        QCOMPARE(modeOf(inUse), 0600u);
        if (kind == u"link")
            QFile::remove(path);
        else
            QDir(path).removeRecursively();
        // A refusal moves the program's settings elsewhere for good; the next row starts over.
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    }
};

ORVIK_QTEST_MAIN(PrivateSettingsTest)
#include "tst_privatesettings.moc"
