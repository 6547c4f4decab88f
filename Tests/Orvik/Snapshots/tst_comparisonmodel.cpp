/*
 * Tests ComparisonModel against a real SnapshotService and real SQLite files. initTestCase() takes
 * one snapshot before and one after a script changes the source, and the tests share that pair,
 * each with its own model. A comparison runs in the background, so tests start it, wait for busy()
 * and then loading() to end, and read the tables, pages, marks and patch from the model. Other
 * tests break this path on purpose: by cancelling, closing the engine early, occupying the
 * comparison from elsewhere or handing over mismatched leases.
 */
#include "Orvik/Snapshots/ComparisonModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace orvik;

namespace {

// 250 updated rows in "items", two tables without a primary key and one redefined table.
const char* const beforeScript =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
    "INSERT INTO items SELECT i, 'v' || i FROM n;"
    "CREATE TABLE loose1(v); CREATE TABLE loose2(v);"
    "CREATE TABLE shape(id INTEGER PRIMARY KEY, v);";
// Each value gets an x, so v7 becomes v7x and all 250 rows count as updated without any being
// added or removed. The extra column changes the definition of shape.
const char* const afterScript =
    "UPDATE items SET v = v || 'x';"
    "ALTER TABLE shape ADD COLUMN w;";

template <class T>
T await(QFuture<T> future) {
    return finishedResult(std::move(future));
}

// Waits for the page being loaded without polling.
bool pageLoaded(ComparisonModel& model) {
    // A page that has already arrived gives no further signal, so waiting is limited to a load
    // still under way. The state is read again afterwards, so a wait that ran out returns false.
    // The test with a thousand pages calls this 2000 times, where polling would add up.
    if (model.loading()) {
        QSignalSpy ended(&model, &ComparisonModel::loadingChanged);
        ended.wait(test::eventWaitMilliseconds);
    }
    return !model.loading();
}

// Builds the expected message through DatabaseError itself, so the tests depend on the detail text
// and not on how errorDescription() words the rest.
QString sentence(const QString& detail) {
    return DatabaseError(detail, 1).errorDescription();
}

} // namespace

class ComparisonModelTest : public QObject {
    Q_OBJECT

private:
    // Declared first and so destroyed last, after the service that works inside the folder.
    QTemporaryDir folder_;
    std::shared_ptr<SnapshotService> service_;
    // Newest first, as the snapshot sheet lists them: the After snapshot, then the Before one.
    QList<Snapshot> snapshots_;

    std::unique_ptr<ComparisonModel> makeModel() {
        auto model = std::make_unique<ComparisonModel>(service_);
        model->setAfter(snapshots_[0].id);
        model->setBefore(snapshots_[1].id);
        return model;
    }

    // Compares and waits for the result and the first page of its first table.
    void compareToEnd(ComparisonModel& model) {
        model.compare(snapshots_);
        // compare() must report busy before it returns; otherwise the wait below could end before
        // the work had begun.
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.completed(), qPrintable(model.error().value_or(model.status())));
        QTRY_VERIFY(!model.loading());
    }

    std::shared_ptr<SnapshotLease> lease(const Snapshot& snapshot) { return await(service_->open(snapshot)); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(folder_.isValid());
        const QString root = folder_.filePath(QStringLiteral("store"));
        QVERIFY(QDir().mkpath(root));
        QVERIFY(QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        service_ = std::make_shared<SnapshotService>(root);
        const QString source = folder_.filePath(QStringLiteral("source.sqlite"));
        QVERIFY(test::runScript(source, beforeScript));
        // The source file is changed in place, so this snapshot has to be finished before the
        // second script runs.
        const Snapshot older = await(service_->create(source, QStringLiteral("before")));
        QVERIFY(test::runScript(source, afterScript));
        const Snapshot newer = await(service_->create(source, QStringLiteral("after")));
        snapshots_ = {newer, older};
    }

    void pagesMarksAndPatch() {
        auto model = makeModel();
        compareToEnd(*model);
        // The three objects are loose1 and loose2, which have no primary key, and shape, whose
        // definition changed. Together with items they make the four tables listed.
        QCOMPARE(model->status(), QStringLiteral("Comparison complete · 3 objects without row comparison"));
        QCOMPARE(model->tables().size(), 4);
        QCOMPARE(model->selectedTable(), QStringLiteral("table:items"));
        QCOMPARE(model->table()->updated, 250);

        // The 250 rows come in pages of 100, 100 and 50, numbered from 0.
        QCOMPARE(model->rows().size(), 100);
        QCOMPARE(model->pageNumber(), 0);
        QVERIFY(model->hasNext());
        const std::int64_t firstMark = model->rows().first().id;
        model->setRowIncluded(firstMark, true);

        model->next();
        QVERIFY(model->loading());
        QTRY_VERIFY(!model->loading());
        QCOMPARE(model->rows().size(), 100);
        QCOMPARE(model->pageNumber(), 1);
        const QList<DifferenceRow> second = model->rows();
        QVERIFY(second.first().id > firstMark);
        // Marks one row on each of two pages, the first of page 0 and the last of page 1, to show
        // below that marks survive paging and reloading.
        model->setRowIncluded(second.last().id, true);

        model->next();
        QTRY_VERIFY(!model->loading());
        QCOMPARE(model->rows().size(), 50);
        QCOMPARE(model->pageNumber(), 2);
        QVERIFY(!model->hasNext());
        model->next(); // nothing follows
        QVERIFY(!model->loading());
        QCOMPARE(model->pageNumber(), 2);

        model->previous();
        QTRY_VERIFY(!model->loading());
        QCOMPARE(model->pageNumber(), 1);
        // Going back loads the page again, and it must hold the same rows in the same order as on
        // the way forward.
        QCOMPARE(model->rows(), second);
        QCOMPARE(model->patchRowIDs(), (QSet<std::int64_t>{firstMark, second.last().id}));
        QVERIFY(!model->error());

        model->selectRow(second.first().id);
        QTRY_VERIFY(!model->cells().isEmpty());
        QCOMPARE(model->selectedRow(), second.first().id);
        bool changed = false;
        // The cells of a row cover more than the changed column, so the loop looks for v in
        // particular, the one column the script altered.
        for (const DifferenceCell& cell : model->cells())
            changed = changed || (cell.column == QStringLiteral("v") && cell.changed);
        QVERIFY(changed);

        model->preparePatch(PatchDirection::forward);
        QVERIFY(model->busy());
        QCOMPARE(model->status(), QStringLiteral("Preparing the SQL patch…"));
        QTRY_VERIFY(!model->busy());
        QVERIFY2(model->patch(), qPrintable(model->error().value_or(QString())));
        // The patch covers the two marked rows, not all 250. Once it is ready, the status of the
        // comparison returns in place of the progress text.
        QCOMPARE(model->patch()->rowCount, 2);
        QCOMPARE(model->status(), QStringLiteral("Comparison complete · 3 objects without row comparison"));

        // Another table: marks go, and a table without row comparison loads nothing.
        model->selectTable(QStringLiteral("table:loose1"));
        QVERIFY(model->patchRowIDs().isEmpty());
        QVERIFY(!model->patch());
        QVERIFY(!model->loading());
        QVERIFY(model->rows().isEmpty());
        QVERIFY(!model->hasNext());

        model->close();
        // Closing twice must do no harm. The result folder is expected to empty some time after
        // close(), hence the repeated check.
        model->close();
        QTRY_VERIFY(await(model->engine().resultFolder()).isEmpty());
    }

    // Each way of leaving the current result drops the marks.
    void marksAreClearedByNewWork_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("status");
        QTest::newRow("new comparison") << 0 << QStringLiteral("Comparing snapshots…");
        QTest::newRow("picker change") << 1 << QStringLiteral("Choose Compare to compare the selected snapshots.");
        QTest::newRow("cancel") << 2 << QStringLiteral("Cancelled — no complete result");
    }
    void marksAreClearedByNewWork() {
        QFETCH(int, action);
        QFETCH(QString, status);
        auto model = makeModel();
        compareToEnd(*model);
        model->setRowIncluded(model->rows().first().id, true);
        QCOMPARE(model->patchRowIDs().size(), 1);
        if (action == 0)
            model->compare(snapshots_);
        else if (action == 1)
            model->selectionChanged();
        else
            model->cancel();
        // Checked before any event is handled, so the marks must go within the call itself and not
        // when the work ends.
        QVERIFY(model->patchRowIDs().isEmpty());
        QCOMPARE(model->status(), status);
        QVERIFY(!model->completed());
        // A changed picker empties the list because it no longer belongs to the chosen snapshots,
        // while cancelling leaves it in view although completed() is false.
        if (action == 1) {
            QVERIFY(model->tables().isEmpty());
            QVERIFY(!model->selectedTable());
        }
        if (action == 2)
            QCOMPARE(model->tables().size(), 4); // the list keeps what it showed
        model->close();
        QTRY_VERIFY(!model->busy());
        // Lets late reports of the stopped work arrive; none of them may replace the cancelled
        // status, whichever action came first.
        QVERIFY(orvik::test::handlePostedEvents());
        QCOMPARE(model->status(), QStringLiteral("Cancelled — no complete result"));
    }

    void sameOrUnknownSnapshotChangesNothing() {
        auto model = makeModel();
        // Both sides now name the same snapshot. The call must be ignored before any work starts,
        // so even the status stays as empty as in a new model.
        model->setBefore(snapshots_[0].id);
        model->compare(snapshots_);
        QVERIFY(!model->busy());
        QVERIFY(model->status().isEmpty());
        // A fresh identifier matches nothing in the list handed to compare().
        model->setBefore(QUuid::createUuid());
        model->compare(snapshots_);
        QVERIFY(!model->busy());
        QVERIFY(model->status().isEmpty());
    }

    void progressAfterCancelIsDropped() {
        auto model = makeModel();
        // With a prepared pair the engine starts at once; once it is done every report of the
        // comparison waits in the event queue, ahead of its result.
        model->compare(snapshots_, PreparedSnapshotComparison{lease(snapshots_[1]), lease(snapshots_[0])});
        await(model->engine().resultFolder());
        QStringList seen;
        // Connected only after the engine is done, yet still in time for the first report, because
        // the reports are delivered when the posted events are handled below.
        connect(model.get(), &ComparisonModel::statusChanged, model.get(), [&] {
            // Recorded before cancel() is called: cancelling sets a new status at once and can
            // re-enter this handler, which would otherwise put the two texts in the wrong order.
            seen.append(model->status());
            // The first table report cancels; the reports of the tables after it come later.
            if (model->status() == QStringLiteral("Comparing items…"))
                model->cancel();
        });
        QVERIFY(orvik::test::handlePostedEvents());
        // Exactly two entries: neither the reports for the other tables nor the finished result
        // may follow the cancellation.
        QCOMPARE(seen, (QStringList{QStringLiteral("Comparing items…"), QStringLiteral("Cancelled — no complete result")}));
        QVERIFY(!model->busy());
        QVERIFY(!model->completed());
        QVERIFY(!model->error());
        // This model never held a complete result, so there is no earlier list for the
        // cancellation to keep.
        QVERIFY(model->tables().isEmpty());
    }

    void failedLoadsKeepWhatTheyShowed() {
        auto model = makeModel();
        compareToEnd(*model);
        const QList<DifferenceRow> first = model->rows();
        // The engine lets go of its result behind the model's back.
        await(model->engine().close());

        model->next();
        QTRY_VERIFY(!model->loading());
        QCOMPARE(model->error(), sentence(QStringLiteral("No row comparison is available for this table.")));
        QCOMPARE(model->pageNumber(), 1);
        // Each entry is the row id after which a page starts: 0 for the first page, the last id of
        // the first page for the second. The failed load has already moved the position forward,
        // while the rows shown are still those of page 0.
        QCOMPARE(model->starts(), (QList<std::int64_t>{0, first.last().id}));
        QCOMPARE(model->rows(), first);

        model->selectRow(first.first().id);
        QTRY_COMPARE(model->error(), sentence(QStringLiteral("No row comparison is available.")));
        // The selection moves to the row even though its cells could not be loaded.
        QCOMPARE(model->selectedRow(), first.first().id);
        QVERIFY(model->cells().isEmpty());
    }

    void cursorStackKeepsAThousandPages() {
        QTemporaryDir scratch;
        const QString source = scratch.filePath(QStringLiteral("many.sqlite"));
        QVERIFY(test::runScript(source, "CREATE TABLE t(id INTEGER PRIMARY KEY);"));
        const Snapshot older = await(service_->create(source, std::nullopt));
        // 100150 added rows make 1001 full pages and one of 50, so a further page still exists
        // after 1000 steps forward.
        QVERIFY(test::runScript(source, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                        "WHERE i < 100150) INSERT INTO t SELECT i FROM n;"));
        const Snapshot newer = await(service_->create(source, std::nullopt));
        ComparisonModel model(service_);
        model.setBefore(older.id);
        model.setAfter(newer.id);
        model.compare({newer, older});
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.completed(), qPrintable(model.error().value_or(QString())));
        QTRY_VERIFY(!model.loading());

        for (int press = 0; press < 1000; ++press) {
            model.next();
            QVERIFY(pageLoaded(model));
        }
        QCOMPARE(model.pageNumber(), 1000);
        // The pages visited are 0 to 1000, which is 1001 cursors, but the stack keeps 1000 and
        // gives up the oldest. Page 1000 starts after 1000 times 100 rows, at id 100001.
        QCOMPARE(model.starts().size(), 1000);
        QCOMPARE(model.rows().first().id, 100001);
        QVERIFY(model.hasNext());

        // From page 1000, 999 steps reach page 1, whose first id is 101. The last press finds no
        // earlier cursor and must change nothing, without an error.
        for (int press = 0; press < 1000; ++press) {
            model.previous();
            QVERIFY(pageLoaded(model));
        }
        // The first page's cursor was dropped: paging back stops one page short of it.
        QCOMPARE(model.pageNumber(), 1);
        QCOMPARE(model.starts().size(), 1);
        QCOMPARE(model.rows().first().id, 101);
        QVERIFY(!model.error());
        model.close();
    }

    void anotherComparisonRunningFails() {
        // Another engine holds the process-wide comparison until the test lets it go.
        DatabaseDiffService holder;
        // The first semaphore tells the test that the other comparison is under way; the second
        // holds it inside its progress callback. The callback has to run on another thread, since
        // this one blocks until it reports.
        QSemaphore entered;
        QSemaphore gate;
        QFuture<QList<TableDifference>> running = holder.compare(lease(snapshots_[1]), lease(snapshots_[0]),
                                                                 [&](const QString&) {
                                                                     entered.release();
                                                                     gate.acquire();
                                                                 });
        entered.acquire();

        auto model = makeModel();
        model->compare(snapshots_);
        QTRY_VERIFY(!model->busy());
        QCOMPARE(model->status(), QStringLiteral("Comparison failed"));
        QCOMPARE(model->error(),
                 sentence(QStringLiteral(
                     "Another snapshot comparison is running. Wait for it to finish or cancel it first.")));
        QVERIFY(!model->completed());

        // The callback takes one permit per report, so the reports after the first need permits
        // too; 100 is ample for four tables.
        gate.release(100);
        // The callback refers to the local semaphores, so the comparison must be over before this
        // function returns.
        running.waitForFinished();
        await(holder.close());

        // Once the other comparison is over, the same model compares.
        compareToEnd(*model);
        QVERIFY(!model->error());
    }

    void preparedPair() {
        auto model = makeModel();
        // Leases of the two snapshots the other way round.
        PreparedSnapshotComparison swapped{lease(snapshots_[0]), lease(snapshots_[1])};
        // The pair is expected as before, then after. With the leases swapped, the comparison must
        // fail instead of giving a result with its direction reversed.
        model->compare(snapshots_, swapped);
        QTRY_VERIFY(!model->busy());
        QCOMPARE(model->status(), QStringLiteral("Comparison failed"));
        QCOMPARE(model->error(), sentence(QStringLiteral("The prepared comparison does not match the selected snapshots.")));
        QVERIFY(!model->completed());

        // The failure must not stick to the model: the same one accepts a matching pair next and
        // clears its error.
        PreparedSnapshotComparison matching{lease(snapshots_[1]), lease(snapshots_[0])};
        model->compare(snapshots_, matching);
        QTRY_VERIFY(!model->busy());
        QVERIFY(model->completed());
        QVERIFY(!model->error());
        QCOMPARE(model->tables().size(), 4);
    }
};

ORVIK_QTEST_MAIN(ComparisonModelTest)
#include "tst_comparisonmodel.moc"
