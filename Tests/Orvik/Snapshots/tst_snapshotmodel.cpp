/*
 * Tests how SnapshotModel lists, creates, renames, deletes and cancels snapshots, against a real
 * SnapshotService working on SQLite files in a temporary folder. Before each test, init builds a
 * new store and source database; tests that need starting snapshots make them through the service,
 * not the model. The model's requests set busy and status before they return, and their results
 * come in while a QTRY wait runs the event loop. Checks placed straight after a call therefore see
 * the running state, and checks after the wait see the outcome. The cancellation test also holds a
 * copy at its second step, so that it can act while the copy is unfinished.
 */
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Support/HeldClock.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

using namespace orvik;

namespace {

template <class T>
T await(QFuture<T> future) {
    return finishedResult(std::move(future));
}

// The sentence the store's refusal of `future` carries.
QString refusalOf(QFuture<void> future) {
    try {
        // Rethrows the exception stored in the future, so a refusal lands in the catch below; a
        // future that succeeds yields a null string, which callers detect with isEmpty().
        future.waitForFinished();
    } catch (...) {
        return failureSentence(std::current_exception());
    }
    return {};
}

// Holds a capture at its second copy step until released.
struct CopyGate {
    // Guards the three values below, which the copying side and the test both touch.
    std::mutex mutex;
    std::condition_variable changed;
    int steps = 0;
    bool reached = false;
    bool released = false;

    void step() {
        std::unique_lock lock(mutex);
        // Only the second call stops here: steps goes 1 (return), 2 (wait), 3 and up (return). By
        // the second step a copy has begun but need not be complete.
        if (++steps != 2)
            return;
        reached = true;
        changed.notify_all();
        // The wait gives up the mutex, so hasReached() and release() can run meanwhile. The
        // predicate covers spurious wake-ups and a release() that came first, in which case
        // nothing blocks.
        changed.wait(lock, [this] { return released; });
    }
    bool hasReached() {
        std::lock_guard lock(mutex);
        return reached;
    }
    void release() {
        std::lock_guard lock(mutex);
        // Never set back to false, so a gate serves one pause and calling release() twice does no
        // harm.
        released = true;
        changed.notify_all();
    }
};

} // namespace

class TestSnapshotModel : public QObject {
    Q_OBJECT

private:
    // Holds both the store and the source file, so it has to outlive service_.
    std::unique_ptr<QTemporaryDir> folder_;
    test::HeldClock clock_; // the store's: its reports of progress follow it
    std::shared_ptr<SnapshotService> service_;
    QString source_;

    // A source database of about `kilobytes` KiB of random rows.
    void fillSource(int kilobytes) {
        // The recursion yields i = 1 up to `kilobytes`, one row of 1000 random bytes for each: 20
        // gives 20 rows and about 20,000 bytes. The script creates table t, so the file must not
        // have that table yet.
        const QByteArray script = "CREATE TABLE t (id INTEGER PRIMARY KEY, x BLOB);"
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                  QByteArray::number(kilobytes) + ") INSERT INTO t (x) SELECT randomblob(1000) FROM n;";
        QVERIFY(test::runScript(source_, script.constData()));
    }

    Snapshot capture(const std::optional<QString>& label) { return await(service_->create(source_, label)); }

    void loadAndWait(SnapshotModel& model) {
        model.load(source_);
        // load() turns busy before it returns; if it did not, the wait below could pass before any
        // loading had started.
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
    }

private Q_SLOTS:
    void init() {
        folder_ = std::make_unique<QTemporaryDir>();
        QVERIFY(folder_->isValid());
        const QString root = folder_->filePath(QStringLiteral("store"));
        // Creates the store folder with access for its owner only.
        QVERIFY(QDir().mkdir(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The service gets the held clock, so time for its progress reports moves only when a test
        // advances it.
        service_ = std::make_shared<SnapshotService>(root, clock_.clock());
        source_ = folder_->filePath(QStringLiteral("source.sqlite"));
        fillSource(20);
    }

    void cleanup() {
        // The service goes first because its store lies in the folder, which is deleted with the
        // QTemporaryDir.
        service_.reset();
        folder_.reset();
    }

    void blankNameCreatesUntitledSnapshotAtTheTopSelected() {
        const Snapshot earlier = capture(QStringLiteral("Earlier"));
        SnapshotModel model(service_);
        loadAndWait(model);
        QCOMPARE(model.snapshots(), QList<Snapshot>{earlier});
        QVERIFY(model.estimate().has_value());
        QVERIFY(model.canCreate());
        QCOMPARE(model.status(), QString());

        // Counts the earlier snapshot, so the two passes expect 2 and then 3 rows. The labels
        // cover a null string and one made only of spaces and a tab.
        int expectedCount = 1;
        for (const QString& label : {QString(), QStringLiteral("  \t ")}) {
            model.create(label);
            QVERIFY(model.busy());
            QVERIFY(!model.canCreate());
            QCOMPARE(model.status(), QStringLiteral("Creating snapshot…"));
            // A request made while an operation runs is dropped.
            model.create(QStringLiteral("Dropped"));
            QTRY_VERIFY(!model.busy());
            ++expectedCount;

            QCOMPARE(model.snapshots().size(), expectedCount);
            const Snapshot& created = model.snapshots().first();
            // Both blank forms are stored as no label at all, not as an empty one; title() then
            // supplies the word "Snapshot".
            QCOMPARE(created.label, std::nullopt);
            QCOMPARE(created.title(), QStringLiteral("Snapshot"));
            QCOMPARE(model.selected(), std::optional<QUuid>(created.id));
            QCOMPARE(model.selection()->id, created.id);
            QCOMPARE(model.status(), QStringLiteral("Snapshot created"));
            QCOMPARE(model.error(), std::nullopt);
            QCOMPARE(model.progress(), std::nullopt);
            // New rows go in at the front, so the earliest snapshot stays last after each pass.
            QCOMPARE(model.snapshots().last(), earlier);
        }
        // The model's list must match the store's in content and order, which also shows that the
        // dropped request left nothing behind.
        QCOMPARE(await(service_->history(source_)), model.snapshots());
    }

    void renamingToBlankRemovesTheLabel() {
        const Snapshot named = capture(QStringLiteral("Named"));
        SnapshotModel model(service_);
        // Selects an id before anything is listed; loading has to keep it, so that selection()
        // finds the row afterwards.
        model.setSelected(named.id);
        loadAndWait(model);
        QCOMPARE(model.selection()->label, std::optional<QString>(QStringLiteral("Named")));

        model.rename(QStringLiteral("   "));
        QCOMPARE(model.status(), QStringLiteral("Renaming…"));
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.snapshots().size(), 1);
        // Blank text takes the label away instead of storing three spaces, and the row keeps its
        // id and its selection.
        QCOMPARE(model.snapshots().first().label, std::nullopt);
        QCOMPARE(model.snapshots().first().title(), QStringLiteral("Snapshot"));
        QCOMPARE(model.selected(), std::optional<QUuid>(named.id));
        QCOMPARE(await(service_->history(source_)), model.snapshots());
    }

    void refusedDeleteKeepsTheRowAndShowsTheStoresSentence_data() {
        QTest::addColumn<bool>("baseline");
        // The two rows reach a refusal by different routes: one snapshot is refused for its kind,
        // the other for as long as a lease on it is held.
        QTest::newRow("What-Changed baseline") << true;
        QTest::newRow("open in another tab") << false;
    }

    void refusedDeleteKeepsTheRowAndShowsTheStoresSentence() {
        QFETCH(bool, baseline);
        std::shared_ptr<SnapshotLease> lease;
        Snapshot target;
        if (baseline) {
            target = await(service_->captureBaseline(source_, std::nullopt));
        } else {
            target = capture(QStringLiteral("Open elsewhere"));
            // Holding this lease is what makes the store refuse the delete, so it has to live past
            // the first deleteSelected().
            lease = await(service_->open(target));
        }
        SnapshotModel model(service_);
        loadAndWait(model);
        model.setSelected(target.id);
        const QList<Snapshot> listed = model.snapshots();
        QCOMPARE(listed.size(), 1);

        model.deleteSelected();
        QCOMPARE(model.status(), QStringLiteral("Deleting…"));
        QTRY_VERIFY(!model.busy());
        // Puts the same request to the store directly. It is refused as well, so it changes
        // nothing and yields the exact sentence the model should show.
        const QString sentence = refusalOf(service_->deleteSnapshot(target));
        QVERIFY(!sentence.isEmpty());
        QCOMPARE(model.error(), std::optional<QString>(sentence));
        QCOMPARE(model.status(), QString());
        QCOMPARE(model.snapshots(), listed);
        QCOMPARE(model.selected(), std::optional<QUuid>(target.id));

        // A baseline has no lease to give up, so its case ends with the refusal.
        if (baseline)
            return;
        // Once the other tab lets go, the same request removes the row and the selection.
        lease.reset();
        model.deleteSelected();
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QVERIFY(model.snapshots().isEmpty());
        QCOMPARE(model.selected(), std::nullopt);
        QVERIFY(await(service_->history(source_)).isEmpty());
    }

    void failingEstimateKeepsTheListAndDisablesCreate() {
        const Snapshot earlier = capture(std::nullopt);
        {
            // The same file (its identity stays), no longer a database.
            QFile file(source_);
            // ReadWrite does not truncate, so the write replaces the first 4096 bytes in place,
            // the SQLite header among them.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.write(QByteArray(4096, 'x')) == 4096);
        }
        SnapshotModel model(service_);
        loadAndWait(model);
        // The list and the estimate succeed or fail separately: the snapshot taken earlier is
        // still listed although its source can't be read.
        QCOMPARE(model.snapshots(), QList<Snapshot>{earlier});
        QCOMPARE(model.estimate(), std::nullopt);
        QVERIFY(model.error().has_value() && !model.error()->isEmpty());
        QCOMPARE(model.status(), QString());
        QVERIFY(!model.canCreate());

        // Loading again starts from an empty list without the earlier error, then lists afresh.
        QVERIFY(QFile::resize(source_, 0));
        model.load(source_);
        QVERIFY(model.busy());
        // These checks run before the event loop does, so they see the state load() itself leaves:
        // old rows, estimate and error are gone at once.
        QVERIFY(model.snapshots().isEmpty());
        QCOMPARE(model.estimate(), std::nullopt);
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.status(), QStringLiteral("Loading snapshots…"));
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.snapshots(), QList<Snapshot>{earlier});
        QVERIFY(model.estimate().has_value());
        QVERIFY(model.canCreate());
    }

    void progressFraction_data() {
        QTest::addColumn<qint64>("copied");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("fraction"); // negative: indeterminate
        QTest::newRow("no total yet") << qint64(0) << qint64(0) << -1.0;
        QTest::newRow("negative total") << qint64(0) << qint64(-1) << -1.0;
        QTest::newRow("part") << qint64(3) << qint64(4) << 0.75;
        QTest::newRow("done") << qint64(9) << qint64(9) << 1.0;
    }

    void progressFraction() {
        QFETCH(qint64, copied);
        QFETCH(qint64, total);
        QFETCH(double, fraction);
        const std::optional<double> shown = SnapshotProgress{copied, total}.fraction();
        // The table can't hold an empty optional, so -1.0 stands for one. The other fractions,
        // such as 3 / 4 = 0.75, are exact in binary, so plain equality is enough.
        QCOMPARE(shown, fraction < 0 ? std::nullopt : std::optional<double>(fraction));
    }

    void cancellingACaptureSaysCancelledAndIgnoresLaterProgress() {
        // Empties the file init() filled, as creating table t a second time would fail. The new
        // 4000 rows hold about 4 MB, so that the copy takes more than one step.
        QVERIFY(QFile::resize(source_, 0));
        fillSource(4000);
        // Captured before the hook is installed, so the gate can't hold this one.
        const Snapshot earlier = capture(QStringLiteral("Earlier"));
        auto gate = std::make_shared<CopyGate>();
        service_->setAfterCopyStepForTesting([gate] { gate->step(); });
        // A failed check returns from the test early; without this guard the copy would then wait
        // at the gate for ever.
        const auto release = qScopeGuard([gate] { gate->release(); });

        SnapshotModel model(service_);
        loadAndWait(model);
        model.setSelected(earlier.id);
        const QList<Snapshot> listed = model.snapshots();

        model.create(QStringLiteral("Paused"));
        QTRY_VERIFY(gate->hasReached());
        QTRY_VERIFY(model.progress().has_value());
        QVERIFY(*model.progress() > 0.0 && *model.progress() < 1.0);
        const std::uint64_t captureGeneration = model.generation();
        // The reporter is tied to the generation of this capture, which lets the model tell its
        // reports from those that belong to a later state.
        const SnapshotService::Progress report = model.progressReporter(captureGeneration);

        // A report without a page count shows the indeterminate indicator.
        report(SnapshotProgress{0, 0});
        QTRY_COMPARE(model.progress(), std::nullopt);
        report(SnapshotProgress{1, 2});
        QTRY_COMPARE(model.progress(), std::optional<double>(0.5));

        model.cancel();
        QCOMPARE(model.status(), QStringLiteral("Cancelled"));
        // The gate is still closed, so the copy has not ended: cancel() frees the model at once
        // without waiting for it.
        QVERIFY(!model.busy());
        QCOMPARE(model.progress(), std::nullopt);
        QVERIFY(model.canCreate());

        // The spies start after cancel(), so the signals cancel() itself sends are not counted.
        QSignalSpy progressChanges(&model, &SnapshotModel::progressChanged);
        QSignalSpy statusChanges(&model, &SnapshotModel::statusChanged);
        // The same call moved progress to 0.5 before; after the cancellation it must have no
        // effect.
        report(SnapshotProgress{1, 2});
        // Time for a report passes during the pause, so the copy reports once more before it stops.
        clock_.advance(1.0);
        gate->release();
        // The store holds only what it held before the capture, so the cancelled copy left no
        // snapshot.
        QCOMPARE(await(service_->history(source_)), listed);
        // Late reports travel as events, so they are let through before the counts are read;
        // otherwise zero would prove nothing.
        QVERIFY(test::handlePostedEvents());
        QCOMPARE(progressChanges.count(), 0);
        QCOMPARE(statusChanges.count(), 0);
        QCOMPARE(model.status(), QStringLiteral("Cancelled"));
        QCOMPARE(model.progress(), std::nullopt);
        QCOMPARE(model.snapshots(), listed);
        QCOMPARE(model.selected(), std::optional<QUuid>(earlier.id));
        QCOMPARE(model.error(), std::nullopt);
    }
};

// The class has Q_OBJECT in a .cpp file, so its moc output must be included after the class, as
// the next line does.
ORVIK_QTEST_MAIN(TestSnapshotModel)
#include "tst_snapshotmodel.moc"
