/*
 * Writes to a plugin's database under a reservation that also covers the making of a recovery
 * snapshot. A run goes from `reserve` through `takeSnapshot` to `finishWrite`, sharing one
 * `BulkState` that owns the open transaction and the caller's promise. It starts on the host's
 * actor, crosses to the snapshot store and is posted back for the write. Streaming imports take
 * this path, while small row imports go through the host's usual write path. Both need a
 * description of the destination table, which is gathered in one read transaction. Two helpers
 * restrict a connection before plugin statements use it.
 */
#include "OrvikCore/Plugins/Host/PluginBulk.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QPromise>

#include <sqlite3.h>

#include <exception>
#include <string_view>

namespace orvik {

namespace {

// One run of the reserved bulk write, handed from the actor to the snapshot store and back.
// Only one thread touches it at a time: each hand-over goes through a future or a job queue.
struct BulkState {
    ReservedBulkWrite steps;
    QPromise<std::shared_ptr<SnapshotLease>> promise;
    // Holds the open write transaction from `reserve` until `release`; null before the file is
    // opened and after the run ends.
    std::shared_ptr<SQLiteConnection> connection;
    // Set once the promise has its outcome, so that a later `fail` or the destructor does not
    // finish it twice.
    bool done = false;

    ~BulkState() {
        // A job dropped unrun (the host went away) still completes its caller's future.
        release();
        if (!done) {
            promise.setException(std::make_exception_ptr(PluginReadLifetime::closedError()));
            promise.finish();
        }
    }

    // Runs on success as well, so whatever the write step left uncommitted is rolled back before
    // the connection goes.
    void release() noexcept {
        if (!connection)
            return;
        connection->rollbackQuietly();
        connection.reset();
    }

    // The transaction ends before the promise finishes, so a continuation of the caller can
    // already write to the file. A failure after the first outcome only releases the connection.
    void fail(std::exception_ptr failure) {
        release();
        if (done)
            return;
        done = true;
        promise.setException(failure);
        promise.finish();
    }

    // Has no check of `done`: the callers must settle a run once and return. A null lease means
    // that `verify` declined the write and no snapshot exists.
    void succeed(std::shared_ptr<SnapshotLease> lease) {
        release();
        done = true;
        promise.addResult(std::move(lease));
        promise.finish();
    }
};

// From the snapshot store's executor: ends the run on the actor, or here when the host is gone.
void abandon(const std::shared_ptr<BulkState>& state, std::exception_ptr failure) {
    // A refused post leaves the job unrun, so this thread still has the state to itself and may
    // settle it directly.
    if (!state->steps.post([state, failure] { state->fail(failure); }))
        state->fail(failure);
}

// On the actor, back from the snapshot store: the write step under the edit history.
void finishWrite(const std::shared_ptr<BulkState>& state, const Snapshot& snapshot,
                 const std::shared_ptr<SnapshotLease>& lease) {
    const ReservedBulkWrite& steps = state->steps;
    try {
        const CancellationToken::Scope scope(steps.token);
        // Repeats the check made in `reserve`, because the snapshot took time in between and the
        // path may have changed meanwhile.
        if (steps.checkFile)
            steps.checkFile(*state->connection);
        const auto receipt = std::make_shared<PluginWriteReceipt>(
            steps.receiptCarriesHistory ? steps.history : std::optional<PluginHistoryContext>());
        if (steps.beforeHistory)
            steps.beforeHistory();
        const auto write = [&] { steps.write(state->connection, receipt, snapshot); };
        // The history gets the snapshot along with the database path; without a history the same
        // write step runs bare.
        if (steps.history)
            performWithPluginHistory(*steps.history, steps.database, std::optional<Snapshot>(snapshot), *receipt,
                                     write);
        else
            write();
    } catch (...) {
        // The exception must end up in the promise, since nobody waits on the posted job itself.
        state->fail(std::current_exception());
        return;
    }
    state->succeed(lease);
}

// On the actor: the recovery snapshot is taken on the store's executor, which continues.
void takeSnapshot(const std::shared_ptr<BulkState>& state) {
    // The transaction opened by `reserve` stays open during the copy. It keeps other writers out
    // but still lets readers in, so the snapshot holds the content the write step will start from.
    const ReservedBulkWrite& steps = state->steps;
    // A synchronous continuation runs on the thread that finishes the future, or at once on this
    // one if it has finished already. It must therefore not assume it is on the actor.
    steps.snapshots->create(steps.database, steps.label, steps.copyProgress, steps.validateSource, steps.token)
        .then(QtFuture::Launch::Sync, [state](QFuture<Snapshot> created) {
            // `result()` rethrows the failure of the snapshot, which brings it to the catch block
            // below.
            try {
                const Snapshot snapshot = created.result();
                state->steps.snapshots->open(snapshot, state->steps.token)
                    .then(QtFuture::Launch::Sync, [state, snapshot](QFuture<std::shared_ptr<SnapshotLease>> opened) {
                        try {
                            auto lease = opened.result();
                            // When the host is gone the write cannot run at all, so the run ends
                            // here as closed, without a write.
                            if (!state->steps.post([state, snapshot, lease] { finishWrite(state, snapshot, lease); }))
                                state->fail(std::make_exception_ptr(PluginReadLifetime::closedError()));
                        } catch (...) {
                            abandon(state, std::current_exception());
                        }
                    });
            } catch (...) {
                abandon(state, std::current_exception());
            }
        });
}

// On the actor: admission and reservation.
void reserve(const std::shared_ptr<BulkState>& state) {
    const ReservedBulkWrite& steps = state->steps;
    try {
        // Cancellation is the admission checks' to report, in their order.
        const CancellationToken::Scope scope(steps.token);
        // Admission comes before the file is opened, so a refused run leaves the database
        // untouched.
        if (steps.admit)
            steps.admit();
        if (SnapshotService::isManagedSnapshot(steps.database))
            throw DatabaseError(QStringLiteral("Historical snapshots cannot be modified."), 8);
        SQLiteConnection::Options options;
        options.readOnly = false;
        options.create = false;
        options.cancellation = std::make_shared<CancellationHandle>();
        state->connection = SQLiteConnection::open(steps.database, options);
        // First: a setting that reads the schema (cache_size does) would load it with trust.
        distrustSchema(*state->connection);
        for (const QByteArray& setting : steps.settings)
            state->connection->execute(setting);
        if (steps.checkFile)
            steps.checkFile(*state->connection);
        // Takes the write lock now instead of at the first write. A busy file then fails before
        // the cost of a snapshot, and no other connection can change the data between `verify` and
        // the write.
        state->connection->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
        // Runs under the lock, so its answer stays true until the write. False ends the run as a
        // success with a null lease and no snapshot.
        if (steps.verify && !steps.verify(*state->connection)) {
            state->succeed(nullptr);
            return;
        }
    } catch (...) {
        state->fail(std::current_exception());
        return;
    }
    takeSnapshot(state);
}

// Counted in UTF-8 bytes, not characters: 200 characters of three bytes each make 600 and are
// refused.
constexpr qsizetype maxTableNameBytes = 512;
constexpr std::string_view unsafeUse = "unsafe use of ";
constexpr int maxCreateTextBytes = 32768;
// The longest string, blob or row, in bytes, that SQLite accepts on a limited connection: 1 MiB.
constexpr int pluginLengthLimit = 1048576;
// The most virtual-machine instructions one prepared statement may compile to.
constexpr int pluginProgramLimit = 100000;
constexpr int maxDestinationColumns = 128;
constexpr double rowsCommandSeconds = 3;
constexpr double streamCommandSeconds = 300;

DatabaseError refusal(const QString& sentence) { return DatabaseError(sentence, 1); }

} // namespace

// Turns trust off and then forces the schema to load, so a schema that cannot load without trust
// is reported here and not by some later statement.
void distrustSchema(SQLiteConnection& connection) {
    connection.execute(QByteArrayLiteral("PRAGMA trusted_schema=OFF"));
    // Preparing any statement that names a table loads the schema; nothing runs.
    sqlite3* const db = connection.db();
    sqlite3_stmt* handle = nullptr;
    const int prepared = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema", -1, &handle, nullptr);
    // Finalizing a null handle does nothing, so this also suits a failed prepare and leaves its
    // error message readable below.
    sqlite3_finalize(handle);
    if (prepared == SQLITE_OK)
        return;
    // Without trust SQLite will not load a schema that calls a function it does not count as
    // harmless (the JSON functions among them) in a CHECK, a generated column or an index, and
    // says so as "malformed database schema (name) - unsafe use of f()": a healthy file that
    // plugin writes cannot touch, not a damaged one.
    const QByteArray message(sqlite3_errmsg(db));
    // The object's name comes first in the message and may hold anything; the function comes last.
    const qsizetype at = message.lastIndexOf(QByteArray::fromRawData(unsafeUse.data(), unsafeUse.size()));
    // The low byte is the primary result code, so extended codes match too: 267 & 0xff is 11,
    // which is SQLITE_CORRUPT.
    if ((prepared & 0xff) == SQLITE_CORRUPT && at >= 0 && message.endsWith("()")) {
        // The marker is 14 bytes long. For a message of just "unsafe use of abs()", 19 bytes, `at`
        // is 0, `start` is 14 and the length is 19 - 2 - 14 = 3, giving "abs".
        const qsizetype start = at + static_cast<qsizetype>(unsafeUse.size());
        const QString function = QString::fromUtf8(message.mid(start, message.size() - 2 - start));
        throw refusal(QStringLiteral("This database's schema uses ") + isolatedName(function)
                      + QStringLiteral("() in a constraint, generated column or index, which plugin writes cannot "
                                       "run safely. No changes were made."));
    }
    // Any other failure, such as real damage, keeps SQLite's own code and message.
    throw connection.error(prepared);
}

// Loads the schema before lowering the limits, so a long CREATE text already in the file is not
// measured against them. The result of that load is returned, not thrown, and the limits are set
// even when it failed.
int limitPluginStatements(SQLiteConnection& connection, bool boundPrograms) {
    sqlite3* const db = connection.db();
    sqlite3_stmt* handle = nullptr;
    const int loaded = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema LIMIT 0", -1, &handle, nullptr);
    sqlite3_finalize(handle);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, pluginLengthLimit);
    if (boundPrograms)
        sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, pluginProgramLimit);
    return loaded;
}

// `begin` and `post` must be set in `steps`. The future is taken before `begin` hands the state
// over, because from then on another thread may be using the promise.
QFuture<std::shared_ptr<SnapshotLease>> reservedBulkWrite(ReservedBulkWrite steps) {
    auto state = std::make_shared<BulkState>();
    state->steps = std::move(steps);
    state->promise.start();
    QFuture<std::shared_ptr<SnapshotLease>> future = state->promise.future();
    state->steps.begin([state] { reserve(state); }); // dropped unrun, the state fails the write
    return future;
}

// Replaces any `post` and `begin` the caller had set, which ties the run to this host's actor.
QFuture<std::shared_ptr<SnapshotLease>> PluginDatabase::bulkWrite(ReservedBulkWrite steps) const {
    steps.post = actorPoster();
    // Called here only, while this host lives.
    steps.begin = [this](std::function<void()> reservation) { postAfterOwnerRelease(std::move(reservation)); };
    return reservedBulkWrite(std::move(steps));
}

// The poster captures the shared liveness record and not `this`, so it can be called after the
// host is gone and then returns false. The lock spans both the test and the queuing, so an owner
// cleared under it cannot vanish in between. True means queued, not yet run.
std::function<bool(std::function<void()>)> PluginDatabase::actorPoster() const {
    return [liveness = liveness_](std::function<void()> job) {
        const std::lock_guard guard(liveness->lock);
        if (!liveness->owner)
            return false;
        liveness->owner->executor_.run(std::move(job));
        return true;
    };
}

// Captures the policy and lifetime themselves instead of `this`, since the snapshot store calls
// the check away from the actor. The token is tested around each check, so a cancellation that
// arrives between them is reported as one.
SnapshotService::Validate PluginDatabase::bulkSourceCheck(std::int64_t ticket, std::shared_ptr<PluginReadLifetime> lease,
                                                          CancellationToken token) const {
    return [token = std::move(token), policy = writePolicy_, lifetime = lifetime_, lease = std::move(lease), ticket] {
        token.throwIfCancelled();
        policy->check(ticket);
        token.throwIfCancelled();
        lifetime->check();
        token.throwIfCancelled();
        if (!lease)
            throw PluginReadLifetime::closedError();
        lease->check();
        token.throwIfCancelled();
    };
}

QFuture<PluginImportTarget> PluginDatabase::importTarget(QString table) {
    return executor_.run([this, table = std::move(table)] { return importTargetNow(table); });
}

PluginImportTarget PluginDatabase::importTargetNow(const QString& table) {
    lifetime_->check();
    const QString invalid = QStringLiteral("Invalid import destination or replaced database.");
    const QByteArray name = table.toUtf8();
    // A host without a recorded file identity is refused too, as there would be nothing to compare
    // the file with.
    if (name.isEmpty() || name.size() > maxTableNameBytes || name.contains('\0') || !identity_)
        throw refusal(invalid);
    if (fileIdentity() != *identity_)
        throw refusal(invalid);

    SQLiteConnection::Options options;
    options.readOnly = true;
    options.cancellation = cancellation_;
    const auto connection = SQLiteConnection::open(databasePath_, options);
    // One read transaction covers all the queries below, so the CREATE text, version and columns
    // describe the same schema even if another connection alters it meanwhile.
    connection->execute(QByteArrayLiteral("BEGIN"));
    // Declared before `columns`, so that statement is finalized before the rollback runs.
    struct EndRead {
        SQLiteConnection& connection;
        ~EndRead() { connection.rollbackQuietly(); }
    } endRead{*connection};

    PluginImportTarget target;
    target.table = table;
    const QString ordinary = QStringLiteral("Choose an ordinary user table.");
    {
        SQLiteStatement definition = connection->prepare(
            QByteArrayLiteral("SELECT sql FROM sqlite_schema WHERE type='table' AND name=?"),
            {SQLiteValue::text(table)});
        // The name comparison is case-sensitive: for a table created as Items, "items" finds no
        // row and is refused.
        if (!definition.step() || sqlite3_column_type(definition.handle(), 0) != SQLITE_TEXT)
            throw refusal(ordinary);
        // SQLite counts UTF-8 bytes here even when the file stores UTF-16, so the size fits the
        // text read below.
        const int bytes = sqlite3_column_bytes(definition.handle(), 0);
        if (bytes > maxCreateTextBytes)
            throw refusal(ordinary);
        target.sql =
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(definition.handle(), 0)), bytes);
        // The lowercase copy makes the prefix tests ignore case, so `_ORVIK_APP` is refused like
        // `_orvik_app`.
        const QString lowered = table.toLower();
        if (target.sql.toUpper().contains(QStringLiteral("CREATE VIRTUAL"))
            || lowered.startsWith(QStringLiteral("sqlite_")) || lowered.startsWith(QStringLiteral("_orvik_")))
            throw refusal(ordinary);
    }
    {
        // Shadow tables, such as those behind a full-text index, have ordinary CREATE text and
        // pass the test above. Their type in this list tells them apart.
        SQLiteStatement kind = connection->prepare(
            QByteArrayLiteral("SELECT type FROM pragma_table_list WHERE schema='main' AND name=? LIMIT 1"),
            {SQLiteValue::text(table)});
        if (!kind.step() || sqlite3_column_type(kind.handle(), 0) != SQLITE_TEXT
            || kind.value(0).textValue() != QStringLiteral("table"))
            throw refusal(QStringLiteral("Choose an ordinary user table, not a virtual or shadow table."));
    }
    {
        // SQLite changes this number whenever the schema changes, so it ties the description to
        // the schema it was read from.
        SQLiteStatement version = connection->prepare(QByteArrayLiteral("PRAGMA schema_version"));
        if (!version.step() || sqlite3_column_type(version.handle(), 0) != SQLITE_INTEGER)
            throw refusal(QStringLiteral("Cannot read schema version."));
        target.schemaVersion = sqlite3_column_int64(version.handle(), 0);
    }
    SQLiteStatement columns =
        connection->prepare(QStringLiteral("PRAGMA table_xinfo(") + quoteIdentifier(table) + u')');
    int rows = 0;
    while (columns.step()) {
        lifetime_->check();
        // Counts rows before the filter below, so generated columns use up the allowance as well:
        // 128 pass, and the 129th row is refused.
        if (rows == maxDestinationColumns)
            throw refusal(QStringLiteral("Importer destination exceeds 128 columns."));
        ++rows;
        // Field 6 is the hidden flag and field 1 the name. Generated columns have a flag of 2 or 3
        // and are left out, since they cannot be inserted into.
        if (sqlite3_column_type(columns.handle(), 6) == SQLITE_INTEGER
            && sqlite3_column_int64(columns.handle(), 6) == 0
            && sqlite3_column_type(columns.handle(), 1) == SQLITE_TEXT)
            target.columns.append(columns.value(1).textValue());
    }
    return target;
}

QFuture<std::int64_t> PluginDatabase::importRows(QList<PluginMutation> statements, PluginImportTarget target,
                                                 std::int64_t ticket, std::shared_ptr<PluginReadLifetime> lease,
                                                 std::optional<PluginHistoryContext> history) {
    return runWrite([this, statements = std::move(statements), target = std::move(target), ticket,
                     lease = std::move(lease), history = std::move(history)] {
        TransactionRequest request;
        request.statements = statements;
        request.ticket = ticket;
        request.receipt = std::make_shared<PluginWriteReceipt>(history);
        // Set when the job runs, so time spent queued does not count: a job starting at 10.0 has
        // until 13.0.
        request.commandDeadline = clock_() + rowsCommandSeconds;
        request.importTarget = target;
        request.importLease = lease;
        if (history)
            performRecorded(request, *history);
        else
            performTransaction(request);
        // The result is the number of statements, not of rows SQLite changed.
        return static_cast<std::int64_t>(statements.size());
    });
}

QFuture<std::int64_t> PluginDatabase::importStream(std::shared_ptr<PluginStreamSpool> spool, QList<int> mapping,
                                                   QString sql, PluginImportTarget target, std::int64_t ticket,
                                                   std::shared_ptr<PluginReadLifetime> lease,
                                                   std::shared_ptr<SnapshotService> snapshots,
                                                   PluginHistoryContext history,
                                                   std::function<void(std::int64_t)> progress,
                                                   CancellationToken token) {
    // An empty spool yields 0 without opening the database; a missing spool or snapshot service is
    // refused. Both answers still arrive through the executor as a future.
    if (!spool || !snapshots || spool->count() < 1) {
        const bool empty = spool && spool->count() < 1;
        return executor_.run([empty]() -> std::int64_t {
            if (!empty)
                throw refusal(QStringLiteral("Invalid staged mapping."));
            return 0;
        });
    }
    // Read now, because the spool is moved into the write step below.
    const std::int64_t count = spool->count();
    if (!progress)
        progress = [](std::int64_t) {};

    ReservedBulkWrite steps;
    steps.database = databasePath_;
    steps.snapshots = std::move(snapshots);
    steps.label = QStringLiteral("Before streaming import");
    steps.history = history;
    steps.token = token;
    // The steps below that use `this` run only on the actor, through `post`, while it lives.
    steps.admit = [this, ticket, lease] {
        checkJobSession();
        writePolicy_->check(ticket);
        if (!lease)
            throw PluginReadLifetime::closedError();
        lease->check();
    };
    // A negative cache size is in KiB, so this allows about 2 MiB. Spilling lets changed pages go
    // to disk before the commit, which keeps a long import within that memory.
    steps.settings = {QByteArrayLiteral("PRAGMA cache_size=-2048"), QByteArrayLiteral("PRAGMA cache_spill=1")};
    steps.validateSource = bulkSourceCheck(ticket, lease, token);
    steps.write = [this, spool = std::move(spool), mapping = std::move(mapping), sql = std::move(sql),
                   target = std::move(target), ticket, lease,
                   progress = std::move(progress)](const std::shared_ptr<SQLiteConnection>& connection,
                                                   const std::shared_ptr<PluginWriteReceipt>& receipt,
                                                   const Snapshot& snapshot) {
        TransactionRequest request;
        // A single statement with no values of its own; the rows come from the spool through
        // `stream`.
        request.statements = {PluginMutation{sql, {}, 1}};
        request.ticket = ticket;
        request.receipt = receipt;
        // Taken inside the write step, so the time the snapshot needed does not use up the 300
        // seconds.
        request.commandDeadline = clock_() + streamCommandSeconds;
        request.importTarget = target;
        request.importLease = lease;
        // The write must use this connection, because it already holds the reserved transaction
        // and would lock out another one.
        request.reservedConnection = connection;
        request.allowedTable = target.table;
        request.historySnapshot = snapshot;
        request.stream = TransactionRequest::Stream{spool, mapping};
        request.progress = progress;
        // Called directly, not through `performRecorded`, because `finishWrite` has already
        // wrapped this step in the edit history.
        performTransaction(request);
    };
    // Swaps the lease for the staged row count. A failed run skips the continuation and passes its
    // exception on to the caller.
    return bulkWrite(std::move(steps))
        .then(QtFuture::Launch::Sync, [count](std::shared_ptr<SnapshotLease>) { return count; });
}

} // namespace orvik
