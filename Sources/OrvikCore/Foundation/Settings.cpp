#include "OrvikCore/Foundation/Settings.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {
const QString organisation = QStringLiteral("Orvik");
} // namespace

std::unique_ptr<QSettings> Settings::store() { return std::make_unique<QSettings>(organisation, organisation); }

QVariant Settings::value(const QString& key, const QVariant& fallback) { return store()->value(key, fallback); }

void Settings::setValue(const QString& key, const QVariant& value) { store()->setValue(key, value); }

void Settings::remove(const QString& key) { store()->remove(key); }

namespace {

QString& refusalText() {
    static QString text;
    return text;
}

enum class Prepared { ready, refused };

// Creates the file 0600 when absent; narrows an existing regular file of ours through a
// descriptor (so no link is followed); refuses anything else.
Prepared prepareFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return Prepared::ready;
    }
    if (errno != EEXIST)
        return Prepared::ready; // an unwritable folder: QSettings reports nothing and keeps defaults
    fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Prepared::refused; // a symbolic link (ELOOP) or a file we may not read
    struct stat status {};
    const bool ours = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
    if (ours && (status.st_mode & 07777) != 0600)
        ::fchmod(fd, 0600);
    ::close(fd);
    return ours ? Prepared::ready : Prepared::refused;
}

} // namespace

QString Settings::makePrivate() {
    const QString path = store()->fileName();
    try {
        makePrivateFolder(QFileInfo(path).absolutePath(), true);
    } catch (const FileError&) {
        // An existing folder (or a link to one) is left as the user set it up.
    }
    if (prepareFile(path) == Prepared::ready)
        return path;

    // Start from defaults in a file of our own that nobody else can reach.
    refusalText() = QStringLiteral("The settings file \u201c%1\u201d is not a regular file of yours, so Orvik "
                                   "leaves it alone and starts with its default settings.")
                        .arg(path);
    try {
        const QString folder = privateTemporaryFolder() + QStringLiteral("/settings");
        makePrivateFolder(folder, true);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    } catch (const FileError&) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/nonexistent"));
    }
    const QString replacement = store()->fileName();
    try {
        makePrivateFolder(QFileInfo(replacement).absolutePath(), true);
        // Each start begins from the defaults.
        ::unlink(QFile::encodeName(replacement).constData());
        prepareFile(replacement);
    } catch (const FileError&) {
        // Nothing can be written: the settings stay at their defaults in memory.
    }
    return replacement;
}

QString Settings::refusal() { return refusalText(); }

} // namespace orvik
