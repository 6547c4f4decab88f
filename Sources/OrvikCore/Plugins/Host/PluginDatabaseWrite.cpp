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

// The progress handler and the commit hook: 1 (interrupt, or turn the commit into a rollback)
// once the guard's deadline has passed or its check fails.
int guardHook(void* context) {
    const auto* guard = static_cast<const PluginTransactionGuard*>(context);
    return guard && guard->valid() ? 0 : 1;
}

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

} // namespace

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
        return writeTransaction(request, std::move(opened));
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

PluginQueryResult PluginDatabase::writeTransaction(const TransactionRequest& request,
                                                   std::shared_ptr<SQLiteConnection> opened) {
    const auto& statements = request.statements;
    const auto& lease = request.importLease;
    const QString identity = admitTransaction(request);

    const double cap = request.stream ? streamedDeadlineCap : listedDeadlineCap;
    const double deadline = std::min(request.commandDeadline, clock_() + cap);

    // The connection: the caller's reserved one, or one opened for this write, registered with the
    // session's cancellation handle so that revoking the session interrupts it. Either had its schema
    // loaded without trust before anything else (openWriteConnection, the bulk reservation), so a
    // schema the write cannot use was refused first.
    std::shared_ptr<SQLiteConnection> connection = request.reservedConnection;
    if (!connection)
        connection = opened ? std::move(opened) : openWriteConnection();
    sqlite3* const db = connection->db();

    const auto checkFile = [&] {
        int moved = 0;
        const int result = sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
        if (result != SQLITE_OK || moved != 0)
            throw refusal(QStringLiteral("The database path changed during editing."));
        if (fileIdentity() != identity)
            throw refusal(QStringLiteral("The database path changed during editing."));
    };
    const auto checkSession = [&] {
        lifetime_->check();
        writePolicy_->check(request.ticket);
        if (lease)
            lease->check();
    };

    checkFile();
    if (!request.reservedConnection)
        connection->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));

    std::unique_ptr<WriteHooks> hooks; // outlives the clean-up, which removes every pointer to it
    const WriteCleanup cleanup(db);

    if (request.importTarget) {
        const PluginImportTarget& target = *request.importTarget;
        {
            SQLiteStatement version = connection->prepare(QByteArrayLiteral("PRAGMA schema_version"));
            const bool same = version.step() && sqlite3_column_type(version.handle(), 0) == SQLITE_INTEGER
                && sqlite3_column_int64(version.handle(), 0) == target.schemaVersion;
            if (!same)
                throw refusal(QStringLiteral("Schema changed after preview. Choose the file again."));
        }
        SQLiteStatement definition =
            connection->prepare(QByteArrayLiteral("SELECT sql FROM sqlite_schema WHERE type='table' AND name=?"),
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

    PluginWriteTables tables = scanWritableTables(db, request.allowedTable, [&] {
        checkSession();
        if (!(clock_() < deadline))
            throw refusal(QStringLiteral("Plugin write preparation exceeded its deadline."));
    });

    // Guard, hooks and limits, then the baseline of the change count. The file is inspected on
    // the first check and every `fileCheckPeriod` checks after it (and once more before the
    // commit): reading its identity costs system calls, which a guard consulted for every staged
    // row and every 200 virtual-machine steps would otherwise repeat a million times.
    std::uint32_t checksSinceFile = 0;
    const auto transactionCheck = [&] {
        checkSession();
        if (checksSinceFile++ % fileCheckPeriod == 0)
            checkFile();
    };
    hooks = std::make_unique<WriteHooks>(WriteHooks{
        PluginTransactionGuard(transactionCheck, std::set<QString>(tables.writable.cbegin(), tables.writable.cend()),
                               deadline, clock_),
        std::move(tables)});
    const PluginTransactionGuard& guard = hooks->guard;
    sqlite3_progress_handler(db, progressHandlerPeriod, guardHook, &hooks->guard);
    sqlite3_commit_hook(db, guardHook, &hooks->guard);
    // Each statement's text is held to `maxStatementBytes` where it is prepared: SQLite's own SQL
    // length limit would bind the file's CREATE texts too whenever it reads the schema again.
    if (const int loaded = limitPluginStatements(*connection); loaded != SQLITE_OK)
        throw connection->error(loaded);
    const std::int64_t baseline = sqlite3_total_changes64(db);

    std::optional<SQLiteStatement> stagedRows;
    if (request.stream)
        stagedRows.emplace(request.stream->spool->reader());

    const std::int64_t replaceCount = request.replaceCount.value_or(0);
    const std::int64_t changeLimit =
        request.stream ? request.stream->spool->count() + replaceCount : maxListedChanges;
    std::int64_t executed = 0;

    const auto expiredOrOversized = [] {
        return refusal(QStringLiteral("Transaction expired or exceeded its SQL/parameter limit."));
    };
    // Prepares one statement under the write authorizer and checks its form.
    const auto prepare = [&](const QString& sql, qsizetype parameterCount) {
        guard.check();
        const QByteArray text = sql.toUtf8();
        if (!(clock_() < deadline) || !guard.valid() || text.size() > maxStatementBytes || text.contains('\0')
            || parameterCount > maxStatementParameters)
            throw expiredOrOversized();

        sqlite3_set_authorizer(db, pluginWriteAuthorizer, &hooks->tables);
        sqlite3_stmt* handle = nullptr;
        const char* tail = nullptr;
        const int prepared = sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &handle, &tail);
        if (prepared != SQLITE_OK || !handle) {
            sqlite3_finalize(handle);
            throw refusal(QStringLiteral("Write statement is invalid or unsupported: ")
                          + QString::fromUtf8(sqlite3_errmsg(db)));
        }
        SQLiteStatement statement(connection, handle);
        if (containsReplaceWord(text))
            throw refusal(QStringLiteral("REPLACE conflict handling is not supported for plugin writes."));
        if (sqlite3_stmt_readonly(handle) || sqlite3_column_count(handle) > 0
            || !trimmedTail(tail, text.constData() + text.size()).isEmpty())
            throw refusal(QStringLiteral("Use one INSERT, UPDATE or DELETE per statement, without RETURNING."));
        return statement;
    };
    // Steps a prepared statement whose parameters are bound and checks what it changed.
    const auto finish = [&](sqlite3_stmt* handle, std::int64_t expected) {
        int result;
        while ((result = sqlite3_step(handle)) == SQLITE_ROW)
            guard.check();
        if (result != SQLITE_DONE)
            throw connection->error(result);

        if (sqlite3_changes64(db) != expected)
            throw refusal(QStringLiteral(
                "The affected row count changed. Refresh before retrying; the transaction was rolled back."));
        if (sqlite3_total_changes64(db) - baseline > changeLimit)
            throw refusal(QStringLiteral("Transaction exceeds its reviewed row limit, including cascades."));
        ++executed;
        if (executed % progressReportPeriod == 0)
            request.progress(executed);
    };
    // Runs a prepared statement once with `parameters` and checks what it changed.
    const auto execute = [&](SQLiteStatement& statement, const QList<PluginSQLValue>& parameters,
                             std::int64_t expected) {
        sqlite3_stmt* const handle = statement.handle();
        sqlite3_reset(handle);
        QList<SQLiteValue> values;
        values.reserve(parameters.size());
        for (const PluginSQLValue& parameter : parameters)
            values.append(parameter.sqlite());
        statement.bind(values);
        finish(handle, expected);
    };
    const auto run = [&](const QString& sql, const QList<PluginSQLValue>& parameters, std::int64_t expected) {
        SQLiteStatement statement = prepare(sql, parameters.size());
        execute(statement, parameters, expected);
    };

    if (request.replaceCount && (!request.stream || !request.allowedTable))
        throw refusal(QStringLiteral("Invalid host replacement plan."));

    if (!request.stream) {
        for (const PluginMutation& statement : statements)
            run(statement.sql, statement.parameters, statement.expectedChanges);
    } else {
        if (request.replaceCount)
            run(QStringLiteral("DELETE FROM ") + quoteIdentifier(*request.allowedTable), {}, *request.replaceCount);
        const PluginStreamSpool& spool = *request.stream->spool;
        const QList<int>& mapping = request.stream->mapping;
        const qsizetype width = spool.preview().columns.size();
        // One statement for every staged row: the same text passes the same checks, and SQLite
        // prepares it again under the authorizer should the schema change meanwhile.
        SQLiteStatement insert = prepare(statements.front().sql, mapping.size());
        sqlite3_stmt* const inserting = insert.handle();
        // Rows in the spool's plain form have their cells converted and bound in place, without
        // building plugin values; any other row, or a statement whose parameters the mapping does
        // not fill exactly, or a file whose text is UTF-16, takes the general way, with the same
        // checks in the same order and so the same errors.
        const bool direct = mapping.size() == sqlite3_bind_parameter_count(inserting) && !connection->readsUtf16Text();
        std::vector<PluginSQLValueView> cells;
        std::vector<PluginSQLCell> converted(static_cast<std::size_t>(mapping.size()));
        QByteArray repaired;
        // The session, the permission, the lease and the deadline are checked on the first row and
        // then every `stagedRowCheckPeriod` rows; between them the progress handler keeps running
        // the same check every 200 virtual-machine steps, and the commit checks once more.
        std::int64_t row = 0;
        while (const auto payload = PluginStreamSpool::payload(*stagedRows, repaired)) {
            const bool plain = direct && scanPlainPluginTypedRow(*payload, cells);
            QList<PluginSQLValue> values;
            if (!plain)
                values = decodePluginTypedStreamRow(*payload);
            if (row % stagedRowCheckPeriod == 0) {
                guard.check();
                if (!(clock_() < deadline) || !guard.valid())
                    throw expiredOrOversized();
            }
            if ((plain ? static_cast<qsizetype>(cells.size()) : values.size()) != width)
                throw refusal(QStringLiteral("Invalid staged mapping."));
            // Every row has the same width: the mapping fits all rows once it fits the first.
            if (row++ == 0)
                for (const int index : mapping)
                    if (index < 0 || index >= width)
                        throw refusal(QStringLiteral("Invalid staged mapping."));
            if (!plain) {
                QList<PluginSQLValue> parameters;
                parameters.reserve(mapping.size());
                for (const int index : mapping)
                    parameters.append(values.at(index));
                execute(insert, parameters, 1);
                continue;
            }
            for (qsizetype parameter = 0; parameter < mapping.size(); ++parameter)
                converted[static_cast<std::size_t>(parameter)] =
                    convertPluginSQLValue(cells[static_cast<std::size_t>(mapping[parameter])]);
            sqlite3_reset(inserting);
            for (qsizetype parameter = 0; parameter < mapping.size(); ++parameter) {
                const PluginSQLCell& cell = converted[static_cast<std::size_t>(parameter)];
                const int position = static_cast<int>(parameter) + 1;
                int bound = SQLITE_OK;
                switch (cell.kind) {
                case PluginSQLCell::Kind::null:
                    bound = sqlite3_bind_null(inserting, position);
                    break;
                case PluginSQLCell::Kind::integer:
                    bound = sqlite3_bind_int64(inserting, position, cell.integer);
                    break;
                case PluginSQLCell::Kind::real:
                    bound = sqlite3_bind_double(inserting, position, cell.real);
                    break;
                case PluginSQLCell::Kind::text:
                    // The payload stays in place until the spool's next step, after this insert.
                    bound = sqlite3_bind_text64(inserting, position, cell.text.data(),
                                                static_cast<sqlite3_uint64>(cell.text.size()), SQLITE_STATIC,
                                                SQLITE_UTF8);
                    break;
                case PluginSQLCell::Kind::blob:
                    // An empty blob stays a zero-length BLOB, never NULL.
                    bound = cell.blob.isEmpty()
                        ? sqlite3_bind_zeroblob(inserting, position, 0)
                        : sqlite3_bind_blob64(inserting, position, cell.blob.constData(),
                                              static_cast<sqlite3_uint64>(cell.blob.size()), SQLITE_STATIC);
                    break;
                }
                if (bound != SQLITE_OK)
                    throw connection->error(bound);
            }
            // Every later row binds every parameter again before the insert runs.
            finish(inserting, 1);
        }
        sqlite3_clear_bindings(inserting); // nothing keeps pointing into the last row
        if (executed != spool.count() + (request.replaceCount ? 1 : 0))
            throw refusal(QStringLiteral("Staged row count changed."));
    }

    // Commit.
    if (beforeCommitForTesting_)
        beforeCommitForTesting_();
    checkFile();
    guard.check();
    if (!guard.valid())
        throw refusal(QStringLiteral("Transaction exceeded its deadline."));
    sqlite3_set_authorizer(db, nullptr, nullptr);
    connection->execute(QByteArrayLiteral("COMMIT"));

    const std::int64_t changed = sqlite3_total_changes64(db) - baseline;
    // Marked before the progress report: a caller whose report fails still learns of the commit.
    request.receipt->committed(changed);
    announceCommit();
    request.progress(executed);

    PluginQueryResult result;
    result.columns = {QStringLiteral("changedRows")};
    result.rows = {{PluginSQLValue{QStringLiteral("integer"), QByteArray::number(static_cast<qlonglong>(changed))}}};
    return result;
}

} // namespace orvik
