// The inspector model over the real plugin manager, whose plugin runs a scripted runner answers,
// on a real temporary database: the answers it shows and the tab it selects, number drafts, runs
// of workspace pages, and everything that must drop a run's late answer, failure or events
// (cancelling, closing, a change of the plugin configuration).

#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Support/AppTestMain.h"

#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include <QTest>

using namespace orvik;
using namespace orvik::test;

namespace orvik {

// Reaches the task of the running inspection, so a test can wait until it has ended.
class PluginInspectorModelProbe {
public:
    // Hands out a copy of the handle, so a test can take it before cancelling, resetting or
    // closing and still wait on that same run when the model has moved on.
    static GuiTask task(const PluginInspectorModel& model) { return model.task_; }
};

} // namespace orvik

namespace {

// The package is added and enabled under this one id, so both calls in the fixture must use it.
const QString plugin = QStringLiteral("com.example.inspectors");
const QString look = QStringLiteral("look");   // a form with a number and a text field
const QString other = QStringLiteral("other"); // the inspector of the workspace page "main"
// The label sits between two invisible characters, U+2068 and U+2069, which isolate its text
// direction from the sentence around it. The comparison is exact, so they must stay, and "Limit"
// must match the label given in inspector().
const QString refusedNumber = QStringLiteral("Enter a valid number for \"\u2068Limit\u2069\".");
const QString configurationChanged = QStringLiteral("Plugin configuration changed. Close and reopen this inspector.");

PluginInspectorField field(const QString& id, const QString& type, const QString& label,
                           PluginInspectorValue initial) {
    PluginInspectorField made;
    made.id = id;
    made.type = type;
    made.label = label;
    made.initialValue = std::move(initial);
    return made;
}

// Both inspectors get the same two fields, so only the id in a request tells which of them ran.
// The initial values matter to the tests: the number 5 is expected back as the draft "5.0", and
// the text "all" as the value sent when nobody edits it.
PluginInspector inspector(const QString& id) {
    return PluginInspector{id,
                           QStringLiteral("Inspector ") + id,
                           QStringLiteral("Looks."),
                           QStringLiteral("Run"),
                           {field(QStringLiteral("limit"), QStringLiteral("number"), QStringLiteral("Limit"),
                                  PluginInspectorValue::number(5)),
                            field(QStringLiteral("name"), QStringLiteral("text"), QStringLiteral("Name"),
                                  PluginInspectorValue::text(QStringLiteral("all")))},
                           std::nullopt,
                           std::nullopt};
}

// One column "x" with the same text cell in each row. Cell and row count together make answers
// distinguishable: table("7", 3) is three rows of "7", while table("2", 2) is two rows of "2".
PluginQueryResult table(const char* cell, int rows = 1) {
    PluginQueryResult result;
    result.columns = {QStringLiteral("x")};
    for (int row = 0; row < rows; ++row)
        result.rows.append({PluginSQLValue{QStringLiteral("text"), QByteArray(cell)}});
    return result;
}

const PluginInspectorChart chart{QStringLiteral("bar"),
                                 QStringLiteral("Counts"),
                                 {PluginInspectorChart::Point{QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("3")}}};

// The answer names no tab itself; the id "__table" and the title "Results" that the tests expect
// come from the code under test.
PluginInspection tableAnswer(std::optional<PluginInspectorChart> withChart = std::nullopt) {
    return PluginInspection{PluginInspection::Table{table("7", 3), {}, std::move(withChart)}};
}

// The order of the tabs counts, because the first one must end up selected. The tables differ in
// cell and row count, so result() shows which tab it was taken from.
PluginInspection tabsAnswer() {
    return PluginInspection{PluginInspection::Tabs{{{QStringLiteral("first"), QStringLiteral("First"), table("1")},
                                                    {QStringLiteral("second"), QStringLiteral("Second"), table("2", 2)}},
                                                   {},
                                                   chart}};
}

// An answer without any table: the model must hold an output, yet have no tabs, an empty selection
// and no result.
PluginInspection pageAnswer() {
    PluginPage page;
    page.id = QStringLiteral("root");
    page.type = QStringLiteral("text");
    page.text = QStringLiteral("Nothing to see.");
    return PluginInspection{page};
}

// With std::nullopt this is still a successful reply, but one carrying no inspection, which the
// model must turn into an error of its own. That differs from run->fail(), where the run itself
// fails.
PluginReply reply(std::optional<PluginInspection> inspection) {
    PluginReply made;
    made.inspection = std::move(inspection);
    return made;
}

// Only the two counts are filled; the last two members, which a log event uses, stay empty.
PluginJobEvent progressEvent(std::int64_t completed, std::int64_t total) {
    return PluginJobEvent{QStringLiteral("progress"), completed, total, std::nullopt, std::nullopt};
}

PluginJobEvent logEvent(const QString& message) {
    return PluginJobEvent{QStringLiteral("log"), std::nullopt, std::nullopt, QStringLiteral("info"), message};
}

// One enabled plugin reading the database, with the inspectors "look" and "other" and the
// workspace "desk" (matching table t) whose page "main" shows "other". Inspector runs are
// answered by `answer`; without one they are held until the test replies.
struct InspectorPlugins : ManagerRoots {
    // Must stay declared before path, whose initialiser asks it for a file name; members are
    // initialised in the order of their declaration.
    QTemporaryDir files;
    QString path = files.filePath(QStringLiteral("main.sqlite"));
    std::shared_ptr<PluginDatabase> database;
    std::function<std::optional<PluginReply>(const PluginRequest&)> answer;

    // The order of the steps matters. The script has to be in place before the plugin is
    // discovered and enabled, since it supplies the registration, and the file with table t has to
    // exist before the database is prepared on it.
    InspectorPlugins() {
        PluginReply registration = commandsReply();
        registration.inspectors = QList<PluginInspector>{inspector(look), inspector(other)};
        PluginWorkspace desk;
        desk.id = QStringLiteral("desk");
        desk.title = QStringLiteral("Desk");
        desk.description = QStringLiteral("Looks at t.");
        desk.match.tables = {QStringLiteral("t")};
        desk.pages = {PluginWorkspacePage{QStringLiteral("main"), QStringLiteral("Main"), other}};
        registration.workspaces = QList<PluginWorkspace>{desk};
        // The registration is captured by value because the local one is gone once the constructor
        // returns. The member answer is reached through this and read anew on each run, so a test
        // can replace it between runs.
        runner->script = [this, registration](const PluginRequest& request) -> std::optional<PluginReply> {
            // A request naming an inspector is a run; anything else gets the registration.
            // Returning std::nullopt leaves the run open, so the model stays busy until the test
            // calls reply() or fail() on it.
            if (request.inspector)
                return answer ? answer(request) : std::nullopt;
            return registration;
        };
        addPackage(user(), plugin, {QStringLiteral("database.read"), QStringLiteral("schema.read")});
        discover();
        enable(plugin);
        runSQL(path, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (7);");
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        // The default: each run is answered at once with three rows of "7". Tests that need to act
        // in the middle of a run set answer to nullptr.
        answer = [](const PluginRequest&) -> std::optional<PluginReply> { return reply(tableAnswer()); };
    }

    // A shared_ptr that points at the manager but owns nothing: the fixture keeps the ownership. A
    // model must therefore be destroyed before the fixture, which holds as long as it is declared
    // after it. The use count is zero, so a weak_ptr made from this pointer would count as
    // expired.
    std::shared_ptr<PluginManager> shared() const { return {std::shared_ptr<PluginManager>(), manager.get()}; }

    // Whether every subscriber to the configuration waits for its next revision.
    bool subscribersWaiting() {
        // Each waiter is read under its observer's own lock. With no observers the answer is
        // false, so a test polling this also waits for the model's subscription to appear in the
        // first place.
        return onManager([&] {
            for (const auto& [id, observer] : core().observers) {
                const std::lock_guard guard(observer->lock);
                if (!observer->waiter)
                    return false;
            }
            return !core().observers.empty();
        });
    }
    // Announces the revision in force once more to every subscriber.
    void repeatRevision() {
        // Sends the generation as it stands without raising it, so a subscriber gets a message but
        // no new revision.
        onManager([&] {
            for (const auto& [id, observer] : core().observers)
                observer->send(core().generation);
        });
    }

    // Asks the manager for its list on each call, so after a configuration change it returns the
    // entry as listed then. An unknown id throws instead of handing the test an empty item.
    InstalledInspector item(const QString& id) {
        for (const InstalledInspector& listed : finishedResult(manager->inspectors()))
            if (listed.page.id == id)
                return listed;
        throw std::runtime_error("inspector not listed");
    }
    // A model showing the inspector `id` on the database.
    std::unique_ptr<PluginInspectorModel> model(const QString& id = look) {
        auto made = std::make_unique<PluginInspectorModel>(shared());
        made->open(item(id), database, std::nullopt);
        return made;
    }
};

QStringList titlesOf(const QList<PluginInspectorTab>& tabs) {
    QStringList titles;
    for (const PluginInspectorTab& tab : tabs)
        titles.append(tab.title);
    return titles;
}

} // namespace

// Each test builds its own fixture, so no manager, database or run is shared between tests. Most
// follow one pattern: read runCount() before run(), then pass that number to waitForRun() as the
// index of the run about to start. With 3 runs so far, the next one has index 3.
class PluginInspectorModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void openingStartsWithTheInitialCriteria() {
        InspectorPlugins plugins;
        const auto model = plugins.model();
        QVERIFY(model->available());
        QCOMPARE(model->item()->page.id, look);
        QCOMPARE(model->database(), plugins.database);
        QCOMPARE(model->fields(),
                 (PluginInspectorValues{{QStringLiteral("limit"), PluginInspectorValue::number(5)},
                                        {QStringLiteral("name"), PluginInspectorValue::text(QStringLiteral("all"))}}));
        // Only the number field has a draft; the text field "name" is edited through fields()
        // alone.
        QCOMPARE(model->numberDrafts(), (QMap<QString, QString>{{QStringLiteral("limit"), QStringLiteral("5.0")}}));

        // Edits go back to the initial criteria, and the error line goes.
        model->setNumberDrafts({{QStringLiteral("limit"), QString()}});
        // Both edits replace the whole map, so "limit" is now missing from the fields and has an
        // empty draft. The run is refused before it starts, which is why the error can be checked
        // without waiting.
        model->setFields({{QStringLiteral("name"), PluginInspectorValue::text(QStringLiteral("some"))}});
        model->run();
        QCOMPARE(model->error(), refusedNumber);
        model->resetFields();
        QCOMPARE(model->error(), std::nullopt);
        QCOMPARE(model->numberDrafts().value(QStringLiteral("limit")), QStringLiteral("5.0"));
        QCOMPARE(model->fields().value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("all")));

        // Closed, there is nothing to reset to.
        model->close();
        QVERIFY(!model->available());
        QVERIFY(!model->item());
        QCOMPARE(model->database(), nullptr);
        // With no item open the reset must not bring back the criteria of the inspector just
        // closed; both maps stay empty.
        model->resetFields();
        QVERIFY(model->fields().isEmpty());
        QVERIFY(model->numberDrafts().isEmpty());
    }

    void eachAnswerSelectsItsFirstTab() {
        const struct {
            const char* name;
            std::optional<PluginInspection> answer; // none: the plugin answers without an inspection
            QString selected;
            QStringList tabTitles;
            bool chart;
            std::optional<PluginQueryResult> result;
            std::optional<QString> error;
        } rows[] = {
            {"a table", tableAnswer(), QStringLiteral("__table"), {QStringLiteral("Results")}, false, table("7", 3), {}},
            {"a table with a chart", tableAnswer(chart), QStringLiteral("__table"), {QStringLiteral("Results")}, true,
             table("7", 3), {}},
            {"tabs with a chart", tabsAnswer(), QStringLiteral("first"), {QStringLiteral("First"), QStringLiteral("Second")},
             true, table("1"), {}},
            {"a page", pageAnswer(), QString(), {}, false, std::nullopt, {}},
            {"no inspection", std::nullopt, QString(), {}, false, std::nullopt,
             QStringLiteral("Inspector did not return results.")},
        };
        InspectorPlugins plugins;
        const auto model = plugins.model();
        for (const auto& row : rows) {
            // Capturing row by reference is sound because rows is declared before plugins and so
            // outlives the script that uses it.
            plugins.answer = [&row](const PluginRequest&) -> std::optional<PluginReply> { return reply(row.answer); };
            const std::size_t runs = plugins.runner->runCount();
            model->run();
            // The script answers at once, yet the model must be busy when run() returns: the
            // answer may only arrive once the event loop runs, as it does inside QTRY_VERIFY2.
            QVERIFY2(model->busy(), row.name);
            QTRY_VERIFY2(!model->busy(), row.name);
            QCOMPARE(plugins.runner->waitForRun(runs)->request.inspector, look);
            QCOMPARE(model->error(), row.error);
            // Output and error exclude each other here: each answer with an inspection gives an
            // output, and the one without gives only the error.
            QCOMPARE(model->output().has_value(), !row.error);
            QCOMPARE(model->selectedTabID(), row.selected);
            QCOMPARE(model->result(), row.result);
            if (model->output()) {
                QCOMPARE(titlesOf(model->output()->resultTabs()), row.tabTitles);
                QCOMPARE(model->output()->chart().has_value(), row.chart);
            }
        }

        // The table on show follows the selected tab; an id no tab has shows none.
        plugins.answer = [](const PluginRequest&) -> std::optional<PluginReply> { return reply(tabsAnswer()); };
        model->run();
        QTRY_VERIFY(!model->busy());
        model->setSelectedTabID(QStringLiteral("second"));
        QCOMPARE(model->result(), table("2", 2));
        // "__table" is the id used for a plain table answer, and this answer has only "first" and
        // "second". The result must be empty instead of falling back to the first tab.
        model->setSelectedTabID(QStringLiteral("__table"));
        QCOMPARE(model->result(), std::nullopt);
    }

    void numberDraftsAreReadBeforeAnythingRuns() {
        // The limit of 1,024 bytes applies to the draft as typed, before the spaces are trimmed.
        // 1,020 spaces and the four characters of "12.5" make 1,024 and pass; one more space makes
        // 1,025 and is refused, although the same number would remain. "12abc" shows that the
        // whole draft must be a number, not just its start.
        const struct {
            const char* name;
            QString draft;
            std::optional<double> sent; // none: refused
        } rows[] = {
            {"spaces and a line break around", QStringLiteral(" 12.5 \n"), 12.5},
            {"empty", QString(), std::nullopt},
            {"1,024 bytes", QString(1020, u' ') + QStringLiteral("12.5"), 12.5},
            {"1,025 bytes holding a number", QString(1021, u' ') + QStringLiteral("12.5"), std::nullopt},
            {"the initial draft", QStringLiteral("5.0"), 5.0},
            {"letters after the number", QStringLiteral("12abc"), std::nullopt},
        };
        InspectorPlugins plugins;
        const auto model = plugins.model();
        // One model serves all rows, and accepted and refused drafts alternate. Each refused row
        // thus follows a run that left an output, which the refusal has to clear; reordering the
        // rows would lose that check.
        for (const auto& row : rows) {
            model->setNumberDrafts({{QStringLiteral("limit"), row.draft}});
            const std::size_t runs = plugins.runner->runCount();
            const std::int64_t action = model->actionGeneration();
            model->run();
            if (row.sent) {
                QTRY_VERIFY2(!model->busy(), row.name);
                QVERIFY2(model->output(), row.name);
                const PluginRequest request = plugins.runner->waitForRun(runs)->request;
                // The number comes from the draft, not from the initial value: " 12.5 \n" is sent
                // as 12.5 though the field started at 5. The untouched text field goes along
                // unchanged.
                QCOMPARE(request.fields->value(QStringLiteral("limit")), PluginInspectorValue::number(*row.sent));
                QCOMPARE(request.fields->value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("all")));
            } else {
                // The answer of the run before is gone, and nothing started.
                QVERIFY2(!model->busy(), row.name);
                QCOMPARE(model->error(), refusedNumber);
                QVERIFY2(!model->output(), row.name);
                QCOMPARE(model->selectedTabID(), QString());
                // A refused draft still counts as one action, unlike run() on a busy or
                // switched-off model, which leaves the generation alone.
                QCOMPARE(model->actionGeneration(), action + 1);
                QCOMPARE(plugins.runner->runCount(), runs);
            }
        }
    }

    void aRunningInspectionTakesNoSecondRunAndKeepsOnlyProgress() {
        InspectorPlugins plugins;
        plugins.answer = nullptr;
        const auto model = plugins.model();
        const std::size_t runs = plugins.runner->runCount();
        model->run();
        const auto run = plugins.runner->waitForRun(runs);
        const std::int64_t action = model->actionGeneration();
        // The first run is held open, so this call must be ignored entirely: no new generation
        // here, and one run in total at the end of the test.
        model->run();
        QCOMPARE(model->actionGeneration(), action);

        // finishedResult() waits until the event has been taken; its arrival in the model is a
        // separate step, hence the QTRY that follows.
        finishedResult(run->event(progressEvent(1, 4)));
        QTRY_VERIFY(model->progress());
        finishedResult(run->event(logEvent(QStringLiteral("noted"))));
        finishedResult(run->event(progressEvent(2, 4)));
        QTRY_COMPARE(model->progress()->completed, std::optional<std::int64_t>(2));
        QCOMPARE(model->progress()->kind, QStringLiteral("progress"));

        // The answer keeps the last progress event.
        run->reply(reply(tableAnswer()));
        QTRY_VERIFY(!model->busy());
        QVERIFY(model->output());
        QCOMPARE(model->progress()->completed, std::optional<std::int64_t>(2));
        QCOMPARE(plugins.runner->runCount(), runs + 1);
    }

    // A run the user moved away from shows neither its answer nor its failure.
    void aLateAnswerOrFailureIsNotShown() {
        const struct {
            const char* name;
            std::function<void(PluginInspectorModel&)> moveOn;
            bool stillOpen;
        } rows[] = {
            {"cancelled", [](PluginInspectorModel& model) { model.cancel(); }, true},
            {"fields reset", [](PluginInspectorModel& model) { model.resetFields(); }, true},
            {"closed", [](PluginInspectorModel& model) { model.close(); }, false},
        };
        // Each way of moving on is tried with a late answer and with a late failure, six cases in
        // all, each with a fresh fixture.
        for (const bool fails : {false, true}) {
            for (const auto& row : rows) {
                InspectorPlugins plugins;
                plugins.answer = nullptr;
                // The runner ignores the cancellation, so the run stays open and can still deliver
                // something after the model has given it up.
                plugins.runner->honourCancellation = false;
                const auto model = plugins.model();
                const std::size_t runs = plugins.runner->runCount();
                model->run();
                const auto run = plugins.runner->waitForRun(runs);
                finishedResult(run->event(progressEvent(1, 4)));
                QTRY_VERIFY(model->progress());
                // Taken before moving on, because afterwards the model may no longer hold this
                // task.
                const GuiTask task = PluginInspectorModelProbe::task(*model);

                row.moveOn(*model);
                QVERIFY2(!model->busy(), row.name);
                QVERIFY2(!model->progress(), row.name);
                QVERIFY2(!model->output(), row.name);
                // The model's own state must be clear as soon as moveOn returns, but the
                // cancellation may reach the run a little later, so only this check waits.
                QTRY_VERIFY2(run->token.isCancelled(), row.name);

                if (fails)
                    run->fail(QStringLiteral("Too late."));
                else
                    run->reply(reply(tableAnswer()));
                // Without waiting for the task to end and then processing the events still queued,
                // the checks below could pass merely because the late answer had not arrived yet.
                QTRY_VERIFY2(task.finished().isFinished(), row.name);
                QCoreApplication::processEvents();
                QVERIFY2(!model->output(), row.name);
                // Neither "Too late." nor any message about the cancellation may appear.
                QCOMPARE(model->error(), std::nullopt);
                QVERIFY2(!model->busy(), row.name);
                QCOMPARE(model->available(), row.stillOpen);
                QCOMPARE(model->selectedTabID(), QString());
            }
        }
    }

    // Once the run is stale its events are refused at once, which stops its runner; an event
    // that was on its way is not kept either.
    void theEventsOfAClosedRunAreRefused() {
        InspectorPlugins plugins;
        plugins.answer = nullptr;
        plugins.runner->honourCancellation = false;
        const auto model = plugins.model();
        const std::size_t runs = plugins.runner->runCount();
        model->run();
        const auto run = plugins.runner->waitForRun(runs);
        model->close();
        // Opening another inspector on the same model is the harder case: an event of the old run
        // must not show up as progress of the new one.
        model->open(plugins.item(other), plugins.database, std::nullopt);
        QVERIFY(wasCancelled(run->event(progressEvent(1, 4))));
        QCoreApplication::processEvents();
        QVERIFY(!model->progress());
        QCOMPARE(model->item()->page.id, other);
        // Ends the held run, which ignored the cancellation, before the fixture is torn down.
        run->reply(reply(tableAnswer()));
    }

    // A model that goes away while its inspector runs refuses the run's events and leaves its
    // answer to nobody.
    void aRunOutlivesItsModel() {
        InspectorPlugins plugins;
        plugins.answer = nullptr;
        plugins.runner->honourCancellation = false;
        auto model = plugins.model();
        const std::size_t runs = plugins.runner->runCount();
        model->run();
        const auto run = plugins.runner->waitForRun(runs);
        // Destroys the model in the middle of the run. The event sent next must come back as
        // cancelled instead of reaching a model that no longer exists.
        model.reset();
        QVERIFY(wasCancelled(run->event(progressEvent(1, 4))));
        run->reply(reply(tableAnswer()));
        // Gives anything still queued for the destroyed model its chance to run inside this test.
        QCoreApplication::processEvents();
    }

    void aConfigurationChangeSwitchesTheModelOffUntilReopened() {
        InspectorPlugins plugins;
        plugins.answer = nullptr;
        const auto model = plugins.model();
        const std::size_t runs = plugins.runner->runCount();
        model->run();
        const auto run = plugins.runner->waitForRun(runs);
        QVERIFY(model->busy());

        // The revision the watch started from, announced again, changes nothing.
        QTRY_VERIFY(plugins.subscribersWaiting());
        // The wait before this line makes sure the model's watch is listening; the wait after it
        // shows that the watch has taken the message and gone back to waiting. Only then do the
        // checks prove that the repeated revision was ignored and not just still on its way.
        plugins.repeatRevision();
        QTRY_VERIFY(plugins.subscribersWaiting());
        QVERIFY(model->available());
        QVERIFY(model->busy());

        // Discovering again makes a new revision, which must end the run in progress, cancel it
        // and switch the model off.
        plugins.discover();
        QTRY_VERIFY(!model->available());
        QCOMPARE(model->error(), configurationChanged);
        QVERIFY(!model->busy());
        QTRY_VERIFY(run->token.isCancelled());
        // Unlike close(), this keeps the item, so the error still belongs to a known inspector.
        QVERIFY(model->item());

        // Run does nothing, and a later change keeps the sentence.
        const std::int64_t action = model->actionGeneration();
        model->run();
        QCOMPARE(model->actionGeneration(), action);
        plugins.enable(plugin);
        QCoreApplication::processEvents();
        QCOMPARE(model->error(), configurationChanged);

        // Reopened, it runs again and watches anew.
        plugins.answer = [](const PluginRequest&) -> std::optional<PluginReply> { return reply(tableAnswer()); };
        // close() clears the sentence, and open() with a freshly listed item starts a new watch.
        model->close();
        QCOMPARE(model->error(), std::nullopt);
        model->open(plugins.item(look), plugins.database, std::nullopt);
        QVERIFY(model->available());
        model->run();
        QTRY_VERIFY(!model->busy());
        QCOMPARE(model->selectedTabID(), QStringLiteral("__table"));
        // Proves that the new watch works. This time the run has already finished, and its answer
        // must go as well.
        plugins.discover();
        QTRY_VERIFY(!model->available());
        QVERIFY(!model->output());
    }

    // A page needs a database to count. With one, the workspace decides which inspector runs:
    // "desk" and "main" lead to "other" although "look" was opened. Without one, the page is
    // passed over and "look" itself runs. A page the workspace does not have gives an error and
    // starts nothing.
    void aWorkspacePageRunsThroughItsWorkspace() {
        const QString unavailable = QStringLiteral("Workspace is unavailable or disabled.");
        const struct {
            const char* name;
            std::optional<PluginWorkspacePageContext> page;
            bool database;
            QString ran;           // the inspector the plugin ran; empty: none
            bool databaseAvailable;
            std::optional<QString> error;
        } rows[] = {
            // The page's own inspector runs, whatever the one opened.
            {"a page of the workspace", PluginWorkspacePageContext{QStringLiteral("desk"), QStringLiteral("main")}, true,
             other, true, {}},
            {"a page the workspace lacks", PluginWorkspacePageContext{QStringLiteral("desk"), QStringLiteral("nope")},
             true, QString(), false, unavailable},
            {"a page without a database", PluginWorkspacePageContext{QStringLiteral("desk"), QStringLiteral("main")},
             false, look, false, {}},
            {"no page", std::nullopt, true, look, true, {}},
        };
        InspectorPlugins plugins;
        PluginInspectorModel model(plugins.shared());
        for (const auto& row : rows) {
            // The same model is opened again for each row without a close() between them, so
            // open() has to clear what the last row left, such as the error of the unknown page
            // before the row without a database.
            model.open(plugins.item(look), row.database ? plugins.database : nullptr, row.page);
            QCOMPARE(model.workspacePage(), row.page);
            const std::size_t runs = plugins.runner->runCount();
            model.run();
            QTRY_VERIFY2(!model.busy(), row.name);
            QCOMPARE(model.error(), row.error);
            if (row.ran.isEmpty()) {
                QCOMPARE(plugins.runner->runCount(), runs);
                continue;
            }
            const PluginRequest request = plugins.runner->waitForRun(runs)->request;
            QCOMPARE(request.inspector, row.ran);
            // Tells the plugin whether it can read a database during this run; it is false only
            // for the row opened without one.
            QCOMPARE(request.databaseAvailable, row.databaseAvailable);
            QCOMPARE(model.selectedTabID(), QStringLiteral("__table"));
        }
    }
};

// The class with Q_OBJECT is defined in a source file, so its generated moc code has to be
// included here, after the class definition.
ORVIK_QTEST_MAIN(PluginInspectorModelTest)
#include "tst_plugininspectormodel.moc"
