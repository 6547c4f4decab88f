// The plugin runner: one run through the runtime, discovery and a command run through the manager,
// and thousands of starts under full load.

#include "Scenarios.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerProcess.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFuture>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace orvik::bench {

namespace {

// The ids of this process's children, from every thread's list (a runner is the child of the
// thread that started it).
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> found;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!list.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& id : list.readAll().split(' '))
            if (const int pid = id.trimmed().toInt(); pid > 0)
                found.push_back(pid);
    }
    return found;
}

// Processor ticks the process `pid` has used, and whether it sleeps; nothing once it is gone.
std::optional<std::pair<long long, bool>> processorTicks(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    return std::pair{fields.at(11).toLongLong() + fields.at(12).toLongLong(), fields.at(0) == "S"};
}

// The spare runner once it has started and settled: the only child, asleep on its request pipe
// with no processor time added over 50 ms. 0 when none settles within ten seconds.
pid_t settledSpare() {
    QElapsedTimer waited;
    waited.start();
    std::optional<std::pair<long long, bool>> before;
    while (waited.elapsed() < 10'000) {
        const std::vector<pid_t> children = childProcesses();
        const auto now = children.size() == 1 ? processorTicks(children.front()) : std::nullopt;
        if (now && before && now->second && now->first == before->first)
            return children.front();
        before = now;
        ::usleep(50'000);
    }
    return 0;
}

// One field of /proc/PID/FILE ("VmRSS:", "Pss:") in MiB; -1 when unreadable.
double memoryField(pid_t pid, const char* file, const QByteArray& field) {
    QFile text(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!text.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : text.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').front().toDouble() / 1024.0;
    return -1;
}

// One command run with one read query (a count of a three-row table) through the manager the
// application uses and the real runner, from the call to the checked output: the median of 50
// runs, each started once the spare runner has started and settled (as when a person runs one
// command after another). The manager and its runner are gone when it returns.
double commandRunMilliseconds() {
    constexpr int runs = 50;
    const ScratchFolder folder("command", QDir::tempPath());
    const QString& root = folder.path();
    writeSamplePackage(root + QStringLiteral("/user"), QStringLiteral("query"),
                       "function main(request) {\n"
                       "    if (request.command === undefined)\n"
                       "        return { commands: [{ id: 'count', title: 'Count Items' }] };\n"
                       "    const result = orvik.query('SELECT count(*) FROM items');\n"
                       "    return { output: { title: 'Items', text: String(orvik.fromValue(result.rows[0][0])) } };\n"
                       "}\n");
    const QString path = root + QStringLiteral("/items.sqlite");
    SQLiteConnection::Options writable;
    writable.readOnly = false;
    writable.create = true;
    const auto connection = SQLiteConnection::open(path, writable);
    connection->execute(QByteArrayLiteral("CREATE TABLE items(name TEXT)"));
    connection->execute(QByteArrayLiteral("INSERT INTO items VALUES ('a'), ('b'), ('c')"));
    const auto database = std::make_shared<PluginDatabase>(path);
    finishedResult(database->prepare());

    const std::shared_ptr<PluginManager> manager = pluginManager(root, root + QStringLiteral("/user"));
    const QString id = QStringLiteral("com.example.query");
    enablePlugin(*manager, id);
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        if (settledSpare() == 0) {
            std::fprintf(stderr, "no spare runner settled\n");
            std::exit(1);
        }
        QElapsedTimer timer;
        timer.start();
        const PluginOutput output = finishedResult(manager->run(id, QStringLiteral("count"), {}, database, false));
        times.push_back(elapsedMilliseconds(timer));
        if (output.text != u"3") {
            std::fprintf(stderr, "the command answered %s\n", qPrintable(output.text));
            std::exit(1);
        }
    }
    return median(times);
}

} // namespace

// One run of a trivial plugin, start to reply, through the runtime the application uses (the
// isolated runner from its checked, sealed copy): with the spare runner started and settled
// before each run, and cold (a runtime that keeps no spare), against their floor: /bin/true
// started the same way on the same pipes, until its exit and end of output. Also the memory the
// idle spare holds.
void pluginScenario(const Options& options) {
    PluginRequest request;
    request.requiresIsolation = true;
    request.command = QStringLiteral("hello");
    request.source = QStringLiteral("function main(request) { return { output: { title: 'Hello', text: request.command } }; }");
    const auto runOnce = [&request](PluginRuntime& runtime) {
        const PluginReply reply = finishedResult(runtime.invoke(request));
        if (!reply.output)
            std::exit(1);
    };

    double spareRss = -1;
    double sparePss = -1;
    std::vector<double> spared;
    {
        PluginRuntime runtime(PluginRuntime::bundledRunner(), runnerAdmission());
        runOnce(runtime); // warms the page cache and leaves the first spare
        for (int run = 0; run < options.runs; ++run) {
            const pid_t spare = settledSpare();
            if (spare == 0) {
                std::fprintf(stderr, "no spare runner settled\n");
                std::exit(1);
            }
            if (run == 0) {
                spareRss = memoryField(spare, "status", "VmRSS:");
                sparePss = memoryField(spare, "smaps_rollup", "Pss:");
            }
            QElapsedTimer timer;
            timer.start();
            runOnce(runtime);
            spared.push_back(elapsedMilliseconds(timer));
        }
    }
    PluginRuntime cold(PluginRuntime::bundledRunner(), runnerAdmission(), PluginRuntime::defaultTimeout,
                       PluginRuntime::defaultJobTimeout, PluginRuntime::defaultMemoryLimit, monotonicSeconds,
                       PluginRuntime::Spare::none);
    const double coldRun = medianMilliseconds(options.runs, [&] { runOnce(cold); });
    const double spawn = medianMilliseconds(options.runs, [] {
        PluginRunnerProcess::Pipes pipes;
        const auto process = PluginRunnerProcess::start(QStringLiteral("/bin/true"), -1, pipes);
        pipes.input.reset();
        char buffer[64];
        while (::read(pipes.output.get(), buffer, sizeof buffer) > 0) {
        }
        while (!process->reap())
            ::usleep(100);
    });
    const double run = median(spared);
    print("plugin.run_with_spare_ms", run);
    print("plugin.cold_run_ms", coldRun);
    print("plugin.bare_spawn_ms", spawn);
    print("plugin.spare_rss_mib", spareRss);
    print("plugin.spare_pss_mib", sparePss);
    print("plugin.spare_to_spawn_ratio", spawn > 0 ? run / spawn : 0.0);
    print("plugin.cold_to_spawn_ratio", spawn > 0 ? coldRun / spawn : 0.0);
}

// Discovery of 64 enabled user plugins (distinct ids, each a command plugin that registers one
// command) through the manager the application uses and the real runner: the time of one
// discovery, which reads both roots and the approvals and runs every enabled plugin once to load
// its registrations, per plugin; and one command run with one read query (median of 50); beside
// a bare runner start (a trivial plugin run through a runtime that keeps no spare runner)
// measured in the same run.
void pluginsScenario(const Options& options) {
    constexpr int plugins = 64;
    // First, while no other runtime keeps a spare runner of its own.
    const double commandRun = commandRunMilliseconds();
    const ScratchFolder folder("plugins", QDir::tempPath());
    const QString userRoot = folder.filePath(QStringLiteral("user"));
    const QByteArray source = "function main(request) {\n"
                              "    if (request.command === undefined)\n"
                              "        return { commands: [{ id: 'count', title: 'Count Rows of This Table' }] };\n"
                              "    return { output: { title: 'Count', text: 'counted' } };\n"
                              "}\n";
    for (int index = 0; index < plugins; ++index)
        writeSamplePackage(userRoot, QStringLiteral("sample-%1").arg(index), source);
    const std::shared_ptr<PluginManager> manager = pluginManager(folder.path(), userRoot);
    finishedResult(manager->discover());
    for (int index = 0; index < plugins; ++index)
        finishedResult(manager->setEnabled(QStringLiteral("com.example.sample-%1").arg(index), true, true));
    int registered = 0;
    const double discovery = medianMilliseconds(options.runs, [&] {
        registered = 0;
        for (const InstalledPlugin& plugin : finishedResult(manager->discover()))
            if (plugin.enabled && !plugin.error && plugin.commands.size() == 1)
                ++registered;
    });
    if (registered != plugins) {
        std::fprintf(stderr, "only %d of %d plugins registered\n", registered, plugins);
        std::exit(1);
    }

    PluginRuntime bare(PluginRuntime::bundledRunner(), runnerAdmission(), PluginRuntime::defaultTimeout,
                       PluginRuntime::defaultJobTimeout, PluginRuntime::defaultMemoryLimit, monotonicSeconds,
                       PluginRuntime::Spare::none);
    PluginRequest request;
    request.requiresIsolation = true;
    request.source = QString::fromUtf8(source);
    const double start = medianMilliseconds(options.runs, [&] { finishedResult(bare.invoke(request)); });
    const double perPlugin = discovery / plugins;
    print("plugins.enabled", std::int64_t{plugins});
    print("plugins.discovery_ms", discovery);
    print("plugins.per_plugin_ms", perPlugin);
    print("plugins.bare_runner_start_ms", start);
    print("plugins.per_plugin_to_start_ratio", start > 0 ? perPlugin / start : 0.0);
    print("plugins.command_run_ms", commandRun);
    print("plugins.command_run_to_start_ratio", start > 0 ? commandRun / start : 0.0);
}

// Thousands of runner starts under full processor load, where a thread the engine started before
// the sandbox may first run after it: every valid run must reply. Prints how many did not, by
// sentence; the figure that matters is plugin_soak.failed=0.
void pluginSoakScenario(const Options&) {
    constexpr int starts = 4000;
    std::atomic<bool> loading{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back([&loading] {
            volatile std::uint64_t spin = 0;
            while (loading.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    PluginRuntime runtime(PluginRuntime::bundledRunner(), runnerAdmission(), 60.0);
    PluginRequest request;
    request.requiresIsolation = true;
    request.command = QStringLiteral("soak");
    request.source = QStringLiteral("function main(request) { return { output: { title: 'Soak', text: request.command } }; }");
    std::map<QString, int> failures;
    int failed = 0;
    QElapsedTimer timer;
    timer.start();
    for (int done = 0; done < starts; done += 4) {
        std::vector<QFuture<PluginReply>> batch;
        for (int i = 0; i < 4; ++i)
            batch.push_back(runtime.invoke(request));
        for (QFuture<PluginReply>& run : batch) {
            try {
                finishedResult(run);
            } catch (...) {
                ++failures[failureSentence(std::current_exception())];
                ++failed;
            }
        }
    }
    loading = false;
    for (std::thread& thread : load)
        thread.join();
    print("plugin_soak.starts", std::int64_t{starts});
    print("plugin_soak.failed", std::int64_t{failed});
    for (const auto& [sentence, count] : failures)
        std::printf("plugin_soak.failure: %d x %s\n", count, qPrintable(sentence));
    print("plugin_soak.mean_run_ms", static_cast<double>(timer.elapsed()) / starts * 4);
}

} // namespace orvik::bench
