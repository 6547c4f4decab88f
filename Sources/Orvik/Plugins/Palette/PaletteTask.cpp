/*
 * Ties the running work to a ticket of the generation counter and keeps the busy flag and error
 * text in step with it, signalling only real changes; a ticket outdated by `cancel` can touch
 * neither.
 */
#include "Orvik/Plugins/Palette/PaletteTask.h"

#include "OrvikCore/Database/Failure.h"

namespace orvik {

void PluginPaletteTask::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void PluginPaletteTask::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

std::optional<std::uint64_t> PluginPaletteTask::begin() {
    if (busy_)
        return std::nullopt;
    const std::uint64_t ticket = generation_.advance();
    Q_EMIT starting();
    setBusy(true);
    setError(std::nullopt);
    return ticket;
}

void PluginPaletteTask::end(std::uint64_t ticket, const CancellationToken& token, const std::exception_ptr& failure) {
    if (failure && stillCurrent(ticket, token) && !isSilentFailure(failure))
        setError(failureSentence(failure));
    // Tests the ticket alone, not the token: a task cancelled by its token reports no error but
    // must still clear busy, or `begin` would refuse later starts.
    if (generation_.isCurrent(ticket))
        setBusy(false);
}

void PluginPaletteTask::cancel() {
    generation_.advance();
    task_.cancel();
    task_ = {};
    setBusy(false);
}

} // namespace orvik
