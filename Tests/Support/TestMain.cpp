#include "OrvikCore/Foundation/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Each test process gets a home and runtime folder of its own, so parallel tests never share
    // the data folder, the snapshot store or the private temporary folder (in the home's cache
    // folder), and the user's real data is never touched. The runtime folder is set, as on a
    // desktop, so that tests see it left alone.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/orvik-test-home-XXXXXX"));
    if (!home.isValid())
        return 2;
    qputenv("HOME", QFile::encodeName(home.path()));
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    QStandardPaths::setTestModeEnabled(true);
    // After the test mode, which moves the cache folder.
    orvik::usePrivateTemporaryFolderForSQLite();
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
