// The workspaces panel's model over the real plugin manager, whose plugin runs a scripted runner
// answers, on real temporary databases: listing, entering and moving between pages, the limit of
// sixteen workspaces, a closing that overtakes a listing, a change of the plugin configuration,
// jobs waiting for the page, and the page starting afresh after a write was attempted.

#include "Orvik/Plugins/Workspaces/WorkspacePlugins.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"

#include <QSignalSpy>
#include <QTest>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString configurationChanged = QStringLiteral("Plugin configuration changed. Close and reopen Workspaces.");

// The text of the single cell of the page's answer.
QString answered(const PluginInspectorModel& inspector) {
    const std::optional<PluginQueryResult> table = inspector.result();
    return table && !table->rows.isEmpty() ? QString::fromUtf8(table->rows.at(0).at(0).value.value_or(QByteArray()))
                                           : QString();
}

void listed(PluginWorkspaceModel& model, const std::shared_ptr<PluginDatabase>& database) {
    model.open(database);
    QTRY_VERIFY(!model.busy());
}

// The page run with the name `name` entered.
void runPage(PluginInspectorModel& inspector, const QString& name) {
    PluginInspectorValues fields = inspector.fields();
    fields[QStringLiteral("name")] = PluginInspectorValue::text(name);
    inspector.setFields(fields);
    inspector.run();
    QTRY_VERIFY(!inspector.busy() && inspector.output());
}

} // namespace

class PluginWorkspaceModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listsTheWorkspacesThatApplyAndEntersOne() {
        WorkspacePlugins plugins;
        const auto model = plugins.model();
        model->open(plugins.database);
        QVERIFY(model->busy());
        // Nothing is entered while the listing runs.
        model->enter(deskID);
        QTRY_VERIFY(!model->busy());
        QVERIFY(!model->active());
        QCOMPARE(matchedIDs(*model), (QStringList{bareID, deskID}));
        QCOMPARE(model->error(), std::nullopt);

        model->enter(QStringLiteral("com.example.desk/elsewhere"));
        QVERIFY(!model->active());
        model->enter(deskID);
        QCOMPARE(model->active()->id(), deskID);
        QCOMPARE(model->pageID(), QStringLiteral("main"));
        QCOMPARE(model->inspector().item()->page.id, QStringLiteral("look"));
        QCOMPARE(model->inspector().workspacePage(),
                 (PluginWorkspacePageContext{QStringLiteral("desk"), QStringLiteral("main")}));
        // Opening a page runs nothing; the page runs through the workspace.
        QVERIFY(!model->inspector().output() && !model->inspector().busy());
        runPage(model->inspector(), QStringLiteral("first"));
        QCOMPARE(answered(model->inspector()), QStringLiteral("first"));

        model->selectPage(QStringLiteral("second"));
        QCOMPARE(model->pageID(), QStringLiteral("second"));
        QCOMPARE(model->inspector().item()->page.id, QStringLiteral("other"));
        QVERIFY(!model->inspector().output());
        model->selectPage(QStringLiteral("missing"));
        QCOMPARE(model->pageID(), QStringLiteral("second"));

        // Only the first of the listed: the database without t gets the bare workspace only.
        listed(*model, plugins.other);
        QVERIFY(!model->active());
        QCOMPARE(matchedIDs(*model), QStringList{bareID});

        model->close();
        QVERIFY(model->matches().isEmpty() && !model->database() && !model->inspector().item());
        QCOMPARE(model->pageID(), QString());
    }

    // Sixteen workspaces over all usable plugins are tested; one more refuses the listing.
    void sixteenWorkspacesAtMost() {
        const struct {
            int crowd;
            QStringList listed;
            std::optional<QString> error;
        } cases[] = {
            {14, {bareID, deskID}, std::nullopt},
            {15, {}, QStringLiteral("Enable fewer workspace plugins (maximum 16 workspace matches).")},
        };
        for (const auto& c : cases) {
            WorkspacePlugins plugins(c.crowd);
            const auto model = plugins.model();
            listed(*model, plugins.database);
            QCOMPARE(matchedIDs(*model), c.listed);
            QCOMPARE(model->error(), c.error);
        }
    }

    // A listing that a closing overtook publishes nothing, also when it finishes after the
    // listing of the next opening started.
    void aClosedListingPublishesNothing() {
        WorkspacePlugins plugins;
        const auto model = plugins.model();
        QList<QStringList> published;
        connect(model.get(), &PluginWorkspaceModel::changed, model.get(),
                [&] { published.append(matchedIDs(*model)); });
        const std::function<void()> release = plugins.holdManager();
        model->open(plugins.database);
        model->close();
        model->open(plugins.other);
        published.clear();
        release();
        QTRY_VERIFY(!model->busy());
        QCOMPARE(matchedIDs(*model), QStringList{bareID});
        QCOMPARE(published, QList<QStringList>{QStringList{bareID}});
        QCOMPARE(model->error(), std::nullopt);
    }

    // A change of the plugin configuration closes the page, the job and the record form and
    // empties the panel with a sentence, once; the database stays, and the panel shows the
    // workspaces again only once it is opened again.
    void aConfigurationChangeEmptiesThePanelOnce() {
        WorkspacePlugins plugins;
        const auto model = plugins.model();
        listed(*model, plugins.database);
        model->enter(deskID);
        model->openJob(tally);
        model->openRecordForm(QStringLiteral("row"));
        QVERIFY(model->jobShown() && model->recordShown());

        finishedResult(plugins.manager->setEnabled(spare, false, false));
        QTRY_COMPARE(model->error(), std::optional<QString>(configurationChanged));
        QVERIFY(!model->active() && model->matches().isEmpty() && model->pageID().isEmpty() && !model->busy());
        QVERIFY(!model->jobShown() && !model->recordShown());
        QVERIFY(!model->jobModel().item() && !model->recordModel().request() && !model->inspector().item());
        QCOMPARE(model->database(), plugins.database);
        model->enter(deskID);
        QVERIFY(!model->active());

        // A second change finds nothing left to empty.
        const QSignalSpy changes(model.get(), &PluginWorkspaceModel::changed);
        finishedResult(plugins.manager->setEnabled(spare, true, true));
        QVERIFY(handlePostedEvents());
        QCOMPARE(changes.count(), 0);
        QCOMPARE(model->error(), std::optional<QString>(configurationChanged));
        listed(*model, plugins.database);
        QCOMPARE(model->error(), std::nullopt);
        QCOMPARE(matchedIDs(*model), (QStringList{bareID, deskID}));
    }

    // While the page runs no job opens; the record forms stay usable. One job sheet at a time.
    void jobsWaitWhileThePageRuns() {
        WorkspacePlugins plugins;
        const auto model = plugins.model();
        listed(*model, plugins.database);
        model->enter(deskID);
        const std::size_t runs = plugins.runner->runCount();
        plugins.script->holdInspections = true;
        model->inspector().run();
        QVERIFY(model->inspector().busy());
        model->openJob(tally);
        QVERIFY(!model->jobShown() && !model->jobModel().item());
        model->openRecordForm(QStringLiteral("row"));
        QVERIFY(model->recordShown());
        QTRY_VERIFY(model->recordModel().records());
        QCOMPARE(model->recordModel().records()->data.rows.size(), 2);

        plugins.script->holdInspections = false;
        plugins.runner->waitForRun(runs)->reply(PluginReply());
        QTRY_VERIFY(!model->inspector().busy());
        model->openJob(tally);
        QVERIFY(model->jobShown());
        QCOMPARE(model->jobModel().workspace(), std::optional<QString>(QStringLiteral("desk")));
        model->openJob(fill);
        QCOMPARE(model->jobModel().item()->job.id, tally);
        // An id the workspace does not list opens nothing.
        model->dismissJob();
        model->openJob(QStringLiteral("ghost"));
        QVERIFY(!model->jobShown());
    }

    // Dismissing a sheet after a write was attempted in it reopens the page afresh, whether the
    // write committed or failed; until the flag is cleared, every later dismissal does too.
    void aDismissalAfterAnAttemptedWriteReopensThePage() {
        WorkspacePlugins plugins;
        const auto model = plugins.model();
        listed(*model, plugins.database);
        model->enter(deskID);
        const auto shownPage = [&] {
            runPage(model->inspector(), QStringLiteral("entered"));
            QCOMPARE(answered(model->inspector()), QStringLiteral("entered"));
        };
        const auto commitFill = [&](bool unlocked) {
            model->openJob(fill);
            model->jobModel().run();
            QTRY_COMPARE(model->jobModel().state(), PluginJobState::review);
            plugins.database->writePolicy()->update(unlocked);
            model->jobModel().commit();
            QTRY_VERIFY(!model->jobModel().busy());
            plugins.database->writePolicy()->update(true);
        };
        const auto reopened = [&] {
            QVERIFY(!model->jobShown() && !model->jobModel().item());
            QCOMPARE(model->pageID(), QStringLiteral("main"));
            QVERIFY(!model->inspector().output());
            QCOMPARE(model->inspector().fields().value(QStringLiteral("name")),
                     PluginInspectorValue::text(QStringLiteral("all")));
        };

        // A read job alone leaves the page as it is.
        shownPage();
        model->openJob(tally);
        model->jobModel().run();
        QTRY_COMPARE(model->jobModel().state(), PluginJobState::succeeded);
        model->dismissJob();
        QCOMPARE(answered(model->inspector()), QStringLiteral("entered"));

        commitFill(true);
        QCOMPARE(model->jobModel().state(), PluginJobState::succeeded);
        QCOMPARE(valueOf(plugins.path, "SELECT x FROM t WHERE id = 1"), QStringLiteral("filled"));
        shownPage();
        model->dismissJob();
        reopened();

        // The palette clears the flag when it opens; a commit that fails counts as an attempt too.
        model->jobModel().setAttemptedWrite(false);
        shownPage();
        model->openJob(tally);
        model->dismissJob();
        QCOMPARE(answered(model->inspector()), QStringLiteral("entered"));
        commitFill(false);
        QCOMPARE(model->jobModel().state(), PluginJobState::failed);
        QCOMPARE(model->jobModel().error(), std::optional<QString>(QStringLiteral("Unlock Orvik to make changes.")));
        shownPage();
        model->dismissJob();
        reopened();

        // Until it is cleared, a dismissal after a read job reopens the page as well.
        shownPage();
        model->openJob(tally);
        model->dismissJob();
        reopened();
        model->jobModel().setAttemptedWrite(false);

        // The record form's saved change reopens the page the same way.
        model->openRecordForm(QStringLiteral("row"));
        PluginRecordFormModel& form = model->recordModel();
        QTRY_VERIFY(form.records() && !form.busy());
        form.select(0);
        form.editValues({{QStringLiteral("x"), PluginInspectorValue::text(QStringLiteral("edited"))}});
        form.prepare(QStringLiteral("update"));
        QTRY_VERIFY(form.reviewShown());
        shownPage();
        form.review().commit(form.review().plan()->id);
        QTRY_VERIFY(!form.review().busy());
        QCOMPARE(valueOf(plugins.path, "SELECT x FROM t WHERE id = 1"), QStringLiteral("edited"));
        model->dismissRecordForm();
        QVERIFY(!model->recordShown() && !form.request());
        QVERIFY(!model->inspector().output());

        // Closing keeps both flags for the palette.
        model->close();
        QVERIFY(form.review().attemptedWrite());
    }

    // The window lets go of its file: the panel closes and leaves the screen.
    void theFileGoingClosesThePanel() {
        WorkspacePlugins plugins;
        const auto model = plugins.model();
        listed(*model, plugins.database);
        model->setShown(true);
        model->enter(deskID);
        model->openJob(tally);
        WindowFeature& feature = *model;
        feature.fileReplaced();
        QVERIFY(!model->shown() && !model->active() && !model->jobShown() && !model->database());
    }
};

ORVIK_QTEST_MAIN(PluginWorkspaceModelTest)
#include "tst_pluginworkspacemodel.moc"
