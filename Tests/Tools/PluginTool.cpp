// orvik-plugin-tool inspect PACKAGE
//
// Reads a plugin package as the installer does (with the folder that contains it as its root) and
// prints its identifier, name, version, permissions and digest, or the sentence that refuses it
// with exit status 1. A developer command: built with the tests, never installed.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/PluginPackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3 || arguments.at(1) != u"inspect") {
        print(stderr, QStringLiteral("usage: orvik-plugin-tool inspect PACKAGE"));
        return 2;
    }
    return inspect(arguments.at(2));
}
