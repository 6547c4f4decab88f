/*
 * Answers read-only SQL for plugins and returns the rows as typed cells. Calls are sent to the
 * executor, or to the write path for an admitted transaction, and the read methods, after their
 * permission checks, all end in one common query(). That function opens a fresh read-only
 * connection, where an authorizer decides at compile time what the SQL may touch, while a
 * deadline, the session and the cancellation token can stop it as it runs. The file's identity is
 * compared before and after the query, and a mismatch revokes the session. The same authorizer,
 * with other rules, guards the SELECT of a materialization.
 */
#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Utf8.h"
#include "OrvikCore/Plugins/Host/PluginBulk.h"
#include "OrvikCore/Plugins/Host/PluginTextFunctions.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace orvik {

namespace {

DatabaseError refusal(const QString& detail) {
    return DatabaseError(detail, 1);
}

// Functions a read query may call, compared with the name in ASCII lower case.
constexpr std::array<std::string_view, 36> allowedFunctions = {
    "glob",    "like",     "abs",       "avg",       "coalesce",   "count",        "hex",          "ifnull",
    "instr",   "length",   "lower",     "ltrim",     "max",        "min",          "nullif",       "quote",
    "replace", "round",    "rtrim",     "substr",    "substring",  "sum",          "total",        "trim",
    "typeof",  "upper",    "unicode",   "date",      "time",       "datetime",     "strftime",     "julianday",
    "json_valid", "json_extract", "json_type", "json_array_length",
};

// Window functions that number and offset rows, which a materialization's SELECT may also call.
constexpr std::array<std::string_view, 5> windowFunctions = {"row_number", "rank", "dense_rank", "lag", "lead"};

// Pragmas that only schema reads may run.
constexpr std::array<std::string_view, 3> metadataPragmas = {"table_xinfo", "foreign_key_list", "index_list"};

// Whether a read may call the SQL function `name`, compared in ASCII lower case.
bool isPermittedReadFunction(const char* name, bool withWindowFunctions) {
    if (!name)
        return false;
    // ASCII folding only, as SQLite itself compares function names.
    std::string lower(name);
    // "COUNT" becomes "count"; bytes outside A to Z stay as they are, so the result does not
    // depend on the locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // A generic lambda, because the two lists are arrays of different lengths and therefore
    // different types.
    const auto listed = [&](const auto& names) {
        return std::find(names.begin(), names.end(), std::string_view(lower)) != names.end();
    };
    return listed(allowedFunctions) || (withWindowFunctions && listed(windowFunctions));
}

// Handed to SQLite as a raw pointer, so it must outlive the progress handler that reads it.
// `clock` is borrowed as well.
struct QueryDeadline {
    const MonotonicClock* clock;
    double deadline;
};

int queryProgress(void* context) {
    const auto* deadline = static_cast<const QueryDeadline*>(context);
    // A nonzero result makes SQLite abort the running statement with SQLITE_INTERRUPT. Reaching
    // the deadline exactly already counts as too late.
    return (*deadline->clock)() >= deadline->deadline ? 1 : 0;
}

// Removes the callbacks of a read query from its connection on every exit.
class ReadHooks {
public:
    // SQLite keeps both pointers without copying what they point to, so `rules` and `deadline`
    // must live longer than this object. query() ensures that by declaring them first.
    ReadHooks(sqlite3* db, PluginReadRules* rules, QueryDeadline* deadline) : db_(db) {
        sqlite3_set_authorizer(db_, pluginReadAuthorizer, rules);
        // Called about every 500 virtual machine instructions, so a query that produces no rows
        // can still be stopped.
        sqlite3_progress_handler(db_, 500, queryProgress, deadline);
    }
    ~ReadHooks() {
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        sqlite3_set_authorizer(db_, nullptr, nullptr);
    }
    ReadHooks(const ReadHooks&) = delete;
    ReadHooks& operator=(const ReadHooks&) = delete;

private:
    sqlite3* db_;
};

// One result cell as plugins receive it. TEXT is read as bytes: valid UTF-8 becomes "text",
// anything else "textBytes" with the bytes in base64.
PluginSQLValue resultCell(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        // Written as decimal digits instead of passing through a double, so a 64-bit value such as
        // 9007199254740993 stays exact.
        return {QStringLiteral("integer"), QByteArray::number(static_cast<qint64>(sqlite3_column_int64(statement, column)))};
    case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(statement, column);
        if (!std::isfinite(value))
            throw refusal(QStringLiteral("Non-finite numbers are not supported in plugin query results."));
        return {QStringLiteral("real"), QByteArray::fromStdString(formatReal(value))};
    }
    case SQLITE_TEXT: {
        const auto* bytes = sqlite3_column_text(statement, column);
        // Read after sqlite3_column_text(), which may convert the value and so change its length.
        const int count = sqlite3_column_bytes(statement, column);
        // The limit applies to the stored bytes, not to the encoded form: a cell of 65,536 bytes
        // that needs base64 becomes 87,384 characters.
        if (count > PluginDatabase::maxCellBytes)
            throw refusal(QStringLiteral("A query cell exceeds 64 KiB. Select a smaller expression."));
        // A copy, because SQLite's buffer is valid only until the statement moves on.
        const QByteArray text(reinterpret_cast<const char*>(bytes), count);
        if (isStrictUtf8(reinterpret_cast<const unsigned char*>(text.constData()), text.size()))
            return {QStringLiteral("text"), text};
        return {QStringLiteral("textBytes"), text.toBase64()};
    }
    case SQLITE_BLOB: {
        const void* bytes = sqlite3_column_blob(statement, column);
        const int count = sqlite3_column_bytes(statement, column);
        if (count > PluginDatabase::maxCellBytes)
            throw refusal(QStringLiteral("A query cell exceeds 64 KiB. Select a smaller expression."));
        // An empty BLOB gives a null pointer and a count of 0. The cell keeps the type "blob" with
        // nothing in it and so remains distinct from NULL.
        const QByteArray blob(static_cast<const char*>(bytes), count);
        return {QStringLiteral("blob"), blob.toBase64()};
    }
    default:
        // No value at all, as opposed to a present but empty one.
        return {QStringLiteral("null"), std::nullopt};
    }
}

const QSet<QString>& tableSchemaAspects() {
    static const QSet<QString> aspects{QStringLiteral("columns"), QStringLiteral("foreignKeys"),
                                       QStringLiteral("indexes")};
    return aspects;
}

QString aspectPragma(const QString& aspect) {
    if (aspect == u"columns")
        return QStringLiteral("table_xinfo");
    if (aspect == u"foreignKeys")
        return QStringLiteral("foreign_key_list");
    return QStringLiteral("index_list");
}

} // namespace

// Refuses whatever is not listed. A denial makes the prepare itself fail, so a forbidden statement
// never starts. `context` must point to the rules; it is dereferenced without a test.
int pluginReadAuthorizer(void* context, int action, const char* first, const char* second, const char* database,
                         const char*) {
    const auto& rules = *static_cast<const PluginReadRules*>(context);
    switch (action) {
    case SQLITE_PRAGMA:
        if (rules.metadataPragmas && first)
            for (std::string_view pragma : metadataPragmas)
                if (pragma == first)
                    return SQLITE_OK;
        return SQLITE_DENY;
    case SQLITE_READ:
        // `database` is the schema name, so tables in "temp" or in an attached database are
        // refused.
        return (!database || std::strcmp(database, "main") == 0) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_SELECT:
    // Allows WITH RECURSIVE. A recursion without an end is stopped by the progress handler, not
    // here.
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        // For function calls SQLite passes the name in the second argument and leaves the first
        // null.
        return isPermittedReadFunction(second, rules.windowFunctions) ? SQLITE_OK : SQLITE_DENY;
    default:
        // Covers inserts, updates, deletes, schema changes, ATTACH and transaction statements,
        // among others.
        return SQLITE_DENY;
    }
}

// MARK: - Dispatch

QFuture<PluginQueryResult> PluginDatabase::handle(PluginDatabaseCall call, QSet<QString> permissions,
                                                  std::optional<std::int64_t> writeTicket,
                                                  std::shared_ptr<PluginWriteReceipt> receipt,
                                                  double commandDeadline) {
    // A write first has the owner let go of the file; reads, and writes refused at once, need
    // nothing of it.
    const bool writes = call.method == u"transaction" && permissions.contains(QStringLiteral("database.write"))
        && writeTicket && receipt && writePolicy_->enabled();
    // Built after `writes` has been computed, because the moves empty the call, the permissions
    // and the receipt.
    auto answer = [this, call = std::move(call), permissions = std::move(permissions), writeTicket,
                   receipt = std::move(receipt), commandDeadline] {
        return handleNow(call, permissions, writeTicket, receipt, commandDeadline);
    };
    // A transaction that fails the test above takes the other way, and handleNow() turns a missing
    // permission, ticket or receipt into an error there.
    if (writes)
        return runWrite(std::move(answer));
    return executor_.run(std::move(answer));
}

// Each branch checks its permission before it looks at the contents, so a call without permission
// gets the same error whether or not it is well formed.
PluginQueryResult PluginDatabase::handleNow(const PluginDatabaseCall& call, const QSet<QString>& permissions,
                                            std::optional<std::int64_t> writeTicket,
                                            const std::shared_ptr<PluginWriteReceipt>& receipt,
                                            double commandDeadline) {
    if (call.method == u"transaction") {
        if (!permissions.contains(QStringLiteral("database.write")) || !writeTicket || !receipt)
            throw refusal(QStringLiteral("Missing approved database.write access."));
        if (!call.statements)
            throw refusal(QStringLiteral("A transaction requires statements."));
        TransactionRequest request;
        request.statements = *call.statements;
        request.ticket = *writeTicket;
        request.receipt = receipt;
        request.commandDeadline = commandDeadline;
        return transaction(request);
    }
    if (call.method == u"query") {
        if (!permissions.contains(QStringLiteral("database.read")))
            throw refusal(QStringLiteral("Missing database.read permission."));
        if (!call.sql)
            throw refusal(QStringLiteral("Query SQL is required."));
        // Absent parameters are treated as an empty list.
        return query(*call.sql, call.parameters.value_or(QList<PluginSQLValue>{}), false);
    }
    if (call.method == u"tableSchema") {
        if (!permissions.contains(QStringLiteral("schema.read")))
            throw refusal(QStringLiteral("Missing schema.read permission."));
        // This method reuses the call's fields: the SQL text carries the table name and the single
        // parameter names the aspect. The limit of 512 is in UTF-8 bytes, not characters.
        const QByteArray name = call.sql ? call.sql->toUtf8() : QByteArray();
        const bool validName = call.sql && !name.isEmpty() && name.size() <= 512 && !name.contains('\0');
        // The order of the tests matters: front() needs a list that is not empty, and the value
        // must be present before it is dereferenced.
        const bool validAspect = call.parameters && call.parameters->size() == 1
            && call.parameters->front().type == u"text" && call.parameters->front().value
            && tableSchemaAspects().contains(QString::fromUtf8(*call.parameters->front().value));
        if (!validName || !validAspect)
            throw refusal(QStringLiteral("Invalid table schema request."));
        const QString aspect = QString::fromUtf8(*call.parameters->front().value);
        const auto exists = query(QStringLiteral("SELECT 1 FROM sqlite_schema WHERE name=? AND type IN ('table','view')"),
                                  {PluginSQLValue{QStringLiteral("text"), name}}, false);
        if (exists.rows.isEmpty())
            throw refusal(QStringLiteral("Table or view is no longer available."));
        QString quoted = *call.sql;
        quoted.replace(u'"', QStringLiteral("\"\""));
        return query(QStringLiteral("PRAGMA main.") + aspectPragma(aspect) + QStringLiteral("(\"") + quoted
                         + QStringLiteral("\")"),
                     {}, true);
    }
    if (call.method == u"schema") {
        if (!permissions.contains(QStringLiteral("schema.read")))
            throw refusal(QStringLiteral("Missing schema.read permission."));
        // In GLOB the underscore stands for itself, whereas in LIKE it would match any character.
        // The row and size limits of query() hold here too, so a large schema can come back
        // truncated.
        return query(QStringLiteral("SELECT name,type,tbl_name,sql FROM sqlite_schema WHERE name NOT GLOB 'sqlite_*' "
                                    "ORDER BY name"),
                     {}, false);
    }
    throw refusal(QStringLiteral("Unsupported database operation. Plugin writes are not available."));
}

// True when each named table exists. Views do not count, and the first missing table ends the
// search with false.
QFuture<bool> PluginDatabase::matchesWorkspace(QStringList tables) {
    return executor_.run([this, tables = std::move(tables)] {
        const double start = clock_();
        // Puts the session and the file through the checks of query() even when the list is empty;
        // an empty list then matches.
        query(QStringLiteral("SELECT 1 FROM sqlite_schema LIMIT 1"), {}, false);
        for (const QString& table : tables) {
            // Each query has its own deadline, so this limits their sum. Running out of time is an
            // error and not a "no match".
            if (clock_() - start >= workspaceMatchSeconds)
                throw refusal(QStringLiteral("Workspace matching timed out."));
            // The comparison is binary, so "Users" does not match a table named "users".
            const auto found =
                query(QStringLiteral("SELECT 1 FROM sqlite_schema WHERE type='table' AND name=? COLLATE BINARY LIMIT 1"),
                      {PluginSQLValue{QStringLiteral("text"), table.toUtf8()}}, false);
            if (found.rows.isEmpty())
                return false;
        }
        return true;
    });
}

// Takes no permission set and checks none; the session, size and time limits of query() still
// apply.
QFuture<PluginQueryResult> PluginDatabase::read(QString sql, QList<PluginSQLValue> parameters) {
    return executor_.run([this, sql = std::move(sql), parameters = std::move(parameters)] {
        return query(sql, parameters, false);
    });
}

namespace {

// The values of a query's parameters, once its text and its parameters are within their bounds.
QList<SQLiteValue> queryValues(const QByteArray& text, const QList<PluginSQLValue>& parameters) {
    // The length is in UTF-8 bytes. A NUL is refused because SQLite would stop compiling at it and
    // ignore the text behind it.
    if (text.size() > PluginDatabase::maxQuerySQLBytes || text.contains('\0') || parameters.size() > PluginDatabase::maxQueryParameters)
        throw refusal(QStringLiteral("Query exceeds SQL/parameter limits."));
    QList<SQLiteValue> values;
    values.reserve(parameters.size());
    std::int64_t parameterBytes = 0;
    for (const PluginSQLValue& parameter : parameters) {
        values.append(parameter.sqlite());
        // Measured on the converted value and added up over all parameters, so many small values
        // can exceed the limit together.
        parameterBytes += values.back().memorySize();
    }
    if (parameterBytes > PluginDatabase::maxParameterBytes)
        throw refusal(QStringLiteral("Query parameters exceed 64 KiB."));
    return values;
}

// The query's one statement, prepared under the read authorizer, refused unless it is the whole
// text, reads only and has at most 64 columns, with its values bound.
SQLiteStatement prepareRead(const std::shared_ptr<SQLiteConnection>& connection, const QByteArray& text,
                            const QList<SQLiteValue>& values) {
    sqlite3* db = connection->db();
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &handle, &tail);
    // Text with nothing but white space or comments compiles without an error but yields no
    // statement, so the null handle is tested too.
    if (prepared != SQLITE_OK || !handle) {
        // Copied before the finalize call, which may change the connection's message.
        const QString message = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(handle);
        throw refusal(QStringLiteral("Query is invalid or not permitted: ") + message);
    }
    // The wrapper owns the statement from here on, so the refusals below need no finalize of their
    // own.
    SQLiteStatement statement(connection, handle);
    const qsizetype consumed = tail ? tail - text.constData() : text.size();
    // A second statement after the semicolon leaves text behind and is refused; trailing white
    // space is not. The read-only test comes on top of the authorizer.
    if (!text.sliced(consumed).trimmed().isEmpty() || !sqlite3_stmt_readonly(handle))
        throw refusal(QStringLiteral("Only one read-only query is permitted."));
    const int columnCount = sqlite3_column_count(handle);
    if (columnCount > PluginDatabase::maxResultColumns)
        throw refusal(QStringLiteral("Query exceeds 64 columns."));
    statement.bind(values);
    return statement;
}

// Steps the statement into `result`: its column names, then its rows, checking the session and
// the task at every row; stops, marking the result truncated, at the row limit or once the
// names and cells pass the result budget.
void readRows(const SQLiteConnection& connection, sqlite3_stmt* handle, const PluginReadLifetime& lifetime,
              PluginQueryResult& result) {
    sqlite3* db = connection.db();
    const int columnCount = sqlite3_column_count(handle);
    // Bytes used so far, counted upwards, starting with the column names.
    qsizetype budget = 0;
    for (int column = 0; column < columnCount; ++column) {
        const char* name = sqlite3_column_name(handle, column);
        result.columns.append(QString::fromUtf8(name ? name : ""));
        budget += name ? static_cast<qsizetype>(std::strlen(name)) : 0;
    }

    for (;;) {
        const int step = sqlite3_step(handle);
        if (step == SQLITE_DONE)
            break;
        // The extended code tells more than the step's result, for example which kind of I/O error
        // occurred.
        if (step != SQLITE_ROW)
            throw connection.error(sqlite3_extended_errcode(db));
        if (!lifetime.isActive())
            throw PluginReadLifetime::closedError();
        CancellationToken::checkCurrent();
        // Tested after a further row has arrived, so a result with exactly the maximum number of
        // rows is not marked truncated.
        if (result.rows.size() >= PluginDatabase::maxResultRows) {
            result.truncated = true;
            break;
        }
        QList<PluginSQLValue> row;
        row.reserve(columnCount);
        for (int column = 0; column < columnCount; ++column) {
            row.append(resultCell(handle, column));
            // Counts the JSON form of each cell, which is larger than its raw value because it
            // includes the type name.
            budget += row.back().toJson().size();
        }
        // The row that passes the budget is dropped whole, so the rows returned are complete. If
        // the first row is already too large, the result is truncated and has no rows.
        if (budget > PluginDatabase::resultBudgetBytes) {
            result.truncated = true;
            break;
        }
        result.rows.append(std::move(row));
    }
}

} // namespace

// MARK: - Read path

PluginQueryResult PluginDatabase::query(const QString& sql, const QList<PluginSQLValue>& parameters, bool metadata) {
    // The session must be live and still name the file it was prepared on.
    if (!lifetime_->isActive())
        throw PluginReadLifetime::closedError();
    CancellationToken::checkCurrent();
    if (!identity_)
        throw refusal(QStringLiteral("The plugin database session is not prepared."));
    // The session is revoked before the error is thrown, so the isActive() test above can turn
    // later calls away.
    if (fileIdentity() != *identity_) {
        revoke();
        throw refusal(QStringLiteral("The database file changed. Reopen it before running commands."));
    }

    const QByteArray text = sql.toUtf8();
    // Limits on text and parameters are enforced before the file is opened.
    const QList<SQLiteValue> values = queryValues(text, parameters);

    SQLiteConnection::Options options;
    options.readOnly = true;
    options.cancellation = cancellation_;
    const auto connection = SQLiteConnection::open(databasePath_, options);
    sqlite3* db = connection->db();
    // The 32 KiB bound of the plugin's SQL was checked above on its text: SQLite's own SQL length
    // limit would bind the file's CREATE texts as well, which it parses under the same limit.
    if (limitPluginStatements(*connection) != SQLITE_OK)
        throw refusal(QStringLiteral("Query is invalid or not permitted: ") + QString::fromUtf8(sqlite3_errmsg(db)));

    // Rules and deadline are declared before the hooks and therefore outlive them. The time starts
    // here and does not include opening the connection.
    PluginReadRules rules{.metadataPragmas = metadata};
    QueryDeadline deadline{&clock_, clock_() + queryDeadlineSeconds};
    ReadHooks hooks(db, &rules, &deadline);
    // One LIKE, GLOB or instr() can work for seconds inside a single step, where neither the
    // progress handler nor an interrupt reaches it: these look at the deadline, the session and
    // the task themselves.
    installStoppableTextFunctions(
        *connection, [clock = clock_, until = deadline.deadline, lifetime = lifetime_,
                      token = CancellationToken::current()] {
            // The captured clock, session and token are copies, so the functions do not depend on
            // this call's variables. The token is taken from the current task when they are
            // installed.
            return clock() >= until || !lifetime->isActive() || token.isCancelled();
        });

    // Declared after the hooks, so it is finalized first, then the hooks are removed, and the
    // connection closes last.
    SQLiteStatement statement = prepareRead(connection, text, values);
    PluginQueryResult result;
    readRows(*connection, statement.handle(), *lifetime_, result);

    // The checks in readRows() happen when a row arrives. A session closed or a task cancelled
    // after the last one is caught here, before anything is returned.
    if (!lifetime_->isActive())
        throw PluginReadLifetime::closedError();
    CancellationToken::checkCurrent();
    // The rows may come from the old file, so they are discarded and the session is revoked.
    if (fileIdentity() != *identity_) {
        revoke();
        throw refusal(QStringLiteral("The database was replaced during the query."));
    }
    return result;
}

} // namespace orvik
