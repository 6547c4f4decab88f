/*
 * Creates, upgrades or adopts a plugin App's database inside one transaction, so a failure at any
 * step leaves the file as it was. apply writes the ownership row and one digest per migration, and
 * appliedVersion later checks these against the declared App to find where an upgrade resumes.
 * validateAdoption is separate: apply does not call it, so a caller adopting an existing file must
 * run it first. Tests can hook in just before COMMIT.
 */
#pragma once

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

namespace orvik::test {

// App database rules for tests: each migration creates its tables and runs its operations.
// Ownership lives in `_orvik_app` (one row: plugin, app, format 1) and `_orvik_migrations` (one
// row per applied version with the migration's digest).
// `failApply`, `beforeCommit` and `applyCalls` script and observe the runner.
class ScriptedAppMigrations : public PluginAppMigrations {
public:
    static QString digest(const PluginAppMigration& migration) { return PluginApp::digest(migration); }

    // The statement that creates `table`, as a migration runs it.
    static QString createSQL(const PluginAppTable& table) {
        QList<NewColumn> columns;
        for (const PluginAppColumn& column : table.columns)
            columns.append(column.native());
        return SchemaChange::createTable(table.name, columns).sql();
    }

    // Gives the last applied version, or 0 when no migration is recorded. It only reads, and
    // throws a DatabaseError as soon as the metadata disagrees with the App.
    std::int64_t appliedVersion(const PluginApp& app, const QString& pluginID,
                                SQLiteConnection& connection) const override {
        SQLiteStatement tables = connection.prepare(QByteArrayLiteral(
            "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('_orvik_app', '_orvik_migrations')"));
        // Both tables must be there; one without the other counts as damaged metadata.
        if (!tables.step() || tables.value(0).integerValue() != 2)
            fail("Missing or modified Orvik App metadata. This database cannot be upgraded.");
        SQLiteStatement owner = connection.prepare(QByteArrayLiteral("SELECT plugin, app, format FROM _orvik_app"));
        int owners = 0;
        bool matches = true;
        while (owner.step()) {
            ++owners;
            const SQLiteValue format = owner.value(2);
            matches = matches && owner.value(0).textValue() == pluginID && owner.value(1).textValue() == app.id &&
                      format.kind() == SQLiteValue::Kind::Integer && format.integerValue() == 1;
        }
        // The count is needed as well, because an empty table would leave `matches` true.
        if (owners != 1 || !matches)
            fail("App ownership or format is incompatible.");
        SQLiteStatement history =
            connection.prepare(QByteArrayLiteral("SELECT version, digest FROM _orvik_migrations ORDER BY version"));
        std::int64_t applied = 0;
        while (history.step()) {
            const std::int64_t version = history.value(0).integerValue();
            // Versions must run 1, 2, 3 without gaps. After version 2 the next row must be 3 and
            // is compared with the migration at index 2. The size is tested before at(), so a file
            // with more rows than the App declares is refused, not indexed past the end.
            if (version != applied + 1 || applied >= app.migrations.size() ||
                app.migrations.at(applied).version != version ||
                history.value(1).textValue() != digest(app.migrations.at(applied)))
                fail("Migration history is incompatible, modified or newer than this app.");
            applied = version;
        }
        return applied;
    }

    // Builds the declared schema up to `version` in an empty in-memory database and demands that
    // the file's schema equals it.
    void validateAdoption(const PluginApp& app, std::int64_t version, SQLiteConnection& connection,
                          bool owned) const override {
        if (version < 1 || version > app.latestVersion())
            fail("Choose a declared app schema version.");
        SQLiteConnection::Options options;
        options.readOnly = false;
        options.inMemory = true;
        const std::shared_ptr<SQLiteConnection> declared = SQLiteConnection::open(QStringLiteral(":memory:"), options);
        for (const PluginAppMigration& migration : app.migrations)
            if (migration.version <= version)
                runStatements(*declared, migration);
        // Only the file's side may drop its `_orvik_` objects, and only when it is owned; in an
        // unowned file they count as extra objects and are refused.
        if (schemaOf(connection, owned) != schemaOf(*declared, false))
            fail("The database does not exactly match this app version. Extra/modified objects or existing Orvik "
                 "metadata cannot be adopted.");
    }

    // The seeds of a new database, each row one bound INSERT.
    static void insertSeeds(SQLiteConnection& connection, const QList<PluginTemplateSeed>& seeds) {
        for (const PluginTemplateSeed& seed : seeds) {
            QStringList columns;
            QStringList marks;
            for (const QString& column : seed.columns) {
                columns.append(quoteIdentifier(column));
                marks.append(QStringLiteral("?"));
            }
            // Names cannot be bound, so they are quoted into the text, while the values are bound.
            // Columns a and b give two marks. The three-argument arg() replaces in one pass, so a
            // "%2" inside a table name stays as it is.
            const QString sql = QStringLiteral("INSERT INTO %1(%2) VALUES (%3)")
                                    .arg(quoteIdentifier(seed.table), columns.join(u", "), marks.join(u", "));
            for (const QList<PluginSQLValue>& row : seed.rows) {
                QList<SQLiteValue> values;
                for (const PluginSQLValue& value : row)
                    values.append(value.sqlite());
                connection.execute(sql, values);
            }
        }
    }

    void apply(const PluginApp& app, const QString& pluginID, SQLiteConnection& connection,
               const Apply& request) const override {
        // Counted before any check, so refused calls count too.
        ++applyCalls;
        const auto check = [&] {
            if (request.validateSource)
                request.validateSource();
            if (request.policy)
                request.policy->check(request.ticket);
            if (request.lease)
                request.lease->check();
        };
        check();
        if (connection.readOnly())
            fail("App migrations require write access.");
        // Autocommit is off only inside a transaction, so the caller must have begun one already.
        // This test stands outside the try block, so failing it rolls nothing back; past it, apply
        // itself commits or rolls back the caller's transaction.
        if (request.reservedTransaction) {
            if (sqlite3_get_autocommit(connection.db()) != 0)
                fail("Missing reserved upgrade transaction.");
        } else {
            // IMMEDIATE takes the write lock now, so no other connection can change the recorded
            // version between reading it and the COMMIT.
            connection.execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
        }
        try {
            // Created without IF NOT EXISTS, so a file that already has these tables makes the
            // whole call fail and roll back.
            if (request.adoptingVersion || request.initialize) {
                connection.execute(QByteArrayLiteral(
                    "CREATE TABLE _orvik_app(plugin TEXT NOT NULL, app TEXT NOT NULL, format INTEGER NOT NULL)"));
                connection.execute(
                    QByteArrayLiteral("CREATE TABLE _orvik_migrations(version INTEGER PRIMARY KEY, digest TEXT NOT NULL)"));
                connection.execute(QByteArrayLiteral("INSERT INTO _orvik_app(plugin, app, format) VALUES (?, ?, 1)"),
                                   {SQLiteValue::text(QStringView(pluginID)), SQLiteValue::text(QStringView(app.id))});
            }
            const std::int64_t from =
                request.adoptingVersion || request.initialize ? 0 : appliedVersion(app, pluginID, connection);
            for (const PluginAppMigration& migration : app.migrations) {
                // An upgrade from version 1 of 3 runs 2 and 3. Adopting version 2 starts from 0,
                // records 1 and 2 and skips 3.
                if (migration.version <= from || (request.adoptingVersion && migration.version > *request.adoptingVersion))
                    continue;
                // Asked again before each migration, so permission withdrawn midway stops the work
                // and undoes the earlier steps.
                check();
                // An adopted file already holds these tables, so its migrations are recorded but
                // not run.
                if (!request.adoptingVersion)
                    runStatements(connection, migration);
                connection.execute(QByteArrayLiteral("INSERT INTO _orvik_migrations(version, digest) VALUES (?, ?)"),
                                   {SQLiteValue::integer(migration.version), SQLiteValue::text(QStringView(digest(migration)))});
            }
            // Seeds go in last, since the migrations create the tables they fill.
            if (request.initialize)
                insertSeeds(connection, request.seeds);
            if (beforeCommit)
                beforeCommit(connection);
            if (failApply)
                throw DatabaseError(*failApply, 1);
            connection.execute(QByteArrayLiteral("COMMIT"));
        } catch (...) {
            // The result is ignored because SQLite may have rolled back by itself, and the first
            // error is the one to pass on.
            sqlite3_exec(connection.db(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // A sentence `apply` fails with after running its steps, before COMMIT.
    std::optional<QString> failApply;
    // Runs inside `apply` before COMMIT.
    std::function<void(SQLiteConnection&)> beforeCommit;
    // Mutable because apply is const, and atomic so that another thread can read it meanwhile.
    mutable std::atomic<int> applyCalls{0};

private:
    using Schema = std::vector<std::tuple<QString, QString, QString>>;

    [[noreturn]] static void fail(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

    static void runStatements(SQLiteConnection& connection, const PluginAppMigration& migration) {
        // Tables come first, so operations of the same migration can use them.
        for (const PluginAppTable& table : migration.tables)
            connection.execute(createSQL(table));
        for (const PluginMigrationOperation& operation : migration.operations.value_or(QList<PluginMigrationOperation>()))
            connection.execute(operation.sql());
    }

    // (type, name, whitespace-normalized sql) of every object but SQLite's own; `_orvik_` objects
    // are left out when `skipOwnership`.
    static Schema schemaOf(SQLiteConnection& connection, bool skipOwnership) {
        // The fixed order makes two schemas comparable whatever order their objects were created
        // in.
        SQLiteStatement rows = connection.prepare(
            QByteArrayLiteral("SELECT type, name, sql FROM sqlite_schema ORDER BY type, name"));
        Schema schema;
        while (rows.step()) {
            const QString name = rows.value(1).textValue();
            if (name.startsWith(QLatin1String("sqlite_")) ||
                (skipOwnership && name.startsWith(QLatin1String("_orvik_"))))
                continue;
            // simplified() turns each run of whitespace into one space, so line breaks do not
            // matter, but letter case and quoting still do.
            schema.emplace_back(rows.value(0).textValue(), name, rows.value(2).textValue().simplified());
        }
        return schema;
    }
};

} // namespace orvik::test
