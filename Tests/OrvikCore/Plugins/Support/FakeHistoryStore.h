/*
 * Keeps plugin write history in memory, with begin and finish each appending to a list of its own
 * under one mutex. finish ignores the entry it is given, so a result can be matched to its begun
 * entry only by the order of calls.
 */
#pragma once

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"

#include <QList>

#include <mutex>

namespace orvik::test {

// An in-memory edit history whose begin and finish can be made to fail.
class FakeHistoryStore : public PluginHistoryStore {
public:
    struct Finished {
        bool committed = false;
        std::optional<std::int64_t> changedRows;
    };

    PluginHistoryEntry begin(const QString& plugin, const QString& operation, const QString& source,
                             const std::optional<Snapshot>& snapshot) override {
        const std::lock_guard guard(lock);
        if (failBegin)
            throw DatabaseError(QStringLiteral("History cannot be started."), 1);
        PluginHistoryEntry entry;
        entry.id = QUuid::createUuid();
        entry.plugin = plugin;
        entry.operation = operation;
        entry.sourcePath = source;
        entry.snapshot = snapshot;
        begun.append(entry);
        return entry;
    }

    void finish(const PluginHistoryEntry&, bool committed, std::optional<std::int64_t> changedRows) override {
        const std::lock_guard guard(lock);
        // Thrown before the append, so a refused finish leaves its begun entry without a
        // counterpart in the finished list.
        if (failFinish)
            throw DatabaseError(QStringLiteral("History cannot be finished."), 1);
        finished.append({committed, changedRows});
    }

    // Every path gets the same identity, so two different files cannot be told apart here.
    QString identity(const QString&) override { return QStringLiteral("1:2:0.0"); }

    std::mutex lock;
    bool failBegin = false;
    bool failFinish = false;
    QList<PluginHistoryEntry> begun;
    QList<Finished> finished;
};

} // namespace orvik::test
