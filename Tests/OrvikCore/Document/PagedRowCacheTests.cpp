#include "OrvikCore/Document/PagedRowCache.h"

#include <QObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

using namespace orvik;

namespace {

// A test row costs `bytes` (100 unless told): an integer (32) and a text (32 + its length).
constexpr int rowBytes = 100;
constexpr int pageRows = 10;

DatabaseRow wideRow(int tag, int bytes = rowBytes) {
    return DatabaseRow{{SQLiteValue::integer(tag), SQLiteValue::text(QByteArray(bytes - 64, 'x'))}, {}};
}

template <class Row>
QList<Row> page(int start, int count = pageRows, int bytes = rowBytes) {
    QList<Row> rows;
    for (int i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<Row, DatabaseRow>)
            rows.append(wideRow(start + i, bytes));
        else
            rows.append(wideRow(start + i, bytes).values);
    }
    return rows;
}

std::int64_t tagOf(const DatabaseRow& row) { return row.values.value(0).integerValue(); }
std::int64_t tagOf(const QList<SQLiteValue>& values) { return values.value(0).integerValue(); }

QList<int> positions(const QList<int>& pageStarts) {
    QList<int> expected;
    for (int start : pageStarts) {
        for (int i = 0; i < pageRows; ++i)
            expected.append(start + i);
    }
    std::sort(expected.begin(), expected.end());
    return expected;
}

template <class Cache>
QList<int> cachedPositions(const Cache& cache) {
    QList<int> cached = cache.rows().keys();
    std::sort(cached.begin(), cached.end());
    return cached;
}

RowCacheLimits limits(int rows, std::int64_t bytes) {
    RowCacheLimits bounded;
    bounded.rows = rows;
    bounded.bytes = bytes;
    return bounded;
}

struct TrimCase {
    const char* name;
    RowCacheLimits limits;
    std::vector<int> deliveries; // page starts, in delivery order; every page has `pageRows` rows
    QList<int> keptPages;
};

template <class Cache>
void checkTrim(const TrimCase& trimCase) {
    using Row = typename std::remove_cvref_t<decltype(std::declval<Cache>().rows())>::mapped_type;
    Cache cache(trimCase.limits);
    for (int start : trimCase.deliveries)
        cache.accept(start, page<Row>(start));
    EXPECT_EQ(cachedPositions(cache), positions(trimCase.keptPages));
    EXPECT_EQ(cache.rowCount(), trimCase.keptPages.size() * pageRows);
    EXPECT_EQ(cache.byteTotal(), trimCase.keptPages.size() * pageRows * rowBytes);
    for (int position : positions(trimCase.keptPages)) {
        const auto* cached = cache.find(position);
        ASSERT_NE(cached, nullptr) << position;
        EXPECT_EQ(tagOf(*cached), position);
    }
}

class Loader : public QObject {
public:
    // Waits for an hour, or until the loader goes and abandons it.
    GuiTask wait(CancellationToken) { co_await sleepFor(this, 3'600'000); }
};

} // namespace

TEST(PagedRowCache, TrimsOldestPagesFirstToTheRowAndByteBoundsAndKeepsTheNewest) {
    const TrimCase cases[] = {
        {"over the row bound", limits(20, 1'000'000), {0, 10, 20}, {10, 20}},
        {"over the byte bound", limits(1000, 25 * rowBytes), {0, 10, 20}, {10, 20}},
        {"a lone page over both bounds stays", limits(5, rowBytes), {0}, {0}},
        {"only the newest of pages over both bounds stays", limits(5, rowBytes), {30, 0, 10}, {10}},
        // A page delivered again replaces its older entry and becomes the newest.
        {"a redelivered page is the newest", limits(20, 1'000'000), {0, 10, 0, 20}, {0, 20}},
    };
    for (const TrimCase& trimCase : cases) {
        SCOPED_TRACE(trimCase.name);
        {
            SCOPED_TRACE("browse rows");
            checkTrim<BrowseRowCache>(trimCase);
        }
        {
            SCOPED_TRACE("query rows");
            checkTrim<QueryRowCache>(trimCase);
        }
    }
}

TEST(PagedRowCache, MeasuresPagesAgainAfterRowsGrowOrOverlappingRowsGo) {
    // Two pages fit the byte bound until a re-read row grows by 600 bytes.
    BrowseRowCache grown(limits(1000, 25 * rowBytes));
    grown.accept(0, page<DatabaseRow>(0));
    grown.accept(10, page<DatabaseRow>(10));
    ASSERT_TRUE(grown.replace(15, wideRow(15, rowBytes + 600)));
    EXPECT_EQ(grown.byteTotal(), 20 * rowBytes + 600);
    EXPECT_TRUE(grown.find(0)); // replacing does not trim by itself
    grown.trim();
    EXPECT_EQ(cachedPositions(grown), positions({10}));
    EXPECT_EQ(grown.byteTotal(), 10 * rowBytes + 600);
    // A position trimmed meanwhile is not brought back.
    EXPECT_FALSE(grown.replace(3, wideRow(3)));
    EXPECT_FALSE(grown.find(3));

    // Overlapping pages each count the cached rows in their range. Rows of 200 bytes delivered
    // over 5..9 make the first page cost 1,500 and both 3,500: over the bound, the first page goes
    // and takes the second one's rows at 5..9 with it, which then counts only what it still has.
    BrowseRowCache overlapping(limits(1000, 3200));
    overlapping.accept(0, page<DatabaseRow>(0));
    overlapping.accept(5, page<DatabaseRow>(5, pageRows, 200));
    EXPECT_EQ(cachedPositions(overlapping), (QList<int>{10, 11, 12, 13, 14}));
    EXPECT_EQ(overlapping.byteTotal(), 5 * 200);
    // A row re-read meanwhile counts at its new size when the next delivery trims.
    ASSERT_TRUE(overlapping.replace(12, wideRow(12, 250)));
    overlapping.accept(40, page<DatabaseRow>(40, 2));
    EXPECT_EQ(overlapping.byteTotal(), 4 * 200 + 250 + 2 * rowBytes);
    overlapping.accept(20, page<DatabaseRow>(20, pageRows, 200)); // 3,250 bytes: the oldest page goes
    EXPECT_EQ(cachedPositions(overlapping), (QList<int>{20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 40, 41}));
    EXPECT_EQ(overlapping.byteTotal(), 10 * 200 + 2 * rowBytes);
}

TEST(PagedRowCache, KeepsTheHighestAnchorsWithinTheirCountAndByteBounds) {
    // Each anchor's identity costs 100 bytes.
    const auto anchor = [](int position) {
        return PageToken{{SQLiteValue::text(QByteArray(rowBytes - 32, 'k'))}, position};
    };
    struct AnchorCase {
        const char* name;
        int count;
        std::int64_t bytes;
        std::vector<int> inserted;
        QList<int> kept;
    };
    const AnchorCase cases[] = {
        {"count", 3, 1'000'000, {30, 10, 20, 40}, {20, 30, 40}},
        {"bytes", 512, 250, {10, 20, 30}, {20, 30}},
        {"a lower anchor than all kept goes at once", 512, 250, {10, 20, 30, 5}, {20, 30}},
    };
    for (const AnchorCase& anchorCase : cases) {
        SCOPED_TRACE(anchorCase.name);
        RowCacheLimits bounded;
        bounded.anchors = anchorCase.count;
        bounded.anchorBytes = anchorCase.bytes;
        BrowseRowCache cache(bounded);
        for (int position : anchorCase.inserted)
            cache.insertAnchor(position, anchor(position));
        EXPECT_EQ(cache.anchors().keys(), anchorCase.kept);
        for (auto kept = cache.anchors().cbegin(); kept != cache.anchors().cend(); ++kept)
            EXPECT_EQ(kept.value().offset, kept.key());
    }

    BrowseRowCache cache;
    cache.insertAnchor(500, anchor(500));
    cache.insertAnchor(1000, anchor(1000));
    EXPECT_FALSE(cache.anchorAtOrBefore(499).has_value());
    EXPECT_EQ(cache.anchorAtOrBefore(500)->first, 500);
    EXPECT_EQ(cache.anchorAtOrBefore(999)->first, 500);
    EXPECT_EQ(cache.anchorAtOrBefore(1000)->second, anchor(1000));
}

TEST(PagedRowCache, StartsNoLoadBeyondTheLimitOrWhereARunningLoadCovers) {
    Loader loader;
    BrowseRowCache cache; // two loads at once, each covering 500 positions
    const GuiTask first = loader.wait(CancellationToken());
    cache.beginLoad(1000, first);

    const std::pair<int, bool> startable[] = {{999, true}, {1000, false}, {1499, false}, {1500, true}, {0, true}};
    for (const auto& [start, expected] : startable)
        EXPECT_EQ(cache.canStartLoad(start), expected) << start;

    const GuiTask second = loader.wait(CancellationToken());
    cache.beginLoad(2000, second);
    EXPECT_EQ(cache.loadStarts(), (QList<int>{1000, 2000}));
    EXPECT_FALSE(cache.canStartLoad(5000)); // two run already
    EXPECT_TRUE(cache.loadCovers(2499));
    EXPECT_FALSE(cache.loadCovers(2500));

    cache.endLoad(1000);
    EXPECT_EQ(cache.loadStarts(), QList<int>{2000});
    EXPECT_TRUE(cache.canStartLoad(5000));
    EXPECT_FALSE(cache.canStartLoad(2250));

    cache.cancelLoads();
    EXPECT_EQ(cache.runningLoadCount(), 0);
    EXPECT_TRUE(second.isCancelled());
    EXPECT_FALSE(first.isCancelled()); // ended earlier, so no longer the cache's to cancel
}

TEST(PagedRowCache, AShorterDeliveryAtTheSameStartDropsTheOlderTail) {
    BrowseRowCache cache(limits(10, 1 << 30));
    cache.accept(0, page<DatabaseRow>(0, 8));
    cache.accept(0, page<DatabaseRow>(0, 3)); // the table shrank under the first page
    EXPECT_EQ(cache.rowCount(), 3);
    // Every cached row still belongs to a page, so the bounds keep holding.
    cache.accept(100, page<DatabaseRow>(100, 8));
    EXPECT_LE(cache.rowCount(), 10);
    EXPECT_EQ(cache.find(5), nullptr);
}
