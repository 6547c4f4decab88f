/*
 * Runs each operation on the baseline through one frame: perform() takes a ticket from begin(),
 * starts the coroutine and hands its future to performTask(), which waits for it and reports the
 * outcome through conclude(). The coroutines await the store and call checkpoint() before they
 * touch the model, so a result that comes after a cancel or a newer operation throws instead of
 * being shown. load() and close() cancel what runs; capturing, comparing and clearing are dropped
 * while something runs.
 */
#include "Orvik/Snapshots/WhatChangedModel.h"

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Published.h"

#include <exception>
#include <utility>

namespace orvik {

WhatChangedModel::WhatChangedModel(std::shared_ptr<SnapshotService> service, QObject* parent)
    : SnapshotOperationModel(std::move(service), parent) {}

WhatChangedModel::~WhatChangedModel() = default;

// MARK: Published state

void WhatChangedModel::setBaseline(std::optional<Snapshot> value) {
    publish(*this, baseline_, std::move(value), &WhatChangedModel::baselineChanged);
}

void WhatChangedModel::setBaselineID(std::optional<QUuid> value) {
    publish(*this, baselineID_, value, &WhatChangedModel::baselineIDChanged);
}

void WhatChangedModel::setEstimate(std::optional<SnapshotEstimate> value) {
    publish(*this, estimate_, value, &WhatChangedModel::estimateChanged);
}

void WhatChangedModel::setLoaded(bool value) { publish(*this, loaded_, value, &WhatChangedModel::loadedChanged); }

void WhatChangedModel::setComparison(std::optional<PreparedSnapshotComparison> value) {
    publish(*this, comparison_, std::move(value), &WhatChangedModel::comparisonChanged);
}

// MARK: The operation frame

void WhatChangedModel::perform(const QString& running, const QString& success, const Operation& operation) {
    const std::optional<std::uint64_t> ticket = begin(running);
    if (!ticket)
        return;
    // Every operation gets a fresh token, given both to its coroutine and to performTask(), so
    // that conclude() judges the same operation.
    CancellationToken token;
    // The previous task has ended or was cancelled by cancel(); it is only forgotten here.
    task_ = performTask(token, operation(token, *ticket), success, *ticket);
}

// The parameters are values because the coroutine outlives perform(), whose own arguments are
// references.
GuiTask WhatChangedModel::performTask(CancellationToken token, QFuture<void> pending, QString success,
                                      std::uint64_t ticket) {
    std::exception_ptr failure;
    try {
        co_await on(this, std::move(pending));
    } catch (...) {
        // The Cancelled that checkpoint() throws arrives here like any other failure; conclude()
        // tells them apart, and a null pointer means success.
        failure = std::current_exception();
    }
    conclude(token, ticket, failure, success);
}

// MARK: Operations

void WhatChangedModel::load(const QString& sourcePath) {
    // Without this, begin() would refuse while an older operation runs and the new file would
    // never be read.
    cancel();
    setSource(std::nullopt);
    setComparison(std::nullopt);
    setSource(sourcePath);
    // captureBaseline() stays off until the baseline of the new file is known.
    setLoaded(false);
    setBaseline(std::nullopt);
    setBaselineID(std::nullopt);
    setEstimate(std::nullopt);
    perform(QStringLiteral("Loading baseline…"), QString(),
            [this, sourcePath](CancellationToken token, std::uint64_t ticket) {
                // The coroutine copies its arguments into its own frame, so it does not depend on
                // this lambda once it is suspended.
                return loadOperation(token, ticket, sourcePath).future();
            });
}

FutureTask<void> WhatChangedModel::loadOperation(CancellationToken token, std::uint64_t ticket, QString source) {
    const BaselineSelection selection = co_await on(this, service_->baseline(source, token));
    checkpoint(token, ticket);
    setBaseline(selection.snapshot);
    // The id can be present without a snapshot. Such a baseline can still be replaced or cleared,
    // but compareCurrent() refuses it.
    setBaselineID(selection.id);
    // Set before the estimate is read, so a failing estimate does not block a capture afterwards.
    setLoaded(true);
    const SnapshotEstimate estimate = co_await on(this, service_->estimate(source, token));
    // Each await is a chance for a cancel to arrive, so the check is repeated.
    checkpoint(token, ticket);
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
        co_await on(this, service_->captureBaseline(source, replacing, progressReporter(ticket), token));
    // If this throws, the store may already have finished the capture while the model goes on
    // showing the old baseline; the text in cancel() points to a refresh for that case.
    checkpoint(token, ticket);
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
        co_await on(this, service_->prepareChanges(source, expected, progressReporter(ticket), token));
    checkpoint(token, ticket);
    setComparison(std::move(prepared));
}

void WhatChangedModel::clearBaseline() {
    // The snapshot itself is not required, so a baseline whose snapshot is missing can be cleared
    // too.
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
    // The shown baseline goes only after the store has returned, so a failure leaves it in place.
    checkpoint(token, ticket);
    setBaseline(std::nullopt);
    setBaselineID(std::nullopt);
}

void WhatChangedModel::cancel() { stop(QStringLiteral("Cancelled. Refresh to check for captures that finished.")); }

// The baseline, its id and loaded_ keep their values, but without a source capturing, comparing
// and clearing return at once; the next load() resets them.
void WhatChangedModel::close() {
    cancel();
    setSource(std::nullopt);
    setComparison(std::nullopt);
}

} // namespace orvik
