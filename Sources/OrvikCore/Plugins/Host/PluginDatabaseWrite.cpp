#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Host/PluginBulk.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Host/PluginWritableTables.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

namespace orvik {

namespace {

constexpr double listedDeadlineCap = 1.5;
constexpr double streamedDeadlineCap = 300;
constexpr qsizetype maxStatements = 20;
constexpr std::int64_t maxExpectedChanges = 100;
constexpr qsizetype maxStatementListBytes = 65536;
constexpr qsizetype maxStatementBytes = 32768;
constexpr qsizetype maxStatementParameters = 128;
constexpr std::int64_t maxListedChanges = 100;
constexpr int progressHandlerPeriod = 200;
constexpr std::uint32_t fileCheckPeriod = 256;
constexpr std::int64_t progressReportPeriod = 1000;
constexpr qsizetype importTargetTextLimit = 65536;
constexpr std::int64_t stagedRowCheckPeriod = 256;

DatabaseError refusal(const QString& sentence) { return DatabaseError(sentence, 1); }

// What the hooks of one write transaction point at. Lives until the hooks are removed.
struct WriteHooks {
    PluginTransactionGuard guard;
    PluginWriteTables tables;
};

// Removes the hooks from the write connection and rolls back a transaction still open. Armed
// once the transaction has begun; every exit after that runs it.
//
// A write that the file system refuses part-way (a full disk, an I/O error) may already have put
// pages into the file; SQLite then holds the rollback back until the connection next reads, and a
// connection closed before that leaves the file changed beside a hot journal, which read-only
// connections cannot roll back. So the clean-up reads once on this writable connection: the file
// gets its old bytes back and the journal goes.
class WriteCleanup {
public:
    explicit WriteCleanup(sqlite3* db) : db_(db) {}
    WriteCleanup(const WriteCleanup&) = delete;
    WriteCleanup& operator=(const WriteCleanup&) = delete;
    ~WriteCleanup() {
        sqlite3_set_authorizer(db_, nullptr, nullptr);
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        sqlite3_commit_hook(db_, nullptr, nullptr);
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); // its own failure is not news
        if (sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* db_;
};

// Whether the file still holds a failed write that only a writable connection can roll back:
// a read-only reader then meets the hot journal and is refused.
bool holdsUnfinishedWrite(const QString& path) {
    try {
        SQLiteConnection::Options options;
        options.readOnly = true;
        SQLiteConnection::open(path, options)->execute(QByteArrayLiteral("SELECT 1 FROM sqlite_schema LIMIT 1"));
    } catch (const DatabaseError& failure) {
        return failure.code() == SQLITE_READONLY_ROLLBACK;
    } catch (...) {
    }
    return false;
}

const QString unfinishedWriteAdvice = QStringLiteral(
    "The database file still holds the failed write. Free disk space, then unlock the database and save any "
    "change: that rolls the failed write back.");

QByteArray trimmedTail(const char* tail, const char* end) {
    QByteArray rest(tail, end - tail);
    return rest.trimmed();
}

DatabaseError expiredOrOversized() {
    return refusal(QStringLiteral("Transaction expired or exceeded its SQL/parameter limit."));
}

// Binds one converted plugin cell at `position` of `statement`; returns SQLite's result. A text
// is bound in place, so its bytes must stay until the statement has run.
int bindPluginCell(sqlite3_stmt* statement, int position, const PluginSQLCell& cell) {
    switch (cell.kind) {
    case PluginSQLCell::Kind::null:
        return sqlite3_bind_null(statement, position);
    case PluginSQLCell::Kind::integer:
        return sqlite3_bind_int64(statement, position, cell.integer);
    case PluginSQLCell::Kind::real:
        return sqlite3_bind_double(statement, position, cell.real);
    case PluginSQLCell::Kind::text:
        return sqlite3_bind_text64(statement, position, cell.text.data(), static_cast<sqlite3_uint64>(cell.text.size()),
                                   SQLITE_STATIC, SQLITE_UTF8);
    case PluginSQLCell::Kind::blob:
        // An empty blob stays a zero-length BLOB, never NULL.
        return cell.blob.isEmpty() ? sqlite3_bind_zeroblob(statement, position, 0)
                                   : sqlite3_bind_blob64(statement, position, cell.blob.constData(),
                                                         static_cast<sqlite3_uint64>(cell.blob.size()), SQLITE_STATIC);
    }
    return SQLITE_OK;
}

} // namespace

// One write transaction of the engine, on the actor, from its admission to its commit. Made and run
// once per write; `run` calls its phases in order, and every exit once the transaction has begun
// goes through the clean-up. The guard's check and the SQLite hooks point into it, so it stays where
// it was made.
class PluginDatabase::WriteTransaction {
public:
    // Admits the write (admitTransaction; nothing is opened before it passes), sets its deadline and
    // takes its connection.
    WriteTransaction(PluginDatabase& host, const TransactionRequest& request, std::shared_ptr<SQLiteConnection> opened);
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    PluginQueryResult run();

private:
    // The connection: the caller's reserved one, or one opened for this write, registered with the
    // session's cancellation handle so that revoking the session interrupts it. Either had its schema
    // loaded without trust before anything else (openWriteConnection, the bulk reservation), so a
    // schema the write cannot use was refused first.
    static std::shared_ptr<SQLiteConnection> connectionFor(const PluginDatabase& host,
                                                           const TransactionRequest& request,
                                                           std::shared_ptr<SQLiteConnection> opened);

    void checkFile() const;
    void checkSession() const;
    // The file check, the immediate transaction (unless the caller's is already open) and the clean-up.
    void begin();
    // The import destination still has the schema version and the CREATE text of its preview.
    void checkTarget(const PluginImportTarget& target) const;
    // The writable tables, the guard and its hooks, the statement limits and the baseline of the
    // change count.
    void armGuard();
    bool expired() const;
    // Prepares one statement under the write authorizer and checks its form.
    SQLiteStatement prepare(const QString& sql, qsizetype parameterCount);
    // Runs a prepared statement once with `parameters` and checks what it changed.
    void execute(SQLiteStatement& statement, const QList<PluginSQLValue>& parameters, std::int64_t expected);
    // Steps a prepared statement whose parameters are bound and checks what it changed.
    void step(sqlite3_stmt* handle, std::int64_t expected);
    void runStatement(const QString& sql, const QList<PluginSQLValue>& parameters, std::int64_t expected);
    // One insert for every staged row, then the count of all that ran.
    void insertStaged();
    // A staged row in the spool's plain form: its cells converted and bound in place.
    void insertPlain(sqlite3_stmt* inserting, const QList<int>& mapping, const std::vector<PluginSQLValueView>& cells,
                     std::vector<PluginSQLCell>& converted);
    // The last checks, COMMIT, and the receipt, the listener and the progress told.
    PluginQueryResult commit();

    PluginDatabase& host_;
    const TransactionRequest& request_;
    const QString identity_; // the file identity admission held the write to
    const double deadline_;
    const std::shared_ptr<SQLiteConnection> connection_;
    sqlite3* const db_;
    // The rows the write may change in all, cascades included: the staged rows and those replaced,
    // or the listed statements' limit.
    const std::int64_t changeLimit_;
    std::unique_ptr<WriteHooks> hooks_; // outlives the clean-up, which removes every pointer to it
    // The owner's mark of the write (markWrite), from the transaction's beginning until after the
    // clean-up's rollback or the commit's telling.
    std::shared_ptr<void> marked_;
    std::optional<WriteCleanup> cleanup_;
    std::int64_t baseline_ = 0;
    std::int64_t executed_ = 0;
    std::uint32_t checksSinceFile_ = 0;
};

PluginQueryResult PluginDatabase::transaction(const TransactionRequest& request) {
    if (request.receipt && request.receipt->didCommit())
        throw refusal(QStringLiteral("Only one committed transaction is allowed per command."));
    if (!request.receipt || !request.receipt->history())
        return performTransaction(request);

    try {
        return performRecorded(request, *request.receipt->history());
    } catch (const DatabaseError& failure) {
        // The plugin sees this failure as its call's error only; a write that committed anyway
        // keeps the sentence so the host can tell the user after the run.
        if (request.receipt->didCommit())
            request.receipt->keepHistoryFailure(failure.detail());
        throw;
    }
}

PluginQueryResult PluginDatabase::performTransaction(const TransactionRequest& request,
                                                     std::shared_ptr<SQLiteConnection> opened) {
    try {
        return WriteTransaction(*this, request, std::move(opened)).run();
    } catch (const DatabaseError& failure) {
        if (!holdsUnfinishedWrite(databasePath_))
            throw;
        QString detail = failure.detail();
        if (!detail.endsWith(u'.'))
            detail += u'.';
        throw DatabaseError(detail + u' ' + unfinishedWriteAdvice, failure.code());
    }
}

PluginQueryResult PluginDatabase::performRecorded(const TransactionRequest& request,
                                                  const PluginHistoryContext& history) {
    // A write that cannot start leaves no entry: admission and the connection, the file's schema
    // loaded, come before the entry is begun.
    admitTransaction(request);
    const auto connection = openWriteConnection();
    return performWithPluginHistory(history, databasePath_, request.historySnapshot, *request.receipt,
                                    [&] { return performTransaction(request, connection); });
}

std::shared_ptr<SQLiteConnection> PluginDatabase::openWriteConnection() const {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.create = false;
    options.cancellation = cancellation_;
    auto connection = SQLiteConnection::open(databasePath_, options);
    distrustSchema(*connection);
    return connection;
}

QString PluginDatabase::admitTransaction(const TransactionRequest& request) {
    const auto& statements = request.statements;
    const auto& lease = request.importLease;

    // Admission: nothing is opened until every check has passed.
    lifetime_->check();
    writePolicy_->check(request.ticket);
    if (lease)
        lease->check();
    if (!request.receipt)
        throw refusal(QStringLiteral("Plugin editing access was revoked. No changes were committed."));
    if (request.receipt->didCommit())
        throw refusal(QStringLiteral("Only one committed transaction is allowed per command."));
    if (!identity_ || fileIdentity() != *identity_)
        throw refusal(QStringLiteral("The database was replaced. Reopen it before editing."));
    const QString identity = *identity_;

    std::int64_t expectedSum = 0;
    bool countsValid = !statements.isEmpty() && statements.size() <= maxStatements;
    for (const PluginMutation& statement : statements) {
        if (statement.expectedChanges < 0 || statement.expectedChanges > maxExpectedChanges)
            countsValid = false;
        else
            expectedSum += statement.expectedChanges;
    }
    if (!countsValid || expectedSum > maxExpectedChanges)
        throw refusal(QStringLiteral("Transactions support up to 20 statements and 100 expected changed rows."));

    CompactJsonWriter listJson;
    listJson.beginArray();
    for (const PluginMutation& statement : statements)
        statement.writeJson(listJson);
    listJson.endArray();
    if (listJson.bytes().size() > maxStatementListBytes)
        throw refusal(QStringLiteral("Transaction exceeds 64 KiB."));
    return identity;
}
PluginDatabase::WriteTransaction::WriteTransaction(PluginDatabase& host, const TransactionRequest& request,
                                                   std::shared_ptr<SQLiteConnection> opened)
    : host_(host),
      request_(request),
      identity_(host.admitTransaction(request)),
      deadline_(std::min(request.commandDeadline,
                         host.clock_() + (request.stream ? streamedDeadlineCap : listedDeadlineCap))),
      connection_(connectionFor(host, request, std::move(opened))),
      db_(connection_->db()),
      changeLimit_(request.stream ? request.stream->spool->count() + request.replaceCount.value_or(0)
                                  : maxListedChanges) {}

std::shared_ptr<SQLiteConnection> PluginDatabase::WriteTransaction::connectionFor(
    const PluginDatabase& host, const TransactionRequest& request, std::shared_ptr<SQLiteConnection> opened) {
    if (request.reservedConnection)
        return request.reservedConnection;
    return opened ? std::move(opened) : host.openWriteConnection();
}

PluginQueryResult PluginDatabase::WriteTransaction::run() {
    begin();
    if (request_.importTarget)
        checkTarget(*request_.importTarget);
    armGuard();

    if (request_.replaceCount && (!request_.stream || !request_.allowedTable))
        throw refusal(QStringLiteral("Invalid host replacement plan."));

    if (!request_.stream) {
        for (const PluginMutation& statement : request_.statements)
            runStatement(statement.sql, statement.parameters, statement.expectedChanges);
    } else {
        if (request_.replaceCount)
            runStatement(QStringLiteral("DELETE FROM ") + quoteIdentifier(*request_.allowedTable), {},
                         *request_.replaceCount);
        insertStaged();
    }
    return commit();
}

void PluginDatabase::WriteTransaction::checkFile() const {
    int moved = 0;
    const int result = sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    if (result != SQLITE_OK || moved != 0)
        throw refusal(QStringLiteral("The database path changed during editing."));
    if (host_.fileIdentity() != identity_)
        throw refusal(QStringLiteral("The database path changed during editing."));
}

void PluginDatabase::WriteTransaction::checkSession() const {
    host_.lifetime_->check();
    host_.writePolicy_->check(request_.ticket);
    if (request_.importLease)
        request_.importLease->check();
}

void PluginDatabase::WriteTransaction::begin() {
    checkFile();
    marked_ = host_.markWrite();
    if (!request_.reservedConnection)
        connection_->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    cleanup_.emplace(db_);
}

void PluginDatabase::WriteTransaction::checkTarget(const PluginImportTarget& target) const {
    {
        SQLiteStatement version = connection_->prepare(QByteArrayLiteral("PRAGMA schema_version"));
        const bool same = version.step() && sqlite3_column_type(version.handle(), 0) == SQLITE_INTEGER
            && sqlite3_column_int64(version.handle(), 0) == target.schemaVersion;
        if (!same)
            throw refusal(QStringLiteral("Schema changed after preview. Choose the file again."));
    }
    SQLiteStatement definition =
        connection_->prepare(QByteArrayLiteral("SELECT sql FROM sqlite_schema WHERE type='table' AND name=?"),
                             {SQLiteValue::text(target.table)});
    bool same = false;
    if (definition.step()) {
        const int type = sqlite3_column_type(definition.handle(), 0);
        if (type == SQLITE_NULL) {
            same = target.sql.isEmpty();
        } else if (type == SQLITE_TEXT && sqlite3_column_bytes(definition.handle(), 0) <= importTargetTextLimit) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(definition.handle(), 0));
            same = QString::fromUtf8(text, sqlite3_column_bytes(definition.handle(), 0)) == target.sql;
        }
    }
    if (!same)
        throw refusal(QStringLiteral("Import destination changed after preview."));
}

void PluginDatabase::WriteTransaction::armGuard() {
    PluginWriteTables tables = scanWritableTables(db_, request_.allowedTable, [this] {
        checkSession();
        if (!(host_.clock_() < deadline_))
            throw refusal(QStringLiteral("Plugin write preparation exceeded its deadline."));
    });

    // Guard, hooks and limits, then the baseline of the change count. The file is inspected on
    // the first check and every `fileCheckPeriod` checks after it (and once more before the
    // commit): reading its identity costs system calls, which a guard consulted for every staged
    // row and every 200 virtual-machine steps would otherwise repeat a million times.
    const auto transactionCheck = [this] {
        checkSession();
        if (checksSinceFile_++ % fileCheckPeriod == 0)
            checkFile();
    };
    hooks_ = std::make_unique<WriteHooks>(WriteHooks{
        PluginTransactionGuard(transactionCheck, std::set<QString>(tables.writable.cbegin(), tables.writable.cend()),
                               deadline_, host_.clock_),
        std::move(tables)});
    sqlite3_progress_handler(db_, progressHandlerPeriod, PluginTransactionGuard::hook, &hooks_->guard);
    sqlite3_commit_hook(db_, PluginTransactionGuard::hook, &hooks_->guard);
    // Each statement's text is held to `maxStatementBytes` where it is prepared: SQLite's own SQL
    // length limit would bind the file's CREATE texts too whenever it reads the schema again.
    if (const int loaded = limitPluginStatements(*connection_); loaded != SQLITE_OK)
        throw connection_->error(loaded);
    baseline_ = sqlite3_total_changes64(db_);
}

bool PluginDatabase::WriteTransaction::expired() const {
    return !(host_.clock_() < deadline_) || !hooks_->guard.valid();
}

SQLiteStatement PluginDatabase::WriteTransaction::prepare(const QString& sql, qsizetype parameterCount) {
    hooks_->guard.check();
    const QByteArray text = sql.toUtf8();
    if (expired() || text.size() > maxStatementBytes || text.contains('\0') || parameterCount > maxStatementParameters)
        throw expiredOrOversized();

    sqlite3_set_authorizer(db_, pluginWriteAuthorizer, &hooks_->tables);
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(db_, text.constData(), static_cast<int>(text.size()), &handle, &tail);
    if (prepared != SQLITE_OK || !handle) {
        sqlite3_finalize(handle);
        throw refusal(QStringLiteral("Write statement is invalid or unsupported: ")
                      + QString::fromUtf8(sqlite3_errmsg(db_)));
    }
    SQLiteStatement statement(connection_, handle);
    if (containsReplaceWord(text))
        throw refusal(QStringLiteral("REPLACE conflict handling is not supported for plugin writes."));
    if (sqlite3_stmt_readonly(handle) || sqlite3_column_count(handle) > 0
        || !trimmedTail(tail, text.constData() + text.size()).isEmpty())
        throw refusal(QStringLiteral("Use one INSERT, UPDATE or DELETE per statement, without RETURNING."));
    return statement;
}

void PluginDatabase::WriteTransaction::execute(SQLiteStatement& statement, const QList<PluginSQLValue>& parameters,
                                               std::int64_t expected) {
    sqlite3_stmt* const handle = statement.handle();
    sqlite3_reset(handle);
    QList<SQLiteValue> values;
    values.reserve(parameters.size());
    for (const PluginSQLValue& parameter : parameters)
        values.append(parameter.sqlite());
    statement.bind(values);
    step(handle, expected);
}

void PluginDatabase::WriteTransaction::step(sqlite3_stmt* handle, std::int64_t expected) {
    int result;
    while ((result = sqlite3_step(handle)) == SQLITE_ROW)
        hooks_->guard.check();
    if (result != SQLITE_DONE)
        throw connection_->error(result);

    if (sqlite3_changes64(db_) != expected)
        throw refusal(
            QStringLiteral("The affected row count changed. Refresh before retrying; the transaction was rolled back."));
    if (sqlite3_total_changes64(db_) - baseline_ > changeLimit_)
        throw refusal(QStringLiteral("Transaction exceeds its reviewed row limit, including cascades."));
    ++executed_;
    if (executed_ % progressReportPeriod == 0)
        request_.progress(executed_);
}

void PluginDatabase::WriteTransaction::runStatement(const QString& sql, const QList<PluginSQLValue>& parameters,
                                                    std::int64_t expected) {
    SQLiteStatement statement = prepare(sql, parameters.size());
    execute(statement, parameters, expected);
}

void PluginDatabase::WriteTransaction::insertStaged() {
    const PluginStreamSpool& spool = *request_.stream->spool;
    const QList<int>& mapping = request_.stream->mapping;
    const qsizetype width = spool.preview().columns.size();
    SQLiteStatement stagedRows = spool.reader();
    // One statement for every staged row: the same text passes the same checks, and SQLite
    // prepares it again under the authorizer should the schema change meanwhile.
    SQLiteStatement insert = prepare(request_.statements.front().sql, mapping.size());
    sqlite3_stmt* const inserting = insert.handle();
    // Rows in the spool's plain form have their cells converted and bound in place, without
    // building plugin values; any other row, or a statement whose parameters the mapping does
    // not fill exactly, or a file whose text is UTF-16, takes the general way, with the same
    // checks in the same order and so the same errors.
    const bool direct = mapping.size() == sqlite3_bind_parameter_count(inserting) && !connection_->readsUtf16Text();
    std::vector<PluginSQLValueView> cells;
    std::vector<PluginSQLCell> converted(static_cast<std::size_t>(mapping.size()));
    QByteArray repaired;
    // The session, the permission, the lease and the deadline are checked on the first row and
    // then every `stagedRowCheckPeriod` rows; between them the progress handler keeps running
    // the same check every 200 virtual-machine steps, and the commit checks once more.
    std::int64_t row = 0;
    while (const auto payload = PluginStreamSpool::payload(stagedRows, repaired)) {
        const bool plain = direct && scanPlainPluginTypedRow(*payload, cells);
        QList<PluginSQLValue> values;
        if (!plain)
            values = decodePluginTypedStreamRow(*payload);
        if (row % stagedRowCheckPeriod == 0) {
            hooks_->guard.check();
            if (expired())
                throw expiredOrOversized();
        }
        if ((plain ? static_cast<qsizetype>(cells.size()) : values.size()) != width)
            throw refusal(QStringLiteral("Invalid staged mapping."));
        // Every row has the same width: the mapping fits all rows once it fits the first.
        if (row++ == 0)
            for (const int index : mapping)
                if (index < 0 || index >= width)
                    throw refusal(QStringLiteral("Invalid staged mapping."));
        if (plain) {
            insertPlain(inserting, mapping, cells, converted);
            continue;
        }
        QList<PluginSQLValue> parameters;
        parameters.reserve(mapping.size());
        for (const int index : mapping)
            parameters.append(values.at(index));
        execute(insert, parameters, 1);
    }
    sqlite3_clear_bindings(inserting); // nothing keeps pointing into the last row
    if (executed_ != spool.count() + (request_.replaceCount ? 1 : 0))
        throw refusal(QStringLiteral("Staged row count changed."));
}

void PluginDatabase::WriteTransaction::insertPlain(sqlite3_stmt* inserting, const QList<int>& mapping,
                                                   const std::vector<PluginSQLValueView>& cells,
                                                   std::vector<PluginSQLCell>& converted) {
    for (qsizetype parameter = 0; parameter < mapping.size(); ++parameter)
        converted[static_cast<std::size_t>(parameter)] =
            convertPluginSQLValue(cells[static_cast<std::size_t>(mapping[parameter])]);
    sqlite3_reset(inserting);
    // A text cell views the payload, which stays in place until the spool's next step, after this insert.
    for (qsizetype parameter = 0; parameter < mapping.size(); ++parameter) {
        const int bound =
            bindPluginCell(inserting, static_cast<int>(parameter) + 1, converted[static_cast<std::size_t>(parameter)]);
        if (bound != SQLITE_OK)
            throw connection_->error(bound);
    }
    // Every later row binds every parameter again before the insert runs.
    step(inserting, 1);
}

PluginQueryResult PluginDatabase::WriteTransaction::commit() {
    if (host_.beforeCommitForTesting_)
        host_.beforeCommitForTesting_();
    checkFile();
    hooks_->guard.check();
    if (!hooks_->guard.valid())
        throw refusal(QStringLiteral("Transaction exceeded its deadline."));
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    connection_->execute(QByteArrayLiteral("COMMIT"));

    const std::int64_t changed = sqlite3_total_changes64(db_) - baseline_;
    // Marked before the progress report: a caller whose report fails still learns of the commit.
    request_.receipt->committed(changed);
    host_.announceCommit();
    request_.progress(executed_);

    PluginQueryResult result;
    result.columns = {QStringLiteral("changedRows")};
    result.rows = {{PluginSQLValue{QStringLiteral("integer"), QByteArray::number(static_cast<qlonglong>(changed))}}};
    return result;
}

} // namespace orvik
