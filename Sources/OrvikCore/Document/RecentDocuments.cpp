/*
 * Keeps the list of noted paths in the settings, reading it and writing it back whole on each
 * change.
 */
#include "OrvikCore/Document/RecentDocuments.h"

#include "OrvikCore/Foundation/Settings.h"

#include <QFileInfo>

namespace orvik {

namespace {
QString key() { return QStringLiteral("RecentDocuments"); }
} // namespace

QStringList RecentDocuments::paths() { return Settings::value(key()).toStringList(); }

void RecentDocuments::note(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList list = paths();
    // Removing the path first moves one noted again to the front instead of listing it twice.
    list.removeAll(absolute);
    list.prepend(absolute);
    while (list.size() > limit)
        list.removeLast();
    Settings::setValue(key(), list);
}

void RecentDocuments::clear() { Settings::remove(key()); }

} // namespace orvik
