#pragma once

#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Plugins/Package/PluginMaterialization.h"
#include "OrvikCore/Plugins/Package/PluginMutation.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class SQLiteConnection;
class SnapshotLease;

// Limits of a statement plan: at most 20 statements, each SQL text at most 32,768 bytes without
// NUL, at most 128 parameters per statement, each expected change count 0-100 and at most 100 in
// all, and the plan's compact JSON at most 65,536 bytes ("Job plans support up to 20 statements,
// 100 expected changed rows and 64 KiB."); then per parameter "NULL must omit its payload." or the
// value's conversion error. Throws DatabaseError (code 1).
void validateJobPlan(const QList<PluginMutation>& statements);

// A reviewed job plan waiting for the user's confirmation: either statements (confined to
// `allowedTable` when one is given) or a staged materialization.
struct PluginJobPlan {
    QList<PluginMutation> statements;
    std::optional<QString> allowedTable;
    std::optional<PluginBulkDraft> bulk;

    const PluginBulkReview* bulkReview() const { return bulk ? &bulk->review : nullptr; }
    bool hasChanges() const { return bulk.has_value() || !statements.isEmpty(); }
    std::int64_t expectedChanges() const {
        if (bulk)
            return bulk->review.removedRows + bulk->review.insertedRows;
        std::int64_t total = 0;
        for (const PluginMutation& statement : statements)
            total += statement.expectedChanges;
        return total;
    }
};

// The database state a job plan was computed against: a read-only connection kept open for as
// long as the revision exists (SQLite's data version is only comparable on one connection), the
// data version read on it, and the file's identity. Made only by PluginDatabase::jobRevision();
// destroying it closes the connection.
class PluginJobRevision {
public:
    PluginJobRevision(std::shared_ptr<SQLiteConnection> connection, SQLiteValue version, QString identity)
        : connection_(std::move(connection)), version_(std::move(version)), identity_(std::move(identity)) {}
    PluginJobRevision(const PluginJobRevision&) = delete;
    PluginJobRevision& operator=(const PluginJobRevision&) = delete;

    SQLiteConnection& connection() const { return *connection_; }
    const SQLiteValue& version() const noexcept { return version_; }
    const QString& identity() const noexcept { return identity_; }

private:
    std::shared_ptr<SQLiteConnection> connection_;
    SQLiteValue version_;
    QString identity_;
};

// A committed job plan: the rows it changed and the lease on the recovery snapshot taken before.
struct PluginJobCommit {
    std::int64_t changedRows = 0;
    std::shared_ptr<SnapshotLease> snapshot;
};

} // namespace orvik
