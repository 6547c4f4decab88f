#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Snapshots/PreparedSnapshotComparison.h"
#include "OrvikCore/Snapshots/Snapshot.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class SQLiteConnection;

// How the store identifies a source database: by its file, not its path alone.
struct SnapshotIdentity {
    QString path;       // standardized, symbolic links resolved
    QString identity;   // "<file-system number>:<inode>:<birth time>"
    QString databaseID; // SHA-256 of path + "\n" + identity, 64 lowercase hex digits
};

// The snapshot store: complete read-only copies of databases, kept below one root folder.
// The program makes one over defaultRoot(), in its shell, and hands it to every part that uses
// the store; tests make their own over a scratch folder. Its operations run one at a time on its
// own executor and answer through QFuture. The catalog lock (an exclusive flock on
// "<root>/.catalog-lock", taken without waiting) serialises every store operation against the
// other writers of the store, in this and other processes.
//
// Other parts of the program that take a recovery snapshot themselves follow the capture
// contract on their own executor: `FileLock catalog = lockCatalog();` then
// `capture(source, label, progress, validate)`, then release the lock, then `open(snapshot)` to
// hold the new snapshot.
class SnapshotService {
public:
    using Progress = std::function<void(const SnapshotProgress&)>;
    using Validate = std::function<void()>; // throws to stop the capture

    // Creates nothing on disk. `root` is standardized and its symbolic links resolved. A
    // capture's deadline and the pace of its progress reports are measured on `clock`.
    explicit SnapshotService(const QString& root, MonotonicClock clock = monotonicSeconds);
    SnapshotService(const SnapshotService&) = delete;
    SnapshotService& operator=(const SnapshotService&) = delete;
    ~SnapshotService();

    // The store's default folder: "Snapshots" in the data folder, absolute and clean.
    static QString defaultRoot();
    // True when `path` names a file anywhere below defaultRoot() (not the folder itself), once
    // both are made absolute and their symbolic links resolved. Never fails; touches nothing.
    static bool isManagedSnapshot(const QString& path);

    const QString& root() const noexcept { return root_; }

    // Settings tests adjust; safe to read from any executor.
    double timeout() const noexcept { return timeout_.load(); }
    void setTimeout(double seconds) noexcept { timeout_.store(seconds); }
    std::optional<std::int64_t> availableBytesOverride() const noexcept;
    void setAvailableBytesOverride(std::optional<std::int64_t> bytes) noexcept;
    std::optional<std::int64_t> destinationPageLimit() const noexcept;
    void setDestinationPageLimit(std::optional<std::int64_t> pages) noexcept;

    // Store operations (each inside the store frame: cancellation check, root, catalog lock).
    QFuture<SnapshotEstimate> estimate(const QString& source, CancellationToken token = {});
    QFuture<Snapshot> create(const QString& source, const std::optional<QString>& label, Progress progress = {},
                             Validate validateSource = {}, CancellationToken token = {});
    QFuture<QList<Snapshot>> history(const QString& source, CancellationToken token = {});
    QFuture<Snapshot> rename(const Snapshot& snapshot, const QString& label, CancellationToken token = {});
    QFuture<void> deleteSnapshot(const Snapshot& snapshot, CancellationToken token = {});
    QFuture<std::shared_ptr<SnapshotLease>> open(const Snapshot& snapshot, CancellationToken token = {});
    // A file inside the store: only a completed snapshot's "database.sqlite".
    QFuture<std::shared_ptr<SnapshotLease>> open(const QString& file, CancellationToken token = {});
    QFuture<BaselineSelection> baseline(const QString& source, CancellationToken token = {});
    QFuture<Snapshot> captureBaseline(const QString& source, const std::optional<QUuid>& replacing,
                                      Progress progress = {}, CancellationToken token = {});
    QFuture<void> clearBaseline(const QString& source, const QUuid& expected, CancellationToken token = {});
    QFuture<PreparedSnapshotComparison> prepareChanges(const QString& source, const QUuid& expectedBaseline,
                                                       Progress progress = {}, CancellationToken token = {});

    // Building blocks, synchronous, callable on any executor (they read only immutable or atomic
    // state). Failures are DatabaseError (code 1) with the store's sentences, or FileError.
    SnapshotIdentity identity(const QString& file) const;
    // The path-safety rule: below the root, no symbolic link on the way. Returns `path`.
    QString checked(const QString& path) const;
    // Opens (creating, 0600, O_CLOEXEC, not following a last-component link) and flocks a lock
    // file without waiting.
    static FileLock lock(const QString& lockFile, bool shared);
    static std::optional<QString> validLabel(const std::optional<QString>& label);
    // The checked snapshot folder of a record.
    QString folder(const Snapshot& snapshot) const;
    // Reads and checks a snapshot folder's "metadata.json".
    Snapshot read(const QString& snapshotFolder) const;

    // Creates the root (0700, with parents), checks it is safe, and takes the catalog lock.
    FileLock lockCatalog() const;
    // The capture body: the caller holds the catalog lock (lockCatalog) for the whole call.
    // Stops with Cancelled when CancellationToken::current() is cancelled. `sourceReserved` tells
    // that the caller holds the source's write reservation for the whole call: a source in a
    // rollback journal mode is then copied as a file, in large steps, inside one read transaction
    // (nobody can write it meanwhile, so the read lock keeps no writer waiting).
    Snapshot capture(const QString& source, const std::optional<QString>& label, const Progress& progress = {},
                     const Validate& validateSource = {}, bool sourceReserved = false) const;
    // A lease on a completed snapshot; the caller holds the catalog lock.
    std::shared_ptr<SnapshotLease> acquireLease(const Snapshot& snapshot) const;
    // The id "baseline.json" of a database folder names, or nothing without a record.
    std::optional<QUuid> baselineID(const QString& databaseFolder) const;

    // Tests: runs after each backup step of a capture (on the capturing executor).
    void setAfterCopyStepForTesting(std::function<void()> hook);
    // Tests: runs on the service's executor between the lock sections of captureBaseline and
    // prepareChanges, while no lock is held; its argument is the number (2 or 3) of the section
    // that starts next.
    void setBetweenSectionsForTesting(std::function<void(int)> hook);

private:
    // The store frame, entered at the start of each store operation's job: a cancellation
    // check, then lockCatalog(). The operation holds the returned lock until it ends.
    FileLock enterFrame() const;

    SnapshotEstimate estimate(SQLiteConnection& source) const;
    void copy(SQLiteConnection& source, const QString& destination, const Progress& progress,
              const Validate& validateSource) const;
    // The copy of a rollback-journal source whose writers the caller keeps out: its file, read
    // through SQLite's own handle inside one read transaction.
    void copyFile(SQLiteConnection& source, const QString& destination, std::int64_t pageSize,
                  const Progress& progress, const Validate& validateSource) const;
    // Makes a finished copy stand alone in journal mode DELETE.
    void requireDeleteJournal(const QString& destination) const;
    // Removes what interrupted work left in a database folder under hidden names ending in a
    // UUID: staging folders of captures (".partial-"), snapshot folders taken out of the history
    // by a deletion (".deleting-"), and replacements of "baseline.json" or of a snapshot's
    // "metadata.json" that never took their name. Nothing when the folder does not exist. Every
    // operation that works on a database folder calls it first, holding the catalog lock.
    void sweep(const QString& databaseFolder) const;
    void requireBaseline(const std::optional<QUuid>& expected, const QString& databaseFolder) const;
    // A database identifier is 64 lowercase hexadecimal digits; otherwise "Invalid snapshot
    // database identifier.".
    static void requireDatabaseID(const QString& databaseID);
    QString databaseFolder(const QString& source) const;

    static constexpr QLatin1String stagingPrefix{".partial-"};
    static constexpr QLatin1String deletingPrefix{".deleting-"};

    const QString root_;
    const MonotonicClock clock_;
    std::atomic<double> timeout_{300.0};
    std::atomic<std::int64_t> availableBytesOverride_{-1}; // negative: none
    std::atomic<std::int64_t> destinationPageLimit_{-1};   // negative: none
    std::shared_ptr<std::function<void()>> afterCopyStep_;
    std::shared_ptr<std::function<void(int)>> betweenSections_;
    SerialExecutor executor_{QStringLiteral("orvik-snapshots")}; // last: stops first
};

} // namespace orvik
