/*
 * Runs queued jobs one by one on a single thread that shares ownership of the queue with the
 * executor. Enqueueing and stopping change the queue under its mutex, while jobs run or are
 * abandoned outside it.
 */
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <pthread.h>

namespace orvik {

SerialExecutor::SerialExecutor(QString name) : queue_(std::make_shared<Queue>()) {
    thread_ = std::thread([queue = queue_, name = std::move(name)] {
        if (!name.isEmpty())
            pthread_setname_np(pthread_self(), name.left(15).toUtf8().constData());
        loop(queue);
    });
}

SerialExecutor::~SerialExecutor() {
    std::deque<std::unique_ptr<Job>> abandoned;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
        // Taken out under the lock but failed after it, since a continuation run by abandon may
        // call enqueue, which locks the same mutex.
        abandoned.swap(queue_->jobs);
    }
    queue_->wake.notify_all();
    for (auto& job : abandoned)
        job->abandon();
    if (isCurrent())
        thread_.detach(); // released from inside a job: the loop ends after it by itself
    else
        thread_.join();
}

void SerialExecutor::enqueue(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->stopping) {
            queue_->jobs.push_back(std::move(job));
            job = nullptr;
        }
    }
    // Still held here only when the executor is stopping.
    if (job)
        job->abandon();
    else
        queue_->wake.notify_one();
}

void SerialExecutor::loop(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
            // Empty here means stopping, because otherwise the wait ends only with a job queued.
            if (queue->jobs.empty())
                return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        job->run();
    }
}

} // namespace orvik
