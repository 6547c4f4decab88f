#include "Shell/PrivateSettings.h"

#include "Foundation/FileSafety.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

QString makeSettingsPrivate() {
    const QString path = QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).fileName();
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
