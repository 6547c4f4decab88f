/*
 * Inspects an app's database and applies a schema upgrade that was planned beforehand. Planning
 * opens a separate read-only connection and records the file identity, the app's version and
 * SQLite's schema version. The upgrade takes that plan and hands callbacks to bulkWrite, which
 * compare the live database with the recorded values and then apply the migrations. Session
 * lifetime, read lease and write ticket are tested again at several stages, because each may end
 * while the upgrade is in progress. A future delivers the result, whose contents depend on whether
 * a snapshot lease came back.
 */
#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Host/PluginBulk.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFile>

#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace orvik {

namespace {

// Approximate number of SQLite virtual-machine instructions between two calls of the guard's hook.
// A smaller value notices a closed session or a passed deadline sooner, at the cost of more calls.
constexpr int inspectionPeriod = 200;
constexpr double inspectionSeconds = 3;
// Checks of a running migration statement between two looks at the file.
constexpr std::uint32_t fileCheckPeriod = 256;

DatabaseError refusal(const QString& sentence) { return DatabaseError(sentence, 1); }

// Shared by the schema and version comparisons, so both tell the user the same thing: plan again.
DatabaseError changedAfterReview() {
    return refusal(QStringLiteral("App schema/history changed after review. Review again."));
}

// The label of the recovery snapshot taken before an App upgrade. Concatenated, not formatted: a
// title may hold "%1" and the like.
QString upgradeSnapshotLabel(const QString& title, std::int64_t target, bool adopting) {
    // With title "Notes" and target 7 this gives "Before Notes v7 upgrade", or "Before Notes v7
    // adoption" when adopting.
    return QStringLiteral("Before ") + title + QStringLiteral(" v") + QString::number(target)
        + (adopting ? QStringLiteral(" adoption") : QStringLiteral(" upgrade"));
}

} // namespace

QString PluginDatabase::appFileIdentity() const {
    // The path itself must be the file: a final symbolic link is not followed.
    struct stat status {};
    // lstat describes a link itself where stat would describe its target, so the S_ISREG test
    // below turns away links as well as directories and devices.
    if (::lstat(QFile::encodeName(databasePath_).constData(), &status) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), databasePath_);
    if (!S_ISREG(status.st_mode))
        throw refusal(QStringLiteral("Open the actual app database file, not a symbolic link, before upgrading."));
    return fileIdentity();
}

// SQLite changes this counter whenever the schema changes, whichever connection did it, so an
// equal value means the tables and indexes are as they were. Row changes leave it alone, which is
// why callers compare the app's version separately.
SQLiteValue PluginDatabase::appVersion(SQLiteConnection& connection) {
    SQLiteStatement statement = connection.prepare(QByteArrayLiteral("PRAGMA schema_version"));
    if (!statement.step())
        throw refusal(QStringLiteral("Cannot inspect app schema version."));
    return statement.value(0);
}

// Runs body under a guard that SQLite consults during long statements, with the lifetime check and
// a deadline counted from now. A connection holds one progress handler at a time, so this replaces
// an earlier one and leaves none installed afterwards.
void PluginDatabase::inspectApp(SQLiteConnection& connection, const std::function<void()>& body) const {
    const PluginTransactionGuard guard([lifetime = lifetime_] { lifetime->check(); }, {},
                                       clock_() + inspectionSeconds, clock_);
    sqlite3* db = connection.db();
    sqlite3_progress_handler(db, inspectionPeriod, PluginTransactionGuard::hook, const_cast<PluginTransactionGuard*>(&guard));
    // Declared after the guard and so destroyed before it, even when body throws. In the opposite
    // order SQLite could call the hook with a pointer to a dead guard.
    struct RemoveHandler {
        sqlite3* db;
        ~RemoveHandler() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
    } removeHandler{db};
    body();
}

const PluginAppMigrations& PluginDatabase::appMigrations() const {
    if (!appMigrations_)
        throw refusal(QStringLiteral("App databases are not available."));
    return *appMigrations_;
}

QFuture<PluginAppUpgradePlan> PluginDatabase::appUpgradePlan(InstalledApp app,
                                                             std::optional<std::int64_t> adoptingVersion) {
    // The app is moved into the closure because the work may run after the caller's arguments are
    // gone.
    return executor_.run([this, app = std::move(app), adoptingVersion] { return appUpgradePlanNow(app, adoptingVersion); });
}

PluginAppUpgradePlan PluginDatabase::appUpgradePlanNow(const InstalledApp& app,
                                                      std::optional<std::int64_t> adoptingVersion) {
    lifetime_->check();
    const PluginAppMigrations& rules = appMigrations();
    // The empty test comes first, so identity_ can be dereferenced here and further down.
    if (!identity_ || appFileIdentity() != *identity_)
        throw refusal(QStringLiteral("Reopen the replaced database before inspecting upgrades."));

    SQLiteConnection::Options options;
    options.readOnly = true;
    options.cancellation = cancellation_;
    const auto connection = SQLiteConnection::open(databasePath_, options);
    distrustSchema(*connection);
    if (const int loaded = limitPluginStatements(*connection, false); loaded != SQLITE_OK)
        throw connection->error(loaded);
    // A plain BEGIN takes its read view at the first read and keeps it until the transaction ends.
    // The version and the schema counter read below therefore describe one and the same state,
    // even if another connection commits in between.
    connection->execute(QByteArrayLiteral("BEGIN"));
    // Ends the read transaction when a check below throws. It is declared after the connection, so
    // it runs while the connection is still open.
    struct EndRead {
        SQLiteConnection& connection;
        ~EndRead() { connection.rollbackQuietly(); }
    } endRead{*connection};

    std::int64_t version = 0;
    inspectApp(*connection, [&] {
        if (adoptingVersion) {
            // When adopting, the version is the caller's number once validation has returned;
            // otherwise it is what appliedVersion reports for this app and plugin.
            rules.validateAdoption(app.app, *adoptingVersion, *connection, false);
            version = *adoptingVersion;
        } else {
            version = rules.appliedVersion(app.app, app.pluginID, *connection);
        }
    });
    const QString noHistory = QStringLiteral("No compatible owned app history exists.");
    // Zero and negative versions are refused, an adopted one included. The identity is read again
    // because the path could have been given another file between the first check and the open.
    if (version <= 0 || appFileIdentity() != *identity_)
        throw refusal(noHistory);

    PluginAppUpgradePlan plan;
    plan.app = app;
    plan.currentVersion = version;
    plan.adopting = adoptingVersion.has_value();
    plan.identity = *identity_;
    plan.schemaVersion = appVersion(*connection);
    connection->execute(QByteArrayLiteral("ROLLBACK"));
    return plan;
}

// Throws at the first condition that fails and returns nothing on success. The identity held by
// this object, the one in the plan and the one now on disk must all agree.
void PluginDatabase::admitAppUpgrade(const PluginAppUpgradePlan& plan, std::int64_t ticket,
                                     const std::shared_ptr<PluginReadLifetime>& lease,
                                     const std::shared_ptr<SnapshotService>& snapshots) const {
    lifetime_->check();
    if (!lease)
        throw PluginReadLifetime::closedError();
    lease->check();
    writePolicy_->check(ticket);
    if (!identity_ || *identity_ != plan.identity || appFileIdentity() != plan.identity)
        throw refusal(QStringLiteral("The database was replaced after upgrade review."));
    // Called only for its exception when no migrations are set; the reference is not needed here.
    appMigrations();
    if (!snapshots)
        throw refusal(QStringLiteral("Snapshots are not available."));
}

// Throws if the database no longer matches the plan, and returns whether there is work to do.
// Example: a plan made at schema version 12 is refused at 13, before the migration rules are
// consulted.
bool PluginDatabase::upgradeStillReviewed(const PluginAppUpgradePlan& plan, SQLiteConnection& connection) const {
    if (appVersion(connection) != plan.schemaVersion)
        throw changedAfterReview();
    const PluginAppMigrations& rules = appMigrations();
    std::int64_t version = 0;
    inspectApp(connection, [&] {
        if (plan.adopting) {
            rules.validateAdoption(plan.app.app, plan.currentVersion, connection, false);
            version = plan.currentVersion;
        } else {
            version = rules.appliedVersion(plan.app.app, plan.app.pluginID, connection);
        }
    });
    if (version != plan.currentVersion)
        throw changedAfterReview();
    // Adoption counts as work even with no pending migrations; an ordinary plan with none gives
    // false.
    return plan.adopting || !plan.pending().isEmpty();
}

QFuture<PluginAppUpgradeResult> PluginDatabase::upgradeApp(PluginAppUpgradePlan plan, std::int64_t ticket,
                                                           std::shared_ptr<PluginReadLifetime> lease,
                                                           std::shared_ptr<SnapshotService> snapshots,
                                                           SnapshotService::Progress progress,
                                                           std::optional<PluginHistoryContext> history,
                                                           CancellationToken token) {
    // Both values are read before the plan is moved into shared storage below; afterwards the
    // parameter must not be used. The callbacks then share one constant copy.
    const std::int64_t target = plan.targetVersion();
    const bool adopting = plan.adopting;
    const auto shared = std::make_shared<const PluginAppUpgradePlan>(std::move(plan));

    // The re-check before the reservation, after the capture, before each migration step and at
    // its commit: the session, then the file. Runs on the actor only (through `post` or inside the
    // write step), while the session lives.
    const auto checkSession = [this, ticket, lease] {
        lifetime_->check();
        if (!lease)
            throw PluginReadLifetime::closedError();
        lease->check();
        writePolicy_->check(ticket);
    };
    const auto checkFile = [this, shared](SQLiteConnection& connection) {
        const QString moved = QStringLiteral("The database path changed during upgrade.");
        // Starts as moved, so a file control that reports success without setting the value is
        // still refused. This call asks about the file the connection has open, while the identity
        // check below asks what the path now names; both are needed to tie the two together.
        int hasMoved = 1;
        if (sqlite3_file_control(connection.db(), "main", SQLITE_FCNTL_HAS_MOVED, &hasMoved) != SQLITE_OK || hasMoved)
            throw refusal(moved);
        if (appFileIdentity() != shared->identity)
            throw refusal(moved);
    };
    const auto check = [checkSession, checkFile](SQLiteConnection& connection) {
        checkSession();
        checkFile(connection);
    };

    ReservedBulkWrite steps;
    steps.database = databasePath_;
    steps.snapshots = snapshots;
    steps.label = upgradeSnapshotLabel(shared->app.app.title, target, adopting);
    steps.copyProgress = std::move(progress);
    steps.history = std::move(history);
    steps.token = token;
    steps.receiptCarriesHistory = false;
    steps.admit = [this, shared, ticket, lease, snapshots] { admitAppUpgrade(*shared, ticket, lease, snapshots); };
    steps.checkFile = [check](SQLiteConnection& connection) {
        if (const int loaded = limitPluginStatements(connection, false); loaded != SQLITE_OK)
            throw connection.error(loaded);
        check(connection);
    };
    steps.verify = [this, shared](SQLiteConnection& connection) { return upgradeStillReviewed(*shared, connection); };
    steps.validateSource = bulkSourceCheck(ticket, lease, token);
    steps.write = [this, shared, ticket, lease, check, checkSession, checkFile](
                      const std::shared_ptr<SQLiteConnection>& connection,
                      const std::shared_ptr<PluginWriteReceipt>& receipt, const Snapshot&) {
        PluginAppMigrations::Apply request;
        request.initialize = false;
        request.policy = writePolicy_;
        request.ticket = ticket;
        request.lease = lease;
        request.reservedTransaction = true;
        // Left unset for an ordinary upgrade, so its presence is what tells apply that this is an
        // adoption.
        if (shared->adopting)
            request.adoptingVersion = shared->currentVersion;
        request.beforeCommitForTesting = beforeCommitForTesting_;
        // Holding the shared connection keeps it alive for as long as the request can call this
        // check.
        request.validateSource = [check, connection] { check(*connection); };
        // Inside a statement the check comes every few hundred virtual-machine steps, tens of
        // thousands of times for an index over a million rows: the session is checked every time,
        // the file (system calls) on the first call and every `fileCheckPeriod` calls after it.
        request.validateSourceWhileRunning = [checkSession, checkFile, connection, calls = std::uint32_t{0}]() mutable {
            checkSession();
            // The counter is tested before it is incremented, so calls 0, 256 and 512 look at the
            // file. Because 256 divides the range of the 32-bit counter, the spacing also holds
            // when it wraps to zero.
            if (calls++ % fileCheckPeriod == 0)
                checkFile(*connection);
        };
        // Marked from before the migrations' first change until the commit has been told.
        const std::shared_ptr<void> marked = markWrite();
        appMigrations().apply(shared->app.app, shared->app.pluginID, *connection, request);
        // Reached only when apply returns without throwing, so a failed migration neither marks
        // the receipt as committed nor announces a commit.
        receipt->committed();
        announceCommit();
    };

    const std::int64_t current = shared->currentVersion;
    // The continuation captures plain values only, so it does not depend on this object still
    // existing. If the bulk write fails, it is skipped and the exception passes on to the returned
    // future.
    return bulkWrite(std::move(steps))
        .then(QtFuture::Launch::Sync, [target, adopting, current](std::shared_ptr<SnapshotLease> snapshot) {
            PluginAppUpgradeResult result;
            // A null lease means the upgrade was not applied. For a plan from version 4 to 7, a
            // lease reports 7 and null reports 4 with adopted false. The lease is moved out last,
            // since moving it earlier would make these tests see null.
            result.version = snapshot ? target : current;
            result.adopted = snapshot ? adopting : false;
            result.snapshot = std::move(snapshot);
            return result;
        });
}

} // namespace orvik
