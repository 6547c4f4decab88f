// A window's automation model over the real plugin manager, whose plugin runs a scripted runner
// answers, a rule store on a temporary root and a real database: rules queued by the window's
// events and the manager's, chains of read and write steps through the real job model (its states
// also set directly, to send stale and repeated ones), stopping, closing, changes of the plugin
// configuration, and two windows saving one database's rules.

#include "Orvik/Plugins/Automation/AutomationPlugins.h"
#include "Orvik/Plugins/Jobs/PluginJobModelProbe.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QDeadlineTimer>
#include <QTest>

#include <thread>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString completed = QStringLiteral("Chain completed. Earlier committed steps remain saved.");
const QString stepFailed =
    QStringLiteral("Chain stopped. Earlier committed steps remain saved; inspect history before retrying.");
const QString stepRefused = QStringLiteral("Chain stopped. No steps are retried automatically.");
const QString stopped = QStringLiteral("Stopped. Accepted commits cannot be undone. No automatic retry.");
const QString configurationChanged =
    QStringLiteral("Plugin configuration changed. Review available jobs before running a rule.");
const QString stepChanged =
    QStringLiteral("Automation job or plugin approval changed. Recreate this rule after reviewing the plugin.");

void note(AutomationPlugins& plugins, std::shared_ptr<PluginDatabase> database, PluginAutomationTrigger trigger,
          const QString& matching, std::optional<QUuid> origin = std::nullopt) {
    plugins.onManager([&] { plugins.core().noteAutomationEvent(database, trigger, matching, origin); });
}

} // namespace

class PluginAutomationModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rules load with the file and its "opened" rules are queued then; what arrives meanwhile is
    // dropped; each later event queues the enabled rules it fits, in rule order.
    void eventsQueueFittingRules() {
        AutomationPlugins plugins;
        const PluginAutomationRule opened =
            plugins.reportRule(QStringLiteral("Opened"), PluginAutomationTrigger::opened);
        const PluginAutomationRule changed =
            plugins.reportRule(QStringLiteral("Changed"), PluginAutomationTrigger::changed);
        const PluginAutomationRule notes =
            plugins.reportRule(QStringLiteral("Notes"), PluginAutomationTrigger::inserted, QStringLiteral("t"));
        const PluginAutomationRule anyTable =
            plugins.reportRule(QStringLiteral("Any"), PluginAutomationTrigger::inserted);
        PluginAutomationRule disabled = plugins.reportRule(QStringLiteral("Off"), PluginAutomationTrigger::inserted);
        disabled.enabled = false;
        const PluginAutomationRule completedJob =
            plugins.reportRule(
            QStringLiteral("After report"), PluginAutomationTrigger::jobCompleted, plugin + QStringLiteral("/report"));
        plugins.storeRules({opened, changed, notes, anyTable, disabled, completedJob});

        PluginAutomationModel& model = *plugins.automation;
        model.open(plugins.database, plugins.path);
        QVERIFY(model.loading());
        model.receive(PluginAutomationTrigger::changed, QString(), std::nullopt);
        QTRY_VERIFY(!model.loading());
        QCOMPARE(model.rules().size(), 6);
        QCOMPARE(model.inbox().pending, QList<QUuid>{opened.id});

        model.fileChanged();
        model.receive(PluginAutomationTrigger::inserted, QStringLiteral("t"), std::nullopt);
        QCOMPARE(model.inbox().pending, (QList<QUuid>{opened.id, changed.id, notes.id, anyTable.id}));

        // The manager's events: of another window's database, caused by a chain, or of a job run
        // from the command palette.
        model.dismiss(changed.id);
        model.dismiss(notes.id);
        model.dismiss(anyTable.id);
        auto other = std::make_shared<PluginDatabase>(plugins.files.filePath(QStringLiteral("other.sqlite")));
        note(plugins, other, PluginAutomationTrigger::jobCompleted, plugin + QStringLiteral("/report"));
        note(plugins, plugins.database, PluginAutomationTrigger::jobCompleted, plugin + QStringLiteral("/report"),
             QUuid::createUuid());
        QVERIFY(handlePostedEvents());
        QCOMPARE(model.inbox().pending, QList<QUuid>{opened.id});
        note(plugins, plugins.database, PluginAutomationTrigger::jobCompleted, plugin + QStringLiteral("/report"));
        QTRY_COMPARE(model.inbox().pending, (QList<QUuid>{opened.id, completedJob.id}));

        // Closing empties the inbox and forgets the rules; reopening starts afresh.
        model.close();
        QVERIFY(model.inbox().pending.isEmpty());
        QVERIFY(model.rules().isEmpty());
        model.receive(PluginAutomationTrigger::changed, QString(), std::nullopt);
        QVERIFY(model.inbox().pending.isEmpty());
    }

    // Events the manager announced while the window was not listening: only the newest 32 wait.
    void theManagersStreamKeepsItsNewest32() {
        AutomationPlugins plugins;
        QList<PluginAutomationRule> rules;
        for (const int event : {0, 4, 8, 39})
            rules.append(plugins.reportRule(QString::number(event), PluginAutomationTrigger::jobCompleted,
                                            u't' + QString::number(event)));
        plugins.storeRules(rules);
        PluginAutomationModel& model = plugins.open();
        plugins.onManager([&] {
            for (int event = 0; event < 40; ++event)
                plugins.core().noteAutomationEvent(plugins.database, PluginAutomationTrigger::jobCompleted,
                                                   u't' + QString::number(event), std::nullopt);
        });
        // The first event went straight to the waiting window; of the 39 after it the oldest 7 gave
        // way.
        QTRY_COMPARE(model.inbox().pending, (QList<QUuid>{rules[0].id, rules[2].id, rules[3].id}));
    }

    void theInboxHoldsSixteenPendingRuns() {
        AutomationPlugins plugins;
        QList<PluginAutomationRule> rules;
        for (int i = 0; i < 16; ++i)
            rules.append(plugins.reportRule(QString::number(i), PluginAutomationTrigger::changed));
        plugins.storeRules(rules);
        PluginAutomationModel& model = plugins.open();
        model.fileChanged();
        QCOMPARE(model.inbox().pending.size(), 16);
        model.fileChanged();
        QCOMPARE(model.inbox().pending.size(), 16);
        // A run takes its rule out; while its chain runs the file's changes queue nothing.
        plugins.answer = [](const PluginRequest&) { return std::optional<PluginReply>(); };
        model.run(rules[3].id);
        QVERIFY(model.active());
        QCOMPARE(model.inbox().pending.size(), 15);
        model.fileChanged();
        QCOMPARE(model.inbox().pending.size(), 15);
        model.stop();
        model.fileChanged();
        QCOMPARE(model.inbox().pending.size(), 16);
    }

    // Three read steps, each with its stored values, end with a line each.
    void aChainOfReadStepsCompletes() {
        AutomationPlugins plugins;
        const QString longText = QString(5000, u'r');
        plugins.answer = [&](const PluginRequest&) -> std::optional<PluginReply> {
            PluginReply reply;
            reply.jobResult = PluginJobResult{QStringLiteral("Counted"), longText, {}};
            return reply;
        };
        const PluginAutomationRule chain =
            plugins.rule(QStringLiteral("Three"), PluginAutomationTrigger::manual, {},
                         {plugins.step(report, 1), plugins.step(report, 2), plugins.step(report, 4)});
        plugins.storeRules({chain});
        PluginAutomationModel& model = plugins.open();
        const std::size_t runs = plugins.runner->runCount();
        model.run(chain.id);
        QCOMPARE(model.status(), QStringLiteral("Starting Three"));
        QTRY_COMPARE(model.status(), completed);
        QVERIFY(!model.active());
        QCOMPARE(model.stepIndex(), 3);
        // The plugin's title and text, each line isolated.
        const QString line =
            isolatedPluginLines(QStringLiteral("Counted\n") + QString(PluginAutomationModel::resultTextLimit, u'r'));
        QCOMPARE(model.results(), (QStringList{line, line, line}));
        QCOMPARE(model.error(), std::nullopt);
        for (const auto& [index, limit] : {std::pair{0, 1.0}, {1, 2.0}, {2, 4.0}}) {
            const PluginRequest request = plugins.runner->waitForRun(runs + static_cast<std::size_t>(index))->request;
            QCOMPARE(request.fields->value(QStringLiteral("limit")), PluginInspectorValue::number(limit));
        }
        // The drafts follow the stored values too.
        QCOMPARE(model.jobModel().numberDrafts().value(QStringLiteral("limit")), QStringLiteral("4.0"));
    }

    // A write step waits in review; once confirmed its line names the recovery snapshot and the
    // next step starts. Its commit, caused by the chain, queues nothing; the same job run by hand
    // does.
    void aWriteStepWaitsForReviewAndNamesItsSnapshot() {
        AutomationPlugins plugins;
        const PluginAutomationRule chain = plugins.rule(QStringLiteral("Fill then report"),
                                                        PluginAutomationTrigger::manual, {},
                                                        {plugins.step(fill), plugins.step(report)});
        const PluginAutomationRule afterFill =
            plugins.reportRule(
            QStringLiteral("After fill"), PluginAutomationTrigger::jobCompleted, plugin + QStringLiteral("/fill"));
        plugins.storeRules({chain, afterFill});
        PluginAutomationModel& model = plugins.open();
        model.run(chain.id);
        QTRY_COMPARE(model.jobModel().state(), PluginJobState::review);
        QVERIFY(handlePostedEvents());
        QCOMPARE(model.status(), QStringLiteral("Step 1 of 2: \u2068Fill\u2069"));
        QVERIFY(model.active());
        QCOMPARE(model.jobModel().automationOrigin(), model.runID());

        model.jobModel().commit();
        QTRY_COMPARE(model.status(), completed);
        QCOMPARE(plugins.rows(), QStringLiteral("1,2,8"));
        QCOMPARE(model.results().size(), 2);
        const QString recovery = model.results().at(0);
        QVERIFY2(recovery.startsWith(QStringLiteral("Step 1: saved 3 row changes. Recovery snapshot: ")),
                 qPrintable(recovery));
        QVERIFY2(recovery.contains(QStringLiteral(" \u2014 ")), qPrintable(recovery));
        QVERIFY(!recovery.contains(QStringLiteral("database.sqlite")));
        QCOMPARE(model.results().at(1), isolatedPluginLines(QStringLiteral("Counted\n1 row")));
        QVERIFY(handlePostedEvents());
        QVERIFY(model.inbox().pending.isEmpty());

        // The same job from the command palette's panel carries no origin.
        plugins.answer = [](const PluginRequest&) -> std::optional<PluginReply> {
            return planReply({PluginMutation{QStringLiteral("INSERT INTO t(x) VALUES (?)"), {integer(3)}, 1}});
        };
        const auto byHand = plugins.model(fill);
        byHand->run();
        QTRY_COMPARE(byHand->state(), PluginJobState::review);
        byHand->commit();
        QTRY_COMPARE(model.inbox().pending, QList<QUuid>{afterFill.id});
    }

    // A state the job model left again before the chain heard of it is no outcome, and a state
    // announced twice ends its step once.
    void staleAndRepeatedStatesAreNoOutcomes() {
        AutomationPlugins plugins;
        plugins.answer = [](const PluginRequest&) { return std::optional<PluginReply>(); }; // runs are held
        const PluginAutomationRule chain = plugins.rule(QStringLiteral("Two"), PluginAutomationTrigger::manual, {},
                                                        {plugins.step(report), plugins.step(report)});
        plugins.storeRules({chain});
        PluginAutomationModel& model = plugins.open();
        model.run(chain.id);
        QTRY_COMPARE(model.jobModel().state(), PluginJobState::running);
        PluginJobModelProbe probe(model.jobModel());
        probe.error(QStringLiteral("Gone")).state(PluginJobState::failed).state(PluginJobState::running);
        QVERIFY(handlePostedEvents());
        QVERIFY(model.active());
        QCOMPARE(model.error(), std::nullopt);

        probe.result(PluginJobResult{QStringLiteral("First"), QStringLiteral("done"), {}})
            .state(PluginJobState::succeeded)
            .repeat()
            .repeat();
        QTRY_COMPARE(model.stepIndex(), 1);
        QVERIFY(handlePostedEvents());
        QCOMPARE(model.results(), QStringList{isolatedPluginLines(QStringLiteral("First\ndone"))});
        QVERIFY(model.active());
        QTRY_COMPARE(model.jobModel().state(), PluginJobState::running); // the second step
        model.close();
    }

    // A run that fails while the step starts (before the chain looks at the job model again)
    // still ends the chain, with the job's sentence.
    void aFailureInsideRunEndsTheChain() {
        AutomationPlugins plugins;
        plugins.answer = [](const PluginRequest&) { return std::optional<PluginReply>(); };
        const PluginAutomationRule chain = plugins.rule(QStringLiteral("Two"), PluginAutomationTrigger::manual, {},
                                                        {plugins.step(report), plugins.step(report)});
        plugins.storeRules({chain});
        PluginAutomationModel& model = plugins.open();
        PluginJobModel& job = model.jobModel();
        // The run refuses at once, from inside run().
        QMetaObject::Connection refusal = connect(&job, &PluginJobModel::stateChanged, this, [&job] {
            if (job.state() == PluginJobState::running)
                PluginJobModelProbe(job).error(QStringLiteral("Enter a valid number for \"Limit\".")).state(
                    PluginJobState::failed);
        });
        model.run(chain.id);
        QTRY_VERIFY(!model.active());
        disconnect(refusal);
        QCOMPARE(model.error(), QStringLiteral("Enter a valid number for \"Limit\"."));
        QCOMPARE(model.status(), stepFailed);
        QCOMPARE(model.stepIndex(), 0);
        QVERIFY(model.results().isEmpty());
    }

    void aStepWhosePluginChangedStopsBeforeItRuns() {
        AutomationPlugins plugins;
        PluginAutomationStep changed = plugins.step(report);
        changed.digest = QString(64, u'0');
        const PluginAutomationRule chain = plugins.rule(QStringLiteral("Stale"), PluginAutomationTrigger::manual, {},
                                                        {plugins.step(report), changed});
        plugins.storeRules({chain});
        PluginAutomationModel& model = plugins.open();
        const std::size_t runs = plugins.runner->runCount();
        model.run(chain.id);
        QTRY_VERIFY(!model.active());
        QCOMPARE(model.error(), stepChanged);
        QCOMPARE(model.status(), stepRefused);
        QCOMPARE(model.results().size(), 1);
        QCOMPARE(plugins.runner->runCount(), runs + 1); // the second step never ran
    }

    // Stopping while a commit saves lets it finish; no further step starts.
    void stopWhileSavingLetsTheCommitFinish() {
        AutomationPlugins plugins;
        const PluginAutomationRule chain = plugins.rule(QStringLiteral("Fill then report"),
                                                        PluginAutomationTrigger::manual, {},
                                                        {plugins.step(fill), plugins.step(report)});
        plugins.storeRules({chain});
        PluginAutomationModel& model = plugins.open();
        model.run(chain.id);
        QTRY_COMPARE(model.jobModel().state(), PluginJobState::review);
        const std::size_t runs = plugins.runner->runCount();
        model.jobModel().commit();
        // Stopped once the host has written, before the window has heard of it.
        const QDeadlineTimer bound(60000);
        while (plugins.rows() != QStringLiteral("1,2,8") && !bound.hasExpired())
            std::this_thread::yield();
        QCOMPARE(model.jobModel().state(), PluginJobState::saving);
        model.stop();
        QVERIFY(!model.active());
        QCOMPARE(model.status(), stopped);
        QTRY_COMPARE(model.jobModel().state(), PluginJobState::succeeded);
        QCOMPARE(plugins.rows(), QStringLiteral("1,2,8"));
        QVERIFY(handlePostedEvents());
        QCOMPARE(plugins.runner->runCount(), runs);
        QVERIFY(model.results().isEmpty());
        QCOMPARE(model.status(), stopped);
    }

    // A change of the plugins while a step waits in review ends the chain and forgets what was
    // queued and listed; the rules stay.
    void aConfigurationChangeMidChainStopsIt() {
        AutomationPlugins plugins;
        const PluginAutomationRule chain = plugins.rule(QStringLiteral("Fill"), PluginAutomationTrigger::changed, {},
                                                        {plugins.step(fill)});
        const PluginAutomationRule other =
            plugins.reportRule(QStringLiteral("Other"), PluginAutomationTrigger::changed);
        plugins.storeRules({chain, other});
        PluginAutomationModel& model = plugins.open();
        model.loadChoices();
        QTRY_VERIFY(!model.loading());
        QCOMPARE(model.choices().size(), 2);
        model.fileChanged();
        model.run(chain.id);
        QTRY_COMPARE(model.jobModel().state(), PluginJobState::review);
        QCOMPARE(model.inbox().pending, QList<QUuid>{other.id});

        plugins.discover();
        QTRY_COMPARE(model.status(), configurationChanged);
        QVERIFY(!model.active());
        QVERIFY(model.inbox().pending.isEmpty());
        QVERIFY(model.choices().isEmpty());
        QCOMPARE(model.rules().size(), 2);
        QVERIFY(!model.jobModel().plan());
        QTRY_VERIFY(plugins.nothingPending());
        QCOMPARE(plugins.rows(), QStringLiteral("7"));
    }

    // Running does nothing without an enabled rule of that id, while loading or saving, or while
    // the job model is busy.
    void runNeedsAnEnabledRuleAndAnIdleModel() {
        AutomationPlugins plugins;
        PluginAutomationRule off = plugins.reportRule(QStringLiteral("Off"));
        off.enabled = false;
        const PluginAutomationRule on = plugins.reportRule(QStringLiteral("On"));
        plugins.storeRules({off, on});
        PluginAutomationModel& model = plugins.open();
        const std::size_t runs = plugins.runner->runCount();
        model.run(off.id);
        model.run(QUuid::createUuid());
        QVERIFY(!model.active());
        model.changeRules({off, on, plugins.reportRule(QStringLiteral("New"))});
        QVERIFY(model.saving());
        model.run(on.id);
        QVERIFY(!model.active());
        QTRY_VERIFY(!model.saving());
        plugins.answer = [](const PluginRequest&) { return std::optional<PluginReply>(); };
        PluginJobModelProbe(model.jobModel()).state(PluginJobState::running);
        model.run(on.id);
        QVERIFY(!model.active());
        QCOMPARE(plugins.runner->runCount(), runs);
    }

    // Enabling asks the plugin host about the rule's steps, disabling never does; disabling or
    // deleting a rule takes it out of the inbox and stops its chain.
    void enablingChecksTheStepsAndDisablingStops() {
        AutomationPlugins plugins;
        PluginAutomationStep changed = plugins.step(report);
        changed.digest = QString(64, u'0');
        PluginAutomationRule stale =
            plugins.rule(QStringLiteral("Stale"), PluginAutomationTrigger::changed, {}, {changed});
        stale.enabled = false;
        const PluginAutomationRule held = plugins.reportRule(QStringLiteral("Held"), PluginAutomationTrigger::changed);
        const PluginAutomationRule pending =
            plugins.reportRule(QStringLiteral("Pending"), PluginAutomationTrigger::changed);
        plugins.storeRules({stale, held, pending});
        PluginAutomationModel& model = plugins.open();

        model.setEnabled(stale.id, true);
        QTRY_VERIFY(!model.saving());
        QCOMPARE(model.error(), stepChanged);
        QVERIFY(!model.rules().at(0).enabled);
        QVERIFY(!plugins.storedRules().at(0).enabled);

        model.fileChanged();
        QCOMPARE(model.inbox().pending, (QList<QUuid>{held.id, pending.id}));
        plugins.answer = [](const PluginRequest&) { return std::optional<PluginReply>(); };
        model.run(held.id);
        QTRY_COMPARE(model.jobModel().state(), PluginJobState::running);
        model.setEnabled(held.id, false);
        QVERIFY(!model.active());
        QCOMPARE(model.status(), stopped);
        QTRY_VERIFY(!model.saving());
        model.setEnabled(pending.id, false);
        QVERIFY(model.inbox().pending.isEmpty());
        QTRY_VERIFY(!model.saving());
        QCOMPARE(model.error(), std::nullopt);
        QVERIFY(!plugins.storedRules().at(1).enabled && !plugins.storedRules().at(2).enabled);

        model.deleteRule(pending.id);
        QTRY_VERIFY(!model.saving());
        QCOMPARE(model.rules().size(), 2);
        QCOMPARE(plugins.storedRules(), model.rules());
    }

    // Two windows on one database: the later save is refused, its window shows the other's rules
    // without reopening, and its pending runs of rules that are gone go.
    void aSecondWindowsSaveIsRefusedAndReviewed() {
        AutomationPlugins plugins;
        const PluginAutomationRule shared =
            plugins.reportRule(QStringLiteral("Shared"), PluginAutomationTrigger::changed);
        const PluginAutomationRule doomed =
            plugins.reportRule(QStringLiteral("Doomed"), PluginAutomationTrigger::changed);
        plugins.storeRules({shared, doomed});
        PluginAutomationModel& first = plugins.open();
        PluginAutomationModel second(plugins.shared(), plugins.snapshots, plugins.store);
        second.open(plugins.database, plugins.path);
        QTRY_VERIFY(!second.loading());
        second.fileChanged();
        QCOMPARE(second.inbox().pending, (QList<QUuid>{shared.id, doomed.id}));

        const PluginAutomationRule added =

            plugins.reportRule(QStringLiteral("Added"), PluginAutomationTrigger::opened);
        first.changeRules({shared, added});
        QTRY_VERIFY(!first.saving());
        QCOMPARE(first.error(), std::nullopt);

        second.changeRules({shared, doomed, plugins.reportRule(QStringLiteral("Mine"))});
        QTRY_VERIFY(!second.saving());
        QCOMPARE(second.error(), QStringLiteral("Rules changed in another window. Review them again."));
        QCOMPARE(second.rules(), (QList<PluginAutomationRule>{shared, added}));
        QCOMPARE(second.inbox().pending, QList<QUuid>{shared.id}); // no "opened" run either
        QCOMPARE(plugins.storedRules(), (QList<PluginAutomationRule>{shared, added}));
        // Having seen them, it saves on top of them.
        second.changeRules({shared});
        QTRY_VERIFY(!second.saving());
        QCOMPARE(second.error(), std::nullopt);
        QCOMPARE(plugins.storedRules(), QList<PluginAutomationRule>{shared});
    }

    void closingWhileSavingStillSaves() {
        AutomationPlugins plugins;
        PluginAutomationModel& model = plugins.open();
        const PluginAutomationRule added = plugins.reportRule(QStringLiteral("Added"));
        model.changeRules({added});
        QVERIFY(model.saving());
        model.close();
        QVERIFY(!model.saving());
        QTRY_COMPARE(plugins.storedRules(), QList<PluginAutomationRule>{added});
        plugins.open();
        QCOMPARE(model.rules(), QList<PluginAutomationRule>{added});
    }

    // A database whose rules cannot be read opens with none, the reason shown, and follows no events.
    void anUnreadableRuleFileShowsItsReason() {
        AutomationPlugins plugins;
        makePrivateFolder(plugins.store.root(), true);
        writeFile(plugins.store.root() + u'/' + plugins.identity() + QStringLiteral(".json"), "");
        PluginAutomationModel& model = plugins.open();
        QVERIFY(model.error());
        QVERIFY(model.rules().isEmpty());
        QCOMPARE(model.identity(), std::nullopt);
        model.changeRules({plugins.reportRule()});
        QVERIFY(!model.saving());
    }
};

ORVIK_QTEST_MAIN(PluginAutomationModelTest)
#include "tst_pluginautomationmodel.moc"
