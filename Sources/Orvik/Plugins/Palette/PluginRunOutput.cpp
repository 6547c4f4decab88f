#include "Orvik/Plugins/Palette/PluginRunOutput.h"

#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "Orvik/Kit/Clipboard.h"
#include "Orvik/Plugins/Palette/PaletteTask.h"

#include <QMetaObject>

#include <exception>
#include <mutex>
#include <utility>

namespace orvik {

// Where the log callback of a run, called on the manager's thread, hands events to the model. The
// model lets go of it when it is destroyed, under the lock, so an event is posted to a living
// model or answered as cancelled.
struct PluginRunOutput::LogInbox {
    std::mutex lock;
    PluginRunOutput* model = nullptr;
};

PluginRunOutput::PluginRunOutput(std::shared_ptr<PluginManager> manager, PluginPaletteTask& task, QObject* parent)
    : QObject(parent), manager_(std::move(manager)), task_(task), inbox_(std::make_shared<LogInbox>()) {
    inbox_->model = this;
    // Each task starts with an empty log.
    connect(&task_, &PluginPaletteTask::starting, this, &PluginRunOutput::clearLogs);
    // New events are announced at once, then at most once per interval while more arrive.
    logPublisher_.setSingleShot(true);
    logPublisher_.setInterval(logPublishInterval);
    connect(&logPublisher_, &QTimer::timeout, this, [this] {
        if (!logsPending_)
            return;
        logsPending_ = false;
        Q_EMIT logsChanged();
        logPublisher_.start();
    });
}

PluginRunOutput::~PluginRunOutput() {
    const std::lock_guard guard(inbox_->lock);
    inbox_->model = nullptr;
}

void PluginRunOutput::clearLogs() {
    if (logs_.isEmpty())
        return;
    logs_.clear();
    Q_EMIT logsChanged();
}

void PluginRunOutput::show(PluginOutput output, const QString& plugin, bool mayCopy, bool maySave) {
    output_ = std::move(output);
    canCopy_ = mayCopy;
    plugin_ = plugin;
    canSave_ = maySave;
    Q_EMIT outputChanged();
}

void PluginRunOutput::clear() {
    const bool shown = output_ || canCopy_ || canSave_ || plugin_;
    output_.reset();
    canCopy_ = false;
    canSave_ = false;
    plugin_.reset();
    if (shown)
        Q_EMIT outputChanged();
}

void PluginRunOutput::cancel() {
    if (canSave_) {
        canSave_ = false;
        Q_EMIT outputChanged();
    }
    clearLogs();
}

void PluginRunOutput::discard() {
    if (plugin_ && output_ && output_->publicationID)
        (void)manager_->discardCommandOutput(*plugin_, *output_->publicationID);
}

// MARK: The log

std::function<QFuture<void>(const PluginJobEvent&)> PluginRunOutput::log(std::uint64_t ticket) {
    // Events come on the manager's thread; each waits until the model has taken or refused it.
    return [inbox = inbox_, ticket](const PluginJobEvent& event) -> QFuture<void> {
        auto answer = std::make_shared<QPromise<void>>();
        answer->start();
        QFuture<void> answered = answer->future();
        const std::lock_guard guard(inbox->lock);
        if (!inbox->model) {
            answer->setException(std::make_exception_ptr(Cancelled()));
            answer->finish();
            return answered;
        }
        // A model destroyed before the event is delivered drops it; the promise then ends cancelled.
        QMetaObject::invokeMethod(
            inbox->model, [model = inbox->model, event, ticket, answer] { model->receive(event, ticket, *answer); },
            Qt::QueuedConnection);
        return answered;
    };
}

void PluginRunOutput::receive(const PluginJobEvent& event, std::uint64_t ticket, QPromise<void>& answer) {
    if (!task_.isCurrent(ticket) || !task_.busy() || task_.cancelled()) {
        answer.setException(std::make_exception_ptr(Cancelled()));
        answer.finish();
        return;
    }
    if (logs_.size() < logLimit) {
        logs_.append(event);
        if (logPublisher_.isActive()) {
            logsPending_ = true;
        } else {
            Q_EMIT logsChanged();
            logPublisher_.start();
        }
    }
    answer.finish();
}

// MARK: Copying and saving

void PluginRunOutput::copy() {
    if (!output_ || !plugin_ || !canCopy_)
        return;
    // Asked again now: a plugin that lost the permission meanwhile copies nothing.
    copyWhenAllowed(CancellationToken(), this, manager_->mayCopy(*plugin_), output_->text,
                    [this, noted = task_.generation()] { return task_.isCurrent(noted); });
}

void PluginRunOutput::save(const QString& destination) {
    if (!plugin_ || !output_ || !output_->publicationID || !canSave_)
        return;
    task_.start([&](std::uint64_t ticket) {
        return saveTask(CancellationToken(), ticket, *plugin_, *output_->publicationID, destination);
    });
}

GuiTask PluginRunOutput::saveTask(CancellationToken token, std::uint64_t ticket, QString plugin, QUuid outputID,
                                  QString destination) {
    if (co_await task_.step(this, ticket, token, manager_->saveCommandOutput(plugin, outputID, destination, token)))
        task_.end(ticket, token, {});
}

} // namespace orvik
