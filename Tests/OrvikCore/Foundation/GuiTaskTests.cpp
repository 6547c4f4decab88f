/*
 * Runs small coroutines that await jobs on a SerialExecutor and checks where they resume, how
 * errors reach them and what ends them. A body runs inside the creating call up to its first
 * await; after that it needs the event loop, so the tests spin until it is done before reading its
 * records. Cancelling only sets a flag that the body may test, whereas destroying the context
 * keeps the body from resuming. An exception that leaves a body goes to its context's FailureSink
 * or else to the process handler.
 */
#include "OrvikCore/Foundation/GuiTask.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "Support/TestSupport.h"

#include <QThread>

#include <future>
#include <vector>

using namespace orvik;

namespace {

class Model : public QObject {
public:
    SerialExecutor actor;
    std::vector<QString> log;
    std::vector<QThread*> threads;

    GuiTask run(CancellationToken token, int value) {
        log.push_back(QStringLiteral("start"));
        const int doubled = co_await on(this, actor.run([value] { return value * 2; }));
        threads.push_back(QThread::currentThread());
        log.push_back(QStringLiteral("got %1").arg(doubled));
        // The await rethrows what the job threw on the executor, so an ordinary catch around it
        // handles the error and the body carries on.
        try {
            co_await on(this, actor.run([] { throw DatabaseError(QStringLiteral("Boom."), 1); }));
        } catch (const DatabaseError& error) {
            log.push_back(error.detail());
        }
        threads.push_back(QThread::currentThread());
        // The token is tested only here, so a task cancelled right after its start still goes
        // through both awaits first.
        if (token.isCancelled()) {
            log.push_back(QStringLiteral("cancelled"));
            co_return;
        }
        log.push_back(QStringLiteral("end"));
    }
};

} // namespace

TEST(GuiTask, RunsOnTheGuiThreadBetweenAwaitsAndDeliversErrors) {
    Model model;
    GuiTask task = model.run(CancellationToken(), 21);
    EXPECT_TRUE(task.isRunning());
    EXPECT_EQ(model.log, std::vector<QString>{QStringLiteral("start")}); // started eagerly
    ASSERT_TRUE(test::spinUntil([&] { return !task.isRunning(); }));
    EXPECT_EQ(model.log, (std::vector<QString>{QStringLiteral("start"), QStringLiteral("got 42"), QStringLiteral("Boom."),
                                               QStringLiteral("end")}));
    for (QThread* thread : model.threads)
        EXPECT_EQ(thread, QThread::currentThread());
    EXPECT_TRUE(task.finished().isFinished());
}

TEST(GuiTask, CancelMarksTheTaskWhichTestsItAtItsCheckpoints) {
    Model model;
    GuiTask task = model.run(CancellationToken(), 1);
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    bool awaited = false;
    // A coroutine lambda must outlive its task: its captures live in the lambda object.
    auto waiter = [&](CancellationToken) -> GuiTask {
        co_await whenDone(&model, task.finished());
        awaited = true;
    };
    // The returned task is dropped at once, yet the waiter must still run to its end: giving up
    // the handle does not stop the body.
    waiter(CancellationToken());
    ASSERT_TRUE(test::spinUntil([&] { return awaited; }));
    EXPECT_EQ(model.log.back(), QStringLiteral("cancelled"));
}

TEST(GuiTask, IsAbandonedWhenItsContextGoesAway) {
    auto model = std::make_unique<Model>();
    auto released = std::make_shared<std::atomic<bool>>(false);
    SerialExecutor other;
    bool resumed = false;
    auto body = [&](CancellationToken) -> GuiTask {
        // The job blocks until it is released, so the await is surely pending when the model goes.
        // It runs on a separate executor because the model's own is destroyed with the model, and
        // it holds its own share of the flag.
        co_await on(model.get(), other.run([released] {
            while (!released->load())
                QThread::msleep(1);
        }));
        resumed = true;
    };
    GuiTask waiting = body(CancellationToken());
    model.reset();
    released->store(true);
    // The task must count as ended although its body never got past the await.
    ASSERT_TRUE(test::spinUntil([&] { return !waiting.isRunning(); }));
    EXPECT_FALSE(resumed);
}

namespace {

// A model whose tasks report what escapes them.
class ReportingModel : public QObject, public FailureSink {
public:
    SerialExecutor actor;
    std::vector<QString> reported;

    // An exception_ptr shows its type only when rethrown, so the failure is thrown again here to
    // read its detail.
    void reportFailure(const std::exception_ptr& failure) override {
        try {
            std::rethrow_exception(failure);
        } catch (const DatabaseError& error) {
            reported.push_back(error.detail());
        } catch (...) {
            reported.push_back(QStringLiteral("?"));
        }
    }

    GuiTask failing(CancellationToken) {
        co_await on(this, actor.run([] { throw DatabaseError(QStringLiteral("Disk full."), 13); }));
    }
};

// Lets escaped failures through to their route instead of stopping the debug build.
struct EscapesAllowed {
    // The initializer saves the old setting and clears it in one step. The destructor restores it
    // even when an ASSERT leaves the test early.
    bool before = std::exchange(assertOnEscapedTaskFailure(), false);
    ~EscapesAllowed() { assertOnEscapedTaskFailure() = before; }
};

} // namespace

TEST(GuiTask, AFailureThatEscapesTheBodyReachesTheOwnersFailureRoute) {
    EscapesAllowed allowed;
    ReportingModel model;
    GuiTask task = model.failing(CancellationToken());
    ASSERT_TRUE(test::spinUntil([&] { return !task.isRunning(); }));
    EXPECT_EQ(model.reported, std::vector<QString>{QStringLiteral("Disk full.")});
}

TEST(GuiTask, AFailureOfATaskWithoutOwnerGoesToTheProcessHandler) {
    EscapesAllowed allowed;
    std::vector<std::exception_ptr> handled;
    // The handler serves the whole process and refers to the local `handled`, so it is removed
    // before that vector goes.
    setUnhandledTaskFailureHandler([&](const std::exception_ptr& failure) { handled.push_back(failure); });
    SerialExecutor actor;
    QObject context;
    // The context is a plain QObject and no FailureSink, which leaves the process handler as the
    // route.
    auto body = [&](CancellationToken) -> GuiTask {
        co_await on(&context, actor.run([] { throw DatabaseError(QStringLiteral("Gone."), 1); }));
    };
    GuiTask task = body(CancellationToken());
    ASSERT_TRUE(test::spinUntil([&] { return !task.isRunning(); }));
    setUnhandledTaskFailureHandler({});
    EXPECT_EQ(handled.size(), 1U);
}
