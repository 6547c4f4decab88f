#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"

#include <QHash>

#include <sqlite3.h>

namespace orvik {

namespace {

// Clears the committing flag however the commit ends.
struct CommittingFlag {
    bool& flag;
    explicit CommittingFlag(bool& committing) : flag(committing) { flag = true; }
    ~CommittingFlag() { flag = false; }
    CommittingFlag(const CommittingFlag&) = delete;
    CommittingFlag& operator=(const CommittingFlag&) = delete;
};

// The statements of a replay, each prepared once: a review's updates usually share one text.
class ReplayStatements {
public:
    explicit ReplayStatements(std::shared_ptr<SQLiteConnection> connection) : connection_(std::move(connection)) {}

    // Runs `sql` with `values`; failures carry the SQL text in brackets, as execute's do. Returns
    // the number of rows the statement changed.
    std::int64_t run(const QByteArray& sql, const QList<SQLiteValue>& values) {
        auto found = statements_.find(sql);
        if (found == statements_.end())
            found = statements_.emplace(sql, std::make_shared<SQLiteStatement>(connection_, sql));
        SQLiteStatement& statement = **found;
        try {
            sqlite3_reset(statement.handle());
            statement.bind(values);
            while (statement.step()) {
            }
        } catch (const DatabaseError& error) {
            sqlite3_reset(statement.handle());
            throw error.naming(sql);
        }
        sqlite3_reset(statement.handle());
        return sqlite3_changes64(connection_->db());
    }

private:
    std::shared_ptr<SQLiteConnection> connection_;
    QHash<QByteArray, std::shared_ptr<SQLiteStatement>> statements_;
};

} // namespace

QByteArray reviewed::guardedUpdate(const TableSchema& schema, const ComparisonIdentity& identity,
                                   const QStringList& columns) {
    const auto quoted = [](const QString& name) { return quoteIdentifier(QByteArrayView(name.toUtf8())); };
    QByteArrayList assignments;
    for (const QString& name : columns)
        assignments.append(quoted(name) + QByteArrayLiteral("=?"));
    // The key terms come first so that the key's index finds the row; the guard over every column
    // decides whether it still is the reviewed row.
    QByteArrayList terms;
    for (const QString& key : identity.columns)
        terms.append(quoted(key) + QByteArrayLiteral(" IS ?"));
    for (const DatabaseColumn& column : schema.columns) {
        const QByteArray name = quoted(column.name);
        terms.append(QByteArrayLiteral("typeof(") + name + QByteArrayLiteral(")=typeof(?) AND ") + name +
                     QByteArrayLiteral(" COLLATE BINARY IS ?"));
    }
    return QByteArrayLiteral("UPDATE ") + quoted(schema.object.name) + QByteArrayLiteral(" SET ") +
           assignments.join(',') + QByteArrayLiteral(" WHERE ") + terms.join(QByteArrayLiteral(" AND "));
}

std::optional<Snapshot> ReviewedChanges::commitNow(const QUuid& id, SnapshotService& snapshots) {
    if (committing_ || !plan_ || plan_->id != id)
        reviewed::refuse(QStringLiteral("This review expired. Prepare it again."));
    const CommittingFlag committing(committing_);
    const std::unique_ptr<Plan> plan = std::move(plan_);

    check(*plan);
    if (plan->inserted + plan->updated == 0)
        return std::nullopt;

    SQLiteConnection::Options options;
    options.readOnly = false;
    options.cancellation = cancellation_;
    const std::shared_ptr<SQLiteConnection> write = SQLiteConnection::open(plan->source, options);
    write->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    try {
        check(*plan);
        const QString& table = plan->schema.object.name;
        ReviewedTable::validate(*write, table, QStringLiteral("main"));

        std::optional<Snapshot> snapshot;
        {
            CancellationToken::checkCurrent();
            const FileLock catalog = snapshots.lockCatalog();
            snapshot = snapshots.capture(plan->source, QStringLiteral("Before guided changes to ") + table, {},
                                         [&plan] { reviewed::requireAccess(*plan); });
        }
        check(*plan);

        {
            const QByteArray quotedTable = quoteIdentifier(QByteArrayView(table.toUtf8()));
            const QStringList& all = plan->identity.allColumns;
            QList<qsizetype> keyPositions;
            for (const QString& key : plan->identity.columns)
                keyPositions.append(all.indexOf(key));

            ReplayStatements statements(write);
            SQLiteStatement payloads = plan->store->prepare(QByteArrayLiteral("SELECT payload FROM changes ORDER BY id"));
            while (true) {
                reviewed::requireAccess(*plan);
                if (!payloads.step())
                    break;
                if (sqlite3_column_type(payloads.handle(), 0) != SQLITE_BLOB)
                    reviewed::refuse(QStringLiteral("Invalid staged change."));
                const StagedChange change = StagedChange::fromJson(payloads.value(0, true).bytes());

                QList<SQLiteValue> parameters;
                QByteArray sql;
                if (change.before) {
                    if (change.before->size() != all.size() || change.after.size() != all.size() ||
                        change.columns.isEmpty())
                        reviewed::refuse(QStringLiteral("Invalid staged change."));
                    sql = reviewed::guardedUpdate(plan->schema, plan->identity, change.columns);
                    for (const QString& name : change.columns) {
                        const qsizetype index = all.indexOf(name);
                        if (index < 0)
                            reviewed::refuse(QStringLiteral("Invalid staged change."));
                        parameters.append(change.after.at(index));
                    }
                    for (const qsizetype index : keyPositions)
                        parameters.append(change.before->at(index));
                    for (const SQLiteValue& value : *change.before) {
                        parameters.append(value);
                        parameters.append(value);
                    }
                } else {
                    if (change.after.size() != change.columns.size() || change.columns.isEmpty())
                        reviewed::refuse(QStringLiteral("Invalid staged change."));
                    QByteArrayList names;
                    for (const QString& name : change.columns)
                        names.append(quoteIdentifier(QByteArrayView(name.toUtf8())));
                    QByteArrayList marks(change.columns.size(), QByteArrayLiteral("?"));
                    sql = QByteArrayLiteral("INSERT INTO ") + quotedTable + QByteArrayLiteral(" (") + names.join(',') +
                          QByteArrayLiteral(") VALUES (") + marks.join(',') + ')';
                    parameters = change.after;
                }
                if (statements.run(sql, parameters) != 1)
                    reviewed::refuse(QStringLiteral("A reviewed change no longer matches exactly one row."));
            }
        }

        write->execute(QByteArrayLiteral("COMMIT"));
        // A COMMIT that left the transaction open wrote nothing: never report it as done.
        if (!sqlite3_get_autocommit(write->db())) {
            const DatabaseError error = write->error(sqlite3_extended_errcode(write->db()));
            throw error;
        }
        return snapshot;
    } catch (...) {
        if (!sqlite3_get_autocommit(write->db())) {
            try {
                write->execute(QByteArrayLiteral("ROLLBACK"));
            } catch (...) {
            }
        }
        throw;
    }
}

} // namespace orvik
