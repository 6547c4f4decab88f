#include "Orvik/Snapshots/WhatChangedModel.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <exception>
#include <utility>

namespace orvik {

WhatChangedModel::WhatChangedModel(std::shared_ptr<SnapshotService> service, QObject* parent)
    : WindowFeature(parent), service_(std::move(service)) {}

WhatChangedModel::~WhatChangedModel() {
    generation_.advance();
    // The store stops the running capture at its next step.
    task_.cancel();
}

// MARK: Published state

void WhatChangedModel::setBaseline(std::optional<Snapshot> value) {
    if (baseline_ == value)
        return;
    baseline_ = std::move(value);
    Q_EMIT baselineChanged();
}

void WhatChangedModel::setBaselineID(std::optional<QUuid> value) {
    if (baselineID_ == value)
        return;
    baselineID_ = value;
    Q_EMIT baselineIDChanged();
}

void WhatChangedModel::setEstimate(std::optional<SnapshotEstimate> value) {
    if (estimate_ == value)
        return;
    estimate_ = value;
    Q_EMIT estimateChanged();
}

void WhatChangedModel::setLoaded(bool value) {
    if (loaded_ == value)
        return;
    loaded_ = value;
    Q_EMIT loadedChanged();
}

void WhatChangedModel::setBusy(bool value) {
    if (busy_ == value)
        return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void WhatChangedModel::setStatus(const QString& value) {
    if (status_ == value)
        return;
    status_ = value;
    Q_EMIT statusChanged();
}

void WhatChangedModel::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void WhatChangedModel::setProgress(std::optional<double> value) {
    if (progress_ == value)
        return;
    progress_ = value;
    Q_EMIT progressChanged();
}

void WhatChangedModel::setComparison(std::optional<PreparedSnapshotComparison> value) {
    if (comparison_ == value)
        return;
    comparison_ = std::move(value);
    Q_EMIT comparisonChanged();
}

// MARK: The operation frame

void WhatChangedModel::perform(const QString& running, const QString& success, const Operation& operation) {
    if (busy_)
        return;
    const std::uint64_t ticket = generation_.advance();
    setBusy(true);
    setError(std::nullopt);
    setProgress(std::nullopt);
    setStatus(running);
    CancellationToken token;
    // The previous task has ended or was cancelled by cancel(); it is only forgotten here.
    task_ = performTask(token, operation(token, ticket), success, ticket);
}

GuiTask WhatChangedModel::performTask(CancellationToken token, QFuture<void> pending, QString success,
                                      std::uint64_t ticket) {
    std::exception_ptr failure;
    try {
        co_await on(this, std::move(pending));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!generation_.isCurrent(ticket))
        co_return;
    if (!failure) {
        setStatus(success);
    } else if (token.isCancelled() || isSilentFailure(failure)) {
        setError(std::nullopt);
        setStatus(QStringLiteral("Cancelled"));
    } else {
        setError(failureSentence(failure));
        setStatus(QString());
    }
    setBusy(false);
    setProgress(std::nullopt);
}

SnapshotService::Progress WhatChangedModel::reporter(std::uint64_t ticket) {
    QPointer<WhatChangedModel> model(this);
    return [model, ticket](const SnapshotProgress& report) {
        // The application object lives on the GUI thread for the whole run; the model is only
        // looked at there.
        postToGui(QCoreApplication::instance(), [model, ticket, report] {
            if (model && model->generation_.isCurrent(ticket) && model->busy_)
                model->setProgress(report.fraction());
        });
    };
}

void WhatChangedModel::check(const CancellationToken& token, std::uint64_t ticket) const {
    token.throwIfCancelled();
    if (!generation_.isCurrent(ticket))
        throw Cancelled();
}

// MARK: Operations

void WhatChangedModel::load(const QString& sourcePath) {
    cancel();
    setSource(std::nullopt);
    setComparison(std::nullopt);
    setSource(sourcePath);
    setLoaded(false);
    setBaseline(std::nullopt);
    setBaselineID(std::nullopt);
    setEstimate(std::nullopt);
    perform(QStringLiteral("Loading baseline…"), QString(),
            [this, sourcePath](CancellationToken token, std::uint64_t ticket) {
                return loadOperation(token, ticket, sourcePath).future();
            });
}

FutureTask<void> WhatChangedModel::loadOperation(CancellationToken token, std::uint64_t ticket, QString source) {
    const BaselineSelection selection = co_await on(this, service_->baseline(source, token));
    check(token, ticket);
    setBaseline(selection.snapshot);
    setBaselineID(selection.id);
    setLoaded(true);
    const SnapshotEstimate estimate = co_await on(this, service_->estimate(source, token));
    check(token, ticket);
    setEstimate(estimate);
}

void WhatChangedModel::captureBaseline() {
    if (!loaded_ || !source_)
        return;
    perform(QStringLiteral("Capturing baseline…"),
            QStringLiteral("Baseline captured. Make changes in your other app, then compare."),
            [this, source = *source_, replacing = baselineID_](CancellationToken token, std::uint64_t ticket) {
                return captureOperation(token, ticket, source, replacing).future();
            });
}

FutureTask<void> WhatChangedModel::captureOperation(CancellationToken token, std::uint64_t ticket, QString source,
                                                    std::optional<QUuid> replacing) {
    const Snapshot captured =
        co_await on(this, service_->captureBaseline(source, replacing, reporter(ticket), token));
    check(token, ticket);
    setBaseline(captured);
    setBaselineID(captured.id);
}

void WhatChangedModel::compareCurrent() {
    if (!source_ || !baselineID_ || !baseline_)
        return;
    perform(QStringLiteral("Capturing current database…"), QString(),
            [this, source = *source_, expected = *baselineID_](CancellationToken token, std::uint64_t ticket) {
                return compareOperation(token, ticket, source, expected).future();
            });
}

FutureTask<void> WhatChangedModel::compareOperation(CancellationToken token, std::uint64_t ticket, QString source,
                                                    QUuid expected) {
    PreparedSnapshotComparison prepared =
        co_await on(this, service_->prepareChanges(source, expected, reporter(ticket), token));
    check(token, ticket);
    setComparison(std::move(prepared));
}

void WhatChangedModel::clearBaseline() {
    if (!source_ || !baselineID_)
        return;
    perform(QStringLiteral("Clearing baseline…"),
            QStringLiteral("Baseline cleared. The saved snapshot remains in history."),
            [this, source = *source_, expected = *baselineID_](CancellationToken token, std::uint64_t ticket) {
                return clearOperation(token, ticket, source, expected).future();
            });
}

FutureTask<void> WhatChangedModel::clearOperation(CancellationToken token, std::uint64_t ticket, QString source,
                                                  QUuid expected) {
    co_await on(this, service_->clearBaseline(source, expected, token));
    check(token, ticket);
    setBaseline(std::nullopt);
    setBaselineID(std::nullopt);
}

void WhatChangedModel::cancel() {
    generation_.advance();
    task_.cancel();
    task_ = GuiTask();
    setBusy(false);
    setProgress(std::nullopt);
    setStatus(QStringLiteral("Cancelled. Refresh to check for captures that finished."));
}

void WhatChangedModel::close() {
    cancel();
    setSource(std::nullopt);
    setComparison(std::nullopt);
}

} // namespace orvik
