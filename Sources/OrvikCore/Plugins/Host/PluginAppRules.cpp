#include "OrvikCore/Plugins/Host/PluginAppRules.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginTemplate.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <QHash>
#include <QSet>

#include <sqlite3.h>

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

namespace orvik {

namespace messages = pluginAppRuleMessages;

namespace {

constexpr char appTable[] = "_orvik_app";
constexpr char migrationsTable[] = "_orvik_migrations";
// One more than the most migrations an App may declare.
constexpr int historyReadLimit = 17;
// The most schema rows of a file the adoption check examines. No file reaches it through rows the
// check accepts: an App holds at most 90 tables and indexes at once, at most 32 of them tables with
// at most one automatic index each, and a file adds at most the two metadata tables (an owned file's
// are checked by appliedVersion first) and the four statistics tables, 128 rows in all (SQLite
// refuses an automatic index row before its table's, so every one reached belongs to an accepted
// table). A longer schema thus always shows a refused row among its first 129; the limit stays to
// keep the reading bounded should a later rule accept more.
constexpr int adoptionRowBudget = 129;

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

// A loaded text (at most 64 KiB) holding exactly `expected`.
bool isText(const SQLiteValue& value, QByteArrayView expected) {
    return value.kind() == SQLiteValue::Kind::Text && value.bytes() == expected;
}

// A statistics table as SQLite's ANALYZE defines it in the schema of an analyzed file (sqlite_stat2
// and sqlite_stat3 from older versions of SQLite). A table of one of these names defined otherwise,
// which a writable schema can make, unique columns and all, is a foreign object.
bool isStatisticsTable(QByteArrayView name, const SQLiteValue& sql) {
    static constexpr std::pair<std::string_view, std::string_view> tables[] = {
        {"sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat)"},
        {"sqlite_stat2", "CREATE TABLE sqlite_stat2(tbl,idx,sampleno,sample)"},
        {"sqlite_stat3", "CREATE TABLE sqlite_stat3(tbl,idx,neq,nlt,ndlt,sample)"},
        {"sqlite_stat4", "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)"},
    };
    for (const auto& [table, definition] : tables)
        if (name == QByteArrayView(table.data(), qsizetype(table.size())))
            return isText(sql, QByteArrayView(definition.data(), qsizetype(definition.size())));
    return false;
}

void recordMigration(SQLiteConnection& connection, const PluginAppMigration& migration) {
    connection.execute(
        QByteArrayLiteral("INSERT INTO _orvik_migrations VALUES(?,?,strftime('%Y-%m-%dT%H:%M:%fZ','now'))"),
        {SQLiteValue::integer(migration.version), SQLiteValue::text(QStringView(PluginApp::digest(migration)))});
}

void createMetadata(SQLiteConnection& connection, const PluginApp& app, const QString& pluginID) {
    connection.execute(QByteArray(PluginAppRules::appTableSQL));
    connection.execute(QByteArray(PluginAppRules::migrationsTableSQL));
    connection.execute(QByteArrayLiteral("INSERT INTO _orvik_app VALUES(1,?,?,1)"),
                       {SQLiteValue::text(QStringView(pluginID)), SQLiteValue::text(QStringView(app.id))});
}

// The checks of one run, handed to SQLite as the context of the progress handler (`whileRunning`)
// and the commit hook (`check`), with the first error a check raised inside SQLite. Lives until
// the hooks are removed.
struct AppMigrationGuard {
    std::function<void()> check;
    std::function<void()> whileRunning;
    std::exception_ptr firstError = {};
};

// 1 (interrupt the statement, or turn the commit into a rollback) unless the guard's check passes.
// SQLite only sees the 1, so the check's own error is kept for the runner to report.
int runGuardCheck(AppMigrationGuard* guard, std::function<void()> AppMigrationGuard::*check) noexcept {
    if (!guard)
        return 1;
    try {
        (guard->*check)();
        return 0;
    } catch (...) {
        if (!guard->firstError)
            guard->firstError = std::current_exception();
        return 1;
    }
}

int commitHook(void* context) noexcept {
    return runGuardCheck(static_cast<AppMigrationGuard*>(context), &AppMigrationGuard::check);
}

int progressHandler(void* context) noexcept {
    return runGuardCheck(static_cast<AppMigrationGuard*>(context), &AppMigrationGuard::whileRunning);
}

// Whether `error` is SQLite stopping a statement or a COMMIT because a hook returned 1.
bool stoppedByHook(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const DatabaseError& failure) {
        return failure.primaryCode() == SQLITE_INTERRUPT || failure.code() == SQLITE_CONSTRAINT_COMMITHOOK;
    } catch (...) {
        return false;
    }
}

// Installs the guard's hooks on the connection and, on every way out, puts back the handler and
// hook the connection had before.
class GuardHooks {
public:
    GuardHooks(SQLiteConnection& connection, AppMigrationGuard& guard) : connection_(connection) {
        previousCommitHook_ = connection_.exchangeCommitHook({commitHook, &guard});
        previousProgressHandler_ =
            connection_.exchangeProgressHandler({progressHandler, &guard, PluginAppRules::progressSteps});
    }
    ~GuardHooks() {
        connection_.exchangeProgressHandler(previousProgressHandler_);
        connection_.exchangeCommitHook(previousCommitHook_);
    }
    GuardHooks(const GuardHooks&) = delete;
    GuardHooks& operator=(const GuardHooks&) = delete;

private:
    SQLiteConnection& connection_;
    SQLiteConnection::Callback previousCommitHook_;
    SQLiteConnection::Callback previousProgressHandler_;
};

bool isReadOnly(SQLiteConnection& connection) {
    return connection.readOnly() || sqlite3_db_readonly(connection.db(), "main") != 0;
}

} // namespace

PluginAppRules::PluginAppRules(MonotonicClock clock) : clock_(std::move(clock)) {}

QStringList PluginAppRules::migrationStatements(const PluginAppMigration& migration) {
    QStringList statements;
    for (const PluginAppTable& table : migration.tables) {
        QList<NewColumn> columns;
        for (const PluginAppColumn& column : table.columns)
            columns.append(column.native());
        statements.append(SchemaChange::createTable(table.name, columns).sql());
    }
    for (const PluginMigrationOperation& operation : migration.operations.value_or(QList<PluginMigrationOperation>()))
        statements.append(operation.sql());
    return statements;
}

std::shared_ptr<const PluginAppMigrations> pluginAppRules() {
    static const std::shared_ptr<const PluginAppMigrations> rules = std::make_shared<const PluginAppRules>();
    return rules;
}

// MARK: - Ownership

std::int64_t PluginAppRules::appliedVersion(const PluginApp& app, const QString& pluginID,
                                            SQLiteConnection& connection) const {
    app.validate();

    const std::pair<const char*, const char*> metadata[] = {{appTable, appTableSQL},
                                                            {migrationsTable, migrationsTableSQL}};
    for (const auto& [name, sql] : metadata) {
        SQLiteStatement entry = connection.prepare(QByteArrayLiteral("SELECT type,sql FROM sqlite_schema WHERE name=?"),
                                                   {SQLiteValue::text(name)});
        if (!entry.step() || !isText(entry.value(0), "table") || !isText(entry.value(1), sql))
            refuse(messages::missingMetadata);
    }

    SQLiteStatement attached = connection.prepare(
        QByteArrayLiteral("SELECT 1 FROM sqlite_schema WHERE type IN ('trigger','index') AND tbl_name IN "
                          "('_orvik_app','_orvik_migrations') LIMIT 1"));
    if (attached.step())
        refuse(messages::extraMetadataObjects);

    SQLiteStatement owner =
        connection.prepare(QByteArrayLiteral("SELECT plugin_id,app_id,format FROM _orvik_app WHERE singleton=1"));
    if (!owner.step() || !isText(owner.value(0), pluginID.toUtf8()) || !isText(owner.value(1), app.id.toUtf8()))
        refuse(messages::incompatibleOwner);
    const SQLiteValue format = owner.value(2);
    if (format.kind() != SQLiteValue::Kind::Integer || format.integerValue() != 1)
        refuse(messages::incompatibleOwner);

    SQLiteStatement history = connection.prepare(
        QByteArrayLiteral("SELECT version,digest FROM _orvik_migrations ORDER BY version LIMIT ?"),
        {SQLiteValue::integer(historyReadLimit)});
    std::int64_t applied = 0;
    while (history.step()) {
        CancellationToken::checkCurrent();
        if (applied >= app.migrations.size())
            refuse(messages::incompatibleHistory);
        const SQLiteValue version = history.value(0);
        if (version.kind() != SQLiteValue::Kind::Integer || version.integerValue() != applied + 1 ||
            !isText(history.value(1), PluginApp::digest(app.migrations.at(applied)).toUtf8()))
            refuse(messages::incompatibleHistory);
        ++applied;
    }
    return applied;
}

// MARK: - Exact schema match

namespace {

// One schema object of an App's declared schema: its type and CREATE text.
struct DeclaredObject {
    QByteArray type;
    QByteArray sql;
};

// The App's declared schema at `version` by object name, replayed in a private in-memory database
// with the statements the runner executes.
QHash<QByteArray, DeclaredObject> declaredSchema(const PluginApp& app, std::int64_t version) {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.create = true;
    options.inMemory = true;
    options.singleThread = true;
    const std::shared_ptr<SQLiteConnection> model = SQLiteConnection::open(QStringLiteral(":memory:"), options);
    for (const PluginAppMigration& migration : app.migrations) {
        if (migration.version > version)
            break;
        for (const QString& statement : PluginAppRules::migrationStatements(migration))
            model->execute(statement);
    }

    QHash<QByteArray, DeclaredObject> declared;
    SQLiteStatement modelRows =
        model->prepare(QByteArrayLiteral("SELECT name,type,sql FROM sqlite_schema WHERE sql IS NOT NULL"));
    while (modelRows.step()) {
        const SQLiteValue name = modelRows.value(0);
        const SQLiteValue type = modelRows.value(1);
        const SQLiteValue sql = modelRows.value(2);
        if (name.kind() != SQLiteValue::Kind::Text || type.kind() != SQLiteValue::Kind::Text ||
            sql.kind() != SQLiteValue::Kind::Text)
            refuse(messages::invalidModel);
        declared.insert(name.bytes(), {type.bytes(), sql.bytes()});
    }
    return declared;
}

} // namespace

void PluginAppRules::validateAdoption(const PluginApp& app, std::int64_t version, SQLiteConnection& connection,
                                      bool owned) const {
    app.validate();
    if (version < 1 || version > app.latestVersion())
        refuse(messages::chooseVersion);

    const QHash<QByteArray, DeclaredObject> declared = declaredSchema(app, version);

    QSet<QByteArray> matched;
    SQLiteStatement rows = connection.prepare(
        QByteArrayLiteral("SELECT type,name,tbl_name,sql FROM sqlite_schema LIMIT ?"),
        {SQLiteValue::integer(adoptionRowBudget + 1)});
    int examined = 0;
    while (rows.step()) {
        CancellationToken::checkCurrent();
        const SQLiteValue type = rows.value(0);
        const SQLiteValue name = rows.value(1);
        const SQLiteValue table = rows.value(2);
        const SQLiteValue sql = rows.value(3);
        if (++examined > adoptionRowBudget || name.kind() != SQLiteValue::Kind::Text)
            refuse(messages::schemaTooLarge);
        if (owned && isText(type, "table") && (name.bytes() == appTable || name.bytes() == migrationsTable))
            continue;
        // The statistics tables SQLite creates itself on ANALYZE or PRAGMA optimize.
        if (isText(type, "table") && isStatisticsTable(name.bytes(), sql))
            continue;
        const auto object = declared.constFind(name.bytes());
        if (object != declared.constEnd() && isText(type, object->type) && isText(sql, object->sql)) {
            matched.insert(name.bytes());
            continue;
        }
        // SQLite's automatic index of a declared table's key or unique constraint.
        if (isText(type, "index") && name.bytes().startsWith("sqlite_autoindex_") && sql.isNull() &&
            table.kind() == SQLiteValue::Kind::Text && declared.contains(table.bytes()))
            continue;
        refuse(messages::notExactMatch);
    }
    if (matched.size() != declared.size())
        refuse(messages::missingTables);
}

// MARK: - Migration runner

namespace {

// One run of the migration runner over one connection: the request's checks, its steps (creation,
// adoption or upgrade) and the transaction they run in. The deadline starts with the run.
class MigrationRun {
public:
    MigrationRun(const PluginAppRules& rules, const MonotonicClock& clock, const PluginApp& app,
                 const QString& pluginID, SQLiteConnection& connection, const PluginAppRules::Apply& request)
        : rules_(rules), clock_(clock), app_(app), pluginID_(pluginID), connection_(connection), request_(request),
          deadline_(clock_() + PluginAppRules::runSeconds) {}

    // Before every step and at the commit.
    void check() const { checkWith(request_.validateSource); }

    // Runs the steps in a transaction (its own, or the reserved one the request holds) under the
    // guard's hooks and commits; otherwise rolls back and rethrows.
    void inTransaction() const {
        // A reserved transaction must be open, and a new file never comes with one; both refusals
        // leave the caller's state as it was.
        if (request_.reservedTransaction &&
            (sqlite3_get_autocommit(connection_.db()) != 0 || request_.initialize))
            refuse(messages::missingReservation);
        if (!request_.reservedTransaction) {
            CancellationToken::checkCurrent();
            connection_.execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
        }
        AppMigrationGuard guard{[this] { check(); }, [this] { checkWhileRunning(); }};
        try {
            // The guard's hooks are gone before the rollback below runs, so a failing check cannot
            // interrupt the rollback itself.
            const GuardHooks hooks(connection_, guard);
            body();
            if (request_.reservedTransaction) {
                checkAccessWith(request_.validateSource);
                checkDeadline();
            } else {
                CancellationToken::checkCurrent();
            }
            connection_.execute(QByteArrayLiteral("COMMIT"));
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            connection_.rollbackQuietly();
            // A statement or COMMIT the guard stopped fails with SQLite's interrupt or commit-hook
            // code; the reason is the guard's own error (a timeout, revoked access, a cancellation).
            if (guard.firstError && stoppedByHook(error))
                error = guard.firstError;
            std::rethrow_exception(error);
        }
    }

private:
    // The source (through `validate`), the write ticket and the lease. A run given no policy or
    // no lease has no right to write and is refused as a revoked one.
    void checkAccessWith(const std::function<void()>& validate) const {
        if (validate)
            validate();
        if (!request_.policy)
            refuse(messages::editingRevoked);
        request_.policy->check(request_.ticket);
        if (!request_.lease)
            throw PluginReadLifetime::closedError();
        request_.lease->check();
    }

    // Refuses a run past its deadline.
    void checkDeadline() const {
        if (!(clock_() < deadline_))
            refuse(messages::timedOut);
    }

    // Access through `validate`, the deadline and write access.
    void checkWith(const std::function<void()>& validate) const {
        checkAccessWith(validate);
        checkDeadline();
        if (isReadOnly(connection_))
            refuse(messages::needsWriteAccess);
    }

    // Inside statements: the same, through the caller's cheaper source check when it has one.
    void checkWhileRunning() const {
        checkWith(request_.validateSourceWhileRunning ? request_.validateSourceWhileRunning
                                                      : request_.validateSource);
    }

    // Runs and records each migration after version `current`, checking before every statement.
    void runPending(std::int64_t current) const {
        for (const PluginAppMigration& migration : app_.migrations) {
            if (migration.version <= current)
                continue;
            check();
            for (const QString& statement : PluginAppRules::migrationStatements(migration)) {
                check();
                connection_.execute(statement);
            }
            recordMigration(connection_, migration);
        }
    }

    // Inserts the request's sample rows, checking before each row.
    void insertSeeds() const {
        for (const PluginTemplateSeed& seed : request_.seeds) {
            QStringList columns;
            QStringList marks;
            for (const QString& column : seed.columns) {
                columns.append(quoteIdentifier(column));
                marks.append(QStringLiteral("?"));
            }
            const QString sql = QStringLiteral("INSERT INTO ") + quoteIdentifier(seed.table) + QStringLiteral(" (") +
                columns.join(u',') + QStringLiteral(") VALUES (") + marks.join(u',') + u')';
            for (const QList<PluginSQLValue>& row : seed.rows) {
                check();
                QList<SQLiteValue> values;
                for (const PluginSQLValue& value : row)
                    values.append(value.sqlite());
                connection_.execute(sql, values);
            }
        }
    }

    // Adoption: the file exactly the declared schema at the adopted version, the ownership tables
    // created and the declared migrations up to that version recorded.
    void adopt() const {
        rules_.validateAdoption(app_, *request_.adoptingVersion, connection_, false);
        createMetadata(connection_, app_, pluginID_);
        for (const PluginAppMigration& migration : app_.migrations) {
            if (migration.version > *request_.adoptingVersion)
                break;
            check();
            recordMigration(connection_, migration);
        }
        rules_.appliedVersion(app_, pluginID_, connection_);
    }

    // Creation: an empty file given the ownership tables, every migration and the sample rows.
    void initialize() const {
        if (connection_.prepare(QByteArrayLiteral("SELECT 1 FROM sqlite_schema LIMIT 1")).step())
            refuse(messages::notEmpty);
        createMetadata(connection_, app_, pluginID_);
        runPending(rules_.appliedVersion(app_, pluginID_, connection_));
        insertSeeds();
    }

    // Upgrade: the pending migrations of an owned file.
    void upgrade() const {
        const std::int64_t current = rules_.appliedVersion(app_, pluginID_, connection_);
        for (const PluginAppMigration& migration : app_.migrations)
            if (migration.version > current && migration.operations && !migration.operations->isEmpty()) {
                // Renames and drops only run on a file that is exactly its declared schema.
                rules_.validateAdoption(app_, current, connection_, true);
                break;
            }
        runPending(current);
    }

    // The run's steps, then the last check before the commit.
    void body() const {
        if (request_.adoptingVersion)
            adopt();
        else if (request_.initialize)
            initialize();
        else
            upgrade();
        if (request_.beforeCommitForTesting)
            request_.beforeCommitForTesting();
        check();
    }

    const PluginAppRules& rules_;
    const MonotonicClock& clock_;
    const PluginApp& app_;
    const QString& pluginID_;
    SQLiteConnection& connection_;
    const PluginAppRules::Apply& request_;
    const double deadline_;
};

} // namespace

void PluginAppRules::apply(const PluginApp& app, const QString& pluginID, SQLiteConnection& connection,
                           const Apply& request) const {
    app.validate();
    if (request.adoptingVersion && (!request.reservedTransaction || request.initialize))
        refuse(messages::adoptionNeedsReservation);
    if (!request.seeds.isEmpty() && !request.initialize)
        refuse(messages::samplesOnlyNew);
    PluginTemplate::validateSeeds(request.seeds, app);

    const MigrationRun run(*this, clock_, app, pluginID, connection, request);
    run.check();
    run.inTransaction();
}

} // namespace orvik
