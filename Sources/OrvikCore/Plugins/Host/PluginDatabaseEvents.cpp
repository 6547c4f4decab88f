#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"

#include <QDateTime>
#include <QPromise>

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <thread>

namespace orvik {

namespace {

constexpr qsizetype maxCursorBytes = 100;
constexpr qsizetype keptEventCount = 32;
constexpr std::chrono::milliseconds samplePeriod{50};
constexpr double longestWaitSeconds = 1.0;
constexpr double deadlineMarginSeconds = 0.1;

DatabaseError invalidCursor() {
    return DatabaseError(QStringLiteral("Invalid event cursor."), 1);
}

// The event time: UTC, whole seconds, "Z" for the zone.
QString eventTimeNow() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// The number of a cursor: an optional sign and ASCII digits, within 64 bits.
std::optional<std::int64_t> cursorNumber(const QString& text) {
    qsizetype index = 0;
    bool negative = false;
    if (index < text.size() && (text[index] == u'+' || text[index] == u'-')) {
        negative = text[index] == u'-';
        ++index;
    }
    if (index == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (; index < text.size(); ++index) {
        const char16_t c = text[index].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Accumulated as a negative number so that the most negative value fits as well.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<std::int64_t>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

PluginSQLValue textCell(const QString& text) {
    return PluginSQLValue{QStringLiteral("text"), text.toUtf8()};
}

// One value of a one-row pragma.
SQLiteValue pragmaValue(const std::shared_ptr<SQLiteConnection>& connection, const char* sql) {
    SQLiteStatement statement = connection->prepare(QByteArray(sql));
    if (!statement.step())
        throw DatabaseError(QStringLiteral("Change metadata unavailable."), 1);
    return statement.value(0);
}

// One thread for the pauses of every change wait: it holds each step until its time, then runs
// it. A step only hands work to an actor, so it never keeps the others waiting.
//
// One for the process, made on first use and never freed (as the runner reaper is): change waits
// of any session, on any actor thread, may still hand it a step while the process exits, so it
// has no destructor that could stop or join its thread under them. Steps still pending at exit
// are never run.
class DelayedSteps {
public:
    using Clock = std::chrono::steady_clock;

    static DelayedSteps& shared() {
        static DelayedSteps* const steps = new DelayedSteps;
        return *steps;
    }

    void after(Clock::duration delay, std::function<void()> step) {
        {
            std::lock_guard lock(mutex_);
            steps_.emplace(Clock::now() + delay, std::move(step));
            if (!started_) {
                std::thread([this] { loop(); }).detach();
                started_ = true;
            }
        }
        wake_.notify_one();
    }

private:
    DelayedSteps() = default;

    void loop() {
        pthread_setname_np(pthread_self(), "ChangeWaits");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (steps_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto due = steps_.begin()->first;
            if (Clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            std::function<void()> step = std::move(steps_.begin()->second);
            steps_.erase(steps_.begin());
            lock.unlock();
            step();
            step = nullptr; // released outside the lock: it may finish a promise
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> steps_; // equal times keep their order
    bool started_ = false; // the thread runs
};

// One events call from its first job on the actor to its answer. A call whose work is dropped
// (the session went away during a pause) ends with Cancelled.
struct ChangeWait {
    ChangeWait() { promise.start(); }
    ~ChangeWait() {
        if (!settled)
            fail(std::make_exception_ptr(Cancelled()));
    }
    ChangeWait(const ChangeWait&) = delete;
    ChangeWait& operator=(const ChangeWait&) = delete;

    void answer(PluginQueryResult result) {
        promise.addResult(std::move(result));
        promise.finish();
        settled = true;
    }
    void fail(std::exception_ptr failure) {
        promise.setException(std::move(failure));
        promise.finish();
        settled = true;
    }

    QPromise<PluginQueryResult> promise;
    bool settled = false;
    CancellationToken token; // the calling task's
    std::int64_t position = 0;
    double limit = 0; // seconds on the session's clock
    // On the actor: one sample, then either the answer or another pause.
    std::function<void(const std::shared_ptr<ChangeWait>&)> step;
    // From the pause thread: queues `step` on the actor, unless the session is gone.
    std::function<void(std::shared_ptr<ChangeWait>)> resume;
};

void pauseThenResume(std::shared_ptr<ChangeWait> wait) {
    DelayedSteps::shared().after(samplePeriod, [wait = std::move(wait)]() mutable {
        auto resume = wait->resume;
        resume(std::move(wait));
    });
}

} // namespace

void PluginDatabase::appendChange(QString kind) {
    ++eventSequence_;
    changeEvents_.append(ChangeEvent{eventSequence_, std::move(kind), eventTimeNow()});
    if (changeEvents_.size() > keptEventCount)
        changeEvents_.remove(0, changeEvents_.size() - keptEventCount);
}

void PluginDatabase::sampleChanges() {
    checkJobSession();
    if (!eventConnection_) {
        SQLiteConnection::Options options;
        options.readOnly = true;
        options.cancellation = cancellation_;
        eventConnection_ = SQLiteConnection::open(databasePath_, options);
    }
    SQLiteValue version = pragmaValue(eventConnection_, "PRAGMA data_version");
    SQLiteValue schema = pragmaValue(eventConnection_, "PRAGMA schema_version");
    // One event per sample; a schema change outranks the data change that comes with it.
    if (!eventVersion_)
        appendChange(QStringLiteral("opened"));
    else if (!eventSchema_ || schema != *eventSchema_)
        appendChange(QStringLiteral("schemaChanged"));
    else if (version != *eventVersion_)
        appendChange(QStringLiteral("databaseChanged"));
    eventVersion_ = std::move(version);
    eventSchema_ = std::move(schema);
}

QFuture<PluginQueryResult> PluginDatabase::events(std::optional<QString> after, bool wait, double deadline) {
    auto call = std::make_shared<ChangeWait>();
    call->token = CancellationToken::current();
    QFuture<PluginQueryResult> future = call->promise.future();

    // The answer from `position` on, built on the actor after a last validity check.
    auto answer = [this](std::int64_t position, bool reset) {
        checkJobSession();
        const std::int64_t oldestKnown = changeEvents_.isEmpty() ? 0 : changeEvents_.first().sequence - 1;
        const bool dropped = position < oldestKnown;
        auto cursor = [this](std::int64_t sequence) {
            return textCell(eventSession_ + u':' + QString::number(sequence));
        };
        PluginQueryResult result;
        result.columns = {QStringLiteral("cursor"), QStringLiteral("kind"), QStringLiteral("timestamp")};
        if (reset || dropped)
            result.rows.append({cursor(eventSequence_), textCell(QStringLiteral("reset")), textCell(eventTimeNow())});
        for (const ChangeEvent& event : changeEvents_) {
            if (event.sequence > position)
                result.rows.append({cursor(event.sequence), textCell(event.kind), textCell(event.time)});
        }
        if (result.rows.isEmpty())
            result.rows.append({cursor(eventSequence_), textCell(QStringLiteral("idle")), textCell(QString())});
        result.truncated = dropped;
        return result;
    };

    call->step = [this, answer](const std::shared_ptr<ChangeWait>& self) {
        try {
            const CancellationToken::Scope scope(self->token);
            self->token.throwIfCancelled();
            try {
                sampleChanges();
            } catch (const DatabaseError& error) {
                // Another program's commit kept the file locked past the busy timeout: what it
                // commits is what the caller waits for, so the next sample looks again.
                if (error.primaryCode() != SQLITE_BUSY)
                    throw;
            }
            if (eventSequence_ == self->position && clock_() < self->limit)
                return pauseThenResume(self);
            self->answer(answer(self->position, false));
        } catch (...) {
            self->fail(std::current_exception());
        }
    };
    call->resume = [liveness = liveness_](std::shared_ptr<ChangeWait> self) {
        std::lock_guard guard(liveness->lock);
        if (!liveness->owner)
            return; // the session is gone: `self` ends the call with Cancelled
        liveness->owner->executor_.run([self = std::move(self)] { self->step(self); });
    };

    executor_.run([this, call, answer, after = std::move(after), wait, deadline] {
        try {
            const CancellationToken::Scope scope(call->token);
            std::int64_t position = 0;
            bool reset = false;
            if (after) {
                // Too long a cursor is refused before anything is sampled.
                if (after->toUtf8().size() > maxCursorBytes)
                    throw invalidCursor();
                sampleChanges();
                const QStringList pieces = after->split(u':', Qt::SkipEmptyParts);
                if (pieces.size() != 2)
                    throw invalidCursor();
                const std::optional<std::int64_t> number = cursorNumber(pieces[1]);
                if (!number || *number < 0)
                    throw invalidCursor();
                if (pieces[0] != eventSession_) {
                    reset = true; // another session's cursor: everything kept is new to it
                } else {
                    if (*number > eventSequence_)
                        throw DatabaseError(QStringLiteral("Event cursor is ahead of this session."), 1);
                    position = *number;
                }
            } else {
                sampleChanges();
            }
            call->position = position;
            const double start = clock_();
            call->limit = std::min(start + longestWaitSeconds, deadline - deadlineMarginSeconds);
            // Only a caller that has seen everything waits; the pauses leave the actor free.
            if (wait && !reset && position == eventSequence_ && start < call->limit)
                return pauseThenResume(call);
            call->answer(answer(position, reset));
        } catch (...) {
            call->fail(std::current_exception());
        }
    });
    return future;
}

} // namespace orvik
