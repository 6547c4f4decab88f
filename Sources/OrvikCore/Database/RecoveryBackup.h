#pragma once

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace orvik {

// Recovery backups kept in one folder: the newest backup and up to this many minus one older.
inline constexpr int recoveryBackupsKept = 5;

// Copies the whole "main" database of `source` into a new file
// "backup-<seconds>-<UUID>.sqlite" in `directory` (created 0700 when missing), in DELETE journal
// mode, then prunes the folder's older backups so that at most `recoveryBackupsKept` remain.
// Returns the new backup's path. A cancelled token stops the copy with code 9; a failed copy
// leaves no file behind. Throws DatabaseError or FileError.
//
// The copy is written under a temporary name beside its final one and published by a
// no-replace rename only once it is whole, converted and on disk, so an interrupted backup
// (even a killed process) never shows up under a backup's name and is never counted when
// pruning. Each backup first removes what interrupted ones left in the folder (their files and
// SQLite's "-journal", "-wal" and "-shm" companions); pruning removes a backup together with its
// companions. Backups into one folder take turns (an exclusive lock on the folder).
QString makeBackup(const std::shared_ptr<SQLiteConnection>& source, const QString& directory,
                   const CancellationToken& token = CancellationToken::current());

// The backup a schema change makes while `writer` holds its write transaction: the copy is read
// through a second, read-only connection to the writer's file. When that connection did not
// open the very file the writer has open (the file at the path was replaced since the writer
// opened it), nothing is created and the call fails with DatabaseError::fileMoved().
QString makeBackupOfWriterFile(const std::shared_ptr<SQLiteConnection>& writer, const QString& directory,
                               const CancellationToken& token = CancellationToken::current());

// The backup taken before another program's unfinished change is rolled back: the file at `path`
// (a link to it is followed) and the rollback journal and write-ahead log beside its real path,
// copied byte for byte as they are, since no connection can read the file without rolling the
// change back. The copies form one backup "backup-<seconds>-<UUID>.sqlite" with its "-journal"
// and "-wal" beside it, written, published and pruned like every backup (the companions are
// published first, so a backup never shows without them). A file that changes while it is copied
// fails the backup with nothing left behind. Returns the backup's path; throws DatabaseError or
// FileError.
QString makeFileCopyBackup(const QString& path, const QString& directory,
                           const CancellationToken& token = CancellationToken::current());

// The published backups in `directory`, newest first (the order pruning keeps them in): regular
// files named "backup-*.sqlite". Empty when the folder does not exist. Throws FileError.
QStringList recoveryBackups(const QString& directory);

// Points of the backup routine at which a test can make it fail (by throwing) or hold it.
enum class BackupStage {
    FolderBusy, // another backup holds the folder: before each pause of the wait for its turn
    CopyStep, // after each copy step that left pages to copy
    Copied,   // the copy is whole and converted; the destination is still open
    Synced,   // the destination is closed and on disk, not yet published
};
// Installs the hook called at each stage on the thread making the backup; an empty function
// removes it. For tests only: install it while no backup runs.
void setBackupTestHook(std::function<void(BackupStage)> hook);

} // namespace orvik
