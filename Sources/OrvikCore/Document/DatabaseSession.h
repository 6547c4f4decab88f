#pragma once

#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QFuture>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;

// What is known of one file's size.
struct FileObservation {
    enum class Kind : std::uint8_t { present, missing, unavailable };

    Kind kind = Kind::missing;
    std::int64_t bytes = 0; // meaningful for `present` only

    static FileObservation present(std::int64_t byteCount) { return {Kind::present, byteCount}; }
    static FileObservation missing() { return {Kind::missing, 0}; }
    static FileObservation unavailable() { return {Kind::unavailable, 0}; }

    // The size of the file at `path`, following symbolic links: `missing` when nothing is there,
    // `unavailable` when its attributes cannot be read for another reason. Never fails.
    static FileObservation read(const QString& path);

    friend bool operator==(const FileObservation& a, const FileObservation& b) noexcept {
        return a.kind == b.kind && (a.kind != Kind::present || a.bytes == b.bytes);
    }
};

// Facts about a schema that the database information sheet shows.
struct DatabaseCapabilities {
    // True when some table declares a foreign key; false when every table was seen and none
    // does; absent when the inspection stopped early without finding one.
    std::optional<bool> hasForeignKeys;
    QStringList ftsModules; // "FTS3", "FTS4", "FTS5" as used by virtual tables; sorted, unique
    bool inspectionComplete = false;
    bool hasViews = false;
    bool hasTriggers = false;

    friend bool operator==(const DatabaseCapabilities&, const DatabaseCapabilities&) = default;
};

// The result of one inspection.
struct DatabaseInfo {
    QString databasePath;
    QString sqliteVersion;
    QString journalMode; // upper-cased, e.g. "WAL" or "DELETE"
    std::int64_t pageSize = 0;
    std::int64_t tables = 0;
    std::int64_t views = 0;
    std::int64_t indexes = 0; // automatic indexes of UNIQUE and PRIMARY KEY constraints included
    std::int64_t triggers = 0;
    FileObservation databaseSize;
    FileObservation walSize;
    FileObservation shmSize;
    bool inspectionReadOnly = false;
    DatabaseCapabilities capabilities;

    friend bool operator==(const DatabaseInfo&, const DatabaseInfo&) = default;
};

// One database file that a window has open. Owns the file's plugin host and revokes it on close,
// and gathers the facts of the database information sheet over a private read-only connection
// within a fixed time budget.
//
// An actor: its operations run one at a time on its own executor. `cancellation` is the way in
// from outside while an inspection runs: cancelling it interrupts the running statement.
class DatabaseSession {
public:
    // A bounded inspection stops after this many seconds of uptime.
    static constexpr double inspectionSeconds = 3.0;
    // At most this many tables and bytes of names and CREATE statements are examined.
    static constexpr int inspectedTableLimit = 4096;
    static constexpr std::int64_t inspectedSchemaBytes = 4 * 1024 * 1024;

    explicit DatabaseSession(QString databasePath);
    ~DatabaseSession();
    DatabaseSession(const DatabaseSession&) = delete;
    DatabaseSession& operator=(const DatabaseSession&) = delete;

    const QString& databasePath() const noexcept { return databasePath_; }
    QString walPath() const { return databasePath_ + QStringLiteral("-wal"); }
    QString shmPath() const { return databasePath_ + QStringLiteral("-shm"); }
    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }
    const std::shared_ptr<PluginDatabase>& pluginDatabase() const noexcept { return pluginDatabase_; }

    // Marks the session closed and revokes the plugin database at once. Waits its turn behind a
    // running inspection (it does not cancel it). Never fails; later calls change nothing.
    QFuture<void> close();

    // Reads the database information in one read transaction. Throws DatabaseError (code 1 for a
    // closed session, a missing page size and the time limit; code 9 when interrupted through
    // `cancellation`; SQLite's code otherwise) or Cancelled.
    QFuture<DatabaseInfo> inspect(CancellationToken token = {});

    // The lower-cased module of a CREATE VIRTUAL TABLE statement, or nothing for any other text.
    static std::optional<QString> virtualModule(QStringView createSql);

private:
    DatabaseInfo runInspection(const CancellationToken& token);

    const QString databasePath_;
    const std::shared_ptr<CancellationHandle> cancellation_;
    const std::shared_ptr<PluginDatabase> pluginDatabase_;
    bool closed_ = false;
    SerialExecutor executor_;
};

} // namespace orvik
