#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/PluginWritePolicy.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include <QObject>

#include <cstdint>
#include <memory>

namespace orvik {

// Stand-in: holds only what the window needs until reviewed bulk changes are built.
// The model of a window's guided clean-ups and CSV reconciliations. Its own write policy lets
// guided changes commit only while the window allows writing.
class GuidedChangeModel : public WindowFeature {
    Q_OBJECT
public:
    explicit GuidedChangeModel(QObject* parent = nullptr);
    ~GuidedChangeModel() override;

    ReviewedChanges& worker() { return worker_; }
    // Shared with the writers, which take their tickets from it on other threads.
    const std::shared_ptr<PluginWritePolicy>& policy() const { return policy_; }

    // Published state
    bool busy() const { return busy_; }
    void setBusy(bool value);

    // The running guided change; empty when idle.
    GuiTask task;

    std::uint64_t generation() const { return generation_.current(); }

    // Guided changes may write only while the window is unlocked, its file need not be reopened
    // and it does not show a snapshot.
    // Reviewed changes may write exactly while the window may.
    void accessChanged(WriteAccess access) override;
    bool blocksUpdate() const override { return busy_; }
    QFuture<void> pendingWork() const override { return task.finished(); }
    // Stops the running change and revokes write access at once; `busy` clears when the stopped
    // change has ended, unless newer work started meanwhile. Never fails.
    void close() override;

Q_SIGNALS:
    void busyChanged();

private:
    GuiTask settleTask(CancellationToken token, QFuture<void> stopped, std::uint64_t closeGeneration);

    ReviewedChanges worker_;
    const std::shared_ptr<PluginWritePolicy> policy_ = std::make_shared<PluginWritePolicy>();
    bool busy_ = false;
    GenerationGuard generation_;
};

} // namespace orvik
