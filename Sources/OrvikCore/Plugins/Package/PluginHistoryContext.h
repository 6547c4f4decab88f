#pragma once

#include <QString>

#include <memory>

namespace orvik {

class PluginHistoryStore;

// The edit-history request under which one plugin write is recorded: the history store, the
// plugin's identifier and the name of the write (such as "Streaming import: " and the table).
// A plain record; the write that carries it is recorded by the history feature.
struct PluginHistoryContext {
    std::shared_ptr<PluginHistoryStore> store;
    QString plugin;
    QString operation;

    friend bool operator==(const PluginHistoryContext&, const PluginHistoryContext&) = default;
};

} // namespace orvik
