/*
 * Runs a SELECT once on a read-only connection, keeps its rows as JSON payloads in a separate
 * spool, and later replaces the rows of an owned table from that spool. Staging is one job on the
 * executor: it checks the App and the table, counts the rows to be replaced and runs the SELECT in
 * one read transaction, then returns a draft with the spool, both row counts and a preview. The
 * commit takes that draft and assembles the steps of a reserved bulk write, which admit it, verify
 * the schema and stream the spool into the table. The job revision ties the halves together: it is
 * checked at the start and end of staging and again by the commit's steps.
 */
#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Host/PluginBulk.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace orvik {

namespace {

constexpr std::int64_t maxExistingRows = 10000000;
constexpr std::int64_t maxSpooledRows = 10000000;
// Measured on the row's finished JSON payload, so quoting, escapes and separators count as well as
// the cells.
constexpr qsizetype maxRowBytes = 1048576;
constexpr std::int64_t maxResultBytes = 1073741824;
// Measured on the raw bytes of a TEXT or BLOB cell, before it is encoded for the payload.
constexpr qsizetype maxResultCellBytes = 65536;
constexpr qsizetype previewRows = 20;
constexpr qsizetype previewBytes = 65536;
constexpr double stagingSeconds = 300;
constexpr double commandSeconds = 300;
// Counted in SQLite virtual machine instructions, not in rows, so a scan that returns nothing for
// a long time is still interrupted for a check.
constexpr int readingHandlerPeriod = 500;
constexpr std::int64_t progressPeriod = 1000;
constexpr std::uint32_t identityCheckPeriod = 256;

DatabaseError refusal(const QString& sentence) { return DatabaseError(sentence, 1); }

DatabaseError changedSinceReview() {
    return refusal(QStringLiteral("The database changed after job review. Generate a new plan."));
}

DatabaseError resultTooLarge() {
    return refusal(QStringLiteral("Result exceeds 1 MiB per row, 1 GiB total or 10 million rows."));
}

// A materialization's SELECT may also number and offset rows; it reads no schema pragmas.
PluginReadRules materializationRules{.windowFunctions = true};

// The reading connection's hooks and its one read transaction, removed and ended on every exit.
class ReadingCleanup {
public:
    explicit ReadingCleanup(sqlite3* db) : db_(db) {}
    ReadingCleanup(const ReadingCleanup&) = delete;
    ReadingCleanup& operator=(const ReadingCleanup&) = delete;
    ~ReadingCleanup() {
        // The authorizer has to go before the ROLLBACK below: pluginReadAuthorizer() denies
        // transaction statements, so the read transaction would otherwise stay open. The progress
        // hook goes too, so that nothing calls into the guard any more.
        sqlite3_set_authorizer(db_, nullptr, nullptr);
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        // Autocommit is off exactly while a transaction is open. If BEGIN never ran, or SQLite has
        // already rolled back after an error, there is nothing to end.
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); // it never wrote
    }

private:
    sqlite3* db_;
};

// Rolls the spool's transaction back unless it was committed.
class SpoolRollback {
public:
    explicit SpoolRollback(sqlite3* db) : db_(db) {}
    SpoolRollback(const SpoolRollback&) = delete;
    SpoolRollback& operator=(const SpoolRollback&) = delete;
    ~SpoolRollback() {
        // After a successful COMMIT autocommit is on again, so this does nothing on the normal
        // path.
        if (db_ && !sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); // the first failure is the news
    }

private:
    sqlite3* db_;
};

// One result cell in its plugin form, under the materialization's cell rules.
PluginSQLValue resultCell(sqlite3_stmt* statement, int column) {
    // Stays empty when capture() declines a value; the check after the switch then refuses the
    // whole run, so a cell is never dropped or replaced silently.
    std::optional<PluginSQLValue> captured;
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        captured = PluginSQLValue::capture(SQLiteValue::integer(sqlite3_column_int64(statement, column)));
        break;
    case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(statement, column);
        // SQLite turns NaN into NULL, so what arrives here is an infinity, for example from the
        // literal 9e999.
        if (!std::isfinite(value))
            throw refusal(QStringLiteral("Unsupported materialized value."));
        captured = PluginSQLValue::capture(SQLiteValue::real(value));
        break;
    }
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        // Has to follow sqlite3_column_text(): that call may convert the value to UTF-8, and the
        // length wanted is that of the converted bytes.
        const int count = sqlite3_column_bytes(statement, column);
        // The limit itself is accepted: 65,536 bytes pass and 65,537 are refused.
        if (count > maxResultCellBytes)
            throw refusal(QStringLiteral("Result cell exceeds 64 KiB."));
        const QByteArray bytes = text ? QByteArray(text, count) : QByteArray("");
        // SQLite does not verify that TEXT is UTF-8. Such a cell ends the materialization, whereas
        // a plugin's plain query receives it as "textBytes".
        if (!isStrictUtf8(bytes))
            throw refusal(QStringLiteral("Result text is not valid UTF-8."));
        captured = PluginSQLValue::capture(SQLiteValue::text(bytes));
        break;
    }
    case SQLITE_BLOB: {
        const void* blob = sqlite3_column_blob(statement, column);
        const int count = sqlite3_column_bytes(statement, column);
        if (count > maxResultCellBytes)
            throw refusal(QStringLiteral("Result cell exceeds 64 KiB."));
        // SQLite returns a null pointer for a BLOB of length zero. It is captured as a blob with
        // no bytes, so it does not turn into NULL.
        captured = PluginSQLValue::capture(
            SQLiteValue::blob(blob ? QByteArray(static_cast<const char*>(blob), count) : QByteArray("")));
        break;
    }
    default:
        // SQLITE_NULL is the one type left for this branch.
        captured = PluginSQLValue::capture(SQLiteValue::null());
        break;
    }
    if (!captured)
        throw refusal(QStringLiteral("Unsupported materialized value."));
    return std::move(*captured);
}

// A read-only connection on the file at `path`, registered with `cancellation`.
std::shared_ptr<SQLiteConnection> openReadOnly(const QString& path, const std::shared_ptr<CancellationHandle>& cancellation) {
    SQLiteConnection::Options options;
    options.readOnly = true;
    options.cancellation = cancellation;
    return SQLiteConnection::open(path, options);
}

// Adds one row's payload to the spool through its prepared insert.
void insertPayload(SQLiteConnection& spool, sqlite3_stmt* inserting, const QByteArray& payload) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so `payload` must stay
    // unchanged until the bindings are cleared below.
    const int bound = sqlite3_bind_text64(inserting, 1, payload.constData(), static_cast<sqlite3_uint64>(payload.size()),
                                          SQLITE_STATIC, SQLITE_UTF8);
    if (bound != SQLITE_OK)
        throw spool.error(bound);
    const int written = sqlite3_step(inserting);
    // The result code is kept first, then the statement is reset and its bindings cleared even
    // after a failure. That leaves it ready for the next row, not pending when a rollback follows,
    // and without a pointer to a payload the caller is about to destroy.
    sqlite3_reset(inserting);
    sqlite3_clear_bindings(inserting);
    if (written != SQLITE_DONE)
        throw spool.error(written);
}

} // namespace

// The staging of one materialization, on the actor: the App and its owned table checked, then the
// request's SELECT run once, in the same read transaction as the count of the rows it replaces,
// into a spool of the builder. Made and run once; `run` calls its phases in order. The reading
// connection's hooks point into it, so it stays where it was made.
class PluginDatabase::MaterializationStaging {
public:
    // Most arguments are kept by reference, so they must outlive the object.
    // stageMaterialization() meets this by holding them in the job's lambda while run() works.
    MaterializationStaging(PluginDatabase& host, const PluginMaterialization& request, const InstalledApp& app,
                           const PluginJobRevision& revision, const std::shared_ptr<PluginReadLifetime>& lease,
                           const std::shared_ptr<PluginStreamBuilder>& builder,
                           const std::function<void(std::int64_t)>& progress)
        : host_(host), request_(request), app_(app), revision_(revision), lease_(lease), builder_(builder),
          progress_(progress) {}
    MaterializationStaging(const MaterializationStaging&) = delete;
    MaterializationStaging& operator=(const MaterializationStaging&) = delete;

    PluginBulkDraft run();

private:
    // The request, the review's state and the lease, then the App: at its latest version, its
    // schema exactly as declared.
    void checkApp() const;
    // The owned table, described; every column of the request is one of its columns.
    PluginImportTarget checkTarget() const;
    // The reading connection in its one read transaction, under the guard.
    void beginReading();
    // The rows of `table` the replacement removes.
    std::int64_t countExisting(const QString& table) const;
    // The request's SELECT, prepared under the read authorizer, its form checked, its parameters bound.
    void prepareSelect();
    // Every row of the SELECT into a new spool, committed once the last is in.
    void spoolRows();
    // The next row of the SELECT while the guard holds; false after the last.
    bool nextRow();
    void spoolRow(SQLiteConnection& spool, sqlite3_stmt* inserting);
    PluginBulkDraft draft(PluginImportTarget target, std::int64_t removedRows);

    PluginDatabase& host_;
    const PluginMaterialization& request_;
    const InstalledApp& app_;
    const PluginJobRevision& revision_;
    const std::shared_ptr<PluginReadLifetime>& lease_;
    const std::shared_ptr<PluginStreamBuilder>& builder_;
    const std::function<void(std::int64_t)>& progress_;
    // The order of these members matters, because they are destroyed in reverse: the statement is
    // finalized first, then the hooks are removed and the transaction ended, then the guard goes,
    // and this connection is released last.
    std::shared_ptr<SQLiteConnection> reading_;
    sqlite3* db_ = nullptr;
    std::optional<PluginTransactionGuard> guard_;
    std::optional<ReadingCleanup> cleanup_; // removes the hooks before the guard goes
    std::optional<SQLiteStatement> select_;
    int columnCount_ = 0;
    // Wrapping around is harmless to the rhythm of the identity check, since 2^32 is a multiple of
    // 256.
    std::uint32_t checks_ = 0;
    PluginQueryResult preview_;
    // Payload bytes of the rows taken into the preview, compared with previewBytes.
    qsizetype shownBytes_ = 0;
    // Rows already in the spool; while a row is being handled it is not yet counted.
    std::int64_t rows_ = 0;
    std::int64_t totalBytes_ = 0;
};

// Each phase needs the ones before it: the count and the SELECT use the connection and transaction
// of beginReading(), and spoolRows() steps the statement that prepareSelect() left in select_. An
// exception from any phase leaves the cleanup to the members' destructors.
PluginBulkDraft PluginDatabase::MaterializationStaging::run() {
    checkApp();
    PluginImportTarget target = checkTarget();
    // The count and the SELECT read one consistent state of the file.
    beginReading();
    const std::int64_t removedRows = countExisting(target.table);
    prepareSelect();
    spoolRows();
    // Checked once more after the spool is committed, so a session, lease or job state that
    // changed while rows were read yields no draft.
    guard_->check();
    host_.checkJobRevisionNow(revision_);
    return draft(std::move(target), removedRows);
}

void PluginDatabase::MaterializationStaging::checkApp() const {
    // The request, revision and lease are checked before a connection is opened for the
    // inspection.
    request_.validate();
    host_.checkJobRevisionNow(revision_);
    lease_->check();

    const PluginAppUpgradePlan plan = host_.appUpgradePlanNow(app_, std::nullopt);
    // An App with version 2 applied while its latest is 3 is refused here, because the request is
    // meant for the tables of the latest version.
    if (plan.currentVersion != app_.app.latestVersion())
        throw refusal(QStringLiteral("Upgrade this owned App before running a materialization."));
    // Used for the schema inspection alone and released when this function returns; beginReading()
    // opens its own connection for the rows.
    const auto inspection = openReadOnly(host_.databasePath_, host_.cancellation_);
    host_.inspectApp(*inspection,
                     [&] { host_.appMigrations().validateAdoption(app_.app, plan.currentVersion, *inspection, true); });
}

PluginImportTarget PluginDatabase::MaterializationStaging::checkTarget() const {
    PluginImportTarget target = host_.importTargetNow(request_.table);
    // Tests presence, not completeness. An owned column that the request leaves out is not named
    // in the later INSERT either, so SQLite gives it its default value.
    for (const QString& column : request_.columns)
        if (!target.columns.contains(column))
            throw refusal(QStringLiteral("Materialization columns do not match the owned table."));
    return target;
}

void PluginDatabase::MaterializationStaging::beginReading() {
    reading_ = openReadOnly(host_.databasePath_, host_.cancellation_);
    db_ = reading_->db();
    distrustSchema(*reading_);
    // A negative cache size is in KiB, so the page cache is held to about 2 MiB. Together with
    // temp_store=FILE this keeps a large sort or temporary table on disk instead of in memory.
    reading_->execute(QByteArrayLiteral("PRAGMA cache_size=-2048"));
    reading_->execute(QByteArrayLiteral("PRAGMA temp_store=FILE"));
    // A plain BEGIN is deferred: the consistent state is fixed by the first read, which is the
    // count in countExisting().
    reading_->execute(QByteArrayLiteral("BEGIN"));
    // The file's identity costs system calls to read: it is compared on the first check and every
    // 256th after it (and again by the revision check at the end); the session on every check.
    guard_.emplace(
        [this] {
            if (checks_++ % identityCheckPeriod == 0)
                host_.checkJobSession();
            else
                host_.lifetime_->check();
            lease_->check();
        },
        std::set<QString>{}, host_.clock_() + stagingSeconds, host_.clock_);
    // Set up before the hook is installed, so no exit can leave a hook behind. The hook receives
    // the address of the guard inside this object, which is why the object must not move.
    cleanup_.emplace(db_);
    sqlite3_progress_handler(db_, readingHandlerPeriod, PluginTransactionGuard::hook, &*guard_);
}

std::int64_t PluginDatabase::MaterializationStaging::countExisting(const QString& table) const {
    SQLiteStatement count = reading_->prepare(QStringLiteral("SELECT count(*) FROM ") + quoteIdentifier(table));
    // count(*) without GROUP BY returns exactly one row, even for an empty table. Exactly
    // 10,000,000 rows are accepted. The progress hook is already active, so a slow count is also
    // under the guard.
    if (!count.step() || sqlite3_column_type(count.handle(), 0) != SQLITE_INTEGER
        || sqlite3_column_int64(count.handle(), 0) > maxExistingRows)
        throw refusal(QStringLiteral("Result replacement supports at most 10 million existing rows."));
    return sqlite3_column_int64(count.handle(), 0);
}

void PluginDatabase::MaterializationStaging::prepareSelect() {
    // The request's SQL text was held to its 32 KiB by validate(); SQLite's own SQL length limit
    // would bind the file's CREATE texts as well.
    if (const int loaded = limitPluginStatements(*reading_); loaded != SQLITE_OK)
        throw reading_->error(loaded);
    // SQLite asks the authorizer while it compiles a statement, so it must be in place before the
    // prepare below.
    sqlite3_set_authorizer(db_, pluginReadAuthorizer, &materializationRules);

    const QByteArray text = request_.sql.toUtf8();
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    // Compiles the first statement of the text and points `tail` at the first byte after it.
    const int prepared = sqlite3_prepare_v2(db_, text.constData(), static_cast<int>(text.size()), &handle, &tail);
    if (prepared != SQLITE_OK) {
        // The message is copied before sqlite3_finalize(), since a later call on the connection
        // may overwrite it.
        const QString message = QString::fromUtf8(sqlite3_errmsg(db_));
        sqlite3_finalize(handle);
        throw refusal(QStringLiteral("Materialization requires a permitted SELECT: ") + message);
    }
    if (!handle) // only white space or comments: no statement at all
        throw refusal(
            QStringLiteral("Use one read-only SELECT with column aliases matching the destination mapping, in order."));
    // From here select_ owns the statement and finalizes it on each refusal below; `handle` is
    // just a view of it.
    select_.emplace(reading_, handle);
    // For "SELECT 1; SELECT 2" the first statement takes 9 bytes and " SELECT 2" remains, so the
    // request is refused. Trailing white space after the semicolon is accepted.
    const qsizetype consumed = tail ? tail - text.constData() : text.size();
    columnCount_ = sqlite3_column_count(handle);
    bool matching = text.sliced(consumed).trimmed().isEmpty() && sqlite3_stmt_readonly(handle)
        && columnCount_ == request_.columns.size();
    // Names must agree in order and in case, because the payload stores values without names. With
    // request columns id and total, "SELECT id, sum(x) AS total" passes, while the same two
    // expressions swapped are refused.
    for (int column = 0; matching && column < columnCount_; ++column) {
        const char* name = sqlite3_column_name(handle, column);
        matching = name && QString::fromUtf8(name) == request_.columns[column];
    }
    if (!matching)
        throw refusal(
            QStringLiteral("Use one read-only SELECT with column aliases matching the destination mapping, in order."));
    QList<SQLiteValue> values;
    values.reserve(request_.parameters.size());
    for (const PluginSQLValue& parameter : request_.parameters)
        values.append(parameter.sqlite());
    select_->bind(values);
}

void PluginDatabase::MaterializationStaging::spoolRows() {
    auto spool = builder_->createSpool();
    std::optional<SQLiteStatement> insert;
    // Compiled once and reused for each row, with the whole payload as its single parameter.
    insert.emplace(spool, QByteArrayLiteral("INSERT INTO rows(payload) VALUES(?)"));
    CancellationToken::checkCurrent();
    // IMMEDIATE takes the write lock at once, so a locking failure shows up before the SELECT is
    // stepped. One transaction around all rows also avoids a commit for each insert.
    spool->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    std::optional<SpoolRollback> spoolRollback(std::in_place, spool->db());

    preview_.columns = request_.columns;
    sqlite3_stmt* inserting = insert->handle();
    while (nextRow())
        spoolRow(*spool, inserting);

    CancellationToken::checkCurrent();
    // The insert is finalized before the COMMIT, and with it goes its share of the spool
    // connection.
    insert.reset();
    spool->execute(QByteArrayLiteral("COMMIT"));
    // Goes before the connection is released, because it holds the raw handle and would read a
    // closed one in its destructor.
    spoolRollback.reset();
    // This function's last hold on the spool connection is dropped before draft() calls finish()
    // on the builder.
    spool.reset();
}

bool PluginDatabase::MaterializationStaging::nextRow() {
    // The row's cells can be read until the next step, so spoolRow() must finish with them before
    // this is called again.
    const int stepped = sqlite3_step(select_->handle());
    if (stepped == SQLITE_DONE)
        return false;
    if (stepped != SQLITE_ROW)
        throw reading_->error(stepped);
    // The progress hook depends on instructions executed, so cheap rows could pass between two of
    // its calls; this check covers each row.
    guard_->check();
    if (!guard_->valid())
        throw refusal(QStringLiteral("Materialization exceeded five minutes."));
    return true;
}

void PluginDatabase::MaterializationStaging::spoolRow(SQLiteConnection& spool, sqlite3_stmt* inserting) {
    sqlite3_stmt* const handle = select_->handle();
    QList<PluginSQLValue> row;
    row.reserve(columnCount_);
    for (int column = 0; column < columnCount_; ++column)
        row.append(resultCell(handle, column));
    CompactJsonWriter writer;
    writePluginValues(writer, row);
    const QByteArray payload = writer.take();
    // The current row is included before the comparison, and both byte limits are inclusive. rows_
    // does not include it yet, so row 10,000,000 passes and row 10,000,001 is refused. The test
    // stands before the insert, so a row over a limit never reaches the spool.
    totalBytes_ += payload.size();
    if (payload.size() > maxRowBytes || totalBytes_ > maxResultBytes || rows_ >= maxSpooledRows)
        throw resultTooLarge();

    insertPayload(spool, inserting, payload);

    // Each row is weighed separately. With payloads of 30,000, 40,000 and 20,000 bytes the first
    // is shown, the second would make 70,000 and is left out, and the third brings the total to
    // 50,000 and is shown.
    if (preview_.rows.size() < previewRows && shownBytes_ + payload.size() <= previewBytes) {
        preview_.rows.append(std::move(row));
        shownBytes_ += payload.size();
    }
    ++rows_;
    // A run of 2,500 rows reports 1,000 and 2,000; the final count comes with the draft.
    if (rows_ % progressPeriod == 0 && progress_)
        progress_(rows_);
}

PluginBulkDraft PluginDatabase::MaterializationStaging::draft(PluginImportTarget target, std::int64_t removedRows) {
    // True as soon as one spooled row is missing from the preview: 25 rows with 20 shown are
    // truncated, 20 with 20 are not.
    preview_.truncated = preview_.rows.size() < rows_;
    PluginBulkDraft draft;
    draft.app = app_;
    draft.request = request_;
    draft.target = std::move(target);
    // finish() gets the preview before it is moved into the review at the end.
    draft.spool = builder_->finish(rows_, preview_);
    draft.review.table = request_.table;
    draft.review.columns = request_.columns;
    draft.review.sql = request_.sql;
    draft.review.parameters = request_.parameters;
    draft.review.removedRows = removedRows;
    draft.review.insertedRows = rows_;
    draft.review.preview = std::move(preview_);
    return draft;
}

QFuture<PluginBulkDraft> PluginDatabase::stageMaterialization(PluginMaterialization request, InstalledApp app,
                                                              std::shared_ptr<PluginJobRevision> revision,
                                                              std::shared_ptr<PluginReadLifetime> lease,
                                                              std::shared_ptr<PluginStreamBuilder> builder,
                                                              std::function<void(std::int64_t)> progress,
                                                              CancellationToken token) {
    // The lambda takes over all arguments, because the job can start after this function has
    // returned and the staging object refers to them.
    return executor_.run(
        [this, request = std::move(request), app = std::move(app), revision = std::move(revision),
         lease = std::move(lease), builder = std::move(builder), progress = std::move(progress)] {
            // Has to precede the dereference of `revision` below.
            if (!revision)
                throw changedSinceReview();
            if (!lease || !builder)
                throw PluginReadLifetime::closedError();
            return MaterializationStaging(*this, request, app, *revision, lease, builder, progress).run();
        },
        std::move(token));
}
QFuture<PluginJobCommit> PluginDatabase::commitMaterialization(
    PluginBulkDraft draft, std::shared_ptr<PluginJobRevision> revision, std::int64_t ticket,
    std::shared_ptr<PluginReadLifetime> lease, std::shared_ptr<SnapshotService> snapshots,
    std::function<void(std::int64_t)> rowProgress, SnapshotService::Progress progress,
    std::optional<PluginHistoryContext> history, CancellationToken token) {
    // An empty callback becomes one that does nothing, so the steps below can call it without a
    // test.
    if (!rowProgress)
        rowProgress = [](std::int64_t) {};
    // Taken now, as the draft is moved into the write step. Replacing 120 rows by 100 counts as
    // 220 changed rows.
    const std::int64_t changedRows = draft.review.removedRows + draft.review.insertedRows;

    ReservedBulkWrite steps;
    steps.database = databasePath_;
    steps.snapshots = std::move(snapshots);
    steps.label = QStringLiteral("Before replacing ") + draft.target.table;
    steps.copyProgress = std::move(progress);
    steps.history = std::move(history);
    steps.token = token;
    // The steps below that use `this` run only on the actor, through `post`, while it lives.
    steps.admit = [this, revision, lease, ticket, spool = draft.spool, hasStore = steps.snapshots != nullptr] {
        if (!revision)
            throw changedSinceReview();
        checkJobRevisionNow(*revision);
        if (!lease)
            throw PluginReadLifetime::closedError();
        lease->check();
        CancellationToken::checkCurrent();
        writePolicy_->check(ticket);
        if (!spool || !hasStore)
            throw PluginReadLifetime::closedError();
    };
    // The cache is limited to about 2 MiB, and spilling lets SQLite write changed pages out before
    // the commit instead of holding them all in memory.
    steps.settings = {QByteArrayLiteral("PRAGMA cache_size=-2048"), QByteArrayLiteral("PRAGMA cache_spill=1")};
    // Dereferences `revision` without a test and so relies on the admit step, which refuses a null
    // one.
    steps.verify = [this, revision, app = draft.app](SQLiteConnection& connection) {
        checkJobRevisionNow(*revision);
        std::int64_t applied = 0;
        // The applied version is read from the connection handed to this step, not from the draft,
        // so a schema that moved since staging is noticed. Its declared form is then validated
        // against that same version.
        inspectApp(connection, [&] { applied = appMigrations().appliedVersion(app.app, app.pluginID, connection); });
        if (applied != app.app.latestVersion())
            throw refusal(QStringLiteral("Owned App schema changed. Review again."));
        inspectApp(connection, [&] { appMigrations().validateAdoption(app.app, applied, connection, true); });
        return true;
    };
    steps.validateSource = bulkSourceCheck(ticket, lease, token);
    const auto noted = std::make_shared<double>(0); // the uptime the command's deadline counts from
    // Starts the command's clock: the time spent before this step does not count against the 300
    // seconds. The shared value carries it to the write step, which is a separate closure.
    steps.beforeHistory = [this, noted, rowProgress] {
        rowProgress(0);
        *noted = clock_();
    };
    // The draft is moved here, so this must remain the last use of it; the steps above hold copies
    // of the parts they need.
    steps.write = [this, draft = std::move(draft), ticket, lease, noted,
                   rowProgress = std::move(rowProgress)](const std::shared_ptr<SQLiteConnection>& connection,
                                                         const std::shared_ptr<PluginWriteReceipt>& receipt,
                                                         const Snapshot& snapshot) {
        QStringList columns;
        QStringList placeholders;
        for (const QString& column : draft.request.columns) {
            columns.append(quoteIdentifier(column));
            placeholders.append(QStringLiteral("?"));
        }
        // For table t with columns a and b this gives INSERT INTO t (a,b) VALUES (?,?), each name
        // quoted.
        const QString insert = QStringLiteral("INSERT INTO ") + quoteIdentifier(draft.target.table) + QStringLiteral(" (")
            + columns.join(u',') + QStringLiteral(") VALUES (") + placeholders.join(u',') + u')';
        // The identity mapping, 0, 1, 2 for three columns. It is correct because prepareSelect()
        // accepted the SELECT only with its columns in the request's order, which is the order of
        // values in each payload.
        QList<int> mapping;
        for (int index = 0; index < draft.request.columns.size(); ++index)
            mapping.append(index);

        TransactionRequest request;
        // The single insert has no parameters of its own; its values come from the stream set
        // below.
        request.statements = {PluginMutation{insert, {}, 1}};
        request.ticket = ticket;
        request.receipt = receipt;
        request.commandDeadline = *noted + commandSeconds;
        request.importTarget = draft.target;
        request.importLease = lease;
        request.reservedConnection = connection;
        request.allowedTable = draft.target.table;
        request.historySnapshot = snapshot;
        request.stream = TransactionRequest::Stream{draft.spool, mapping};
        // The number of rows counted during staging and shown in the review.
        request.replaceCount = draft.review.removedRows;
        // The count passed on is one lower and never negative: 0 and 1 both report 0, and 1,001
        // reports 1,000.
        request.progress = [rowProgress](std::int64_t count) { rowProgress(std::max<std::int64_t>(count - 1, 0)); };
        performTransaction(request);
    };
    // The continuation runs where the write finishes and captures just the number, so it does not
    // need this object. A failed write skips it and passes its exception on through the future.
    return bulkWrite(std::move(steps))
        .then(QtFuture::Launch::Sync, [changedRows](std::shared_ptr<SnapshotLease> lease) {
            return PluginJobCommit{changedRows, std::move(lease)};
        });
}

} // namespace orvik
