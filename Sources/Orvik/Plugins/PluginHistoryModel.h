#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace orvik {

class PluginManager;

// Stand-in: holds only what the window needs until the plugin edit history is built.
// The model of the plugin edit history sheet of one database file. Page requests are only
// recorded for now.
class PluginHistoryModel : public WindowFeature {
    Q_OBJECT
public:
    explicit PluginHistoryModel(std::shared_ptr<PluginManager> manager, QObject* parent = nullptr);
    ~PluginHistoryModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }

    // The database whose history is shown.
    const std::optional<QString>& source() const { return source_; }
    void setSource(std::optional<QString> value) { source_ = std::move(value); }

    // Asks for the page of entries older than `before` (none: the newest page).
    void load(std::optional<std::int64_t> before = std::nullopt);
    // The `before` bound of every page asked for, oldest request first.
    const QList<std::optional<std::int64_t>>& requestedPages() const { return requestedPages_; }

    // Cancels loading and clears the sheet. Never fails.
    void close() override;

private:
    const std::shared_ptr<PluginManager> manager_;
    std::optional<QString> source_;
    QList<std::optional<std::int64_t>> requestedPages_;
};

} // namespace orvik
