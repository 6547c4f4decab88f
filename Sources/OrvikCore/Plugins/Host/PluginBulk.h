#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Package/PluginHistoryContext.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Snapshots/Snapshot.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QByteArrayList>
#include <QFuture>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class SQLiteConnection;
class SnapshotLease;

// The pieces one bulk writer of the plugin database host puts into the reserved bulk write: the
// database reserved on a connection of its own, a recovery snapshot taken while the reservation
// holds, the write recorded in the edit history around a write step on the reserved connection.
struct ReservedBulkWrite {
    // Runs `job` later on the database host's actor; false when the host is gone (the job then
    // never runs).
    std::function<bool(std::function<void()>)> post;
    // Queues the first step, the reservation, on the actor, later if it must (the owner of the
    // session lets go of the file first); a step dropped unrun fails the write with the closed
    // session's error.
    std::function<void(std::function<void()>)> begin;

    QString database; // the session's database file
    std::shared_ptr<SnapshotService> snapshots;
    QString label; // the recovery snapshot's label
    SnapshotService::Progress copyProgress;
    std::optional<PluginHistoryContext> history;
    CancellationToken token;

    // On the actor, before anything is opened.
    std::function<void()> admit;
    // Executed after the standard writable open and the schema's load without trust
    // (distrustSchema), before the reservation.
    QByteArrayList settings;
    // Run before "BEGIN IMMEDIATE" and again once back from the snapshot store, when given.
    std::function<void(SQLiteConnection&)> checkFile;
    // Inside the reservation, before the snapshot, when given. Returning false ends the write
    // there: the reservation is rolled back and the result is no lease, with nothing written.
    std::function<bool(SQLiteConnection&)> verify;
    // Whether the write step's receipt carries `history` (the history steps run either way).
    bool receiptCarriesHistory = true;
    // The source check of the capture; runs on the snapshot store's executor while it copies.
    SnapshotService::Validate validateSource;
    // On the actor, back from the snapshot store, right before the edit history is begun.
    std::function<void()> beforeHistory;
    // On the actor: the write itself on the reserved connection, which it commits or rolls back.
    std::function<void(const std::shared_ptr<SQLiteConnection>&, const std::shared_ptr<PluginWriteReceipt>&,
                       const Snapshot&)>
        write;
};

// Turns off SQLite's trust in the file's schema on a connection of the plugin database host (so
// that no SQL of the file's own runs functions SQLite does not count as harmless) and loads the
// schema under it. A schema that calls such a function where every write evaluates it (a CHECK, a
// generated column, an index) fails with code 1 "This database's schema uses f() in a constraint,
// generated column or index, which plugin writes cannot run safely. No changes were made.";
// other failures are SQLite's. Call it right after the open: a connection that has read the schema
// already (some settings do) keeps it as it was loaded, with trust.
void distrustSchema(SQLiteConnection& connection);

// Bounds what the statements of a connection of the plugin database host make and read: every
// string and blob to 1 MiB and, with `boundPrograms`, every prepared statement to 100,000
// virtual-machine operations. SQLite holds the schema texts it reads to the same length, so the
// file's schema is loaded first: the file's own CREATE texts are never bound, its cells and the
// plugin's statements always. Returns SQLite's result code of that load (a connection that has
// the schema already loads nothing); the bounds are set either way.
[[nodiscard]] int limitPluginStatements(SQLiteConnection& connection, bool boundPrograms = true);

// Runs the reserved bulk write. The actor is free while the snapshot store copies; the reserved
// transaction keeps every other writer of the file out meanwhile. Completes with the lease on the
// recovery snapshot once the write step has succeeded (no lease when `verify` ended it early); on
// failure nothing is written unless the
// write step committed, and the recovery snapshot, once taken, stays in the store.
QFuture<std::shared_ptr<SnapshotLease>> reservedBulkWrite(ReservedBulkWrite steps);

} // namespace orvik
