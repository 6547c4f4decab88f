#pragma once

#include "OrvikCore/Plugins/Package/PluginJob.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;

enum class PluginJobState : std::uint8_t { idle, running, review, saving, succeeded, failed, cancelled };

// The write-mode table or database action a job panel stands for: the action's id and, for a
// table action, its table.
struct PluginJobActionContext {
    QString action;
    std::optional<QString> table;

    friend bool operator==(const PluginJobActionContext&, const PluginJobActionContext&) = default;
};

// Stand-in: holds only what the window needs until plugin jobs are built.
// The model of one plugin job panel. A window may not close while a job runs or saves. Opening
// only records the job, database and workspace it was handed, so its openers can be checked.
class PluginJobModel : public QObject {
    Q_OBJECT
public:
    explicit PluginJobModel(QObject* parent = nullptr) : QObject(parent) {}

    // Published state; `busy` follows it.
    PluginJobState state() const { return state_; }
    void setState(PluginJobState value);
    bool busy() const { return state_ == PluginJobState::running || state_ == PluginJobState::saving; }

    // Set once the job tried to commit a write; the window clears it after acting on it.
    bool attemptedWrite() const { return attemptedWrite_; }
    void setAttemptedWrite(bool value) { attemptedWrite_ = value; }

    // Resets the panel and loads `job` (run from `workspace`, when given) on `database`.
    void open(const InstalledJob& job, const std::shared_ptr<PluginDatabase>& database,
              const std::optional<QString>& workspace);
    // Set by the owner right after `open` when the job stands for a write-mode action.
    const std::optional<PluginJobActionContext>& actionContext() const { return actionContext_; }
    void setActionContext(std::optional<PluginJobActionContext> value) { actionContext_ = std::move(value); }

    const std::optional<InstalledJob>& job() const { return job_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    const std::optional<QString>& workspace() const { return workspace_; }

    // Stops the job and resets the panel; `attemptedWrite` stays. Never fails.
    void close();

Q_SIGNALS:
    void stateChanged();
    void busyChanged();

private:
    PluginJobState state_ = PluginJobState::idle;
    bool attemptedWrite_ = false;
    std::optional<InstalledJob> job_;
    std::shared_ptr<PluginDatabase> database_;
    std::optional<QString> workspace_;
    std::optional<PluginJobActionContext> actionContext_;
};

} // namespace orvik
