// The New Database window's view over its model: the sections and rows it shows for what the
// plugins offer, the busy and failed states, the enable confirmation, the save panels and Escape;
// then the built-in Notes plugins through the real runner, enabled and used from the window.

#include "Orvik/Plugins/Apps/AppCreationPlugins.h"
#include "Orvik/Plugins/Apps/AppCreationView.h"
#include "Orvik/Plugins/Common/CollapsibleGroup.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

using namespace orvik;
using namespace orvik::test;

namespace {

// Runs through the real runner take their time on a loaded machine.
constexpr int runnerTimeout = 180000;

// Matches the button's exact text, so a label carrying a mnemonic ampersand would not be found.
// The box is dereferenced at once and must not be null. The result is null when no text matches,
// and also when the matching button is not a QPushButton.
QPushButton* alertButton(QMessageBox* box, const QString& text) {
    for (QAbstractButton* candidate : box->buttons()) {
        if (candidate->text() == text)
            return qobject_cast<QPushButton*>(candidate);
    }
    return nullptr;
}

// The search is recursive and takes in hidden labels as well, so finding a text here shows that
// the label exists, not that it can be seen.
QStringList labelTexts(const QWidget* widget) {
    QStringList texts;
    for (const QLabel* label : widget->findChildren<QLabel*>())
        texts.append(label->text());
    return texts;
}

// Looks a descendant up by object name and type together; the same name on another widget class
// gives null. A null row passes through as null, so a row that is not there ends in a failed check
// instead of a crash, and calls can be nested on the result of view.row().
template <class Widget = QPushButton>
Widget* part(const QWidget* row, const char* name) {
    return row ? row->findChild<Widget*>(QString::fromLatin1(name)) : nullptr;
}

} // namespace

// Qt Test runs these private slots one by one. Each builds its own manager, model and view, so
// plugins enabled or choices made in one test do not reach the next.
class PluginAppCreationViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Nothing is enabled through the fixture, so load() has no template and no App to offer and
    // the view falls back to the blank database with the hint.
    void withoutPluginsOnlyTheBlankDatabaseAndTheHintAreOffered() {
        AppCreation creation;
        PluginAppCreationView view(*creation.model, {});
        // The view has to be shown before the checks below, because isVisible() is false for a
        // child whose window is not on screen.
        view.show();
        creation.load();
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("New Database"));
        // Without templates the header is null, not merely hidden, so callers have to test the
        // pointer. The busy row and the error line behave differently: they exist and are hidden.
        QVERIFY(!view.templatesHeader());
        QCOMPARE(view.appsHeader()->text(), QStringLiteral("Empty App Databases"));
        QVERIFY(view.findChildren<QPushButton*>(QStringLiteral("createNewFile")).isEmpty());
        QVERIFY(view.hintLabel()->isVisible());
        QVERIFY(view.blankButton()->isEnabled());
        QVERIFY(!view.busyRow()->isVisible() && !view.errorLabel()->isVisible());
        QCOMPARE(view.bottomButton()->text(), QStringLiteral("Close"));
        // Only the built-in plugins are listed, each offered for enabling.
        view.pluginsGroup()->setExpanded(true);
        QVERIFY(part(view.row(QStringLiteral("plugin:") + notesApp), "enable"));
        QVERIFY(part(view.row(QStringLiteral("plugin:") + notesTemplate), "enable"));
        // The lookup returns null for a plugin that has no row in the group, which is how the test
        // tells the built-in plugins from the extra one.
        QVERIFY(!view.row(QStringLiteral("plugin:") + extraApp));
        saveScreenshot(&view, QStringLiteral("new-database-empty.png"), true);
    }

    void templateAndAppRowsShowWhatTheirPluginsDeclare() {
        AppCreation creation;
        // Enabled before load(), so that the single load already finds the template, its App and
        // the extra plugin's App.
        creation.enable({notesApp, notesTemplate, extraApp});
        PluginAppCreationView view(*creation.model, {});
        view.show();
        creation.load();
        QCOMPARE(view.templatesHeader()->text(), QStringLiteral("Templates"));
        QVERIFY(!view.hintLabel()->isVisible());

        QWidget* team = view.row(QStringLiteral("template:") + teamKey);
        QVERIFY(team);
        const QStringList texts = labelTexts(team);
        QVERIFY(texts.contains(isolatedPluginText(QStringLiteral("Team Notes"))));
        QVERIFY(texts.contains(isolatedPluginText(QStringLiteral("A team and its first notes."))));
        // U+2068 and U+2069 are the Unicode marks that open and close a directional isolate. They
        // keep a right-to-left name supplied by a plugin from reordering the words around it, and
        // they belong to the expected text.
        QVERIFY(texts.contains(QStringLiteral("App: \u2068notes\u2069 · Plugin: \u2068Notes Template\u2069")));
        QVERIFY(!part<QLabel>(team, "dependencyError"));
        auto* fields = part<PluginFieldsView>(team, "fields");
        QVERIFY(fields);
        QCOMPARE(part<QLineEdit>(fields, "name")->text(), QStringLiteral("My team"));
        QCOMPARE(part<QLineEdit>(fields, "size")->text(), QStringLiteral("3.0"));
        auto* samples = part<QCheckBox>(team, "sampleSwitch");
        // The number of rows is part of the label, so the user sees how much would be added before
        // turning the switch on. It starts off, and the click below turns it on.
        QCOMPARE(samples->text(), QStringLiteral("Include sample data (7 rows)"));
        QVERIFY(!samples->isChecked());
        QVERIFY(part(team, "createFromTemplate")->isEnabled());

        // The switch and the editors write under the template's key.
        samples->click();
        QCOMPARE(creation.model->sampleChoices().value(teamKey), true);
        // keyClicks inserts at the cursor and replaces nothing, so without the clear the typed
        // digits would join the default "3.0".
        part<QLineEdit>(fields, "size")->clear();
        QTest::keyClicks(part<QLineEdit>(fields, "size"), QStringLiteral("12"));
        // The draft is kept as the text that was typed: "12" stays "12" and is not reformatted to
        // "12.0", although the default is shown as "3.0".
        QCOMPARE(creation.model->numberDrafts().value(teamKey).value(QStringLiteral("size")), QStringLiteral("12"));

        QWidget* notes = view.row(QStringLiteral("app:") + notesKey);
        // The version and the number of migrations are separate figures in this line that happen
        // to agree here: three migrations lead to version 3.
        QCOMPARE(part<QLabel>(notes, "versionLine")->text(),
                 QStringLiteral("Schema version 3 · 3 transactional migrations"));
        QCOMPARE(part<QLabel>(notes, "tablesLine")->text(), QStringLiteral("Tables: links, notes, tags, teams"));
        // A user plugin's App is offered; the plugin itself is not listed among the built-in ones.
        QVERIFY(view.row(QStringLiteral("app:") + extraApp + QStringLiteral("/ledger")));
        view.pluginsGroup()->setExpanded(true);
        QVERIFY(!view.row(QStringLiteral("plugin:") + extraApp));
        QVERIFY(labelTexts(view.row(QStringLiteral("plugin:") + notesApp)).contains(QStringLiteral("Enabled")));
        // An enabled plugin has no enable button at all; the "Enabled" label takes its place.
        QVERIFY(!part(view.row(QStringLiteral("plugin:") + notesApp), "enable"));
    }

    void whileBusyEveryControlWaitsAndTheBottomButtonCancels() {
        AppCreation creation;
        // The Notes App plugin is left off on purpose. That gives the template an unmet dependency
        // and also leaves an enable button in the plugin list to check while busy.
        creation.enable({notesTemplate, extraApp});
        PluginAppCreationView view(*creation.model, {});
        view.show();
        creation.load();
        QWidget* team = view.row(QStringLiteral("template:") + teamKey);
        // Its App's plugin is off: the reason shows in red and the template cannot be used.
        auto* dependency = part<QLabel>(team, "dependencyError");
        QCOMPARE(dependency->text(), QStringLiteral("Enable required plugin: \u2068com.orvik.notes-app\u2069."));
        // Compared with the colour of the view's own error line and not with a fixed value, so the
        // test holds under any palette the two share.
        QCOMPARE(dependency->palette().color(QPalette::WindowText),
                 view.errorLabel()->palette().color(QPalette::WindowText));
        // This button is off before the model becomes busy, for the dependency and not for the
        // running work. The last check of this test relies on that difference.
        QVERIFY(!part(team, "createFromTemplate")->isEnabled());
        QWidget* ledger = view.row(QStringLiteral("app:") + extraApp + QStringLiteral("/ledger"));
        view.pluginsGroup()->setExpanded(true);
        QPushButton* enable = part(view.row(QStringLiteral("plugin:") + notesApp), "enable");
        // These pointers are collected while idle and used again once the model is busy, so the
        // rows must not be rebuilt when work starts. The null check comes first because the loop
        // below dereferences each entry.
        const QList<QWidget*> controls{view.blankButton(),
                                       part<PluginFieldsView>(team, "fields"),
                                       part<QCheckBox>(team, "sampleSwitch"),
                                       part(team, "createFromTemplate"),
                                       part(ledger, "createNewFile"),
                                       enable};
        for (QWidget* control : controls)
            QVERIFY(control);

        *creation.holdRegistrations = true;
        // With registrations held the load cannot finish, so the busy state lasts for as long as
        // the checks and screenshots need it.
        creation.model->load();
        QVERIFY(creation.model->busy());
        for (QWidget* control : controls)
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
        QVERIFY(view.busyRow()->isVisible());
        QVERIFY(labelTexts(view.busyRow()).contains(QStringLiteral("Working…")));
        QCOMPARE(view.bottomButton()->text(), QStringLiteral("Cancel"));
        view.adjustSize();
        saveScreenshots(&view, QStringLiteral("new-database-busy.png"));

        // The hold must be released before waiting, or the model would stay busy until the wait
        // times out.
        creation.releaseRegistrations();
        SETTLE(*creation.model);
        QCOMPARE(view.bottomButton()->text(), QStringLiteral("Close"));
        QVERIFY(!view.busyRow()->isVisible());
        QVERIFY(view.blankButton()->isEnabled());
        // The row is looked up again because the finished load may have replaced it; the earlier
        // pointer is not used past this point.
        team = view.row(QStringLiteral("template:") + teamKey);
        QVERIFY(part<PluginFieldsView>(team, "fields")->isEnabled());
        // Going idle gives back what the busy state took away and nothing more: the required
        // plugin is still off, so the template still cannot be used.
        QVERIFY(!part(team, "createFromTemplate")->isEnabled());
    }

    void aFailureShowsInTheErrorLine() {
        AppCreation creation;
        // The bundled plugin folder is removed and a plain file is written at the same path, so
        // listing it fails. The folder has to go first, since a file cannot be created where a
        // folder stands.
        QDir(creation.roots.bundled()).removeRecursively();
        writeFile(creation.roots.bundled(), "not a folder");
        PluginAppCreationView view(*creation.model, {});
        view.show();
        creation.load();
        // Checked before the optional is dereferenced two lines below.
        QVERIFY(creation.model->error());
        QVERIFY(view.errorLabel()->isVisible());
        QCOMPARE(view.errorLabel()->text(), *creation.model->error());
        // The blank database needs no plugin, so a failed plugin load must not take it away.
        QVERIFY(view.blankButton()->isEnabled());
        saveScreenshot(&view, QStringLiteral("new-database-failed.png"), true);
    }

    // Asks three times: refused by the Cancel button, refused by Escape, then confirmed. Both
    // refusals must leave the model idle and the approval empty, otherwise the next question would
    // start from an old one.
    void theEnableConfirmationAsksBeforeAnythingIsEnabled() {
        AppCreation creation;
        PluginAppCreationView view(*creation.model, {});
        view.show();
        creation.load();
        view.pluginsGroup()->setExpanded(true);
        QPushButton* enable = part(view.row(QStringLiteral("plugin:") + notesApp), "enable");
        QTest::mouseClick(enable, Qt::LeftButton);
        QTRY_VERIFY(view.enableAlert() && view.enableAlert()->isVisible());
        // approval() holds the plugin the open question is about; it is set while the alert is up
        // and empty again after a refusal.
        QCOMPARE(view.approval()->id, notesApp);
        QCOMPARE(view.enableAlert()->text(), QStringLiteral("Enable \u2068Notes App\u2069?"));
        QCOMPARE(view.enableAlert()->informativeText(),
                 QStringLiteral("Requested permissions: database.write. Enabling does not create or modify databases. "
                                "Creation only runs after you choose Create New File and a destination."));
        saveScreenshot(view.enableAlert(), QStringLiteral("new-database-enable-alert.png"));

        QTest::mouseClick(alertButton(view.enableAlert(), QStringLiteral("Cancel")), Qt::LeftButton);
        QTRY_VERIFY(!view.enableAlert());
        QCOMPARE(view.approval(), std::nullopt);
        QVERIFY(!creation.model->busy());
        // Asks the manager itself and not the model's list, so a plugin enabled behind an outdated
        // list would be noticed.
        QVERIFY(!ManagerRoots::row(finishedResult(creation.manager->installed()), notesApp)->enabled);

        // The second round opens the question through the view's own method, with the plugin's
        // entry from the model, instead of pressing the button.
        view.askToEnable(*ManagerRoots::row(creation.model->plugins(), notesApp));
        QTRY_VERIFY(view.enableAlert());
        QTest::keyClick(view.enableAlert(), Qt::Key_Escape);
        QTRY_VERIFY(!view.enableAlert());
        QCOMPARE(view.approval(), std::nullopt);
        QVERIFY(!creation.model->busy());

        QTest::mouseClick(part(view.row(QStringLiteral("plugin:") + notesApp), "enable"), Qt::LeftButton);
        QTRY_VERIFY(view.enableAlert());
        QTest::mouseClick(alertButton(view.enableAlert(), QStringLiteral("Enable")), Qt::LeftButton);
        // Checked straight after the click with no wait, so enabling has to start while the click
        // is being handled.
        QVERIFY(creation.model->busy());
        SETTLE(*creation.model);
        // The test calls no second load(): enabling must refresh the model by itself for the App's
        // row to appear.
        QVERIFY(view.row(QStringLiteral("app:") + notesKey));
        QVERIFY(ManagerRoots::row(finishedResult(creation.manager->installed()), notesApp)->enabled);
    }

    void eachCreationAsksForANewNameInItsOwnSavePanel() {
        AppCreation creation;
        creation.enable({notesApp, notesTemplate});
        PluginAppCreationView view(*creation.model, {});
        view.show();
        creation.load();
        // One entry for each way to create a file: the button, the file name its panel must
        // propose, and whether the panel carries the message for an App. The buttons are looked up
        // once, so a cancelled panel must leave the rows in place.
        const struct {
            QPushButton* button;
            const char* name;
            bool app;
        } panels[] = {
            {view.blankButton(), "Untitled.sqlite", false},
            {part(view.row(QStringLiteral("template:") + teamKey), "createFromTemplate"), "team.sqlite", false},
            {part(view.row(QStringLiteral("app:") + notesKey), "createNewFile"), "notes.sqlite", true},
        };
        for (const auto& expected : panels) {
            expected.button->click();
            QTRY_VERIFY(view.savePanel() && view.savePanel()->isVisible());
            QFileDialog* panel = view.savePanel();
            // With this option the dialog does not ask whether to replace an existing file.
            QVERIFY(panel->testOption(QFileDialog::DontConfirmOverwrite));
            QCOMPARE(panel->acceptMode(), QFileDialog::AcceptSave);
            // The leading slash makes the match cover the whole file name: "/team.sqlite" does not
            // fit a path ending in "my-team.sqlite".
            const QString proposed = u'/' + QString::fromLatin1(expected.name);
            // value(0) yields an empty string for an empty selection, so a panel that proposes
            // nothing fails the check instead of reading past the list.
            QVERIFY2(panel->selectedFiles().value(0).endsWith(proposed), expected.name);
            QCOMPARE(panel->findChild<QLabel*>(QStringLiteral("panelMessage"))->text(),
                     PluginAppCreationView::panelMessage(expected.app));
            // A panel that is cancelled changes nothing.
            panel->reject();
            // The old panel must be gone before the next round, or that round's wait could be met
            // by the panel just cancelled.
            QTRY_VERIFY(!view.savePanel());
            QVERIFY(!creation.model->busy());
        }
        QVERIFY(creation.files().isEmpty());

        // A confirmed name is created.
        const QString destination = creation.destination(QStringLiteral("chosen.sqlite"));
        view.blankButton()->click();
        QTRY_VERIFY(view.savePanel());
        view.savePanel()->selectFile(destination);
        // QFileDialog::accept() is protected, so it is called by name through the meta-object
        // system, as if the user had confirmed the selected file.
        QMetaObject::invokeMethod(view.savePanel(), "accept");
        SETTLE(*creation.model);
        // Comparing the whole list shows that one file was created and that the three cancelled
        // panels added none.
        QCOMPARE(creation.createdPaths, QStringList{destination});
    }

    void escapeActsAsTheBottomButton() {
        AppCreation creation;
        creation.enable({notesApp});
        int closes = 0;
        // The callback counts how often the view asks to be closed, which separates a close from a
        // mere reset of the model.
        PluginAppCreationView view(*creation.model, [&closes] { ++closes; });
        view.show();
        // Qt matches shortcuts against the active window, so a key sent before activation might
        // have no effect.
        QVERIFY(QTest::qWaitForWindowActive(&view));
        creation.load();
        // Makes sure there is something to clear; otherwise the emptiness checked after Escape
        // would prove nothing.
        QVERIFY(!creation.model->apps().isEmpty());
        QTest::keyClick(&view, Qt::Key_Escape);
        QCOMPARE(closes, 1);
        QVERIFY(creation.model->apps().isEmpty());
        // While something runs it reads "Cancel" and stops it.
        *creation.holdRegistrations = true;
        creation.model->load();
        QCOMPARE(view.bottomButton()->text(), QStringLiteral("Cancel"));
        QTest::keyClick(&view, Qt::Key_Escape);
        // Cancelling also closes: the count goes from 1 to 2, so Escape stops the work and
        // dismisses the window in one press.
        QCOMPARE(closes, 2);
        QVERIFY(!creation.model->busy());
        QCOMPARE(view.bottomButton()->text(), QStringLiteral("Close"));
        creation.releaseRegistrations();
        // busy() is already false from the cancel, while the held work still has to end. The count
        // of operations is what tells that its late answer has arrived, and that answer must not
        // fill the list again.
        QTRY_COMPARE(creation.model->activeOperations(), 0);
        QVERIFY(creation.model->plugins().isEmpty());
    }

    // The built-in Notes App and Notes Template through the real runner: each enabled in place
    // from the window, then an App file and a template file with sample rows and a team name.
    void theBuiltInNotesPluginsAreEnabledAndUsedFromTheWindow() {
        SampleManager builtIn{SampleManager::BuiltIn{}};
        // The sample manager owns the plugin manager, so the shared pointer gets a deleter that
        // does nothing. The owner is declared first and therefore outlives the model and the view
        // that use it.
        const std::shared_ptr<PluginManager> manager(&builtIn.manager(), [](PluginManager*) {});
        PluginAppCreationModel model(manager, std::make_shared<PluginAppService>(pluginAppRules()));
        model.policy()->update(true);
        QStringList created;
        model.didCreate = [&created](const QString& path, const std::optional<QString>&) { created.append(path); };
        PluginAppCreationView view(model, {});
        view.show();
        model.load();
        // The limit is 180000 ms, three minutes; a plain QTRY_VERIFY would give up after five
        // seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), runnerTimeout);
        QVERIFY(view.hintLabel()->isVisible());
        view.pluginsGroup()->setExpanded(true);

        // Enables a plugin as a user would, by its button and the alert. A failed QVERIFY leaves
        // the lambda alone and not the test, so the row expected afterwards is checked again in
        // the body.
        const auto enableFromWindow = [&view, &model](const QString& plugin) {
            QPushButton* enable = part(view.row(QStringLiteral("plugin:") + plugin), "enable");
            QVERIFY(enable);
            QTest::mouseClick(enable, Qt::LeftButton);
            QTRY_VERIFY(view.enableAlert());
            QTest::mouseClick(alertButton(view.enableAlert(), QStringLiteral("Enable")), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), runnerTimeout);
            QCOMPARE(model.error(), std::nullopt);
        };
        // The button is passed in already looked up and may be null, which the first check
        // catches. Returning means that the creation has ended without an error, or that a check
        // has failed.
        const auto createThrough = [&view, &model](QPushButton* button, const QString& destination) {
            QVERIFY(button);
            button->click();
            QTRY_VERIFY(view.savePanel());
            view.savePanel()->selectFile(destination);
            QMetaObject::invokeMethod(view.savePanel(), "accept");
            QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), runnerTimeout);
            QCOMPARE(model.error(), std::nullopt);
        };

        enableFromWindow(notesApp);
        QWidget* notes = view.row(QStringLiteral("app:") + notesKey);
        QVERIFY(notes);
        QCOMPARE(part<QLabel>(notes, "versionLine")->text(),
                 QStringLiteral("Schema version 3 · 3 transactional migrations"));
        // The line names the App's own tables; the bookkeeping table _orvik_migrations, which is
        // read from the new file below, is not among them.
        QCOMPARE(part<QLabel>(notes, "tablesLine")->text(), QStringLiteral("Tables: note_tags, notes, tags"));
        const QString app = builtIn.folder().filePath(QStringLiteral("notes.sqlite"));
        createThrough(part(notes, "createNewFile"), app);
        // A new file records each migration it went through, not just the last: versions 1, 2 and
        // 3.
        QCOMPARE(firstValue(app, "SELECT group_concat(version) FROM _orvik_migrations"), QStringLiteral("1,2,3"));
        QCOMPARE(firstValue(app, "SELECT count(*) FROM notes"), QStringLiteral("0"));

        enableFromWindow(notesTemplate);
        // A key joins the plugin's id and the template's own id with a slash.
        QWidget* team = view.row(QStringLiteral("template:") + notesTemplate + QStringLiteral("/team-notes"));
        QVERIFY(team);
        auto* teamName = part<QLineEdit>(team, "team");
        QCOMPARE(teamName->text(), QStringLiteral("My team"));
        teamName->clear();
        QTest::keyClicks(teamName, QStringLiteral("Design"));
        auto* samples = part<QCheckBox>(team, "sampleSwitch");
        QCOMPARE(samples->text(), QStringLiteral("Include sample data (5 rows)"));
        samples->click();
        saveScreenshot(&view, QStringLiteral("new-database-full.png"), true);
        const QString fromTemplate = builtIn.folder().filePath(QStringLiteral("team.sqlite"));
        createThrough(part(team, "createFromTemplate"), fromTemplate);
        // The file belongs to the plugin that provides the App, not to the template's plugin,
        // although the template created it.
        QCOMPARE(firstValue(fromTemplate, "SELECT plugin_id FROM _orvik_app"), notesApp);
        // The inner query fixes the order, since group_concat alone promises none. "Design" is the
        // team name typed above; the other three titles and the two tags counted next add up to
        // the 5 rows announced by the switch.
        QCOMPARE(firstValue(fromTemplate, "SELECT group_concat(title, ',') FROM (SELECT title FROM notes ORDER BY id)"),
                 QStringLiteral("Design,Welcome,Groceries,Ideas"));
        QCOMPARE(firstValue(fromTemplate, "SELECT count(*) FROM tags"), QStringLiteral("2"));
        QCOMPARE(created, (QStringList{app, fromTemplate}));
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in this .cpp, so
// its generated code must be compiled here.
ORVIK_QTEST_MAIN(PluginAppCreationViewTest)
#include "tst_pluginappcreationview.moc"
