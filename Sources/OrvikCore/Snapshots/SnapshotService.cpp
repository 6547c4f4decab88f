#include "OrvikCore/Snapshots/SnapshotService.h"

#include "OrvikCore/Foundation/Paths.h"

#include <QDir>

namespace orvik {

QString SnapshotService::defaultRoot() {
    static const QString root = QDir::cleanPath(QDir::current().absoluteFilePath(dataFolder() + QStringLiteral("/Snapshots")));
    return root;
}

bool SnapshotService::isManagedSnapshot(const QString& path) {
    if (path.isEmpty())
        return false;
    // The root is resolved on every call: its links may be created or changed while we run.
    const QString root = resolvedPath(defaultRoot());
    const QString resolved = resolvedPath(path);
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    return resolved.size() > prefix.size() && resolved.startsWith(prefix);
}

} // namespace orvik
