#pragma once

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class PluginReadLifetime;

// Whole-file imports and materialization results are staged outside the database before a
// review: the input is copied, checked row by row and written to a spool, a private SQLite file
// ("rows.sqlite", one table `rows(id INTEGER PRIMARY KEY, payload TEXT NOT NULL)`, each payload
// the compact JSON array of one row's typed values) that the commit reads back inside its write
// transaction.
//
// Every staging is a folder below the staging root named by an uppercase UUID, holding a ".lease"
// file whose exclusive flock marks it as in use for as long as a spool or builder holds it. A
// staging is built under a hidden name (".new-<UUID>"), its lease locked, and only then renamed
// to its UUID, so the clean-up of another process never meets a fresh unlocked lease.

namespace pluginStreamingLimits {
// The largest input file and the most bytes read from one.
inline constexpr std::int64_t inputBytes = 1073741824;
// One spool payload and the rows of one spool.
inline constexpr qsizetype payloadBytes = 1048576;
inline constexpr std::int64_t rows = 10000000;
// The preview of a prepared import.
inline constexpr qsizetype previewRows = 20;
inline constexpr qsizetype previewBytes = 65536;
// Entries the root may hold, and stagings that may be active at once.
inline constexpr int rootEntries = 128;
inline constexpr int activeStagings = 16;
// A preparation's time budget from the start of its copy, and the age after which a staging
// folder without a lease is taken for abandoned.
inline constexpr double preparationSeconds = 300;
inline constexpr double abandonedSeconds = 3600;
} // namespace pluginStreamingLimits

// One finished staging: its folder, the locked lease that keeps it alive, the row count and a
// bounded preview. Releasing the last reference removes the folder with everything in it (a
// failure is ignored) and then closes the lease, which releases its lock.
class PluginStreamSpool {
public:
    // Takes ownership of `leaseDescriptor`.
    PluginStreamSpool(QString directory, std::int64_t count, PluginQueryResult preview, int leaseDescriptor);
    ~PluginStreamSpool();
    PluginStreamSpool(const PluginStreamSpool&) = delete;
    PluginStreamSpool& operator=(const PluginStreamSpool&) = delete;

    const QString& directory() const noexcept { return directory_; }
    // "rows.sqlite" in the folder.
    QString url() const;
    int leaseDescriptor() const noexcept { return leaseDescriptor_; }
    std::int64_t count() const noexcept { return count_; }
    // The transfer's columns, at most 20 rows within 65,536 payload bytes, truncated when it holds
    // fewer rows than the spool.
    const PluginQueryResult& preview() const noexcept { return preview_; }

    // "SELECT payload FROM rows ORDER BY id" on a new read-only connection to the spool, before
    // its first row; the statement keeps its connection open. Open failures pass through.
    SQLiteStatement reader() const;
    // Steps `statement` (from reader()) once: the next row's typed values, or none after the last
    // row. A payload that is not text or longer than 1 MiB throws "Invalid staged transfer row.";
    // JSON errors of the payload and failing steps pass through. A failure leaves the spool intact.
    static std::optional<QList<PluginSQLValue>> values(SQLiteStatement& statement);
    // The step of values() without the decoding: the next row's payload under the same checks,
    // viewing the statement's row (valid until its next step) or `repaired`, which receives the
    // payload when its bytes had to be made UTF-8; none after the last row.
    static std::optional<QByteArrayView> payload(SQLiteStatement& statement, QByteArray& repaired);

private:
    QString directory_;
    std::int64_t count_;
    PluginQueryResult preview_;
    int leaseDescriptor_;
};

// A reserved, empty and locked staging folder, filled by whoever reserved it. Until `finish` hands
// folder and lease to a spool, releasing the builder removes the folder and closes the lease.
class PluginStreamBuilder {
public:
    // Takes ownership of the folder and of `descriptor`, the lease holding its lock.
    PluginStreamBuilder(QString directory, int descriptor);
    ~PluginStreamBuilder();
    PluginStreamBuilder(const PluginStreamBuilder&) = delete;
    PluginStreamBuilder& operator=(const PluginStreamBuilder&) = delete;

    const QString& directory() const noexcept { return directory_; }
    // The lease descriptor, or -1 once handed over.
    int descriptor() const noexcept { return descriptor_; }
    // "rows.sqlite" in the folder.
    QString url() const;

    // Creates "rows.sqlite" (0600, before SQLite opens it) and returns a writable connection to it
    // with the spool's page cache (2,048 KiB, spilling to the file), its page limit (262,144) and
    // its table. The caller inserts rows with "INSERT INTO rows(payload) VALUES(?)".
    std::shared_ptr<SQLiteConnection> createSpool() const;

    // A spool over this folder with the given count and preview; the builder then owns nothing.
    std::shared_ptr<PluginStreamSpool> finish(std::int64_t count, PluginQueryResult preview);

private:
    QString directory_;
    int descriptor_;
};

// The actor that manages the staging root and prepares imports. The program makes one over
// defaultRoot() in its shell and hands it to its plugin manager; tests make their own over a root
// and clocks of their choice.
class PluginStreaming {
public:
    // Called with the number of rows staged so far, on the actor's thread.
    using Progress = std::function<void(std::int64_t)>;
    // Seconds since the Unix epoch; compared with the creation times of staging folders.
    using WallClock = std::function<double()>;

    explicit PluginStreaming(QString root, MonotonicClock clock = monotonicSeconds, WallClock now = {});
    PluginStreaming(const PluginStreaming&) = delete;
    PluginStreaming& operator=(const PluginStreaming&) = delete;

    // "Orvik/OrvikPluginTransfers" in the user's cache folder (its links resolved): on disk, since
    // one import holds its input and its spool at once.
    static QString defaultRoot();

    const QString& root() const noexcept { return root_; }

    // Both operations hand over an owner whose release removes its staging: take it with
    // QFuture::takeResult(), so that no copy stays behind in the future's result store.

    // A builder over a fresh, locked, empty staging folder, for a materialization result.
    QFuture<std::shared_ptr<PluginStreamBuilder>> reserve(CancellationToken token = {});

    // Copies `source` (format "csv" or "typed-jsonl") into a new staging, checks every row and
    // spools it; `lease` is the pending review's lifetime, checked at every chunk and row. Every
    // failure removes the staging. The copy, the rows and the end are bounded by a deadline 300
    // seconds after the copy starts.
    QFuture<std::shared_ptr<PluginStreamSpool>> prepare(const QString& source, const QString& format,
                                                        std::shared_ptr<PluginReadLifetime> lease,
                                                        Progress progress = {}, CancellationToken token = {});

private:
    class Root;
    Root stagingRoot() const;
    std::shared_ptr<PluginStreamBuilder> createStaging(const Root& root, const QString& leaseFailure,
                                                       const QString& lockFailure) const;
    std::shared_ptr<PluginStreamSpool> prepareNow(const QString& source, const QString& format,
                                                  const PluginReadLifetime& lease, const Progress& progress) const;

    const QString root_;
    const MonotonicClock clock_;
    const WallClock now_;
    SerialExecutor executor_;
};

} // namespace orvik
