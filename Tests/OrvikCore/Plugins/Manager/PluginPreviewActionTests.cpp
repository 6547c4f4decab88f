// Cell previewer runs, the clipboard policy, and table and database actions, over a fake runner
// and a real temporary database.

#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString alpha = QStringLiteral("alpha.tools");
const QString beta = QStringLiteral("beta.tools");
// The id sorts before the others, so a listing that wrongly included this plugin would show it
// first.
const QString asleep = QStringLiteral("aaa.tools");         // has a previewer, never enabled
const QString actions = QStringLiteral("com.example.actions"); // read and write actions
const QString lookOnly = QStringLiteral("com.example.look");   // a table action with only selection.read

const QString unavailablePreviewer = QStringLiteral("This previewer is unavailable or disabled.");
const QString unavailableTableAction = QStringLiteral("This table action is unavailable or disabled.");
const QString unavailableDatabaseAction = QStringLiteral("This database action is unavailable or disabled.");
const QString invalidTableName = QStringLiteral("Invalid table name.");

// Without `mode` the command carries none, and a run of it gets the same read access as one of
// mode "read".
PluginCommand action(const char* id, std::optional<QString> mode = std::nullopt) {
    return PluginCommand{std::move(mode), QString::fromUtf8(id), QStringLiteral("Title of ") + QString::fromUtf8(id)};
}

PluginPreviewer previewer(const char* id, QStringList types) {
    return PluginPreviewer{QString::fromUtf8(id), QStringLiteral("Preview ") + QString::fromUtf8(id), std::move(types)};
}

// A successful run's reply. `commandsReply()` serves as the counterpart that has no output at all.
PluginReply outputReply(QString title, QString text, std::optional<QList<PreviewTreeNode>> tree = std::nullopt) {
    PluginReply reply;
    reply.output = PluginOutput{std::move(title), std::move(text), std::move(tree), std::nullopt};
    return reply;
}

// The registration each package answers with, told apart by the package's source.
std::optional<PluginReply> registration(const PluginRequest& request) {
    // This test must come first. A run comes from the same package source as its registration, so
    // the branches below would answer it with a registration and the test could not inspect the
    // run or choose its reply.
    if (request.previewer || request.tableAction || request.databaseAction)
        return std::nullopt; // a run of the test: held until it answers
    PluginReply reply = commandsReply();
    // Registered as "b" before "a", so the sorted order in the listing test cannot come from the
    // registration order.
    if (request.source == ManagerRoots::sourceOf(alpha))
        reply.previewers = QList<PluginPreviewer>{previewer("b", {QStringLiteral("blob")}),
                                                  previewer("a", {QStringLiteral("text"), QStringLiteral("blob")})};
    else if (request.source == ManagerRoots::sourceOf(beta) || request.source == ManagerRoots::sourceOf(asleep))
        reply.previewers = QList<PluginPreviewer>{previewer("z", {QStringLiteral("text")})};
    else if (request.source == ManagerRoots::sourceOf(actions)) {
        // "scan" has no mode and "fix" writes, which gives one table action that may run through
        // `runTableAction` and one that is refused. The database actions below are paired in the
        // same way.
        reply.tableActions = QList<PluginCommand>{action("scan"), action("fix", QStringLiteral("write"))};
        reply.databaseActions = QList<PluginCommand>{action("fix-all", QStringLiteral("write")),
                                                     action("stats", QStringLiteral("read"))};
    } else if (request.source == ManagerRoots::sourceOf(lookOnly))
        reply.tableActions = QList<PluginCommand>{action("peek")};
    return reply;
}

struct Plugins : ManagerRoots {
    TemporaryDatabases databases;
    std::shared_ptr<PluginDatabase> database;

    // Sets up five packages whose permissions differ just where the tests need it, and enables
    // four of them. The runner's script is in place before `discover` and `enable`, so a
    // registration request raised by either finds its answer.
    Plugins() {
        const QString select = QStringLiteral("selection.read");
        addPackage(user(), alpha, {select, QStringLiteral("clipboard.write")});
        addPackage(user(), beta, {select});
        // Holds `clipboard.write` like alpha, so a refused copy can only be due to the plugin not
        // being enabled.
        addPackage(user(), asleep, {select, QStringLiteral("clipboard.write")});
        // Holds the write, events and storage permissions as well, so when a read-mode run is
        // refused those calls, the reason is the kind of run and not a gap in the manifest.
        addPackage(user(), actions,
                   {select, QStringLiteral("database.read"), QStringLiteral("database.write"),
                    QStringLiteral("database.events"), QStringLiteral("storage")});
        addPackage(user(), lookOnly, {select});
        runner->script = registration;
        discover();
        // `asleep` is left out on purpose: it is discovered but stays disabled.
        for (const QString& id : {alpha, beta, actions, lookOnly})
            enable(id);
        database = std::make_shared<PluginDatabase>(
            databases.create(QStringLiteral("main.sqlite"), "CREATE TABLE t(x); INSERT INTO t VALUES (7);"));
        finishedResult(database->prepare());
    }

    // Starts an operation that runs its plugin once and answers that run with `reply`.
    template <class T>
    QFuture<T> answered(const std::function<QFuture<T>()>& start, const PluginReply& reply) {
        // Runs are numbered from zero, so the count before the start is the index of the run about
        // to begin: after 5 runs the next has index 5. Use this only for operations that do reach
        // the runner, since `waitForRun` waits for that run to appear. The returned future may
        // still be unfinished, because the manager has yet to handle the reply.
        const std::size_t index = runner->runCount();
        QFuture<T> running = start();
        runner->waitForRun(index)->reply(reply);
        return running;
    }
    // The sentence of an operation refused before it runs anything.
    template <class T>
    QString refusedBeforeRunning(QFuture<T> future) {
        const std::size_t before = runner->runCount();
        const QString sentence = failureOf(std::move(future));
        EXPECT_EQ(runner->runCount(), before) << sentence.toStdString();
        return sentence;
    }

    QFuture<PluginOutput> previewText(const QString& plugin, const QString& id, const QString& text = QStringLiteral("v")) {
        return manager->preview(plugin, id, PluginPreviewInput::fromText(text, QStringLiteral("text")));
    }
    QFuture<PluginOutput> tableAction(const QString& id, const QString& table = QStringLiteral("t"),
                                      const QString& plugin = actions) {
        return manager->runTableAction(plugin, id, table, database);
    }
    // The database is a parameter here, unlike in `tableAction`, so that a test can pass null.
    QFuture<PluginOutput> databaseAction(const QString& id, std::shared_ptr<PluginDatabase> on) {
        return manager->runDatabaseAction(actions, id, std::move(on));
    }
};

// Gives the full ids, plugin and previewer joined by a slash as in "alpha.tools/a". The overload
// for commands gives the bare command ids, because those listings are already grouped by plugin.
QStringList idsOf(const QList<InstalledPreviewer>& listed) {
    QStringList ids;
    for (const InstalledPreviewer& item : listed)
        ids.append(item.id());
    return ids;
}

QStringList idsOf(const QList<PluginCommand>& listed) {
    QStringList ids;
    for (const PluginCommand& item : listed)
        ids.append(item.id);
    return ids;
}

} // namespace

// MARK: - Previewers

TEST(PluginPreviewers, AreListedByPluginAndPreviewerIdAfterAFirstDiscovery) {
    Plugins plugins;
    const QStringList expected{QStringLiteral("alpha.tools/a"), QStringLiteral("alpha.tools/b"),
                               QStringLiteral("beta.tools/z")};
    const QList<InstalledPreviewer> listed = finishedResult(plugins.manager->cellPreviewers());
    ASSERT_EQ(idsOf(listed), expected);
    EXPECT_EQ(listed.at(0).pluginName, alpha);
    // The storage types keep the order in which they were registered; only the previewers
    // themselves are sorted.
    EXPECT_EQ(listed.at(0).previewer.storageTypes, (QStringList{QStringLiteral("text"), QStringLiteral("blob")}));

    // A manager that has not discovered yet discovers before it lists.
    PluginManager fresh(plugins.bundled(), plugins.user(), plugins.state(), plugins.runner, plugins.services);
    // `fresh` uses the same folders, state and runner but never had `discover` called on it. An
    // equal list shows that it found the packages by itself and took over which ones are enabled.
    EXPECT_EQ(idsOf(finishedResult(fresh.cellPreviewers())), expected);
}

TEST(PluginPreviewers, RefuseWhatThePreviewerDoesNotOffer) {
    Plugins plugins;
    struct Row {
        const char* name;
        QString plugin;
        QString previewer;
        PluginPreviewInput input;
        QString expected;
    };
    // The first four rows share one sentence, so a caller cannot tell a wrong storage type from an
    // unknown id or a disabled plugin. The last row uses a previewer that does accept blobs, which
    // leaves the size as the only reason: 65,537 bytes is 64 x 1,024 plus one.
    const Row rows[] = {
        {"a blob to a text-only previewer", beta, QStringLiteral("z"), PluginPreviewInput::fromBytes("\x01\x02"),
         unavailablePreviewer},
        {"text to a blob-only previewer", alpha, QStringLiteral("b"),
         PluginPreviewInput::fromText(QStringLiteral("v"), QStringLiteral("text")), unavailablePreviewer},
        {"an unknown previewer", alpha, QStringLiteral("c"),
         PluginPreviewInput::fromText(QStringLiteral("v"), QStringLiteral("text")), unavailablePreviewer},
        {"a plugin that is not enabled", asleep, QStringLiteral("z"),
         PluginPreviewInput::fromText(QStringLiteral("v"), QStringLiteral("text")), unavailablePreviewer},
        {"an input over 64 KiB", alpha, QStringLiteral("a"), PluginPreviewInput::fromBytes(QByteArray(65537, 'x')),
         QStringLiteral("Plugin previews are limited to 64 KiB of complete data.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Checks that the refusal leaves the run count unchanged, so the value is not handed to
        // the plugin while the manager decides.
        EXPECT_EQ(plugins.refusedBeforeRunning(plugins.manager->preview(row.plugin, row.previewer, row.input)),
                  row.expected);
    }
}

TEST(PluginPreviewers, RunWithTheValueAloneAndGiveTheOutputAsReceived) {
    Plugins plugins;
    // 65,536 bytes is exactly 64 KiB, the largest input accepted and one byte less than the
    // refused row of the previous test.
    const PluginPreviewInput input = PluginPreviewInput::fromBytes(QByteArray(65536, '\x7f'));
    const std::size_t index = plugins.runner->runCount();
    const QFuture<PluginOutput> running = plugins.manager->preview(alpha, QStringLiteral("a"), input);
    // The script returns nothing for a run, so the run stays open here. Its request can be
    // examined and host calls can be made on its behalf until `reply` ends it.
    const auto run = plugins.runner->waitForRun(index);
    EXPECT_EQ(run->request.previewer, QStringLiteral("a"));
    EXPECT_EQ(run->request.preview, input);
    // The plugin gets the cell's value and nothing about where it came from: an empty context, and
    // no database, events or storage.
    EXPECT_EQ(run->request.context, PluginContext());
    EXPECT_FALSE(run->request.databaseAvailable);
    EXPECT_FALSE(run->request.eventsAvailable);
    EXPECT_FALSE(run->request.storageAvailable);
    EXPECT_FALSE(run->request.command || run->request.tableAction || run->request.databaseAction);
    // The flags in the request only inform the plugin. This call shows that the host refuses the
    // query itself.
    EXPECT_EQ(failureOf(run->call(QStringLiteral("query"))), QStringLiteral("No database session is available."));
    EXPECT_FALSE(run->jobEvent);

    const QList<PreviewTreeNode> tree{{QStringLiteral("n"), QStringLiteral("bytes"), QStringLiteral("65536"), std::nullopt}};
    run->reply(outputReply(QStringLiteral("Bytes"), QStringLiteral("7f 7f"), tree));
    const PluginOutput output = finishedResult(running);
    EXPECT_EQ(output, (PluginOutput{QStringLiteral("Bytes"), QStringLiteral("7f 7f"), tree, std::nullopt}));
}

TEST(PluginPreviewers, AnOutputTreeIsChecked) {
    Plugins plugins;
    // Two siblings with the same id. The tree is otherwise tiny, so of the faults named in the
    // expected sentence only the duplicate applies.
    const PreviewTreeNode twin{QStringLiteral("same"), QStringLiteral("label"), QStringLiteral("value"), std::nullopt};
    // The result type is spelled out because it cannot be deduced from a lambda passed as a
    // `std::function`. The plugin's run succeeds; the failure comes from the manager checking the
    // reply afterwards.
    const QFuture<PluginOutput> duplicated = plugins.answered<PluginOutput>(
        [&] { return plugins.previewText(alpha, QStringLiteral("a")); },
        outputReply(QStringLiteral("Tree"), QString(), QList<PreviewTreeNode>{twin, twin}));
    EXPECT_EQ(failureOf(duplicated), QStringLiteral("Tree exceeds node/depth/text bounds or has duplicate IDs."));
}

// MARK: - Outputs

TEST(PluginOutputRuns, OutputsAreBoundedInUtf8Bytes) {
    Plugins plugins;
    // `start` is a function and not a future because each operation is started anew for each size,
    // 3 x 5 = 15 runs in all.
    struct Operation {
        const char* name;
        std::function<QFuture<PluginOutput>()> start;
        QString invalid;
    };
    const Operation operations[] = {
        {"preview", [&] { return plugins.previewText(alpha, QStringLiteral("a")); }, QStringLiteral("Invalid preview output.")},
        {"table action", [&] { return plugins.tableAction(QStringLiteral("scan")); },
         QStringLiteral("Invalid table action output.")},
        {"database action", [&] { return plugins.databaseAction(QStringLiteral("stats"), plugins.database); },
         QStringLiteral("Invalid database action output.")},
    };
    // One UTF-16 unit in a QString but two bytes in UTF-8, so a limit counted in the wrong unit
    // shows up: 320 of them plus an "x" are 321 units but 641 bytes.
    const QString e = QStringLiteral("\u00e9"); // two bytes
    struct Size {
        const char* name;
        std::optional<PluginReply> reply; // none: a reply without an output
        bool fits;
    };
    // Each limit is tested at its last allowed byte and one beyond: 320 x 2 = 640 for the title
    // and 131,072 x 2 = 262,144 for the text. In these rows the other field is kept short, so only
    // one limit is in play.
    const Size sizes[] = {
        {"title of 640 bytes", outputReply(e.repeated(320), QStringLiteral("x")), true},
        {"title of 641 bytes", outputReply(e.repeated(320) + u'x', QStringLiteral("x")), false},
        {"text of 262,144 bytes", outputReply(QStringLiteral("T"), e.repeated(131072)), true},
        {"text of 262,145 bytes", outputReply(QStringLiteral("T"), e.repeated(131072) + u'x'), false},
        {"no output", std::nullopt, false},
    };
    for (const Operation& operation : operations) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(operation.name) + ", " + size.name);
            // The row without a reply falls back to a commands reply, which is well formed but has
            // no output. It gets the same sentence as an output that is too long.
            const QFuture<PluginOutput> running =
                plugins.answered<PluginOutput>(operation.start, size.reply.value_or(commandsReply()));
            // Only rows with a reply are marked as fitting, so `size.reply` is set whenever it is
            // read here.
            if (size.fits)
                EXPECT_EQ(finishedResult(running), *size.reply->output);
            else
                EXPECT_EQ(failureOf(running), operation.invalid);
        }
    }
}

TEST(PluginOutputRuns, ARevisionChangeAtTheRunsReturnCancelsTheRun) {
    Plugins plugins;
    const std::function<QFuture<PluginOutput>()> starts[] = {
        [&] { return plugins.previewText(alpha, QStringLiteral("a")); },
        [&] { return plugins.tableAction(QStringLiteral("scan")); },
        [&] { return plugins.databaseAction(QStringLiteral("stats"), plugins.database); },
    };
    // The hook fires when the awaited "run" step has returned, after the plugin replied but before
    // the manager hands out the result. Changing the revision at that point makes the run belong
    // to an old generation. It is installed on the manager, where the core's state is used.
    plugins.onManager([&] {
        plugins.core().afterAwait = [&](QStringView step) {
            if (step == u"run")
                plugins.core().bump();
        };
    });
    for (const auto& start : starts) {
        // Each pass changes the revision once more, yet the next operation still starts, so a
        // change cancels the run in progress and does not disable the plugin.
        const QFuture<PluginOutput> running = plugins.answered<PluginOutput>(start, outputReply(QStringLiteral("T"), {}));
        // The reply itself was valid, so cancellation, and not an error sentence, is what tells
        // the caller that the result was dropped.
        EXPECT_TRUE(wasCancelled(running)) << failureOf(running).toStdString();
    }
    // Cleared once the loop is done, so the listing below is unaffected by it and no reference to
    // this test's locals outlives them.
    plugins.onManager([&] { plugins.core().afterAwait = nullptr; });
    // A failed or cancelled output run leaves no error on its plugin.
    const std::optional<InstalledPlugin> row = ManagerRoots::row(finishedResult(plugins.manager->installed()), actions);
    EXPECT_EQ(row->error, std::nullopt);
}

// MARK: - Clipboard

TEST(PluginClipboard, OnlyARunnablePluginWithClipboardWriteMayCopy) {
    Plugins plugins;
    EXPECT_TRUE(finishedResult(plugins.manager->mayCopy(alpha)));
    EXPECT_FALSE(finishedResult(plugins.manager->mayCopy(beta)));   // no clipboard.write
    EXPECT_FALSE(finishedResult(plugins.manager->mayCopy(asleep))); // not enabled
    // An unknown id is answered with false, like a disabled plugin, and does not fail the future.
    EXPECT_FALSE(finishedResult(plugins.manager->mayCopy(QStringLiteral("com.example.unknown"))));
    finishedResult(plugins.manager->setEnabled(alpha, false, false));
    // The permission is still in alpha's manifest; turning the plugin off is enough to change the
    // answer.
    EXPECT_FALSE(finishedResult(plugins.manager->mayCopy(alpha)));
}

// MARK: - Actions

TEST(PluginActions, ListingsHidePluginsWhoseRegistrationOrLastCommandRunFailed) {
    Plugins plugins;
    using Listing = QMap<QString, QList<PluginCommand>>;
    Listing tables = finishedResult(plugins.manager->tableActions());
    // The keys of a QMap come out sorted, so the expected list is in id order. Alpha and beta
    // registered no table actions and still have an entry with an empty list.
    EXPECT_EQ(tables.keys(), (QStringList{alpha, beta, actions, lookOnly})); // empty lists too; not the disabled one
    // The actions keep their registration order, "scan" before "fix"; unlike the previewers they
    // are not sorted.
    EXPECT_EQ(idsOf(tables.value(actions)), (QStringList{QStringLiteral("scan"), QStringLiteral("fix")}));
    // Write-mode actions are listed with their mode even though `runTableAction` refuses to run
    // them.
    EXPECT_EQ(tables.value(actions).at(1).mode, QStringLiteral("write"));
    const Listing databases = finishedResult(plugins.manager->databaseActions());
    EXPECT_EQ(idsOf(databases.value(actions)), (QStringList{QStringLiteral("fix-all"), QStringLiteral("stats")}));

    // The error is set directly in the plugin's entry, so no failing command has to be staged. The
    // registration is still intact here, which shows that the last run's error alone hides the
    // plugin from both listings.
    plugins.onManager([&] { plugins.core().entries.at(actions).lastRunError = QStringLiteral("This plugin is already running."); });
    EXPECT_FALSE(finishedResult(plugins.manager->tableActions()).contains(actions));
    EXPECT_FALSE(finishedResult(plugins.manager->databaseActions()).contains(actions));
    // The run error is cleared in the same call, so that from here on only the registration error
    // can be what hides the plugin.
    plugins.onManager([&] {
        plugins.core().entries.at(actions).lastRunError.reset();
        plugins.core().entries.at(actions).registrationError = QStringLiteral("Invalid plugin command list.");
    });
    EXPECT_FALSE(finishedResult(plugins.manager->tableActions()).contains(actions));
    EXPECT_FALSE(finishedResult(plugins.manager->databaseActions()).contains(actions));
}

TEST(PluginActions, ReadModeRunsHoldOnlyReadAccess) {
    Plugins plugins;
    const QString missingWrite = QStringLiteral("Missing approved database.write access.");
    const QString missingEvents = QStringLiteral("Missing database.events permission or session.");
    const QString missingStorage = QStringLiteral("Missing storage permission or command context.");
    const QString noDatabase = QStringLiteral("No database session is available.");
    struct Row {
        const char* name;
        std::function<QFuture<PluginOutput>()> start;
        bool database;
    };
    // 2,048 x 2 = 4,096 bytes, the longest table name accepted. The refusal test below uses one
    // byte more.
    const QString longName = QStringLiteral("\u00e9").repeated(2048); // 4,096 bytes
    // `database` says whether the run should have a session. It is false for the last row although
    // `tableAction` passes the database there too: the plugin lacks `database.read`, so the run
    // gets no access to it.
    const Row rows[] = {
        {"table action without a mode", [&] { return plugins.tableAction(QStringLiteral("scan"), longName); }, true},
        {"database action of mode read", [&] { return plugins.databaseAction(QStringLiteral("stats"), plugins.database); },
         true},
        {"table action of a plugin holding only selection.read",
         [&] { return plugins.tableAction(QStringLiteral("peek"), QStringLiteral("t"), lookOnly); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t index = plugins.runner->runCount();
        const QFuture<PluginOutput> running = row.start();
        const auto run = plugins.runner->waitForRun(index);
        EXPECT_EQ(run->request.databaseAvailable, row.database);
        EXPECT_FALSE(run->request.eventsAvailable);
        EXPECT_FALSE(run->request.storageAvailable);
        EXPECT_FALSE(run->jobEvent);
        EXPECT_EQ(run->request.context, PluginContext());

        // An empty transaction is enough, since the call is refused for its access and nothing
        // needs to be written.
        PluginDatabaseCall write;
        write.method = QStringLiteral("transaction");
        write.statements = QList<PluginMutation>{};
        // Which sentence comes back depends on how far the check gets: with a session the write
        // access is missing, without one there is nothing to write to.
        EXPECT_EQ(failureOf(run->call(write)), row.database ? missingWrite : noDatabase);
        // Events and storage are refused with the same sentences in all rows, including the two
        // whose plugin has both permissions in its manifest.
        EXPECT_EQ(failureOf(run->call(QStringLiteral("changes"))), missingEvents);
        PluginDatabaseCall stored;
        stored.method = QStringLiteral("storage.get");
        stored.key = QStringLiteral("theme");
        EXPECT_EQ(failureOf(run->call(stored)), missingStorage);
        // The counterpart to the refusals: a query works where the run has a session and returns
        // the single row of `t`. This shows that the calls above failed for their kind and not
        // because the run was dead.
        PluginDatabaseCall read;
        read.method = QStringLiteral("query");
        read.sql = QStringLiteral("SELECT x FROM t");
        if (row.database)
            EXPECT_EQ(finishedResult(run->call(read)).rows.size(), 1);
        else
            EXPECT_EQ(failureOf(run->call(read)), noDatabase);

        // Ends the run only after all host calls, since they are made on behalf of a run that is
        // still open.
        run->reply(outputReply(QStringLiteral("Done"), QStringLiteral("ok")));
        EXPECT_EQ(finishedResult(running).title, QStringLiteral("Done"));
    }
    // Looks back at finished runs. Three rows made one run each, so they are the last three: with
    // a count of 8 the indexes are 5, 6 and 7, and count - 3 is the first row while count - 2 is
    // the second.
    const auto table = plugins.runner->waitForRun(plugins.runner->runCount() - 3);
    EXPECT_EQ(table->request.tableAction, QStringLiteral("scan"));
    EXPECT_EQ(table->request.tableName, longName);
    EXPECT_FALSE(table->request.databaseAction);
    const auto whole = plugins.runner->waitForRun(plugins.runner->runCount() - 2);
    EXPECT_EQ(whole->request.databaseAction, QStringLiteral("stats"));
    // A database action fills in neither table field, so a plugin can tell the two kinds of action
    // apart by the request.
    EXPECT_FALSE(whole->request.tableAction || whole->request.tableName);
}

TEST(PluginActions, RefusalsComeBeforeAnyRun) {
    Plugins plugins;
    struct Row {
        const char* name;
        std::function<QFuture<PluginOutput>()> start;
        QString expected;
    };
    // "fix" is registered but writes, and "stats" exists only as a database action, so both are
    // unavailable as table actions. The long name is 2,048 x 2 + 1 = 4,097 bytes. The name with
    // NUL is short and not empty, so only the character itself can be the reason.
    const Row rows[] = {
        {"write-mode table action", [&] { return plugins.tableAction(QStringLiteral("fix")); }, unavailableTableAction},
        {"unknown table action", [&] { return plugins.tableAction(QStringLiteral("stats")); }, unavailableTableAction},
        {"table action of a disabled plugin",
         [&] { return plugins.manager->runTableAction(asleep, QStringLiteral("scan"), QStringLiteral("t"), plugins.database); },
         unavailableTableAction},
        {"empty table name", [&] { return plugins.tableAction(QStringLiteral("scan"), QString()); }, invalidTableName},
        {"table name of 4,097 bytes",
         [&] { return plugins.tableAction(QStringLiteral("scan"), QStringLiteral("\u00e9").repeated(2048) + u'x'); },
         invalidTableName},
        {"table name with NUL", [&] { return plugins.tableAction(QStringLiteral("scan"), QStringLiteral("t") + QChar(u'\0') + u'u'); },
         invalidTableName},
        {"write-mode database action", [&] { return plugins.databaseAction(QStringLiteral("fix-all"), plugins.database); },
         unavailableDatabaseAction},
        {"database action without a database", [&] { return plugins.databaseAction(QStringLiteral("stats"), nullptr); },
         QStringLiteral("Open a database first.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // `start` is called inside the loop, so each operation begins in its own pass and is
        // finished before the next one starts.
        EXPECT_EQ(plugins.refusedBeforeRunning(row.start()), row.expected);
    }
}

TEST(PluginActions, ActionsNeedTheirPermissionsEvenWhenTheRegistrationLacksThem) {
    Plugins plugins;
    // Permissions are read from the manifest at each run, not from what was registered.
    plugins.onManager([&] {
        // A reference into the live entry, so the removals last for the rest of the test. The
        // registered actions are untouched: "scan" and "stats" are still found, and the refusals
        // below come from the permissions alone.
        QStringList& granted = plugins.core().entries.at(actions).package.manifest.permissions;
        granted.removeAll(QStringLiteral("selection.read"));
        granted.removeAll(QStringLiteral("database.read"));
    });
    EXPECT_EQ(plugins.refusedBeforeRunning(plugins.tableAction(QStringLiteral("scan"))),
              QStringLiteral("Table actions require selection.read permission."));
    EXPECT_EQ(plugins.refusedBeforeRunning(plugins.databaseAction(QStringLiteral("stats"), plugins.database)),
              QStringLiteral("Database actions require read permission."));
    // Without a database the missing database comes first.
    EXPECT_EQ(plugins.refusedBeforeRunning(plugins.databaseAction(QStringLiteral("stats"), nullptr)),
              QStringLiteral("Open a database first."));
}
