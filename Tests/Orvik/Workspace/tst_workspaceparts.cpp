// The parts of the window model reached directly: what each holds, what it tells, and what the
// window publishes of it; and each part made over the parts below it alone, with no window.

#include "Orvik/Workspace/Workspace.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUndoCommand>

#include <memory>
#include <optional>

using namespace orvik;

namespace {

using test::runScript;

// Fills alpha with 2000 rows, from "name 0001" to "name 2000": the recursion adds 1 until x
// reaches 2000. That is more than a first page holds, which the paging tests need, and it gives
// the count test its exact number. beta stays empty.
const char* const script =
    "CREATE TABLE alpha(id INTEGER PRIMARY KEY, name TEXT);"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
    "INSERT INTO alpha SELECT x, printf('name %04d', x) FROM n;"
    "CREATE TABLE beta(x);";

// What the parts of a window are made over besides one another, without the window: the file,
// a feature list holding the window's query, automation and import models, the window's delete
// confirmation (always yes) and its sheet flags as plain booleans.
struct Surroundings {
    // Members are built in the order they are declared, and later ones refer to earlier ones, so
    // services, database and features must stay ahead of the models. Tests declare this struct
    // before the parts they build, so it is destroyed after them.
    WindowServices services = test::windowServices();
    OpenDatabase database;
    WindowFeatureList features;
    // A reference into the feature list, which keeps the model. The parts under test and the
    // feature list therefore work with the same object.
    QueryModel& query = features.make<QueryModel>(database, services.plugins);
    PluginAutomationModel& automation =
        features.make<PluginAutomationModel>(services.plugins, services.snapshots, *services.automationRules);
    TransferModel& transfer = features.make<TransferModel>(services.snapshots);
    WorkspaceEditing::ConfirmDelete confirmDelete = [](int) { return true; };
    bool paletteShown = false;
    bool cleanupShown = false;
    bool reconcileShown = false;

    // Wraps a plain boolean as a getter and a setter. Both hold a reference to it, so the test
    // sees at once when the lifecycle lowers a flag, and the struct must stay in place while the
    // flag is in use.
    static SheetFlag flag(bool& shown) {
        return {[&shown] { return shown; }, [&shown](bool value) { shown = value; }, {}};
    }
    WorkspaceLifecycle::Context context() {
        return {database, features, query, automation, flag(paletteShown), flag(cleanupShown), flag(reconcileShown)};
    }
};

} // namespace

// Two kinds of test share these helpers. Some build a window through open() or unlocked() and
// reach its parts; the others build parts over Surroundings and feed them with openDirectly() and
// browse().
class WorkspacePartsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    int counter_ = 0;
    // Path of the latest fresh file, kept so a test can change or read the file behind the
    // window's back.
    QString path_;
    // Held as a member so that cleanup() can close the window even when a failed check has left
    // the test early. It comes after dir_, so it is destroyed before the directory is removed.
    std::unique_ptr<Workspace> workspace_;

    // A fresh file of `script`.
    QString freshFile() {
        path_ = dir_.filePath(QStringLiteral("db%1.sqlite").arg(++counter_));
        runScript(path_, script);
        return path_;
    }

    // A window over a fresh file, browsing `alpha` with its first page read.
    Workspace& open() {
        freshFile();
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        workspace_->lifecycle().open(path_);
        // QTRY_VERIFY leaves its function with a plain return, which does not compile where a
        // value is returned, so it sits in a lambda. After a timeout the failure is recorded and
        // this helper still returns the workspace.
        [&] { QTRY_VERIFY(workspace_->opened().isFinished() && workspace_->rowCount() > 0 && !workspace_->busy()); }();
        return *workspace_;
    }

    // Opens the file on its own, as a window's opening would before its parts browse it.
    QList<DatabaseObject> openDirectly(OpenDatabase& database, const QString& path) {
        QFuture<QList<DatabaseObject>> opening = database.open(path).future();
        [&] { QTRY_VERIFY(opening.isFinished()); }();
        // Asking an unfinished future for its result would block, so a timed-out opening gives an
        // empty list instead.
        return opening.isFinished() ? opening.result() : QList<DatabaseObject>();
    }

    // Ends the session before the connections and then waits, following the same idea as a
    // window's close. Tests that open the file directly have to call it themselves, as cleanup()
    // only knows workspace_.
    void closeDirectly(OpenDatabase& database) {
        database.closeSession();
        QFuture<void> closing = database.closeConnections().future();
        QTRY_VERIFY(closing.isFinished());
    }

    // Browses `table` of the file it was given, with its first page read.
    void browse(WorkspaceBrowsing& browsing, const QString& path, const QList<DatabaseObject>& objects,
                const QString& table) {
        // Sets by hand what an opening would publish, in the same order of url, objects and
        // selection. The reload comes last because it reads the table selected by then.
        browsing.setUrl(path);
        browsing.setObjects(objects);
        browsing.setSelected(table);
        browsing.reload();
        // Needs at least one row, so it works for alpha; with the empty beta it would wait until
        // it times out.
        QTRY_VERIFY(!browsing.busy() && browsing.schema() && browsing.rows().rowCount() > 0);
    }

    // Unlocking finishes later, so this waits both for the unlocked state and for the write gate
    // to be idle. Without the second condition a test could start its own write while the first is
    // still under way.
    Workspace& unlocked() {
        Workspace& workspace = open();
        workspace.editing().toggleLock();
        [&] { QTRY_VERIFY(workspace.unlocked() && !workspace.writing()); }();
        return workspace;
    }

private Q_SLOTS:
    // Qt Test calls this slot after each test function, failed ones included. Tests that use no
    // window, or have already reset it, leave the pointer null and are skipped.
    void cleanup() {
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
            workspace_.reset();
        }
    }

    // MARK: Browsing

    void browsingRequestChangesReachTheWindow() {
        Workspace& workspace = open();
        WorkspaceBrowsing& browsing = workspace.browsing();
        QSignalSpy partRequest(&browsing, &WorkspaceBrowsing::requestChanged);
        QSignalSpy windowRequest(&workspace, &Workspace::requestChanged);
        QSignalSpy windowRevision(&workspace, &Workspace::revisionChanged);

        browsing.sort(QStringLiteral("name"));
        QCOMPARE(partRequest.count(), 1);
        QCOMPARE(windowRequest.count(), 1);
        // Only a lower bound, since the reload started by the sort may raise the revision more
        // than once.
        QVERIFY(windowRevision.count() >= 1);
        QCOMPARE(workspace.request().sort->column, QStringLiteral("name"));
        QTRY_VERIFY(!browsing.busy() && browsing.schema().has_value());

        // Sets the text of the search field only. The request takes it over after searchChanged(),
        // and not necessarily at once, hence the wait below.
        browsing.setSearch(QStringLiteral("name 00"));
        QCOMPARE(workspace.search(), QStringLiteral("name 00"));
        browsing.searchChanged();
        QTRY_COMPARE(browsing.request().search, QStringLiteral("name 00"));
        // The search text counts as a filter, the sort does not: with one sort and one search the
        // number is 1.
        QCOMPARE(browsing.activeFilterCount(), 1);

        browsing.clearFilters();
        // The sort accounted for the first signal, so the applied search and the clearing have
        // added two, with clearing announced as one change.
        QCOMPARE(windowRequest.count(), 3);
        QVERIFY(browsing.request().search.isEmpty());
        QVERIFY(browsing.request().sort.has_value()); // the sort stays
    }

    void browsingInterruptLeavesPageLoadsRunning() {
        Workspace& workspace = open();
        WorkspaceBrowsing& browsing = workspace.browsing();
        // Near the end of the rows known, the next page starts loading.
        QVERIFY(!browsing.rows().finished());
        // Reading a row has a side effect: asking for the last one known starts the next page. The
        // load count is checked before the event loop runs, so the load cannot have finished yet.
        QVERIFY(browsing.rows().row(browsing.rows().rowCount() - 1).has_value());
        QCOMPARE(browsing.rows().runningLoadCount(), 1);
        const std::uint64_t generation = browsing.generation();

        browsing.interrupt();
        // The generation marks which answers are still wanted. Interrupting raises it by one, say
        // from 5 to 6, but leaves the page load running.
        QCOMPARE(browsing.generation(), generation + 1);
        QCOMPARE(browsing.rows().runningLoadCount(), 1);

        // Raises the generation once more, from 6 to 7 in the same example, and also ends the page
        // loads.
        browsing.stopWork();
        QCOMPARE(browsing.generation(), generation + 2);
        QCOMPARE(browsing.rows().runningLoadCount(), 0);
    }

    void browsingCountsAndStopsCounting() {
        Workspace& workspace = open();
        WorkspaceBrowsing& browsing = workspace.browsing();
        QSignalSpy windowStatus(&workspace, &Workspace::countStatusChanged);

        browsing.countRows();
        // The status is set within the call, before any answer can arrive.
        QCOMPARE(browsing.countStatus(), QStringLiteral("Counting\u2026"));
        QTRY_COMPARE(workspace.countStatus(), QStringLiteral("2000 matching rows"));
        // One signal for the start of the count and one for its result.
        QCOMPARE(windowStatus.count(), 2);

        // Cancelling keeps the status; stopping clears it.
        browsing.countRows();
        browsing.cancelCount();
        // Lets a late answer from the cancelled count arrive, which must not replace the status.
        QVERIFY(test::handlePostedEvents());
        QCOMPARE(browsing.countStatus(), QStringLiteral("Counting\u2026"));
        browsing.stopCount();
        QVERIFY(browsing.countStatus().isEmpty());
    }

    // MARK: Editing

    void editingTellsOfTheRowsItInserts() {
        Workspace& workspace = unlocked();
        WorkspaceEditing& editing = workspace.editing();
        QSignalSpy inserted(&editing, &WorkspaceEditing::rowInserted);
        QSignalSpy windowDraft(&workspace, &Workspace::draftChanged);

        editing.startDraft();
        QVERIFY(workspace.draft().has_value());
        QCOMPARE(windowDraft.count(), 1);
        // The draft's values are passed in explicitly, and id is left out, so SQLite assigns the
        // primary key itself.
        editing.insert(WorkspaceEditing::Draft{{QStringLiteral("name"), SQLiteValue::text("new")}});
        QTRY_COMPARE(inserted.count(), 1);
        QCOMPARE(inserted.first().first().toString(), QStringLiteral("alpha"));
        // A successful insert ends the draft that startDraft() began.
        QVERIFY(!editing.draft().has_value());
        // Reads the value through the file's path, which shows that the row has reached the
        // database and not only the window's model.
        QCOMPARE(test::firstValue(path_, "SELECT count(*) FROM alpha WHERE name = 'new'"), QStringLiteral("1"));
    }

    void editingHintAndErrorsReachTheWindow() {
        Workspace& workspace = open();
        WorkspaceEditing& editing = workspace.editing();
        QSignalSpy windowHint(&workspace, &Workspace::readOnlyHintChanged);
        QSignalSpy windowError(&workspace, &Workspace::errorChanged);

        // The window is still locked, so the attempt is refused and raises the hint as a side
        // effect.
        QVERIFY(!editing.allowEditing());
        QVERIFY(workspace.readOnlyHint());
        QCOMPARE(windowHint.count(), 1);
        QVERIFY(editing.readOnlyHintTimer().isRunning());
        // Ending the timer leaves the hint where it is, also once its time is up.
        editing.stopReadOnlyHintTimer();
        // The wait is a multiple of the hint's own duration, so the check holds whether the timer
        // ends at once or runs out first.
        QTRY_VERIFY_WITH_TIMEOUT(!editing.readOnlyHintTimer().isRunning(),
                                 4 * WorkspaceEditing::readOnlyHintMilliseconds);
        QVERIFY(editing.readOnlyHint());

        // A cancellation is the expected end of stopped work and must not appear as an error; the
        // DatabaseError after it shows that real failures still do.
        editing.show(std::make_exception_ptr(Cancelled()));
        QCOMPARE(windowError.count(), 0);
        editing.show(std::make_exception_ptr(DatabaseError(QStringLiteral("Plain."), 1)));
        QCOMPARE(windowError.count(), 1);
        QCOMPARE(workspace.error(), std::optional<QString>(QStringLiteral("Plain.")));
    }

    void editingCancelledSelectionCompletesNothing() {
        Workspace& workspace = open();
        WorkspaceEditing& editing = workspace.editing();
        bool completed = false;
        editing.resolveSelection({0, 1}, [&](const QList<DatabaseRow>&) { completed = true; });
        QVERIFY(editing.selectionBusy());
        // Cancelling right after the start, before the event loop runs, ensures that the
        // completion has not been called yet.
        editing.cancelSelection();
        QTRY_VERIFY(!editing.selectionBusy());
        QVERIFY(test::handlePostedEvents());
        QVERIFY(!completed);
        QVERIFY(!workspace.error());

        // The same selection again, this time left alone. It shows that cancelling does not stop
        // later selections from completing.
        editing.resolveSelection({0, 1}, [&](const QList<DatabaseRow>&) { completed = true; });
        QTRY_VERIFY(completed);
    }

    // MARK: Lifecycle

    void lifecyclePublishesWhatItOpens() {
        freshFile();
        // Builds the window here instead of through open(), because the signals must be connected
        // before the file is opened.
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        WorkspaceLifecycle& lifecycle = workspace_->lifecycle();
        WorkspaceBrowsing& browsing = workspace_->browsing();
        QStringList events;
        connect(&browsing, &WorkspaceBrowsing::urlChanged, this, [&] { events << QStringLiteral("url"); });
        connect(&browsing, &WorkspaceBrowsing::objectsChanged, this, [&] { events << QStringLiteral("objects"); });
        connect(&browsing, &WorkspaceBrowsing::selectedChanged, this, [&] { events << QStringLiteral("selected"); });
        QSignalSpy windowSelected(workspace_.get(), &Workspace::selectedChanged);

        lifecycle.open(path_);
        QTRY_VERIFY(lifecycle.opened().isFinished());
        QCOMPARE(events, (QStringList{QStringLiteral("url"), QStringLiteral("objects"), QStringLiteral("selected")}));
        QCOMPARE(windowSelected.count(), 1);
        QCOMPARE(browsing.url(), std::optional<QString>(path_));
        QCOMPARE(browsing.selected(), std::optional<QString>(QStringLiteral("alpha")));
        QVERIFY(!lifecycle.readOnlySnapshot());

        lifecycle.select(QStringLiteral("beta"));
        QTRY_COMPARE(workspace_->schema()->object.name, QStringLiteral("beta"));
        // One selection came from the opening and one from select(), and each reached the window
        // once.
        QCOMPARE(windowSelected.count(), 2);
    }

    void lifecycleKeepsAPluginWriteUnderThePaletteForLater() {
        Workspace& workspace = open();
        WorkspaceLifecycle& lifecycle = workspace.lifecycle();
        // Gives the undo stack, which takes ownership of the command, something to lose.
        workspace.undo().push(new QUndoCommand(QStringLiteral("step")));

        workspace.setPluginPaletteShown(true);
        const std::uint64_t refreshes = workspace.refreshing().generation();
        lifecycle.pluginWrote();
        // A plugin's write empties the undo history even while the refresh is held back by the
        // palette.
        QCOMPARE(workspace.undo().count(), 0);
        QCOMPARE(workspace.refreshing().generation(), refreshes); // no refresh under the palette
        // Taking the mark also clears it, so the first call gives true and the second false. A
        // postponed write can thus be acted on only once.
        QVERIFY(lifecycle.takePluginWroteMeanwhile());
        QVERIFY(!lifecycle.takePluginWroteMeanwhile());

        workspace.setPluginPaletteShown(false);
        lifecycle.pluginWrote();
        // With the palette closed the refresh starts at once and no mark is left behind.
        QCOMPARE(workspace.refreshing().generation(), refreshes + 1);
        QVERIFY(!lifecycle.takePluginWroteMeanwhile());
    }

    void lifecycleCloseCancelsTheCountButKeepsItsStatus() {
        Workspace& workspace = open();
        workspace.browsing().countRows();
        // Read after the count has started, so the difference below belongs to close() alone.
        const std::uint64_t generation = workspace.browseGeneration();
        workspace.lifecycle().close();
        QCOMPARE(workspace.browseGeneration(), generation + 2);
        QTRY_VERIFY(workspace.lifecycle().closed().isFinished());
        QVERIFY(test::handlePostedEvents());
        // Unlike stopCount(), closing leaves the text as it was. The posted events are handled
        // first, so neither a result nor a late clearing can slip past this check.
        QCOMPARE(workspace.countStatus(), QStringLiteral("Counting\u2026"));
        // Already closed, so the window is dropped here and cleanup() has nothing left to do.
        workspace_.reset();
    }

    // MARK: Refreshing

    void refreshStoppedPublishesNothing() {
        Workspace& workspace = open();
        WorkspaceRefresh& refreshing = workspace.refreshing();
        runScript(path_, "CREATE TABLE gamma(y);");

        refreshing.refresh();
        // Stops the refresh while its read is still out. The answer would hold three objects, but
        // must be ignored.
        refreshing.stop();
        // The browsing reader answers in order: once a later read has ended, the refresh's read
        // has been answered and handled too.
        QFuture<QList<DatabaseObject>> later = workspace.reader().objects();
        QTRY_VERIFY(later.isFinished());
        QVERIFY(test::handlePostedEvents());
        // Still alpha and beta. The second refresh below finds gamma, so the table was there to be
        // found and stopping does not last.
        QCOMPARE(workspace.objects().size(), 2);

        refreshing.refresh();
        QTRY_COMPARE(workspace.objects().size(), 3);
    }

    // Uses the generation as a sign of whether work was started: without an open file a reopen
    // leaves it alone, while a plain refresh still raises it by one.
    void reopenNeedsAnOpenFile() {
        Workspace workspace(test::windowServices());
        const std::uint64_t generation = workspace.refreshing().generation();
        workspace.refreshing().reopenChangedDatabase();
        QCOMPARE(workspace.refreshing().generation(), generation);
        workspace.refreshing().refresh();
        QCOMPARE(workspace.refreshing().generation(), generation + 1);
    }

    // MARK: Each part over the parts below it, without a window

    void browsingAloneBrowsesAndTellsOfFailures() {
        Surroundings around;
        const QString path = freshFile();
        const QList<DatabaseObject> objects = openDirectly(around.database, path);
        // Page reads and row counts go through separate readers, so both have to be passed in.
        WorkspaceBrowsing browsing(around.database.reader(), around.database.countReader());
        QSignalSpy reloading(&browsing, &WorkspaceBrowsing::reloading);
        int failures = 0;
        connect(&browsing, &WorkspaceBrowsing::failed, this, [&](const std::exception_ptr&) { ++failures; });

        browse(browsing, path, objects, QStringLiteral("alpha"));
        QCOMPARE(reloading.count(), 1);
        QCOMPARE(browsing.schema()->object.name, QStringLiteral("alpha"));
        // The next page loads through the same reader.
        const int known = browsing.rows().rowCount();
        // Asking for the last known row makes the next page load, as in a window; the row count
        // then grows past the old value.
        QVERIFY(browsing.rows().row(known - 1).has_value());
        QTRY_VERIFY(browsing.rows().rowCount() > known && !browsing.busy());

        // A count of a table dropped meanwhile fails, and the failure goes out by signal.
        QVERIFY(runScript(path, "DROP TABLE alpha;"));
        browsing.countRows();
        QTRY_COMPARE(failures, 1);
        // A failed count takes its "Counting" text away, unlike a cancelled one.
        QVERIFY(browsing.countStatus().isEmpty());
        closeDirectly(around.database);
    }

    void editingAloneWritesTheBrowsedTableAndTellsWhatFollows() {
        Surroundings around;
        const QString path = freshFile();
        const QList<DatabaseObject> objects = openDirectly(around.database, path);
        WorkspaceBrowsing browsing(around.database.reader(), around.database.countReader());
        // Built over browsing, so it must be declared after it and is destroyed before it.
        WorkspaceEditing editing(around.database, around.query, around.confirmDelete, browsing);
        QSignalSpy inserted(&editing, &WorkspaceEditing::rowInserted);
        QSignalSpy created(&editing, &WorkspaceEditing::tableCreated);
        QSignalSpy modified(&editing, &WorkspaceEditing::schemaModified);
        QSignalSpy reloading(&browsing, &WorkspaceBrowsing::reloading);
        browse(browsing, path, objects, QStringLiteral("alpha"));
        // The gate belongs to the open file and not to the editing part, so lock and write state
        // are read there.
        WriteGate& gate = around.database.gate();

        editing.toggleLock();
        QTRY_VERIFY(gate.unlocked() && !gate.writing());
        editing.insert(WorkspaceEditing::Draft{{QStringLiteral("name"), SQLiteValue::text("new")}});
        QTRY_COMPARE(inserted.count(), 1);
        // The first reload came from browse(), the second from the insert.
        QCOMPARE(reloading.count(), 2); // the insert reloads the browsed rows
        QCOMPARE(test::firstValue(path, "SELECT count(*) FROM alpha WHERE name = 'new'"), QStringLiteral("1"));

        NewColumn id;
        id.name = QStringLiteral("id");
        id.type = QStringLiteral("INTEGER");
        id.primaryKey = true;
        editing.modifySchema(SchemaChange::createTable(QStringLiteral("gamma"), {id}));
        QTRY_COMPARE(modified.count(), 1);
        // By the time schemaModified arrives, tableCreated has already been sent and the new table
        // is selected, so a listener can rely on both.
        QCOMPARE(created.count(), 1);
        QCOMPARE(created.first().first().toString(), QStringLiteral("gamma"));
        QCOMPARE(browsing.selected(), std::optional<QString>(QStringLiteral("gamma")));
        // Waits for the write to end before another connection drops a table, so the two do not
        // compete for the file's lock.
        QTRY_VERIFY(!gate.writing());

        // What the browsing state fails at lands in the error line.
        QVERIFY(!editing.error());
        QVERIFY(runScript(path, "DROP TABLE alpha;"));
        browsing.countRows();
        // Nothing in this test connects the failed signal: the editing part listens to the
        // browsing it was built over and keeps the failure itself.
        QTRY_VERIFY(editing.error().has_value());
        closeDirectly(around.database);
    }

    void lifecycleAloneOpensAndClosesTheFile() {
        Surroundings around;
        const QString path = freshFile();
        WorkspaceBrowsing browsing(around.database.reader(), around.database.countReader());
        WorkspaceEditing editing(around.database, around.query, around.confirmDelete, browsing);
        WorkspaceLifecycle lifecycle(around.context(), browsing, editing, nullptr);
        QSignalSpy stopping(&lifecycle, &WorkspaceLifecycle::fileWorkStopping);

        around.paletteShown = true;
        lifecycle.open(path);
        // Sent within open(), before the file is read, so work on an earlier file can stop first.
        // The palette is lowered in the same call.
        QCOMPARE(stopping.count(), 1);
        QVERIFY(!around.paletteShown);
        QTRY_VERIFY(lifecycle.opened().isFinished());
        QCOMPARE(browsing.url(), std::optional<QString>(path));
        QCOMPARE(browsing.selected(), std::optional<QString>(QStringLiteral("alpha")));
        // The opening counts as finished only once the first rows are there, so no further wait is
        // needed.
        QVERIFY(browsing.rows().rowCount() > 0);
        QVERIFY(around.database.session());
        // The automation model is handed the plugin database of the very session just opened.
        QVERIFY(around.automation.database() == around.database.session()->pluginDatabase());

        around.cleanupShown = true;
        around.reconcileShown = true;
        lifecycle.close();
        // Once for the opening and once for the close; both sheet flags are also lowered before
        // close() returns.
        QCOMPARE(stopping.count(), 2);
        QVERIFY(!around.cleanupShown && !around.reconcileShown);
        QTRY_VERIFY(lifecycle.closed().isFinished());
        QVERIFY(!around.database.session());
    }

    void refreshAloneFollowsTheLifeOfTheFile() {
        Surroundings around;
        const QString path = freshFile();
        WorkspaceBrowsing browsing(around.database.reader(), around.database.countReader());
        WorkspaceEditing editing(around.database, around.query, around.confirmDelete, browsing);
        WorkspaceLifecycle lifecycle(around.context(), browsing, editing, nullptr);
        // Takes the lifecycle as its last argument and acts on what it reports. The test therefore
        // calls pluginWrote() and close() on the lifecycle and watches the refresh's generation.
        WorkspaceRefresh refresh(around.database, around.query, around.transfer, browsing, editing, lifecycle);
        lifecycle.open(path);
        QTRY_VERIFY(lifecycle.opened().isFinished() && !browsing.busy());
        // Baseline for the sums below: with a value of 3, the plugin's write makes it 4 and the
        // reopen 5.
        const std::uint64_t generation = refresh.generation();

        // A plugin's write to show reads the file again.
        QVERIFY(runScript(path, "CREATE TABLE gamma(y);"));
        lifecycle.pluginWrote();
        QCOMPARE(refresh.generation(), generation + 1);
        QTRY_COMPARE(browsing.objects().size(), 3);

        // A reopen lets go of what was shown and opens the path again.
        QSignalSpy urls(&browsing, &WorkspaceBrowsing::urlChanged);
        refresh.reopenChangedDatabase();
        QCOMPARE(refresh.generation(), generation + 2);
        // The url changes twice, once when the old file is let go and once when the path is open
        // again.
        QTRY_COMPARE(urls.count(), 2);
        QTRY_VERIFY(lifecycle.opened().isFinished() && !browsing.busy());
        QCOMPARE(browsing.url(), std::optional<QString>(path));
        QCOMPARE(browsing.objects().size(), 3);

        // Closing the file stops a refresh under way.
        refresh.refresh();
        const std::uint64_t refreshing = refresh.generation();
        lifecycle.close();
        // Measured from the value taken after the refresh had started, so this step comes from
        // close() and marks that refresh as outdated.
        QCOMPARE(refresh.generation(), refreshing + 1);
        QTRY_VERIFY(lifecycle.closed().isFinished());
    }
};

// As in any source file that defines its own Q_OBJECT class, moc's output has to be included after
// the class.
ORVIK_QTEST_MAIN(WorkspacePartsTest)
#include "tst_workspaceparts.moc"
