#pragma once

#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Host/PluginExportFile.h"
#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"
#include "OrvikCore/Plugins/Package/PluginHistoryContext.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginMaterialization.h"
#include "OrvikCore/Plugins/Package/PluginImportTarget.h"
#include "OrvikCore/Plugins/Package/PluginMutation.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Snapshots/Snapshot.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QFuture>
#include <QList>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>

namespace orvik {

// Deadline and validity of one plugin write, handed to the SQLite hooks of the write connection
// (authorizer, progress handler, commit hook). `check` is the writer's validity test; `tables`
// the lowercased names the hooks consult; `deadline` seconds on `clock`.
class PluginTransactionGuard {
public:
    PluginTransactionGuard(std::function<void()> check, std::set<QString> tables, double deadline,
                           MonotonicClock clock = monotonicSeconds)
        : check(std::move(check)), tables(std::move(tables)), deadline(deadline), clock(std::move(clock)) {}

    // True only while the clock is still before the deadline and `check` passes. Never throws.
    bool valid() const noexcept;
    // An SQLite progress handler or commit hook whose context is a guard: 1 (interrupt, or turn
    // the commit into a rollback) once the guard no longer holds.
    static int hook(void* guard) noexcept;

    std::function<void()> check;
    std::set<QString> tables;
    double deadline;
    MonotonicClock clock;
};

// What a plugin's read may do besides reading the main database with SELECTs and recursive
// common table expressions that call the scalar, aggregate, date and JSON functions every plugin
// read may use.
struct PluginReadRules {
    bool metadataPragmas = false; // table_xinfo, foreign_key_list and index_list (schema reads)
    bool windowFunctions = false; // row_number, rank, dense_rank, lag and lead (materializations)
};

// The SQLite authorizer of every plugin read; its context is the read's PluginReadRules.
int pluginReadAuthorizer(void* rules, int action, const char* first, const char* second, const char* database,
                         const char* trigger);

class PluginStreamBuilder;
class PluginStreamSpool;
class SnapshotLease;
class SQLiteConnection;
struct ReservedBulkWrite;

// The plugin-facing host of one open database file: the only way plugin code reaches the file.
// One per database session; revoked when the session closes, after which nothing reopens it.
//
// An actor: its operations run one at a time on its own executor. The path, the lifetime, the
// cancellation handle and the write policy are fixed at creation and may be used from any thread.
// Every deadline reads the clock given at creation.
class PluginDatabase {
public:
    // Limits of the read path.
    static constexpr qsizetype maxQuerySQLBytes = 32768;
    static constexpr qsizetype maxQueryParameters = 128;
    static constexpr qsizetype maxParameterBytes = 65536;
    static constexpr qsizetype maxCellBytes = 65536;
    static constexpr qsizetype maxResultRows = 200;
    static constexpr qsizetype maxResultColumns = 64;
    static constexpr qsizetype resultBudgetBytes = 196608;
    static constexpr double queryDeadlineSeconds = 1.5;
    static constexpr double workspaceMatchSeconds = 3;

    // `appMigrations` are the App database rules that App upgrades and materializations apply;
    // without them those operations fail with "App databases are not available."
    explicit PluginDatabase(QString databasePath, MonotonicClock clock = monotonicSeconds,
                            std::shared_ptr<const PluginAppMigrations> appMigrations = nullptr);
    ~PluginDatabase();
    PluginDatabase(const PluginDatabase&) = delete;
    PluginDatabase& operator=(const PluginDatabase&) = delete;

    const QString& databasePath() const noexcept { return databasePath_; }
    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }
    const std::shared_ptr<PluginWritePolicy>& writePolicy() const noexcept { return writePolicy_; }
    const std::shared_ptr<PluginReadLifetime>& lifetime() const noexcept { return lifetime_; }
    bool isRevoked() const { return !lifetime_->isActive(); }
    // The session's name in every event cursor: an uppercase UUID with hyphens. Fixed at creation.
    const QString& eventSession() const noexcept { return eventSession_; }

    // Synchronous and safe from any thread, also while the actor is busy: ends the lifetime,
    // turns plugin writes off (a new epoch when they were on, so outstanding tickets fail) and
    // interrupts the statement the session is running. Never fails; a second call changes nothing.
    void revoke();

    // Tells `listener` of every write this host commits to the file (a plugin's transaction, an
    // import, a job, record change or materialization, an App upgrade or adoption), on the actor
    // right after its commit, so the owner of the session can take the change for its own.
    // Replaces the listener set before; an empty one stops the telling. Safe from any thread:
    // once it returns, the listener it replaced is not running and is never called again.
    void setCommitListener(std::function<void()> listener);

    // Asks `mark` on the actor as each write transaction of this host on the file begins, before
    // its first change (the same writes as above), and holds what it returns until the
    // transaction has ended, committed or rolled back, and a commit has been told to the
    // listener: the owner marks its monitor of the file with it, so no sample taken meanwhile
    // reads the write as another program's. Replaces the one set before; an empty one marks
    // nothing. Safe from any thread: once it returns, the one it replaced is not running and is
    // never called again.
    void setWriteMark(std::function<std::shared_ptr<void>()> mark);

    // Asks the owner of the session, before every write this host begins on the file (the same
    // writes as above), to let go of what it holds on the file itself: the window ends its own
    // query's pending statement, whose read lock would otherwise keep the commit out until the
    // busy timeout. `release` is called on the thread that asks for the write and must not block
    // or wait for this host; the write begins on the actor once its future has finished, however
    // it finished. Replaces the one set before; an empty one asks nothing. Safe from any thread:
    // once it returns, the one it replaced is not running and is never called again.
    void setBeforeWrite(std::function<QFuture<void>()> release);

    // Tests: runs on the actor in each write transaction of this host, an App upgrade's or
    // adoption's too, once its last statement has run, right before the last checks and COMMIT.
    // Set it while the host is idle.
    void setBeforeCommitForTesting(std::function<void()> hook);

    // Records the file's identity the first time; later calls read nothing. Fails with code 1,
    // "The database session is closed or replaced." once revoked (before looking at `token`),
    // then with Cancelled, then with code 1 "Cannot identify the database file." when no file is
    // there; other file-system failures arrive as FileError. A failure leaves it unrecorded.
    QFuture<void> prepare(CancellationToken token = {});

    // The validity check of long-lived plugin work: fails with code 1 "The database session is
    // closed or replaced." once revoked, then with Cancelled, then with code 1 "The job database
    // was closed or replaced." when no identity is recorded or the file's identity now differs;
    // errors identifying the file pass through. Never revokes.
    QFuture<void> validateJobSession(CancellationToken token = {});

    // The identity text recorded by prepare(), if any.
    QFuture<std::optional<QString>> recordedIdentity();

    // Completes once the actor has finished the operation it is running. Never fails.
    QFuture<void> waitUntilIdle();

    // Change events: the events after cursor `after` (none: from the start); with `wait`, waits
    // between samples until an event arrives or `deadline` (seconds on the clock) passes, without
    // holding the actor while it waits; a sample between the pauses that finds the file locked by
    // another program past the busy timeout is taken again at the next one.
    QFuture<PluginQueryResult> events(std::optional<QString> after, bool wait, double deadline);

    // Answers one database call of a plugin run. "query", "tableSchema" and "schema" are read
    // here; "transaction" goes to the write engine after the permission and statement checks.
    // Every other method, "changes" and "onChange" included, is refused: change events are
    // served through `events`, behind the caller's own check of "database.events". The answer
    // holds the actor until it is made. `permissions` are the names
    // granted to the plugin for this run; `writeTicket` and `receipt` are absent when the run may
    // not write.
    QFuture<PluginQueryResult> handle(PluginDatabaseCall call, QSet<QString> permissions,
                                      std::optional<std::int64_t> writeTicket,
                                      std::shared_ptr<PluginWriteReceipt> receipt, double commandDeadline);

    // Whether every table named in `tables` exists in the file (exact, case-sensitive names).
    // Fails like a read query, and with "Workspace matching timed out." after 3 s.
    QFuture<bool> matchesWorkspace(QStringList tables);

    // The read path on the actor, for other parts of the host that read on the session's behalf
    // (the export preview): exactly one read-only statement under the read limits.
    QFuture<PluginQueryResult> read(QString sql, QList<PluginSQLValue> parameters = {});

    // Imports and the reserved bulk write
    // Checks that `table` may receive imported rows and describes it, all read in one read
    // transaction on a fresh read-only connection. Failures are DatabaseError with code 1 and the
    // destination's sentence, or the SQLite code of a failing read.
    QFuture<PluginImportTarget> importTarget(QString table);
    // Writes the rows a plugin importer returned (one insert each, expecting one changed row) as
    // one write transaction, recorded in the edit history when `history` is given. Returns the
    // number of statements given.
    QFuture<std::int64_t> importRows(QList<PluginMutation> statements, PluginImportTarget target,
                                     std::int64_t ticket, std::shared_ptr<PluginReadLifetime> lease,
                                     std::optional<PluginHistoryContext> history = std::nullopt);
    // Inserts every staged row of `spool` with `sql` (one "?" per entry of `mapping`, each naming
    // a staged column) under the reserved bulk write: the database reserved, a recovery snapshot
    // "Before streaming import" taken into `snapshots`, the write recorded in the edit history.
    // Returns the spool's row count; an empty spool returns 0 and touches nothing. `progress`
    // may be called from any thread.
    QFuture<std::int64_t> importStream(std::shared_ptr<PluginStreamSpool> spool, QList<int> mapping, QString sql,
                                       PluginImportTarget target, std::int64_t ticket,
                                       std::shared_ptr<PluginReadLifetime> lease,
                                       std::shared_ptr<class SnapshotService> snapshots, PluginHistoryContext history,
                                       std::function<void(std::int64_t)> progress = {},
                                       CancellationToken token = {});

    // Exports
    // The first rows of `table` (at most 20, `truncated` when more exist), its columns in table
    // order: the input of a plugin exporter (at most 8 columns and 32 KiB of JSON) or the preview
    // of a native streaming export (`streaming`: at most 64 columns and 256 KiB).
    QFuture<PluginQueryResult> exportRows(QString table, bool streaming);
    // Writes the whole of `table`, read in one read transaction that must still show the schema
    // of `target` (its `sql` and `schemaVersion`), to `destination` in `format` ("csv" or
    // "typed-jsonl") through PluginExportFile. Returns the number of rows written; `progress`
    // receives the count every 1,000 rows and at the end, and may run on any thread. An existing
    // file is replaced only when `replace` names it as the file whose replacement the user
    // confirmed, unchanged since.
    QFuture<std::int64_t> saveStreamExport(QString table, PluginImportTarget target, QString format,
                                           QString destination, PluginExportReplace replace,
                                           std::shared_ptr<PluginReadLifetime> lease,
                                           std::function<void(std::int64_t)> progress = {});
    // Publishes the text a plugin exporter produced to `destination` through PluginExportFile,
    // while the session and `lease` are live and the file is still the one the session opened;
    // `replace` as for saveStreamExport.
    QFuture<void> saveExport(QString text, QString destination, PluginExportReplace replace,
                             std::shared_ptr<PluginReadLifetime> lease);

    // App databases
    // Inspects the open database read-only and plans the upgrade of `app` (without
    // `adoptingVersion`) or the adoption of the file at that declared version. Fails with
    // DatabaseError.
    QFuture<PluginAppUpgradePlan> appUpgradePlan(InstalledApp app,
                                                 std::optional<std::int64_t> adoptingVersion = std::nullopt);
    // Applies a reviewed plan under the reserved bulk write: the database reserved, a recovery
    // snapshot "Before <title> v<version> upgrade|adoption" taken into `snapshots`, the migration
    // run (or the adoption) inside the reserved transaction, recorded in the edit history when
    // `history` is given. An upgrade with nothing pending returns without a snapshot. `progress`
    // receives the snapshot copy's progress and may run on any thread.
    QFuture<PluginAppUpgradeResult> upgradeApp(PluginAppUpgradePlan plan, std::int64_t ticket,
                                               std::shared_ptr<PluginReadLifetime> lease,
                                               std::shared_ptr<SnapshotService> snapshots,
                                               SnapshotService::Progress progress = {},
                                               std::optional<PluginHistoryContext> history = std::nullopt,
                                               CancellationToken token = {});

    // Job revisions and job commits
    // Pins the database state a job plan is computed against.
    QFuture<std::shared_ptr<PluginJobRevision>> jobRevision();
    // Fails with "The database changed after job review. Generate a new plan." once any other
    // connection has committed to the file since `revision` was taken, or the file was replaced.
    QFuture<void> checkJobRevision(std::shared_ptr<PluginJobRevision> revision);
    // Commits a confirmed plan under the reserved bulk write (recovery snapshot "Before plugin
    // write job"), only against the state `revision` pinned. A plan with a bulk draft is the
    // materialization commit ("Before replacing <table>"), which alone calls `rowProgress`.
    // `rowProgress` and `progress` may run on any thread.
    QFuture<PluginJobCommit> commitJob(PluginJobPlan plan, std::shared_ptr<PluginJobRevision> revision,
                                       std::int64_t ticket, std::shared_ptr<PluginReadLifetime> lease,
                                       std::shared_ptr<SnapshotService> snapshots,
                                       std::function<void(std::int64_t)> rowProgress = {},
                                       SnapshotService::Progress progress = {},
                                       std::optional<PluginHistoryContext> history = std::nullopt,
                                       CancellationToken token = {});

    // Materialization
    // Runs the request's SELECT once into `builder`'s spool and returns the staged draft with its
    // review. Holds the actor for up to five minutes; `progress` receives the row count every
    // 1,000 rows and may run on any thread.
    QFuture<PluginBulkDraft> stageMaterialization(PluginMaterialization request, InstalledApp app,
                                                  std::shared_ptr<PluginJobRevision> revision,
                                                  std::shared_ptr<PluginReadLifetime> lease,
                                                  std::shared_ptr<PluginStreamBuilder> builder,
                                                  std::function<void(std::int64_t)> progress = {},
                                                  CancellationToken token = {});

private:
    friend class PluginDatabaseWriteProbe; // tests drive the write engine with every caller's inputs
    // One change event: its sequence number, kind ("opened", "databaseChanged" or "schemaChanged") and time text.
    struct ChangeEvent {
        std::int64_t sequence = 0;
        QString kind;
        QString time;
    };

    // Everything one write transaction takes; see `performTransaction`.
    struct TransactionRequest {
        QList<PluginMutation> statements;
        std::int64_t ticket = 0;
        std::shared_ptr<PluginWriteReceipt> receipt;
        double commandDeadline = 0;
        std::optional<PluginImportTarget> importTarget;
        std::shared_ptr<PluginReadLifetime> importLease;
        std::shared_ptr<SQLiteConnection> reservedConnection; // an immediate transaction already begun
        std::optional<QString> allowedTable;
        std::optional<Snapshot> historySnapshot;
        struct Stream {
            std::shared_ptr<PluginStreamSpool> spool;
            QList<int> mapping;
        };
        std::optional<Stream> stream;
        std::optional<std::int64_t> replaceCount;
        std::function<void(std::int64_t)> progress = [](std::int64_t) {};
    };

    // Kept alive by delayed work of the actor (the change wait): `owner` is cleared under `lock`
    // when the session is destroyed, so work posted later finds it gone instead of a dangling
    // pointer. Hold `lock` while posting to the executor through `owner`.
    struct Liveness {
        std::mutex lock;
        PluginDatabase* owner = nullptr;
    };

    // On the actor, right after a commit to the file: tells the commit listener.
    void announceCommit() const noexcept;
    // On the actor, as a write transaction on the file begins: the owner's mark (setWriteMark),
    // to be held until the transaction has ended.
    std::shared_ptr<void> markWrite() const;

    // Queues `job` on the actor once the owner has let go of the file (setBeforeWrite). A job the
    // actor never runs (the session went away meanwhile) is destroyed unrun.
    void postAfterOwnerRelease(std::function<void()> job) const;
    // Runs `write` on the actor once the owner has let go of the file, answering with its result;
    // a write that never runs fails with the closed session's error.
    template <class F>
    auto runWrite(F write) const;
    // The reserved bulk write (`reservedBulkWrite`) of a bulk writer of this host: its steps run
    // on the actor, the first once the owner has let go of the file.
    QFuture<std::shared_ptr<SnapshotLease>> bulkWrite(ReservedBulkWrite steps) const;

    // On the actor. The file's identity text now (the final link followed); fails with the file
    // system's error (FileError) when the file is gone or cannot be inspected.
    QString fileIdentity() const;
    // On the executor: the session is live, the calling task goes on, and the file at the path is
    // still the one prepare() identified ("The job database was closed or replaced." otherwise).
    void checkJobSession() const;

    // On the actor. The read path: one read-only statement on a fresh read-only connection under
    // the read authorizer (metadata pragmas only with `metadata`) and the read limits.
    PluginQueryResult query(const QString& sql, const QList<PluginSQLValue>& parameters, bool metadata);
    // On the actor: the answer of handle().
    PluginQueryResult handleNow(const PluginDatabaseCall& call, const QSet<QString>& permissions,
                                std::optional<std::int64_t> writeTicket,
                                const std::shared_ptr<PluginWriteReceipt>& receipt, double commandDeadline);

    // Change events, on the actor.
    void appendChange(QString kind);
    void sampleChanges();

    // The write engine, on the actor. `transaction` refuses a receipt that already committed and
    // records the write in the edit history when the receipt carries a history context;
    // `performTransaction` runs the transaction itself (`WriteTransaction`), on `opened` when given
    // (a connection of `openWriteConnection`) and otherwise on one of its own; should a failed write
    // still hold its rollback in the file, it adds what the user must do to the failure.
    PluginQueryResult transaction(const TransactionRequest& request);
    PluginQueryResult performTransaction(const TransactionRequest& request,
                                         std::shared_ptr<SQLiteConnection> opened = nullptr);
    class WriteTransaction; // one write transaction, phase by phase (PluginDatabaseWrite.cpp)
    // The write recorded in `history`: admitted and its connection opened before the entry is begun.
    PluginQueryResult performRecorded(const TransactionRequest& request, const PluginHistoryContext& history);
    // The checks a write passes before anything is opened; returns the file identity it holds to.
    QString admitTransaction(const TransactionRequest& request);
    // A writable connection on the file, registered with the session's cancellation handle, its
    // schema loaded without trust (distrustSchema).
    std::shared_ptr<SQLiteConnection> openWriteConnection() const;

    // Posts work to the actor from any thread, for the continuation of the reserved bulk write;
    // false when the session has been destroyed (the work then never runs).
    std::function<bool(std::function<void()>)> actorPoster() const;
    // The source check of a bulk writer's recovery snapshot, run while the store copies: the task
    // goes on, the write ticket is current, the session and `lease` are live.
    SnapshotService::Validate bulkSourceCheck(std::int64_t ticket, std::shared_ptr<PluginReadLifetime> lease,
                                              CancellationToken token) const;

    // App databases, on the actor.
    // The file identity for App and job work: the path must name a regular file itself, not a
    // symbolic link ("Open the actual app database file, not a symbolic link, before upgrading.").
    QString appFileIdentity() const;
    // "PRAGMA schema_version" on `connection` ("Cannot inspect app schema version." without a row).
    static SQLiteValue appVersion(SQLiteConnection& connection);
    // Runs `body` on `connection` under a guard that interrupts it once 3 seconds have passed, the
    // session is closed or the task cancelled.
    void inspectApp(SQLiteConnection& connection, const std::function<void()>& body) const;
    PluginAppUpgradePlan appUpgradePlanNow(const InstalledApp& app, std::optional<std::int64_t> adoptingVersion);
    // The checks an upgrade of `plan` passes before its snapshot is reserved: the session, the
    // lease and the write ticket are live, the file is still the one reviewed, the App database
    // rules and the snapshot store are there.
    void admitAppUpgrade(const PluginAppUpgradePlan& plan, std::int64_t ticket,
                         const std::shared_ptr<PluginReadLifetime>& lease,
                         const std::shared_ptr<SnapshotService>& snapshots) const;
    // Refuses a file whose App schema or history changed since `plan` was made; whether the
    // upgrade has anything to write.
    bool upgradeStillReviewed(const PluginAppUpgradePlan& plan, SQLiteConnection& connection) const;
    // The App database rules, or "App databases are not available." without them.
    const PluginAppMigrations& appMigrations() const;

    // Job revisions, on the actor.
    static SQLiteValue jobDataVersion(SQLiteConnection& connection);
    void checkJobRevisionNow(const PluginJobRevision& revision) const;

    // Materialization, on the actor.
    PluginImportTarget importTargetNow(const QString& table); // importTarget() on the actor
    class MaterializationStaging; // stageMaterialization() on the actor, phase by phase
    QFuture<PluginJobCommit> commitMaterialization(PluginBulkDraft draft, std::shared_ptr<PluginJobRevision> revision,
                                                   std::int64_t ticket, std::shared_ptr<PluginReadLifetime> lease,
                                                   std::shared_ptr<SnapshotService> snapshots,
                                                   std::function<void(std::int64_t)> rowProgress,
                                                   SnapshotService::Progress progress,
                                                   std::optional<PluginHistoryContext> history,
                                                   CancellationToken token);

    const QString databasePath_;
    const std::shared_ptr<const PluginAppMigrations> appMigrations_;
    const std::shared_ptr<PluginReadLifetime> lifetime_;
    const std::shared_ptr<CancellationHandle> cancellation_;
    const std::shared_ptr<PluginWritePolicy> writePolicy_;
    const MonotonicClock clock_;
    std::shared_ptr<SQLiteConnection> eventConnection_; // opened by the first change sample
    const QString eventSession_;
    std::optional<SQLiteValue> eventVersion_;
    std::optional<SQLiteValue> eventSchema_;
    std::int64_t eventSequence_ = 0;
    QList<ChangeEvent> changeEvents_; // the newest, at most 32
    std::optional<QString> identity_; // recorded by the first successful prepare()
    const std::shared_ptr<Liveness> liveness_;
    mutable std::mutex commitListenerLock_; // held while the listener runs
    std::function<void()> commitListener_;
    mutable std::mutex writeMarkLock_; // held while the mark is made
    std::function<std::shared_ptr<void>()> writeMark_;
    mutable std::mutex beforeWriteLock_; // held while the release is asked for
    std::function<QFuture<void>()> beforeWrite_;
    std::function<void()> beforeCommitForTesting_;
    SerialExecutor executor_;
};

template <class F>
auto PluginDatabase::runWrite(F write) const {
    using Result = std::invoke_result_t<F&>;
    // Answers once: with the write's outcome, or, when the job is destroyed unrun, with the
    // closed session's error.
    struct Answer {
        QPromise<Result> promise;
        bool done = false;
        Answer() { promise.start(); }
        ~Answer() {
            if (!done) {
                promise.setException(std::make_exception_ptr(PluginReadLifetime::closedError()));
                promise.finish();
            }
        }
    };
    auto answer = std::make_shared<Answer>();
    QFuture<Result> future = answer->promise.future();
    postAfterOwnerRelease([answer, write = std::move(write)]() mutable {
        answer->done = true;
        try {
            if constexpr (std::is_void_v<Result>)
                write();
            else
                answer->promise.addResult(write());
        } catch (...) {
            answer->promise.setException(std::current_exception());
        }
        answer->promise.finish();
    });
    return future;
}

} // namespace orvik
