#pragma once

#include <QString>

namespace orvik {

class SnapshotService {
public:
    // The snapshot store's default folder: "Snapshots" in the data folder, absolute and clean.
    static QString defaultRoot();

    // True when `path` names a file anywhere below the default store folder (not the folder
    // itself), once both are made absolute and their symbolic links resolved. Reads no file
    // contents and never fails; the path need not exist.
    static bool isManagedSnapshot(const QString& path);
};

} // namespace orvik
