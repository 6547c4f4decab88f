#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Runtime/PluginIsolation.h"
#include "OrvikCore/Plugins/Package/PluginJSONBounds.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerProcess.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"
#include "OrvikCore/Plugins/Runtime/PluginWire.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPromise>
#include <QUnhandledException>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <coroutine>
#include <csignal>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

constexpr int databaseCallLimit = 8;
constexpr double validationPeriod = 0.1;
// The longest the loop waits before it looks at every run again.
constexpr int passMilliseconds = 5;

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromLatin1(sentence), 1); }

// Calls a handler; one that throws instead of returning a failed future fails the same way.
template <class T, class F>
QFuture<T> callHandler(F&& handler) {
    try {
        return handler();
    } catch (...) {
        return QtFuture::makeExceptionalFuture<T>(std::current_exception());
    }
}

// What the loop shares with other threads: new runs, the stop request and the eventfd that
// wakes the loop. Handler continuations and cancellation callbacks hold it, so it outlives the
// loop when they fire late.
struct PluginRuntimeMailbox {
    std::mutex lock;
    std::vector<std::function<void()>> arrivals;
    bool stopping = false;
    FileDescriptor event;

    void wake() const {
        const std::uint64_t one = 1;
        const ssize_t written = ::write(event.get(), &one, sizeof one);
        static_cast<void>(written); // a full counter already wakes the loop
    }
};

// What the runner file was when a spare was copied from it: a spare is used only while the file is
// still that file, unchanged, as a run starting now would find it.
struct RunnerStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static std::optional<RunnerStamp> of(const QString& path) {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return std::nullopt;
        return RunnerStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }

    bool operator==(const RunnerStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The coroutine that drives one run on the loop. It starts suspended and ends suspended, so the
// loop resumes it and destroys its frame.
struct RunTask {
    struct promise_type {
        RunTask get_return_object() { return RunTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); } // the body catches every failure
    };
    std::coroutine_handle<promise_type> handle;
};

} // namespace

class PluginRuntime::Loop {
public:
    explicit Loop(const PluginRuntime& owner);
    ~Loop();

    QFuture<PluginReply> submit(PluginRequest request, DatabaseCallHandler databaseCall, JobEventHandler jobEvent,
                                JobValidator validateJob, CancellationToken token);

private:
    enum class Wait { nothing, pass, handler };

    // One run; owned by the loop thread and never shared with another run.
    struct Run {
        PluginRequest request;
        DatabaseCallHandler databaseCall;
        JobEventHandler jobEvent;
        JobValidator validateJob;
        CancellationToken token;
        CancellationToken::Registration wakeOnCancel;
        QPromise<PluginReply> promise;

        bool slotHeld = false;
        std::shared_ptr<PluginRunnerProcess> process;
        FileDescriptor input;
        FileDescriptor output;
        std::unique_ptr<PluginRunnerWatchdog> watchdog;
        PluginWire wire;
        double deadline = 0;
        double nextValidation = 0;
        bool outputClosed = false;
        bool exited = false;
        std::optional<QByteArray> finalReply;
        int databaseCalls = 0;
        PluginJobEvents tally;

        Wait wait = Wait::nothing;
        std::function<bool()> handlerFinished;
        std::coroutine_handle<> coroutine;
    };

    // Suspends the run until the loop's next pass over it.
    struct NextPass {
        Run& run;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) noexcept { run.wait = Wait::pass; }
        void await_resume() const {
            run.wait = Wait::nothing;
            run.token.throwIfCancelled();
        }
    };

    // Parks the run until `future` has finished or the run is cancelled; gives the future back.
    template <class T>
    struct Handler {
        Run& run;
        QFuture<T> future;
        std::shared_ptr<PluginRuntimeMailbox> mailbox;

        bool await_ready() const noexcept { return future.isFinished(); }
        void await_suspend(std::coroutine_handle<>) {
            run.wait = Wait::handler;
            run.handlerFinished = [watched = future]() { return watched.isFinished(); };
            // Wakes the loop at once; the loop also looks at the future on every turn, in case
            // the continuation is replaced or the future is cancelled.
            future.then(QtFuture::Launch::Sync, [box = mailbox](const QFuture<T>&) { box->wake(); });
        }
        QFuture<T> await_resume() {
            run.wait = Wait::nothing;
            run.handlerFinished = nullptr;
            run.token.throwIfCancelled();
            return future;
        }
    };

    // A runner started ahead of its run, waiting for a request; the loop thread's only.
    struct StartedSpare {
        std::shared_ptr<PluginRunnerProcess> process;
        FileDescriptor input;
        FileDescriptor output;
        bool verified = false; // started from a copy that passed the isolation check
        RunnerStamp stamp;
    };

    void main();
    std::vector<std::function<void()>> takeArrivals();
    void acceptArrivals();
    void stopAll();
    RunTask drive(Run& run);
    void begin(Run& run);
    void stop(Run& run) noexcept;
    bool eventsAllowed(const Run& run) const;
    // The steps of a pass over the frames of a run: a database call counted and read, its
    // response queued for the runner, a job event checked and tallied.
    static PluginDatabaseCall admitCall(Run& run, const QByteArray& body);
    static void queueResponse(Run& run, const PluginDatabaseResponse& response);
    PluginJobEvent admitEvent(Run& run, const QByteArray& body) const;
    // The end of a run whose runner has exited: its reply, refused unless the runner exited
    // cleanly after one complete reply, or the failure the plugin reported.
    static PluginReply takeReply(Run& run);
    bool spareServes(const Run& run);
    void discardSpare() noexcept;
    void replenishSpare() noexcept;

    const PluginRuntime& owner_;
    std::shared_ptr<PluginRuntimeMailbox> mailbox_;
    std::list<std::unique_ptr<Run>> runs_; // loop thread only
    std::vector<std::shared_ptr<PluginRunnerProcess>> dying_; // killed, not yet reaped
    std::optional<StartedSpare> spare_;
    std::thread thread_;
};

PluginRuntime::Loop::Loop(const PluginRuntime& owner)
    : owner_(owner), mailbox_(std::make_shared<PluginRuntimeMailbox>()) {
    mailbox_->event = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mailbox_->event.isValid())
        qFatal("Cannot create the plugin runtime's event descriptor: %s", std::strerror(errno));
    thread_ = std::thread([this] { main(); });
}

PluginRuntime::Loop::~Loop() {
    {
        const std::lock_guard guard(mailbox_->lock);
        mailbox_->stopping = true;
    }
    mailbox_->wake();
    thread_.join();
}

QFuture<PluginReply> PluginRuntime::Loop::submit(PluginRequest request, DatabaseCallHandler databaseCall,
                                                 JobEventHandler jobEvent, JobValidator validateJob,
                                                 CancellationToken token) {
    auto run = std::make_unique<Run>();
    run->request = std::move(request);
    run->databaseCall = std::move(databaseCall);
    run->jobEvent = std::move(jobEvent);
    run->validateJob = std::move(validateJob);
    run->token = std::move(token);
    run->promise.start();
    QFuture<PluginReply> future = run->promise.future();
    run->wakeOnCancel = run->token.onCancel([box = mailbox_] { box->wake(); });
    {
        const std::lock_guard guard(mailbox_->lock);
        if (mailbox_->stopping) {
            run->promise.setException(std::make_exception_ptr(Cancelled()));
            run->promise.finish();
            return future;
        }
        // The run moves to the loop thread inside the closure (std::function needs a copyable
        // callable, hence the shared pointer).
        auto shared = std::make_shared<std::unique_ptr<Run>>(std::move(run));
        mailbox_->arrivals.push_back([this, shared] { runs_.push_back(std::move(*shared)); });
    }
    mailbox_->wake();
    return future;
}

std::vector<std::function<void()>> PluginRuntime::Loop::takeArrivals() {
    std::vector<std::function<void()>> arrivals;
    const std::lock_guard guard(mailbox_->lock);
    arrivals.swap(mailbox_->arrivals);
    return arrivals;
}

void PluginRuntime::Loop::acceptArrivals() {
    for (const std::function<void()>& arrival : takeArrivals()) {
        arrival();
        Run& run = *runs_.back();
        run.coroutine = drive(run).handle;
    }
}

void PluginRuntime::Loop::main() {
    std::vector<pollfd> polled;
    for (;;) {
        {
            const std::lock_guard guard(mailbox_->lock);
            if (mailbox_->stopping)
                break;
        }
        acceptArrivals();

        // Resume every run that can go on: a new one, one due for a pass, one whose handler has
        // finished or that was cancelled meanwhile.
        for (auto it = runs_.begin(); it != runs_.end();) {
            Run& run = **it;
            const bool ready = run.wait != Wait::handler || run.token.isCancelled() || run.handlerFinished();
            if (ready)
                run.coroutine.resume();
            if (run.coroutine.done()) {
                run.coroutine.destroy();
                it = runs_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(dying_, [](const std::shared_ptr<PluginRunnerProcess>& process) { return process->reap(); });

        polled.clear();
        polled.push_back(pollfd{mailbox_->event.get(), POLLIN, 0});
        for (const std::unique_ptr<Run>& run : runs_) {
            if (run->wait != Wait::pass)
                continue;
            if (!run->outputClosed)
                polled.push_back(pollfd{run->output.get(), POLLIN, 0});
            if (!run->wire.idle())
                polled.push_back(pollfd{run->input.get(), POLLOUT, 0});
            if (!run->exited)
                polled.push_back(pollfd{run->process->pidDescriptor(), POLLIN, 0});
        }
        for (const std::shared_ptr<PluginRunnerProcess>& process : dying_)
            polled.push_back(pollfd{process->pidDescriptor(), POLLIN, 0});
        // Runs look at their deadline, watchdog and cancellation at least every 5 ms; killed
        // runners only need their exit, and an idle loop only its wake-ups.
        const int timeout = runs_.empty() ? -1 : passMilliseconds;
        if (::poll(polled.data(), polled.size(), timeout) > 0 && (polled.front().revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            const ssize_t got = ::read(mailbox_->event.get(), &count, sizeof count);
            static_cast<void>(got);
        }
    }
    stopAll();
}

void PluginRuntime::Loop::stopAll() {
    for (const std::unique_ptr<Run>& run : runs_) {
        // Destroying a suspended coroutine destroys its frame without running the rest of it.
        run->coroutine.destroy();
        stop(*run);
        run->promise.setException(std::make_exception_ptr(Cancelled()));
        run->promise.finish();
    }
    runs_.clear();
    for (const std::function<void()>& arrival : takeArrivals()) {
        arrival();
        Run& run = *runs_.back();
        run.promise.setException(std::make_exception_ptr(Cancelled()));
        run.promise.finish();
    }
    runs_.clear();
    // The runtime's end reaps every runner it started: an owner that exits right after (a tool)
    // leaves none to be adopted.
    if (spare_) {
        spare_->process->killAndReap();
        spare_.reset();
    }
    for (const std::shared_ptr<PluginRunnerProcess>& process : dying_)
        process->killAndReap();
    dying_.clear();
}

bool PluginRuntime::Loop::eventsAllowed(const Run& run) const {
    return (run.request.job || run.request.command || run.request.inspector) && run.jobEvent;
}

// Whether the spare can take `run`: kept, alive, from the runner file as it is now, and checked
// when the run requires isolation. A spare that can take no run any more is discarded; one that
// is only unchecked stays for runs that do not require isolation.
bool PluginRuntime::Loop::spareServes(const Run& run) {
    if (!spare_)
        return false;
    if (!spare_->process->running() || RunnerStamp::of(owner_.executable()) != spare_->stamp) {
        discardSpare();
        return false;
    }
    return spare_->verified || !run.request.requiresIsolation;
}

void PluginRuntime::Loop::discardSpare() noexcept {
    if (!spare_)
        return;
    spare_->process->kill();
    if (!spare_->process->reap())
        dying_.push_back(spare_->process);
    spare_.reset();
}

// Starts the next spare after a run, unless one waits already. A spare that cannot start is not
// an error of anyone's run: the next run starts its own runner and meets the failure there.
void PluginRuntime::Loop::replenishSpare() noexcept {
    if (owner_.spare_ != PluginRuntime::Spare::kept || spare_)
        return;
    try {
        // The stamp is taken before the copy: a file changed after it no longer matches.
        const std::optional<RunnerStamp> stamp = RunnerStamp::of(owner_.executable());
        if (!stamp)
            return;
        const FileDescriptor checked = PluginIsolation::open(owner_.executable());
        PluginRunnerProcess::Pipes pipes;
        std::shared_ptr<PluginRunnerProcess> process = PluginRunnerProcess::start(owner_.executable(), checked.get(), pipes);
        spare_ = StartedSpare{std::move(process), std::move(pipes.input), std::move(pipes.output), checked.isValid(), *stamp};
    } catch (...) {
    }
}

// The start of a run up to the queued request: checks, slot, process (the spare's, or started
// now), pipes, watchdog.
void PluginRuntime::Loop::begin(Run& run) {
    run.token.throwIfCancelled();
    const bool fromSpare = spareServes(run);
    FileDescriptor checked;
    if (run.request.requiresIsolation && !fromSpare) {
        checked = PluginIsolation::open(owner_.executable());
        if (!checked.isValid())
            refuse("User plugins require the signed, isolated Orvik helper. Rebuild or reinstall Orvik.");
    }
    const QByteArray body = run.request.toJson();
    if (body.size() > PluginWire::requestLimit)
        refuse("Plugin input exceeds 512 KiB.");

    owner_.admission().acquire();
    run.slotHeld = true;

    if (fromSpare) {
        run.process = std::move(spare_->process);
        run.input = std::move(spare_->input);
        run.output = std::move(spare_->output);
        spare_.reset();
    } else {
        PluginRunnerProcess::Pipes pipes;
        run.process = PluginRunnerProcess::start(owner_.executable(), checked.get(), pipes);
        run.input = std::move(pipes.input);
        run.output = std::move(pipes.output);
        checked.reset();
    }
    PluginWire::configure(run.output.get());
    PluginWire::configure(run.input.get());

    const double start = owner_.clock_();
    run.deadline = start + (run.request.job ? owner_.jobTimeout() : owner_.timeout());
    // The runner's own limit is in place before it has the request; the watchdog keeps it ahead.
    run.process->keepProcessorLimitAhead(run.deadline - start);
    run.watchdog = std::make_unique<PluginRunnerWatchdog>(run.process, run.deadline, owner_.memoryLimit(), owner_.clock_);
    run.wire = PluginWire(body);
}

// Every end of a run: the watchdog stops, a runner still running is killed, the pipes close and
// the slot goes back. A runner not yet reaped stays with the loop until its exit is seen.
void PluginRuntime::Loop::stop(Run& run) noexcept {
    if (run.watchdog) {
        run.watchdog->stop();
        run.watchdog.reset();
    }
    if (run.process) {
        if (run.process->running())
            run.process->kill();
        if (!run.process->reap())
            dying_.push_back(run.process);
        run.process.reset();
    }
    run.input.reset();
    run.output.reset();
    if (run.slotHeld) {
        run.slotHeld = false;
        owner_.admission().release();
    }
    run.wakeOnCancel = CancellationToken::Registration();
}

namespace {

// The response to a database call from the handler's answer: its result, or the sentence of its
// failure.
PluginDatabaseResponse responseOf(QFuture<PluginQueryResult>& answer) {
    try {
        rethrowFailure(answer);
        return PluginDatabaseResponse::success(answer.result());
    } catch (...) {
        return PluginDatabaseResponse::failure(failureSentence(std::current_exception()));
    }
}

} // namespace

PluginDatabaseCall PluginRuntime::Loop::admitCall(Run& run, const QByteArray& body) {
    if (++run.databaseCalls > databaseCallLimit)
        refuse("A command may make at most eight database calls.");
    return PluginDatabaseCall::fromJson(body);
}

void PluginRuntime::Loop::queueResponse(Run& run, const PluginDatabaseResponse& response) {
    run.token.throwIfCancelled();
    run.watchdog->check();
    const QByteArray encoded = response.toJson();
    if (encoded.size() > PluginWire::responseLimit)
        refuse("Database response exceeds its limit.");
    run.wire.queue(PluginWire::responseKind, encoded);
}

PluginJobEvent PluginRuntime::Loop::admitEvent(Run& run, const QByteArray& body) const {
    if (!eventsAllowed(run))
        refuse("Unexpected job event.");
    PluginJobEvent event = PluginJobEvent::fromJson(body);
    if (!run.request.job && !run.request.inspector && event.kind != u"log")
        refuse("Commands may only emit log events.");
    run.tally.accept(event);
    return event;
}

PluginReply PluginRuntime::Loop::takeReply(Run& run) {
    run.process->reap();
    if (!run.process->exitedCleanly())
        refuse("Plugin runner stopped unexpectedly.");
    if (!run.finalReply || !run.wire.incoming().isEmpty())
        refuse("Incomplete plugin response.");
    PluginReply reply = PluginReply::fromJson(*run.finalReply);
    if (reply.error) {
        const QString said = firstCharacters(*reply.error, PluginDatabaseResponse::errorCharacterLimit);
        if (said.trimmed().isEmpty())
            refuse("The plugin failed without a message.");
        throw DatabaseError(said, 1);
    }
    return reply;
}

RunTask PluginRuntime::Loop::drive(Run& run) {
    try {
        begin(run);
        for (;;) {
            // One pass.
            run.watchdog->check();
            run.token.throwIfCancelled();
            const double now = owner_.clock_();
            if (now >= run.deadline)
                refuse("Plugin execution timed out.");
            if (run.request.job && run.nextValidation <= now) {
                if (run.validateJob) {
                    QFuture<void> validation = co_await Handler<void>{
                        run, callHandler<void>([&run] { return run.validateJob(); }), mailbox_};
                    rethrowFailure(validation);
                }
                run.nextValidation = owner_.clock_() + validationPeriod;
            }
            run.wire.write(run.input.get());
            if (!run.outputClosed)
                run.outputClosed = run.wire.read(run.output.get());

            while (std::optional<PluginFrame> frame = run.wire.next()) {
                if (run.finalReply)
                    refuse("Unexpected data after plugin completion.");
                PluginJSONBounds::validate(frame->body);
                if (frame->kind == PluginWire::replyKind) {
                    run.finalReply = frame->body;
                } else if (frame->kind == PluginWire::callKind) {
                    const PluginDatabaseCall call = admitCall(run, frame->body);
                    PluginDatabaseResponse response;
                    if (!run.databaseCall) {
                        response = PluginDatabaseResponse::failure(
                            QStringLiteral("No database permission or session is available."));
                    } else {
                        QFuture<PluginQueryResult> answer = co_await Handler<PluginQueryResult>{
                            run,
                            callHandler<PluginQueryResult>([&run, &call] { return run.databaseCall(call, run.deadline); }),
                            mailbox_};
                        response = responseOf(answer);
                    }
                    queueResponse(run, response);
                } else {
                    const PluginJobEvent event = admitEvent(run, frame->body);
                    QFuture<void> handled = co_await Handler<void>{
                        run, callHandler<void>([&run, &event] { return run.jobEvent(event); }), mailbox_};
                    rethrowFailure(handled);
                    run.token.throwIfCancelled();
                    run.wire.queue(PluginWire::acknowledgementKind, QByteArray());
                }
            }

            if (!run.process->running()) {
                run.exited = true;
                if (run.outputClosed)
                    break;
            }
            co_await NextPass{run};
        }

        // Finishing.
        run.token.throwIfCancelled();
        run.watchdog->check();
        if (run.request.job && run.validateJob) {
            QFuture<void> validation =
                co_await Handler<void>{run, callHandler<void>([&run] { return run.validateJob(); }), mailbox_};
            rethrowFailure(validation);
        }
        PluginReply reply = takeReply(run);
        stop(run);
        run.promise.addResult(std::move(reply));
        run.promise.finish();
    } catch (...) {
        stop(run);
        run.promise.setException(std::current_exception());
        run.promise.finish();
    }
    replenishSpare();
}

PluginRuntime::PluginRuntime(QString executable, std::shared_ptr<PluginRunnerAdmission> admission, double timeout,
                             double jobTimeout, std::uint64_t memoryLimit, MonotonicClock clock, Spare spare)
    : executable_(std::move(executable)),
      admission_(std::move(admission)),
      timeout_(timeout),
      jobTimeout_(std::min(jobTimeout, defaultJobTimeout)),
      memoryLimit_(std::clamp(memoryLimit, smallestMemoryLimit, defaultMemoryLimit)),
      clock_(clock ? std::move(clock) : MonotonicClock(monotonicSeconds)),
      spare_(spare) {
    // A runner that closes its input must make our write fail with EPIPE, not end the process:
    // SIGPIPE is ignored once, unless someone already handles it.
    static std::once_flag ignoreBrokenPipes;
    std::call_once(ignoreBrokenPipes, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
    });
    loop_ = std::make_unique<Loop>(*this);
}

PluginRuntime::~PluginRuntime() = default;

QString PluginRuntime::bundledRunner() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../libexec/orvik/OrvikPluginRunner"));
}

bool PluginRuntime::supportsUserPlugins() const { return PluginIsolation::available(executable_); }

QFuture<PluginReply> PluginRuntime::invoke(PluginRequest request, DatabaseCallHandler databaseCall,
                                           JobEventHandler jobEvent, JobValidator validateJob,
                                           CancellationToken token) {
    return loop_->submit(std::move(request), std::move(databaseCall), std::move(jobEvent), std::move(validateJob),
                         std::move(token));
}

} // namespace orvik
