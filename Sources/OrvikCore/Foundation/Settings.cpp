#include "OrvikCore/Foundation/Settings.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

// Which settings file the process uses, and why the usual one was refused. There is one settings
// file for the whole process, decided at start by Settings::makePrivate and read by every setting
// on any thread, so this is process-wide on purpose; the mutex keeps a read from meeting a
// decision half made.
struct Choice {
    std::mutex mutex;
    // The folder that replaces the user's configuration folder once the settings file there was
    // refused; empty while that file is in use.
    QString replacementFolder;
    // Why the settings file was refused; empty otherwise.
    QString refusal;
};

Choice& choice() {
    static Choice shared;
    return shared;
}

// "Orvik/Orvik.conf" below `replacementFolder`, or below the user's configuration folder when it is
// empty: the file QSettings reads for the organisation and application "Orvik". It is named here,
// not asked of QSettings, because QSettings opens its files as it is made, and a FIFO there would
// wait for a writer for ever.
QString settingsFile(const QString& replacementFolder) {
    const QString folder = replacementFolder.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                               : replacementFolder;
    return folder + QStringLiteral("/Orvik/Orvik.conf");
}

// The settings file in use.
QString settingsFile() {
    Choice& chosen = choice();
    const std::lock_guard lock(chosen.mutex);
    return settingsFile(chosen.replacementFolder);
}

} // namespace

// The one file alone: no organisation-wide or system-wide files are read beside it.
std::unique_ptr<QSettings> Settings::store() {
    return std::make_unique<QSettings>(settingsFile(), QSettings::NativeFormat);
}

QVariant Settings::value(const QString& key, const QVariant& fallback) { return store()->value(key, fallback); }

void Settings::setValue(const QString& key, const QVariant& value) { store()->setValue(key, value); }

void Settings::remove(const QString& key) { store()->remove(key); }

namespace {

enum class Prepared { ready, refused };

// Whether nothing but a regular file (a link is not one) is at `path`. QSettings reads a lock file
// left at "<file>.lock" to see whether it is stale.
bool absentOrRegular(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) != 0 ? errno == ENOENT : S_ISREG(status.st_mode);
}

// Creates the file 0600 when absent; narrows an existing regular file of ours through a
// descriptor (so no link is followed); refuses anything else. Never waits on a FIFO.
Prepared prepareFile(const QString& path) {
    if (!absentOrRegular(path + QStringLiteral(".lock")))
        return Prepared::refused;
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
    // Each call starts from the usual place; nothing has opened the file before it is checked.
    Choice& chosen = choice();
    const std::lock_guard lock(chosen.mutex);
    chosen.replacementFolder.clear();
    chosen.refusal.clear();
    const QString path = settingsFile({});
    try {
        makePrivateFolder(QFileInfo(path).absolutePath(), true);
    } catch (const FileError&) {
        // An existing folder (or a link to one) is left as the user set it up.
    }
    if (prepareFile(path) == Prepared::ready)
        return path;

    // Start from defaults in a file of our own that nobody else can reach.
    chosen.refusal = QStringLiteral("The settings file \u201c%1\u201d is not a regular file of yours, so Orvik "
                                    "leaves it alone and starts with its default settings.")
                         .arg(isolatedName(path));
    try {
        const QString folder = privateTemporaryFolder() + QStringLiteral("/settings");
        makePrivateFolder(folder, true);
        chosen.replacementFolder = folder;
    } catch (const FileError&) {
        chosen.replacementFolder = QStringLiteral("/nonexistent");
    }
    const QString replacement = settingsFile(chosen.replacementFolder);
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

QString Settings::refusal() {
    Choice& chosen = choice();
    const std::lock_guard lock(chosen.mutex);
    return chosen.refusal;
}

} // namespace orvik
