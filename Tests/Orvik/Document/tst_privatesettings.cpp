#include "OrvikCore/Foundation/Settings.h"

#include "Orvik/Support/AppTestMain.h"

#include <QFile>
#include <QSettings>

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
};

ORVIK_QTEST_MAIN(PrivateSettingsTest)
#include "tst_privatesettings.moc"
