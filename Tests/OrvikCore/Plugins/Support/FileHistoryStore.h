/*
 * Records each plugin write as a row that begin inserts with the outcome 'unknown' and finish
 * later updates, found by its id. Neither opens a transaction, so SQLite commits each statement by
 * itself. A row still 'unknown' when entries reads it therefore belongs to a write for which no
 * finish took effect. One mutex guards the single connection in all three.
 */
#pragma once

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"

#include <QDateTime>
#include <QFile>
#include <QList>

#include <mutex>

#include <sys/stat.h>

namespace orvik::test {

// An edit history kept in a SQLite file of its own, each begin and finish committed on its own,
// so that an entry outlives a process killed in the middle of the write it records.
//
//   entries(id TEXT PRIMARY KEY, plugin, operation, source, snapshot, outcome, changedRows)
class FileHistoryStore : public PluginHistoryStore {
public:
    struct Stored {
        QString id;
        QString operation;
        QString snapshot; // the recovery snapshot's id, empty when none
        QString outcome;
        std::optional<std::int64_t> changedRows;
    };

    explicit FileHistoryStore(const QString& path)
        : connection_(SQLiteConnection::open(path, {.readOnly = false, .create = true})) {
        // With FULL, SQLite syncs the file at each commit, so the row is handed to the disk before
        // begin returns and the write it announces can start.
        connection_->execute(QByteArrayLiteral("PRAGMA synchronous = FULL"));
        // IF NOT EXISTS lets a later store open the same file and read the rows an earlier process
        // left.
        connection_->execute(QByteArrayLiteral(
            "CREATE TABLE IF NOT EXISTS entries(id TEXT PRIMARY KEY, plugin TEXT, operation TEXT, source TEXT, "
            "snapshot TEXT, outcome TEXT NOT NULL, changedRows INTEGER)"));
    }

    PluginHistoryEntry begin(const QString& plugin, const QString& operation, const QString& source,
                             const std::optional<Snapshot>& snapshot) override {
        const std::lock_guard guard(lock_);
        PluginHistoryEntry entry;
        entry.id = QUuid::createUuid();
        entry.plugin = plugin;
        entry.operation = operation;
        entry.sourcePath = source;
        entry.started = QDateTime::currentDateTimeUtc();
        entry.snapshot = snapshot;
        // changedRows is left out and so stays NULL until finish. A missing snapshot is stored as
        // empty text, not NULL.
        connection_->execute(
            QByteArrayLiteral("INSERT INTO entries(id, plugin, operation, source, snapshot, outcome) "
                              "VALUES(?, ?, ?, ?, ?, 'unknown')"),
            {SQLiteValue::text(entry.id.toString(QUuid::WithoutBraces).toUtf8()), SQLiteValue::text(plugin.toUtf8()),
             SQLiteValue::text(operation.toUtf8()), SQLiteValue::text(source.toUtf8()),
             SQLiteValue::text(snapshot ? snapshot->id.toString(QUuid::WithoutBraces).toUtf8() : QByteArray(""))});
        return entry;
    }

    void finish(const PluginHistoryEntry& entry, bool committed, std::optional<std::int64_t> changedRows) override {
        const std::lock_guard guard(lock_);
        // The id must be spelled without braces, just as begin stored it, or the WHERE would match
        // no row and the UPDATE would still succeed.
        connection_->execute(
            QByteArrayLiteral("UPDATE entries SET outcome = ?, changedRows = ? WHERE id = ?"),
            {SQLiteValue::text(committed ? QByteArrayLiteral("committed") : QByteArrayLiteral("notCommitted")),
             changedRows ? SQLiteValue::integer(*changedRows) : SQLiteValue::null(),
             SQLiteValue::text(entry.id.toString(QUuid::WithoutBraces).toUtf8())});
    }

    // Device and inode name the file itself: device 16 and inode 42 give "16:42:0.0". A renamed
    // file keeps its identity within its file system, while another file put at the same path gets
    // its own.
    QString identity(const QString& path) override {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            throw DatabaseError(QStringLiteral("Cannot identify %1.").arg(path), 1);
        return QStringLiteral("%1:%2:0.0").arg(info.st_dev).arg(info.st_ino);
    }

    // Every stored entry, oldest first.
    QList<Stored> entries() {
        const std::lock_guard guard(lock_);
        QList<Stored> result;
        // No row is deleted here, so the rowid grows with each insert and gives the order of the
        // begin calls.
        SQLiteStatement statement = connection_->prepare(
            QByteArrayLiteral("SELECT id, operation, snapshot, outcome, changedRows FROM entries ORDER BY rowid"));
        while (statement.step()) {
            // NULL becomes an absent count, which keeps "no count given" apart from a count of 0
            // rows.
            const SQLiteValue changed = statement.value(4);
            result.append({statement.value(0).textValue(),
                           statement.value(1).textValue(),
                           statement.value(2).textValue(),
                           statement.value(3).textValue(),
                           changed.isNull() ? std::nullopt : std::optional<std::int64_t>(changed.integerValue())});
        }
        return result;
    }

private:
    std::mutex lock_;
    std::shared_ptr<SQLiteConnection> connection_;
};

} // namespace orvik::test
