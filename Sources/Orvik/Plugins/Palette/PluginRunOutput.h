#pragma once

#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Plugins/Package/PluginJobEvents.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class PluginManager;
class PluginPaletteTask;

// What a command palette shows of what it ran: the events of the running command (at most
// `logLimit`, announced at most ten times a second while they arrive) and the output of the last
// command or action, which may be copied while the manager still allows it and, from a command of
// a plugin that may write a chosen file, saved to a new file once. Saving runs as the palette's
// one task.
class PluginRunOutput : public QObject {
    Q_OBJECT
public:
    // The most events of one run that `logs` keeps.
    static constexpr qsizetype logLimit = 64;
    // The shortest interval between two announcements of new log events.
    static constexpr int logPublishInterval = 100;

    PluginRunOutput(std::shared_ptr<PluginManager> manager, PluginPaletteTask& task, QObject* parent = nullptr);
    ~PluginRunOutput() override;

    const QList<PluginJobEvent>& logs() const { return logs_; }
    const std::optional<PluginOutput>& output() const { return output_; }
    bool canCopy() const { return canCopy_; }
    bool canSave() const { return canSave_; }
    // The plugin whose run gave the output.
    const std::optional<QString>& plugin() const { return plugin_; }

    // The log of the run that is the palette's task `ticket`, called on the manager's thread:
    // each event waits until this model has taken or refused it (the manager's `CommandLog`).
    std::function<QFuture<void>(const PluginJobEvent&)> log(std::uint64_t ticket);
    // Shows what a run of `plugin` gave.
    void show(PluginOutput output, const QString& plugin, bool mayCopy, bool maySave);
    // Drops the output and what may be done with it.
    void clear();
    // The palette's task stopped: the log empties and the output can no longer be saved.
    void cancel();
    // The manager keeps a saveable output until it is told to let go: tells it.
    void discard();
    // Copies the output text to the clipboard once the manager still allows it.
    void copy();
    // Saves the output the manager kept to a new file at `destination`.
    void save(const QString& destination);

Q_SIGNALS:
    void logsChanged();
    void outputChanged();

private:
    struct LogInbox;

    void receive(const PluginJobEvent& event, std::uint64_t ticket, QPromise<void>& answer);
    void clearLogs();
    GuiTask saveTask(CancellationToken token, std::uint64_t ticket, QString plugin, QUuid outputID,
                     QString destination);

    const std::shared_ptr<PluginManager> manager_;
    PluginPaletteTask& task_;
    QList<PluginJobEvent> logs_;
    std::optional<PluginOutput> output_;
    bool canCopy_ = false;
    bool canSave_ = false;
    std::optional<QString> plugin_;

    // Where a run's log callback, called on the manager's thread, hands its events over.
    std::shared_ptr<LogInbox> inbox_;
    QTimer logPublisher_;
    bool logsPending_ = false;
};

} // namespace orvik
