// The command palette panel over its model: the command list by mode and search, Run and its
// editing confirmation, grants, log and output, the install and enabling alerts, the job panel the
// window shows over it, closing, one command run through the real runner whose output is saved, plugin text
// beside the host's own text in menus, rows, the installed list and alerts, long plugin names
// in the installed list, and the window holding the palette as it grows.

#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "Orvik/Plugins/Palette/PalettePlugins.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Jobs/JobView.h"
#include "Orvik/Plugins/Palette/PaletteView.h"
#include "Orvik/Shell/Appearance.h"
#include "Orvik/Shell/DatabaseFrame.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"

#include <QClipboard>
#include <QMenu>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QToolButton>

using namespace orvik;
using namespace orvik::test;

namespace {

// Tests put the palette panel up either alone over a model or, where the window's other sheets or
// its size matter, as a sheet of the window. Keys and clicks go to the widgets, their effect is
// read from the model, the job model or the runner, and labels and rows are read once the model
// has settled. Alerts come and go through the event loop, so a test waits for them both ways. Rows
// are found by plugin and command id, since titles repeat, and text from a plugin is expected
// between direction isolates.
QStringList rowKeys(const PluginPaletteView& view) {
    QStringList keys;
    for (const PluginPaletteView::Entry& entry : view.commands())
        keys << PluginPaletteView::rowKey(entry);
    return keys;
}

// Highlights the row whose key, "plugin id/command id", is stored in the item. A key that is not
// listed changes nothing, so the row highlighted before would stay the one that is run.
void select(PluginPaletteView& view, const QString& key) {
    for (int index = 0; index < view.commandList()->count(); ++index) {
        if (view.commandList()->item(index)->data(Qt::UserRole).toString() == key)
            view.commandList()->setCurrentRow(index);
    }
}

// Matches the whole text of the button. The result is null if there is none, or if the match is
// not a push button.
QPushButton* button(QMessageBox* box, const QString& text) {
    for (QAbstractButton* candidate : box->buttons()) {
        if (candidate->text() == text)
            return qobject_cast<QPushButton*>(candidate);
    }
    return nullptr;
}

// U+2068 (first strong isolate) and U+2069 (pop directional isolate). Text between them takes its
// direction from its own letters and cannot reorder what stands around it.
const QString fsi(QChar(0x2068));
const QString pdi(QChar(0x2069));
// The form in which the panel is expected to show foreign text: "Gamma" becomes U+2068, "Gamma",
// U+2069.
QString isolated(const QString& text) { return fsi + text + pdi; }

// The button must have a menu. Its items come in menu order, as the user would read them.
QStringList actionTexts(const QToolButton* button) {
    QStringList texts;
    for (const QAction* action : button->menu()->actions())
        texts << action->text();
    return texts;
}

// Whether `text`, laid out as Qt lays out a left-to-right line in `font`, shows its characters
// left to right in the order written (its invisible direction marks aside).
bool showsInOrder(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    QTextOption option;
    // Fixes the direction of the line, which could otherwise be taken from the text itself.
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    // One line is enough, and needed: the positions compared below mean something only along the
    // same line.
    QTextLine line = layout.createLine();
    layout.endLayout();
    // Starts left of the line's edge, so that a first character at 0 passes the strict comparison.
    qreal last = -1;
    for (qsizetype index = 0; index < text.size(); ++index) {
        // Isolates and other format characters take up no width. They would share their
        // neighbour's position and be taken for a character out of order.
        if (QChar::category(text.at(index).unicode()) == QChar::Other_Format)
            continue;
        const qreal x = line.cursorToX(static_cast<int>(index));
        // In "ab" the b must lie right of the a. Under a right-to-left override the b is drawn on
        // the left, its x is smaller, and the text fails here.
        if (x <= last)
            return false;
        last = x;
    }
    return true;
}

// The labels of the row of the installed list that holds a label whose text is `text`.
QList<QLabel*> installedRow(const PluginPaletteView& view, const QString& text) {
    // Needs the exact text of a label, isolates included. An elided name therefore finds no row,
    // and the result is empty.
    for (QLabel* label : view.pluginsGroup()->findChildren<QLabel*>()) {
        if (label->text() == text)
            return label->parentWidget()->findChildren<QLabel*>();
    }
    return {};
}

// The palette's window with its view, which shows the palette's sheet and over it the sheets the
// palette opens.
struct PaletteWindow {
    // Shows the window first and then tells the workspace that the palette is up, which makes the
    // view present the sheet. The model is not opened here; the tests do that themselves.
    explicit PaletteWindow(Palette& palette) : view(*palette.window) {
        view.show();
        palette.window->setPluginPaletteShown(true);
    }
    // The palette is the first sheet presented, and those it opens come after it. Valid only while
    // the palette is shown.
    PluginPaletteView& sheet() const { return *qobject_cast<PluginPaletteView*>(view.presentedSheets().at(0)); }

    // Refers to the window inside the Palette, which must therefore be declared first and outlive
    // this.
    WorkspaceView view;
};

} // namespace

// Whatever a view shows is declared before the view, so that at the end of a test the view goes
// first and never refers to a model already destroyed.
class PluginPaletteViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Takes one panel through all the modes without building it anew, so its title, rows, buttons
    // and menus must follow the model each time it is opened.
    void theListFollowsTheModeAndTheSearch() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        PluginJobModel& jobs = palette.window->pluginJob();
        model.open({.database = palette.database, .importTable = QStringLiteral("t")});
        PaletteWindow window(palette);
        PluginPaletteView& view = window.sheet();
        SETTLE(model);
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("Commands"));
        // Same command id, two plugins: two rows.
        QCOMPARE(rowKeys(view), QStringList({alpha + QStringLiteral("/go"), beta + QStringLiteral("/go")}));
        // Run is enabled although no row was chosen: the list highlights one by itself.
        QVERIFY(view.runButton()->isEnabled());
        // Asks whether the button would show whenever the panel does, which does not depend on the
        // window being on the screen.
        QVERIFY(view.importersButton()->isVisibleTo(&view) && view.exportersButton()->isVisibleTo(&view));
        QVERIFY(view.jobsButton()->isVisibleTo(&view));
        test::saveScreenshot(&view, QStringLiteral("plugin-palette-commands.png"));
        // A job of the Jobs menu opens in the job panel; its "Done" closes both.
        QAction* tally = view.jobsButton()->menu()->actions().value(0);
        QVERIFY(tally);
        tally->trigger();
        QVERIFY(jobs.shown());
        // The job panel is looked for among the palette's own children, as it is shown over the
        // palette.
        auto* job = view.findChild<PluginJobView*>();
        QVERIFY(job);
        QCOMPARE(job->titleLabel()->text(), isolated(QStringLiteral("Tally")));
        QCOMPARE(job->runButton()->text(), QStringLiteral("Run"));
        QTest::mouseClick(job->doneButton(), Qt::LeftButton);
        QVERIFY(!jobs.shown() && !jobs.item());

        // Both rows carry the title "GO", so only the plugin can tell them apart. The search must
        // therefore look at the plugin too, and ignore upper and lower case.
        view.searchField()->setText(QStringLiteral("bETA"));
        QCOMPARE(rowKeys(view), QStringList({beta + QStringLiteral("/go")}));
        view.searchField()->setText(QStringLiteral("nothing like it"));
        QVERIFY(rowKeys(view).isEmpty());
        QVERIFY(!view.runButton()->isEnabled());
        QCOMPARE(view.emptyLabel()->text(),
                 QStringLiteral("No matching actions available. Plugins may provide other kinds of tools."));
        QVERIFY(view.emptyLabel()->isVisibleTo(&view));

        model.openTableActions(QStringLiteral("Orders"), palette.database);
        SETTLE(model);
        // Empties the field before the rows are read, so that the earlier search cannot hide any
        // of them.
        view.searchField()->clear();
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("Table Actions"));
        // The table's name is isolated from the words before it, like the text of a plugin.
        QCOMPARE(view.hintLabel()->text(), QStringLiteral("Actions for table: \u2068Orders\u2069"));
        QCOMPARE(rowKeys(view), QStringList({alpha + QStringLiteral("/count"), alpha + QStringLiteral("/fix")}));
        // Input is shared only with commands, so the row for granting it is hidden for table
        // actions.
        QVERIFY(!view.grantRow()->isVisibleTo(&view) && !view.jobsButton()->isVisibleTo(&view));
        test::saveScreenshot(&view, QStringLiteral("plugin-palette-table-actions.png"));

        model.openDatabaseActions(palette.database);
        SETTLE(model);
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("Database Actions"));
        QCOMPARE(view.searchField()->placeholderText(), QStringLiteral("Find a database action"));
        QVERIFY(!view.importersButton()->isVisibleTo(&view) && !view.exportersButton()->isVisibleTo(&view));
        test::saveScreenshot(&view, QStringLiteral("plugin-palette-database-actions.png"));

        // Without an import table there are no import or export menus, importers or not.
        model.open({.database = palette.database});
        SETTLE(model);
        QVERIFY(!view.importersButton()->isVisibleTo(&view) && !view.exportersButton()->isVisibleTo(&view));

        // No plugin enabled.
        finishedResult(palette.manager->setEnabled(alpha, false, false));
        finishedResult(palette.manager->setEnabled(beta, false, false));
        model.open({.database = palette.database});
        SETTLE(model);
        // This text differs from the one for a search without a match: here the way out is to
        // enable a plugin, not to search for something else.
        QCOMPARE(view.emptyLabel()->text(), QStringLiteral("Enable a plugin under Installed plugins to use its actions."));
        QVERIFY(!view.runButton()->isEnabled());
    }

    // Checks that pressing Return runs what is highlighted, and that a command which may write
    // runs once for one confirmation and not at all for a cancelled one.
    void runRunsTheHighlightedRowAndConfirmsEditing() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        PluginJobModel& jobs = palette.window->pluginJob();
        // Opened without a database, so that Alpha's confirmed run needs no window unlocked for
        // editing.
        model.open({});
        PaletteWindow window(palette);
        PluginPaletteView& view = window.sheet();
        SETTLE(model);
        select(view, beta + QStringLiteral("/go"));
        // The key goes to the search field: Return there runs the highlighted row, without a click
        // on the list or on Run.
        QTest::keyClick(view.searchField(), Qt::Key_Return);
        SETTLE(model);
        // Both plugins have a command "go", so the source that was run is what tells them apart.
        QCOMPARE(palette.lastRequest().source, ManagerRoots::sourceOf(beta));
        QVERIFY(model.runOutput().output());

        // Alpha may write: Run asks first, and only the confirming button runs.
        select(view, alpha + QStringLiteral("/go"));
        // Both the cancelled and the confirmed request are measured against this count.
        const std::size_t runs = palette.roots.runner->runCount();
        view.runSelected();
        QTRY_VERIFY(view.editingAlert() && view.editingAlert()->isVisible());
        QCOMPARE(view.editingAlert()->text(), QStringLiteral("Run editing command?"));
        QVERIFY(view.editingAlert()->informativeText().startsWith(QStringLiteral("\u2068GO\u2069 can save changes")));
        test::saveScreenshot(view.editingAlert(), QStringLiteral("plugin-palette-editing-alert.png"));
        QTest::keyClick(view.editingAlert(), Qt::Key_Escape);
        QTRY_VERIFY(!view.editingAlert());
        // Lets anything the alert may have set off happen before the runs are counted.
        QVERIFY(test::handlePostedEvents());
        QCOMPARE(palette.roots.runner->runCount(), runs);
        QVERIFY(!model.attemptedWrite());

        view.runSelected();
        QTRY_VERIFY(view.editingAlert() && view.editingAlert()->isVisible());
        // A second request while the question is up asks nothing more: one answer, one run.
        QMessageBox* const asking = view.editingAlert();
        view.runSelected();
        QCOMPARE(view.editingAlert(), asking);
        QCOMPARE(view.findChildren<QMessageBox*>().size(), 1);
        QTest::mouseClick(button(view.editingAlert(), QStringLiteral("Run and Save Changes")), Qt::LeftButton);
        QVERIFY(model.attemptedWrite());
        SETTLE(model);
        QCOMPARE(palette.lastRequest().source, ManagerRoots::sourceOf(alpha));
        // Just one more run, after one cancelled request and two requests that shared one
        // question.
        QCOMPARE(palette.roots.runner->runCount(), runs + 1);

        // A table action of the same plugin runs at once; a write action opens the job panel.
        model.openTableActions(QStringLiteral("t"), palette.database);
        SETTLE(model);
        select(view, alpha + QStringLiteral("/fix"));
        view.runSelected();
        // For a write action the palette asks nothing itself, as it only opens the job panel.
        QVERIFY(!view.editingAlert());
        QVERIFY(jobs.shown());
        auto* job = view.findChild<PluginJobView*>();
        QVERIFY(job);
        QTest::mouseClick(job->doneButton(), Qt::LeftButton);
        QVERIFY(!jobs.shown());
        // The job model closes at once, but the panel's widget goes away later through the event
        // loop.
        QTRY_VERIFY(!view.findChild<PluginJobView*>());
        QVERIFY(!jobs.item());
    }

    // Follows one run from the sharing of its input to its output. The panel stands alone over the
    // model here, as no other sheet is needed.
    void grantsLogsAndOutput() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open({});
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        select(view, beta + QStringLiteral("/go"));
        // The buttons follow the permissions of the highlighted plugin. Beta holds
        // "clipboard.read" but not "file.readSelected", so it can be given text but no file.
        QVERIFY(view.shareButton()->isVisibleTo(&view) && !view.attachButton()->isVisibleTo(&view));
        // The spaces at both ends show that the text is shared as it is, without trimming.
        QApplication::clipboard()->setText(QStringLiteral("  shared text  "));
        QTest::mouseClick(view.shareButton(), Qt::LeftButton);
        QCOMPARE(model.clipboardGrant(), std::optional<QString>(QStringLiteral("  shared text  ")));
        QCOMPARE(view.grantStatusLabel()->text(), QStringLiteral("Clipboard shared for next run"));
        // Another plugin's row hides the status; the grant stays.
        select(view, alpha + QStringLiteral("/go"));
        QVERIFY(!view.grantStatusLabel()->isVisibleTo(&view));
        QVERIFY(view.attachButton()->isVisibleTo(&view));
        QVERIFY(model.grantPlugin());
        select(view, beta + QStringLiteral("/go"));
        QTest::mouseClick(view.clearGrantButton(), Qt::LeftButton);
        // Clearing must take the revision along with the text, or a later run could find half a
        // grant.
        QVERIFY(!model.grantPlugin() && !model.grantRevision() && !model.clipboardGrant());

        palette.holdCommands = true;
        const std::size_t before = palette.roots.runner->runCount();
        view.runSelected();
        const auto run = palette.roots.runner->waitForRun(before);
        QTRY_VERIFY(view.runningRow()->isVisibleTo(&view));
        // Three shapes of event: a log line with a level, one with neither level nor message, and
        // a progress report of 1 out of 2.
        const PluginJobEvent events[] = {
            {QStringLiteral("log"), std::nullopt, std::nullopt, QStringLiteral("warning"), QStringLiteral("first")},
            {QStringLiteral("log"), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
            {QStringLiteral("progress"), 1, 2, std::nullopt, QStringLiteral("half")},
        };
        for (const PluginJobEvent& event : events) {
            QFuture<void> answered = run->event(event);
            QTRY_VERIFY(answered.isFinished());
        }
        // The progress report counts as a line as well, hence 3. The title shows the count even
        // while the log is folded.
        QTRY_COMPARE(view.logGroup()->toggle()->text(), QStringLiteral("Command Log (3)"));
        QVERIFY(!view.logGroup()->expanded());
        // A missing level reads "info", also for progress, whose numbers are not shown. Only a
        // message that is there gets isolates, so the second line ends after the colon.
        QCOMPARE(view.logLines()->text(), QStringLiteral("warning: \u2068first\u2069\ninfo: \ninfo: \u2068half\u2069"));
        view.logGroup()->setExpanded(true);
        test::saveScreenshot(&view, QStringLiteral("plugin-palette-running.png"));
        // A reply with a title but no text is still an output and must not look like a run that
        // gave none.
        PluginReply reply = outputReply(QString());
        run->reply(reply);
        SETTLE(model);
        // An empty text still shows the title; Beta may neither copy nor save.
        QVERIFY(view.outputArea()->isVisibleTo(&view));
        QCOMPARE(view.outputTitleLabel()->text(), isolated(QStringLiteral("Result")));
        QVERIFY(view.outputText()->toPlainText().isEmpty());
        QVERIFY(!view.copyButton()->isVisibleTo(&view) && !view.saveButton()->isVisibleTo(&view));
    }

    // Installing and enabling are two separate questions. Installing leaves the plugin disabled,
    // and only the second alert, which names the permissions again, can enable it.
    void theInstallAndEnablingAlerts() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open({});
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        // Made outside the user's plugins, so that the manager sees the package only through the
        // review.
        const QString package = ManagerRoots::addPackage(
            palette.folder.path(), QStringLiteral("com.example.gamma"),
            {QStringLiteral("storage"), QStringLiteral("schema.read")}, QStringLiteral("Gamma"));
        // The view puts up the alert by itself once the review has arrived in the catalog.
        model.catalog().reviewInstall(package);
        QTRY_VERIFY(view.installAlert() && view.installAlert()->isVisible());
        QCOMPARE(view.installAlert()->text(), QStringLiteral("Install \u2068Gamma\u2069?"));
        const QString message = view.installAlert()->informativeText();
        // One line for each permission, in the order given, then an empty line: two permissions
        // make up the first three lines.
        QCOMPARE(message.split(u'\n').mid(0, 3),
                 QStringList({PluginPermissions::describe(QStringLiteral("storage")),
                              PluginPermissions::describe(QStringLiteral("schema.read")), QString()}));
        QVERIFY(message.endsWith(QStringLiteral("This package\u2019s code does not run during installation.")));
        test::saveScreenshot(view.installAlert(), QStringLiteral("plugin-palette-install-alert.png"));
        QTest::mouseClick(button(view.installAlert(), QStringLiteral("Install")), Qt::LeftButton);
        SETTLE(model);
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QTRY_VERIFY(!view.installAlert());
        const InstalledPlugin gamma = palette.plugin(QStringLiteral("com.example.gamma"));
        QVERIFY(!gamma.enabled);

        // Enabling asks for consent first; Cancel changes nothing.
        view.askToEnable(gamma);
        QTRY_VERIFY(view.consentAlert() && view.consentAlert()->isVisible());
        QCOMPARE(view.consentAlert()->text(), QStringLiteral("Enable \u2068Gamma\u2069?"));
        // Here the permissions run on in one sentence with "; " between them, unlike the lines of
        // the install alert.
        QVERIFY(view.consentAlert()->informativeText().startsWith(
            QStringLiteral("Requested permissions: ") + PluginPermissions::describe(QStringLiteral("storage")) +
            QStringLiteral("; ")));
        test::saveScreenshot(view.consentAlert(), QStringLiteral("plugin-palette-consent-alert.png"));
        QTest::keyClick(view.consentAlert(), Qt::Key_Escape);
        QTRY_VERIFY(!view.consentAlert());
        // Escape counts as Cancel, so the model was never asked to do anything.
        QVERIFY(!model.busy());
        // Clears the permissions in a copy only, which is enough to change the wording of the
        // alert. The installed plugin keeps its own.
        InstalledPlugin bare = gamma;
        bare.permissions.clear();
        view.askToEnable(bare);
        QTRY_VERIFY(view.consentAlert());
        // With no permissions the list is empty and the full stop follows straight after the colon
        // and space.
        QVERIFY(view.consentAlert()->informativeText().startsWith(
            QStringLiteral("Requested permissions: . Cell data is provided only when you run a command")));
        QTest::mouseClick(button(view.consentAlert(), QStringLiteral("Enable")), Qt::LeftButton);
        // Read at once: the click itself starts the change.
        QVERIFY(model.busy());
        SETTLE(model);
    }

    // A plugin whose every text carries a right-to-left override or an isolate: wherever its text
    // stands beside the host's (the tool menus, the rows, the installed list, the alerts), the
    // control is gone and the text stands isolated, so the host's dash and words keep their order.
    void pluginTextStandsIsolatedBesideTheHostsText() {
        Palette palette;
        const QString gamma = QStringLiteral("com.example.gamma");
        // U+202E, the right-to-left override. It turns around everything after it until it is
        // ended, including text of the host that follows on the same line.
        const QString rlo(QChar(0x202E));
        // Starts from what Alpha offers and then replaces only the parts whose titles are put to
        // the test.
        PluginReply offered = palette.registrations.at(alpha);
        offered.commands = QList<PluginCommand>{PluginCommand{std::nullopt, go, QStringLiteral("Go") + rlo}};
        offered.jobs = QList<PluginJob>{
            PluginJob{QStringLiteral("tally"), QStringLiteral("Tally") + rlo, QStringLiteral("read"), false, std::nullopt}};
        // The override stands in the middle of the title, so it has to be removed there as well
        // and not just cut off the end.
        offered.inspectors = QList<PluginInspector>{PluginInspector{QStringLiteral("look"), QStringLiteral("Lo\u202Eok"),
                                                                    QStringLiteral("Looks."), QStringLiteral("Look"),
                                                                    {}, std::nullopt, std::nullopt}};
        // U+2067 opens a right-to-left isolate that is never closed. Left in, it would take in the
        // closing mark the host adds.
        offered.importers = QList<PluginImporter>{
            PluginImporter{QStringLiteral("csv"), QStringLiteral("CSV \u2067rows"), QStringLiteral("csv")}};
        // A properly closed pair, U+2066 and U+2069, is removed too: the host adds its own and
        // keeps none of the plugin's.
        offered.exporters = QList<PluginExporter>{
            PluginExporter{QStringLiteral("md"), QStringLiteral("Mark\u2066down\u2069"), QStringLiteral("md"), std::nullopt}};
        // Must be in place before the plugin is enabled. The script looks the id up with at(),
        // which throws for one it does not know.
        palette.registrations[gamma] = offered;
        ManagerRoots::addPackage(palette.roots.user(), gamma,
                                 {QStringLiteral("selection.read"), QStringLiteral("database.read"),
                                  QStringLiteral("schema.read"), QStringLiteral("database.write"),
                                  QStringLiteral("file.readSelected"), QStringLiteral("file.writeSelected")},
                                 QStringLiteral("Gamma") + rlo);
        // The package has to be found before it can be enabled.
        palette.roots.discover();
        palette.roots.enable(gamma);

        PluginPaletteModel& model = *palette.model;
        model.open({.database = palette.database, .importTable = QStringLiteral("t")});
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        QMenu* jobs = view.jobsButton()->menu();
        // popup() returns at once, so the test can take the picture. exec() would wait here until
        // the menu closed.
        jobs->popup(view.jobsButton()->mapToGlobal(QPoint(0, view.jobsButton()->height())));
        test::saveScreenshot(jobs, QStringLiteral("plugin-palette-jobs-menu-hostile-title.png"), true);
        jobs->hide();

        // Each item reads left to right as written, as Qt lays it out.
        for (const QToolButton* tools :
             {view.jobsButton(), view.inspectorsButton(), view.importersButton(), view.exportersButton()}) {
            for (const QString& text : actionTexts(tools))
                QVERIFY2(showsInOrder(text, tools->menu()->font()), qPrintable(text));
        }

        const QString dash = QStringLiteral(" \u2014 ");
        const QString name = isolated(QStringLiteral("Gamma"));
        // Looks for one item among several, as Alpha's tools are in the same menus.
        QVERIFY(actionTexts(view.jobsButton()).contains(isolated(QStringLiteral("Tally")) + dash + name));
        QVERIFY(actionTexts(view.inspectorsButton()).contains(isolated(QStringLiteral("Look")) + dash + name));
        QVERIFY(actionTexts(view.importersButton()).contains(isolated(QStringLiteral("CSV rows")) + dash + name));
        QVERIFY(actionTexts(view.exportersButton()).contains(isolated(QStringLiteral("Markdown")) + dash + name));

        // The command's row, and the plugin's row of the installed list.
        select(view, gamma + u'/' + go);
        const QListWidget* list = view.commandList();
        QStringList row;
        for (const QLabel* label : list->itemWidget(list->currentItem())->findChildren<QLabel*>())
            row << label->text();
        // A row holds the title and then the plugin's name, each in a label and in isolates of its
        // own.
        QCOMPARE(row, QStringList({isolated(QStringLiteral("Go")), name}));
        // The name is the only label in the plugin's row, so no text of the host is joined to it.
        QCOMPARE(installedRow(view, name).size(), 1);

        // The alerts that name the plugin or its command.
        view.askToEnable(palette.plugin(gamma));
        QTRY_VERIFY(view.consentAlert() && view.consentAlert()->isVisible());
        QCOMPARE(view.consentAlert()->text(), QStringLiteral("Enable ") + name + u'?');
        QVERIFY(showsInOrder(view.consentAlert()->text(), view.consentAlert()->font()));
        QTest::keyClick(view.consentAlert(), Qt::Key_Escape);
        QTRY_VERIFY(!view.consentAlert());
        // The row chosen above is still highlighted, so this asks about the plugin's own command.
        view.runSelected();
        QTRY_VERIFY(view.editingAlert() && view.editingAlert()->isVisible());
        const QString editing = view.editingAlert()->informativeText();
        QVERIFY2(editing.startsWith(isolated(QStringLiteral("Go")) + QStringLiteral(" can save changes")),
                 qPrintable(editing));
        // Takes the text up to the first full stop, the part in which the title stands beside the
        // host's words.
        QVERIFY(showsInOrder(editing.left(editing.indexOf(u'.')), view.editingAlert()->font()));
        QTest::keyClick(view.editingAlert(), Qt::Key_Escape);
        QTRY_VERIFY(!view.editingAlert());
    }

    // A table named with a right-to-left override: the hint that names it, the output of a table
    // action that echoes it (its title and each line of its text) and a command's error line that
    // quotes it each keep the name isolated, so the words after it read in order.
    void aNameWithAnOverrideStandsIsolatedInActionsAndErrors() {
        Palette palette;
        // The override stands between "abc" and "def". Shown as it is, it would turn around "def"
        // and the words after the name.
        const QString name = QStringLiteral("abc\u202Edef");
        // A table action echoes its table's name, as the examples do.
        palette.roots.runner->script = [scripted = palette.roots.runner->script](const PluginRequest& request) {
            // Registrations and commands still go to the fixture's script. The capture took a copy
            // of it before this one replaced it.
            if (!request.tableAction)
                return scripted(request);
            const QString table = request.tableName.value_or(QString());
            PluginReply reply;
            reply.output = PluginOutput{table, table + QStringLiteral(" has 3 rows.\nDone."), std::nullopt, std::nullopt};
            // Both returns must have the same type, as the lambda's return type is deduced, so the
            // reply is wrapped by hand.
            return std::optional<PluginReply>(reply);
        };
        PluginPaletteModel& model = *palette.model;
        model.openTableActions(name, palette.database);
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        select(view, alpha + QStringLiteral("/count"));
        view.runSelected();
        SETTLE(model);
        QVERIFY2(model.runOutput().output(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(model.runOutput().output()->title, name); // the model keeps what the plugin wrote
        const QStringList names{name};
        // The view alone has to treat the name, so each place where it shows up is checked: the
        // hint, the output's title and its text.
        for (const QString& text : {view.hintLabel()->text(), view.outputTitleLabel()->text(),
                                    view.outputText()->toPlainText()})
            QVERIFY2(!test::directionFault(text, names), qPrintable(text));
        QCOMPARE(view.outputTitleLabel()->text(), isolated(QStringLiteral("abcdef")));
        // Each line has its own pair with the line break outside, because an isolate does not
        // reach past the end of a paragraph.
        QCOMPARE(view.outputText()->toPlainText(),
                 isolated(QStringLiteral("abcdef has 3 rows.")) + u'\n' + isolated(QStringLiteral("Done.")));
        test::saveScreenshot(&view, QStringLiteral("plugin-palette-table-action-override.png"));

        model.open({});
        SETTLE(model);
        select(view, beta + QStringLiteral("/go"));
        // Holds the command, so that the test can make it fail with a message of its own.
        palette.holdCommands = true;
        const std::size_t before = palette.roots.runner->runCount();
        view.runSelected();
        palette.roots.runner->waitForRun(before)->fail(name + QStringLiteral(" is locked by another program."));
        SETTLE(model);
        QVERIFY(view.errorLabel()->isVisibleTo(&view));
        // The error line is treated like output: the override is gone and the whole message is
        // isolated.
        QCOMPARE(view.errorLabel()->text(), isolated(QStringLiteral("abcdef is locked by another program.")));
        QVERIFY2(!test::directionFault(view.errorLabel()->text(), names), qPrintable(view.errorLabel()->text()));
    }

    // Names as long as a manifest admits (160 bytes), and a package whose 480-byte name the manifest
    // refuses, listed by its folder name of 255 bytes (the longest a file name may be): each name is
    // elided with the whole of it in its tool tip, the sheet keeps its width and both buttons stay
    // whole, in both looks.
    void longNamesAreElidedAndTheButtonsStayWhole() {
        Palette palette;
        const QString enabled = QStringLiteral("com.example.wide");
        const QString disabled = QStringLiteral("com.example.wider");
        // 159 letters and one digit make 160 bytes. The two names differ only in the last
        // character, which eliding cuts away, so only the tool tips can tell them apart.
        const QString wide = QString(159, u'W') + u'1';
        const QString wider = QString(159, u'W') + u'2';
        // The ending ".orvik-plugin" has 13 characters, so 242 letters bring the folder name to
        // exactly 255.
        const QString refusedFolder = QString(255 - 13, u'M') + QStringLiteral(".orvik-plugin");
        ManagerRoots::addPackage(palette.roots.user(), enabled, {}, wide);
        ManagerRoots::addPackage(palette.roots.user(), disabled, {}, wider);
        ManagerRoots::addPackage(palette.roots.user(), QStringLiteral("com.example.refused"), {}, QString(480, u'W'),
                                 refusedFolder);
        // An empty reply is enough for both, as the test looks at the installed list and not at
        // commands.
        palette.registrations[enabled] = commandsReply();
        palette.registrations[disabled] = commandsReply();
        palette.roots.discover();
        palette.roots.enable(enabled);

        PluginPaletteModel& model = *palette.model;
        model.open({.database = palette.database, .importTable = QStringLiteral("t")});
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        // The group starts folded; its rows have to be shown before their widths can be measured.
        view.pluginsGroup()->setExpanded(true);
        // Puts the chosen look back on every way out. A failed check returns from the test early
        // and would otherwise leave the next test in the wrong look.
        const auto restore = qScopeGuard([chosen = Appearance::current()] { Appearance::set(chosen); });
        for (const Appearance::Choice look : {Appearance::Choice::light, Appearance::Choice::dark}) {
            Appearance::set(look);
            QCoreApplication::processEvents();
            // Delivers the layout requests that the new look caused, so that the sizes below are
            // not those of the look before.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // The long names must not widen the sheet.
            QCOMPARE(view.width(), 620);
            auto* scroll = view.pluginsGroup()->findChild<QScrollArea*>();
            QVERIFY(scroll);
            const QRect viewport = scroll->viewport()->rect();
            QStringList buttons;
            for (QPushButton* button : scroll->widget()->findChildren<QPushButton*>()) {
                buttons << button->text();
                // At least as wide as it asks to be, so the text on the button is not cut.
                QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->text()));
                // Whole from side to side; the list scrolls up and down.
                const int left = button->mapTo(scroll->viewport(), QPoint(0, 0)).x();
                // A QRect's right edge is the last column inside it. A button 80 wide at 0 covers
                // 0 to 79, hence the 1 taken off.
                QVERIFY2(left >= viewport.left() && left + button->width() - 1 <= viewport.right(),
                         qPrintable(button->text()));
            }
            QVERIFY(buttons.contains(QStringLiteral("Disable")) && buttons.contains(QStringLiteral("Enable\u2026")));
            for (const QString& text : {wide, wider, refusedFolder}) {
                // No label holds the whole name, which would mean that it was not elided.
                const QList<QLabel*> labels = installedRow(view, isolated(text));
                QVERIFY2(labels.isEmpty(), "the whole name is not shown");
                QLabel* label = nullptr;
                for (QLabel* candidate : view.pluginsGroup()->findChildren<QLabel*>()) {
                    // The label is found through its tool tip, the one place where the whole name
                    // still stands.
                    if (candidate->toolTip().contains(text))
                        label = candidate;
                }
                QVERIFY2(label, qPrintable(text.left(8)));
                // The ellipsis stands inside the isolates. Eliding after the marks were added
                // could cut off the closing one and leave the isolate open.
                QVERIFY(label->text().startsWith(fsi + text.left(8)) && label->text().endsWith(QStringLiteral("\u2026") + pdi));
                // The elided text itself has to fit, so that nothing more of it is cut off without
                // a sign.
                QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(label->text()));
            }
        }
        // The long names at the end of the list in the picture.
        auto* scroll = view.pluginsGroup()->findChild<QScrollArea*>();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        test::saveScreenshots(&view, QStringLiteral("plugin-palette-long-names.png"));
    }

    // A command of the longest title a plugin may give, of a plugin whose name is as long as a
    // manifest admits, listed beside short ones: its row stays inside the list, which does not
    // scroll sideways, each text it elides is whole in its tool tip, and the short rows keep their
    // titles and plugin names whole and in view.
    void longCommandRowsStayInsideTheList() {
        Palette palette;
        const QString wide = QStringLiteral("com.example.wide");
        // 159 letters and a digit, 160 in all. The title below has 479 and a digit, 480 in all.
        const QString name = QString(159, u'W') + u'1';
        const QString title = QString(479, u'T') + u'2';
        ManagerRoots::addPackage(palette.roots.user(), wide, {}, name);
        palette.registrations[wide] = commandsReply({PluginCommand{std::nullopt, QStringLiteral("long"), title}});
        palette.roots.discover();
        palette.roots.enable(wide);

        PluginPaletteModel& model = *palette.model;
        model.open({.database = palette.database, .importTable = QStringLiteral("t")});
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        // The rows must have been laid out before their labels are measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QListWidget* list = view.commandList();
        // The long command and the "go" of Alpha and of Beta.
        QCOMPARE(list->count(), 3);
        // A maximum of 0 means there is nothing to scroll sideways.
        QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
        const QRect viewport = list->viewport()->rect();
        QStringList shortTexts;
        for (int index = 0; index < list->count(); ++index) {
            const QWidget* row = list->itemWidget(list->item(index));
            for (const QLabel* label : row->findChildren<QLabel*>()) {
                // A label knows its place only within its row, so it is moved to the viewport's
                // coordinates for the comparison.
                const QRect shown(label->mapTo(list->viewport(), QPoint(0, 0)), label->size());
                QVERIFY2(viewport.contains(shown), qPrintable(label->text().left(8)));
                QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()),
                         qPrintable(label->text().left(8)));
                // Capital W stands only in the long name and capital T only in the long title.
                // "GO", "Alpha" and "Beta" have neither, so the letter tells which text was
                // elided.
                const QString& whole = label->text().contains(u'W') ? name : title;
                if (label->text().contains(u'W') || label->text().contains(u'T')) {
                    QVERIFY2(label->text().endsWith(QStringLiteral("\u2026") + pdi), qPrintable(label->text().left(8)));
                    QVERIFY(label->toolTip().contains(whole));
                } else {
                    shortTexts << label->text();
                }
            }
        }
        // Two labels for each short row, title before plugin. The order also shows that the long
        // row did not push them out of their places.
        QCOMPARE(shortTexts, QStringList({isolated(QStringLiteral("GO")), isolated(QStringLiteral("Alpha")),
                                          isolated(QStringLiteral("GO")), isolated(QStringLiteral("Beta"))}));
    }

    // Closes the palette once with the button and once with Escape, each time with a fresh fixture
    // and a command still unanswered.
    void doneAndEscapeCloseThePaletteEvenWhileItWorks() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("palette.sqlite"));
        QVERIFY(test::runScript(path, "CREATE TABLE t(x);"));
        for (const bool escape : {false, true}) {
            Palette palette;
            Workspace& workspace = *palette.window;
            WorkspaceView window(workspace);
            window.show();
            workspace.open(path);
            // Waits for the window's own database and its objects, so that the palette is opened
            // from a window fully at work.
            QTRY_VERIFY(workspace.session() && !workspace.objects().isEmpty());
            // Without this the command could end before the palette is closed, and nothing would
            // be tested.
            palette.holdCommands = true;
            workspace.showPluginCommands();
            QCOMPARE(window.presentedSheets().size(), 1);
            auto* view = qobject_cast<PluginPaletteView*>(window.presentedSheets().at(0));
            QVERIFY(view);
            SETTLE(workspace.pluginPalette());
            select(*view, beta + QStringLiteral("/go"));
            view->runSelected();
            // Makes sure that the closing below really meets a running command.
            QVERIFY(workspace.pluginPalette().busy());
            if (escape)
                QTest::keyClick(view, Qt::Key_Escape);
            else
                QTest::mouseClick(view->doneButton(), Qt::LeftButton);
            // Everything is read without waiting: closing hides the sheet, ends the work and lets
            // go of the database in the same step, even though the run was never answered.
            QVERIFY(!workspace.pluginPaletteShown());
            QVERIFY(window.presentedSheets().isEmpty());
            QVERIFY(!workspace.pluginPalette().busy() && !workspace.pluginPalette().database());
        }
    }

    // The palette grows as it shows a run's output and its log, and with the installed plugins
    // taller than a database window at its first size: the sheet stays whole inside the window,
    // which grows as much as the sheet needs.
    void theWindowHoldsThePaletteAsItGrows() {
        // Measures the window twice: with the output shown, which still fits, and with the log and
        // the installed plugins unfolded, which does not.
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        auto* window = new WorkspaceView(*palette.window);
        const std::unique_ptr<DatabaseFrame> frame = showInFrame(window);
        // The window's size before the palette, against which both stages are compared.
        const QSize first = frame->size();
        model.open({.database = palette.database, .importTable = QStringLiteral("t")});
        palette.window->setPluginPaletteShown(true);
        auto* view = qobject_cast<PluginPaletteView*>(window->presentedSheets().value(0));
        QVERIFY(view);
        SETTLE(model);
        select(*view, beta + QStringLiteral("/go"));
        palette.holdCommands = true;
        const std::size_t before = palette.roots.runner->runCount();
        view->runSelected();
        const auto run = palette.roots.runner->waitForRun(before);
        for (const char* line : {"reading", "counting", "writing"}) {
            QFuture<void> answered = run->event({QStringLiteral("log"), std::nullopt, std::nullopt,
                                                 QStringLiteral("info"), QString::fromLatin1(line)});
            QTRY_VERIFY(answered.isFinished());
        }
        run->reply(outputReply(QStringLiteral("3 rows\nDone.")));
        SETTLE(model);
        QVERIFY(view->outputArea()->isVisibleTo(view));
        // The helper returns a list of what is wrong, so an empty list means that the sheet lies
        // whole inside the window.
        QCOMPARE(windowsOverFaults(frame.get(), QStringLiteral("tall-sheet-palette-output.png")), QStringList());
        // While the sheet fits, the window must not change its size.
        QCOMPARE(frame->size(), first);

        view->logGroup()->setExpanded(true);
        view->pluginsGroup()->setExpanded(true);
        QCOMPARE(windowsOverFaults(frame.get(), QStringLiteral("tall-sheet-palette-expanded.png")), QStringList());
        // Makes sure that the case arises at all: the sheet is now taller than the window was at
        // first.
        QVERIFY(view->frameGeometry().height() > first.height());
        // The window has grown to exactly the height of the sheet and no further, and its width
        // stays the same.
        QCOMPARE(frame->height(), view->frameGeometry().height());
        QCOMPARE(frame->width(), first.width());
    }

    // Through the real runner: a command's output is saved to a new file once, and the same name
    // is refused the next time.
    void aCommandOutputIsSavedAndNeverReplaced() {
        // Declared before the model and the view, as it owns the manager that both of them work
        // with.
        SampleManager samples;
        const QString package = samples.userRoot() + QStringLiteral("/note-output.orvik-plugin");
        // The only permission is the one for saving to a chosen file. Without "database.write" the
        // command runs without a question.
        writeFile(package + QStringLiteral("/manifest.json"),
                  ManagerRoots::manifest(QStringLiteral("com.example.note-output"), QStringLiteral("Note Output"),
                                         {QStringLiteral("file.writeSelected")}));
        // One function answers both calls. A request without a command asks what the plugin
        // offers; any other is a run of its command.
        writeFile(package + QStringLiteral("/main.js"),
                  "function main(request) {\n"
                  "    if (request.command === undefined)\n"
                  "        return { commands: [{ id: 'note', title: 'Write Note' }] };\n"
                  "    return { output: { title: 'Note', text: 'Saved by a plugin.\\n' } };\n"
                  "}\n");
        QVERIFY(samples.enable(QStringLiteral("com.example.note-output")));
        // The manager belongs to the sample object, so the shared pointer gets a deleter that does
        // nothing.
        PluginPaletteModel model(std::shared_ptr<PluginManager>(&samples.manager(), [](PluginManager*) {}));
        model.open({});
        PluginPaletteView view(model);
        view.show();
        // 180,000 ms are three minutes, since the real runner may take far longer than the usual
        // wait allows.
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 180000);
        QCOMPARE(rowKeys(view), QStringList({QStringLiteral("com.example.note-output/note")}));
        // There is only one row and it is highlighted by itself, so none has to be chosen.
        view.runSelected();
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 180000);
        QVERIFY2(model.runOutput().output(), qPrintable(model.error().value_or(QString())));
        // The text ends in a line break. The empty line after it gets no isolates, so the break
        // comes last.
        QCOMPARE(view.outputText()->toPlainText(), isolated(QStringLiteral("Saved by a plugin.")) + u'\n');
        QVERIFY(view.saveButton()->isVisibleTo(&view));

        QTemporaryDir target;
        const QString destination = target.filePath(QStringLiteral("Result.txt"));
        // The first pass writes the file, and the second asks for the same name and must be
        // refused.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QTest::mouseClick(view.saveButton(), Qt::LeftButton);
            QTRY_VERIFY(view.filePanel() && view.filePanel()->isVisible());
            // The dialog must not offer to replace a file, as the palette would refuse to do so
            // anyway.
            QVERIFY(view.filePanel()->testOption(QFileDialog::DontConfirmOverwrite));
            view.filePanel()->selectFile(destination);
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(view.filePanel(), "accept");
            // Waits for both the saving and the panel to end, so that the next pass starts with a
            // new panel.
            QTRY_VERIFY_WITH_TIMEOUT(!model.busy() && !view.filePanel(), 180000);
        }
        // The error is that of the second pass; the content read below shows that the first one
        // did save.
        QVERIFY(model.error());
        QFile saved(destination);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("Saved by a plugin.\n"));
        // Hidden files are listed too, so a temporary file left behind by either pass would show
        // up here.
        QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList({QStringLiteral("Result.txt")}));
    }
};

ORVIK_QTEST_MAIN(PluginPaletteViewTest)
#include "tst_pluginpaletteview.moc"
