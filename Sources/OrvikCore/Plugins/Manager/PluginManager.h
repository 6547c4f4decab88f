#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Package/PluginPackage.h"
#include "OrvikCore/Plugins/Package/PluginPreview.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>

namespace orvik {

// The process's plugin manager, as windows and their models see it (one instance through
// PluginServices::manager in the application). Until plugins can be installed it knows none:
// generation 0, no previewers, every preview refused, no copying.
class PluginManager : public QObject {
    Q_OBJECT
public:
    // One entry of "plugin-approvals.json".
    using Approval = PluginApproval;

    PluginManager() = default;
    ~PluginManager() override = default;
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Grows by one after every plugin discovery and every enabling or disabling of a plugin;
    // `changed` carries the new number.
    virtual std::int64_t generation() const { return 0; }

    // The previewers of enabled, trusted or isolated plugins, sorted by id.
    virtual QFuture<QList<InstalledPreviewer>> cellPreviewers();
    // Runs one previewer once on a complete value.
    virtual QFuture<PluginOutput> preview(const QString& plugin, const QString& previewer,
                                          const PluginPreviewInput& input, CancellationToken token = {});
    // Whether the plugin may write to the clipboard. No side effects.
    virtual QFuture<bool> mayCopy(const QString& plugin);

Q_SIGNALS:
    void changed(std::int64_t generation);
};

} // namespace orvik
