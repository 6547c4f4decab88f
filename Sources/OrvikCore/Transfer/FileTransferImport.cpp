#include "OrvikCore/Transfer/FileTransfer.h"

#include "OrvikCore/Database/DatabaseError.h"

namespace orvik {

QList<QStringList> FileTransfer::previewNow(const QString&, const CSVOptions&) {
    throw DatabaseError(QStringLiteral("Import is not available yet."), 1);
}

CSVImportResult FileTransfer::importNow(const QString&, const QString&, const QString&,
                                        const std::optional<TableSchema>&, const CSVOptions&, const Progress&) {
    throw DatabaseError(QStringLiteral("Import is not available yet."), 1);
}

} // namespace orvik
