// The App database sheet over its model: the App list with its review controls, the plan of an
// upgrade or an adoption, the question before it runs, progress, outcome and closing; the palette
// that opens it and the window that shows it over the palette; and the built-in Notes App upgraded
// through the real runner in a real window.

#include "Orvik/Kit/FileManager.h"
#include "Orvik/Plugins/Apps/AppUpgradePlugins.h"
#include "Orvik/Plugins/Apps/AppUpgradeView.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Plugins/Palette/PaletteView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

using namespace orvik;
using namespace orvik::test;

namespace {

// A macro and not a function, so that a timeout is reported at the line of the test. QTRY_VERIFY
// keeps the event loop running while it waits and does a plain return on failure, so it fits
// functions returning void; the lambdas in Sheet keep that return inside themselves.
#define SETTLE(model) QTRY_VERIFY(!(model).busy())

// A sheet in a window over a model of the fixture's manager.
struct Sheet {
    // The order of the members matters. The model is built from the fixture above it, and
    // destruction runs backwards: the window goes first and takes the view with it, while the
    // model the view refers to still exists.
    AppUpgrades apps;
    PluginAppUpgradeModel model{apps.shared, apps.snapshots};
    QWidget window;
    // Created with the window as its parent, which deletes it; the raw pointer is for access and
    // owns nothing.
    PluginAppUpgradeView* view;

    // Shows the sheet while the model has no database yet. A test that needs an App listed has to
    // call open(version) afterwards.
    Sheet() {
        window.resize(800, 900);
        view = new PluginAppUpgradeView(model, &window);
        window.show();
        view->open();
    }
    // Opens the model on the file as the App made it at `version` (`owned`) or as its bare tables.
    void open(int version, bool owned = true) {
        // The file must be in place before the model opens it. An owned file carries the App's
        // metadata and can be upgraded; an unowned one has the same tables without it, so it has
        // to be adopted.
        if (owned)
            apps.owned(version);
        else
            apps.unowned(version);
        model.open(apps.database);
        [this] { SETTLE(model); }();
    }
    // Reads the menu of the first App in the list, so the model must have listed at least one.
    QStringList adoptionItems() const {
        QStringList texts;
        for (QAction* action : view->adoptionButton(0)->menu()->actions())
            texts << action->text();
        return texts;
    }
    // Versions count from 1 and menu entries from 0: adopt(2) triggers entry 1, "As schema v2". A
    // version outside the menu breaks the precondition of at(). On return the review has ended,
    // with a plan or with an error.
    void adopt(int version) {
        view->adoptionButton(0)->menu()->actions().at(version - 1)->trigger();
        [this] { SETTLE(model); }();
    }
};

// Asks whether the widget would be visible inside its window, leaving out whether that window is
// on screen. A plain isVisible() would turn false for each part as soon as the sheet itself is
// hidden.
bool shown(const QWidget* widget) {
    return widget->isVisibleTo(widget->window());
}

// Takes a null box and returns null for it, so a question that never opened can be passed straight
// in from confirmation(). The text must match exactly.
QPushButton* answer(QMessageBox* box, const QString& text) {
    if (box)
        for (QAbstractButton* candidate : box->buttons())
            if (candidate->text() == text)
                return qobject_cast<QPushButton*>(candidate);
    return nullptr;
}

// Sorted because the order of buttons in a message box is not what the tests are about. Expected
// lists must be in sorted order too: "Cancel" comes before "Create Snapshot and Adopt".
QStringList buttonTexts(QMessageBox* box) {
    QStringList texts;
    for (QAbstractButton* candidate : box->buttons())
        texts << candidate->text();
    texts.sort();
    return texts;
}

} // namespace

// Most tests drive the sheet through the Sheet fixture, either with real steps of the model or
// with a probe that sets a state directly. The last two build a workspace with its window, to
// cover how the palette opens and closes the sheet.
class PluginAppUpgradeViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aClosedSheetShowsOnlyItsTexts() {
        Sheet sheet;
        PluginAppUpgradeView& view = *sheet.view;
        // The sheet keeps its own width although the window around it is 800 wide.
        QCOMPARE(view.width(), 620);
        QCOMPARE(view.appList()->count(), 0);
        QVERIFY(!shown(view.planSection()) && !shown(view.resultHeadline()) && !shown(view.errorLabel()));
        QVERIFY(!shown(view.progressLabel()));
        QCOMPARE(view.bottomButton()->text(), QStringLiteral("Done"));
        QStringList texts;
        // Hidden labels are children as well, so they are filtered out; otherwise the texts of the
        // closed sections would be collected too.
        for (const QLabel* label : view.findChildren<QLabel*>())
            if (shown(label))
                texts << label->text();
        QVERIFY(texts.contains(QStringLiteral("Orvik App Database")));
        QVERIFY(texts.contains(QStringLiteral("Completed recovery snapshots remain in Snapshots even if the "
                                              "operation fails or is cancelled. Cancelling after commit does not "
                                              "undo changes.")));
    }

    void eachAppOffersAnUpgradeReviewAndItsSchemaVersionsForAdoption() {
        Sheet sheet;
        // Version 2 without metadata: the file holds the tables of the second schema, but nothing
        // in it says which App made them.
        sheet.open(2, false);
        PluginAppUpgradeView& view = *sheet.view;
        QCOMPARE(view.appList()->count(), 1);
        QCOMPARE(view.reviewButton(0)->text(), QStringLiteral("Review Upgrade"));
        QCOMPARE(view.adoptionButton(0)->text(), QStringLiteral("Review Adoption"));
        // The menu lists each schema version of the App and is not narrowed to the one that fits
        // the file. Whether the choice matches is found out by the review.
        QCOMPARE(sheet.adoptionItems(),
                 QStringList({QStringLiteral("As schema v1"), QStringLiteral("As schema v2"),
                              QStringLiteral("As schema v3")}));

        sheet.adopt(2);
        QVERIFY2(sheet.model.plan(), qPrintable(sheet.model.error().value_or(QString())));
        QVERIFY(shown(view.planSection()));
        QCOMPARE(view.planHeadline()->text(), QStringLiteral("Adopt as \u2068Notes\u2069, schema v2"));
        QCOMPARE(view.ownerLabel()->text(),
                 QStringLiteral("Owner: \u2068Notes & Co\u2069 (\u2068com.example.notes\u2069)"));
        QCOMPARE(view.matchedTablesLabel()->text(), QStringLiteral("Matched tables: notes, tags"));
        QVERIFY(view.planNote()->text().startsWith(QStringLiteral("This adds _orvik_app and _orvik_migrations")));
        // Adopting at v2 leaves version 3 unapplied, yet the plan neither lists it as pending nor
        // calls the file up to date: an adoption records ownership and runs no migration.
        QVERIFY(!shown(view.pendingArea()) && !shown(view.upToDateLabel()));
        QCOMPARE(view.createButton()->text(), QStringLiteral("Create Snapshot and Adopt…"));
        QVERIFY(shown(view.createButton()) && view.createButton()->isEnabled());
        saveScreenshot(&view, QStringLiteral("plugin-app-adoption-plan.png"));
    }

    void anUpgradeListsItsPendingMigrationsInOrder() {
        Sheet sheet;
        sheet.open(1);
        PluginAppUpgradeView& view = *sheet.view;
        QTest::mouseClick(view.reviewButton(0), Qt::LeftButton);
        // Checked right after the click with no wait, so the review has to mark the model busy
        // before the click returns.
        QVERIFY(sheet.model.busy());
        SETTLE(sheet.model);
        QVERIFY2(sheet.model.plan(), qPrintable(sheet.model.error().value_or(QString())));
        QCOMPARE(view.planHeadline()->text(), QStringLiteral("\u2068Notes\u2069: v1 → v3"));
        const PluginApp app = notesApp();
        // From v1 to v3 two migrations are pending. Each gives a heading followed by its changes,
        // tables before operations. The list counts from 0, so migrations[1] is version 2 and
        // migrations[2] is version 3.
        QCOMPARE(view.pendingTexts(),
                 QStringList({QStringLiteral("Version 2"), QStringLiteral("Create table tags"),
                              app.migrations[1].operations->at(0).summary(), QStringLiteral("Version 3"),
                              app.migrations[2].operations->at(0).summary()}));
        // The expected lines above take the summary from the same call the view may use, so this
        // line pins down that it really is SQL and not an empty text.
        QVERIFY(app.migrations[1].operations->at(0).summary().startsWith(QStringLiteral("CREATE UNIQUE INDEX")));
        // The pending list has a height limit, so a long list of migrations cannot push the rest
        // of the sheet away.
        QVERIFY(shown(view.pendingArea()) && view.pendingArea()->height() <= 110);
        QVERIFY(!shown(view.matchedTablesLabel()) && !shown(view.upToDateLabel()));
        QVERIFY(view.planNote()->text().startsWith(QStringLiteral("Unlock this database before upgrading.")));
        QCOMPARE(view.createButton()->text(), QStringLiteral("Create Snapshot and Upgrade…"));
        saveScreenshots(&view, QStringLiteral("plugin-app-upgrade-plan.png"));

        // Tables first, then the operations; an operation that does not validate is named so.
        PluginAppMigration mixed = app.migrations[1];
        // Extends version 2 with a table from version 1 and with a dropTable operation that has
        // none of its other fields set. The first shows that several tables keep their order, the
        // second gives an operation that fails validation.
        mixed.tables.append(app.migrations[0].tables[0]);
        mixed.operations->append(PluginMigrationOperation{QStringLiteral("dropTable"), std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        // Both tables come first and both operations follow. The incomplete operation still gets a
        // line of its own, so the reader sees that something is there.
        QCOMPARE(PluginAppUpgradeView::changeLines(mixed),
                 QStringList({QStringLiteral("Create table tags"), QStringLiteral("Create table notes"),
                              app.migrations[1].operations->at(0).summary(),
                              QStringLiteral("Invalid schema operation")}));
    }

    // A review with nothing to apply still produces a plan, from v3 to v3. The sheet must then
    // show that plan without a way to run it.
    void aDatabaseAtTheLatestVersionIsUpToDate() {
        Sheet sheet;
        sheet.open(3);
        QTest::mouseClick(sheet.view->reviewButton(0), Qt::LeftButton);
        SETTLE(sheet.model);
        QVERIFY(sheet.model.plan());
        QCOMPARE(sheet.view->planHeadline()->text(), QStringLiteral("\u2068Notes\u2069: v3 → v3"));
        QVERIFY(shown(sheet.view->upToDateLabel()));
        QCOMPARE(sheet.view->upToDateLabel()->text(), QStringLiteral("This database is up to date."));
        QVERIFY(!shown(sheet.view->createButton()) && !shown(sheet.view->pendingArea()));
        QVERIFY(!shown(sheet.view->planNote()));
    }

    // The question follows the plan on show; "Cancel" runs nothing, the confirm button runs the
    // plan behind a recovery snapshot.
    void theQuestionRunsThePlanItAskedAbout() {
        // Holds the two questions with their expected texts. The name serves twice, as the message
        // of a failed check and as a part of the screenshot's file name.
        const struct {
            const char* name;
            bool adopting;
            QString title;
            QString text;
            QString confirm;
            QString outcome;
            QString snapshot;
        } cases[] = {
            {"upgrade", false, QStringLiteral("Upgrade this app database?"),
             QStringLiteral("Orvik will reserve the database for writing, save a complete snapshot, then apply the "
                            "listed migrations in one transaction. The database must be unlocked for editing."),
             QStringLiteral("Create Snapshot and Upgrade"), QStringLiteral("Upgraded to version 3."),
             QStringLiteral("Recovery snapshot: \u2068Before Notes v3 upgrade\u2069")},
            {"adoption", true, QStringLiteral("Adopt this database?"),
             QStringLiteral("Orvik will snapshot this database, then add ownership/history metadata for the named "
                            "app and version. User tables and rows are preserved. Unlock first; other writers may "
                            "pause."),
             QStringLiteral("Create Snapshot and Adopt"), QStringLiteral("Adopted as schema version 2."),
             QStringLiteral("Recovery snapshot: \u2068Before Notes v2 adoption\u2069")},
        };
        for (const auto& row : cases) {
            // A fresh sheet for each case, so the write flag and the outcome of the upgrade cannot
            // be mistaken for those of the adoption.
            Sheet sheet;
            PluginAppUpgradeView& view = *sheet.view;
            QList<QUrl> opened;
            // Replaces the call that would open a file manager, so the test records the folder
            // instead. Returning true reports that it was opened.
            view.setOpenURL([&opened](const QUrl& url) {
                opened.append(url);
                return true;
            });
            // Both cases start from the tables of version 2. The owned file has one migration left
            // and ends at 3; the unowned one is adopted as it stands and stays at 2.
            sheet.open(2, !row.adopting);
            if (row.adopting) {
                sheet.adopt(2);
            } else {
                QTest::mouseClick(view.reviewButton(0), Qt::LeftButton);
                SETTLE(sheet.model);
            }
            QVERIFY2(sheet.model.plan(), row.name);

            QTest::mouseClick(view.createButton(), Qt::LeftButton);
            QMessageBox* box = view.confirmation();
            QVERIFY2(box, row.name);
            QCOMPARE(box->text(), row.title);
            QCOMPARE(box->informativeText(), row.text);
            QCOMPARE(buttonTexts(box), QStringList({QStringLiteral("Cancel"), row.confirm}));
            saveScreenshot(box, QStringLiteral("plugin-app-%1-confirmation.png").arg(QString::fromLatin1(row.name)),
                           true);
            QTest::mouseClick(answer(box, QStringLiteral("Cancel")), Qt::LeftButton);
            // The dismissed box must be gone before the button is pressed again, since a press
            // while a question is up opens no new one.
            QTRY_VERIFY(!view.confirmation());
            // Refusing keeps the plan, so the same question can be asked again without another
            // review.
            QVERIFY(!sheet.model.busy() && !sheet.model.attemptedWrite() && sheet.model.plan());

            QTest::mouseClick(view.createButton(), Qt::LeftButton);
            // Another press while the question is up asks nothing more: one answer, one upgrade.
            view.createButton()->click();
            // The search finds hidden boxes too, so the count of 1 also shows that the cancelled
            // box was deleted and not just hidden.
            QCOMPARE(view.findChildren<QMessageBox*>().size(), 1);
            QTest::mouseClick(answer(view.confirmation(), row.confirm), Qt::LeftButton);
            // The flag is set as soon as the upgrade starts, not when it succeeds, so it is
            // already checked before the wait.
            QVERIFY(sheet.model.attemptedWrite());
            SETTLE(sheet.model);
            QVERIFY2(sheet.model.result(), qPrintable(sheet.model.error().value_or(QString())));
            QVERIFY(!shown(view.planSection()));
            QCOMPARE(view.resultHeadline()->text(), row.outcome);
            QCOMPARE(view.snapshotLabel()->text(), row.snapshot);
            QCOMPARE(view.revealButton()->text(), QStringLiteral("Show Recovery Snapshot in File Manager"));
            QTest::mouseClick(view.revealButton(), Qt::LeftButton);
            const QString copy = sheet.model.result()->snapshot->databasePath();
            // The folder that holds the snapshot is opened, not the database file itself.
            QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(copy).absolutePath())});
            // With no file manager to take the folder, the sheet says so and shows where it is.
            view.setOpenURL([](const QUrl&) { return false; });
            QTest::mouseClick(view.revealButton(), Qt::LeftButton);
            QMessageBox* none = nullptr;
            // Inside this loop the name shown stands for a message box and hides the helper
            // function. The box is picked by its text, since other message boxes may still be
            // children of the sheet.
            for (QMessageBox* shown : view.findChildren<QMessageBox*>())
                if (shown->text() == noFileManagerText)
                    none = shown;
            QVERIFY(none);
            QCOMPARE(none->informativeText(), QFileInfo(copy).absolutePath());
            // Deleting the box takes it out of the sheet's children at once, so it is neither
            // deleted twice nor left open for the screenshot that follows.
            delete none;
            if (!row.adopting)
                saveScreenshot(&view, QStringLiteral("plugin-app-upgrade-done.png"));
        }
    }

    void whileAStepRunsEveryControlWaitsAndTheBottomButtonCancels() {
        Sheet sheet;
        sheet.open(1);
        QTest::mouseClick(sheet.view->reviewButton(0), Qt::LeftButton);
        SETTLE(sheet.model);
        PluginAppUpgradeView& view = *sheet.view;
        PluginAppUpgradeModelProbe probe(sheet.model);
        // The probe sets the busy state without starting any work, so nothing can finish and
        // change the sheet during the checks.
        probe.busy(true);
        QVERIFY(!view.reviewButton(0)->isEnabled() && !view.adoptionButton(0)->isEnabled());
        QVERIFY(!view.createButton()->isEnabled());
        QCOMPARE(view.bottomButton()->text(), QStringLiteral("Cancel"));
        // Until the first report arrives there is a text but no bar, because there is nothing to
        // measure yet.
        QVERIFY(shown(view.progressLabel()) && !shown(view.progressBar()));
        QCOMPARE(view.progressLabel()->text(), QStringLiteral("Working…"));
        // No total yet: the bar is drawn against 1.
        probe.progress(SnapshotProgress{0, 0});
        QVERIFY(shown(view.progressBar()));
        // A QProgressBar whose limits are both 0 turns into a moving busy bar; a maximum of 1
        // keeps it standing at empty. The label still gives the real figures, 0 / 0.
        QCOMPARE(view.progressBar()->maximum(), 1);
        QCOMPARE(view.progressBar()->value(), 0);
        QCOMPARE(view.progressLabel()->text(), QStringLiteral("Snapshot: 0 / 0 pages"));
        probe.progress(SnapshotProgress{40, 160});
        // Once a total is known the bar takes it over unscaled: 40 of 160 pages fills a quarter.
        QCOMPARE(view.progressBar()->maximum(), 160);
        QCOMPARE(view.progressBar()->value(), 40);
        saveScreenshot(&view, QStringLiteral("plugin-app-upgrade-progress.png"));

        QTest::mouseClick(view.bottomButton(), Qt::LeftButton);
        QVERIFY(!view.isVisible());
        // Cancelling closes the model along with the sheet: the database and the reviewed plan are
        // dropped too, so the next opening starts from an empty state.
        QVERIFY(!sheet.model.busy() && !sheet.model.database() && !sheet.model.plan());
    }

    void theOutcomeNamesItsSnapshotWhenThereIsOne() {
        Sheet sheet;
        PluginAppUpgradeView& view = *sheet.view;
        PluginAppUpgradeModelProbe probe(sheet.model);
        // The fields are the snapshot, the version reached and whether it was an adoption. With a
        // null snapshot there is no name to show and no folder to reveal, so both parts must stay
        // hidden.
        probe.result(PluginAppUpgradeResult{nullptr, 3, false});
        QCOMPARE(view.resultHeadline()->text(), QStringLiteral("Upgraded to version 3."));
        QVERIFY(!shown(view.snapshotLabel()) && !shown(view.revealButton()));

        const QString lockFile = sheet.apps.files.filePath(QStringLiteral("lease.lock"));
        writeFile(lockFile, {});
        // A snapshot lease takes over a held file lock, so the test has to get one first. The
        // check below must come before the lock is moved out of the optional.
        std::optional<FileLock> lock = FileLock::tryLock(lockFile, true);
        QVERIFY(lock);
        probe.result(PluginAppUpgradeResult{
            std::make_shared<SnapshotLease>(Snapshot{}, sheet.apps.path, std::move(*lock)), 2, true});
        QCOMPARE(view.resultHeadline()->text(), QStringLiteral("Adopted as schema version 2."));
        // The snapshot is default-constructed and has been given no name by the test, so the label
        // shows the text "Snapshot" in its place.
        QCOMPARE(view.snapshotLabel()->text(), QStringLiteral("Recovery snapshot: \u2068Snapshot\u2069"));
        QVERIFY(shown(view.revealButton()));

        probe.error(QStringLiteral("App schema/history changed after review. Review again."));
        QVERIFY(shown(view.errorLabel()));
        // A QLabel left on automatic format would render an error that happens to contain tags;
        // plain text shows it as written.
        QCOMPARE(view.errorLabel()->textFormat(), Qt::PlainText);
    }

    // The palette's "App Database…" opens the sheet over the palette's database; dismissing it
    // closes the model, and an opening of the palette clears the write flag.
    void thePaletteShowsTheSheetForItsDatabase() {
        AppUpgrades apps;
        apps.owned(1);
        // Declared before the window, so that it is destroyed after the window that uses it.
        Workspace workspace(test::windowServices(apps.shared));
        WorkspaceView window(workspace);
        window.show();
        PluginPaletteModel& palette = workspace.pluginPalette();
        PluginAppUpgradeModel& upgrade = workspace.appUpgrade();
        workspace.setPluginPaletteShown(true);
        // value(0) gives null when no sheet is presented, and the cast gives null for a sheet of
        // another kind; the check below covers both.
        auto* view = qobject_cast<PluginPaletteView*>(window.presentedSheets().value(0));
        QVERIFY(view);
        palette.openAppUpgrade();
        // The palette has no database yet, so the request must be ignored instead of opening a
        // sheet with nothing in it.
        QVERIFY(!upgrade.shown());
        palette.open({.database = apps.database});
        SETTLE(palette);
        QVERIFY(view->appDatabaseButton()->isVisible());
        QTest::mouseClick(view->appDatabaseButton(), Qt::LeftButton);
        QVERIFY(upgrade.shown());
        auto* sheet = view->findChild<PluginAppUpgradeView*>();
        QVERIFY(sheet);
        QCOMPARE(upgrade.database(), apps.database);
        // Updates have to wait while the sheet's model is working, even though it is just listing
        // the Apps here.
        QVERIFY(upgrade.busy() && workspace.blocksUpdateClosure());
        SETTLE(upgrade);
        QCOMPARE(upgrade.apps().size(), 1);
        QCOMPARE(sheet->appList()->count(), 1);

        // Set by hand, with no upgrade run, to follow the flag alone: it must survive closing the
        // sheet and be cleared when the palette is opened the next time.
        upgrade.setAttemptedWrite(true);
        QTest::keyClick(sheet, Qt::Key_Escape);
        // Waits because the sheet need not be deleted while the key press is still being handled.
        QTRY_VERIFY(!view->findChild<PluginAppUpgradeView*>());
        QVERIFY(!upgrade.shown());
        QVERIFY(!upgrade.database() && upgrade.apps().isEmpty());
        QVERIFY(upgrade.attemptedWrite());
        palette.open({.database = apps.database});
        QVERIFY(!upgrade.attemptedWrite());
        SETTLE(palette);
    }

    // Through the real runner: the built-in Notes App upgrades a version-1 file open in an unlocked
    // window to version 3, and the window shows the new tables once the palette closes.
    void theBuiltInNotesAppUpgradesAnOpenDatabase() {
        SampleManager builtIn{SampleManager::BuiltIn{}};
        const QString id = QStringLiteral("com.orvik.notes-app");
        const std::optional<InstalledPlugin> enabled = builtIn.enable(id);
        QVERIFY(enabled && enabled->enabled);
        // The aliasing constructor with an empty owner gives a pointer that refers to the manager
        // without owning it, so nothing is deleted through it. The sample manager is declared
        // first and outlives its users.
        const std::shared_ptr<PluginManager> manager(std::shared_ptr<PluginManager>(), &builtIn.manager());
        const QList<InstalledApp> offered = finishedResult(manager->apps());
        QCOMPARE(offered.size(), 1);

        // A file an earlier version of the plugin made, at version 1, with one note.
        const QString path = builtIn.folder().filePath(QStringLiteral("notes.sqlite"));
        // Cuts the App down to its first migration, so the file created from it stands at version
        // 1 and the plugin's remaining migrations are pending.
        PluginApp first = offered[0].app;
        first.migrations = {first.migrations.at(0)};
        createAppFile(first, id, path);
        // Written before the upgrade, so this row can show that user data is carried through the
        // migrations and into the snapshot.
        runSQL(path, "INSERT INTO notes(title, body) VALUES ('Groceries', 'milk')");

        Workspace workspace(test::windowServices(manager));
        WorkspaceView window(workspace);
        window.resize(1000, 700);
        window.show();
        workspace.open(path);
        QTRY_VERIFY(workspace.session() && !workspace.objects().isEmpty());
        // The database opens locked. An upgrade writes to it, so it has to be unlocked before the
        // plan is run.
        workspace.toggleLock();
        QTRY_VERIFY(workspace.unlocked());

        workspace.showPluginCommands();
        auto* palette = qobject_cast<PluginPaletteView*>(window.presentedSheets().value(0));
        QVERIFY(palette);
        PluginPaletteModel& paletteModel = workspace.pluginPalette();
        QTRY_VERIFY_WITH_TIMEOUT(!paletteModel.busy(), 180000);
        QTest::mouseClick(palette->appDatabaseButton(), Qt::LeftButton);
        auto* sheet = palette->findChild<PluginAppUpgradeView*>();
        QVERIFY(sheet);
        PluginAppUpgradeModel& upgrade = workspace.appUpgrade();
        QTRY_VERIFY_WITH_TIMEOUT(!upgrade.busy(), 180000);
        QCOMPARE(sheet->appList()->count(), 1);
        QTest::mouseClick(sheet->reviewButton(0), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!upgrade.busy(), 180000);
        QVERIFY2(upgrade.plan(), qPrintable(upgrade.error().value_or(QString())));
        QCOMPARE(sheet->planHeadline()->text(), QStringLiteral("\u2068Notes\u2069: v1 → v3"));
        QCOMPARE(sheet->ownerLabel()->text(),
                 QStringLiteral("Owner: \u2068Notes App\u2069 (\u2068com.orvik.notes-app\u2069)"));

        QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
        QTest::mouseClick(answer(sheet->confirmation(), QStringLiteral("Create Snapshot and Upgrade")),
                          Qt::LeftButton);
        // The click has started the upgrade already, and the window must now hold back updates
        // until it ends.
        QVERIFY(workspace.blocksUpdateClosure());
        QTRY_VERIFY_WITH_TIMEOUT(!upgrade.busy(), 180000);
        QVERIFY2(upgrade.result(), qPrintable(upgrade.error().value_or(QString())));
        QCOMPARE(sheet->resultHeadline()->text(), QStringLiteral("Upgraded to version 3."));
        QCOMPARE(sheet->snapshotLabel()->text(), QStringLiteral("Recovery snapshot: \u2068Before Notes v3 upgrade\u2069"));
        QVERIFY(shown(sheet->revealButton()));
        saveScreenshot(sheet, QStringLiteral("plugin-app-upgrade-notes-done.png"));
        // The upgrade adds versions 2 and 3 to the history and keeps the entry for version 1.
        QCOMPARE(valueOf(path, "SELECT group_concat(version) FROM _orvik_migrations"), QStringLiteral("1,2,3"));
        // Joining with || gives NULL if one part is NULL, so this match also shows that the older
        // row got a real value, 0, for pinned.
        QCOMPARE(valueOf(path, "SELECT title || ':' || body || ':' || pinned FROM notes"),
                 QStringLiteral("Groceries:milk:0"));
        // The snapshot is a complete copy, so the note has to be in it as well as in the upgraded
        // file.
        QCOMPARE(valueOf(upgrade.result()->snapshot->databasePath(), "SELECT count(*) FROM notes"),
                 QStringLiteral("1"));

        // Done closes the sheet and its model; the palette's Done makes the window read its
        // objects again.
        QTest::mouseClick(sheet->bottomButton(), Qt::LeftButton);
        QTRY_VERIFY(!palette->findChild<PluginAppUpgradeView*>());
        // Checked while the palette is still open: the sheet's model lets go of the database on
        // its own, independent of the palette.
        QVERIFY(!upgrade.database());
        QTest::mouseClick(palette->doneButton(), Qt::LeftButton);
        QTRY_VERIFY(window.presentedSheets().isEmpty());
        // The list of objects is read again in the background, so the test waits until the tags
        // table turns up instead of checking once.
        QTRY_VERIFY(std::any_of(workspace.objects().cbegin(), workspace.objects().cend(),
                                             [](const DatabaseObject& object) { return object.name == u"tags"; }));
    }
};

// The moc include after this line compiles the generated code for the Q_OBJECT class, which no
// header declares.
ORVIK_QTEST_MAIN(PluginAppUpgradeViewTest)
#include "tst_pluginappupgradeview.moc"
