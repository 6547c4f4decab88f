#include "OrvikCore/Foundation/Settings.h"

#include "OrvikCore/Foundation/FileSafety.h"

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

QString Settings::makePrivate() {
    const QString path = store()->fileName();
    try {
        makePrivateFolder(QFileInfo(path).absolutePath(), true);
    } catch (const FileError&) {
        // An existing folder (or a link to one) is left as the user set it up.
    }
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno == EEXIST)
        ::chmod(native.constData(), 0600);
    return path;
}

} // namespace orvik
