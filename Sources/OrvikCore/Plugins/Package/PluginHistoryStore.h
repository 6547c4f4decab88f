#pragma once

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Package/PluginHistoryContext.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvik {

// One recorded plugin write of the edit history: which plugin wrote which file, when, with
// what outcome and behind which recovery snapshot. It carries none of the changed data.
struct PluginHistoryEntry {
    // The longest stored JSON text, in UTF-8 bytes.
    static constexpr qsizetype jsonLimit = 16384;

    QUuid id;
    QString plugin;            // at most 256 UTF-8 bytes
    QString operation;         // at most 640 UTF-8 bytes
    QString sourcePath;        // the written file, absolute, clean, its links resolved
    std::optional<QString> sourceIdentity; // absent when the file gave none
    QDateTime started;
    std::optional<QDateTime> finished;     // absent while the outcome is "unknown"
    QString outcome = QStringLiteral("unknown"); // "unknown", "committed" or "notCommitted"
    std::optional<std::int64_t> changedRows;    // only for a committed write that counted them
    std::optional<Snapshot> snapshot;
    std::int64_t sequence = 0; // the history row's number, filled by a page read; 0 when stored

    // Compact JSON with the field names as keys: dates as seconds since 2001-01-01 UTC, the id
    // as upper-case UUID text, absent optional fields left out, "sequence" always written.
    QByteArray toJson() const;
    // Requires "id", "plugin", "operation", "sourcePath", "started", "outcome" and "sequence";
    // the optional keys may be missing or null, other keys are ignored, and an outcome outside
    // the three known ones is kept as it is. Throws JsonError.
    static PluginHistoryEntry fromJson(QByteArrayView json);

    friend bool operator==(const PluginHistoryEntry&, const PluginHistoryEntry&) = default;
};

// The plugin edit history as the database host sees it: an entry is begun before a write and
// finished with the write's outcome afterwards.
class PluginHistoryStore {
public:
    virtual ~PluginHistoryStore() = default;

    // Records a new entry with outcome "unknown". Throws when it cannot be stored; the write
    // must not run then.
    virtual PluginHistoryEntry begin(const QString& plugin, const QString& operation, const QString& source,
                                     const std::optional<Snapshot>& snapshot) = 0;
    // Stores the outcome of `entry`. Throws when it cannot be stored.
    virtual void finish(const PluginHistoryEntry& entry, bool committed, std::optional<std::int64_t> changedRows) = 0;
    // The identity text of the file at `path` ("device:inode:creation"). Throws when the
    // attributes cannot be read.
    virtual QString identity(const QString& path) = 0;
};

namespace pluginHistoryLimits {
inline constexpr qsizetype pluginBytes = 256;
inline constexpr qsizetype operationBytes = 640;
inline constexpr qsizetype sourceBytes = 4096;
} // namespace pluginHistoryLimits

// Records one plugin write around `body`: checks the metadata sizes, begins an entry, runs the
// body and finishes the entry with the receipt's outcome whether the body failed or not. The
// body does not run when the entry cannot be begun. A body that succeeded while the finish
// failed reports that the changes were committed but their history could not be finalized.
template <class Body>
auto performWithPluginHistory(const PluginHistoryContext& context, const QString& source,
                              const std::optional<Snapshot>& snapshot, const PluginWriteReceipt& receipt, Body&& body)
    -> std::invoke_result_t<Body&> {
    if (context.plugin.toUtf8().size() > pluginHistoryLimits::pluginBytes
        || context.operation.toUtf8().size() > pluginHistoryLimits::operationBytes
        || source.toUtf8().size() > pluginHistoryLimits::sourceBytes)
        throw DatabaseError(QStringLiteral("Plugin history metadata exceeds its limit."), 1);
    if (!context.store)
        throw DatabaseError(QStringLiteral("Plugin history is not available."), 1);
    PluginHistoryEntry entry = context.store->begin(context.plugin, context.operation, source, snapshot);

    const auto finishOrReport = [&](bool bodyFailed) {
        try {
            context.store->finish(entry, receipt.didCommit(), receipt.changedRows());
        } catch (...) {
            if (!bodyFailed)
                throw DatabaseError(QStringLiteral("Database changes committed, but history could not be finalized. "
                                                   "Inspect the database before retrying; its history outcome "
                                                   "remains unknown."),
                                    1);
            const QString start = receipt.didCommit() ? QStringLiteral("Database changes committed.")
                                                      : QStringLiteral("Database operation failed.");
            throw DatabaseError(start
                                    + QStringLiteral(" History outcome could not be saved; it remains unknown. "
                                                     "Inspect the database before retrying."),
                                1);
        }
    };

    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        try {
            body();
        } catch (...) {
            auto failure = std::current_exception();
            finishOrReport(true);
            std::rethrow_exception(failure);
        }
        finishOrReport(false);
    } else {
        std::optional<std::invoke_result_t<Body&>> result;
        try {
            result.emplace(body());
        } catch (...) {
            auto failure = std::current_exception();
            finishOrReport(true);
            std::rethrow_exception(failure);
        }
        finishOrReport(false);
        return std::move(*result);
    }
}

} // namespace orvik
