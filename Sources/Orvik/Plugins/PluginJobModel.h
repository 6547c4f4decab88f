#pragma once

#include <QObject>

#include <cstdint>

namespace orvik {

enum class PluginJobState : std::uint8_t { idle, running, review, saving, succeeded, failed, cancelled };

// Stand-in: holds only what the window needs until plugin jobs are built.
// The model of one plugin job panel. A window may not close while a job runs or saves.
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

    // Stops the job and resets the panel; `attemptedWrite` stays. Never fails.
    void close();

Q_SIGNALS:
    void stateChanged();
    void busyChanged();

private:
    PluginJobState state_ = PluginJobState::idle;
    bool attemptedWrite_ = false;
};

} // namespace orvik
