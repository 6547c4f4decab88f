// The command palette panel over its model: the command list by mode and search, Run and its
// editing confirmation, grants, log and output, the install and enabling alerts, the child
// panels, closing, and one command run through the real runner whose output is saved.

#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "Orvik/Plugins/Palette/PalettePlugins.h"
#include "Orvik/Plugins/Jobs/JobView.h"
#include "Orvik/Plugins/Palette/PaletteView.h"
#include "Orvik/Support/AppTestMain.h"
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
#include <QTemporaryDir>
#include <QToolButton>

using namespace orvik;
using namespace orvik::test;

namespace {

QStringList rowKeys(const PluginPaletteView& view) {
    QStringList keys;
    for (const PluginPaletteView::Entry& entry : view.commands())
        keys << PluginPaletteView::rowKey(entry);
    return keys;
}

void select(PluginPaletteView& view, const QString& key) {
    for (int index = 0; index < view.commandList()->count(); ++index) {
        if (view.commandList()->item(index)->data(Qt::UserRole).toString() == key)
            view.commandList()->setCurrentRow(index);
    }
}

QPushButton* button(QMessageBox* box, const QString& text) {
    for (QAbstractButton* candidate : box->buttons()) {
        if (candidate->text() == text)
            return qobject_cast<QPushButton*>(candidate);
    }
    return nullptr;
}

} // namespace

class PluginPaletteViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theListFollowsTheModeAndTheSearch() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open(std::nullopt, palette.database, std::nullopt, std::nullopt, QStringLiteral("t"));
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("Commands"));
        // Same command id, two plugins: two rows.
        QCOMPARE(rowKeys(view), QStringList({alpha + QStringLiteral("/go"), beta + QStringLiteral("/go")}));
        QVERIFY(view.runButton()->isEnabled());
        QVERIFY(view.importersButton()->isVisibleTo(&view) && view.exportersButton()->isVisibleTo(&view));
        QVERIFY(view.jobsButton()->isVisibleTo(&view));
        test::saveScreenshot(&view, QStringLiteral("plugin-palette-commands.png"));
        // A job of the Jobs menu opens in the job panel; its "Done" closes both.
        QAction* tally = view.jobsButton()->menu()->actions().value(0);
        QVERIFY(tally);
        tally->trigger();
        QVERIFY(model.jobShown());
        auto* job = qobject_cast<PluginJobView*>(view.childSheet(PluginPaletteView::Child::job));
        QVERIFY(job);
        QCOMPARE(job->titleLabel()->text(), QStringLiteral("Tally"));
        QCOMPARE(job->runButton()->text(), QStringLiteral("Run"));
        QTest::mouseClick(job->doneButton(), Qt::LeftButton);
        QVERIFY(!model.jobShown() && !model.jobModel().item());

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
        view.searchField()->clear();
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("Table Actions"));
        QCOMPARE(view.hintLabel()->text(), QStringLiteral("Actions for table: Orders"));
        QCOMPARE(rowKeys(view), QStringList({alpha + QStringLiteral("/count"), alpha + QStringLiteral("/fix")}));
        QVERIFY(!view.grantRow()->isVisibleTo(&view) && !view.jobsButton()->isVisibleTo(&view));
        test::saveScreenshot(&view, QStringLiteral("plugin-palette-table-actions.png"));

        model.openDatabaseActions(palette.database);
        SETTLE(model);
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("Database Actions"));
        QCOMPARE(view.searchField()->placeholderText(), QStringLiteral("Find a database action"));
        QVERIFY(!view.importersButton()->isVisibleTo(&view) && !view.exportersButton()->isVisibleTo(&view));
        test::saveScreenshot(&view, QStringLiteral("plugin-palette-database-actions.png"));

        // Without an import table there are no import or export menus, importers or not.
        model.open(std::nullopt, palette.database, std::nullopt, std::nullopt, std::nullopt);
        SETTLE(model);
        QVERIFY(!view.importersButton()->isVisibleTo(&view) && !view.exportersButton()->isVisibleTo(&view));

        // No plugin enabled.
        finishedResult(palette.manager->setEnabled(alpha, false, false));
        finishedResult(palette.manager->setEnabled(beta, false, false));
        model.open(std::nullopt, palette.database, std::nullopt, std::nullopt, std::nullopt);
        SETTLE(model);
        QCOMPARE(view.emptyLabel()->text(), QStringLiteral("Enable a plugin under Installed plugins to use its actions."));
        QVERIFY(!view.runButton()->isEnabled());
    }

    void runRunsTheHighlightedRowAndConfirmsEditing() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open(std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt);
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        select(view, beta + QStringLiteral("/go"));
        QTest::keyClick(view.searchField(), Qt::Key_Return);
        SETTLE(model);
        QCOMPARE(palette.lastRequest().source, ManagerRoots::sourceOf(beta));
        QVERIFY(model.output());

        // Alpha may write: Run asks first, and only the confirming button runs.
        select(view, alpha + QStringLiteral("/go"));
        const std::size_t runs = palette.roots.runner->runCount();
        view.runSelected();
        QTRY_VERIFY(view.editingAlert() && view.editingAlert()->isVisible());
        QCOMPARE(view.editingAlert()->text(), QStringLiteral("Run editing command?"));
        QVERIFY(view.editingAlert()->informativeText().startsWith(QStringLiteral("GO can save changes")));
        test::saveScreenshot(view.editingAlert(), QStringLiteral("plugin-palette-editing-alert.png"));
        QTest::keyClick(view.editingAlert(), Qt::Key_Escape);
        QTRY_VERIFY(!view.editingAlert());
        QVERIFY(test::handlePostedEvents());
        QCOMPARE(palette.roots.runner->runCount(), runs);
        QVERIFY(!model.attemptedWrite());

        view.runSelected();
        QTRY_VERIFY(view.editingAlert() && view.editingAlert()->isVisible());
        QTest::mouseClick(button(view.editingAlert(), QStringLiteral("Run and Save Changes")), Qt::LeftButton);
        QVERIFY(model.attemptedWrite());
        SETTLE(model);
        QCOMPARE(palette.lastRequest().source, ManagerRoots::sourceOf(alpha));

        // A table action of the same plugin runs at once; a write action opens the job panel.
        model.openTableActions(QStringLiteral("t"), palette.database);
        SETTLE(model);
        select(view, alpha + QStringLiteral("/fix"));
        view.runSelected();
        QVERIFY(!view.editingAlert());
        QVERIFY(model.jobShown());
        auto* job = qobject_cast<PluginJobView*>(view.childSheet(PluginPaletteView::Child::job));
        QVERIFY(job);
        QTest::mouseClick(job->doneButton(), Qt::LeftButton);
        QVERIFY(!model.jobShown() && !view.childSheet(PluginPaletteView::Child::job));
        QVERIFY(!model.jobModel().item());
    }

    void grantsLogsAndOutput() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open(std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt);
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        select(view, beta + QStringLiteral("/go"));
        QVERIFY(view.shareButton()->isVisibleTo(&view) && !view.attachButton()->isVisibleTo(&view));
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
        QVERIFY(!model.grantPlugin() && !model.grantRevision() && !model.clipboardGrant());

        palette.holdCommands = true;
        const std::size_t before = palette.roots.runner->runCount();
        view.runSelected();
        const auto run = palette.roots.runner->waitForRun(before);
        QTRY_VERIFY(view.runningRow()->isVisibleTo(&view));
        const PluginJobEvent events[] = {
            {QStringLiteral("log"), std::nullopt, std::nullopt, QStringLiteral("warning"), QStringLiteral("first")},
            {QStringLiteral("log"), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
            {QStringLiteral("progress"), 1, 2, std::nullopt, QStringLiteral("half")},
        };
        for (const PluginJobEvent& event : events) {
            QFuture<void> answered = run->event(event);
            QTRY_VERIFY_WITH_TIMEOUT(answered.isFinished(), settleTimeout);
        }
        QTRY_COMPARE(view.logGroup()->toggle()->text(), QStringLiteral("Command Log (3)"));
        QVERIFY(!view.logGroup()->expanded());
        QCOMPARE(view.logLines()->text(), QStringLiteral("warning: first\ninfo: \ninfo: half"));
        view.logGroup()->setExpanded(true);
        test::saveScreenshot(&view, QStringLiteral("plugin-palette-running.png"));
        PluginReply reply = outputReply(QString());
        run->reply(reply);
        SETTLE(model);
        // An empty text still shows the title; Beta may neither copy nor save.
        QVERIFY(view.outputArea()->isVisibleTo(&view));
        QCOMPARE(view.outputTitleLabel()->text(), QStringLiteral("Result"));
        QVERIFY(view.outputText()->toPlainText().isEmpty());
        QVERIFY(!view.copyButton()->isVisibleTo(&view) && !view.saveButton()->isVisibleTo(&view));
    }

    void theInstallAndEnablingAlerts() {
        Palette palette;
        PluginPaletteModel& model = *palette.model;
        model.open(std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt);
        PluginPaletteView view(model);
        view.show();
        SETTLE(model);
        const QString package = ManagerRoots::addPackage(
            palette.folder.path(), QStringLiteral("com.example.gamma"),
            {QStringLiteral("storage"), QStringLiteral("schema.read")}, QStringLiteral("Gamma"));
        model.reviewInstall(package);
        QTRY_VERIFY_WITH_TIMEOUT(view.installAlert() && view.installAlert()->isVisible(), settleTimeout);
        QCOMPARE(view.installAlert()->text(), QStringLiteral("Install Gamma?"));
        const QString message = view.installAlert()->informativeText();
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
        QCOMPARE(view.consentAlert()->text(), QStringLiteral("Enable Gamma?"));
        QVERIFY(view.consentAlert()->informativeText().startsWith(
            QStringLiteral("Requested permissions: ") + PluginPermissions::describe(QStringLiteral("storage")) +
            QStringLiteral("; ")));
        test::saveScreenshot(view.consentAlert(), QStringLiteral("plugin-palette-consent-alert.png"));
        QTest::keyClick(view.consentAlert(), Qt::Key_Escape);
        QTRY_VERIFY(!view.consentAlert());
        QVERIFY(!model.busy());
        InstalledPlugin bare = gamma;
        bare.permissions.clear();
        view.askToEnable(bare);
        QTRY_VERIFY(view.consentAlert());
        QVERIFY(view.consentAlert()->informativeText().startsWith(
            QStringLiteral("Requested permissions: . Cell data is provided only when you run a command")));
        QTest::mouseClick(button(view.consentAlert(), QStringLiteral("Enable")), Qt::LeftButton);
        QVERIFY(model.busy());
        SETTLE(model);
    }

    void doneAndEscapeCloseThePaletteEvenWhileItWorks() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("palette.sqlite"));
        QVERIFY(test::runScript(path, "CREATE TABLE t(x);"));
        for (const bool escape : {false, true}) {
            Palette palette;
            Workspace workspace(nullptr, std::shared_ptr<PluginPaletteModel>(std::move(palette.model)));
            WorkspaceView window(workspace);
            window.show();
            workspace.open(path);
            QTRY_VERIFY(workspace.session() && !workspace.objects().isEmpty());
            palette.holdCommands = true;
            workspace.showPluginCommands();
            QCOMPARE(window.presentedSheets().size(), 1);
            auto* view = qobject_cast<PluginPaletteView*>(window.presentedSheets().at(0));
            QVERIFY(view);
            SETTLE(workspace.pluginPalette());
            select(*view, beta + QStringLiteral("/go"));
            view->runSelected();
            QVERIFY(workspace.pluginPalette().busy());
            if (escape)
                QTest::keyClick(view, Qt::Key_Escape);
            else
                QTest::mouseClick(view->doneButton(), Qt::LeftButton);
            QVERIFY(!workspace.pluginPaletteShown());
            QVERIFY(window.presentedSheets().isEmpty());
            QVERIFY(!workspace.pluginPalette().busy() && !workspace.pluginPalette().database());
        }
    }

    // Through the real runner: a command's output is saved to a new file once, and the same name
    // is refused the next time.
    void aCommandOutputIsSavedAndNeverReplaced() {
        SampleManager samples;
        const QString package = samples.userRoot() + QStringLiteral("/note-output.orvik-plugin");
        writeFile(package + QStringLiteral("/manifest.json"),
                  ManagerRoots::manifest(QStringLiteral("com.example.note-output"), QStringLiteral("Note Output"),
                                         {QStringLiteral("file.writeSelected")}));
        writeFile(package + QStringLiteral("/main.js"),
                  "function main(request) {\n"
                  "    if (request.command === undefined)\n"
                  "        return { commands: [{ id: 'note', title: 'Write Note' }] };\n"
                  "    return { output: { title: 'Note', text: 'Saved by a plugin.\\n' } };\n"
                  "}\n");
        QVERIFY(samples.enable(QStringLiteral("com.example.note-output")));
        PluginPaletteModel model(std::shared_ptr<PluginManager>(&samples.manager(), [](PluginManager*) {}));
        model.open(std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt);
        PluginPaletteView view(model);
        view.show();
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 180000);
        QCOMPARE(rowKeys(view), QStringList({QStringLiteral("com.example.note-output/note")}));
        view.runSelected();
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 180000);
        QVERIFY2(model.output(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(view.outputText()->toPlainText(), QStringLiteral("Saved by a plugin.\n"));
        QVERIFY(view.saveButton()->isVisibleTo(&view));

        QTemporaryDir target;
        const QString destination = target.filePath(QStringLiteral("Result.txt"));
        for (int attempt = 0; attempt < 2; ++attempt) {
            QTest::mouseClick(view.saveButton(), Qt::LeftButton);
            QTRY_VERIFY(view.filePanel() && view.filePanel()->isVisible());
            QVERIFY(view.filePanel()->testOption(QFileDialog::DontConfirmOverwrite));
            view.filePanel()->selectFile(destination);
            QMetaObject::invokeMethod(view.filePanel(), "accept");
            QTRY_VERIFY_WITH_TIMEOUT(!model.busy() && !view.filePanel(), 180000);
        }
        QVERIFY(model.error());
        QFile saved(destination);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("Saved by a plugin.\n"));
        QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList({QStringLiteral("Result.txt")}));
    }
};

ORVIK_QTEST_MAIN(PluginPaletteViewTest)
#include "tst_pluginpaletteview.moc"
