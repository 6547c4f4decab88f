#pragma once

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"

#include <QString>

#include <memory>

namespace orvik {

// Recovery backups kept in one folder: the newest backup and up to this many minus one older.
inline constexpr int recoveryBackupsKept = 5;

// Copies the whole "main" database of `source` into a new file
// "backup-<seconds>-<UUID>.sqlite" in `directory` (created 0700 when missing), in DELETE journal
// mode, then prunes the folder's older backups so that at most `recoveryBackupsKept` remain.
// Returns the new backup's path. A cancelled token stops the copy with code 9; a failed copy
// leaves no file behind. Throws DatabaseError or FileError.
QString makeBackup(const std::shared_ptr<SQLiteConnection>& source, const QString& directory,
                   const CancellationToken& token = CancellationToken::current());

} // namespace orvik
