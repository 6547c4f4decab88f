/*
 * Prepares a reviewed set of row changes for one table and stages them in a private temporary
 * SQLite store before anything is committed. `begin` pins the source file, its data version and
 * its schema and opens the store; `append` then encodes a change and passes it to `stage`, which
 * writes, counts and previews it. `check` compares the source with what `begin` recorded and
 * refuses if it moved on. The plan owns both connections, the folder and its lock, so destroying
 * the plan discards the staging.
 */
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/FileSweep.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"

#include <sqlite3.h>

#include <cerrno>

namespace orvik {

namespace reviewed {

void refuse(const QString& sentence) {
    throw DatabaseError(sentence, 1);
}

QString planFolder(const QString& planRoot) {
    return planRoot.isEmpty() ? privateTemporaryFolder() : checkedPrivateFolder(planRoot);
}

// SQLite changes this number when another connection commits, and values compare only within one
// connection. `begin` and `check` must therefore both ask the plan's own read connection.
SQLiteValue dataVersion(SQLiteConnection& connection) {
    SQLiteStatement statement = connection.prepare(QByteArrayLiteral("PRAGMA data_version"));
    if (!statement.step())
        refuse(QStringLiteral("Cannot read database revision."));
    return statement.value(0);
}

FileIdentity fileID(const QString& path) {
    std::optional<FileIdentity> identity;
    try {
        identity = fileIdentity(path);
    } catch (const FileError&) {
        // A link loop, a file where a folder was, a folder we may not search: no identity either.
    }
    if (!identity)
        refuse(QStringLiteral("Cannot identify this database file."));
    return *identity;
}

void requireAccess(const ReviewedChanges::Plan& plan) {
    plan.policy->check(plan.ticket);
}

} // namespace reviewed

namespace {

const QString changedAfterReview = QStringLiteral("The database changed after review. Prepare a fresh preview.");

// A plan's folder in the private temporary folder, and the lock file it holds inside it.
const char planPrefix[] = "orvik-review-";
const char planLockName[] = "lock";

} // namespace

// The statement goes before the connection it was prepared on, and the store closes before its
// folder is deleted. `directoryLock` is a member not reset here, so the lock is still held during
// the removal. A destructor must not throw, so a failed removal is swallowed.
ReviewedChanges::Plan::~Plan() {
    insertChange.reset();
    read.reset();
    store.reset();
    if (!directory.isEmpty()) {
        try {
            removeRecursively(directory);
        } catch (...) {
        }
    }
}

ChangeReview ReviewedChanges::Plan::review() const {
    ChangeReview result;
    result.id = id;
    result.table = schema.object.name;
    for (const DatabaseColumn& column : schema.columns)
        result.columns.append(column.name);
    result.scanned = scanned;
    result.inserted = inserted;
    result.updated = updated;
    result.unchanged = unchanged;
    result.preview = preview;
    return result;
}

std::unique_ptr<ReviewedChanges::Plan> ReviewedChanges::begin(const QString& source, const TableSchema& schema,
                                                              const std::shared_ptr<PluginWritePolicy>& policy) {
    if (committing_)
        reviewed::refuse(QStringLiteral("A reviewed change is still committing."));
    // The earlier plan goes before the remaining steps can fail, so a refused `begin` leaves no
    // old plan behind.
    plan_.reset();
    if (!policy)
        reviewed::refuse(QStringLiteral("Unlock Orvik to make changes."));
    const std::int64_t ticket = policy->ticket();

    auto plan = std::make_unique<Plan>();
    plan->id = QUuid::createUuid();
    plan->source = source;
    plan->schema = schema;
    plan->policy = policy;
    plan->ticket = ticket;
    plan->fileID = reviewed::fileID(source);

    SQLiteConnection::Options readOptions;
    readOptions.readOnly = true;
    readOptions.cancellation = cancellation_;
    readOptions.singleThread = true; // one operation of the stager at a time uses it
    plan->read = SQLiteConnection::open(source, readOptions);
    // SQLite then fails a read of any string, blob or row above `payloadLimit` instead of loading
    // it.
    sqlite3_limit(plan->read->db(), SQLITE_LIMIT_LENGTH, int(payloadLimit));
    plan->version = reviewed::dataVersion(*plan->read);
    // A plain BEGIN takes no snapshot yet; the first read after it does, and later reads on this
    // connection then see that same state.
    plan->read->execute(QByteArrayLiteral("BEGIN"));
    plan->identity = ReviewedTable::validate(*plan->read, schema.object.name, QStringLiteral("main"));

    {
        SQLiteStatement statement =
            plan->read->prepare(QByteArrayLiteral("SELECT sql FROM sqlite_schema WHERE name=? AND type='table'"),
                                {SQLiteValue::text(QStringView(schema.object.name))});
        QStringList names;
        for (const DatabaseColumn& column : schema.columns)
            names.append(column.name);
        bool same = statement.step();
        if (same) {
            const SQLiteValue sql = statement.value(0);
            // The stored CREATE text must match exactly, and the column names in order, so a
            // column added since the caller loaded `schema` is refused.
            same = sql.kind() == SQLiteValue::Kind::Text && sql.textValue() == schema.object.sql &&
                   plan->identity.allColumns == names;
        }
        if (!same)
            reviewed::refuse(QStringLiteral("Schema changed. Refresh before preparing changes."));
    }

    const QString directory = reviewed::planFolder(planRoot_) + u'/' + QLatin1String(planPrefix) +
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    makePrivateFolder(directory, false);
    // Set only after the folder was made, so a failed creation gives the destructor nothing to
    // remove.
    plan->directory = directory; // from here on the plan removes it when it goes
    // `sweepAbandonedPlans` looks for this same prefix and lock name, so they must change
    // together.
    plan->directoryLock = FileLock::tryLock(directory + u'/' + QLatin1String(planLockName), false);
    if (!plan->directoryLock || !lockNewFile(plan->directoryLock->descriptor()))
        throw FileError(ENOENT, directory, QStringLiteral("Cannot create %1: it was removed.").arg(directory));

    SQLiteConnection::Options storeOptions;
    storeOptions.readOnly = false;
    storeOptions.create = true;
    // The store gets a handle of its own, so cancelling through `cancellation_` does not reach it.
    storeOptions.cancellation = std::make_shared<CancellationHandle>();
    storeOptions.singleThread = true;
    plan->store = SQLiteConnection::open(directory + QStringLiteral("/plan.sqlite"), storeOptions);
    // A negative size counts KiB, so this is a 2 MiB cache. The page cap below makes inserts fail
    // with a full database at 65,536 pages, which is 256 MiB with 4,096-byte pages.
    plan->store->execute(QByteArrayLiteral("PRAGMA cache_size=-2048"));
    plan->store->execute(QByteArrayLiteral("PRAGMA max_page_count=65536"));
    // A plan lives only as long as this process holds it, so its file needs no flush to disk and
    // its rollback journal no file of its own.
    plan->store->execute(QByteArrayLiteral("PRAGMA synchronous=OFF"));
    plan->store->execute(QByteArrayLiteral("PRAGMA journal_mode=MEMORY"));
    plan->store->execute(QByteArrayLiteral("CREATE TABLE changes(id INTEGER PRIMARY KEY, payload BLOB NOT NULL)"));
    return plan;
}

// Cancellation and access are tested outside the try, so their errors reach the caller unchanged.
void ReviewedChanges::check(Plan& plan) const {
    CancellationToken::checkCurrent();
    reviewed::requireAccess(plan);
    bool same = false;
    try {
        same = reviewed::fileID(plan.source) == plan.fileID && reviewed::dataVersion(*plan.read) == plan.version;
    } catch (const DatabaseError& error) {
        // A cancellation keeps its own meaning; other database errors, such as a source file that
        // can no longer be identified, count as a change.
        if (error.isCancellation())
            throw;
    }
    if (!same)
        reviewed::refuse(changedAfterReview);
}

// A change with a `before` row is an update and previews all columns; one without is an insert and
// previews only the columns it supplies.
void ReviewedChanges::append(const StagedChange& change, Plan& plan) const {
    plan.payload.change(change);
    stage(plan, change.before.has_value(), [&] {
        ChangePreview preview;
        preview.afterColumns = change.before ? plan.identity.allColumns : change.columns;
        preview.before = change.before;
        preview.after = change.after;
        return preview;
    });
}

void ReviewedChanges::stage(Plan& plan, bool update, const std::function<ChangePreview()>& preview) const {
    // The test runs before the insert: with a limit of 2, the second row passes at count 1 and the
    // third is refused at count 2.
    if (plan.inserted + plan.updated >= limits_.changes)
        reviewed::refuse(QStringLiteral("Guided changes support up to 100,000 changed rows per operation."));
    const QByteArrayView payload = plan.payload.payload();
    if (payload.size() > payloadLimit)
        reviewed::refuse(QStringLiteral("A reviewed row exceeds 1 MiB."));
    if (!plan.insertChange)
        plan.insertChange.emplace(plan.store, QByteArrayLiteral("INSERT INTO changes(payload) VALUES(?)"));
    sqlite3_stmt* insert = plan.insertChange->handle();
    // If an earlier step threw, the resets below were skipped, and SQLite refuses to bind to a
    // statement that is still running.
    sqlite3_reset(insert);
    // The payload stays in the writer's buffer until the step is done.
    const int bound = sqlite3_bind_blob64(insert, 1, payload.data(), sqlite3_uint64(payload.size()), SQLITE_STATIC);
    if (bound != SQLITE_OK)
        throw plan.store->error(bound);
    plan.insertChange->step();
    sqlite3_reset(insert);
    // Drops the pointer into the payload buffer, which the next change reuses.
    sqlite3_clear_bindings(insert);
    // Counted only after the step succeeded, so a failed insert changes neither total.
    if (update)
        ++plan.updated;
    else
        ++plan.inserted;
    // The callback copies row values, so it runs only while the preview has room. Ids are list
    // positions, starting at 0.
    if (plan.preview.size() < previewLimit) {
        ChangePreview entry = preview();
        entry.id = int(plan.preview.size());
        plan.preview.append(std::move(entry));
    }
}

void ReviewedChanges::setLimitsForTesting(Limits limits) { limits_ = limits; }

void ReviewedChanges::sweepAbandonedPlans(const QString& planRoot) {
    try {
        removeAbandonedFolders(reviewed::planFolder(planRoot), planPrefix, planLockName);
    } catch (...) {
        // Sweeping is housekeeping: nothing to report.
    }
}

} // namespace orvik
