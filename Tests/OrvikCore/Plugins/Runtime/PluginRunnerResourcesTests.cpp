/*
 * Tests the limits placed on plugin runners: how many may be active at once, and how long one may
 * run and how much memory it may use. Admission is tried by filling its slots, first in order and
 * then from competing threads. Six watchdog tests call sample() by hand on a fake target with a
 * settable clock, so times and sizes are exact. The last two fork a real child, watch it through
 * ProcessTarget and collect it with reap().
 */
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "Support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orvik;
using orvik::test::expectThrow;

namespace {

const QString timedOut = QStringLiteral("Plugin execution timed out.");
const QString overMemory = QStringLiteral("Plugin runner exceeded its memory watchdog limit.");
const QString noAccounting = QStringLiteral("Plugin resource accounting is unavailable; execution stopped.");

class FakeTarget : public PluginRunnerWatchdog::Target {
public:
    bool running() override { return isRunning; }
    // Counts the call but leaves isRunning true, so a second kill by a later sample would show up
    // in the count.
    bool kill() override {
        ++kills;
        return true;
    }
    std::optional<std::uint64_t> footprint() override {
        if (exitWhileMeasured)
            isRunning = false;
        return bytes;
    }
    void keepProcessorLimitAhead(double remaining) override { processorLimitsAhead.push_back(remaining); }

    bool isRunning = true;
    bool exitWhileMeasured = false; // the process ends during the memory query
    std::optional<std::uint64_t> bytes = 1000;
    int kills = 0;
    std::vector<double> processorLimitsAhead;
};

struct WatchdogFixture {
    std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
    double now = 0;
    // The clock lambda reads now through this, so the fixture must not be copied or moved, and
    // target and now are declared first because the watchdog is built from them. The target's
    // default footprint of 1000 equals the limit and so passes.
    PluginRunnerWatchdog watchdog{target, 10.0, 1000, [this] { return now; }, false};
};

// A child process that only waits to be killed.
pid_t sleepingChild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;)
            ::pause();
    }
    return pid;
}

// A real process, watched as the plugin runtime watches its runner.
class ProcessTarget : public PluginRunnerWatchdog::Target {
public:
    explicit ProcessTarget(pid_t pid) : pid_(pid) {}
    bool running() override {
        siginfo_t info{};
        // WNOWAIT leaves the exit status for reap() to collect. With WNOHANG, waitid also succeeds
        // when nothing has exited, and then si_pid stays 0, which means still running. Once the
        // child has been reaped the call fails and the answer is false.
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    bool kill() override { return ::kill(pid_, SIGKILL) == 0; }
    std::optional<std::uint64_t> footprint() override {
        QFile statm(QStringLiteral("/proc/%1/statm").arg(pid_));
        if (!statm.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QList<QByteArray> fields = statm.readAll().split(' ');
        bool ok = false;
        // The second field is the resident size in pages: 40 with 4096-byte pages gives 163840
        // bytes. With fewer than two fields ok stays false, and the result is no reading rather
        // than zero.
        const std::uint64_t pages = fields.size() > 1 ? fields[1].toULongLong(&ok) : 0;
        if (!ok)
            return std::nullopt;
        return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    }

private:
    pid_t pid_;
};

// Reaps the child, waiting at most `seconds`; kills it first when it is still alive then.
// Returns the wait status and whether it ended by itself in time.
std::pair<int, bool> reap(pid_t pid, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    // With 0 seconds the loop is skipped and the child is killed at once.
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return {status, true};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return {status, false};
}

} // namespace

TEST(PluginRunnerAdmission, FifthAcquireIsRefusedUntilASlotIsReleased) {
    PluginRunnerAdmission admission(4);
    for (int index = 0; index < 4; ++index)
        admission.acquire();
    // The refused call throws instead of waiting and takes no slot, so active() stays at 4.
    const auto error = expectThrow<DatabaseError>([&] { admission.acquire(); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.detail(),
              QStringLiteral("Four plugin runners are already active. Wait for a job to finish and try again."));
    EXPECT_EQ(admission.active(), 4);
    admission.release();
    EXPECT_EQ(admission.active(), 3);
    EXPECT_NO_THROW(admission.acquire());
    EXPECT_EQ(admission.active(), 4);
}

TEST(PluginRunnerAdmission, CapacityIsAtLeastOne) {
    for (int capacity : {0, -1, -100}) {
        PluginRunnerAdmission admission(capacity);
        // Zero and negative capacities are raised to 1, so the first acquire succeeds and the
        // second is refused.
        EXPECT_EQ(admission.capacity(), 1) << capacity;
        admission.acquire();
        EXPECT_THROW(admission.acquire(), DatabaseError) << capacity;
    }
}

TEST(PluginRunnerAdmission, ConcurrentRunsNeverExceedTheCapacity) {
    PluginRunnerAdmission admission(3);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                try {
                    admission.acquire();
                } catch (const DatabaseError&) {
                    // A refused thread holds no slot, so releasing here would give away one that
                    // another thread still uses.
                    continue;
                }
                const int now = ++inside;
                int seen = most.load();
                // Keeps the highest count seen. A failed exchange reloads seen, so if it was 1,
                // now is 2 and another thread has stored 3, the loop ends and 3 stays.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++admitted;
                std::this_thread::yield();
                // The count drops before the slot is released; the other way round, a newly
                // admitted thread could be counted together with this one and push the maximum
                // past 3.
                --inside;
                admission.release();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(admission.active(), 0);
}

TEST(PluginRunnerWatchdog, TimesOutExactlyAtTheDeadline) {
    WatchdogFixture f;
    f.now = 9.5;
    f.watchdog.sample();
    EXPECT_EQ(f.watchdog.message(), std::nullopt);
    EXPECT_EQ(f.target->kills, 0);
    // The deadline itself already counts as late: 9.5 left 0.5 seconds, 10.0 leaves none.
    f.now = 10.0;
    f.watchdog.sample();
    EXPECT_EQ(f.watchdog.message(), timedOut);
    EXPECT_EQ(f.target->kills, 1);
    // Each sample before the deadline kept the runner's own processor limit ahead of the time
    // left; the one at the deadline killed instead.
    EXPECT_EQ(f.target->processorLimitsAhead, std::vector<double>{0.5});
}

TEST(PluginRunnerWatchdog, FootprintAboveTheLimitStopsTheRunner) {
    WatchdogFixture f;
    f.target->bytes = 1000;
    f.watchdog.sample();
    EXPECT_EQ(f.watchdog.message(), std::nullopt);
    EXPECT_EQ(f.target->kills, 0);
    f.target->bytes = 1001;
    f.watchdog.sample();
    EXPECT_EQ(f.watchdog.message(), overMemory);
    EXPECT_EQ(f.target->kills, 1);
}

TEST(PluginRunnerWatchdog, OnlyThreeUnreadableFootprintsInARowStopTheRunner) {
    WatchdogFixture f;
    // Two failures, a reading of 5, then two more failures: never three in a row, because the
    // reading starts the count again. The sample after the loop is the third.
    for (std::optional<std::uint64_t> bytes : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(),
                                               std::optional<std::uint64_t>(5), std::optional<std::uint64_t>(),
                                               std::optional<std::uint64_t>()}) {
        f.target->bytes = bytes;
        f.watchdog.sample();
    }
    EXPECT_EQ(f.watchdog.message(), std::nullopt);
    EXPECT_EQ(f.target->kills, 0);
    f.watchdog.sample();
    EXPECT_EQ(f.watchdog.message(), noAccounting);
    EXPECT_EQ(f.target->kills, 1);
}

TEST(PluginRunnerWatchdog, AnExitedRunnerIsNeitherBlamedNorKilled) {
    {
        // Exited before the third failed query.
        WatchdogFixture f;
        f.target->bytes = std::nullopt;
        f.watchdog.sample();
        f.watchdog.sample();
        f.target->isRunning = false;
        // The deadline has passed too, so the exit must be noticed before either reason is
        // recorded.
        f.now = 20.0;
        f.watchdog.sample();
        EXPECT_EQ(f.watchdog.message(), std::nullopt);
        EXPECT_EQ(f.target->kills, 0);
    }
    {
        // Exited while the third query failed.
        WatchdogFixture f;
        f.target->bytes = std::nullopt;
        f.watchdog.sample();
        f.watchdog.sample();
        // The process is running when the sample begins and gone after the query, so a failed
        // query calls for another look at it before it is blamed.
        f.target->exitWhileMeasured = true;
        f.watchdog.sample();
        EXPECT_EQ(f.watchdog.message(), std::nullopt);
        EXPECT_EQ(f.target->kills, 0);
    }
}

TEST(PluginRunnerWatchdog, TheFirstReasonIsKept) {
    WatchdogFixture f;
    f.target->bytes = 5000;
    f.watchdog.sample();
    ASSERT_EQ(f.watchdog.message(), overMemory);
    f.now = 50.0;
    f.target->bytes = std::nullopt;
    // The deadline has passed and four failed queries are more than enough to stop a runner, yet
    // neither reason replaces the first or kills again.
    for (int index = 0; index < 4; ++index)
        f.watchdog.sample();
    EXPECT_EQ(f.watchdog.message(), overMemory);
    EXPECT_EQ(f.target->kills, 1);
    const auto error = expectThrow<DatabaseError>([&] { f.watchdog.check(); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.detail(), overMemory);
}

TEST(PluginRunnerWatchdog, StoppedWatchdogNeverKills) {
    WatchdogFixture f;
    EXPECT_NO_THROW(f.watchdog.check());
    f.watchdog.stop();
    f.now = 100.0;
    f.target->bytes = 1'000'000;
    // Time and memory are both over their limits here, so only the stop keeps this sample from
    // killing.
    f.watchdog.sample();
    EXPECT_EQ(f.watchdog.message(), std::nullopt);
    EXPECT_EQ(f.target->kills, 0);
    EXPECT_NO_THROW(f.watchdog.check());
}

// How soon after the deadline a sample kills is shown on the injected clock above; a real process
// on a loaded machine shows that the sampling thread does kill it, for its deadline.
TEST(PluginRunnerWatchdog, KillsARealProcessAfterItsDeadline) {
    const pid_t pid = sleepingChild();
    // A failed fork gives -1, and kill() with that pid would signal every process this user may
    // signal, so the test must end here.
    ASSERT_GT(pid, 0);
    const double deadline = monotonicSeconds() + 0.1;
    PluginRunnerWatchdog watchdog(std::make_shared<ProcessTarget>(pid), deadline, std::uint64_t(1) << 40);
    const auto [status, ended] = reap(pid, 120.0);
    // reap() also uses SIGKILL when its time runs out, so the signal below proves nothing unless
    // the child ended before that.
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The memory was readable all along: the reason is the deadline.
    EXPECT_EQ(watchdog.message(), timedOut);
    watchdog.stop();
}

TEST(PluginRunnerWatchdog, StopEndsSamplingOfARealProcess) {
    const pid_t pid = sleepingChild();
    ASSERT_GT(pid, 0);
    {
        test::HeldClock held;
        PluginRunnerWatchdog watchdog(std::make_shared<ProcessTarget>(pid), held.now() + 0.05,
                                      std::uint64_t(1) << 40, held.clock());
        // The stop comes before the clock is advanced, so the deadline still lies ahead when
        // sampling ends.
        watchdog.stop();
        // Past the deadline, a sample after the stop leaves the process alone.
        held.advance(1.0);
        watchdog.sample();
        EXPECT_EQ(watchdog.message(), std::nullopt);
    }
    EXPECT_TRUE(ProcessTarget(pid).running());
    reap(pid, 0.0);
}
