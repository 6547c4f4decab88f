#pragma once

#include "OrvikCore/Database/DatabaseMonitor.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

// Watches the file a window shows: samples the window's DatabaseMonitor on a fixed interval,
// publishes what it saw, and tells the window when the file changed or was replaced. Lives on
// the GUI thread; the sampling runs as a GuiTask.
class LiveDatabaseModel : public QObject {
    Q_OBJECT

public:
    // A window always samples once a second; tests pass a shorter interval.
    explicit LiveDatabaseModel(std::chrono::milliseconds interval = std::chrono::seconds(1),
                               QObject* parent = nullptr);
    ~LiveDatabaseModel() override; // cancels the sampling; closes nothing else

    // The wait between two samples, from the next wait on; tests shorten a window's.
    void setInterval(std::chrono::milliseconds interval) { interval_ = interval; }

    // The last sample that differed from the one before; none while stopped and until the
    // first sample.
    std::optional<DatabaseObservation> observation() const { return observation_; }
    void setObservation(std::optional<DatabaseObservation> observation);

    // The monitor revision that the window last refreshed to.
    quint64 acknowledged() const { return acknowledged_; }
    void setAcknowledged(quint64 acknowledged);

    // The file was replaced, deleted or unreadable: it must be opened again before any write
    // or reload.
    bool requiresReopen() const;
    // The file holds something newer than the window has refreshed to, or must be reopened.
    bool changed() const;

    // Stops any sampling, then samples `monitor` until stop(). Both callbacks run on the GUI
    // thread between two samples: `onChange` when the revision moved, `onReplacement` once
    // when the file first requires a reopen.
    void start(std::shared_ptr<DatabaseMonitor> monitor, std::function<void()> onChange,
               std::function<void()> onReplacement);
    // Ends the sampling and forgets what it saw.
    void stop();
    // True from start() until stop().
    bool sampling() const { return task_.has_value(); }

Q_SIGNALS:
    void observationChanged();
    void acknowledgedChanged();
    // After every sample this model took and published, changed or not (once its callbacks ran).
    void sampled();

private:
    // Sets both, then emits what changed.
    void publish(const DatabaseObservation& observation, quint64 acknowledged);
    GuiTask sampling(CancellationToken token, std::shared_ptr<DatabaseMonitor> monitor, qint64 generation,
                     std::function<void()> onChange, std::function<void()> onReplacement);

    std::optional<DatabaseObservation> observation_;
    quint64 acknowledged_ = 0;
    std::optional<GuiTask> task_;
    qint64 generation_ = 0; // raised by every stop(); a task started under an older value publishes nothing
    std::chrono::milliseconds interval_;
};

} // namespace orvik
