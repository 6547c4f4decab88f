/*
 * Runs WhatChangedModel against a real SnapshotService whose store lies in a temporary folder,
 * with a small SQLite file as the source. The model's requests return while their work is still
 * going on, so a test checks the busy state directly after the call and then lets the event loop
 * run until the work ends. Results are read twice, from the model and from the store, because the
 * two can disagree when something else has replaced the baseline. The tests share the service, the
 * source file and a held clock, all but the clock made anew for each run.
 */
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Support/HeldClock.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

using namespace orvik;

namespace {

// Expected in status(), with error() empty: a cancel is not reported as a failure.
const QString cancelledSentence = QStringLiteral("Cancelled. Refresh to check for captures that finished.");
// Expected in error(), with status() empty, when the model asks for work on a baseline the store
// no longer has selected.
const QString baselineChangedSentence =
    QStringLiteral("The baseline changed in another window. Refresh What Changed before continuing.");

// True while some lease holds the snapshot.
bool leaseHeld(const SnapshotService& service, const Snapshot& snapshot) {
    // The probe tries to take the lock itself without waiting. A flock belongs to an open file
    // description, so this fresh descriptor conflicts with a lease held in the same process too.
    const QString file = service.folder(snapshot) + QStringLiteral("/.lease");
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    // A lease file that can't be opened counts as not held, so a wrong path fails the caller's
    // check instead of passing it.
    if (fd < 0)
        return false;
    // EWOULDBLOCK alone means that someone else holds the lock; other errors don't count as a
    // lease. errno is read before close(), which may change it.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    // If the probe did get the lock, closing its descriptor has already released it.
    return held;
}

} // namespace

class WhatChangedModelTest : public QObject {
    Q_OBJECT

private:
    // Holds both the store and the source file; removing it deletes them.
    std::unique_ptr<QTemporaryDir> folder;
    test::HeldClock clock; // the store's: its reports of progress follow it
    // Shared with the models of a test, so two models on it act like two windows on one store.
    std::shared_ptr<SnapshotService> service;
    QString source;

    // Loads `model` on the test's source and waits for the load to end without a failure.
    void loaded(WhatChangedModel& model) {
        // The QTest macros return from the function they stand in, so a failed check here ends
        // this helper and marks the test as failed, but the caller goes on.
        model.load(source);
        QTRY_VERIFY(model.loaded() && !model.busy());
        QCOMPARE(model.error(), std::nullopt);
    }

    // Serves for a first capture and for a replacement alike. The busy check comes before any
    // event is handled, so it sees the request itself start the work.
    void captured(WhatChangedModel& model) {
        model.captureBaseline();
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QVERIFY(model.baseline().has_value());
    }

    // Asks the store, not the model, so a test can tell what was really saved.
    QList<Snapshot> history() const { return finishedResult(service->history(source)); }

private Q_SLOTS:
    // Runs before each test function and each data row, so a history always starts empty and the
    // counts in the tests are exact.
    void init() {
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        service = std::make_shared<SnapshotService>(folder->filePath(QStringLiteral("store")), clock.clock());
        source = folder->filePath(QStringLiteral("shop.sqlite"));
        // The two rows are the state a baseline captures; tests that need a difference insert a
        // third.
        QVERIFY(test::runScript(source, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                                        "INSERT INTO items(name) VALUES ('tea'), ('mug');"));
    }

    void cleanup() {
        // The store goes before the folder its files are in.
        service.reset();
        folder.reset();
    }

    void loadShowsNoBaselineThenCaptureSetsIt() {
        WhatChangedModel model(service);
        QVERIFY(!model.loaded());
        model.load(source);
        // No event has been handled since load(), so the model must already be busy and show its
        // status when the call returns.
        QVERIFY(model.busy());
        QCOMPARE(model.status(), QStringLiteral("Loading baseline…"));
        QTRY_VERIFY(!model.busy());
        QVERIFY(model.loaded());
        QCOMPARE(model.baseline(), std::nullopt);
        QCOMPARE(model.baselineID(), std::nullopt);
        // The size estimate comes with the load and needs no baseline.
        QVERIFY(model.estimate().has_value());
        QVERIFY(model.estimate()->bytes > 0);
        QCOMPARE(model.status(), QString());
        QCOMPARE(model.error(), std::nullopt);

        model.captureBaseline();
        QCOMPARE(model.status(), QStringLiteral("Capturing baseline…"));
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.status(),
                 QStringLiteral("Baseline captured. Make changes in your other app, then compare."));
        QVERIFY(model.baseline().has_value());
        QCOMPARE(model.baselineID(), std::optional<QUuid>(model.baseline()->id));
        // Progress belongs to a running capture and is gone once it ends.
        QCOMPARE(model.progress(), std::nullopt);
        // The model must show what the store recorded, both the id and the snapshot it names.
        const BaselineSelection stored = finishedResult(service->baseline(source));
        QCOMPARE(stored.id, model.baselineID());
        QCOMPARE(stored.snapshot, model.baseline());
    }

    // One column chooses who replaces the baseline, a second model or the store directly; the
    // other chooses the request that must then be refused.
    void staleBaselineIsRefused_data() {
        QTest::addColumn<bool>("bySecondModel");
        QTest::addColumn<bool>("clearing");
        QTest::newRow("compare, replaced by another window") << true << false;
        QTest::newRow("compare, replaced through the store") << false << false;
        QTest::newRow("clear, replaced by another window") << true << true;
    }

    void staleBaselineIsRefused() {
        QFETCH(bool, bySecondModel);
        QFETCH(bool, clearing);
        WhatChangedModel model(service);
        loaded(model);
        captured(model);
        // A copy, as the model's baseline changes when it is loaded again at the end.
        const Snapshot shown = *model.baseline();

        std::optional<QUuid> replacement;
        if (bySecondModel) {
            // The second model lives only in this block, so its new id is copied out before it
            // goes.
            WhatChangedModel other(service);
            loaded(other);
            QCOMPARE(other.baselineID(), std::optional<QUuid>(shown.id));
            captured(other);
            replacement = other.baselineID();
        } else {
            // Names the baseline to be replaced, where a first capture passes nullopt.
            replacement = finishedResult(service->captureBaseline(source, shown.id)).id;
        }
        QVERIFY(replacement && *replacement != shown.id);
        // Counted after the replacement: the shown baseline and its successor make 2. The refused
        // request must leave it at 2.
        const qsizetype snapshots = history().size();

        if (clearing)
            model.clearBaseline();
        else
            model.compareCurrent();
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::optional<QString>(baselineChangedSentence));
        QCOMPARE(model.status(), QString());
        QCOMPARE(model.comparison(), std::nullopt);
        // The sheet still shows what it showed; the store kept the other window's baseline.
        QCOMPARE(model.baseline(), std::optional<Snapshot>(shown));
        // A refused compare must not leave a capture of the current database behind.
        QCOMPARE(history().size(), snapshots);
        QCOMPARE(finishedResult(service->baseline(source)).id, replacement);

        // Refreshing shows the other window's baseline.
        loaded(model);
        // A refusal doesn't lock the model up: loading again is enough to take over the new
        // baseline.
        QCOMPARE(model.baselineID(), replacement);
    }

    void compareWithCurrentHoldsBothCaptures() {
        WhatChangedModel model(service);
        loaded(model);
        captured(model);
        const Snapshot baseline = *model.baseline();
        QVERIFY(test::runScript(source, "INSERT INTO items(name) VALUES ('spoon');"));

        model.compareCurrent();
        QCOMPARE(model.status(), QStringLiteral("Capturing current database…"));
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.status(), QString());
        QVERIFY(model.comparison().has_value());
        // This copy keeps the first comparison's id and captures at hand after the model lets go
        // of its own below.
        const PreparedSnapshotComparison first = *model.comparison();
        QVERIFY(first.before && first.after);
        QCOMPARE(first.before->snapshot(), baseline);
        QVERIFY(first.after->snapshot().id != baseline.id);
        // Both captures must be under a lease while the comparison is in use.
        QVERIFY(leaseHeld(*service, first.before->snapshot()));
        QVERIFY(leaseHeld(*service, first.after->snapshot()));
        // The current capture is listed before the baseline; the baseline stays.
        QList<Snapshot> listed = history();
        QCOMPARE(listed.size(), 2);
        // The comparison carries the id of its current capture, not that of the baseline.
        QCOMPARE(listed.first().id, first.id());
        QCOMPARE(model.baselineID(), std::optional<QUuid>(baseline.id));

        // A second comparison is a new one with a capture of its own.
        model.setComparison(std::nullopt);
        model.compareCurrent();
        QTRY_VERIFY(!model.busy());
        QVERIFY(model.comparison().has_value());
        QVERIFY(model.comparison()->id() != first.id());
        QCOMPARE(model.comparison()->before->snapshot().id, baseline.id);
        // One baseline and two captures of the current database, one for each comparison.
        QCOMPARE(history().size(), 3);
    }

    void clearBaselineKeepsTheSnapshot() {
        WhatChangedModel model(service);
        loaded(model);
        captured(model);
        const QUuid id = model.baseline()->id;

        model.clearBaseline();
        QCOMPARE(model.status(), QStringLiteral("Clearing baseline…"));
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.status(), QStringLiteral("Baseline cleared. The saved snapshot remains in history."));
        QCOMPARE(model.baseline(), std::nullopt);
        QCOMPARE(model.baselineID(), std::nullopt);
        // A default BaselineSelection has neither an id nor a snapshot: the store has forgotten
        // the selection, while the history below still lists the capture.
        QCOMPARE(finishedResult(service->baseline(source)), BaselineSelection());
        const QList<Snapshot> listed = history();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().id, id);

        // Without a baseline there is nothing to clear or compare: the requests are ignored.
        model.clearBaseline();
        model.compareCurrent();
        // Checked without waiting, so an ignored request must not start any work, not even
        // briefly.
        QVERIFY(!model.busy());
    }

    void cancelDuringCaptureIgnoresLaterProgress() {
        // A source of a few MB copies in several steps; the second step waits for the test.
        QVERIFY(test::runScript(source, "CREATE TABLE blobs(data BLOB);"
                                        "INSERT INTO blobs VALUES (randomblob(3000000)), (randomblob(3000000));"));
        // Written by the hook and read by the test while the hook is blocked, hence the atomics
        // and the semaphore.
        struct Gate {
            std::atomic<int> steps{0};
            std::atomic<bool> waiting{false};
            QSemaphore release;
        };
        // The hook and the guard each hold a share, so the gate stays alive for a copy step that
        // is still running when the test function returns.
        const auto gate = std::make_shared<Gate>();
        service->setAfterCopyStepForTesting([gate] {
            // Counts from 1: step 1 passes, step 2 waits, and step 3 and later pass again.
            if (++gate->steps != 2)
                return;
            gate->waiting = true;
            // Gives up after 20 seconds, so a lost release delays the store but can't hang it.
            gate->release.tryAcquire(1, 20000);
        });
        // A failing check never leaves the store waiting.
        const auto unblock = qScopeGuard([gate] { gate->release.release(); });

        WhatChangedModel model(service);
        loaded(model);
        model.captureBaseline();
        QTRY_VERIFY(gate->waiting.load());
        // The first step's report arrives while the capture runs.
        QTRY_VERIFY(model.progress().has_value());
        // Strictly between the ends, which shows that the report came from a copy under way.
        QVERIFY(*model.progress() > 0.0 && *model.progress() < 1.0);
        // Time for a report passes during the step the store waits in: it reports again after it.
        clock.advance(1.0);

        // The store is still held in step 2 here, so the checks below show that the model lets go
        // at once, without waiting for the capture to end.
        model.cancel();
        QCOMPARE(model.status(), cancelledSentence);
        QVERIFY(!model.busy());
        QCOMPARE(model.progress(), std::nullopt);
        gate->release.release();
        // Once the store is idle again, the capture has ended; then its last report and its end
        // reach the model.
        const QList<Snapshot> listed = history();
        // The cancelled capture left no snapshot.
        QVERIFY(listed.isEmpty());
        // Delivers what the store posted for the model. Without this the checks below would pass
        // simply because nothing had arrived yet.
        QVERIFY(test::handlePostedEvents());
        QVERIFY(gate->steps.load() >= 2);
        QCOMPARE(model.progress(), std::nullopt);
        QCOMPARE(model.status(), cancelledSentence);
        QVERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.baseline(), std::nullopt);

        // The buttons work again.
        service->setAfterCopyStepForTesting({});
        // The cancelled request must not block a new one. The hook was taken out first, so this
        // capture runs through without a gate.
        captured(model);
        QCOMPARE(finishedResult(service->baseline(source)).id, model.baselineID());
    }
};

// The include that follows brings in the code moc writes for this class. It is needed because a
// Q_OBJECT class is declared in a .cpp file, and it must come after the class.
ORVIK_QTEST_MAIN(WhatChangedModelTest)
#include "tst_whatchangedmodel.moc"
