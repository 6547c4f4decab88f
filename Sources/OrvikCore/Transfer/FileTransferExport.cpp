#include "OrvikCore/Transfer/FileTransfer.h"

#include "OrvikCore/Database/DatabaseError.h"

namespace orvik {

std::int64_t FileTransfer::exportNow(const QString&, const TableSchema&, const BrowseRequest&,
                                     const std::optional<QList<DatabaseRow>>&, const std::optional<QSet<int>>&,
                                     ExportFormat, const QString&, const Progress&) {
    throw DatabaseError(QStringLiteral("Export is not available yet."), 1);
}

} // namespace orvik
