#include "OrvikCore/Snapshots/SnapshotService.h"

#include "OrvikCore/Foundation/Paths.h"

namespace orvik {

QString SnapshotService::defaultRoot() { return snapshotStoreFolder(); }

bool SnapshotService::isManagedSnapshot(const QString& path) { return liesBelowFolder(path, snapshotStoreFolder()); }

} // namespace orvik
