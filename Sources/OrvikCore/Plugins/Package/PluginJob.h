#pragma once

#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginMaterialization.h"
#include "OrvikCore/Plugins/Package/PluginJobResult.h"
#include "OrvikCore/Plugins/Package/PluginMutation.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;
class PluginDatabase;
class SQLiteConnection;
class SnapshotLease;

// A job a plugin declares: a read job returns a result, a write job a plan of changes the user
// reviews, committed behind a recovery snapshot.
struct PluginJob {
    static constexpr qsizetype listLimit = 8;

    QString id;
    QString title;
    QString mode; // "read" or "write"
    bool snapshotBeforeRun = false;
    // The job's input fields; absent means none.
    std::optional<QList<PluginInspectorField>> fields;

    // {"id", "title", "mode", "snapshotBeforeRun", "fields"}, the last only when present.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // All but "fields" required; throws JsonError.
    static PluginJob fromJson(const JsonReader& reader);
    static PluginJob fromJson(QByteArrayView text);

    // Checks a registered list against the plugin's manifest permissions, throwing DatabaseError
    // code 1: more than 8, a repeated id, a non-empty list without any of "database.read",
    // "schema.read" and "database.events", an id or title outside its rule: "Invalid job
    // registrations or missing read permission."; then a job that is neither a read job without
    // a snapshot nor a write job with one in a plugin holding "database.write": "Write jobs
    // require database.write permission and snapshotBeforeRun:true."; then each job's fields by
    // validateFieldDefinitions, whose error is passed on.
    static void validate(const QList<PluginJob>& jobs, const QStringList& permissions);
    // Checks values about to be given to a run of this job against its fields with
    // validateFieldValues (a job without fields accepts only no values); throws its error.
    void validate(const PluginInspectorValues& values) const;

    friend bool operator==(const PluginJob&, const PluginJob&) = default;
};

// A job of an installed plugin, as lists show it: identified by the plugin's id, "/" and the
// job's id.
struct InstalledJob {
    QString pluginID;
    QString pluginName;
    PluginJob job;

    QString id() const { return pluginID + u'/' + job.id; }
    friend bool operator==(const InstalledJob&, const InstalledJob&) = default;
};

// The write-mode table or database action a job panel stands for: the action's id and, for a
// table action, its table.
struct PluginJobActionContext {
    QString action;
    std::optional<QString> table;

    friend bool operator==(const PluginJobActionContext&, const PluginJobActionContext&) = default;
};

// Limits of a statement plan: at most 20 statements, each SQL text at most 32,768 bytes without
// NUL, at most 128 parameters per statement, each expected change count 0-100 and at most 100 in
// all, and the plan's compact JSON at most 65,536 bytes ("Job plans support up to 20 statements,
// 100 expected changed rows and 64 KiB."); then per parameter "NULL must omit its payload." or the
// value's conversion error. Throws DatabaseError (code 1).
void validateJobPlan(const QList<PluginMutation>& statements);

// A reviewed job plan waiting for the user's confirmation: either statements (confined to
// `allowedTable` when one is given) or a staged materialization. Copies share one lifetime:
// invalidating any of them ends them all.
struct PluginJobPlan {
    std::shared_ptr<PluginReadLifetime> lifetime = std::make_shared<PluginReadLifetime>();
    QUuid id;
    PluginJobResult result; // what the job reported with the plan, shown during review
    QList<PluginMutation> statements;
    std::optional<QString> allowedTable;
    std::optional<PluginBulkDraft> bulk;

    void invalidate() const { lifetime->revoke(); }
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

// What the plugin manager keeps of a prepared plan, under the plan's id, until the plan is
// committed or discarded: who made it at which permission revision, against which database and
// revision, the plan and its lease, and what a commit announces to automation rules (a completed
// job, "plugin/job", or a row inserted into a record form's table).
struct PluginJobDraft {
    QString plugin;
    std::int64_t generation = 0;
    std::shared_ptr<PluginDatabase> database;
    std::shared_ptr<PluginJobRevision> revision;
    std::shared_ptr<PluginReadLifetime> lease;
    PluginJobPlan plan;
    std::optional<QString> automationJob;
    std::optional<QString> automationInsertionTable;
};

} // namespace orvik
