#pragma once

#include <QObject>

namespace orvik {

// Stand-in: holds only what the window needs until plugin app upgrades are built.
// The model of the palette's app upgrades.
class PluginAppUpgradeModel : public QObject {
    Q_OBJECT
public:
    explicit PluginAppUpgradeModel(QObject* parent = nullptr) : QObject(parent) {}

    // Published state
    bool busy() const { return busy_; }
    void setBusy(bool value) {
        if (busy_ == value)
            return;
        busy_ = value;
        Q_EMIT busyChanged();
    }

    // Set when this flow attempted a database write; cleared when the palette opens.
    bool attemptedWrite() const { return attemptedWrite_; }
    void setAttemptedWrite(bool value) { attemptedWrite_ = value; }

    // Stops the running work; `attemptedWrite` stays. Never fails.
    void close() { setBusy(false); }

Q_SIGNALS:
    void busyChanged();

private:
    bool busy_ = false;
    bool attemptedWrite_ = false;
};

} // namespace orvik
