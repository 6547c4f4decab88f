#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileCalls.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QFuture>
#include <QString>

#include <memory>
#include <optional>

namespace orvik {

class PluginWriteReceipt;

// The small key-value store of plugins that hold the "storage" permission: up to 64 keys of JSON
// values (4 KiB each, 16 levels deep), one private file "<plugin id>.json" per plugin in one
// folder. Every call reads the whole file under an exclusive lock on the folder's ".lock" (reads
// included, shared with every process using the folder), checks it, and a writing call
// publishes a complete new file in one rename, so a crash or a full disk never leaves a partial
// file. Every file is opened relative to the folder's descriptor and never through a link.
//
// Calls run one at a time on one process-wide serial executor (`call`); `handle` does the same
// work on the calling thread.
class PluginStorage {
public:
    // The largest storage file in bytes.
    static constexpr qsizetype totalLimit = 65536;
    static constexpr qsizetype valueLimit = 4096;
    static constexpr int keyLimit = 64;
    static constexpr int nestingLimit = 16;

    // A new file is published through `calls`; the clock measures the lock wait.
    explicit PluginStorage(QString root, FileCalls calls = FileCalls(), MonotonicClock clock = monotonicSeconds);

    const QString& root() const noexcept { return root_; }

    // One storage call of `plugin`: "storage.get", "storage.set" (with `json`) or
    // "storage.remove" of `request.key`. The result has the one column "json" and one text row with
    // the key's JSON text when the key holds a value afterwards, no row otherwise. A writing call
    // rewrites the whole file (also when nothing changed) and marks `receipt` once the new file
    // is in place. Refusals are DatabaseError code 1; file-system errors and Cancelled pass
    // through.
    PluginQueryResult handle(const QString& plugin, const PluginDatabaseCall& request,
                             PluginWriteReceipt* receipt = nullptr) const;

    // `handle` on the storage executor, with `token` as the job's cancellation.
    QFuture<PluginQueryResult> call(QString plugin, PluginDatabaseCall request,
                                    std::shared_ptr<PluginWriteReceipt> receipt = {},
                                    CancellationToken token = {}) const;

    // Accepts any JSON value (a bare number, string, true, false or null included) of at most
    // 4,096 UTF-8 bytes nesting at most 16 levels below the top; throws DatabaseError code 1
    // otherwise (a missing value included).
    static void validateJSON(const std::optional<QString>& json);

private:
    QString root_;
    FileCalls calls_;
    MonotonicClock clock_;
};

} // namespace orvik
