#pragma once

// A runner of plugin requests that a test drives: every run is recorded and held until the test
// answers it (or a script answers it at once), its database calls are made through the handler
// the manager gave it, and its isolation answer can be held too.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"

#include <QFuture>
#include <QPromise>

#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvik::test {

class FakePluginRunner final : public PluginRunner {
public:
    // One run the manager started.
    class Run {
    public:
        PluginRequest request;
        PluginRuntime::DatabaseCallHandler databaseCall;
        PluginRuntime::JobEventHandler jobEvent; // empty when the run takes no events
        PluginRuntime::JobValidator validateJob;
        CancellationToken token;

        // Makes one database call of the plugin through the manager's handler.
        QFuture<PluginQueryResult> call(const PluginDatabaseCall& made) const {
            return databaseCall(made, std::numeric_limits<double>::max());
        }
        QFuture<PluginQueryResult> call(const QString& method) const {
            PluginDatabaseCall made;
            made.method = method;
            return call(made);
        }
        // Sends one job event of the plugin through the manager's handler.
        QFuture<void> event(const PluginJobEvent& sent) const { return jobEvent(sent); }
        void reply(const PluginReply& reply) {
            finish([&](QPromise<PluginReply>& promise) { promise.addResult(reply); });
        }
        void fail(const QString& sentence) {
            finish([&](QPromise<PluginReply>& promise) {
                promise.setException(std::make_exception_ptr(DatabaseError(sentence, 1)));
            });
        }
        bool isFinished() const {
            const std::lock_guard guard(lock_);
            return finished_;
        }

    private:
        friend class FakePluginRunner;
        template <class F>
        void finish(F&& answer) {
            const std::lock_guard guard(lock_);
            if (finished_)
                return;
            finished_ = true;
            answer(promise_);
            promise_.finish();
        }

        mutable std::mutex lock_;
        bool finished_ = false;
        QPromise<PluginReply> promise_;
        CancellationToken::Registration cancelled_;
    };

    // Answers a request at once when it gives a reply; runs it answers nothing to are held.
    std::function<std::optional<PluginReply>(const PluginRequest&)> script;
    bool isolation = true;
    // False: a cancelled run stays held until the test answers it, as a runner that has not
    // noticed the cancellation yet.
    bool honourCancellation = true;

    // The next isolation answers wait until releaseIsolation().
    void holdIsolation() {
        const std::lock_guard guard(lock_);
        heldIsolation_ = std::make_shared<QPromise<bool>>();
        heldIsolation_->start();
    }
    void releaseIsolation() {
        std::shared_ptr<QPromise<bool>> held;
        {
            const std::lock_guard guard(lock_);
            held = std::exchange(heldIsolation_, nullptr);
        }
        held->addResult(isolation);
        held->finish();
    }
    bool isolationAsked() const {
        const std::lock_guard guard(lock_);
        return isolationQuestions_ > 0;
    }
    // Waits until the isolation question has been asked `count` times.
    void waitForIsolationQuestion(int count = 1) {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, std::chrono::seconds(60), [&] { return isolationQuestions_ >= count; }))
            throw std::runtime_error("no isolation question came");
    }

    QFuture<bool> isolationAvailable() override {
        const std::lock_guard guard(lock_);
        ++isolationQuestions_;
        changed_.notify_all();
        if (heldIsolation_)
            return heldIsolation_->future();
        QPromise<bool> answer;
        answer.start();
        answer.addResult(isolation);
        answer.finish();
        return answer.future();
    }

    QFuture<PluginReply> invoke(PluginRequest request, PluginRuntime::DatabaseCallHandler databaseCall,
                                PluginRuntime::JobEventHandler jobEvent, PluginRuntime::JobValidator validateJob,
                                CancellationToken token) override {
        auto run = std::make_shared<Run>();
        run->request = std::move(request);
        run->databaseCall = std::move(databaseCall);
        run->jobEvent = std::move(jobEvent);
        run->validateJob = std::move(validateJob);
        run->token = token;
        run->promise_.start();
        QFuture<PluginReply> future = run->promise_.future();
        const std::optional<PluginReply> scripted = script ? script(run->request) : std::nullopt;
        {
            const std::lock_guard guard(lock_);
            runs_.push_back(run);
            changed_.notify_all();
        }
        // A cancelled run ends as the real runtime's does.
        if (honourCancellation)
            run->cancelled_ = token.onCancel([weak = std::weak_ptr<Run>(run)] {
            if (const auto cancelled = weak.lock())
                cancelled->finish([](QPromise<PluginReply>& promise) {
                    promise.setException(std::make_exception_ptr(Cancelled()));
                });
        });
        if (scripted)
            run->reply(*scripted);
        return future;
    }

    // The run started `index`-th (from 0), once it has started.
    std::shared_ptr<Run> waitForRun(std::size_t index) {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, std::chrono::seconds(60), [&] { return runs_.size() > index; }))
            throw std::runtime_error("the run did not start");
        return runs_[index];
    }
    std::size_t runCount() const {
        const std::lock_guard guard(lock_);
        return runs_.size();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Run>> runs_;
    std::shared_ptr<QPromise<bool>> heldIsolation_;
    int isolationQuestions_ = 0;
};

} // namespace orvik::test
