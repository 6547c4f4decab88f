#include "OrvikCore/Plugins/Host/PluginExportFile.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

void PluginExportHandle::write(QByteArrayView bytes) const { calls_->writeAll(descriptor_, bytes, path_); }

PluginExportFileMark PluginExportFileMark::of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

std::optional<PluginExportFileMark> PluginExportFileMark::at(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return of(status);
}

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

// The destination's entry relative to the folder: its status, or none when it is absent.
std::optional<struct stat> inspect(const FileCalls& calls, int folder, const QByteArray& name,
                                   const QStringList& protectedPaths) {
    struct stat entry {};
    if (calls.fstatat(folder, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw refusal(pluginExportSentence::inspect);
    }
    if (!S_ISREG(entry.st_mode))
        throw refusal(pluginExportSentence::notRegular);
    // Hard links and other names of the database that the path comparison cannot see; a path
    // that cannot be read names nothing the destination could be.
    for (const QString& path : protectedPaths) {
        struct stat other {};
        if (calls.fstatat(AT_FDCWD, QFile::encodeName(path).constData(), &other, 0) == 0 &&
            other.st_dev == entry.st_dev && other.st_ino == entry.st_ino)
            throw refusal(pluginExportSentence::aliases);
    }
    return entry;
}

// Closes the staging file, removes its name while it still has one and closes the folder, on
// every way out.
struct Publication {
    const FileCalls& calls;
    FileDescriptor folder;
    FileDescriptor staging;
    QByteArray stagingName;
    bool stagingNamed = false;

    ~Publication() {
        staging.reset();
        if (stagingNamed)
            calls.unlinkat(folder.get(), stagingName.constData());
    }

    // Gives the staging file the name `to` without ever replacing an entry there.
    bool renameExclusive(const QByteArray& to) {
        bool linked = false;
        if (calls.publishNoReplace(folder.get(), stagingName.constData(), to.constData(), linked) != 0)
            return false;
        // The file is published; after a link, a staging name that cannot be removed now is tried
        // again on the way out.
        stagingNamed = linked && calls.unlinkat(folder.get(), stagingName.constData()) != 0;
        return true;
    }

    // Puts the staging file in the place of the existing file `to`, in one step.
    bool renameOver(const QByteArray& to) {
        if (calls.renameat(folder.get(), stagingName.constData(), to.constData()) != 0)
            return false;
        stagingNamed = false;
        return true;
    }
};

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

    Publication publication{calls, {}, {}, {}, false};
    publication.folder = FileDescriptor(
        calls.open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!publication.folder.isValid())
        throw refusal(pluginExportSentence::openFolder);
    const int folderFD = publication.folder.get();
    const QByteArray fileName = QFile::encodeName(name);

    // An existing file is replaced only when it is the one the user confirmed replacing: another
    // file swapped in after the answer was never seen.
    const std::optional<struct stat> before = inspect(calls, folderFD, fileName, guarded);
    if (before && replace.confirmedFile != PluginExportFileMark::of(*before))
        throw refusal(pluginExportSentence::confirmReplace);

    const QString staging =
        stagingPrefix.toString() + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    publication.stagingName = QFile::encodeName(staging);
    publication.staging = FileDescriptor(calls.openat(folderFD, publication.stagingName.constData(),
                                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!publication.staging.isValid())
        throw refusal(pluginExportSentence::createStaging);
    publication.stagingNamed = true;

    // A failing write names the file the user chose: the staging file is ours, and gone after it.
    const std::int64_t count = write(PluginExportHandle(publication.staging.get(), destination, calls));
    if (calls.sync(publication.staging.get()) != 0)
        throw refusal(pluginExportSentence::flush);
    check();

    const std::optional<struct stat> after = inspect(calls, folderFD, fileName, guarded);
    bool published = false;
    if (!before && !after)
        published = publication.renameExclusive(fileName);
    else if (before && after && replace.confirmedFile == PluginExportFileMark::of(*after))
        published = publication.renameOver(fileName);
    else
        throw refusal(pluginExportSentence::changed);
    if (!published)
        throw refusal(pluginExportSentence::publish);

    // The new name is in place; flushing the folder makes it outlast a crash. A folder that cannot
    // be flushed leaves it as durable as that file system makes it, and the file is published.
    (void)calls.sync(folderFD);
    return count;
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
