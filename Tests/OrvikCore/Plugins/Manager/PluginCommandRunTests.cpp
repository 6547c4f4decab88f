/*
 * Drives a plugin manager's command path over a scripted runner and checks what a run is refused
 * with, what it returns and what it leaves behind. CommandPlugin installs and enables one plugin;
 * its script answers the registration request and passes command requests to `answer`, which
 * either replies or leaves the run held for the test to finish. Failures are compared as message
 * text, and the run count shows whether a refusal came before the runner was reached. Outputs kept
 * for saving live in the manager's state, keyed by plugin, and are addressed later by publication
 * ID.
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "OrvikCore/Plugins/Runtime/PluginRunner.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString tool = QStringLiteral("com.example.tool");
const QString go = QStringLiteral("go");
// What failureOf is expected to give for a run that succeeded, so a case table can hold successes
// and failures in one column.
const QString noFailure = QStringLiteral("(no failure)");

// Both trailing optionals stay empty, so a publication ID seen on a finished run was not put there
// by this reply.
PluginReply outputReply(const QString& title, const QString& text) {
    PluginReply reply;
    reply.output = PluginOutput{title, text, std::nullopt, std::nullopt};
    return reply;
}

// The number travels as decimal text: 12 becomes the two bytes "12".
PluginSQLValue integer(int value) { return PluginSQLValue{QStringLiteral("integer"), QByteArray::number(value)}; }

// Each cell holds its row index, so grid(3, 2) has columns c0, c1, c2 and the rows 0 0 0 and 1 1
// 1.
PluginQueryResult grid(int columns, int rows) {
    PluginQueryResult made;
    for (int column = 0; column < columns; ++column)
        made.columns << QStringLiteral("c%1").arg(column);
    for (int row = 0; row < rows; ++row)
        made.rows << QList<PluginSQLValue>(columns, integer(row));
    return made;
}

// Reads the first column of the first row through a connection of its own, so it sees what was
// committed to the file rather than a session's pending work. The SQL must yield a row; if it does
// not, the test is marked failed but carries on.
std::int64_t scalar(const QString& path, const char* sql) {
    auto connection = openWritable(path);
    SQLiteStatement statement = connection->prepare(QByteArray(sql));
    EXPECT_TRUE(statement.step());
    return sqlite3_column_int64(statement.handle(), 0);
}

// One enabled user plugin registering the command "go". Its command runs answer with `answer`
// when a test set one, and are held until the test answers them otherwise.
struct CommandPlugin : ManagerRoots {
    // Declared before `database` so that it is destroyed after it: the fixture lets go of its
    // session before the owner of the temporary files goes away.
    TemporaryDatabases databases;
    std::shared_ptr<PluginDatabase> database;
    // Consulted anew for each command request, so a test can swap it between runs. Setting it to
    // nullptr, or returning nullopt, leaves the run held; this default finishes it at once.
    std::function<std::optional<PluginReply>(const PluginRequest&)> answer = [](const PluginRequest&) {
        return std::optional<PluginReply>(outputReply(QStringLiteral("Done"), QStringLiteral("done")));
    };

    // `registration` adds to the registration reply, which offers the command "go".
    explicit CommandPlugin(const QStringList& permissions, std::function<void(PluginReply&)> registration = {}) {
        // Set before discovery and enabling, because the registration request made during
        // construction is answered here. The script captures `this`, so the fixture must stay at
        // one address while the runner can still call it.
        runner->script = [this, registration](const PluginRequest& request) -> std::optional<PluginReply> {
            // A request without a command is taken to be the registration request; it never
            // reaches `answer`.
            if (!request.command) {
                PluginReply reply = commandsReply({{std::nullopt, go, QStringLiteral("Go")}});
                if (registration)
                    registration(reply);
                return reply;
            }
            return answer ? answer(request) : std::nullopt;
        };
        // The order matters: the package is written before discovery looks for it, and enabling
        // names a plugin that discovery has found.
        addPackage(user(), tool, permissions);
        discover();
        enable(tool);
        database = std::make_shared<PluginDatabase>(
            databases.create(QStringLiteral("main.sqlite"), "CREATE TABLE t(x); INSERT INTO t VALUES (7);"));
        // The session is ready for use after this, but its write policy is left alone. A confirmed
        // write run on it is refused until a test calls writePolicy()->update(true).
        finishedResult(database->prepare());
    }

    // The defaults describe an unconfirmed run with no shared input and no database. It returns
    // without waiting for the result.
    QFuture<PluginOutput> run(PluginContext context = {}, bool writeApproved = false,
                              std::shared_ptr<PluginDatabase> session = nullptr) {
        return manager->run(tool, go, std::move(context), std::move(session), writeApproved);
    }
    // Starts a run and waits until the runner holds it.
    std::pair<QFuture<PluginOutput>, std::shared_ptr<FakePluginRunner::Run>>
    start(PluginContext context = {}, bool writeApproved = false, std::shared_ptr<PluginDatabase> session = nullptr) {
        // Taken before the run starts, since the count is also the zero-based index of the next
        // run. With just the registration run behind it the count is 1, and waitForRun(1) yields
        // the new command run. Read afterwards, it could point one run too far.
        const std::size_t before = runner->runCount();
        QFuture<PluginOutput> running = run(std::move(context), writeApproved, std::move(session));
        return {running, runner->waitForRun(before)};
    }
    std::int64_t revision() { return finishedResult(manager->contextRevision()); }
    // Kept apart from registrationError: a failed command run sets this one and leaves the other
    // empty.
    std::optional<QString> lastRunError() {
        return onManager([&] { return core().entries.at(tool).lastRunError; });
    }
    std::optional<QString> registrationError() {
        return onManager([&] { return core().entries.at(tool).registrationError; });
    }
    // Tells whether the manager still holds an output of this plugin that could be saved.
    bool keepsOutput() {
        return onManager([&] { return core().commandOutputs.count(tool) != 0; });
    }
    // Includes the registration run made during construction, so it starts at 1 rather than 0.
    // Tests therefore compare it with a count taken earlier.
    std::size_t commandRuns() const { return runner->runCount(); }
};

PluginContext withGrid(int columns, int rows) {
    PluginContext context;
    context.grid = grid(columns, rows);
    return context;
}
// The filler is ASCII, so the number of characters equals the number of UTF-8 bytes that the
// limits are stated in.
PluginContext withSelection(qsizetype bytes) {
    PluginContext context;
    context.selection = QString(bytes, u'a');
    return context;
}
PluginContext withTable(qsizetype bytes) {
    PluginContext context;
    context.table = QString(bytes, u't');
    return context;
}
// `bytes` is the size of the value's data alone, without its type name.
PluginContext withText(qsizetype bytes) {
    PluginContext context;
    context.value = PluginSQLValue{QStringLiteral("text"), QByteArray(bytes, 'v')};
    return context;
}

} // namespace

TEST(PluginCommandRun, SharedInputsAreBoundedBeforeTheRun) {
    // selection.read by itself is enough for the accepted grid, selection, table and value cases
    // below.
    CommandPlugin plugin({QStringLiteral("selection.read")});
    const QString gridLimit = QStringLiteral("Grid selection exceeds its bounded capture limit.");
    const QString selectionLimit = QStringLiteral("Plugin selection input is limited to 64 KiB. Select a smaller value.");
    const QString tableRefused = QStringLiteral("Invalid table selection or missing permission.");
    const QString valueLimit = QStringLiteral("Selected value exceeds 64 KiB.");
    // The cases sit on both sides of each limit. Grids have two limits: 8x8 passes with 64 cells
    // and 9x8 fails with 72, while 17x1 fails with a mere 17 cells, so the column count is bounded
    // too, at 16. For text values the last accepted size is 65,536 - 32 = 65,504 bytes, not the
    // full 64 KiB.
    const struct {
        const char* name;
        PluginContext context;
        QString expected;
    } cases[] = {
        {"grid 8x8", withGrid(8, 8), noFailure},
        {"grid 16x2", withGrid(16, 2), noFailure},
        {"grid 9x8", withGrid(9, 8), gridLimit},
        {"grid 17x1", withGrid(17, 1), gridLimit},
        {"selection 65,536 bytes", withSelection(65536), noFailure},
        {"selection 65,537 bytes", withSelection(65537), selectionLimit},
        {"table 512 bytes", withTable(512), noFailure},
        {"table 513 bytes", withTable(513), tableRefused},
        {"empty table", withTable(0), tableRefused},
        {"text value 65,504 bytes", withText(65504), noFailure},
        {"text value 65,505 bytes", withText(65505), valueLimit},
    };
    for (const auto& item : cases) {
        const std::size_t before = plugin.commandRuns();
        EXPECT_EQ(failureOf(plugin.run(item.context)), item.expected) << item.name;
        // A refused input must not reach the runner at all, while an accepted one adds exactly one
        // run.
        EXPECT_EQ(plugin.commandRuns(), before + (item.expected == noFailure ? 1 : 0)) << item.name;
    }
    // The run sees what was shared.
    plugin.run(withTable(3)).waitForFinished();
    // Run indexes start at zero, so the latest run is the count minus one.
    EXPECT_EQ(plugin.runner->waitForRun(plugin.commandRuns() - 1)->request.context.table, QStringLiteral("ttt"));
}

TEST(PluginCommandRun, InputsNeedTheirPermissions) {
    CommandPlugin plugin({QStringLiteral("database.read")});
    PluginContext clipboard;
    clipboard.clipboard = QStringLiteral("copied");
    // The current revision is supplied here and for the file, so these two are refused for the
    // missing permission and not for being stale.
    clipboard.permissionRevision = plugin.revision();
    PluginContext file;
    file.file = PluginFileInput::fromBytes(QStringLiteral("a.txt"), "hello").toJsonObject();
    file.permissionRevision = plugin.revision();
    PluginContext cell;
    // A default cell selection is enough to need the permission; its content plays no part in this
    // refusal.
    cell.cell = PluginCellSelection{};
    EXPECT_EQ(failureOf(plugin.run(withSelection(1))), QStringLiteral("The plugin has no selection.read permission."));
    EXPECT_EQ(failureOf(plugin.run(cell)), QStringLiteral("The plugin has no selection.read permission."));
    EXPECT_EQ(failureOf(plugin.run(clipboard)), QStringLiteral("Clipboard access requires an explicit bounded grant."));
    EXPECT_EQ(failureOf(plugin.run(file)), QStringLiteral("Missing file.readSelected permission."));
    // A command ID that was not registered gets the same message as a disabled one.
    EXPECT_EQ(failureOf(plugin.manager->run(tool, QStringLiteral("other"), {}, nullptr, false)),
              QStringLiteral("This plugin command is unavailable or disabled."));
    EXPECT_EQ(plugin.commandRuns(), 1u); // the registration run only
}

TEST(PluginCommandRun, AFileSharedUnderAnOldRevisionIsRefusedAndTheKeptOutputStays) {
    CommandPlugin plugin({QStringLiteral("file.readSelected"), QStringLiteral("file.writeSelected")});
    const PluginOutput kept = finishedResult(plugin.run());
    // Fatal on failure, because the later checks mean nothing unless an output is being kept.
    ASSERT_TRUE(kept.publicationID);
    PluginContext file;
    file.file = PluginFileInput::fromBytes(QStringLiteral("a.txt"), "hello").toJsonObject();
    // One behind the current revision makes the input stale although the plugin does hold
    // file.readSelected.
    file.permissionRevision = plugin.revision() - 1;
    EXPECT_EQ(failureOf(plugin.run(file)),
              QStringLiteral("Shared input permission changed. Reopen Commands and share the input again."));
    // The stale input is refused before the earlier output is dropped. An unconfirmed write run
    // behaves differently: it loses the earlier output even though it is refused.
    EXPECT_TRUE(plugin.keepsOutput());
    file.permissionRevision = plugin.revision();
    EXPECT_EQ(failureOf(plugin.run(file)), noFailure);
    EXPECT_EQ(plugin.runner->waitForRun(plugin.commandRuns() - 1)->request.context.file, file.file);
}

TEST(PluginCommandRun, AnUnconfirmedWriteRunIsRefusedAfterTheOldOutputWasDiscarded) {
    CommandPlugin plugin({QStringLiteral("database.write"), QStringLiteral("file.writeSelected")});
    // Confirmed, without a database: no ticket, and the run proceeds.
    const PluginOutput kept = finishedResult(plugin.run({}, true));
    ASSERT_TRUE(kept.publicationID);
    // Baseline for both refusals below: neither may add a run.
    const std::size_t before = plugin.commandRuns();
    EXPECT_EQ(failureOf(plugin.run({}, false)), QStringLiteral("Confirm this editing command before running it."));
    EXPECT_EQ(plugin.commandRuns(), before);
    EXPECT_FALSE(plugin.keepsOutput());
    const QTemporaryDir folder;
    // The old publication ID is still well formed, but nothing is kept under it any more. The
    // message is shared with the case of a missing permission, so it does not tell which of the
    // two applies.
    EXPECT_EQ(failureOf(plugin.manager->saveCommandOutput(tool, *kept.publicationID, folder.filePath(QStringLiteral("out.txt")))),
              QStringLiteral("No reviewed output or file.writeSelected permission."));
    // A locked window gives no write ticket.
    EXPECT_EQ(failureOf(plugin.run({}, true, plugin.database)), QStringLiteral("Unlock Orvik to make changes."));
    EXPECT_EQ(plugin.commandRuns(), before);
    // Neither refusal is recorded against the plugin, in contrast to a second run started while
    // one is in flight.
    EXPECT_EQ(plugin.lastRunError(), std::nullopt);
}

TEST(PluginCommandRun, OutputsAreBounded) {
    CommandPlugin plugin({QStringLiteral("selection.read")});
    const QString invalid = QStringLiteral("Invalid plugin output.");
    // The largest accepted reply has a title of 640 and a text of 262,144 (256 x 1,024)
    // characters. The other two rows exceed one bound by 1 while keeping the other field tiny, so
    // each bound is tested alone.
    const struct {
        qsizetype title;
        qsizetype text;
        QString expected;
    } cases[] = {
        {640, 262144, noFailure},
        {641, 1, invalid},
        {1, 262145, invalid},
    };
    for (const auto& item : cases) {
        // Capturing `item` by reference is fine here because the run is finished within the same
        // iteration.
        plugin.answer = [&](const PluginRequest&) {
            return std::optional<PluginReply>(outputReply(QString(item.title, u'T'), QString(item.text, u'x')));
        };
        EXPECT_EQ(failureOf(plugin.run()), item.expected) << item.title << " " << item.text;
    }
    // A reply with no output, such as one that lists commands, is no valid answer to a command
    // either.
    plugin.answer = [](const PluginRequest&) { return std::optional<PluginReply>(commandsReply()); };
    EXPECT_EQ(failureOf(plugin.run()), invalid);
    // The runner was reached this time, so the invalid reply is recorded as the last run error.
    EXPECT_EQ(plugin.lastRunError(), invalid);
}

TEST(PluginCommandRun, OnlyAPluginThatMaySaveFilesGetsAPublicationID) {
    for (const bool maySave : {false, true}) {
        CommandPlugin plugin(maySave ? QStringList{QStringLiteral("file.writeSelected")} : QStringList{});
        plugin.answer = [](const PluginRequest&) {
            PluginReply reply = outputReply(QStringLiteral("Title"), QStringLiteral("text"));
            reply.output->publicationID = QUuid::createUuid(); // the plugin's own is never kept
            return std::optional<PluginReply>(reply);
        };
        const PluginOutput output = finishedResult(plugin.run());
        EXPECT_EQ(plugin.keepsOutput(), maySave);
        EXPECT_EQ(output.publicationID.has_value(), maySave);
        // The returned ID must be the one the manager filed the output under, or the caller could
        // not save it. The guard is needed because at() throws when no output is kept.
        if (maySave)
            EXPECT_EQ(output.publicationID, plugin.onManager([&] { return plugin.core().commandOutputs.at(tool).id; }));
    }
}

TEST(PluginCommandRun, AKeptOutputIsSavedAsANewFileOnly) {
    CommandPlugin plugin({QStringLiteral("file.writeSelected")});
    plugin.answer = [](const PluginRequest&) {
        return std::optional<PluginReply>(outputReply(QStringLiteral("Report"), QStringLiteral("line one\n")));
    };
    // Dereferencing the optional relies on file.writeSelected; without that permission a run
    // returns no publication ID.
    const QUuid id = *finishedResult(plugin.run()).publicationID;
    const QTemporaryDir folder;
    const QString existing = folder.filePath(QStringLiteral("existing.txt"));
    writeFile(existing, "keep me");

    // Refusing an existing destination leaves both the file and the kept output untouched, so the
    // same ID can be saved under another name below.
    EXPECT_EQ(failureOf(plugin.manager->saveCommandOutput(tool, id, existing)),
              QStringLiteral("Confirm replacement of the existing export file."));
    QFile kept(existing);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "keep me");
    EXPECT_TRUE(plugin.keepsOutput());

    const QString fresh = folder.filePath(QStringLiteral("fresh.txt"));
    EXPECT_EQ(failureOf(plugin.manager->saveCommandOutput(tool, id, fresh)), noFailure);
    QFile saved(fresh);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "line one\n");
    // Saved again elsewhere until discarded; a discard naming another output keeps it.
    EXPECT_EQ(failureOf(plugin.manager->saveCommandOutput(tool, id, folder.filePath(QStringLiteral("again.txt")))), noFailure);
    // A fresh UUID matches no kept output, so this discard finishes without an error and changes
    // nothing.
    finishedResult(plugin.manager->discardCommandOutput(tool, QUuid::createUuid()));
    EXPECT_TRUE(plugin.keepsOutput());
    finishedResult(plugin.manager->discardCommandOutput(tool, id));
    EXPECT_FALSE(plugin.keepsOutput());
}

TEST(PluginCommandRun, AKeptOutputOverTheSaveLimitIsPublishedButNotSaved) {
    CommandPlugin plugin({QStringLiteral("file.writeSelected"), QStringLiteral("database.read")});
    // 65,537 characters is one byte over the 64 KiB save limit, yet far below the 262,144 accepted
    // for an output. The run therefore succeeds and gets an ID, and the size is refused only on
    // saving.
    plugin.answer = [](const PluginRequest&) {
        return std::optional<PluginReply>(outputReply(QStringLiteral("Big"), QString(65537, u'x')));
    };
    const QTemporaryDir folder;
    // Through the command file without a database, through the database's export writer with one.
    for (const auto& session : {std::shared_ptr<PluginDatabase>(), plugin.database}) {
        // Each pass makes its own run and saves under that run's ID.
        const QUuid id = *finishedResult(plugin.run({}, false, session)).publicationID;
        const QString destination = folder.filePath(QStringLiteral("big.txt"));
        EXPECT_EQ(failureOf(plugin.manager->saveCommandOutput(tool, id, destination)),
                  QStringLiteral("Export output exceeds 64 KiB."));
        // The refusal must leave no partial file; this also lets the second pass use the same name
        // without meeting the existing file check.
        EXPECT_FALSE(QFile::exists(destination));
    }
}

TEST(PluginCommandRun, ASaveAfterARevisionChangeIsRevoked) {
    CommandPlugin plugin({QStringLiteral("file.writeSelected")});
    const QUuid id = *finishedResult(plugin.run()).publicationID;
    // The lease is copied out first so that it can still be examined after the change, whatever
    // becomes of the kept entry.
    std::shared_ptr<PluginReadLifetime> lease =
        plugin.onManager([&] { return plugin.core().commandOutputs.at(tool).lease; });
    // Rediscovering a package that has not changed is already enough to end the lease and make the
    // old ID unusable.
    plugin.discover();
    EXPECT_FALSE(lease->isActive());
    const QTemporaryDir folder;
    EXPECT_EQ(failureOf(plugin.manager->saveCommandOutput(tool, id, folder.filePath(QStringLiteral("out.txt")))),
              QStringLiteral("No reviewed output or file.writeSelected permission."));
}

namespace {

// A plugin of `permissions` whose held command run commits a row of `t` through the unlocked
// session, then, with `storage`, a storage value, and then fails.
QString failureAfterCommit(CommandPlugin& plugin, bool storage) {
    // Without an answer the script holds the run, which leaves this function to issue database
    // calls and choose how it ends.
    plugin.answer = nullptr;
    // Must come before the run starts, since a confirmed write run on a locked session is refused.
    plugin.database->writePolicy()->update(true);
    const auto [running, run] = plugin.start({}, true, plugin.database);
    PluginDatabaseCall write;
    write.method = QStringLiteral("transaction");
    write.statements = QList<PluginMutation>{{QStringLiteral("INSERT INTO t VALUES (8)"), {}, 1}};
    // Waiting here makes sure the commit is done before the run fails; otherwise the message the
    // callers expect would depend on timing.
    finishedResult(run->call(write));
    if (storage) {
        PluginDatabaseCall set;
        set.method = QStringLiteral("storage.set");
        set.key = QStringLiteral("last");
        set.json = QStringLiteral("1");
        finishedResult(run->call(set));
    }
    // The callers find this text at the end of the longer message that the manager builds around
    // it.
    run->fail(QStringLiteral("Plugin execution timed out."));
    return failureOf(running);
}

} // namespace

TEST(PluginCommandRun, AFailureAfterACommittedTransactionSaysSoAndIsNoLastError) {
    CommandPlugin plugin({QStringLiteral("database.write")});
    EXPECT_EQ(failureAfterCommit(plugin, false),
              QStringLiteral("The transaction committed, but the command did not finish. Refresh the table before "
                             "retrying. Plugin execution timed out."));
    // The table started with the single row 7, so a count of 2 shows that the inserted 8 outlived
    // the failed command.
    EXPECT_EQ(scalar(plugin.database->databasePath(), "SELECT count(*) FROM t"), 2);
    EXPECT_EQ(plugin.lastRunError(), std::nullopt);
}

TEST(PluginCommandRun, ASavedStorageValueWinsOverACommittedTransaction) {
    CommandPlugin plugin({QStringLiteral("database.write"), QStringLiteral("storage")});
    // Both writes took effect, but the message names just the stored preferences, followed by the
    // runner's own text.
    EXPECT_EQ(failureAfterCommit(plugin, true),
              QStringLiteral("Plugin preferences were saved, but the command did not finish. Read the saved value "
                             "before retrying. Plugin execution timed out."));
    EXPECT_EQ(plugin.lastRunError(), std::nullopt);
}

TEST(PluginCommandRun, ASecondRunWhileTheFirstIsInFlightIsTheLastRunErrorOnly) {
    // The additional table action and job are there to show what a last run error hides and what
    // it leaves listed.
    CommandPlugin plugin({QStringLiteral("selection.read"), QStringLiteral("database.read")}, [](PluginReply& reply) {
        reply.tableActions = QList<PluginCommand>{{std::nullopt, QStringLiteral("count"), QStringLiteral("Count")}};
        reply.jobs = QList<PluginJob>{{QStringLiteral("tally"), QStringLiteral("Tally"), QStringLiteral("read"), false, std::nullopt}};
    });
    plugin.answer = nullptr;
    const auto [first, run] = plugin.start();
    const QString running = QStringLiteral("This plugin is already running.");
    EXPECT_EQ(failureOf(plugin.run()), running);
    EXPECT_EQ(plugin.lastRunError(), running);
    EXPECT_EQ(plugin.registrationError(), std::nullopt);
    // The list of installed plugins shows the run error too, although registration itself had no
    // error.
    EXPECT_EQ(ManagerRoots::row(finishedResult(plugin.manager->installed()), tool)->error, running);
    // The failed run hides the plugin's table actions, not its jobs, until a run succeeds.
    EXPECT_FALSE(finishedResult(plugin.manager->tableActions()).contains(tool));
    EXPECT_EQ(finishedResult(plugin.manager->jobs()).size(), 1);

    // The refused second run did not disturb the held one. Its success clears the error that the
    // second attempt recorded and brings the table action back.
    run->reply(outputReply(QStringLiteral("Done"), QStringLiteral("done")));
    EXPECT_EQ(finishedResult(first).text, QStringLiteral("done"));
    EXPECT_EQ(plugin.lastRunError(), std::nullopt);
    EXPECT_EQ(finishedResult(plugin.manager->tableActions()).value(tool).size(), 1);
}

TEST(PluginCommandRun, ARunOutlivedByARevisionChangeIsCancelledWithoutALastError) {
    CommandPlugin plugin({QStringLiteral("selection.read")});
    plugin.answer = nullptr;
    // Keeps the fake run open after it is cancelled, so that a successful reply can still arrive
    // late.
    plugin.runner->honourCancellation = false;
    const auto [running, run] = plugin.start();
    // Moves the revision on while the run is held, which makes the reply below outdated.
    plugin.onManager([&] { plugin.core().bump(); });
    run->reply(outputReply(QStringLiteral("Late"), QStringLiteral("late")));
    // The late output is dropped: the caller sees a cancelled future, not a result or a failure
    // message.
    EXPECT_TRUE(wasCancelled(running));
    EXPECT_EQ(plugin.lastRunError(), std::nullopt);
}

TEST(PluginCommandRun, LogEventsAreIgnoredWithoutAHandler) {
    CommandPlugin plugin({QStringLiteral("selection.read")});
    plugin.answer = nullptr;
    const auto [running, run] = plugin.start();
    // The runner gets an event callback even though the caller supplied no handler. The check is
    // fatal because the event below goes through it.
    ASSERT_TRUE(run->jobEvent);
    PluginJobEvent log;
    log.kind = QStringLiteral("log");
    EXPECT_NO_THROW(finishedResult(run->event(log)));
    // The ignored event must not end the run, which still completes normally.
    run->reply(outputReply(QStringLiteral("Done"), QStringLiteral("done")));
    EXPECT_EQ(failureOf(running), noFailure);
}
