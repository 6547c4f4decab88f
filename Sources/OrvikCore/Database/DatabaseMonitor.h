#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QDateTime>
#include <QFuture>
#include <QMetaType>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace orvik {

// What one look at a database file and its "-wal" and "-shm" companions found.
struct DatabaseObservation {
    quint64 revision = 0;           // raised once per sample that saw the data change (see sameContents)
    std::optional<qint64> walBytes; // size of the "-wal" file; none when its metadata cannot be read
    bool shmPresent = false;        // the "-shm" file's metadata was read
    bool requiresReopen = false;    // the file was replaced, deleted or unreadable at some sample
    bool unavailable = false;       // some metadata failed for a reason other than ENOENT
    std::optional<QDateTime> lastChange; // wall-clock time of the last raise of `revision`
    // The last revision raised by a sample that the program's own write took (OwnWrite); equal
    // to `revision` when the latest change is the program's own.
    quint64 ownRevision = 0;

    friend bool operator==(const DatabaseObservation&, const DatabaseObservation&) = default;
};

// Watches an open database file from outside SQLite, by file-system metadata alone, so a window
// notices when another program writes to it or replaces it, and never takes its own reads for a
// change. It never opens a file and keeps no handles. An actor: samples run one at a time on its own executor.
class DatabaseMonitor {
    struct OwnWrites;

public:
    // A write of the program's own to the file, marked from before its first change until it has
    // ended (made on any thread, moved anywhere, ended by the last owner letting go). A sample
    // whose reading of the files overlaps a mark takes what it sees change for the program's own
    // (DatabaseObservation::ownRevision); so does the first sample that begins after a mark
    // ended, which reads what the write changed last, unless the mark ended with a sample of
    // its own (sample(token, last)).
    class OwnWrite {
    public:
        OwnWrite() = default;
        OwnWrite(OwnWrite&& other) noexcept = default;
        OwnWrite& operator=(OwnWrite&& other) noexcept;
        ~OwnWrite() { end(); }
        OwnWrite(const OwnWrite&) = delete;
        OwnWrite& operator=(const OwnWrite&) = delete;

        explicit operator bool() const noexcept { return writes_ != nullptr; }

    private:
        friend class DatabaseMonitor;
        explicit OwnWrite(std::shared_ptr<OwnWrites> writes);
        void end() noexcept;

        std::shared_ptr<OwnWrites> writes_;
    };

    // Touches no file and never fails.
    explicit DatabaseMonitor(QString databasePath);
    ~DatabaseMonitor();
    DatabaseMonitor(const DatabaseMonitor&) = delete;
    DatabaseMonitor& operator=(const DatabaseMonitor&) = delete;

    // Reads the metadata of the three files and compares it with the previous sample. Fails only
    // with Cancelled, which leaves the monitor as it was. `last`, a write that has ended, is
    // ended by this sample, which counts as its last: the sample after it reads the file afresh.
    // A cancelled sample ends `last` as a mark without a sample of its own.
    QFuture<DatabaseObservation> sample(CancellationToken token = {}, OwnWrite last = {});
    // Marks a write of the program's own from now on. Safe from any thread.
    OwnWrite markOwnWrite();

    // Tests: runs on the monitor's executor in each sample, once the files' metadata has been
    // read and before the marks of the program's own writes are looked at. Set while no sample runs.
    void setAfterReadingForTesting(std::function<void()> hook);

private:
    // Shared with the marks, which may outlive the monitor.
    struct OwnWrites {
        std::atomic<int> open{0};         // marks alive
        std::atomic<std::uint64_t> ended{0}; // marks ended without a sample of their own
    };

    // One file's metadata; all zero apart from `error` when it could not be read.
    struct Stamp {
        dev_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t bytes = 0;
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;
        int error = 0;

        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    using Stamps = std::array<Stamp, 3>;

    static Stamp readStamp(const QString& path);
    // Whether two samples show the same data. Reading never changes what is compared here, since
    // a window's own reads must not look like another program's write: every write changes the
    // database file, or the size or modification time of a "-wal" that holds frames. Left out
    // are the "-shm" file (readers write their marks into it, and connections make and remove
    // it), the status-change times of the companions (SQLite, run as root, gives them the
    // database's owner each time it opens them) and whether an empty "-wal" exists at all.
    static bool sameContents(const Stamps& a, const Stamps& b);
    DatabaseObservation takeSample();

    const std::array<QString, 3> paths_; // the database, its "-wal" and its "-shm" file
    std::optional<Stamp> original_;      // the database's stamp at the first sample
    std::optional<Stamps> previous_;
    quint64 revision_ = 0;
    std::optional<QDateTime> lastChange_;
    bool replaced_ = false;
    const std::shared_ptr<OwnWrites> ownWrites_ = std::make_shared<OwnWrites>();
    std::uint64_t endedBeforeLastSample_ = 0; // OwnWrites::ended as the previous sample began
    quint64 ownRevision_ = 0;
    std::function<void()> afterReadingForTesting_;
    SerialExecutor executor_{QStringLiteral("orvik-monitor")}; // last: stops first
};

} // namespace orvik

Q_DECLARE_METATYPE(orvik::DatabaseObservation)
