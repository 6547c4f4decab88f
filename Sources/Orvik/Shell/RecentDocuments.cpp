/*
 * Keeps the recent paths, newest first, in the settings alone: each call opens its own QSettings,
 * and no list is held between calls.
 */
#include "Shell/RecentDocuments.h"

#include <QFileInfo>
#include <QSettings>

namespace orvik {

namespace {
QString key() { return QStringLiteral("RecentDocuments"); }
QSettings settings() { return QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")); }
} // namespace

QStringList RecentDocuments::paths() { return settings().value(key()).toStringList(); }

void RecentDocuments::note(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList list = paths();
    // Removing first keeps a path from appearing twice: noting C in A, B, C gives C, A, B.
    list.removeAll(absolute);
    list.prepend(absolute);
    while (list.size() > limit)
        list.removeLast();
    settings().setValue(key(), list);
}

void RecentDocuments::clear() { settings().remove(key()); }

} // namespace orvik
