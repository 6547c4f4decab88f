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
        try {
            co_await on(this, actor.run([] { throw DatabaseError(QStringLiteral("Boom."), 1); }));
        } catch (const DatabaseError& error) {
            log.push_back(error.detail());
        }
        threads.push_back(QThread::currentThread());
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
        co_await on(model.get(), other.run([released] {
            while (!released->load())
                QThread::msleep(1);
        }));
        resumed = true;
    };
    GuiTask waiting = body(CancellationToken());
    model.reset();
    released->store(true);
    ASSERT_TRUE(test::spinUntil([&] { return !waiting.isRunning(); }));
    EXPECT_FALSE(resumed);
}
