/*
 * Writes a prepared plan of staged row changes into its source database as one transaction.
 * commitNow takes the plan out of the object, checks it, reserves the database for writing and
 * captures a snapshot. It then reads the staged payloads in id order and passes them one by one to
 * Replay, which binds them to a prepared INSERT or a guarded UPDATE. A change that does not affect
 * exactly one row ends the commit, and an exception after BEGIN leads to a rollback. The plan is
 * used up by the attempt, so a failed commit needs a new review.
 */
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

// Binds a staged value in place: the payload outlives the statement's step.
int bindStaged(sqlite3_stmt* statement, int position, const reviewed::StagedValue& value) {
    switch (value.kind) {
    case SQLiteValue::Kind::Null:
        return sqlite3_bind_null(statement, position);
    case SQLiteValue::Kind::Integer:
        return sqlite3_bind_int64(statement, position, value.number);
    case SQLiteValue::Kind::Real:
        return sqlite3_bind_double(statement, position, value.real);
    case SQLiteValue::Kind::Text:
        // An empty view may hold a null pointer, which SQLite would bind as NULL; the literal
        // keeps it a zero-length text.
        return sqlite3_bind_text64(statement, position, value.bytes.isEmpty() ? "" : value.bytes.data(),
                                   sqlite3_uint64(value.bytes.size()), SQLITE_STATIC, SQLITE_UTF8);
    case SQLiteValue::Kind::Blob:
        // An empty blob must stay a zero-length BLOB, never NULL.
        if (value.bytes.isEmpty())
            return sqlite3_bind_zeroblob(statement, position, 0);
        return sqlite3_bind_blob64(statement, position, value.bytes.data(), sqlite3_uint64(value.bytes.size()),
                                   SQLITE_STATIC);
    // A deferred value carries its byte count but no contents, so there is nothing to bind and it
    // ends in the throw below.
    case SQLiteValue::Kind::LargeText:
    case SQLiteValue::Kind::LargeBlob:
        break;
    }
    throw DatabaseError(QStringLiteral("Open the full value before editing it."), 1);
}

// Replays staged payloads on the write connection, one prepared statement per kind of change
// and set of columns: a review's updates usually share one.
class Replay {
public:
    Replay(std::shared_ptr<SQLiteConnection> connection, const ReviewedChanges::Plan& plan)
        : connection_(std::move(connection)), plan_(plan) {
        const QStringList& all = plan.identity.allColumns;
        // A staged update's `before` is a whole row, so key values are picked from it by position:
        // with columns (id, name, age) and key age, this holds 2.
        for (const QString& key : plan.identity.columns)
            keyPositions_.append(int(all.indexOf(key)));
        quotedTable_ = quoteIdentifier(QByteArrayView(plan.schema.object.name.toUtf8()));
    }

    // Runs one staged change; returns the number of rows it changed.
    std::int64_t apply(const reviewed::StagedView& change) {
        Prepared& prepared = statementFor(change);
        sqlite3_stmt* statement = prepared.statement->handle();
        try {
            // SQLite refuses to bind to a statement that has been stepped and not reset.
            sqlite3_reset(statement);
            int position = 1;
            const auto bind = [&](const reviewed::StagedValue& value) {
                if (const int result = bindStaged(statement, position++, value); result != SQLITE_OK)
                    throw connection_->error(result);
            };
            // The order must follow guardedUpdate's parameters. For a table (id, name) with key id
            // and an update of name: the new name is 1, the old id 2, the old id again 3 and 4,
            // the old name 5 and 6.
            if (change.update) {
                for (const int index : prepared.positions)
                    bind(change.after[index]);
                for (const int index : keyPositions_)
                    bind(change.before[index]);
                // Twice per column: once for typeof(?) and once for the IS comparison.
                for (const reviewed::StagedValue& value : change.before) {
                    bind(value);
                    bind(value);
                }
            } else {
                for (const reviewed::StagedValue& value : change.after)
                    bind(value);
            }
            while (prepared.statement->step()) {
            }
        } catch (const DatabaseError& error) {
            sqlite3_reset(statement);
            throw error.naming(prepared.sql);
        }
        // The old bindings stay after the reset, still pointing into this payload. That holds
        // because the next apply overwrites every one of them before it steps the statement again.
        sqlite3_reset(statement);
        return sqlite3_changes64(connection_->db());
    }

private:
    struct Prepared {
        QByteArray sql;
        std::shared_ptr<SQLiteStatement> statement;
        QList<int> positions; // of an update's columns among all columns
    };

    Prepared& statementFor(const reviewed::StagedView& change) {
        const qsizetype columnCount = plan_.identity.allColumns.size();
        // apply indexes both rows by positions among all columns, so a shorter row would be read
        // past its end.
        if (change.update && (change.before.size() != columnCount || change.after.size() != columnCount))
            reviewed::refuse(QStringLiteral("Invalid staged change."));
        // An update and an insertion may name the same columns yet need different SQL, hence two
        // maps.
        QHash<QByteArray, Prepared>& statements = change.update ? updates_ : insertions_;
        // Borrows the payload's bytes for the lookup, so a statement already prepared is found
        // without a copy.
        const QByteArray key = QByteArray::fromRawData(change.columns.data(), change.columns.size());
        auto found = statements.find(key);
        if (found == statements.end()) {
            const QStringList columns = change.columnNames();
            if (columns.isEmpty())
                reviewed::refuse(QStringLiteral("Invalid staged change."));
            Prepared prepared;
            if (change.update) {
                for (const QString& name : columns) {
                    const qsizetype index = plan_.identity.allColumns.indexOf(name);
                    if (index < 0)
                        reviewed::refuse(QStringLiteral("Invalid staged change."));
                    prepared.positions.append(int(index));
                }
                prepared.sql = reviewed::guardedUpdate(plan_.schema, plan_.identity, columns);
            } else {
                QByteArrayList names;
                for (const QString& name : columns)
                    names.append(quoteIdentifier(QByteArrayView(name.toUtf8())));
                QByteArrayList marks(columns.size(), QByteArrayLiteral("?"));
                prepared.sql = QByteArrayLiteral("INSERT INTO ") + quotedTable_ + QByteArrayLiteral(" (") +
                               names.join(',') + QByteArrayLiteral(") VALUES (") + marks.join(',') + ')';
                // An insertion binds its values in order and uses just the size of this list, as
                // the number of placeholders.
                prepared.positions.resize(columns.size());
            }
            try {
                prepared.statement = std::make_shared<SQLiteStatement>(connection_, prepared.sql);
            } catch (const DatabaseError& error) {
                throw error.naming(prepared.sql);
            }
            // The stored key needs its own copy, because the borrowed bytes go when the payload
            // query moves to its next row.
            found = statements.insert(QByteArray(key.constData(), key.size()), std::move(prepared));
        }
        // Checked for a reused statement too: with too few values, the rest would keep the
        // previous row's bindings.
        if (!change.update && change.after.size() != found->positions.size())
            reviewed::refuse(QStringLiteral("Invalid staged change."));
        // The reference holds until another statement is inserted into the map; apply is done with
        // it by then.
        return *found;
    }

    std::shared_ptr<SQLiteConnection> connection_;
    // Held by reference, so the plan must outlive the replay.
    const ReviewedChanges::Plan& plan_;
    QList<int> keyPositions_;
    QByteArray quotedTable_;
    QHash<QByteArray, Prepared> updates_;
    QHash<QByteArray, Prepared> insertions_;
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
    // typeof tells 1 from 1.0, which IS alone treats as equal. COLLATE BINARY tells 'a' from 'A'
    // even in a NOCASE column, and IS lets NULL match NULL.
    for (const DatabaseColumn& column : schema.columns) {
        const QByteArray name = quoted(column.name);
        terms.append(QByteArrayLiteral("typeof(") + name + QByteArrayLiteral(")=typeof(?) AND ") + name +
                     QByteArrayLiteral(" COLLATE BINARY IS ?"));
    }
    return QByteArrayLiteral("UPDATE ") + quoted(schema.object.name) + QByteArrayLiteral(" SET ") +
           assignments.join(',') + QByteArrayLiteral(" WHERE ") + terms.join(QByteArrayLiteral(" AND "));
}

// The hook runs after the snapshot and before the last check, with the write transaction open.
void ReviewedChanges::setBeforeReplayForTesting(std::function<void()> hook) { beforeReplay_ = std::move(hook); }

// Returns the snapshot taken before the changes, or nothing when the plan has no insertions or
// updates; in that case the source is not opened for writing.
std::optional<Snapshot> ReviewedChanges::commitNow(const QUuid& id, SnapshotService& snapshots) {
    if (committing_ || !plan_ || plan_->id != id)
        reviewed::refuse(QStringLiteral("This review expired. Prepare it again."));
    const CommittingFlag committing(committing_);
    // Owned locally from here on, so the plan and its staging folder go however this ends. `write`
    // is declared later and is therefore released first.
    const std::unique_ptr<Plan> plan = std::move(plan_);

    check(*plan);
    if (plan->inserted + plan->updated == 0)
        return std::nullopt;

    SQLiteConnection::Options options;
    options.readOnly = false;
    options.cancellation = cancellation_;
    options.singleThread = true; // only this commit uses it
    const std::shared_ptr<SQLiteConnection> write = SQLiteConnection::open(plan->source, options);
    // IMMEDIATE takes the write reservation now instead of at the first change, so no other
    // connection can commit a write between the checks below and the replay.
    write->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    try {
        // The source may have changed between the first check and the reservation, so the check is
        // repeated under it.
        check(*plan);
        const QString& table = plan->schema.object.name;
        ReviewedTable::validate(*write, table, QStringLiteral("main"));

        std::optional<Snapshot> snapshot;
        {
            CancellationToken::checkCurrent();
            // Held to the end of this block, so the catalog is free again before the replay.
            const FileLock catalog = snapshots.lockCatalog();
            // This connection's reservation keeps every other writer out during the copy.
            snapshot = snapshots.capture(plan->source, QStringLiteral("Before guided changes to ") + table, {},
                                         [&plan] { reviewed::requireAccess(*plan); }, true);
        }
        if (beforeReplay_)
            beforeReplay_();
        // The reservation keeps other writers out, but not a file renamed over the path: one put
        // there since the capture last looked is refused here, before the replay begins.
        check(*plan);

        {
            // The block drops the replay's prepared statements before COMMIT.
            Replay replay(write, *plan);
            SQLiteStatement payloads = plan->store->prepare(QByteArrayLiteral("SELECT payload FROM changes ORDER BY id"));
            sqlite3_stmt* row = payloads.handle();
            while (true) {
                // Runs before every step, including the one that finds no more rows, so access
                // revoked during the replay still stops the commit.
                reviewed::requireAccess(*plan);
                if (!payloads.step())
                    break;
                if (sqlite3_column_type(row, 0) != SQLITE_BLOB)
                    reviewed::refuse(QStringLiteral("Invalid staged change."));
                // `change` points into this row's blob and is valid until the next step of
                // `payloads`; apply has finished with it by then.
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row, 0));
                const reviewed::StagedView change =
                    reviewed::readPayload(QByteArrayView(bytes, sqlite3_column_bytes(row, 0)));
                // Zero means that the guard found no row still equal to the reviewed one.
                if (replay.apply(change) != 1)
                    reviewed::refuse(QStringLiteral("A reviewed change no longer matches exactly one row."));
            }
        }

        write->execute(QByteArrayLiteral("COMMIT"));
        // A COMMIT that left the transaction open wrote nothing: never report it as done.
        if (!sqlite3_get_autocommit(write->db())) {
            // Taken before the throw, because the ROLLBACK below would replace the connection's
            // error state.
            const DatabaseError error = write->error(sqlite3_extended_errcode(write->db()));
            throw error;
        }
        return snapshot;
    } catch (...) {
        // SQLite ends the transaction itself after some errors, such as a full disk; a ROLLBACK
        // would then fail for lack of a transaction.
        if (!sqlite3_get_autocommit(write->db())) {
            // A failed rollback is swallowed so that the caller gets the error that ended the
            // commit.
            try {
                write->execute(QByteArrayLiteral("ROLLBACK"));
            } catch (...) {
            }
        }
        throw;
    }
}

} // namespace orvik
