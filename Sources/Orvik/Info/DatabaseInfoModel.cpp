/*
 * Runs one inspection at a time as a coroutine and publishes its outcome through change signals.
 * `load` goes through `cancel`, which raises the generation; the task carries that number and
 * compares it after its wait, so a late answer cannot overwrite newer state.
 */
#include "Orvik/Info/DatabaseInfoModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"

#include <QException>

#include <exception>
#include <utility>

namespace orvik {

DatabaseInfoModel::DatabaseInfoModel(QObject* parent) : WindowFeature(parent) {}

// Stops the work without calling `cancel()`, so no change signal goes out during destruction.
DatabaseInfoModel::~DatabaseInfoModel() {
    task_.cancel();
    if (session_)
        session_->cancellation()->cancel();
}

void DatabaseInfoModel::setInfo(std::optional<DatabaseInfo> value) {
    if (info_ == value)
        return;
    info_ = std::move(value);
    Q_EMIT infoChanged();
}

void DatabaseInfoModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void DatabaseInfoModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void DatabaseInfoModel::load(std::shared_ptr<DatabaseSession> session) {
    cancel();
    if (!session)
        return;
    // Set only after `cancel()`, which resets `session_`.
    session_ = std::move(session);
    setInfo(std::nullopt);
    setError(std::nullopt);
    setBusy(true);
    task_ = inspectTask(CancellationToken(), generation_, session_);
}

void DatabaseInfoModel::cancel() {
    ++generation_;
    task_.cancel();
    // Interrupts the inspection's statement if one is running; the handle keeps no state.
    if (session_)
        session_->cancellation()->cancel();
    task_ = GuiTask();
    session_.reset();
    setBusy(false);
    setInfo(std::nullopt);
    setError(std::nullopt);
}

// The parameters are taken by value: the coroutine's own copy of `session` keeps it alive across
// the wait, even after `cancel()` resets the member.
GuiTask DatabaseInfoModel::inspectTask(CancellationToken token, std::int64_t noted,
                                       std::shared_ptr<DatabaseSession> session) {
    std::optional<DatabaseInfo> result;
    std::exception_ptr failure;
    try {
        result = co_await on(this, session->inspect(token));
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled or replaced inspection leaves the model to its successor.
    if (token.isCancelled() || generation_ != noted)
        co_return;
    // An empty `result` means the wait threw, so `failure` is set in the other branch. Busy is
    // cleared last, so observers go from busy straight to the outcome with no empty state between.
    if (result)
        setInfo(std::move(result));
    else
        setError(failureSentence(failure, QStringLiteral("The database information couldn\u2019t be read.")));
    setBusy(false);
}

} // namespace orvik
