#include "OrvikCore/Database/DatabaseWriter.h"

#include "OrvikCore/Database/RecoveryBackup.h"

#include <QFile>
#include <QStringList>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace orvik {

namespace {

DatabaseError refusal(const QString& detail) { return DatabaseError(detail, 1); }

bool anyDeferred(const QList<SQLiteValue>& values) {
    return std::any_of(values.cbegin(), values.cend(), [](const SQLiteValue& value) { return value.isDeferred(); });
}

QString quotedList(const QStringList& names, const QString& suffix, const QString& separator) {
    QStringList parts;
    parts.reserve(names.size());
    for (const QString& name : names)
        parts.append(quoteIdentifier(name) + suffix);
    return parts.join(separator);
}

template <class T>
void appendBytes(QByteArray& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A hash key under which identity lists that compare equal always meet (groups are still
// confirmed with ==, so values that never equal themselves, like NaN, stay apart).
QByteArray identityKey(const QList<SQLiteValue>& identity) {
    QByteArray key;
    for (const SQLiteValue& value : identity) {
        key.append(static_cast<char>(value.kind()));
        switch (value.kind()) {
        case SQLiteValue::Kind::Integer:
            appendBytes(key, value.integerValue());
            break;
        case SQLiteValue::Kind::Real: {
            const double real = value.realValue() == 0.0 ? 0.0 : value.realValue(); // -0.0 == 0.0
            appendBytes(key, real);
            break;
        }
        case SQLiteValue::Kind::Text:
        case SQLiteValue::Kind::Blob:
            appendBytes(key, value.bytes().size());
            key.append(value.bytes());
            break;
        case SQLiteValue::Kind::LargeText:
        case SQLiteValue::Kind::LargeBlob:
            appendBytes(key, value.byteCount());
            break;
        case SQLiteValue::Kind::Null:
            break;
        }
    }
    return key;
}

// The storage class of a loaded value, as SQLite's typeof() names it.
SQLiteValue storageClass(const SQLiteValue& value) {
    switch (value.kind()) {
    case SQLiteValue::Kind::Integer:
        return SQLiteValue::text("integer");
    case SQLiteValue::Kind::Real:
        return SQLiteValue::text("real");
    case SQLiteValue::Kind::Text:
    case SQLiteValue::Kind::LargeText:
        return SQLiteValue::text("text");
    case SQLiteValue::Kind::Blob:
    case SQLiteValue::Kind::LargeBlob:
        return SQLiteValue::text("blob");
    case SQLiteValue::Kind::Null:
        break;
    }
    return SQLiteValue::text("null");
}

// Guards a column by the value the user saw: the same storage class and the same bytes. IS alone
// would compare under the column's collation (NOCASE, RTRIM) and SQLite's numeric rules (1 IS
// 1.0), so another program's change could pass for the value seen and be overwritten.
void appendGuard(const QString& column, const SQLiteValue& expected, QStringList& terms,
                 QList<SQLiteValue>& parameters) {
    const QString quoted = quoteIdentifier(column);
    terms.append(QStringLiteral("typeof(") + quoted + QStringLiteral(") = ? AND ") + quoted +
                 QStringLiteral(" IS ? COLLATE BINARY"));
    parameters.append(storageClass(expected));
    parameters.append(expected);
}

qsizetype columnIndex(const TableSchema& schema, const QString& name) {
    for (qsizetype i = 0; i < schema.columns.size(); ++i)
        if (schema.columns.at(i).name == name)
            return i;
    return -1;
}

// Writes one row's edits as one guarded UPDATE and appends their opposite changes.
void writeGroup(SQLiteConnection& connection, const TableSchema& schema, const QList<CellChange>& changes,
                const QList<qsizetype>& members, QList<CellChange>& opposites) {
    const DatabaseRow& row = changes.at(members.first()).row;
    if (row.identity.size() != schema.identity.size() || anyDeferred(row.identity))
        throw refusal(QStringLiteral("This row has no usable stable identity."));

    QList<SQLiteValue> working = row.values;
    QStringList assignments;
    QStringList guards;
    QList<SQLiteValue> guardValues;
    QList<SQLiteValue> newValues;
    QList<SQLiteValue> oldValues;
    for (qsizetype member : members) {
        const CellChange& change = changes.at(member);
        const qsizetype index = columnIndex(schema, change.column);
        if (index < 0 || schema.columns.at(index).generated || index >= row.values.size() ||
            row.values.at(index).isDeferred())
            throw refusal(QStringLiteral("Generated or deferred values cannot be edited inline."));
        const QString quoted = quoteIdentifier(change.column);
        assignments.append(quoted + QStringLiteral(" = ?"));
        newValues.append(change.value);
        // Only the edited cells are guarded: a change elsewhere in the row does not stop the edit.
        appendGuard(change.column, row.values.at(index), guards, guardValues);
        oldValues.append(row.values.at(index));
        working[index] = change.value;
    }

    const QString sql = QStringLiteral("UPDATE ") + quoteIdentifier(schema.object.name) + QStringLiteral(" SET ") +
                        assignments.join(u',') + QStringLiteral(" WHERE ") +
                        QStringList{quotedList(schema.identity, QStringLiteral(" IS ?"), QStringLiteral(" AND ")),
                                    guards.join(QStringLiteral(" AND "))}
                            .join(QStringLiteral(" AND ")) +
                        QStringLiteral(" RETURNING ") + quotedList(schema.identity, QString(), QStringLiteral(","));
    QList<SQLiteValue> parameters = newValues;
    parameters.append(row.identity);
    parameters.append(guardValues);

    QList<SQLiteValue> newIdentity;
    {
        SQLiteStatement statement = connection.prepare(sql, parameters);
        if (!statement.step())
            throw refusal(QStringLiteral("This row changed in another application. Refresh before editing."));
        for (int column = 0; column < statement.columnCount(); ++column)
            newIdentity.append(statement.boundedValue(column));
        if (anyDeferred(newIdentity))
            throw refusal(QStringLiteral("The edited primary key exceeds the inline-edit size limit."));
        if (statement.step())
            throw refusal(QStringLiteral("The edit matched more than one row."));
    }

    for (qsizetype k = 0; k < members.size(); ++k)
        opposites.append(CellChange{DatabaseRow{working, newIdentity}, changes.at(members.at(k)).column,
                                    oldValues.at(k), row.identity});
}

} // namespace

DatabaseWriter::DatabaseWriter() = default;
DatabaseWriter::~DatabaseWriter() = default;

std::shared_ptr<SQLiteConnection> DatabaseWriter::db() const {
    if (!connection_)
        throw DatabaseError(QStringLiteral("Unlock Orvik to make changes."), 8);
    return connection_;
}

QFuture<void> DatabaseWriter::unlock(const QString& path) {
    return executor_.run([this, path] {
        // Checked before the current connection goes, so a refused file keeps the writer as it was.
        if (::access(QFile::encodeName(path).constData(), W_OK) != 0)
            throw refusal(QStringLiteral("This database can’t be modified. Check its file permissions."));
        connection_.reset();
        SQLiteConnection::Options options;
        options.readOnly = false;
        options.cancellation = cancellation_;
        options.create = false;
        connection_ = SQLiteConnection::open(path, options);
    });
}

QFuture<void> DatabaseWriter::lock() {
    return executor_.run([this] { connection_.reset(); });
}

QFuture<bool> DatabaseWriter::isUnlocked() {
    return executor_.run([this] { return connection_ != nullptr; });
}

QFuture<QList<CellChange>> DatabaseWriter::apply(const TableSchema& schema, const QList<CellChange>& changes,
                                                 CancellationToken token) {
    return executor_.run([this, schema, changes](const CancellationToken& cancel) {
        return applyChanges(schema, changes, cancel);
    }, std::move(token));
}

QList<CellChange> DatabaseWriter::applyChanges(const TableSchema& schema, const QList<CellChange>& changes,
                                               const CancellationToken& token) {
    if (!schema.editable())
        throw refusal(QStringLiteral("Orvik couldn’t determine a stable row identity for this object."));
    const std::shared_ptr<SQLiteConnection> connection = db();
    return connection->transaction([&] {
        // Changes to one row (equal identity lists) form one group; groups keep the order of
        // their first change, changes within a group their input order.
        QList<QList<qsizetype>> groups;
        QHash<QByteArray, QList<qsizetype>> groupsByKey;
        for (qsizetype i = 0; i < changes.size(); ++i) {
            token.throwIfCancelled();
            const QList<SQLiteValue>& identity = changes.at(i).row.identity;
            QList<qsizetype>& candidates = groupsByKey[identityKey(identity)];
            const auto found = std::find_if(candidates.cbegin(), candidates.cend(), [&](qsizetype group) {
                return changes.at(groups.at(group).first()).row.identity == identity;
            });
            if (found != candidates.cend()) {
                groups[*found].append(i);
            } else {
                candidates.append(groups.size());
                groups.append(QList<qsizetype>{i});
            }
        }
        QList<CellChange> opposites;
        opposites.reserve(changes.size());
        for (const QList<qsizetype>& members : std::as_const(groups)) {
            token.throwIfCancelled();
            writeGroup(*connection, schema, changes, members, opposites);
        }
        return opposites;
    });
}

QFuture<void> DatabaseWriter::insert(const TableSchema& schema, const QHash<QString, SQLiteValue>& values) {
    return executor_.run([this, schema, values] {
        if (!schema.editable())
            throw refusal(QStringLiteral("This object is read-only."));
        QStringList names;
        QList<SQLiteValue> parameters;
        for (const DatabaseColumn& column : schema.columns) {
            const auto entry = values.constFind(column.name);
            if (entry == values.cend() || column.generated)
                continue;
            names.append(column.name);
            parameters.append(*entry);
        }
        const std::shared_ptr<SQLiteConnection> connection = db();
        const QString table = quoteIdentifier(schema.object.name);
        if (names.isEmpty()) {
            connection->execute(QStringLiteral("INSERT INTO ") + table + QStringLiteral(" DEFAULT VALUES"));
            return;
        }
        QStringList placeholders;
        placeholders.fill(QStringLiteral("?"), names.size());
        connection->execute(QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") +
                                quotedList(names, QString(), QStringLiteral(",")) + QStringLiteral(") VALUES (") +
                                placeholders.join(u',') + u')',
                            parameters);
    });
}

QFuture<void> DatabaseWriter::remove(const TableSchema& schema, const QList<DatabaseRow>& rows,
                                     CancellationToken token) {
    return executor_.run([this, schema, rows](const CancellationToken& cancel) { deleteRows(schema, rows, cancel); },
                         std::move(token));
}

void DatabaseWriter::deleteRows(const TableSchema& schema, const QList<DatabaseRow>& rows,
                                const CancellationToken& token) {
    if (!schema.editable())
        throw refusal(QStringLiteral("This object is read-only."));
    const std::shared_ptr<SQLiteConnection> connection = db();
    connection->transaction([&] {
        for (const DatabaseRow& row : rows) {
            token.throwIfCancelled();
            if (row.identity.size() != schema.identity.size() || anyDeferred(row.identity))
                throw refusal(QStringLiteral("This row has no usable identity."));
            QStringList terms;
            QList<SQLiteValue> parameters = row.identity;
            for (const QString& name : schema.identity)
                terms.append(quoteIdentifier(name) + QStringLiteral(" IS ?"));
            // Every loaded value guards the row; values never loaded (deferred) cannot.
            for (qsizetype i = 0; i < schema.columns.size() && i < row.values.size(); ++i) {
                if (row.values.at(i).isDeferred())
                    continue;
                appendGuard(schema.columns.at(i).name, row.values.at(i), terms, parameters);
            }
            connection->execute(QStringLiteral("DELETE FROM ") + quoteIdentifier(schema.object.name) +
                                    QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND ")),
                                parameters);
            if (sqlite3_changes64(connection->db()) != 1)
                throw refusal(QStringLiteral("This row changed externally. Refresh before deleting."));
        }
    });
}

QFuture<QString> DatabaseWriter::modifySchema(const SchemaChange& change, const QString& backupDirectory,
                                              CancellationToken token) {
    return executor_.run([this, change, backupDirectory](const CancellationToken& cancel) {
        return changeSchema(change, backupDirectory, cancel);
    }, std::move(token));
}

QString DatabaseWriter::changeSchema(const SchemaChange& change, const QString& backupDirectory,
                                     const CancellationToken& token) {
    const std::shared_ptr<SQLiteConnection> connection = db();
    // The write lock is taken before the backup, so no other program can commit between the
    // copy and the change: the backup is exactly the state the change starts from. The copy is
    // read through a second, read-only connection, which may read while the lock is held; a
    // file renamed over the database since the writer opened it is refused, never backed up.
    return connection->transaction([&] {
        const QString backup = makeBackupOfWriterFile(connection, backupDirectory, token);
        token.throwIfCancelled();
        connection->execute(change.sql());
        return backup;
    });
}

} // namespace orvik
