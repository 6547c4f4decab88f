#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "Support/TestSupport.h"

#include <QDeadlineTimer>
#include <QPromise>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace orvik;
using namespace std::chrono_literals;

TEST(SerialExecutor, RunsJobsInOrderOneAtATime) {
    SerialExecutor executor(QStringLiteral("test"));
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::vector<int> order;
    std::vector<QFuture<int>> futures;
    for (int i = 0; i < 200; ++i)
        futures.push_back(executor.run([&, i] {
            int now = ++active;
            int seen = maxActive.load();
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
            if (i % 20 == 0)
                std::this_thread::sleep_for(1ms);
            order.push_back(i);
            --active;
            return i * 2;
        }));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(finishedResult(futures[static_cast<size_t>(i)]), i * 2);
    EXPECT_EQ(maxActive.load(), 1);
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i)
        expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(order, expected);
}

TEST(SerialExecutor, JobCancelledWhileQueuedNeverRuns) {
    SerialExecutor executor;
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto blocker = executor.run([gate] { gate.wait(); });
    CancellationToken token;
    std::atomic<bool> ran{false};
    auto queued = executor.run([&] { ran = true; }, token);
    token.cancel();
    release.set_value();
    blocker.waitForFinished();
    EXPECT_THROW(queued.waitForFinished(), Cancelled);
    EXPECT_FALSE(ran.load());
}

TEST(SerialExecutor, RunningJobSeesCancelThroughCurrentToken) {
    SerialExecutor executor;
    CancellationToken token;
    std::promise<void> started;
    auto running = executor.run(
        [&] {
            started.set_value();
            for (;;) {
                CancellationToken::checkCurrent();
                std::this_thread::sleep_for(1ms);
            }
        },
        token);
    started.get_future().wait();
    token.cancel();
    EXPECT_THROW(running.waitForFinished(), Cancelled);
    // The executor goes on serving after a cancelled job.
    EXPECT_EQ(finishedResult(executor.run([] { return 7; })), 7);
}

TEST(SerialExecutor, ErrorsArriveIntactAndContinuationsRunOnTheGuiThread) {
    SerialExecutor executor;
    QObject context;
    QThread* continuationThread = nullptr;
    QThread* jobThread = nullptr;
    std::optional<DatabaseError> received;
    bool done = false;
    executor.run([&] { jobThread = QThread::currentThread(); })
        .then(&context, [&] { continuationThread = QThread::currentThread(); });
    executor.run([]() -> int { throw DatabaseError(QStringLiteral("Disk full."), 13); })
        .then(&context, [&](QFuture<int> future) {
            try {
                finishedResult(future);
            } catch (const DatabaseError& error) {
                received = error;
            }
            done = true;
        });
    // Each continuation is posted to the context's thread on its own: wait for both.
    ASSERT_TRUE(test::spinUntil([&] { return done && continuationThread; }));
    EXPECT_EQ(continuationThread, QThread::currentThread());
    EXPECT_NE(jobThread, QThread::currentThread());
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->code(), 13);
    EXPECT_EQ(received->detail(), QStringLiteral("Disk full."));
}

TEST(SerialExecutor, DestructionFailsQueuedJobsWithCancelled) {
    QFuture<void> queued;
    std::atomic<bool> ran{false};
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::thread releaser;
    {
        SerialExecutor executor;
        executor.run([gate] { gate.wait(); });
        queued = executor.run([&] { ran = true; });
        // The destructor fails the queued job first, then waits for the running one: only then
        // may the running job end, or the queued one could start before the destructor.
        releaser = std::thread([&release, queued] {
            const QDeadlineTimer patience(60'000); // only so that a destructor that runs it fails
            while (!queued.isFinished() && !patience.hasExpired())
                std::this_thread::sleep_for(1ms);
            release.set_value();
        });
    } // the destructor waits for the running job, which the releaser lets finish
    releaser.join();
    EXPECT_THROW(queued.waitForFinished(), Cancelled);
    EXPECT_FALSE(ran.load());
}

TEST(CancellationToken, CallbacksRunOnceAndRegistrationsEndWithTheirScope) {
    CancellationToken token;
    int calls = 0;
    int dropped = 0;
    auto registration = token.onCancel([&] { ++calls; });
    { auto gone = token.onCancel([&] { ++dropped; }); }
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped, 0);
    auto late = token.onCancel([&] { ++calls; });
    EXPECT_EQ(calls, 2); // registered after the cancel: runs at once
    EXPECT_TRUE(CancellationToken(token).isCancelled()); // copies share the state
}

TEST(SerialExecutor, PostToGuiRunsOnTheContextThreadUnlessItIsGone) {
    SerialExecutor executor;
    QObject context;
    auto doomed = std::make_unique<QObject>();
    QThread* ranOn = nullptr;
    bool doomedRan = false;
    executor
        .run([&] {
            postToGui(&context, [&] { ranOn = QThread::currentThread(); });
            postToGui(doomed.get(), [&] { doomedRan = true; });
        })
        .waitForFinished();
    doomed.reset();
    ASSERT_TRUE(test::spinUntil([&] { return ranOn != nullptr; }));
    EXPECT_EQ(ranOn, QThread::currentThread());
    QCoreApplication::processEvents();
    EXPECT_FALSE(doomedRan);
}

TEST(GenerationGuard, OnlyTheLatestTicketIsCurrent) {
    GenerationGuard guard;
    auto first = guard.advance();
    auto second = guard.advance();
    EXPECT_FALSE(guard.isCurrent(first));
    EXPECT_TRUE(guard.isCurrent(second));
}

// A result taken out of a finished future leaves it finished: the promise, still held by the
// thread that fulfilled it and destroyed afterwards, does not run the continuation a second time
// (QFuture::takeResult resets the shared state, and Qt then runs it again on a moved-from
// continuation).
TEST(TakeFinishedResult, MovesTheResultOutAndTheContinuationRunsOnce) {
    auto promise = std::make_unique<QPromise<std::shared_ptr<int>>>();
    QFuture<std::shared_ptr<int>> future = promise->future();
    promise->start();
    int continuations = 0;
    QFuture<void> next = future.then(QtFuture::Launch::Sync, [&](const std::shared_ptr<int>&) { ++continuations; });
    promise->addResult(std::make_shared<int>(7));
    promise->finish();
    const std::shared_ptr<int> taken = takeFinishedResult(future);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 7);
    EXPECT_EQ(taken.use_count(), 1);
    promise.reset();
    EXPECT_EQ(continuations, 1);
    EXPECT_TRUE(next.isFinished());
}
