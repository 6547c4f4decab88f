#pragma once

#include "OrvikCore/Foundation/Paths.h"
#include "Orvik/Support/AppTestWaits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <vector>

namespace orvik::test {

// The arguments a test process runs with. A test file whose longest functions run as ctest tests of
// their own names them in ORVIK_TEST_FUNCTIONS_APART (separated by commas); run without arguments,
// it then runs every other test function of `test`, so each function runs exactly once over them.
inline std::vector<QByteArray> testArguments(int argc, char** argv, const QMetaObject& test) {
    std::vector<QByteArray> arguments(argv, argv + argc);
    const QStringList apart = qEnvironmentVariable("ORVIK_TEST_FUNCTIONS_APART").split(u',', Qt::SkipEmptyParts);
    if (apart.isEmpty() || argc != 1)
        return arguments;
    const QStringList fixtures{QStringLiteral("initTestCase"), QStringLiteral("initTestCase_data"),
                               QStringLiteral("cleanupTestCase"), QStringLiteral("init"), QStringLiteral("cleanup")};
    for (int index = test.methodOffset(); index < test.methodCount(); ++index) {
        const QMetaMethod method = test.method(index);
        const QString name = QString::fromLatin1(method.name());
        if (method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Private &&
            method.parameterCount() == 0 && !name.endsWith(QLatin1String("_data")) && !fixtures.contains(name) &&
            !apart.contains(name))
            arguments.push_back(name.toLatin1());
    }
    return arguments;
}

} // namespace orvik::test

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
        std::vector<QByteArray> arguments = orvik::test::testArguments(argc, argv, TestClass::staticMetaObject); \
        std::vector<char*> pointers;                                                                 \
        for (QByteArray& argument : arguments)                                                       \
            pointers.push_back(argument.data());                                                     \
        return QTest::qExec(&test, int(pointers.size()), pointers.data());                           \
    }
