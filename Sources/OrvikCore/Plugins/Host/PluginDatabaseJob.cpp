/*
 * Ties a plugin's write job to the database state that was reviewed, and commits it only while
 * that state holds. jobRevision opens a read-only connection and keeps it together with its data
 * version and the file's identity; later checks read the version again on that same connection.
 * commitJob fills in the steps of a reserved write, which bulkWrite carries out, or passes a bulk
 * plan on to commitMaterialization. The steps share the start time and the row count through
 * shared pointers, because they can outlive the call that made them.
 */
#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Host/PluginBulk.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <sqlite3.h>

namespace orvik {

namespace {

// Counted from the moment beforeHistory notes, not from the call to commitJob.
constexpr double jobCommandSeconds = 3;

DatabaseError refusal(const QString& sentence) { return DatabaseError(sentence, 1); }

DatabaseError changedAfterReview() {
    return refusal(QStringLiteral("The database changed after job review. Generate a new plan."));
}

} // namespace

// SQLite changes this value when another connection commits, and it means something only against
// an earlier value from the same connection. That is why a revision carries its connection.
SQLiteValue PluginDatabase::jobDataVersion(SQLiteConnection& connection) {
    SQLiteStatement statement = connection.prepare(QByteArrayLiteral("PRAGMA data_version"));
    if (!statement.step())
        throw refusal(QStringLiteral("Cannot inspect database changes."));
    return statement.value(0);
}

void PluginDatabase::checkJobRevisionNow(const PluginJobRevision& revision) const {
    checkJobSession();
    // The identity has to be compared as well: if another file took the path, the kept connection
    // would go on reading the old one and report no change.
    if (appFileIdentity() != revision.identity())
        throw changedAfterReview();
    if (jobDataVersion(revision.connection()) != revision.version())
        throw changedAfterReview();
}

QFuture<std::shared_ptr<PluginJobRevision>> PluginDatabase::jobRevision() {
    return executor_.run([this] {
        checkJobSession();
        const QString identity = appFileIdentity();
        // Refuses a session that has no recorded identity, and one whose path now leads to a
        // different file.
        if (!identity_ || *identity_ != identity)
            throw refusal(QStringLiteral("Choose the actual database file for a write job."));
        SQLiteConnection::Options options;
        options.readOnly = true;
        options.cancellation = std::make_shared<CancellationHandle>();
        // Dropped again, and so closed, when reading the version fails.
        auto connection = SQLiteConnection::open(databasePath_, options);
        SQLiteValue version = jobDataVersion(*connection);
        return std::make_shared<PluginJobRevision>(std::move(connection), std::move(version), *identity_);
    });
}

QFuture<void> PluginDatabase::checkJobRevision(std::shared_ptr<PluginJobRevision> revision) {
    return executor_.run([this, revision = std::move(revision)] {
        // Tested inside the job, so a missing revision reaches the caller through the future, like
        // the other failures.
        if (!revision)
            throw changedAfterReview();
        checkJobRevisionNow(*revision);
    });
}

QFuture<PluginJobCommit> PluginDatabase::commitJob(PluginJobPlan plan, std::shared_ptr<PluginJobRevision> revision,
                                                   std::int64_t ticket, std::shared_ptr<PluginReadLifetime> lease,
                                                   std::shared_ptr<SnapshotService> snapshots,
                                                   std::function<void(std::int64_t)> rowProgress,
                                                   SnapshotService::Progress progress,
                                                   std::optional<PluginHistoryContext> history,
                                                   CancellationToken token) {
    if (plan.bulk)
        return commitMaterialization(std::move(*plan.bulk), std::move(revision), ticket, std::move(lease),
                                     std::move(snapshots), std::move(rowProgress), std::move(progress),
                                     std::move(history), std::move(token));
    // An incomplete call still answers through the future. After the plan's own faults, a missing
    // revision is reported as a changed database, and a missing lease or snapshot service as a
    // closed session.
    if (!revision || !lease || !snapshots) {
        const bool stale = !revision;
        return executor_.run([stale, statements = plan.statements]() -> PluginJobCommit {
            // The plan's own faults are reported first, as for a complete call.
            validateJobPlan(statements);
            if (statements.isEmpty())
                throw refusal(QStringLiteral("The job has no changes to save."));
            if (stale)
                throw changedAfterReview();
            throw PluginReadLifetime::closedError();
        });
    }

    // Set by the write step and read once the whole write has succeeded, when the locals of this
    // call are gone.
    const auto changedRows = std::make_shared<std::int64_t>(0);
    const auto noted = std::make_shared<double>(0); // the uptime the command's deadline counts from
    ReservedBulkWrite steps;
    steps.database = databasePath_;
    steps.snapshots = std::move(snapshots);
    steps.label = QStringLiteral("Before plugin write job");
    steps.copyProgress = std::move(progress);
    steps.history = std::move(history);
    steps.token = token;
    // The steps below that use `this` run only on the actor, through `post`, while it lives.
    steps.admit = [this, statements = plan.statements, ticket, lease] {
        // The plan is validated before the session, lease and ticket, the same order as for an
        // incomplete call.
        validateJobPlan(statements);
        if (statements.isEmpty())
            throw refusal(QStringLiteral("The job has no changes to save."));
        lifetime_->check();
        lease->check();
        writePolicy_->check(ticket);
    };
    // The commit check: session, plan lease, ticket, and the reserved connection still on the
    // reviewed file at the path.
    steps.checkFile = [this, ticket, lease, revision](SQLiteConnection& connection) {
        lifetime_->check();
        lease->check();
        CancellationToken::checkCurrent();
        writePolicy_->check(ticket);
        int moved = 0;
        // Two questions: SQLite tells whether the file this connection opened was moved or
        // deleted, and the identity tells whether the path still leads to the reviewed file. A
        // failed query counts as moved.
        if (sqlite3_file_control(connection.db(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0
            || appFileIdentity() != revision->identity())
            throw refusal(QStringLiteral("The job database path changed."));
    };
    // Uses the revision's connection, not the reserved one passed in, whose data version could not
    // be compared with the reviewed one. A change is reported by throwing, so the result is only
    // ever true.
    steps.verify = [this, revision](SQLiteConnection&) {
        checkJobRevisionNow(*revision);
        return true;
    };
    steps.validateSource = bulkSourceCheck(ticket, lease, token);
    steps.beforeHistory = [this, noted] { *noted = clock_(); };
    // Moves the statements out of the plan, so it must stay below the admit step, which takes its
    // copy first.
    steps.write = [this, statements = std::move(plan.statements), allowedTable = std::move(plan.allowedTable), ticket,
                   lease, changedRows, noted](const std::shared_ptr<SQLiteConnection>& connection,
                                       const std::shared_ptr<PluginWriteReceipt>& receipt, const Snapshot&) {
        TransactionRequest request;
        request.statements = statements;
        request.ticket = ticket;
        request.receipt = receipt;
        // Needs beforeHistory to have run: noted at 120.0, the deadline is 123.0, while an unset 0
        // would give 3.0 on the session's clock.
        request.commandDeadline = *noted + jobCommandSeconds;
        request.importLease = lease;
        // The statements run on the connection already reserved, the one whose total of changed
        // rows is read afterwards.
        request.reservedConnection = connection;
        request.allowedTable = allowedTable;
        performTransaction(request);
        // Every row changed on the reserved connection, those of triggers and foreign-key
        // actions included.
        *changedRows = sqlite3_total_changes64(connection->db());
    };
    // The continuation runs only when the write succeeded; a failure passes through to the caller,
    // and the count is not read.
    return bulkWrite(std::move(steps))
        .then(QtFuture::Launch::Sync, [changedRows](std::shared_ptr<SnapshotLease> snapshot) {
            return PluginJobCommit{*changedRows, std::move(snapshot)};
        });
}

} // namespace orvik
