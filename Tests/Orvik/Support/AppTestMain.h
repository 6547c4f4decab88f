#pragma once

#include "OrvikCore/Foundation/Paths.h"
#include "Orvik/Support/AppTestWaits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// Like QTEST_MAIN, but each test process gets a home and runtime folder of its own, so tests never
// share the data folder, the snapshot store or the private temporary folder (in the home's cache
// folder, SQLite's own temporary files there too, as in the program), nor touch the user's real
// data.
#define ORVIK_QTEST_MAIN(TestClass)                                                                  \
    int main(int argc, char** argv) {                                                                \
        QTemporaryDir home(QDir::tempPath() + QStringLiteral("/orvik-test-home-XXXXXX"));            \
        if (!home.isValid())                                                                         \
            return 2;                                                                                \
        qputenv("HOME", QFile::encodeName(home.path()));                                             \
        const QString runtime = home.filePath(QStringLiteral("runtime"));                            \
        QDir().mkpath(runtime);                                                                      \
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |            \
                                           QFileDevice::ExeOwner);                                   \
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));                                      \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                                          \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                                 \
        QStandardPaths::setTestModeEnabled(true);                                                    \
        orvik::usePrivateTemporaryFolderForSQLite();                                                 \
        std::signal(SIGPIPE, SIG_IGN);                                                               \
        QApplication app(argc, argv);                                                                \
        TestClass test;                                                                              \
        return QTest::qExec(&test, argc, argv);                                                      \
    }
