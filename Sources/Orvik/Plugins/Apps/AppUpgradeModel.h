#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;
class SnapshotService;

// The model of the App database sheet, which the command palette opens over itself: the Apps of
// the enabled plugins, the reviewed plan for bringing the open database up to an App's current
// definition (an upgrade) or for declaring that it already is an App's schema at some version (an
// adoption), and the confirmed run of that plan behind a recovery snapshot, with its progress,
// result and failure. The plugin manager does the work; the model runs one step at a time and
// publishes only while the generation the step started under is current (`close` moves it on).
class PluginAppUpgradeModel : public WindowFeature {
    Q_OBJECT
public:
    PluginAppUpgradeModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                          QObject* parent = nullptr);
    ~PluginAppUpgradeModel() override;

    // Published state; each change is announced by `changed`, a change of `busy` also by
    // `busyChanged`.
    // The App definitions of enabled plugins, in the manager's order.
    const QList<InstalledApp>& apps() const { return apps_; }
    // The plan under review; none when nothing is reviewed.
    const std::optional<PluginAppUpgradePlan>& plan() const { return plan_; }
    // The outcome of the last successful upgrade or adoption.
    const std::optional<PluginAppUpgradeResult>& result() const { return result_; }
    // A step (listing, review, upgrade) runs.
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    // The pages the recovery snapshot of the running upgrade has copied.
    const std::optional<SnapshotProgress>& progress() const { return progress_; }

    // Set once the user confirmed an upgrade or adoption, whatever came of it; never cleared by
    // the model: an opening of the palette clears it, the window reads it when the palette closes.
    bool attemptedWrite() const { return attemptedWrite_; }
    void setAttemptedWrite(bool value) { attemptedWrite_ = value; }
    // An upgrade may change any object of the file, not only rows.
    AttemptedWrite attemptedWriteScope() const override {
        return attemptedWrite_ ? AttemptedWrite::objects : AttemptedWrite::none;
    }
    void clearAttemptedWrite() override { attemptedWrite_ = false; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    std::uint64_t generation() const { return generation_; }

    // Closes, then lists the Apps for `database`.
    void open(std::shared_ptr<PluginDatabase> database);
    // Reviews the upgrade of `app` (no version) or its adoption as schema `adoptingVersion`; the
    // earlier plan, result and progress go first. Nothing without a database.
    void review(const InstalledApp& app, std::optional<std::int64_t> adoptingVersion = std::nullopt);
    // Runs the plan under review once the user confirmed it. Nothing without a database or plan,
    // or while busy.
    void upgrade();
    // Stops the running step and empties the model; every late report of that step is dropped.
    // `attemptedWrite` stays. Never fails.
    void close() override;

    // As a window feature: the sheet goes with the file it shows, and a running step keeps an
    // update from quitting.
    void fileClosed() override { closeAndHide(); }
    void fileReplaced() override { closeAndHide(); }
    bool blocksUpdate() const override { return busy_; }

Q_SIGNALS:
    void changed();
    void busyChanged();

private:
    friend class PluginAppUpgradeModelProbe;

    // Starts one step unless one runs: busy, no error, `start` given a fresh token and the
    // generation it runs under.
    template <class Start>
    void perform(Start start);
    // Ends a step: its failure becomes the error line, and busy clears, both only while its
    // generation is current.
    void finish(std::uint64_t generation, const std::exception_ptr& failure);
    bool current(std::uint64_t generation, const CancellationToken& token) const;

    GuiTask listTask(CancellationToken token, std::uint64_t generation);
    GuiTask reviewTask(CancellationToken token, std::uint64_t generation, InstalledApp app,
                       std::optional<std::int64_t> adoptingVersion);
    GuiTask upgradeTask(CancellationToken token, std::uint64_t generation, PluginAppUpgradePlan plan);
    // The progress callback of the upgrade running under `generation`, for any thread: each report
    // reaches the model on the GUI thread while the model lives, and shows while the generation is
    // still the upgrade's.
    std::function<void(const SnapshotProgress&)> progressReporter(std::uint64_t generation);
    void receiveProgress(std::uint64_t generation, const SnapshotProgress& progress);

    void setBusy(bool value);

    const std::shared_ptr<PluginManager> manager_;
    const std::shared_ptr<SnapshotService> snapshots_;

    QList<InstalledApp> apps_;
    std::optional<PluginAppUpgradePlan> plan_;
    std::optional<PluginAppUpgradeResult> result_;
    bool busy_ = false;
    std::optional<QString> error_;
    std::optional<SnapshotProgress> progress_;

    bool attemptedWrite_ = false;
    std::shared_ptr<PluginDatabase> database_;
    GuiTask task_;
    std::uint64_t generation_ = 0;
};

} // namespace orvik
