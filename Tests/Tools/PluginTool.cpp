// orvik-plugin-tool inspect PACKAGE
// orvik-plugin-tool run PACKAGE [--command ID] [--timeout SECONDS]
//
// `run` starts the package's entry in the isolated runner installed beside this tool, through the
// same runtime the application uses, asking for the plugin's offerings or running one command, and
// prints the reply as JSON, or the run's sentence with exit status 1. The run has no database:
// each database call is answered with the runtime's refusal. `--timeout` replaces the run's time
// limit (the application's, 3 seconds).
//
// Reads a plugin package as the installer does (with the folder that contains it as its root) and
// prints its identifier, name, version, permissions and digest, or the sentence that refuses it
// with exit status 1. A developer command: built with the tests, never installed.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Plugins/Package/PluginPackage.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <memory>

using namespace orvik;

namespace {

void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = (text + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

int inspect(const QString& argument) {
    const QString package = QDir::cleanPath(QFileInfo(argument).absoluteFilePath());
    const QString root = QFileInfo(package).absolutePath();
    try {
        const PluginPackage read = PluginPackage::read(package, root);
        const PluginManifest& manifest = read.manifest;
        print(stdout, QStringLiteral("id: ") + manifest.id);
        print(stdout, QStringLiteral("name: ") + manifest.name);
        print(stdout, QStringLiteral("version: ") + manifest.version);
        print(stdout, QStringLiteral("permissions: ") +
                          (manifest.permissions.isEmpty() ? QStringLiteral("none") : manifest.permissions.join(QStringLiteral(", "))));
        print(stdout, QStringLiteral("digest: ") + read.digest);
        return 0;
    } catch (const DatabaseError& error) {
        print(stderr, error.detail());
    } catch (const JsonError& error) {
        print(stderr, error.description());
    } catch (const FileError& error) {
        print(stderr, error.description());
    }
    return 1;
}

int run(const QString& argument, const std::optional<QString>& command, double timeout) {
    const QString package = QDir::cleanPath(QFileInfo(argument).absoluteFilePath());
    try {
        const PluginPackage read = PluginPackage::read(package, QFileInfo(package).absolutePath());
        PluginRequest request;
        request.requiresIsolation = true;
        request.eventsAvailable = command.has_value();
        request.source = read.source;
        request.command = command;
        // One run, then the tool ends.
        PluginRuntime runtime(PluginRuntime::bundledRunner(),
                              std::make_shared<PluginRunnerAdmission>(PluginRunnerAdmission::programCapacity), timeout,
                              PluginRuntime::defaultJobTimeout, PluginRuntime::defaultMemoryLimit, monotonicSeconds,
                              PluginRuntime::Spare::none);
        PluginRuntime::JobEventHandler events;
        if (command)
            events = [](const PluginJobEvent& event) {
                print(stderr, QStringLiteral("%1: %2").arg(event.level.value_or(QString()), event.message.value_or(QString())));
                return QtFuture::makeReadyFuture();
            };
        const PluginReply reply = finishedResult(runtime.invoke(request, {}, events));
        print(stdout, QString::fromUtf8(reply.toJson()));
        return 0;
    } catch (...) {
        print(stderr, failureSentence(std::current_exception()));
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 3 && arguments.at(1) == u"inspect")
        return inspect(arguments.at(2));
    double timeout = PluginRuntime::defaultTimeout;
    if (arguments.size() >= 5 && arguments.at(arguments.size() - 2) == u"--timeout") {
        bool number = false;
        timeout = arguments.constLast().toDouble(&number);
        if (!number || !(timeout > 0))
            timeout = -1;
        arguments.resize(arguments.size() - 2);
    }
    if (timeout > 0 && arguments.size() == 3 && arguments.at(1) == u"run")
        return run(arguments.at(2), std::nullopt, timeout);
    if (timeout > 0 && arguments.size() == 5 && arguments.at(1) == u"run" && arguments.at(3) == u"--command")
        return run(arguments.at(2), arguments.at(4), timeout);
    print(stderr, QStringLiteral("usage: orvik-plugin-tool inspect PACKAGE\n"
                                 "       orvik-plugin-tool run PACKAGE [--command ID] [--timeout SECONDS]"));
    return 2;
}
