/*
 * Tests how a guided change of a table is prepared, reviewed and committed, mostly through a real
 * window over a temporary SQLite file. A typical test gets an unlocked window and its model from
 * open(), starts a preparation with prepareTrim() and waits for busy() to fall before it reads
 * review(), error() or status(). commit() then writes what the review shows, and nameOf() reads
 * the result back from the file. The last two tests build a model without a window and drive its
 * write policy, busy state and task by hand. Answers arrive through the event loop, so a plain
 * QVERIFY after a call sees the state the call left, and a QTRY_VERIFY sees what follows.
 */
#include "Orvik/Transfer/GuidedChangeModel.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Workspace/Workspace.h"

#include <QPromise>
#include <QTemporaryDir>
#include <QUndoCommand>

#include <cstdio>
#include <memory>

using namespace orvik;

namespace {

// Eight people, five of whose names carry surrounding blanks.
const char* const peopleScript =
    "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT);"
    "INSERT INTO people VALUES (1, ' Ann'), (2, 'Bob '), (3, ' Cy '), (4, 'Dee'), (5, '  Eve'),"
    " (6, 'Flo'), (7, 'Gus\t'), (8, 'Hal');";

// Goes to the file on a connection of its own instead of the window's cached rows, so a test sees
// what was really committed. Blanks are kept, which is what tells ' Ann' from 'Ann'.
QString nameOf(const QString& path, int id) {
    return test::readValue(path, "SELECT name FROM people WHERE id = " + QByteArray::number(id)).display();
}

} // namespace

// Members are destroyed in reverse order, so the window goes before the folder that holds its
// database.
class GuidedChangeModelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
    std::unique_ptr<Workspace> workspace_;

    // An unlocked window over the people table, linked to its guided change model.
    GuidedChangeModel& open() {
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        workspace_->open(path_);
        // The wait macros return without a value when they fail, which a function returning a
        // reference cannot do, so each sits in a lambda. A failed wait ends only that lambda; the
        // failure is recorded and open() goes on.
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty()); }();
        workspace_->select(QStringLiteral("people"));
        // Waits for cached rows as well as the schema, because the tests of selected rows name
        // them by their position in the grid.
        [&] { QTRY_VERIFY(workspace_->schema() && !workspace_->busy() && workspace_->rows().cachedRowCount() > 0); }();
        workspace_->toggleLock();
        // Unlocking is not finished when toggleLock() returns: the window counts as writing until
        // it is done, and a commit needs the gate free.
        [&] { QTRY_VERIFY(!workspace_->writing() && workspace_->unlocked()); }();
        GuidedChangeModel& model = workspace_->guidedChanges();
        model.workspace = workspace_->guidedChangeWindow();
        model.updateAccess();
        model.invalidate();
        return model;
    }

    // Only starts the work; the caller waits for busy() to fall. With `selectedOnly` the scope
    // comes from the workspace's selectedIndices, so a test sets that function first.
    static void prepareTrim(GuidedChangeModel& model, bool selectedOnly = false) {
        model.prepareCleanup(QStringLiteral("name"), CleanupOperation::trim, {}, {}, selectedOnly);
    }

    // A task that runs until `gate` finishes.
    GuiTask waitFor(CancellationToken token, QFuture<void> gate) {
        Q_UNUSED(token);
        // Nothing here looks at the token, so a cancelled task still runs until the gate finishes.
        // The last test depends on that gap between being cancelled and having ended.
        co_await whenDone(this, std::move(gate));
    }

private Q_SLOTS:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        path_ = dir_->filePath(QStringLiteral("people.sqlite"));
        QVERIFY(test::runScript(path_, peopleScript));
    }

    // Closing is asynchronous, so the window is destroyed only after closed() has finished, and
    // before the next init() replaces the folder. Tests that never call open() have no window to
    // close.
    void cleanup() {
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
        }
        workspace_.reset();
    }

    void preparationPublishesTheReviewOfItsGeneration() {
        GuidedChangeModel& model = open();
        prepareTrim(model);
        QVERIFY(model.busy());
        QCOMPARE(model.status(), QStringLiteral("Preparing exact scope\u2026"));
        // Ignored while busy: the running preparation and its result stay.
        const std::uint64_t generation = model.generation();
        model.invalidate();
        QCOMPARE(model.generation(), generation);
        QTRY_VERIFY(!model.busy());
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QVERIFY(model.review());
        // Ids 1, 2, 3, 5 and 7 lose a blank or a tab; 4, 6 and 8 have nothing to trim.
        QCOMPARE(model.review()->updated, 5);
        QCOMPARE(model.status(),
                 QStringLiteral("Review the complete scope below. Only the first 20 changes are shown."));
        // Once idle, invalidating drops the review.
        model.invalidate();
        QVERIFY(!model.review());
        QVERIFY(model.status().isEmpty());
    }

    void closeDuringPreparationWaitsThenDiscards() {
        GuidedChangeModel& model = open();
        prepareTrim(model);
        QVERIFY(model.busy());
        // Keeps a handle of its own on the task, so it can still be asked about after close()
        // whatever the model does with its member.
        const GuiTask running = model.task;
        model.close();
        QVERIFY(running.isCancelled());
        QVERIFY(!model.review());
        // Busy until the stopped preparation has ended; its result is never shown.
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        QVERIFY(!running.isRunning());
        QVERIFY(!model.review());
        // The worker lets go of its plan separately from the busy flag, so this needs a wait of
        // its own.
        QTRY_VERIFY(!model.worker().hasPlan());
        QVERIFY(!model.policy()->enabled());
    }

    void stalePreparationResultIsDropped() {
        GuidedChangeModel& model = open();
        prepareTrim(model);
        const GuiTask first = model.task;
        // The window closes the sheet and opens it again: the first result belongs to an old use.
        model.close();
        QTRY_VERIFY(!first.isRunning() && !model.busy());
        QVERIFY(!model.review());
        QVERIFY(!model.error());
        // close() leaves the write policy disabled, so access is worked out again before the
        // second use.
        model.updateAccess();
        prepareTrim(model);
        QTRY_VERIFY(!model.busy());
        QVERIFY(model.review());
    }

    void commitSavesEmptiesUndoAndReloads() {
        GuidedChangeModel& model = open();
        // An entry to lose: without it, the count of 0 after the commit would prove nothing.
        workspace_->undo().push(new QUndoCommand(QStringLiteral("edit")));
        QCOMPARE(workspace_->undo().count(), 1);
        prepareTrim(model);
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.review(), qPrintable(model.error().value_or(QString())));
        bool wrote = false;
        connect(workspace_.get(), &Workspace::writingChanged, this, [&] { wrote |= workspace_->writing(); });
        model.commit();
        QVERIFY(model.busy());
        // The window is already writing when commit() returns, so no other write can slip in
        // before the first event is handled.
        QVERIFY(workspace_->writing());
        QCOMPARE(model.status(), QStringLiteral("Creating recovery snapshot and saving\u2026"));
        QTRY_VERIFY(!model.busy());
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(model.status(), QStringLiteral("Saved 5 changes. Recovery copy is available in Snapshots."));
        QVERIFY(!model.review());
        QVERIFY(wrote);
        QVERIFY(!workspace_->writing());
        QCOMPARE(workspace_->undo().count(), 0);
        QCOMPARE(nameOf(path_, 3), QStringLiteral("Cy"));
        QCOMPARE(nameOf(path_, 7), QStringLiteral("Gus"));
        // The table was read again.
        QTRY_VERIFY(workspace_->cachedRow(0) && workspace_->cachedRow(0)->values.at(1).display() == u"Ann");
    }

    void commitIsRefusedWhileAnotherWriteRuns() {
        GuidedChangeModel& model = open();
        prepareTrim(model);
        QTRY_VERIFY(!model.busy());
        QVERIFY(model.review());
        // Holding the gate's ticket stands for another write in progress; the window counts as
        // writing until it is released.
        WriteTicket other = workspace_->gate().take();
        QVERIFY(other);
        model.commit();
        QVERIFY(!model.busy());
        QCOMPARE(model.error().value_or(QString()),
                 QStringLiteral("Another change of this window is still being written. Try again when it ends."));
        QVERIFY(model.review()); // still there to save once the other write ends
        QCOMPARE(nameOf(path_, 1), QStringLiteral(" Ann"));
        // The refused commit took nothing: the other write's ticket alone keeps the window writing.
        QVERIFY(workspace_->writing());
        other.release();
        QVERIFY(!workspace_->writing());
    }

    // Every reason the window's write gate gives for turning the commit away reaches the error
    // line, except the lock, for which the window shows its read-only hint.
    void commitShowsWhyTheGateRefusedIt_data() {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("no session") << QStringLiteral("session") << QStringLiteral("No database is open.");
        QTest::newRow("file replaced")
            << QStringLiteral("replaced") << QStringLiteral("Database file moved, removed or replaced. Reopen to continue.");
        QTest::newRow("file removed")
            << QStringLiteral("removed") << QStringLiteral("Database file moved, removed or replaced. Reopen to continue.");
        // An empty sentence means no error text: the check below turns a missing error into an
        // empty string before comparing.
        QTest::newRow("locked") << QStringLiteral("locked") << QString();
    }

    void commitShowsWhyTheGateRefusedIt() {
        QFETCH(QString, refusal);
        QFETCH(QString, sentence);
        GuidedChangeModel& model = open();
        prepareTrim(model);
        QTRY_VERIFY(!model.busy());
        // The review must exist before the refusal is set up, so that the gate is what turns the
        // commit away and not a lack of anything to save.
        QVERIFY2(model.review(), qPrintable(model.error().value_or(QString())));
        const QString other = dir_->filePath(QStringLiteral("other.sqlite"));
        if (refusal == u"session") {
            workspace_->database().closeSession();
        } else if (refusal == u"replaced") {
            QVERIFY(test::runScript(other, peopleScript));
            // std::rename replaces an existing file on POSIX systems, while QFile::rename refuses
            // to. The path then names a different file from the one the window opened.
            QCOMPARE(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path_).constData()), 0);
        } else if (refusal == u"removed") {
            QVERIFY(QFile::remove(path_));
        } else {
            workspace_->toggleLock();
            QTRY_VERIFY(!workspace_->writing() && !workspace_->unlocked());
        }
        model.commit();
        QVERIFY(!model.busy());
        QVERIFY(!workspace_->writing());
        QCOMPARE(model.error().value_or(QString()), sentence);
        QCOMPARE(workspace_->readOnlyHint(), refusal == u"locked");
    }

    void selectedRowsScope() {
        GuidedChangeModel& model = open();
        // No selection: nothing starts.
        workspace_->selectedIndices = [] { return QSet<int>(); };
        prepareTrim(model, true);
        QVERIFY(!model.busy());
        QCOMPARE(model.error().value_or(QString()), QStringLiteral("Select rows in the grid first."));

        // Positions 0 to 2 hold " Ann", "Bob " and " Cy ": the stager finds them by identity.
        workspace_->selectedIndices = [] { return QSet<int>{0, 1, 2, 3}; };
        prepareTrim(model, true);
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.review(), qPrintable(model.error().value_or(QString())));
        // Position 3 holds 'Dee', which is scanned but has nothing to trim, hence four scanned and
        // three updated.
        QCOMPARE(model.review()->scanned, 4);
        QCOMPARE(model.review()->updated, 3);
    }

    void selectedRowsThatMovedAreRefused() {
        GuidedChangeModel& model = open();
        // Another program deletes the first row after the grid showed it.
        QVERIFY(test::runScript(path_, "DELETE FROM people WHERE id = 1;"));
        workspace_->selectedIndices = [] { return QSet<int>{0}; };
        prepareTrim(model, true);
        // Unlike an empty selection, which is refused at once, a moved row is found only when the
        // preparation looks for it in the file, so the error comes after a wait.
        QTRY_VERIFY(!model.busy());
        QVERIFY(!model.review());
        // Builds the expected text through DatabaseError, so the check follows the way that class
        // words its descriptions.
        QCOMPARE(model.error().value_or(QString()),
                 DatabaseError(QStringLiteral("Selected rows moved. Refresh and select again."), 1)
                     .errorDescription());
        QCOMPARE(model.status(), QStringLiteral("No changes saved."));
    }

    void lockedWindowPreparesNothing() {
        GuidedChangeModel& model = open();
        workspace_->toggleLock();
        QTRY_VERIFY(!workspace_->writing() && !workspace_->unlocked());
        prepareTrim(model);
        QVERIFY(!model.busy());
        QVERIFY(!model.error());
        QVERIFY(workspace_->readOnlyHint());
    }
    void guidedChangesWriteOnlyWhileTheWindowAllowsIt() {
        GuidedChangeModel model(test::windowServices().snapshots);
        const auto& policy = *model.policy();
        QVERIFY(!policy.enabled());
        model.accessChanged(WriteAccess::revoked); // the file must be reopened
        QVERIFY(!policy.enabled());
        model.accessChanged(WriteAccess::readOnly); // locked, or a snapshot
        QVERIFY(!policy.enabled());
        model.accessChanged(WriteAccess::writable);
        QVERIFY(policy.enabled());

        // Taken while writing is allowed, to show below that closing also voids a ticket handed
        // out earlier.
        const std::int64_t ticket = policy.ticket();
        model.setBusy(true);
        model.close();
        QVERIFY(!policy.enabled());
        QTRY_VERIFY(!model.busy()); // nothing was running
        bool refused = false;
        try {
            policy.check(ticket);
        } catch (const DatabaseError&) {
            refused = true;
        }
        QVERIFY(refused);
        refused = false;
        try {
            // Either call may throw, the one that asks for a ticket or the one that checks it;
            // both count as a refusal.
            policy.check(policy.ticket()); // no ticket is handed out after the close
        } catch (const DatabaseError&) {
            refused = true;
        }
        QVERIFY(refused);
    }

    void guidedChangesStayBusyUntilTheStoppedTaskEnds() {
        GuidedChangeModel model(test::windowServices().snapshots);
        QPromise<void> gate;
        gate.start();
        // The coroutine is suspended on the gate, so the model has a task that cannot end until
        // the test lets it.
        const GuiTask running = waitFor(CancellationToken(), gate.future());
        model.task = running;
        model.setBusy(true);
        model.close();
        QVERIFY(running.isCancelled());
        QVERIFY(model.busy());
        gate.finish();
        // The task resumes through the event loop after finish(), so busy() falls some time later
        // and not within the call.
        QTRY_VERIFY(!model.busy());
    }
};

ORVIK_QTEST_MAIN(GuidedChangeModelTest)
#include "tst_guidedchangemodel.moc"
