#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Snapshots/DatabaseDiffService.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"
#include "OrvikCore/Foundation/FileSweep.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Foundation/Settings.h"
#include "Orvik/Shell/AppDelegate.h"
#include "Orvik/Shell/SingleInstance.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>

#include <csignal>
#include <cstdio>
#include <exception>

using namespace orvik;

int main(int argc, char** argv) {
    // A closed pipe shows up as EPIPE on the write instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    // SQLite's temporary files stay in the private folder, never in the shared /tmp.
    try {
        usePrivateTemporaryFolderForSQLite();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvik: %s\n", error.what());
    }
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvik"));
    QApplication::setApplicationName(QStringLiteral("Orvik"));
    Settings::makePrivate();
    QApplication::setApplicationDisplayName(QStringLiteral("Orvik"));
    QGuiApplication::setDesktopFileName(QStringLiteral("orvik"));
    QApplication::setQuitOnLastWindowClosed(true);

    const QStringList arguments = QApplication::arguments();

    // A program already running for this user takes the files (or just comes forward).
    SingleInstance instance;
    if (instance.handOff(AppDelegate::handedOverFiles(arguments)))
        return 0;
    instance.listen();

    QueryExecutor::sweepStaleSpools();
    DatabaseDiffService::sweepAbandonedResults();
    ReviewedChanges::sweepAbandonedPlans();
    // Older versions kept their temporary files in the runtime folder.
    sweepRetiredTemporaryFolder();

    // A settings file that could not be used safely is said once, at start.
    if (const QString refusal = Settings::refusal(); !refusal.isEmpty()) {
        QMessageBox alert(QMessageBox::Warning, QStringLiteral("Orvik"), QStringLiteral("Orvik uses its default settings"),
                          QMessageBox::Ok);
        alert.setInformativeText(refusal);
        alert.exec();
    }

    AppDelegate delegate;
    delegate.acceptHandOffs(instance);
    delegate.applicationDidFinishLaunching(arguments);
    application.exec();
    return 0;
}
