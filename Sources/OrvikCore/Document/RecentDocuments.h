#pragma once

#include <QString>
#include <QStringList>

namespace orvik {

// The Open Recent list: absolute paths in the settings key "RecentDocuments", newest first, at
// most ten.
class RecentDocuments {
public:
    static constexpr int limit = 10;
    static QStringList paths();
    static void note(const QString& path);
    static void clear();
};

} // namespace orvik
