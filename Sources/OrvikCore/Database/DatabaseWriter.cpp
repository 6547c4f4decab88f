#include "OrvikCore/Database/DatabaseWriter.h"

#include "OrvikCore/Database/RecoveryBackup.h"
#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Database/ValueGuard.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>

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

// One "Q IS ?" term per identity column, joined by AND: the row a write addresses.
QString identityCondition(const TableSchema& schema) {
    return quotedList(schema.identity, QStringLiteral(" IS ?"), QStringLiteral(" AND "));
}

// Fails with `changed` unless the row `row.identity` addresses still holds exactly the values read
// in the given columns (ValueGuard::holds: storage class and bytes, reals bit for bit, deferred
// values by their digests). IS alone would compare under the column's collation (NOCASE, RTRIM)
// and SQLite's numeric rules (1 IS 1.0, -0.0 IS 0.0), and cannot see into a value never loaded,
// so another program's change could pass for the value seen. The row is read inside the caller's
// immediate transaction: no other connection can change it before the write that follows.
void requireUnchanged(SQLiteConnection& connection, const TableSchema& schema, const DatabaseRow& row,
                      const QList<qsizetype>& columns, const DatabaseError& changed) {
    QStringList selected;
    for (qsizetype index : columns)
        selected.append(quoteIdentifier(schema.columns.at(index).name));
    if (selected.isEmpty())
        selected.append(QStringLiteral("1"));
    SQLiteStatement stored =
        connection.prepare(QStringLiteral("SELECT ") + selected.join(u',') + QStringLiteral(" FROM ") +
                               quoteIdentifier(schema.object.name) + QStringLiteral(" WHERE ") +
                               identityCondition(schema) + QStringLiteral(" LIMIT 1"),
                           row.identity);
    if (!stored.step())
        throw changed;
    for (qsizetype k = 0; k < columns.size(); ++k) {
        const qsizetype index = columns.at(k);
        if (!ValueGuard::holds(stored, static_cast<int>(k), row.values.at(index), row.digests.value(index)))
            throw changed;
    }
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
    QList<qsizetype> edited;
    QList<SQLiteValue> parameters;
    QList<SQLiteValue> oldValues;
    for (qsizetype member : members) {
        const CellChange& change = changes.at(member);
        const qsizetype index = columnIndex(schema, change.column);
        if (index < 0 || schema.columns.at(index).generated || index >= row.values.size() ||
            row.values.at(index).isDeferred())
            throw refusal(QStringLiteral("Generated or deferred values cannot be edited inline."));
        assignments.append(quoteIdentifier(change.column) + QStringLiteral(" = ?"));
        parameters.append(change.value);
        // Only the edited cells are guarded: a change elsewhere in the row does not stop the edit.
        edited.append(index);
        oldValues.append(row.values.at(index));
        working[index] = change.value;
    }
    const QString changedSentence = QStringLiteral("This row changed in another application. Refresh before editing.");
    requireUnchanged(connection, schema, row, edited, refusal(changedSentence));

    const QString sql = QStringLiteral("UPDATE ") + quoteIdentifier(schema.object.name) + QStringLiteral(" SET ") +
                        assignments.join(u',') + QStringLiteral(" WHERE ") + identityCondition(schema) +
                        QStringLiteral(" RETURNING ") + quotedList(schema.identity, QString(), QStringLiteral(","));
    parameters.append(row.identity);

    QList<SQLiteValue> newIdentity;
    {
        SQLiteStatement statement = connection.prepare(sql, parameters);
        if (!statement.step())
            throw refusal(changedSentence);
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
        connection_->followTextEncoding();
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
        connection->followTextEncoding(); // a file empty at the unlock may have taken one since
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
    const DatabaseError changed = refusal(QStringLiteral("This row changed externally. Refresh before deleting."));
    QList<qsizetype> every(schema.columns.size());
    std::iota(every.begin(), every.end(), qsizetype(0));
    connection->transaction([&] {
        connection->followTextEncoding(); // a file empty at the unlock may have taken one since
        for (const DatabaseRow& row : rows) {
            token.throwIfCancelled();
            if (row.identity.size() != schema.identity.size() || anyDeferred(row.identity))
                throw refusal(QStringLiteral("This row has no usable identity."));
            // Every value read guards the row, the deferred ones by their digests.
            if (row.values.size() != schema.columns.size())
                throw changed;
            requireUnchanged(*connection, schema, row, every, changed);
            connection->execute(QStringLiteral("DELETE FROM ") + quoteIdentifier(schema.object.name) +
                                    QStringLiteral(" WHERE ") + identityCondition(schema),
                                row.identity);
            if (sqlite3_changes64(connection->db()) != 1)
                throw changed;
        }
    });
}

namespace {

DatabaseError unwritable(const QString& what) {
    return refusal(QStringLiteral("The unfinished change cannot be rolled back because ") + what +
                   QStringLiteral(" cannot be written. Copy the file and its journal to a folder you can write and "
                                  "open the copy."));
}

bool writable(const QString& path, int mode = W_OK) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), mode, AT_EACCESS) == 0;
}

// Refuses, before anything is written, a change that SQLite could not finish on the file at
// `real` (a path with every link resolved: the journal lies beside it). Rolling a journal back
// writes its pages into the file and ends by deleting the journal. A file that cannot be written
// would be opened read-only and refused with SQLite's own words, a journal that cannot be written
// not opened at all, and in a folder that cannot be written SQLite would fail part-way, after
// writing the journal's pages back into the file.
void refuseUnwritableChange(const QString& real) {
    if (!writable(QFileInfo(real).absolutePath(), W_OK | X_OK))
        throw unwritable(QStringLiteral("the file's folder"));
    if (!writable(real))
        throw unwritable(QStringLiteral("the file"));
    const QString journal = real + QStringLiteral("-journal");
    if (QFileInfo::exists(journal) && !writable(journal))
        throw unwritable(QStringLiteral("the file's journal"));
}

} // namespace

bool DatabaseWriter::isUnfinishedChange(const DatabaseError& error) {
    const int code = error.code();
    return code == SQLITE_READONLY_ROLLBACK || code == SQLITE_READONLY_RECOVERY || code == SQLITE_READONLY_CANTINIT;
}

QFuture<QString> DatabaseWriter::rollBackUnfinishedChange(const QString& path, const QString& backupDirectory,
                                                          CancellationToken token) {
    return executor_.run([path, backupDirectory](const CancellationToken& cancel) {
        const QString backup = makeFileCopyBackup(path, backupDirectory, cancel);
        cancel.throwIfCancelled();
        refuseUnwritableChange(resolvedPath(path));
        SQLiteConnection::Options options;
        options.readOnly = false;
        const std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(path, options);
        connection->execute(QByteArrayLiteral("SELECT count(*) FROM sqlite_schema"));
        return backup;
    }, std::move(token));
}

QFuture<QString> DatabaseWriter::modifySchema(const SchemaChange& change, const QString& backupDirectory,
                                              CancellationToken token) {
    return executor_.run([this, change, backupDirectory](const CancellationToken& cancel) {
        return changeSchema(change, backupDirectory, cancel);
    }, std::move(token));
}

QString DatabaseWriter::changeSchema(const SchemaChange& change, const QString& backupDirectory,
                                     const CancellationToken& token) {
    // The names, types and defaults the user typed are spliced into the statement: one cut short
    // by a NUL is refused before the backup.
    const QString sql = change.sql();
    refuseNulCharacter(sql);
    const std::shared_ptr<SQLiteConnection> connection = db();
    // The write lock is taken before the backup, so no other program can commit between the
    // copy and the change: the backup is exactly the state the change starts from. The copy is
    // read through a second, read-only connection, which may read while the lock is held; a
    // file renamed over the database since the writer opened it is refused, never backed up.
    return connection->transaction([&] {
        const QString backup = makeBackupOfWriterFile(connection, backupDirectory, token);
        token.throwIfCancelled();
        connection->execute(sql);
        return backup;
    });
}

} // namespace orvik
