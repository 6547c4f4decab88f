#include "Orvik/Workspace/Workspace.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>

using namespace orvik;

namespace {

constexpr int itemTotal = 20000;
const char* const itemsScript =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER);"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
    "INSERT INTO items SELECT x, printf('item %05d', x), x % 7 FROM n;";

using test::runScript;

std::int64_t idOf(const std::optional<DatabaseRow>& row) { return row ? row->values.value(0).integerValue() : -1; }

// The largest numbers of running loads and cached rows seen while scrolling.
struct Watch {
    int loads = 0;
    int cached = 0;
};

// Asks for a row the way the grid does: again after every turn of the event loop, until it
// arrives.
std::optional<DatabaseRow> waitForRow(Workspace& workspace, int index, Watch& watch) {
    const QDeadlineTimer deadline(60000);
    for (;;) {
        std::optional<DatabaseRow> row = workspace.row(index);
        watch.loads = std::max(watch.loads, workspace.rows().runningLoadCount());
        watch.cached = std::max(watch.cached, workspace.rows().cachedRowCount());
        if (row || deadline.hasExpired())
            return row;
        QTest::qWait(1);
    }
}

} // namespace

class WorkspaceBrowsingTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString path_;

    // An open workspace browsing `table` with its first page read.
    std::unique_ptr<Workspace> openWorkspace(const QString& path, const QString& table) {
        auto workspace = std::make_unique<Workspace>(test::windowServices());
        workspace->open(path);
        const QDeadlineTimer deadline(30000);
        while (!(workspace->schema() && workspace->rowCount() > 0) && !deadline.hasExpired())
            QTest::qWait(5);
        workspace->select(table);
        while (!(workspace->schema() && workspace->schema()->object.name == table && !workspace->busy()) &&
               !deadline.hasExpired())
            QTest::qWait(5);
        return workspace;
    }

    // For checks that a search did NOT reload: returns once a timer started now with twice the
    // search's pause has fired and what it let through has been handled; every pause started
    // before it has ended by then.
    static bool searchPausesEnded() {
        QObject context;
        bool fired = false;
        QTimer::singleShot(2 * Workspace::searchDebounceMilliseconds, &context, [&fired] { fired = true; });
        return QTest::qWaitFor([&fired] { return fired; }, 60'000) && orvik::test::handlePostedEvents();
    }

    static bool closeWorkspace(Workspace& workspace) {
        workspace.close();
        const QDeadlineTimer deadline(30000);
        while (!workspace.closed().isFinished() && !deadline.hasExpired())
            QTest::qWait(5);
        return workspace.closed().isFinished();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("items.sqlite"));
        QVERIFY(runScript(path_, itemsScript));
    }

    void scrollingKeepsTheCacheBoundedAndJumpsFromAnchors() {
        const QString path = dir_.filePath(QStringLiteral("scroll.sqlite"));
        QVERIFY(runScript(path, itemsScript));
        auto workspace = openWorkspace(path, QStringLiteral("items"));
        QVERIFY(workspace->schema());
        Workspace& w = *workspace;

        Watch watch;
        for (int index = 0; index < itemTotal; ++index) {
            const std::optional<DatabaseRow> row = waitForRow(w, index, watch);
            QCOMPARE(idOf(row), index + 1);
            QVERIFY(watch.loads <= BrowsedRows::concurrentLoads);
            QVERIFY(watch.cached <= BrowsedRows::cacheRowLimit);
        }
        QTRY_VERIFY(w.finished());
        QCOMPARE(w.rowCount(), itemTotal);
        QVERIFY(w.rows().cachedRowCount() <= BrowsedRows::cacheRowLimit);
        QVERIFY(!w.row(itemTotal));
        QVERIFY(w.rows().cache().loadStarts().isEmpty());
        // The ledger keeps every position shown, also those the cache let go.
        QCOMPARE(w.rows().deliveredIdentities().size(), itemTotal);

        // Another program removes the first row: what is reloaded by keyset still continues after
        // the row the anchor names, what is reloaded by offset moves up by one.
        QVERIFY(runScript(path, "DELETE FROM items WHERE id = 1;"));

        // Far back, the evicted range reloads from the anchor at the start of its page.
        QVERIFY(!w.row(7321));
        QVERIFY(w.rows().cache().anchors().contains(7000));
        QCOMPARE(w.rows().cache().loadStarts(), QList<int>{7000});
        QTRY_COMPARE(idOf(w.row(7321)), 7322);

        // A third load does not start while two run; it is asked for again later.
        QVERIFY(!w.row(1000));
        QVERIFY(!w.row(2100));
        QVERIFY(!w.row(4200));
        QCOMPARE(w.rows().cache().loadStarts(), (QList<int>{1000, 2000}));
        QCOMPARE(w.rows().runningLoadCount(), 2);
        QVERIFY(idOf(waitForRow(w, 4200, watch)) == 4201);
        QVERIFY(watch.loads <= BrowsedRows::concurrentLoads);

        // Without an anchor the page is read by offset from its aligned start. Nothing anchors
        // the first page (anchors name where a page continues), and the cache let it go long ago.
        QVERIFY(!w.rows().cache().anchors().isEmpty());
        QVERIFY(w.rows().cache().anchors().firstKey() > 210);
        QVERIFY(!w.row(210));
        QCOMPARE(w.rows().cache().loadStarts(), QList<int>{0});
        QTRY_COMPARE(idOf(w.row(210)), 212);
        QCOMPARE(idOf(w.row(499)), 501);

        QVERIFY(closeWorkspace(w));
    }

    void wideRowsAreBoundedByBytes() {
        // Keys of about 10 kB: the cache's byte bound and the identity ledger's bound both bite.
        const QString path = dir_.filePath(QStringLiteral("wide.sqlite"));
        QVERIFY(runScript(path, "CREATE TABLE wide(key TEXT PRIMARY KEY, body TEXT) WITHOUT ROWID;"
                                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                                "INSERT INTO wide SELECT printf('%05d', x) || hex(zeroblob(5000)), 'b' FROM n;"));
        auto workspace = openWorkspace(path, QStringLiteral("wide"));
        QVERIFY(workspace->schema());
        Workspace& w = *workspace;

        Watch watch;
        for (int index = 0; index < 2000; ++index) {
            const std::optional<DatabaseRow> row = waitForRow(w, index, watch);
            QVERIFY(row);
            QCOMPARE(row->values.value(0).bytes().left(5), QByteArray::number(index + 1).rightJustified(5, '0'));
        }
        QTRY_VERIFY(w.finished());
        QCOMPARE(w.rowCount(), 2000);

        std::int64_t cachedBytes = 0;
        for (const DatabaseRow& row : w.rows().cache().rows())
            cachedBytes += row.memorySize();
        QVERIFY(cachedBytes <= BrowsedRows::cacheByteLimit);
        QVERIFY(w.rows().cachedRowCount() < 2000);

        // The ledger forgot the positions farthest from where the user is, and kept the newest.
        const auto& delivered = w.rows().deliveredIdentities();
        QVERIFY(w.rows().deliveredIdentityBytes() <= BrowsedRows::deliveredIdentityByteLimit);
        QVERIFY(w.rows().deliveredIdentityBytes() > BrowsedRows::deliveredIdentityByteLimit / 2);
        QVERIFY(!delivered.contains(0));
        QVERIFY(delivered.size() < 2000);
        for (int index = 2000 - static_cast<int>(delivered.size()); index < 2000; ++index)
            QVERIFY(delivered.contains(index));
        QVERIFY(closeWorkspace(w));
    }

    void negativePositionIsNilAndLoadsNothing() {
        auto workspace = openWorkspace(path_, QStringLiteral("items"));
        QVERIFY(workspace->schema());
        QVERIFY(!workspace->row(-1));
        QCOMPARE(workspace->rows().runningLoadCount(), 0);
        QVERIFY(closeWorkspace(*workspace));
    }

    void liveResizeStartsNoLoadsAndAsksOnceForTheLargestPosition() {
        auto workspace = openWorkspace(path_, QStringLiteral("items"));
        QVERIFY(workspace->schema());
        Workspace& w = *workspace;
        QCOMPARE(w.rowCount(), 500);

        w.setGridResizing(true);
        QCOMPARE(idOf(w.row(450)), 451); // cached rows still answer
        QVERIFY(!w.row(480 + 500));
        QVERIFY(w.row(120));
        QCOMPARE(w.rows().runningLoadCount(), 0);
        QCOMPARE(w.rows().resizeRequestedIndex(), std::optional<int>(980));

        // 980 is past the known end: the one request after the resize extends the table.
        w.setGridResizing(false);
        QCOMPARE(w.rows().resizeRequestedIndex(), std::nullopt);
        QCOMPARE(w.rows().cache().loadStarts(), QList<int>{500});
        QTRY_COMPARE(w.rowCount(), 1000);
        QVERIFY(closeWorkspace(w));
    }

    void sortCyclesAscendingDescendingNone() {
        auto workspace = openWorkspace(path_, QStringLiteral("items"));
        QVERIFY(workspace->schema());
        Workspace& w = *workspace;
        const QString name = QStringLiteral("name");

        w.sort(name);
        QCOMPARE(w.request().sort, std::optional<TableSort>(TableSort{name, true}));
        QTRY_COMPARE(idOf(w.row(0)), 1);
        w.sort(name);
        QCOMPARE(w.request().sort, std::optional<TableSort>(TableSort{name, false}));
        QTRY_COMPARE(idOf(w.row(0)), itemTotal);
        w.sort(name);
        QCOMPARE(w.request().sort, std::nullopt);
        QTRY_COMPARE(idOf(w.row(0)), 1);

        w.sort(name);
        w.sort(name);
        w.sort(QStringLiteral("grp"));
        QCOMPARE(w.request().sort, std::optional<TableSort>(TableSort{QStringLiteral("grp"), true}));
        QTRY_VERIFY(w.row(0));
        QCOMPARE(w.row(0)->values.value(2).integerValue(), 0);
        QVERIFY(closeWorkspace(w));
    }

    void typingReloadsOnceWithTheLastText() {
        auto workspace = openWorkspace(path_, QStringLiteral("items"));
        QVERIFY(workspace->schema());
        Workspace& w = *workspace;
        // Every reload first drops the schema.
        int reloads = 0;
        connect(&w, &Workspace::schemaChanged, this, [&] { reloads += w.schema() ? 0 : 1; });

        for (const char* typed : {"i", "it", "ite", "item 1", "item 12345"}) {
            w.setSearch(QString::fromUtf8(typed));
            w.searchChanged();
            // What the key posted, but no timer: the keys come faster than the pause however
            // slow the machine.
            QCoreApplication::sendPostedEvents();
        }
        QCOMPARE(w.request().search, QString());
        QTRY_COMPARE(w.request().search, QStringLiteral("item 12345"));
        QTRY_VERIFY(w.schema() && !w.busy());
        QTRY_COMPARE(idOf(w.row(0)), 12345);
        QTRY_VERIFY(w.finished());
        QCOMPARE(w.rowCount(), 1);
        QVERIFY(searchPausesEnded()); // nothing else is pending
        QCOMPARE(reloads, 1);

        // Searching for what the request already holds changes nothing.
        const std::uint64_t generation = w.browseGeneration();
        w.setSearch(QStringLiteral("item 12345"));
        w.searchChanged();
        QVERIFY(searchPausesEnded());
        QCOMPARE(w.browseGeneration(), generation);
        QCOMPARE(reloads, 1);
        QVERIFY(closeWorkspace(w));
    }

    void clearFiltersKeepsTheSortAndCountsActiveFilters() {
        auto workspace = openWorkspace(path_, QStringLiteral("items"));
        QVERIFY(workspace->schema());
        Workspace& w = *workspace;
        BrowseRequest request;
        request.filters = {TableFilter(QStringLiteral("grp"), FilterOperator::equals, SQLiteValue::integer(3)),
                           TableFilter(QStringLiteral("id"), FilterOperator::greater, SQLiteValue::integer(100))};
        request.search = QStringLiteral("item");
        request.sort = TableSort{QStringLiteral("id"), false};
        w.setRequest(request);
        w.setSearch(QStringLiteral("item"));
        QCOMPARE(w.activeFilterCount(), 3);

        w.clearFilters();
        QCOMPARE(w.search(), QString());
        QCOMPARE(w.request().search, QString());
        QVERIFY(w.request().filters.isEmpty());
        QCOMPARE(w.request().sort, request.sort);
        QCOMPARE(w.activeFilterCount(), 0);
        QTRY_COMPARE(idOf(w.row(0)), itemTotal); // reloaded, still descending
        QVERIFY(closeWorkspace(w));
    }

    void countShowsCountingThenTheMatchingRows() {
        auto workspace = openWorkspace(path_, QStringLiteral("items"));
        QVERIFY(workspace->schema());
        Workspace& w = *workspace;
        BrowseRequest request;
        request.filters = {TableFilter(QStringLiteral("grp"), FilterOperator::equals, SQLiteValue::integer(3))};
        w.setRequest(request);
        w.reload();
        QTRY_VERIFY(w.schema() && !w.busy());

        QStringList statuses;
        connect(&w, &Workspace::countStatusChanged, this, [&] { statuses.append(w.countStatus()); });
        w.countRows();
        QCOMPARE(w.countStatus(), QStringLiteral("Counting\u2026"));
        const int matching = (itemTotal - 3) / 7 + 1;
        QTRY_COMPARE(w.countStatus(), QStringLiteral("%1 matching rows").arg(matching));
        QCOMPARE(statuses, (QStringList{QStringLiteral("Counting\u2026"), w.countStatus()}));

        // The count belongs to the rows it counted: a reload clears it.
        w.reload();
        QCOMPARE(w.countStatus(), QString());
        QVERIFY(closeWorkspace(w));
    }

    void failingCountShowsTheErrorAndClearsTheStatus() {
        const QString path = dir_.filePath(QStringLiteral("doomed.sqlite"));
        QVERIFY(runScript(path, "CREATE TABLE doomed(id INTEGER PRIMARY KEY, note TEXT);"
                                "INSERT INTO doomed(note) VALUES ('a'), ('b');"));
        auto workspace = openWorkspace(path, QStringLiteral("doomed"));
        QVERIFY(workspace->schema());
        Workspace& w = *workspace;
        QVERIFY(!w.error());
        QVERIFY(runScript(path, "DROP TABLE doomed;"));

        w.countRows();
        QCOMPARE(w.countStatus(), QStringLiteral("Counting\u2026"));
        QTRY_VERIFY(w.error());
        QCOMPARE(w.countStatus(), QString());
        QVERIFY(closeWorkspace(w));
    }

    void reloadWithoutSelectionLeavesAnEmptyGrid() {
        auto workspace = openWorkspace(path_, QStringLiteral("items"));
        QVERIFY(workspace->schema());
        Workspace& w = *workspace;
        QCOMPARE(w.rows().deliveredIdentities().size(), 500);

        w.select(std::nullopt);
        QVERIFY(!w.schema());
        QVERIFY(!w.busy());
        QCOMPARE(w.rowCount(), 0);
        QCOMPARE(w.rows().cachedRowCount(), 0);
        QVERIFY(w.rows().deliveredIdentities().isEmpty());
        QVERIFY(!w.row(0));
        QCOMPARE(w.rows().runningLoadCount(), 0);
        QVERIFY(closeWorkspace(w));
    }
};

ORVIK_QTEST_MAIN(WorkspaceBrowsingTest)
#include "tst_workspacebrowsing.moc"
