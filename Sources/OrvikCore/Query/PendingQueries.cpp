/*
 * Keeps one table for the process, guarded by a mutex, of the file each executor holds and the way
 * its pending statement is ended. The two setters may come in either order, since each makes a
 * missing entry and fills in only its own part. Ending takes two steps: matching entries are
 * copied under the lock, then their ends are called without it.
 */
#include "OrvikCore/Query/PendingQueries.h"

#include <QPointer>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace orvik {

namespace {

struct Entry {
    // Serves only as a key to compare and is never dereferenced here.
    const QueryExecutor* executor = nullptr;
    std::optional<FileIdentity> file;
    QPointer<QObject> owner;
    PendingQueries::End end;
};

struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;

    // The executor's entry, made when it has none. Called with the mutex held.
    Entry& entryOf(const QueryExecutor* executor) {
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [executor](const Entry& entry) { return entry.executor == executor; });
        if (found != entries.end())
            return *found;
        // The reference returned holds only until the vector changes, so it must not be kept past
        // the lock.
        return entries.emplace_back(Entry{executor, std::nullopt, {}, {}});
    }
};

Registry& registry() {
    static Registry shared;
    return shared;
}

} // namespace

void PendingQueries::setEnd(const QueryExecutor* executor, QObject* owner, End end) {
    Registry& shared = registry();
    const std::lock_guard lock(shared.mutex);
    Entry& entry = shared.entryOf(executor);
    entry.owner = owner;
    entry.end = std::move(end);
}

void PendingQueries::setFile(const QueryExecutor* executor, const std::optional<FileIdentity>& file) {
    Registry& shared = registry();
    const std::lock_guard lock(shared.mutex);
    shared.entryOf(executor).file = file;
}

// Should be the last call for an executor, as a later setter would make its entry again.
void PendingQueries::remove(const QueryExecutor* executor) {
    Registry& shared = registry();
    const std::lock_guard lock(shared.mutex);
    std::erase_if(shared.entries, [executor](const Entry& entry) { return entry.executor == executor; });
}

QList<QFuture<void>> PendingQueries::endAll(const FileIdentity& file, const QueryExecutor* except) {
    std::vector<std::pair<QPointer<QObject>, End>> holding;
    {
        Registry& shared = registry();
        const std::lock_guard lock(shared.mutex);
        // An entry whose file is unset matches no file, and one without an end has nothing to
        // call.
        for (const Entry& entry : shared.entries)
            if (entry.executor != except && entry.file == file && entry.end)
                holding.emplace_back(entry.owner, entry.end);
    }
    // Outside the lock: an end may register or close executors itself.
    QList<QFuture<void>> ending;
    // The owner is tested right before its own call, since an earlier end may have destroyed it.
    for (const auto& [owner, end] : holding)
        if (owner && owner->thread() == QThread::currentThread())
            ending.append(end());
    return ending;
}

} // namespace orvik
