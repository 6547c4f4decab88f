#pragma once

// The private plan of one prepared review, shared by the stager's source files only.

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/RowIdentity.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/PluginWritePolicy.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

// One prepared review: the read connection inside its read transaction, the staging database in
// its private folder, and what proves at commit time that nothing changed since. The folder goes
// (with everything in it) when the plan goes.
struct ReviewedChanges::Plan {
    QUuid id;
    QString source;
    TableSchema schema;
    ComparisonIdentity identity;
    std::shared_ptr<SQLiteConnection> read;
    std::shared_ptr<SQLiteConnection> store;
    QString directory;
    // Held while the plan lives, so that a sweep at another start leaves its folder alone.
    std::optional<FileLock> directoryLock;
    FileIdentity fileID;
    SQLiteValue version;
    std::shared_ptr<PluginWritePolicy> policy;
    std::int64_t ticket = 0;
    std::int64_t scanned = 0;
    std::int64_t inserted = 0;
    std::int64_t updated = 0;
    std::int64_t unchanged = 0;
    QList<ChangePreview> preview;
    // The prepared insert of `append`, made on first use.
    std::optional<SQLiteStatement> insertChange;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    // Closes the connections, then removes the staging folder (failures ignored).
    ~Plan();

    ChangeReview review() const;
};

namespace reviewed {

// "PRAGMA data_version" of a connection, read by storage class.
SQLiteValue dataVersion(SQLiteConnection& connection);
// The file's identity (a file replaced at the same path compares unequal); code 1 "Cannot identify
// this database file." when there is none or it cannot be read.
FileIdentity fileID(const QString& path);
// Under the policy's lock: writes still enabled and the epoch still the plan's ticket (else the
// revoked-access sentence); stops first when the calling task is cancelled.
void requireAccess(const ReviewedChanges::Plan& plan);
[[noreturn]] void refuse(const QString& sentence);
// The guarded UPDATE of a staged update that sets `columns`: a plain "k" IS ? per key column (so
// the key's index finds the row), then for every column typeof(c)=typeof(?) AND c COLLATE BINARY
// IS ?. Parameters: the new values of `columns`, the key values, then each old value twice.
QByteArray guardedUpdate(const TableSchema& schema, const ComparisonIdentity& identity,
                         const QStringList& columns);

// The shared limits, lowered by tests to reach them with small tables.
struct Limits {
    std::atomic<std::int64_t> changes{ReviewedChanges::changeLimit};
    std::atomic<std::int64_t> scanned{ReviewedChanges::cleanupScanLimit};
};
Limits& limits();

} // namespace reviewed

} // namespace orvik
