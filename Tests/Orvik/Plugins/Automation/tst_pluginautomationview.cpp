// The automation sheet and the pending-runs banner over a real automation model (the real plugin
// manager with a scripted runner, a rule store on a temporary root, a real database), and both in
// a database window: what they show, what their controls do and when they are disabled; and a
// chain of the built-in Notes App's jobs run by the real runner from a row inserted in a window.

#include "Orvik/Plugins/Automation/AutomationPlugins.h"
#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Plugins/History/HistoryView.h"
#include "Orvik/Plugins/Automation/AutomationNotice.h"
#include "Orvik/Plugins/Automation/AutomationView.h"
#include "Orvik/Plugins/Jobs/JobView.h"
#include "Orvik/Plugins/Common/RawDatabaseButton.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/LiveDatabaseNotice.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

using namespace orvik;
using namespace orvik::test;

namespace {

// Milliseconds, so three minutes. It replaces the default wait of the QTRY macros where the last
// test depends on jobs of the real runner; waits on the scripted runner keep the default.
constexpr int realRunner = 180000;

// What a user sees of a widget inside a shown sheet.
bool shown(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

// The sheet over the fixture's model, shown, with its jobs listed.
struct Sheet {
    // Held by reference, so the fixture has to outlive the sheet. Tests declare it first, and
    // locals are destroyed in reverse order.
    AutomationPlugins& plugins;
    // Counts the calls of the callback given to the view. Leaving for the database has no other
    // effect here, so the view stays usable after Escape.
    int rawDatabase = 0;
    std::unique_ptr<PluginAutomationView> view;

    // The callback captures this, so a Sheet must stay where it was constructed. Rules a test
    // wants listed are stored before this constructor opens the fixture.
    explicit Sheet(AutomationPlugins& fixture) : plugins(fixture) {
        plugins.open();
        view = std::make_unique<PluginAutomationView>(*plugins.automation, [this] { ++rawDatabase; });
        view->show();
        // A failed check returns from the function it stands in. Inside the lambda that ends only
        // the lambda: the failure is recorded, the constructor still finishes and the test body
        // goes on.
        [&] {
            QVERIFY(QTest::qWaitForWindowExposed(view.get()));
            // Jobs are listed asynchronously. Without this wait the picker could still lack the
            // entries that choose() looks up.
            QTRY_COMPARE(plugins.automation->choices().size(), 2);
        }();
    }
    PluginAutomationModel& model() const { return *plugins.automation; }
    // Chooses the job `id` in the picker.
    void choose(const QString& id) const { view->jobPicker()->setCurrentIndex(view->jobPicker()->findData(id)); }
};

} // namespace

// Each slot is a separate test that builds its own fixture or temporary folder; the class has no
// fields, so nothing carries over and the order of the slots does not matter. A failed check ends
// its slot at that point.
class PluginAutomationViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The texts come from static functions, so neither an opened model nor a shown sheet is
    // needed.
    void summariesNameTheTriggerTheFilterAndTheSteps() {
        AutomationPlugins plugins;
        PluginAutomationRule rule = plugins.rule(QStringLiteral("Orders"), PluginAutomationTrigger::imported,
                                                 QStringLiteral("orders"), {plugins.step(report), plugins.step(fill)});
        QCOMPARE(PluginAutomationView::summary(rule), QStringLiteral("File imported \u00b7 orders \u00b7 2 steps"));
        // An empty filter has to take its separator with it: three parts become two, with no
        // doubled dot between the trigger and the count.
        rule.matching.clear();
        rule.steps.removeLast();
        QCOMPARE(PluginAutomationView::summary(rule), QStringLiteral("File imported \u00b7 1 steps"));
        // Steps are numbered from 1, and each is named by its plugin id and job id joined with a
        // slash, not by the job's title.
        QCOMPARE(PluginAutomationView::stepsText(rule.steps), QStringLiteral("1. com.example.jobs/report"));
    }

    // The rules panel: each rule's switch, summary and actions; a pending rule is offered to run
    // or to dismiss, a disabled one cannot run but can be switched on.
    void theRulesPanelListsTheRules() {
        AutomationPlugins plugins;
        const PluginAutomationRule pending = plugins.rule(QStringLiteral("Count & report"),
                                                          PluginAutomationTrigger::inserted, QStringLiteral("t"),
                                                          {plugins.step(report), plugins.step(report)});
        PluginAutomationRule off = plugins.reportRule(QStringLiteral("Weekly check"));
        off.enabled = false;
        // Both rules go into the store before Sheet opens the model, which then loads them in this
        // order; the row numbers used below rely on it.
        plugins.storeRules({pending, off});
        Sheet sheet(plugins);
        PluginAutomationView& view = *sheet.view;
        // The table name equals the first rule's filter, so that rule becomes pending. The
        // disabled rule must stay without a pending run.
        sheet.model().receive(PluginAutomationTrigger::inserted, QStringLiteral("t"), std::nullopt);

        QVERIFY(shown(view.rulesPanel()));
        QVERIFY(!shown(view.chainPanel()));
        QVERIFY(!shown(view.errorLabel()));
        QCOMPARE(view.ruleList()->count(), 2);
        // Qt reads a single ampersand in a button's text as a shortcut marker, so the view doubles
        // it to have the title's own ampersand drawn.
        QCOMPARE(view.ruleSwitch(0)->text(), QStringLiteral("Count && report"));
        QVERIFY(view.ruleSwitch(0)->isChecked());
        QCOMPARE(view.ruleSummary(0)->text(), QStringLiteral("Row inserted in Orvik \u00b7 t \u00b7 2 steps"));
        QCOMPARE(view.ruleRunButton(0)->text(), QStringLiteral("Run Pending Chain"));
        QVERIFY(view.ruleDismissButton(0));
        QCOMPARE(view.ruleRunButton(1)->text(), QStringLiteral("Run"));
        QVERIFY(!view.ruleRunButton(1)->isEnabled());
        // A rule without a pending run has no dismiss button at all: the accessor gives null, not
        // a hidden widget, so callers must check before using it.
        QVERIFY(!view.ruleDismissButton(1));
        QVERIFY(!view.ruleSwitch(1)->isChecked());

        // A read chain leaves its lines above the list.
        view.ruleRunButton(0)->click();
        // The click only starts the chain. The final status is awaited before the results are
        // read, because the steps finish through the event loop.
        QTRY_COMPARE(sheet.model().status(), QStringLiteral("Chain completed. Earlier committed steps remain saved."));
        QTRY_VERIFY(shown(view.rulesPanel()));
        QCOMPARE(view.statusLabel()->text(), sheet.model().status());
        QVERIFY(shown(view.resultsArea()));
        // Both steps run the same report job, so the expected list holds the same text twice, one
        // entry for each step and not one for each rule.
        const QString line = isolatedPluginLines(QStringLiteral("Counted\n1 row"));
        QCOMPARE(view.resultLines(), (QStringList{line, line}));
        // Running the chain used up the pending run, so the button returns to its plain label.
        QCOMPARE(view.ruleRunButton(0)->text(), QStringLiteral("Run"));

        // The same event queues the rule again, because the earlier run has left the inbox. This
        // gives the dismiss button something to remove.
        sheet.model().receive(PluginAutomationTrigger::inserted, QStringLiteral("t"), std::nullopt);
        saveScreenshots(&view, QStringLiteral("automation-rules.png"));
        view.ruleDismissButton(0)->click();
        QVERIFY(sheet.model().inbox().pending.isEmpty());
        QVERIFY(!view.ruleDismissButton(0));

        // The switch turns the rule on once the list is saved.
        view.ruleSwitch(1)->click();
        // Switching a rule saves the whole list asynchronously, so the rule and its switch are
        // compared only when the save is over.
        QTRY_VERIFY(!sheet.model().saving());
        QVERIFY(sheet.model().rules().at(1).enabled);
        QVERIFY(view.ruleSwitch(1)->isChecked());
        QVERIFY(view.ruleRunButton(1)->isEnabled());
        view.ruleDeleteButton(1)->click();
        QTRY_COMPARE(view.ruleList()->count(), 1);
        // Read from the store, so this shows that the deletion was written and not merely taken
        // out of the widget.
        QCOMPARE(plugins.storedRules().size(), 1);
    }

    // While a chain runs its step's job panel replaces the list and the editor; "Stop Chain" ends it.
    void aRunningChainShowsItsStep() {
        AutomationPlugins plugins;
        // Fill comes first because it proposes changes and therefore halts for review. The chain
        // then stays on step 1 long enough to be inspected, and Report is never reached.
        const PluginAutomationRule chain = plugins.rule(QStringLiteral("Fill then report"),
                                                        PluginAutomationTrigger::manual, {},
                                                        {plugins.step(fill), plugins.step(report)});
        plugins.storeRules({chain});
        Sheet sheet(plugins);
        PluginAutomationView& view = *sheet.view;
        view.ruleRunButton(0)->click();
        QTRY_COMPARE(sheet.model().jobModel().state(), PluginJobState::review);
        QTRY_VERIFY(shown(view.chainPanel()));
        QVERIFY(!shown(view.rulesPanel()));
        QVERIFY(!shown(view.editor()));
        // U+2068 and U+2069 isolate the job's title, so that a title in a right-to-left script
        // cannot reorder the text around it.
        QCOMPARE(view.chainStatusLabel()->text(), QStringLiteral("Step 1 of 2: \u2068Fill\u2069"));
        QVERIFY(shown(view.jobView()->saveButton()));
        saveScreenshots(&view, QStringLiteral("automation-chain.png"));

        view.stopButton()->click();
        // Checked without waiting: stopping must end the chain within the click itself, even if
        // work in the background still has to wind down.
        QVERIFY(!sheet.model().active());
        QVERIFY(shown(view.rulesPanel()));
        QCOMPARE(view.statusLabel()->text(),
                 QStringLiteral("Stopped. Accepted commits cannot be undone. No automatic retry."));
        // Leftover work has to finish before the rows are read; otherwise a late write could land
        // after the check and go unseen.
        QTRY_VERIFY(plugins.nothingPending());
        // Fill had reached review but was not saved, so stopping must leave the data as it was.
        QCOMPARE(plugins.rows(), QStringLiteral("7"));
    }

    // The editor: a filter only for triggers that take one, steps of listed jobs at their default
    // inputs, at most eight of them, and a rule only with a name, a step and room in the list.
    void theEditorComposesRules() {
        AutomationPlugins plugins;
        Sheet sheet(plugins);
        PluginAutomationView& view = *sheet.view;
        QVERIFY(shown(view.editor()));
        QCOMPARE(view.editor()->title(), QStringLiteral("New Rule"));
        // The tests pick triggers by position: 0 is the manual run, 3 filters by table and 5 by
        // job. Reordering the picker's entries means changing these indexes too.
        QCOMPARE(view.triggerPicker()->count(), 6);
        QCOMPARE(view.triggerPicker()->itemText(0), QStringLiteral("Manual run"));
        QCOMPARE(view.triggerPicker()->itemText(4), QStringLiteral("Row inserted in Orvik"));
        // Entry 0 is a prompt and not a job, so the jobs start at index 1 and two listed jobs make
        // three entries.
        QCOMPARE(view.jobPicker()->itemText(0), QStringLiteral("Choose a job"));
        QCOMPARE(view.jobPicker()->itemText(1), QStringLiteral("\u2068com.example.jobs\u2069 \u2014 \u2068Fill\u2069"));
        QVERIFY(!shown(view.matchingField()));
        QVERIFY(!view.addStepButton()->isEnabled());
        QVERIFY(!view.clearStepsButton()->isEnabled());
        QVERIFY(!view.enableRuleButton()->isEnabled());

        // The filter's meaning follows the trigger: a plugin and job here, a table for index 3
        // below. The text typed in between stays in the field and matters again when the rule is
        // saved.
        view.triggerPicker()->setCurrentIndex(5);
        QVERIFY(shown(view.matchingField()));
        QCOMPARE(view.matchingField()->placeholderText(), QStringLiteral("Exact plugin/job (optional)"));
        view.matchingField()->setText(QStringLiteral("com.example.jobs/fill"));
        view.triggerPicker()->setCurrentIndex(3);
        QCOMPARE(view.matchingField()->placeholderText(), QStringLiteral("Exact table name (optional)"));

        sheet.choose(plugin + QStringLiteral("/report"));
        // The button is checked before each click, so the eighth step must still be accepted; only
        // with eight steps in place does it switch off.
        for (int i = 0; i < 8; ++i) {
            QVERIFY(view.addStepButton()->isEnabled());
            view.addStepButton()->click();
        }
        QVERIFY(!view.addStepButton()->isEnabled());
        QCOMPARE(view.composedSteps().size(), 8);
        // The step takes its inputs from the job's declared defaults, here a limit of 5, without
        // the user entering anything.
        QCOMPARE(view.composedSteps().at(0).fields.value(QStringLiteral("limit")), PluginInspectorValue::number(5));
        QVERIFY(view.stepsLabel()->text().endsWith(QStringLiteral("\n8. com.example.jobs/report")));
        // Clearing also makes room again: the two Fill steps added below would be refused with
        // eight steps still in place.
        view.clearStepsButton()->click();
        QVERIFY(view.composedSteps().isEmpty());
        QVERIFY(view.stepsLabel()->text().isEmpty());

        view.nameField()->setText(QStringLiteral("After import"));
        sheet.choose(plugin + QStringLiteral("/fill"));
        view.addStepButton()->click();
        view.addStepButton()->click();
        QVERIFY(view.enableRuleButton()->isEnabled());
        saveScreenshots(&view, QStringLiteral("automation-new-rule.png"));
        // Switched to a trigger without a filter, the typed filter is not kept.
        view.triggerPicker()->setCurrentIndex(0);
        QVERIFY(!shown(view.matchingField()));
        view.enableRuleButton()->click();
        // The second click has to wait for the first save to end, so that the two saves do not
        // overlap.
        QTRY_VERIFY(!sheet.model().saving());
        view.enableRuleButton()->click(); // the editor kept its entries
        QTRY_COMPARE(sheet.model().rules().size(), 2);
        QTRY_VERIFY(!sheet.model().saving());
        const PluginAutomationRule& made = sheet.model().rules().at(0);
        QCOMPARE(made.title, QStringLiteral("After import"));
        QCOMPARE(made.trigger, PluginAutomationTrigger::manual);
        // The field still holds "com.example.jobs/fill" from earlier, so an empty filter here
        // shows that it is dropped on saving and not merely hidden.
        QCOMPARE(made.matching, QString());
        QCOMPARE(made.steps.size(), 2);
        QVERIFY(made.enabled);
        // Two rules made from the same entries are still separate rules, because each gets its own
        // id.
        QVERIFY(sheet.model().rules().at(1).id != made.id);
        QCOMPARE(plugins.storedRules(), sheet.model().rules());

        // A job the plugins no longer list cannot be added.
        plugins.discover();
        QTRY_VERIFY(sheet.model().choices().isEmpty());
        // The picker had Fill chosen before the list emptied, so the button has to follow the
        // current list and not an earlier choice.
        QVERIFY(!view.addStepButton()->isEnabled());
        view.refreshJobsButton()->click();
        // The prompt and the two jobs found again make three entries.
        QTRY_COMPARE(view.jobPicker()->count(), 3);
    }

    void sixteenRulesLeaveNoRoomForAnother() {
        AutomationPlugins plugins;
        QList<PluginAutomationRule> rules;
        // Sixteen is the full list, the limit itself and not one past it, so the next rule is the
        // first without room.
        for (int i = 0; i < 16; ++i)
            rules.append(plugins.reportRule(QString::number(i)));
        plugins.storeRules(rules);
        Sheet sheet(plugins);
        PluginAutomationView& view = *sheet.view;
        view.nameField()->setText(QStringLiteral("Seventeenth"));
        sheet.choose(plugin + QStringLiteral("/report"));
        view.addStepButton()->click();
        // The name and a step are both given, which leaves the full list as the one reason for the
        // button to be off.
        QVERIFY(!view.enableRuleButton()->isEnabled());
    }

    // A refusal of the model shows in red under the introduction; Escape leaves for the database.
    void refusalsShowAndEscapeLeaves() {
        AutomationPlugins plugins;
        Sheet sheet(plugins);
        PluginAutomationView& view = *sheet.view;
        // Three spaces are enough to enable the button, since the view does not trim the name. The
        // refusal therefore comes from the model, and this is how the test gets an error to show.
        view.nameField()->setText(QStringLiteral("   "));
        sheet.choose(plugin + QStringLiteral("/report"));
        view.addStepButton()->click();
        view.enableRuleButton()->click();
        QTRY_VERIFY(shown(view.errorLabel()));
        QCOMPARE(view.errorLabel()->text(),
                 QStringLiteral("A rule needs a title and one to eight jobs (32 KiB maximum)."));
        QVERIFY(view.errorLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QTest::keyClick(&view, Qt::Key_Escape);
        QCOMPARE(sheet.rawDatabase, 1);
        QCOMPARE(view.rawDatabaseButton()->accessibleName(), QStringLiteral("View Raw Database"));
        // The button and Escape share one callback, so the count goes from 1 to 2.
        view.rawDatabaseButton()->click();
        QCOMPARE(sheet.rawDatabase, 2);
    }

    void theNoticeCountsPendingRuns() {
        QCOMPARE(PluginAutomationNotice::message(1),
                 QStringLiteral("1 automation rule is ready. No jobs have started."));
        QCOMPARE(PluginAutomationNotice::message(3),
                 QStringLiteral("3 automation rules are ready. No jobs have started."));
        AutomationPlugins plugins;
        plugins.storeRules({plugins.reportRule(QStringLiteral("A"), PluginAutomationTrigger::changed),
                            plugins.reportRule(QStringLiteral("B"), PluginAutomationTrigger::changed)});
        PluginAutomationModel& model = plugins.open();
        int opened = 0;
        QWidget window;
        window.resize(600, 100);
        // The window owns the notice as its child and deletes it. It is declared after the fixture
        // and the counter, so the notice is gone before the model and the integer it refers to.
        auto& notice = *new PluginAutomationNotice(model, [&opened] { ++opened; }, &window);
        window.show();
        // The window is already shown, so the notice is hidden by its own rule, an empty inbox,
        // and not because its parent is hidden.
        QVERIFY(!notice.isVisible());
        // One file change queues both rules, since both have the "changed" trigger; dismissing one
        // below takes the count from 2 to 1 and the text to its singular form.
        model.fileChanged();
        QVERIFY(notice.isVisible());
        QCOMPARE(notice.messageLabel()->text(), QStringLiteral("2 automation rules are ready. No jobs have started."));
        model.dismiss(model.inbox().pending.first());
        QCOMPARE(notice.messageLabel()->text(), QStringLiteral("1 automation rule is ready. No jobs have started."));
        notice.reviewButton()->click();
        QCOMPARE(opened, 1);
    }

    // In a window: opening the file queues its "opened" rules and the banner above the live notice
    // says so; "Review" opens the sheet, and closing it ends the chain and the step's review.
    void theWindowShowsTheBannerAndTheSheet() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("notes.sqlite"));
        QVERIFY(runScript(path, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"));
        // The rule must be stored before the window opens the file, because opening is the event
        // that it waits for.
        storeAutomationRules(path, {automationRule(PluginAutomationTrigger::opened, {}, QStringLiteral("On open"))});
        Workspace workspace(test::windowServices());
        WorkspaceView view(workspace);
        view.resize(1000, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(!view.automationNotice()->isVisible());
        workspace.open(path);
        QTRY_VERIFY(view.automationNotice()->isVisible());
        QCOMPARE(view.automationNotice()->messageLabel()->text(),
                 QStringLiteral("1 automation rule is ready. No jobs have started."));
        QLayout* column = view.automationNotice()->parentWidget()->layout();
        // The layout positions fix the order on screen: the automation banner at the top, the live
        // notice directly beneath.
        QCOMPARE(column->indexOf(view.automationNotice()), 0);
        QCOMPARE(column->indexOf(view.liveDatabaseNotice()), 1);
        saveScreenshot(&view, QStringLiteral("automation-banner.png"));

        view.automationNotice()->reviewButton()->click();
        QVERIFY(workspace.automation().shown());
        QCOMPARE(view.presentedSheets().size(), 1);
        auto* sheet = qobject_cast<PluginAutomationView*>(view.presentedSheets().first());
        QVERIFY(sheet);
        // Set by hand because no job runs in this test. Without it the flag would be false anyway,
        // and the check after closing would prove nothing.
        workspace.automation().jobModel().setAttemptedWrite(true);
        QTest::keyClick(sheet, Qt::Key_Escape);
        QVERIFY(!workspace.automation().shown());
        QVERIFY(view.presentedSheets().isEmpty());
        QVERIFY(!workspace.automation().jobModel().attemptedWrite());
        QCOMPARE(workspace.automation().status(),
                 QStringLiteral("Stopped. Accepted commits cannot be undone. No automatic retry."));
        // The pending run is the window's until the file closes.
        QCOMPARE(workspace.automation().inbox().pending.size(), 1);
        workspace.close();
    }

    // The built-in Notes App through the real runner: a rule on rows inserted into "notes" that
    // counts the notes and pins the newest. Inserting a row queues it; the count runs, the pin
    // stops in review, and once confirmed the chain completes and the history records the commit.
    void aChainOfTheNotesAppRunsFromAnInsertedRow() {
        SampleManager builtIn{SampleManager::BuiltIn{}};
        const QString notesApp = QStringLiteral("com.orvik.notes-app");
        const std::optional<InstalledPlugin> enabled = builtIn.enable(notesApp);
        QVERIFY(enabled && !enabled->error);
        const auto policy = std::make_shared<PluginWritePolicy>();
        // Writes are allowed before the policy is handed to createApp, which has to create a
        // database.
        policy->update(true);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("notes.sqlite"));
        finishedResult(builtIn.manager().createApp(notesApp, QStringLiteral("notes"), path, policy, true));
        QVERIFY(runScript(path, "INSERT INTO notes(title, body, pinned) VALUES ('Groceries', 'Milk', 0),"
                                " ('Ideas', 'Tags', 1);"));
        // The manager belongs to builtIn, so the shared pointer gets a deleter that does nothing;
        // a normal one would delete it a second time. builtIn is declared first and outlives every
        // user of this pointer.
        const std::shared_ptr<PluginManager> manager(&builtIn.manager(), [](PluginManager*) {});
        QList<PluginAutomationStep> steps;
        for (const PluginAutomationChoice& choice : finishedResult(manager->automationChoices()))
            if (choice.item.pluginID == notesApp)
                steps.append(choice.step());
        QCOMPARE(steps.size(), 2); // count-notes, then pin-latest
        QCOMPARE(steps.at(0).job, QStringLiteral("count-notes"));
        storeAutomationRules(path, {PluginAutomationRule{QUuid::createUuid(), QStringLiteral("Pin new notes"), true,
                                                         PluginAutomationTrigger::inserted, QStringLiteral("notes"),
                                                         steps}});

        Workspace workspace(test::windowServices(manager));
        WorkspaceView view(workspace);
        view.resize(1000, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        workspace.open(path);
        // Opening finishes in stages. The session, the list of tables and the stored rules must
        // all be there, or the insert below could come before the rule that should react to it.
        QTRY_VERIFY(workspace.session() && !workspace.objects().isEmpty() && !workspace.automation().loading());
        workspace.select(QStringLiteral("notes"));
        QTRY_VERIFY(workspace.schema() && !workspace.busy());
        workspace.toggleLock();
        QTRY_VERIFY(workspace.unlocked() && !workspace.writing());
        // The rows added by script went in before the window opened, so they queue nothing; only
        // the insert made through the window does.
        QVERIFY(!view.automationNotice()->isVisible());
        workspace.insert(Workspace::Draft{{QStringLiteral("title"), SQLiteValue::text("Call Ann")},
                                          {QStringLiteral("body"), SQLiteValue::text("Friday")}});
        QTRY_VERIFY(view.automationNotice()->isVisible());
        QCOMPARE(view.automationNotice()->messageLabel()->text(),
                 QStringLiteral("1 automation rule is ready. No jobs have started."));

        view.automationNotice()->reviewButton()->click();
        // value(0) gives null on an empty list, where first() would not be allowed, so a missing
        // sheet fails the next check cleanly.
        auto* sheet = qobject_cast<PluginAutomationView*>(view.presentedSheets().value(0));
        QVERIFY(sheet);
        QTRY_VERIFY_WITH_TIMEOUT(!workspace.automation().loading(), realRunner);
        QCOMPARE(sheet->ruleRunButton(0)->text(), QStringLiteral("Run Pending Chain"));
        sheet->ruleRunButton(0)->click();
        PluginJobModel& job = workspace.automation().jobModel();
        // The wait also ends when the chain stops being active. A failed job then reports its
        // error through the next check at once, instead of using up the three minutes.
        QTRY_VERIFY_WITH_TIMEOUT(job.state() == PluginJobState::review || !workspace.automation().active(),
                                 realRunner);
        QVERIFY2(job.state() == PluginJobState::review,
                 qPrintable(workspace.automation().error().value_or(QString())));
        QCOMPARE(sheet->chainStatusLabel()->text(), QStringLiteral("Step 2 of 2: \u2068Pin Newest Note\u2069"));
        // Two scripted rows and the inserted one make three notes; only "Ideas" is pinned, as
        // "Call Ann" has not been saved as pinned yet. One result means that only the count has
        // finished.
        QCOMPARE(workspace.automation().results(),
                 QStringList{isolatedPluginLines(QStringLiteral("Notes\nThere are 3 notes, 1 pinned."))});
        saveScreenshot(sheet, QStringLiteral("automation-notes-review.png"));

        sheet->jobView()->saveButton()->click();
        // The confirmation is open but does not block, so the test can fetch it right after the
        // click and press its button by label. With no matching label nothing is pressed and the
        // wait below fails.
        QMessageBox* confirmation = sheet->jobView()->confirmation();
        QVERIFY(confirmation);
        for (QAbstractButton* button : confirmation->buttons())
            if (button->text() == QStringLiteral("Create Snapshot and Save"))
                button->click();
        QTRY_COMPARE_WITH_TIMEOUT(workspace.automation().status(),
                                  QStringLiteral("Chain completed. Earlier committed steps remain saved."), realRunner);
        QCOMPARE(workspace.automation().results().size(), 2);
        // Only the start is compared, because the rest names the snapshot and differs from run to
        // run.
        QVERIFY(workspace.automation().results().at(1).startsWith(
            QStringLiteral("Step 2: saved 1 row changes. Recovery snapshot: ")));
        QTRY_VERIFY(shown(sheet->rulesPanel()));
        // Read from the file itself, which shows that the confirmed change was committed to the
        // newest note and not just reported.
        QCOMPARE(valueOf(path, "SELECT pinned FROM notes WHERE title = 'Call Ann'"), QStringLiteral("1"));
        // The chain's own commit queued nothing.
        QVERIFY(workspace.automation().inbox().pending.isEmpty());

        PluginHistoryModel history(manager);
        // Snapshots get a folder of their own inside the temporary directory, so they disappear
        // with it.
        PluginHistoryView historyView(history, std::make_shared<SnapshotService>(dir.filePath(QStringLiteral("s"))),
                                      {});
        history.open(path);
        historyView.show();
        QTRY_VERIFY(!history.busy());
        // Newest first: the chain's commit, then the creation of the App database.
        QCOMPARE(history.entries().size(), 2);
        const PluginHistoryEntry& commit = history.entries().at(0);
        QCOMPARE(commit.plugin, notesApp);
        QVERIFY2(commit.operation.contains(QStringLiteral("Pin Newest Note")), qPrintable(commit.operation));
        QCOMPARE(commit.outcome, QStringLiteral("committed"));
        QCOMPARE(commit.changedRows, std::optional<std::int64_t>(1));
        QCOMPARE(historyView.list()->count(), 2);
        QTest::keyClick(sheet, Qt::Key_Escape);
        workspace.close();
    }
};

// The class with Q_OBJECT lives in this source file and not in a header, so the generated moc code
// has to be included after it.
ORVIK_QTEST_MAIN(PluginAutomationViewTest)
#include "tst_pluginautomationview.moc"
