#include "OrvikCore/Plugins/Host/PluginExportFile.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace orvik {

namespace {

DatabaseError refusal(QStringView sentence) { return DatabaseError(sentence.toString(), 1); }

// The database file and its journal companions, under both the clean and the resolved path.
QStringList protectedPaths(const std::optional<QString>& source) {
    QStringList paths;
    if (!source)
        return paths;
    const QString clean = QDir::cleanPath(QDir(*source).absolutePath());
    for (const QString& base : {clean, resolvedPath(clean)}) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            const QString path = base + QLatin1String(suffix);
            if (!paths.contains(path))
                paths.append(path);
        }
    }
    return paths;
}

// The sentence of each refusal of the publisher's own steps.
QStringView sentenceOf(FilePublishError::Step step) {
    using Step = FilePublishError::Step;
    switch (step) {
    case Step::openFolder:
        return pluginExportSentence::openFolder;
    case Step::inspect:
        return pluginExportSentence::inspect;
    case Step::unconfirmed:
        return pluginExportSentence::confirmReplace;
    case Step::createStaging:
    case Step::permissions:
        return pluginExportSentence::createStaging;
    case Step::flush:
    case Step::close:
        return pluginExportSentence::flush;
    case Step::changed:
        return pluginExportSentence::changed;
    case Step::replace:
    case Step::publishNew:
        return pluginExportSentence::publish;
    }
    return pluginExportSentence::publish;
}

} // namespace

std::int64_t PluginExportFile::stream(const QString& destination, const std::optional<QString>& source,
                                      PluginExportReplace replace, const Check& check, const Write& write,
                                      const FileCalls& calls) {
    // Security-scoped access has no counterpart on this platform; the process's own rights apply.
    check();

    const QString name = destination.mid(destination.lastIndexOf(u'/') + 1);
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(QChar(u'\0')))
        throw refusal(pluginExportSentence::invalidFilename);
    const QString finalPath = resolvedEntryPath(destination);
    const QString folder = finalPath.left(std::max<qsizetype>(1, finalPath.lastIndexOf(u'/')));

    if (SnapshotService::isManagedSnapshot(finalPath) || SnapshotService::isManagedSnapshot(destination))
        throw refusal(pluginExportSentence::snapshot);
    // The application's own state (plugin approvals and packages, the edit history, automations)
    // is never a plugin's to write, not even with a confirmed replacement.
    const QString ownData = dataFolder();
    if (folder == resolvedPath(ownData) || liesBelowFolder(folder, ownData))
        throw refusal(pluginExportSentence::dataFolder);

    const QStringList guarded = protectedPaths(source);
    for (const QString& path : guarded) {
        if (finalPath.compare(path, Qt::CaseInsensitive) == 0)
            throw refusal(pluginExportSentence::protectedPath);
    }

    FilePublishing publishing;
    publishing.stagingPrefix = stagingPrefix.toString().toLatin1();
    publishing.replacement =
        replace.confirmedFile ? FileReplacement::confirmed(*replace.confirmedFile) : FileReplacement::nothing();
    publishing.examine = [&calls, &guarded](const struct stat& entry) {
        if (!S_ISREG(entry.st_mode))
            throw refusal(pluginExportSentence::notRegular);
        // Hard links and other names of the database that the path comparison cannot see; a path
        // that cannot be read names nothing the destination could be.
        for (const QString& path : guarded) {
            struct stat other {};
            if (calls.fstatat(AT_FDCWD, QFile::encodeName(path).constData(), &other, 0) == 0 &&
                other.st_dev == entry.st_dev && other.st_ino == entry.st_ino)
                throw refusal(pluginExportSentence::aliases);
        }
    };
    publishing.beforePublishing = check;
    // A failing write names the file the user chose: the staging file is ours, and gone after it.
    publishing.shownPath = destination;
    // A folder that cannot be flushed leaves the published file as durable as that file system
    // makes it.
    try {
        return publishFile(finalPath, publishing, write, calls).count;
    } catch (const FilePublishError& failure) {
        throw refusal(sentenceOf(failure.step()));
    }
}

void PluginExportFile::write(const QString& text, const QString& destination, const std::optional<QString>& source,
                             PluginExportReplace replace, const Check& check, const FileCalls& calls) {
    const QByteArray bytes = text.toUtf8();
    stream(destination, source, replace, check,
           [&bytes](const PluginExportHandle& handle) -> std::int64_t {
               handle.write(bytes);
               return 0;
           },
           calls);
}

} // namespace orvik
