#include "OrvikCore/Foundation/Paths.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

// The kernel's own limit on links followed while resolving one path.
constexpr int maximumLinksFollowed = 40;

// Checks the folder through one descriptor opened without following links, so the checks and
// the mode change apply to the very folder that was checked.
void requirePrivateFolder(const QString& folder) {
    FileDescriptor fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid()) {
        const int error = errno;
        if (error == ELOOP)
            throw FileError(error, folder,
                            QStringLiteral("Cannot use %1: It is a symbolic link.").arg(isolatedName(folder)));
        throw FileError::fromErrno(error, QStringLiteral("open"), folder);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), folder);
    if (info.st_uid != ::getuid())
        throw FileError(EPERM, folder,
                        QStringLiteral("Cannot use %1 for temporary files: It belongs to another user.")
                            .arg(isolatedName(folder)));
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("restrict access to"), folder);
}

QString readLink(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    QByteArray buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(native.constData(), buffer.data(), static_cast<size_t>(buffer.size()));
        if (length < 0)
            return QString();
        if (length < buffer.size())
            return QFile::decodeName(buffer.left(length));
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

QString dataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Orvik");
}

QString ensureDataFolder() {
    const QString folder = dataFolder();
    makePrivateFolder(folder, true);
    return folder;
}

QString privateTemporaryFolder() {
    // On disk, never in the runtime folder: that is a small folder in memory, which a large spool
    // or sort would fill for the whole session.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        throw FileError(ENOENT, QString(),
                        QStringLiteral("Cannot find a private folder for temporary files: The user's cache folder is unknown."));
    return checkedPrivateFolder(QDir::cleanPath(cache) + QStringLiteral("/Orvik/tmp"));
}

QString checkedPrivateFolder(const QString& folder) {
    makePrivateFolder(folder, true);
    requirePrivateFolder(folder);
    return folder;
}

void usePrivateTemporaryFolderForSQLite() {
    qputenv("SQLITE_TMPDIR", QFile::encodeName(privateTemporaryFolder()));
}

QString resolvedPath(const QString& path) {
    // Nothing is cleaned before the links are followed: "link/.." is the folder above the link's
    // target, as the kernel reads it, not the folder that holds the link. The current folder is
    // a real path already.
    const QString start = path.startsWith(u'/') ? path : QDir::currentPath() + u'/' + path;
    const QStringList startParts = start.split(u'/', Qt::SkipEmptyParts);
    std::deque<QString> pending(startParts.begin(), startParts.end());
    // Always a real path while `existing` holds, so ".." there means the physical parent.
    QStringList resolved;
    bool existing = true;
    int linksFollowed = 0;
    while (!pending.empty()) {
        const QString part = pending.front();
        pending.pop_front();
        if (part == QStringLiteral("."))
            continue;
        if (part == QStringLiteral("..")) {
            if (!resolved.isEmpty())
                resolved.removeLast();
            continue;
        }
        resolved.append(part);
        if (!existing)
            continue;
        const QString current = u'/' + resolved.join(u'/');
        struct stat info {};
        if (::lstat(QFile::encodeName(current).constData(), &info) != 0) {
            existing = false;
            continue;
        }
        if (!S_ISLNK(info.st_mode))
            continue;
        const QString target = readLink(current);
        if (target.isEmpty() || ++linksFollowed > maximumLinksFollowed) {
            existing = false; // A link loop or an unreadable link: keep the rest as written.
            continue;
        }
        resolved.removeLast();
        if (target.startsWith(u'/'))
            resolved.clear();
        const QStringList targetParts = target.split(u'/', Qt::SkipEmptyParts);
        pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
    }
    return u'/' + resolved.join(u'/');
}

QString resolvedEntryPath(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString name = path.mid(slash + 1);
    if (name.isEmpty() || name == u"." || name == u"..")
        return resolvedPath(path);
    const QString folderPart = slash < 0 ? QStringLiteral(".") : (slash == 0 ? QStringLiteral("/") : path.left(slash));
    const QString folder = resolvedPath(folderPart);
    return folder == u"/" ? folder + name : folder + u'/' + name;
}

QString snapshotStoreFolder() {
    static const QString root =
        QDir::cleanPath(QDir::current().absoluteFilePath(dataFolder() + QStringLiteral("/Snapshots")));
    return root;
}

bool liesBelowFolder(const QString& path, const QString& folder) {
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString root = resolvedPath(folder);
    const QString resolved = resolvedPath(path);
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    return resolved.size() > prefix.size() && resolved.startsWith(prefix);
}

} // namespace orvik
