#pragma once

// Enabled user plugins that declare jobs and actions, a real temporary database with writes on,
// and runs the test answers (or holds); the manager's awaited steps can be raced with a bump.

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

namespace orvik::test {

inline const QString accessRevoked = QStringLiteral("Plugin access was revoked.");
inline const QString sessionClosed = QStringLiteral("The database session is closed or replaced.");

inline PluginJob declaredJob(const QString& id, const QString& mode) {
    return PluginJob{id, QStringLiteral("Job ") + id, mode, mode == u"write", std::nullopt};
}

inline PluginReply resultReply(const QString& title = QStringLiteral("Done")) {
    PluginReply reply;
    reply.jobResult = PluginJobResult{title, QStringLiteral("text"), {}};
    return reply;
}

// One statement inserting `value` into t, changing one row.
inline PluginMutation insertion(int value = 1) {
    return PluginMutation{QStringLiteral("INSERT INTO t(x) VALUES (?)"),
                          {PluginSQLValue{QStringLiteral("integer"), QByteArray::number(value)}}, 1};
}

inline PluginReply planReply(QList<PluginMutation> statements = {insertion()}) {
    PluginReply reply = resultReply(QStringLiteral("Plan"));
    reply.jobMutations = std::move(statements);
    return reply;
}

// A failed operation that gave way to a bump: cancelled, or refused as revoked or closed.
template <class T>
bool gaveWay(QFuture<T> future) {
    if (wasCancelled(future))
        return true;
    const QString failure = failureOf(future);
    return failure == accessRevoked || failure == sessionClosed;
}

struct JobPlugins : ManagerRoots {
    TemporaryDatabases databases;
    std::shared_ptr<PluginDatabase> database;
    // Registration replies by package source; a plugin without one registers nothing.
    std::map<QString, PluginReply> registrations;
    // Answers every run that is not a registration run; none, or an empty answer: the run is held.
    std::function<std::optional<PluginReply>(const PluginRequest&)> answer;

    JobPlugins() {
        runner->script = [this](const PluginRequest& request) -> std::optional<PluginReply> {
            if (request.job || request.tableAction || request.databaseAction) {
                if (answer)
                    return answer(request);
                return std::nullopt;
            }
            const auto found = registrations.find(request.source);
            return found != registrations.end() ? found->second : commandsReply();
        };
        database = std::make_shared<PluginDatabase>(
            databases.create(QStringLiteral("main.sqlite"), "CREATE TABLE t(x); INSERT INTO t VALUES (7);"));
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
    }

    // Lays out a user plugin that registers `registration` (commands added when absent).
    void add(const QString& id, const QStringList& permissions, PluginReply registration = {}) {
        addPackage(user(), id, permissions);
        if (!registration.commands)
            registration.commands = QList<PluginCommand>();
        registrations[sourceOf(id)] = std::move(registration);
    }
    // Discovers and enables every plugin laid out.
    void enableAll() {
        discover();
        for (const auto& [source, registration] : registrations)
            enable(source.mid(3).trimmed());
    }
    // One plugin with these permissions and jobs, enabled.
    void start(const QString& id, const QStringList& permissions, QList<PluginJob> jobs) {
        PluginReply registration;
        registration.jobs = std::move(jobs);
        add(id, permissions, std::move(registration));
        enableAll();
    }

    // Bumps the revision right after the `occurrence`-th return (from 1) of the awaited `step`.
    void bumpAfter(const QString& step, int occurrence = 1) {
        onManager([&] {
            core().afterAwait = [this, step, occurrence, seen = 0](QStringView done) mutable {
                if (done == step && ++seen == occurrence)
                    core().bump();
            };
        });
    }
    // Starts an operation (`start` gives its future) whose run the runner holds, and bumps the
    // revision while it runs.
    template <class Start>
    auto bumpedWhileRunning(Start start) {
        answer = nullptr;
        const std::size_t index = runner->runCount();
        auto future = start();
        runner->waitForRun(index);
        onManager([&] { core().bump(); });
        return future;
    }
    void noRaces() {
        onManager([&] { core().afterAwait = nullptr; });
    }
    // The rows of t, read through a connection of its own.
    std::int64_t rows() const {
        SQLiteStatement count = SQLiteConnection::open(database->databasePath(), {})->prepare(QByteArrayLiteral("SELECT count(*) FROM t"));
        count.step();
        return count.value(0).integerValue();
    }
    // No plan, lease, staging lease or preparation is left in the manager.
    bool nothingPending() {
        return onManager([&] {
            return core().jobDrafts.empty() && core().jobLeases.empty() && core().jobPreparations.empty();
        });
    }
};

} // namespace orvik::test
