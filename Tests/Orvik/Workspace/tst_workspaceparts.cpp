// The parts of the window model reached directly: what each holds, what it tells, and what the
// window publishes of it.

#include "Orvik/Workspace/Workspace.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUndoCommand>

#include <memory>
#include <optional>

using namespace orvik;

namespace {

using test::runScript;

const char* const script =
    "CREATE TABLE alpha(id INTEGER PRIMARY KEY, name TEXT);"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
    "INSERT INTO alpha SELECT x, printf('name %04d', x) FROM n;"
    "CREATE TABLE beta(x);";

} // namespace

class WorkspacePartsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    int counter_ = 0;
    QString path_;
    std::unique_ptr<Workspace> workspace_;

    // A window over a fresh file, browsing `alpha` with its first page read.
    Workspace& open() {
        path_ = dir_.filePath(QStringLiteral("db%1.sqlite").arg(++counter_));
        runScript(path_, script);
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        workspace_->lifecycle().open(path_);
        [&] { QTRY_VERIFY(workspace_->opened().isFinished() && workspace_->rowCount() > 0 && !workspace_->busy()); }();
        return *workspace_;
    }

    Workspace& unlocked() {
        Workspace& workspace = open();
        workspace.editing().toggleLock();
        [&] { QTRY_VERIFY(workspace.unlocked() && !workspace.writing()); }();
        return workspace;
    }

private Q_SLOTS:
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
        QVERIFY(windowRevision.count() >= 1);
        QCOMPARE(workspace.request().sort->column, QStringLiteral("name"));
        QTRY_VERIFY(!browsing.busy() && browsing.schema().has_value());

        browsing.setSearch(QStringLiteral("name 00"));
        QCOMPARE(workspace.search(), QStringLiteral("name 00"));
        browsing.searchChanged();
        QTRY_COMPARE(browsing.request().search, QStringLiteral("name 00"));
        QCOMPARE(browsing.activeFilterCount(), 1);

        browsing.clearFilters();
        QCOMPARE(windowRequest.count(), 3);
        QVERIFY(browsing.request().search.isEmpty());
        QVERIFY(browsing.request().sort.has_value()); // the sort stays
    }

    void browsingInterruptLeavesPageLoadsRunning() {
        Workspace& workspace = open();
        WorkspaceBrowsing& browsing = workspace.browsing();
        // Near the end of the rows known, the next page starts loading.
        QVERIFY(!browsing.rows().finished());
        QVERIFY(browsing.rows().row(browsing.rows().rowCount() - 1).has_value());
        QCOMPARE(browsing.rows().runningLoadCount(), 1);
        const std::uint64_t generation = browsing.generation();

        browsing.interrupt();
        QCOMPARE(browsing.generation(), generation + 1);
        QCOMPARE(browsing.rows().runningLoadCount(), 1);

        browsing.stopWork();
        QCOMPARE(browsing.generation(), generation + 2);
        QCOMPARE(browsing.rows().runningLoadCount(), 0);
    }

    void browsingCountsAndStopsCounting() {
        Workspace& workspace = open();
        WorkspaceBrowsing& browsing = workspace.browsing();
        QSignalSpy windowStatus(&workspace, &Workspace::countStatusChanged);

        browsing.countRows();
        QCOMPARE(browsing.countStatus(), QStringLiteral("Counting\u2026"));
        QTRY_COMPARE(workspace.countStatus(), QStringLiteral("2000 matching rows"));
        QCOMPARE(windowStatus.count(), 2);

        // Cancelling keeps the status; stopping clears it.
        browsing.countRows();
        browsing.cancelCount();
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
        editing.insert(WorkspaceEditing::Draft{{QStringLiteral("name"), SQLiteValue::text("new")}});
        QTRY_COMPARE(inserted.count(), 1);
        QCOMPARE(inserted.first().first().toString(), QStringLiteral("alpha"));
        QVERIFY(!editing.draft().has_value());
        QCOMPARE(test::firstValue(path_, "SELECT count(*) FROM alpha WHERE name = 'new'"), QStringLiteral("1"));
    }

    void editingHintAndErrorsReachTheWindow() {
        Workspace& workspace = open();
        WorkspaceEditing& editing = workspace.editing();
        QSignalSpy windowHint(&workspace, &Workspace::readOnlyHintChanged);
        QSignalSpy windowError(&workspace, &Workspace::errorChanged);

        QVERIFY(!editing.allowEditing());
        QVERIFY(workspace.readOnlyHint());
        QCOMPARE(windowHint.count(), 1);
        QVERIFY(editing.readOnlyHintTimer().isRunning());
        // Ending the timer leaves the hint where it is, also once its time is up.
        editing.stopReadOnlyHintTimer();
        QTRY_VERIFY_WITH_TIMEOUT(!editing.readOnlyHintTimer().isRunning(),
                                 4 * WorkspaceEditing::readOnlyHintMilliseconds);
        QVERIFY(editing.readOnlyHint());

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
        editing.cancelSelection();
        QTRY_VERIFY(!editing.selectionBusy());
        QVERIFY(test::handlePostedEvents());
        QVERIFY(!completed);
        QVERIFY(!workspace.error());

        editing.resolveSelection({0, 1}, [&](const QList<DatabaseRow>&) { completed = true; });
        QTRY_VERIFY(completed);
    }

    // MARK: Lifecycle

    void lifecyclePublishesWhatItOpens() {
        path_ = dir_.filePath(QStringLiteral("db%1.sqlite").arg(++counter_));
        runScript(path_, script);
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
        QCOMPARE(windowSelected.count(), 2);
    }

    void lifecycleKeepsAPluginWriteUnderThePaletteForLater() {
        Workspace& workspace = open();
        WorkspaceLifecycle& lifecycle = workspace.lifecycle();
        workspace.undo().push(new QUndoCommand(QStringLiteral("step")));

        workspace.setPluginPaletteShown(true);
        const std::uint64_t refreshes = workspace.refreshing().generation();
        lifecycle.pluginWrote();
        QCOMPARE(workspace.undo().count(), 0);
        QCOMPARE(workspace.refreshing().generation(), refreshes); // no refresh under the palette
        QVERIFY(lifecycle.takePluginWroteMeanwhile());
        QVERIFY(!lifecycle.takePluginWroteMeanwhile());

        workspace.setPluginPaletteShown(false);
        lifecycle.pluginWrote();
        QCOMPARE(workspace.refreshing().generation(), refreshes + 1);
        QVERIFY(!lifecycle.takePluginWroteMeanwhile());
    }

    void lifecycleCloseCancelsTheCountButKeepsItsStatus() {
        Workspace& workspace = open();
        workspace.browsing().countRows();
        const std::uint64_t generation = workspace.browseGeneration();
        workspace.lifecycle().close();
        QCOMPARE(workspace.browseGeneration(), generation + 2);
        QTRY_VERIFY(workspace.lifecycle().closed().isFinished());
        QVERIFY(test::handlePostedEvents());
        QCOMPARE(workspace.countStatus(), QStringLiteral("Counting\u2026"));
        workspace_.reset();
    }

    // MARK: Refreshing

    void refreshStoppedPublishesNothing() {
        Workspace& workspace = open();
        WorkspaceRefresh& refreshing = workspace.refreshing();
        runScript(path_, "CREATE TABLE gamma(y);");

        refreshing.refresh();
        refreshing.stop();
        // The browsing reader answers in order: once a later read has ended, the refresh's read
        // has been answered and handled too.
        QFuture<QList<DatabaseObject>> later = workspace.reader().objects();
        QTRY_VERIFY(later.isFinished());
        QVERIFY(test::handlePostedEvents());
        QCOMPARE(workspace.objects().size(), 2);

        refreshing.refresh();
        QTRY_COMPARE(workspace.objects().size(), 3);
    }

    void reopenNeedsAnOpenFile() {
        Workspace workspace(test::windowServices());
        const std::uint64_t generation = workspace.refreshing().generation();
        workspace.refreshing().reopenChangedDatabase();
        QCOMPARE(workspace.refreshing().generation(), generation);
        workspace.refreshing().refresh();
        QCOMPARE(workspace.refreshing().generation(), generation + 1);
    }
};

ORVIK_QTEST_MAIN(WorkspacePartsTest)
#include "tst_workspaceparts.moc"
