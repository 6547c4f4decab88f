#pragma once

#include "OrvikCore/Plugins/Package/PluginInspector.h"
#include "OrvikCore/Plugins/Package/PluginWorkspace.h"

#include <QObject>

#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;

// Stand-in: holds only what the window needs until plugin inspectors are built.
// The model of one open inspector. Opening only records what it was handed, so its openers can
// be checked.
class PluginInspectorModel : public QObject {
    Q_OBJECT
public:
    explicit PluginInspectorModel(QObject* parent = nullptr) : QObject(parent) {}

    // Published state
    bool busy() const { return busy_; }
    void setBusy(bool value) {
        if (busy_ == value)
            return;
        busy_ = value;
        Q_EMIT busyChanged();
    }

    // Resets the model and loads `inspector` on `database` (for a workspace's page, when given).
    void open(const InstalledInspector& inspector, const std::shared_ptr<PluginDatabase>& database,
              const std::optional<PluginWorkspacePageContext>& workspacePage) {
        close();
        inspector_ = inspector;
        database_ = database;
        workspacePage_ = workspacePage;
    }
    // Stops the running work and forgets the inspector. Never fails.
    void close() {
        setBusy(false);
        inspector_.reset();
        database_.reset();
        workspacePage_.reset();
    }

    const std::optional<InstalledInspector>& inspector() const { return inspector_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    const std::optional<PluginWorkspacePageContext>& workspacePage() const { return workspacePage_; }

Q_SIGNALS:
    void busyChanged();

private:
    bool busy_ = false;
    std::optional<InstalledInspector> inspector_;
    std::shared_ptr<PluginDatabase> database_;
    std::optional<PluginWorkspacePageContext> workspacePage_;
};

} // namespace orvik
