#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace orvik {

// One cell edit. `row` is the row as it was read: its identity addresses the row and its values
// are the contents the edit expects to find. In a change returned by `apply`, `previousIdentity`
// is the identity the row had before that edit (it differs from `row.identity` when the edit
// changed an identity column); `apply` ignores it on input.
struct CellChange {
    DatabaseRow row;
    QString column;
    SQLiteValue value;
    std::optional<QList<SQLiteValue>> previousIdentity;

    friend bool operator==(const CellChange&, const CellChange&) = default;
};

// The only place where the table browser changes data: an actor holding a writable connection to
// the open file while the window is unlocked. Every edit and deletion addresses its row by
// identity and is guarded by the values the user saw, so a row another program changed meanwhile
// is never overwritten or deleted. Each call runs in its own immediate transaction (insert is one
// autocommitted statement); no transaction is held between calls.
class DatabaseWriter {
public:
    DatabaseWriter();
    ~DatabaseWriter();
    DatabaseWriter(const DatabaseWriter&) = delete;
    DatabaseWriter& operator=(const DatabaseWriter&) = delete;

    // Interrupts the writer's running statement, from any thread.
    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

    // Opens `path` for writing (replacing any connection). A file the user cannot write fails
    // first and keeps the writer as it was; any later failure leaves it locked.
    QFuture<void> unlock(const QString& path);
    // Drops the connection; never fails.
    QFuture<void> lock();
    QFuture<bool> isUnlocked();

    // Writes the edits in one transaction and returns their opposite changes, grouped by row in
    // order of first appearance: applied as a new call they undo the edits.
    QFuture<QList<CellChange>> apply(const TableSchema& schema, const QList<CellChange>& changes,
                                     CancellationToken token = {});
    // Inserts one row from the values of the schema's non-generated columns named in `values`.
    QFuture<void> insert(const TableSchema& schema, const QHash<QString, SQLiteValue>& values);
    // Deletes exactly these rows in one transaction, each guarded by its loaded values. (Named
    // `remove` because `delete` is a C++ keyword.)
    QFuture<void> remove(const TableSchema& schema, const QList<DatabaseRow>& rows, CancellationToken token = {});
    // Makes a recovery backup in `backupDirectory`, then carries out the change; returns the
    // backup's path. The backup stays even when the change fails.
    QFuture<QString> modifySchema(const SchemaChange& change, const QString& backupDirectory,
                                  CancellationToken token = {});

    // Whether a read failed on a change that another program stopped in the middle of, which only a
    // writable connection can finish: a hot journal to roll back (SQLITE_READONLY_ROLLBACK) or a
    // log whose index must be rebuilt (SQLITE_READONLY_RECOVERY, SQLITE_READONLY_CANTINIT).
    static bool isUnfinishedChange(const DatabaseError& error);
    // Copies the file at `path` with its journal or log, as they are, into a new recovery backup in
    // `backupDirectory` (makeFileCopyBackup), then opens one writable connection of its own, reads
    // the schema (SQLite rolls the unfinished change back before that first read) and closes it.
    // Returns the backup's path; the writer's own connection is not touched. Nothing is rolled back
    // when the copy fails, nor where the file's folder, the file or its journal cannot be
    // written, which is refused after the copy (the copies stay).
    QFuture<QString> rollBackUnfinishedChange(const QString& path, const QString& backupDirectory,
                                              CancellationToken token = {});

private:
    std::shared_ptr<SQLiteConnection> db() const;
    QList<CellChange> applyChanges(const TableSchema& schema, const QList<CellChange>& changes,
                                   const CancellationToken& token);
    void deleteRows(const TableSchema& schema, const QList<DatabaseRow>& rows, const CancellationToken& token);
    QString changeSchema(const SchemaChange& change, const QString& backupDirectory, const CancellationToken& token);

    std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
    std::shared_ptr<SQLiteConnection> connection_; // present exactly while unlocked
    SerialExecutor executor_{QStringLiteral("orvik-writer")}; // last: stops first
};

} // namespace orvik

Q_DECLARE_METATYPE(orvik::CellChange)
