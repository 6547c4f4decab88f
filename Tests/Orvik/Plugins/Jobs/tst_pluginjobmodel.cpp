// The job panel's model over the real plugin manager, whose plugin runs a scripted runner answers,
// on a real temporary database: read jobs, write jobs and write actions, the review of their
// plans, saving behind a recovery snapshot, cancelling and closing at every step, and the events
// a running job sends.

#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Jobs/JobModelPlugins.h"
#include "Orvik/Support/AppTestMain.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Support/ScriptedAppMigrations.h"

#include <QCoreApplication>
#include <QTest>
#include <QDirIterator>

#include <thread>

using namespace orvik;
using namespace orvik::test;

namespace {

// A log carries no counts and a progress event no level or message; the unused members stay empty.
// The tests compare whole events with ==, so an event built here must match the one the model
// shows in every member.
PluginJobEvent logEvent(const QString& message) {
    return PluginJobEvent{QStringLiteral("log"), std::nullopt, std::nullopt, QStringLiteral("info"), message};
}

PluginJobEvent progressEvent(std::int64_t completed, std::int64_t total) {
    return PluginJobEvent{QStringLiteral("progress"), completed, total, std::nullopt, std::nullopt};
}

// The plugin's App "ledger" in a database of its own: "source" (2,500 rows) and "summary" (3
// rows); the write job answers with a replacement of "summary" made from "source", staged on disk.
struct LedgerJob : JobPlugins {
    // Must stay declared before staging, whose initializer reads this path; members are
    // initialized in the order of their declaration.
    QTemporaryDir stagingRoot;
    std::shared_ptr<PluginStreaming> staging = std::make_shared<PluginStreaming>(stagingRoot.path());
    QString ledgerPath = files.filePath(QStringLiteral("ledger.sqlite"));

    LedgerJob() {
        // A column that is no key gets an empty optional, not false, so the migration below
        // describes only the key that was asked for.
        const auto column = [](const char* name, const char* type, bool key = false) {
            return PluginAppColumn{QString::fromUtf8(name), QString::fromUtf8(type), std::nullopt,
                                   key ? std::optional<bool>(true) : std::nullopt, std::nullopt};
        };
        PluginApp app;
        app.id = QStringLiteral("ledger");
        app.title = QStringLiteral("Ledger");
        // One migration, version 1, creates both tables at once: "source" with id as its key, and
        // "summary" without one.
        app.migrations = {{1,
                           {{QStringLiteral("source"),
                             {column("id", "INTEGER", true), column("name", "TEXT"), column("qty", "INTEGER")}},
                            {QStringLiteral("summary"), {column("name", "TEXT"), column("total", "INTEGER")}}},
                           std::nullopt}};
        const auto rules = std::make_shared<ScriptedAppMigrations>();
        runSQL(ledgerPath, "");
        {
            // The connection is opened for writing because the migration creates the tables
            // through it. The surrounding block lets go of it before the rows are inserted over
            // another connection.
            SQLiteConnection::Options options;
            options.readOnly = false;
            const auto connection = SQLiteConnection::open(ledgerPath, options);
            PluginAppMigrations::Apply create;
            create.initialize = true;
            rules->apply(app, plugin, *connection, create);
        }
        // The recursive query counts i from 1 to 2500 and makes one row of each: i = 4 gives id 4,
        // name 'n1' (4 % 3 is 1) and qty 4. The tables must exist by now, so this has to follow
        // the migration.
        runSQL(ledgerPath, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)"
                           " INSERT INTO source(id, name, qty) SELECT i, 'n' || (i % 3), i FROM n;"
                           "INSERT INTO summary VALUES ('old 1', 1), ('old 2', 2), ('old 3', 3);");
        // Replaces the fixture's own database, so that jobs opened from this fixture work on the
        // ledger file. It is built with the same rules object that created the tables, and
        // prepare() has to be done before the write policy is switched on.
        database = std::make_shared<PluginDatabase>(ledgerPath, monotonicSeconds, rules);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
        // The manager's state is changed inside onManager. The plugin's app list becomes the
        // ledger alone, which the reply below names by its id, and the core gets the staging store
        // of this fixture.
        onManager([&] {
            core().entries.at(plugin).apps = {app};
            core().streaming = staging;
        });
        // The query renames qty to total because its columns have to bear the names listed for
        // "summary". It yields one row for each of the 2,500 in "source", so the replacement
        // removes 3 rows and adds 2,500.
        answer = [](const PluginRequest&) -> std::optional<PluginReply> {
            PluginReply reply = resultReply();
            reply.jobMaterialization = PluginMaterialization{QStringLiteral("ledger"), QStringLiteral("summary"),
                                                             {QStringLiteral("name"), QStringLiteral("total")},
                                                             QStringLiteral("SELECT name, qty AS total FROM source"), {}};
            return reply;
        };
    }
};

// Runs the model's job to its review.
void reviewPlan(PluginJobModel& model) {
    // The run starts here, but its plan arrives through the event loop, which QTRY_COMPARE keeps
    // turning. The helper also works on a model already in review, because run() leaves that state
    // at once and the wait is then for the new plan.
    model.run();
    QTRY_COMPARE(model.state(), PluginJobState::review);
}

} // namespace

// QtTest runs each private slot as a test, and a slot whose name ends in _data supplies the rows
// of the test it is named after. The tests that need a host build their own fixture, whose table t
// holds the single value 7 until a commit changes it, so none depends on what another one saved.
class PluginJobModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each state is checked in both directions, to its text and back, so the texts have to be
    // distinct. A new state needs a row here with its text and whether it counts as busy.
    void statesReadAsTheirTexts() {
        const struct {
            PluginJobState state;
            const char* text;
            bool busy;
        } rows[] = {{PluginJobState::idle, "Ready", false},       {PluginJobState::running, "Running", true},
                    {PluginJobState::review, "Review Changes", false}, {PluginJobState::saving, "Saving", true},
                    {PluginJobState::succeeded, "Completed", false}, {PluginJobState::failed, "Failed", false},
                    {PluginJobState::cancelled, "Cancelled", false}};
        // Only the text and the way back from it are compared.
        for (const auto& row : rows) {
            QCOMPARE(stateText(row.state), QString::fromLatin1(row.text));
            QCOMPARE(pluginJobState(QString::fromLatin1(row.text)), row.state);
        }
        // The lookup is exact: "ready" differs from "Ready" only in its case and is no state.
        QCOMPARE(pluginJobState(QStringLiteral("ready")), std::nullopt);
        QCOMPARE(pluginJobState(QString()), std::nullopt);
    }

    // Drafts are the texts a user edits, kept apart from the typed field values. Whole numbers
    // show a decimal part (5 gives "5.0"), very large ones an exponent (1e20 gives "1e+20"), and a
    // number field that holds text shows that text unchanged.
    void openingShowsEachNumberFieldsInitialValueAsADraft() {
        PluginJob job{QStringLiteral("j"), QStringLiteral("J"), QStringLiteral("read"), false,
                      QList<PluginInspectorField>{
                          field(QStringLiteral("five"), QStringLiteral("number"), QStringLiteral("Five"),
                                PluginInspectorValue::number(5)),
                          field(QStringLiteral("tenth"), QStringLiteral("number"), QStringLiteral("Tenth"),
                                PluginInspectorValue::number(0.1)),
                          field(QStringLiteral("huge"), QStringLiteral("number"), QStringLiteral("Huge"),
                                PluginInspectorValue::number(1e20)),
                          field(QStringLiteral("typed"), QStringLiteral("number"), QStringLiteral("Typed"),
                                PluginInspectorValue::text(QStringLiteral("about 3"))),
                          field(QStringLiteral("note"), QStringLiteral("text"), QStringLiteral("Note"),
                                PluginInspectorValue::text(QStringLiteral("n")))}};
        JobPlugins plugins;
        PluginJobModel model(plugins.shared(), plugins.snapshots);
        model.open(InstalledJob{plugin, QStringLiteral("Jobs"), job}, plugins.database, QStringLiteral("w"));
        QCOMPARE(model.numberDrafts(), (QMap<QString, QString>{{QStringLiteral("five"), QStringLiteral("5.0")},
                                                               {QStringLiteral("tenth"), QStringLiteral("0.1")},
                                                               {QStringLiteral("huge"), QStringLiteral("1e+20")},
                                                               {QStringLiteral("typed"), QStringLiteral("about 3")}}));
        // All five fields keep their values, but only four have drafts: "note" is a text field and
        // gets none.
        QCOMPARE(model.fields().size(), 5);
        QCOMPARE(model.fields().value(QStringLiteral("five")), PluginInspectorValue::number(5));
        QCOMPARE(model.workspace(), QStringLiteral("w"));
        QCOMPARE(model.state(), PluginJobState::idle);
    }

    // run() changes the state to running before it returns, so that can be compared directly; the
    // result comes later through the event loop and has to be waited for.
    void aReadJobEndsCompletedWithItsResult() {
        JobPlugins plugins;
        plugins.answer = [](const PluginRequest&) -> std::optional<PluginReply> {
            return resultReply({{QStringLiteral("zeta"), QStringLiteral("26")}, {QStringLiteral("alpha"), QStringLiteral("1")}});
        };
        const auto model = plugins.model(report);
        // The count before a run is also the index of the next one: with two runs so far,
        // waitForRun(2) gives the third. Taken after run() it could already include the run the
        // test is looking for.
        const std::size_t runs = plugins.runner->runCount();
        model->run();
        QCOMPARE(model->state(), PluginJobState::running);
        QVERIFY(model->busy());
        QTRY_COMPARE(model->state(), PluginJobState::succeeded);
        QVERIFY(model->result());
        QCOMPARE(model->result()->title, QStringLiteral("Counted"));
        // The reply names zeta first, yet the keys come out sorted, so the order in which a plugin
        // lists its metadata does not show.
        QCOMPARE(model->result()->metadata.keys(), (QStringList{QStringLiteral("alpha"), QStringLiteral("zeta")}));
        QCOMPARE(model->error(), std::nullopt);
        QVERIFY(!model->plan());
        const PluginRequest request = plugins.runner->waitForRun(runs)->request;
        // The request carries the values the job was opened with, since nothing was edited in
        // between: the number 5 and the text "all".
        QCOMPARE(request.job, report);
        QCOMPARE(request.fields->value(QStringLiteral("limit")), PluginInspectorValue::number(5));
        QCOMPARE(request.fields->value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("all")));
        QVERIFY(!model->attemptedWrite());
    }

    // The automation run that started a job is named when the job completes and when its plan is
    // saved; opening another job forgets it.
    void theAutomationOriginGoesWithTheRunAndTheCommit() {
        JobPlugins plugins;
        // The subscription has to exist before the job runs, so that it can receive the event of
        // that run.
        const std::unique_ptr<PluginAutomationSubscription> events = plugins.manager->automationEvents();
        const QUuid origin = QUuid::createUuid();
        const auto model = plugins.model(report);
        model->setAutomationOrigin(origin);
        model->run();
        QTRY_COMPARE(model->state(), PluginJobState::succeeded);
        // take() does not wait, so this asks that the event is already queued when the model
        // reports success. The commit further down waits on the future from next() instead.
        std::optional<PluginAutomationEvent> event = events->take();
        QVERIFY(event);
        // An event is matched by the plugin's id and the job's id with a slash between them.
        QCOMPARE(event->matching, plugin + QStringLiteral("/report"));
        QCOMPARE(event->origin, origin);

        model->open(plugins.job(fill), plugins.database, std::nullopt);
        QCOMPARE(model->automationOrigin(), std::nullopt);
        // open() has just cleared the origin, so it must be set again. It then has to last through
        // the run and the review up to the commit, which is what sends the second event.
        model->setAutomationOrigin(origin);
        reviewPlan(*model);
        model->commit();
        QTRY_COMPARE(model->state(), PluginJobState::succeeded);
        event = finishedResult(events->next());
        QCOMPARE(event->matching, plugin + QStringLiteral("/fill"));
        QCOMPARE(event->origin, origin);
    }

    void numberDraftsAreCheckedBeforeAnythingRuns() {
        // U+2068 and U+2069 are Unicode's isolate marks around the field's label, which keep its
        // writing direction from affecting the sentence. The error is compared as a whole, so they
        // belong to the expected text.
        const QString refused = QStringLiteral("Enter a valid number for \"\u2068Limit\u2069\".");
        // The limit is 1,024 bytes counted with white space: 1,020 spaces and "12.5" make 1,024
        // and pass, one more space makes 1,025 and is refused. Hexadecimal "0x1p3" is 1 times 2 to
        // the power 3, hence 8. "inf" gets past the reading of the draft and is refused with
        // another sentence.
        const struct {
            const char* name;
            QString draft;
            std::optional<double> sent; // none: refused
            QString error;               // of a refusal; empty: the field check's own
        } rows[] = {
            {"spaces and a line break around", QStringLiteral(" 12.5 \n"), 12.5, {}},
            {"hexadecimal", QStringLiteral("0x1p3"), 8.0, {}},
            {"1,024 bytes", QString(1020, u' ') + QStringLiteral("12.5"), 12.5, {}},
            {"1,025 bytes", QString(1021, u' ') + QStringLiteral("12.5"), std::nullopt, refused},
            {"empty", QString(), std::nullopt, refused},
            {"only white space", QStringLiteral(" \t"), std::nullopt, refused},
            {"letters after the number", QStringLiteral("12abc"), std::nullopt, refused},
            {"a comma", QStringLiteral("12,5"), std::nullopt, refused},
            {"infinity", QStringLiteral("inf"), std::nullopt, {}},
        };
        JobPlugins plugins;
        const auto model = plugins.model(report);
        // One model goes through all rows, so a refusal also has to clear what an earlier row
        // left: the 1,025 byte row comes right after a success and must still show no result.
        for (const auto& row : rows) {
            QMap<QString, QString> drafts = model->numberDrafts();
            drafts.insert(QStringLiteral("limit"), row.draft);
            model->updateNumberDrafts(drafts);
            const std::size_t runs = plugins.runner->runCount();
            model->run();
            // run() leaves the succeeded state of the row before at once, so this waits for the
            // new run and cannot be met by the old one.
            if (row.sent) {
                QTRY_COMPARE(model->state(), PluginJobState::succeeded);
                const PluginRequest request = plugins.runner->waitForRun(runs)->request;
                QVERIFY2(request.fields->value(QStringLiteral("limit")) == PluginInspectorValue::number(*row.sent),
                         row.name);
            } else {
                // A refusal is decided inside run(), so the state is compared without waiting, and
                // the unchanged run count shows that the plugin was never asked.
                QVERIFY2(model->state() == PluginJobState::failed, row.name);
                QVERIFY2(model->error() && (row.error.isEmpty() ? *model->error() != refused
                                                                : *model->error() == row.error),
                         row.name);
                QVERIFY2(!model->result(), row.name);
                QVERIFY2(plugins.runner->runCount() == runs, row.name);
            }
            // The typed text stays as it was typed.
            QVERIFY2(model->numberDrafts().value(QStringLiteral("limit")) == row.draft, row.name);
        }
    }

    void aWriteJobsPlanIsReviewedAndSavedOnce() {
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        QVERIFY(model->plan());
        // A copy, because the model drops its own plan once it is saved, while the id is needed
        // for both confirmations below.
        const PluginJobPlan plan = *model->plan();
        QCOMPARE(plan.statements, twoStatements());
        // The plan counts rows and not statements: two statements, three changes. They take the
        // table from 7 to 1,2,8, but only after the commit; during review it still reads 7.
        QCOMPARE(plan.expectedChanges(), 3);
        QCOMPARE(model->result()->title, QStringLiteral("Plan"));
        QCOMPARE(plugins.rows(), QStringLiteral("7"));

        // Another plan's id saves nothing.
        model->commit(QUuid::createUuid());
        QCOMPARE(model->state(), PluginJobState::review);
        QVERIFY(!model->attemptedWrite());

        model->commit(plan.id);
        // The state and the flag for an attempted write change inside commit(), before the host
        // has done anything. That is why the second call can be turned away at once.
        QCOMPARE(model->state(), PluginJobState::saving);
        QVERIFY(model->busy());
        QVERIFY(model->attemptedWrite());
        // A second confirmation while saving starts nothing.
        model->commit(plan.id);
        QTRY_COMPARE(model->state(), PluginJobState::succeeded);
        QVERIFY(model->committed());
        QCOMPARE(model->committed()->changedRows, 3);
        QVERIFY(model->committed()->snapshot);
        QVERIFY(QFile::exists(model->committed()->snapshot->databasePath()));
        // The recovery snapshot's copy was followed to its end.
        QTRY_VERIFY(model->snapshotProgress() &&
                    model->snapshotProgress()->copiedPages == model->snapshotProgress()->totalPages);
        // Once saved, the plan and its result give way to committed(), so the same plan cannot be
        // confirmed again.
        QVERIFY(!model->plan());
        QVERIFY(!model->result());
        QCOMPARE(model->error(), std::nullopt);
        QCOMPARE(plugins.rows(), QStringLiteral("1,2,8"));
        // Nothing left to save.
        model->commit();
        QCOMPARE(model->state(), PluginJobState::succeeded);
        QVERIFY(plugins.nothingPending());
        // The owner clears the flag; the model never does.
        model->close();
        QVERIFY(model->attemptedWrite());
    }

    // The id is optional. Without one there is no comparison, and whatever plan the model holds at
    // that moment is saved.
    void aCommitWithoutAnIdSavesThePlanUnderReview() {
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        model->commit();
        QTRY_COMPARE(model->state(), PluginJobState::succeeded);
        QCOMPARE(plugins.rows(), QStringLiteral("1,2,8"));
    }

    void aPlanReplacedAfterTheConfirmationOpenedIsNotSaved() {
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        // Each run gives its plan a new id even when the statements are the same, so the id tells
        // which of two equal plans the user confirmed.
        const QUuid confirmed = model->plan()->id;
        // The job runs again while the confirmation is open.
        reviewPlan(*model);
        QVERIFY(model->plan()->id != confirmed);
        model->commit(confirmed);
        QCOMPARE(model->state(), PluginJobState::review);
        QVERIFY(!model->attemptedWrite());
        QCOMPARE(plugins.rows(), QStringLiteral("7"));
        // The first plan went back to the host, the second is still kept.
        QTRY_VERIFY(plugins.onManager([&] { return plugins.core().jobDrafts.size() == 1; }));
    }

    // An action works on one table the user has open. Its request names the action and the table
    // and leaves the job empty; the plan, commit and recovery of state are those of a write job.
    // The scripted update adds 1 to the single row, so 7 becomes 8.
    void aWriteActionPreparesItsPlanForTheTable() {
        JobPlugins plugins;
        plugins.answer = [](const PluginRequest&) -> std::optional<PluginReply> {
            return planReply({PluginMutation{QStringLiteral("UPDATE t SET x = x + 1"), {}, 1}});
        };
        PluginJobModel model(plugins.shared(), plugins.snapshots);
        model.open(InstalledJob{plugin, plugin, PluginJob{fix, QStringLiteral("Fix"), QStringLiteral("write"), true,
                                                          std::nullopt}},
                   plugins.database, std::nullopt);
        // Has to be set before the run, whose request takes the action and the table from it.
        model.setActionContext(PluginJobActionContext{fix, QStringLiteral("t")});
        const std::size_t runs = plugins.runner->runCount();
        reviewPlan(model);
        const PluginRequest request = plugins.runner->waitForRun(runs)->request;
        QCOMPARE(request.tableAction, fix);
        QCOMPARE(request.tableName, QStringLiteral("t"));
        QVERIFY(!request.job);
        // The plan is tied to the table the action was started on.
        QCOMPARE(model.plan()->allowedTable, QStringLiteral("t"));
        model.commit(model.plan()->id);
        QTRY_COMPARE(model.state(), PluginJobState::succeeded);
        QCOMPARE(plugins.rows(), QStringLiteral("8"));
    }

    // The error is the plugin's own sentence, cut to its first 500 characters: 600 times x comes
    // back as 500. A failed write job leaves neither a plan in the model nor anything pending at
    // the host.
    void failuresEndFailedWithAShortErrorLine() {
        const QString longSentence = QString(600, u'x');
        const struct {
            const char* name;
            QString job;
            QString failure;
            QString error;
        } rows[] = {
            {"a read job", report, QStringLiteral("No such table."), QStringLiteral("No such table.")},
            {"a write job", fill, QStringLiteral("Boom."), QStringLiteral("Boom.")},
            {"a long sentence", report, longSentence, QString(500, u'x')},
        };
        for (const auto& row : rows) {
            JobPlugins plugins;
            const auto model = plugins.model(row.job);
            plugins.runHeld(*model)->fail(row.failure);
            QTRY_VERIFY2(model->state() == PluginJobState::failed, row.name);
            QVERIFY2(model->error() == row.error, row.name);
            QVERIFY2(!model->plan() && !model->result(), row.name);
            QVERIFY2(plugins.nothingPending(), row.name);
        }
    }

    // The runner waits for each event's answer: it gets it at once, without a turn of the GUI
    // thread, and once the run is stale the answer refuses the event.
    void eventsAreAnsweredAtOnceAndRefusedOnceStale() {
        JobPlugins plugins;
        // With no scripted answer a run stays open until the test replies to it, which leaves time
        // to send events by hand.
        plugins.answer = nullptr;
        // The fake run must not end by itself when it is cancelled, because the test sends one
        // more event from it afterwards.
        plugins.runner->honourCancellation = false;
        const auto model = plugins.model(report);
        const std::size_t runs = plugins.runner->runCount();
        model->run();
        const std::shared_ptr<FakePluginRunner::Run> run = plugins.runner->waitForRun(runs);

        // Nothing here turns the event loop between sending the event and looking at its answer,
        // so a finished future shows that the answer did not wait for the GUI thread.
        QFuture<void> answer = run->event(progressEvent(0, 10));
        QVERIFY(answer.isFinished());
        QVERIFY(!wasCancelled(answer));
        // All 70 logs are accepted, though only 64 are kept: a log beyond the limit is dropped
        // from the display, and the plugin is not told off for it.
        for (int index = 1; index <= 70; ++index)
            QVERIFY(!wasCancelled(run->event(logEvent(QString::number(index)))));
        // Sent after the logs on purpose. Once this count shows in the model, the logs ahead of it
        // have arrived too, and their number can be compared without a wait of its own.
        QVERIFY(!wasCancelled(run->event(progressEvent(5, 10))));
        QTRY_COMPARE(model->progress(), std::optional<PluginJobEvent>(progressEvent(5, 10)));
        // Only the first 64 logs are shown.
        QCOMPARE(model->logs().size(), PluginJobModel::logLimit);
        QCOMPARE(model->logs().first().message, QStringLiteral("1"));
        QCOMPARE(model->logs().last().message, QStringLiteral("64"));

        // An event let through just before the cancel is checked again when it arrives.
        QVERIFY(!wasCancelled(run->event(progressEvent(6, 10))));
        // No turn of the event loop lies between the accepted event and this call, so 6 of 10 is
        // still on its way. processEvents() then delivers it, and the shown count has to stay at 5
        // of 10.
        model->cancel();
        QCOMPARE(model->state(), PluginJobState::cancelled);
        QCoreApplication::processEvents();
        QCOMPARE(model->progress(), std::optional<PluginJobEvent>(progressEvent(5, 10)));
        // The stale run's next event is refused on the runner's side, at once.
        answer = run->event(logEvent(QStringLiteral("after")));
        QVERIFY(answer.isFinished());
        QVERIFY(wasCancelled(answer));
        QCOMPARE(model->error(), std::nullopt);
        // The run ignored the cancel, so it has to be answered here to come to an end.
        run->reply(resultReply());
    }

    // A run that returns has done all its work: the bar of its last count ends full, whether the
    // job read, prepared a plan or saved it; a run that fails keeps the count where it stopped.
    void aRunThatReturnsEndsWithItsBarFull() {
        const struct {
            const char* name;
            QString job;
            bool fails;
            PluginJobState state;
            std::int64_t completed;
        } rows[] = {
            {"a read job", report, false, PluginJobState::succeeded, 8},
            {"a write job", fill, false, PluginJobState::review, 8},
            {"a failed job", report, true, PluginJobState::failed, 4},
        };
        for (const auto& row : rows) {
            JobPlugins plugins;
            const auto model = plugins.model(row.job);
            // The count has to be seen at 4 of 8 before the run ends. Otherwise a full bar could
            // not be told from one that never showed the lower count.
            const std::shared_ptr<FakePluginRunner::Run> run = plugins.runHeld(*model);
            QVERIFY2(!wasCancelled(run->event(progressEvent(4, 8))), row.name);
            QTRY_VERIFY2(model->progress() == progressEvent(4, 8), row.name);
            if (row.fails)
                run->fail(QStringLiteral("Boom."));
            else
                run->reply(row.job == report ? resultReply() : planReply());
            // A returned run lifts the count to its total, 4 of 8 to 8 of 8, without a further
            // event from the plugin; after the failure it stays 4 of 8.
            QTRY_VERIFY2(model->state() == row.state, row.name);
            QVERIFY2(model->progress() == progressEvent(row.completed, 8), row.name);
            if (row.state == PluginJobState::review) {
                model->commit();
                QTRY_VERIFY2(model->state() == PluginJobState::succeeded,
                             qPrintable(model->error().value_or(QString())));
                QVERIFY2(model->progress() == progressEvent(8, 8), row.name);
            }
        }
    }

    // A plan the host made after the user cancelled, closed or edited goes back to the host.
    void aLatePlanIsHandedBack_data() {
        QTest::addColumn<int>("step");
        QTest::newRow("Cancel") << 0;
        QTest::newRow("close") << 1;
        QTest::newRow("destroyed") << 2;
    }
    // Each row stops the model in another way while a finished plan is still on its way to it: 0
    // cancels, 1 closes, 2 destroys the model. In each case the host must end up with nothing
    // pending and the table unchanged.
    void aLatePlanIsHandedBack() {
        QFETCH(int, step);
        JobPlugins plugins;
        plugins.answer = nullptr;
        auto model = plugins.model(fill);
        const std::size_t runs = plugins.runner->runCount();
        model->run();
        // From here to the chosen step the GUI event loop must not turn, or the model would take
        // the plan and go to review. The wait below therefore yields the thread, for at most
        // 100,000 turns, where QTRY_VERIFY would process events.
        plugins.runner->waitForRun(runs)->reply(planReply());
        // The host has kept the plan; the model has not heard of it yet.
        for (int turn = 0; turn < 100000 && !plugins.hasDraft(); ++turn)
            std::this_thread::yield();
        QVERIFY(plugins.hasDraft());
        if (step == 0) {
            model->cancel();
            QCOMPARE(model->state(), PluginJobState::cancelled);
        } else if (step == 1) {
            model->close();
            QCOMPARE(model->state(), PluginJobState::idle);
        } else {
            model.reset();
        }
        QTRY_VERIFY(plugins.nothingPending());
        // After step 2 there is no model left to look at. For the others, one more turn of the
        // event loop delivers anything still queued, and none of it may bring the plan back.
        if (model) {
            QCoreApplication::processEvents();
            QVERIFY(!model->plan());
            QVERIFY(model->state() != PluginJobState::review);
        }
        QCOMPARE(plugins.rows(), QStringLiteral("7"));
    }

    void editsDuringReviewDropThePlanUnlessTheyChangeNothing() {
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        const QUuid kept = model->plan()->id;

        // Writing back equal values counts as no edit: the plan keeps its id and the review goes
        // on.
        model->updateFields(model->fields());
        model->updateNumberDrafts(model->numberDrafts());
        QCOMPARE(model->state(), PluginJobState::review);
        QCOMPARE(model->plan()->id, kept);

        const struct {
            const char* name;
            bool drafts;
        } rows[] = {{"a field", false}, {"a number draft", true}};
        for (const auto& row : rows) {
            // The first row uses the plan from above. Its edit drops that plan, so the second row
            // needs a new one.
            if (!model->plan())
                reviewPlan(*model);
            if (row.drafts) {
                // The limit starts at 5, so "6" is a real change; an equal text would leave the
                // plan in place.
                QMap<QString, QString> drafts = model->numberDrafts();
                drafts.insert(QStringLiteral("limit"), QStringLiteral("6"));
                model->updateNumberDrafts(drafts);
            } else {
                PluginInspectorValues fields = model->fields();
                fields.insert(QStringLiteral("name"), PluginInspectorValue::text(QStringLiteral("some")));
                model->updateFields(fields);
            }
            // The model forgets the plan and its result within the call, while the host learns of
            // it a little later, hence the wait only for the host.
            QVERIFY2(model->state() == PluginJobState::idle, row.name);
            QVERIFY2(!model->plan() && !model->result(), row.name);
            QTRY_VERIFY2(plugins.nothingPending(), row.name);
        }

        // An edit while running is ignored.
        plugins.answer = nullptr;
        // The run stays unanswered, so the model is certain to be running during the edit. close()
        // below then has to end it.
        model->run();
        const PluginInspectorValues before = model->fields();
        PluginInspectorValues fields = before;
        fields.insert(QStringLiteral("name"), PluginInspectorValue::text(QStringLiteral("other")));
        model->updateFields(fields);
        QCOMPARE(model->fields(), before);
        QCOMPARE(model->state(), PluginJobState::running);
        model->close();
        QTRY_VERIFY(plugins.nothingPending());
    }

    void runDoesNothingWhenItCannotStart() {
        JobPlugins plugins;
        const PluginJobPlan prepared = plugins.prepare();
        plugins.answer = nullptr;
        // Each setUp brings the model into a state from which run() must return without effect:
        // the state stays as it was, no error or log appears and the plugin is not asked. A
        // prepared plan has no job behind it that could run again.
        const struct {
            const char* name;
            std::function<void(PluginJobModel&)> setUp;
            PluginJobState state;
        } rows[] = {
            {"no item", [](PluginJobModel&) {}, PluginJobState::idle},
            {"no database",
             [&](PluginJobModel& model) { model.open(plugins.job(report), nullptr, std::nullopt); },
             PluginJobState::idle},
            {"a prepared plan", [&](PluginJobModel& model) { model.openPlan(prepared, QStringLiteral("Review")); },
             PluginJobState::review},
            {"running",
             [&](PluginJobModel& model) {
                 model.open(plugins.job(report), plugins.database, std::nullopt);
                 model.run();
             },
             PluginJobState::running},
        };
        for (const auto& row : rows) {
            PluginJobModel model(plugins.shared(), plugins.snapshots);
            row.setUp(model);
            const std::size_t runs = plugins.runner->runCount();
            model.run();
            QVERIFY2(model.state() == row.state, row.name);
            QVERIFY2(!model.error() && model.logs().isEmpty(), row.name);
            QVERIFY2(plugins.runner->runCount() == runs, row.name);
            model.close();
        }
    }

    // A plan can also come ready made, without a job. openPlan() goes straight to review and fills
    // in an item of its own, with an empty plugin id, the fixed job id "record" and the given
    // title. The model has no database then, and the commit still works from the plan.
    void aPreparedPlanIsReviewedAsARecordChange() {
        JobPlugins plugins;
        const PluginJobPlan prepared = plugins.prepare();
        PluginJobModel model(plugins.shared(), plugins.snapshots);
        model.openPlan(prepared, QStringLiteral("Review update: t"));
        QCOMPARE(model.state(), PluginJobState::review);
        QVERIFY(model.preparedOnly());
        QCOMPARE(model.item()->pluginName, QStringLiteral("Record form"));
        QCOMPARE(model.item()->pluginID, QString());
        QCOMPARE(model.item()->job.id, QStringLiteral("record"));
        QCOMPARE(model.item()->job.title, QStringLiteral("Review update: t"));
        QCOMPARE(model.item()->job.mode, QStringLiteral("write"));
        QVERIFY(!model.database());
        QCOMPARE(*model.result(), prepared.result);
        model.commit(prepared.id);
        QTRY_COMPARE(model.state(), PluginJobState::succeeded);
        QCOMPARE(plugins.rows(), QStringLiteral("1,2,8"));
    }

    void cancellingDuringReviewDropsThePlanAndStaysInReview() {
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        // The copy shares its lifetime with the model's plan, so the test can still see it end
        // after the model has let go.
        const PluginJobPlan plan = *model->plan();
        model->cancel();
        QCOMPARE(model->state(), PluginJobState::review);
        QVERIFY(!model->plan());
        QVERIFY(!plan.lifetime->isActive());
        QTRY_VERIFY(plugins.nothingPending());
        // The id is the right one, but there is no plan left to compare it with, so nothing is
        // saved. Unlike an edit, which returns the model to idle, a cancel leaves it in review
        // with an empty plan.
        model->commit(plan.id);
        QCOMPARE(model->state(), PluginJobState::review);
        QCOMPARE(plugins.rows(), QStringLiteral("7"));
    }

    // A write by another connection after the review makes the commit fail and leaves the data
    // as that connection left it; the host forgot the plan, so a second commit does nothing.
    void aFailedCommitLeavesNoPlan() {
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        // Stands for another program that writes between review and commit. The plan was made for
        // the table as it was, so the commit has to refuse it and keep the 99.
        runSQL(plugins.path, "INSERT INTO t VALUES (99);");
        model->commit();
        QTRY_COMPARE(model->state(), PluginJobState::failed);
        QCOMPARE(model->error(), QStringLiteral("The database changed after job review. Generate a new plan."));
        QVERIFY(!model->plan());
        QVERIFY(!model->committed());
        // The flag tells that a write was tried, not that it succeeded, so it stays set although
        // the plan changed nothing.
        QVERIFY(model->attemptedWrite());
        QCOMPARE(plugins.rows(), QStringLiteral("7,99"));
        model->commit();
        QCOMPARE(model->state(), PluginJobState::failed);
        QVERIFY(plugins.nothingPending());
    }

    // Cancelling a commit asks it to stop and waits for its end; closing drops it unpublished.
    void stoppingACommit_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("cancel") << false;
        QTest::newRow("close") << true;
    }
    // The two ways to stop differ in what the model shows: a cancel keeps it in saving and busy
    // until the host answers, a close makes it idle at once and drops the item.
    void stoppingACommit() {
        QFETCH(bool, close);
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        {
            // The manager is held for the whole block, so the commit cannot be finished before the
            // stop is asked for, and the states inside are those before the host has acted. It
            // goes on when the block ends.
            HeldManager held(plugins.core());
            model->commit();
            if (close) {
                model->close();
                QCOMPARE(model->state(), PluginJobState::idle);
                QVERIFY(!model->item());
            } else {
                model->cancel();
                QCOMPARE(model->state(), PluginJobState::saving);
                QVERIFY(model->cancelling());
                QVERIFY(model->busy());
            }
        }
        QTRY_VERIFY(!model->busy());
        // A commit stopped by the user ends as cancelled and not as failed, so there is no error
        // to show either.
        QCOMPARE(model->state(), close ? PluginJobState::idle : PluginJobState::cancelled);
        QCOMPARE(model->error(), std::nullopt);
        QVERIFY(!model->cancelling());
        QVERIFY(!model->plan());
        QVERIFY(!model->committed());
        QVERIFY(model->attemptedWrite());
        // The data is as before or as planned, never between.
        QTRY_VERIFY(plugins.nothingPending());
        // After a cancel only the old data will do, because the model has said that the commit was
        // cancelled. After a close nothing is shown, so a commit that got through is accepted as
        // well.
        const QString rows = plugins.rows();
        QVERIFY2(rows == QStringLiteral("7") || (close && rows == QStringLiteral("1,2,8")), qPrintable(rows));
    }

    // A cancel that comes after the host has written does not undo the commit: it is shown.
    void aCommitThatCompletesAfterCancelIsShown() {
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        // The loop below reads the table itself and only yields the thread. The GUI event loop
        // does not turn, so the host has written while the model still believes it is saving,
        // which is the moment the cancel has to hit.
        model->commit();
        for (int turn = 0; turn < 100000 && plugins.rows() != QStringLiteral("1,2,8"); ++turn)
            std::this_thread::yield();
        QCOMPARE(plugins.rows(), QStringLiteral("1,2,8"));
        model->cancel();
        QCOMPARE(model->state(), PluginJobState::saving);
        QVERIFY(model->cancelling());
        QTRY_COMPARE(model->state(), PluginJobState::succeeded);
        QVERIFY(!model->cancelling());
        QVERIFY(model->committed());
        QCOMPARE(model->committed()->changedRows, 3);
    }

    // A table replacement reports the rows it staged while it runs and the rows it saved while
    // it is saved.
    void aTableReplacementReportsStagedAndSavedRows() {
        LedgerJob plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        QVERIFY(model->plan()->bulk);
        // 2,500 rows added and the 3 old ones removed make 2,503 changes.
        QCOMPARE(model->plan()->expectedChanges(), 2503);
        // Only a lower bound is asked for, since the count is reported as the work goes on and its
        // last value need not be the total. A count that never came reads as 0 and fails.
        QVERIFY(model->stagedRows().value_or(0) >= 1000);
        model->commit();
        QTRY_COMPARE(model->state(), PluginJobState::succeeded);
        QCOMPARE(model->committed()->changedRows, 2503);
        QVERIFY(model->savedRows().value_or(0) >= 1000);
        QCOMPARE(valueOf(plugins.ledgerPath, "SELECT count(*) FROM summary"), QStringLiteral("2500"));
        // Both stay until the next run.
        QVERIFY(model->stagedRows());
        // run() clears the staged count before it returns, so this is compared at once. The wait
        // for the review after it lets the new job finish before the fixture goes away.
        model->run();
        QVERIFY(!model->stagedRows());
        QTRY_COMPARE(model->state(), PluginJobState::review);
    }

    // A commit the host finished after the panel was closed is not shown, and the lease on its
    // recovery snapshot goes with it; the snapshot itself stays.
    void aCommitThatEndsAfterCloseLetsGoOfItsSnapshot() {
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        // As in the test of a late cancel, the wait below must not turn the event loop: the commit
        // has to be done at the host while its result is still on its way to the model.
        model->commit();
        for (int turn = 0; turn < 100000 && plugins.rows() != QStringLiteral("1,2,8"); ++turn)
            std::this_thread::yield();
        QCOMPARE(plugins.rows(), QStringLiteral("1,2,8"));
        model->close();
        const QList<Snapshot> taken = finishedResult(plugins.snapshots->history(plugins.path));
        QCOMPARE(taken.size(), 1);
        // The lease file's name starts with a dot, so QDir::Hidden is needed to find it, and it
        // lies in a folder below "snapshots", hence the search through subfolders.
        QDirIterator found(plugins.files.filePath(QStringLiteral("snapshots")), {QStringLiteral(".lease")},
                           QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY(found.hasNext());
        const QString leaseFile = found.next();
        // The lock can be taken only when nobody else holds the lease. The wait turns the event
        // loop, so the late result reaches the closed model and is dropped there together with its
        // lease.
        QTRY_VERIFY(FileLock::tryLock(leaseFile, false).has_value());
        QCOMPARE(model->state(), PluginJobState::idle);
        QVERIFY(!model->committed());
        QVERIFY(model->attemptedWrite());
    }

    void onlyAPlanWithoutChangesIsAcceptedAsIs() {
        JobPlugins plugins;
        const auto model = plugins.model(fill);
        reviewPlan(*model);
        // The plan still holds changes, so the call does nothing: accepting must not be a way
        // round the commit.
        model->acceptNoChanges();
        QCOMPARE(model->state(), PluginJobState::review);
        QVERIFY(model->plan());

        // The next run answers with a plan without statements. It also replaces the plan still
        // under review, so both have to be gone from the host at the end.
        plugins.answer = [](const PluginRequest&) -> std::optional<PluginReply> { return planReply({}); };
        reviewPlan(*model);
        QVERIFY(!model->plan()->hasChanges());
        model->acceptNoChanges();
        // Reached within the call and without a commit, as there is nothing to write.
        QCOMPARE(model->state(), PluginJobState::succeeded);
        QVERIFY(!model->plan());
        QTRY_VERIFY(plugins.nothingPending());
        QCOMPARE(plugins.rows(), QStringLiteral("7"));
    }
};

// Supplies main() for the test. The class with Q_OBJECT is defined in this .cpp, so the moc output
// has to be included after it for its slots to be found.
ORVIK_QTEST_MAIN(PluginJobModelTest)
#include "tst_pluginjobmodel.moc"
