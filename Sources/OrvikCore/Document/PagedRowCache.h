#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QHash>
#include <QList>
#include <QMap>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvik {

// The bounds of every paged row cache. A grid scrolled end to end keeps at most `rows` rows and
// `bytes` bytes of them (the newest page always stays, however large), runs at most
// `concurrentLoads` page loads at once, and keeps at most `anchors` anchors of `anchorBytes`.
struct RowCacheLimits {
    int rows = 5000;
    std::int64_t bytes = 32 * 1024 * 1024; // by SQLiteValue::memorySize
    int concurrentLoads = 2;
    int pageSpan = 500; // the rows a load reads from its start
    int anchors = 512;
    std::int64_t anchorBytes = 2 * 1024 * 1024; // by SQLiteValue::memorySize
};

// What a cached row or anchor costs against the byte bounds.
std::int64_t cachedMemorySize(const DatabaseRow& row) noexcept;
std::int64_t cachedMemorySize(const QList<SQLiteValue>& values) noexcept;
std::int64_t cachedMemorySize(const PageToken& anchor) noexcept; // its identity values

// The anchor type of a cache whose loads always start by position.
struct NoAnchor {};

// A sparse cache of rows by position, filled a page at a time by loads that its owner runs.
//
// Delivered pages are remembered in delivery order. After each delivery the oldest pages are
// dropped until the cached rows fit `RowCacheLimits::rows` and the pages' bytes fit
// `RowCacheLimits::bytes`; the newest page always stays. A page's bytes are those of the cached
// rows in its range, measured again after rows were replaced or ranges overlapped.
//
// Anchors name where a load can continue exactly (a keyset token at a position); they outlive
// the rows they came with, so an evicted range reloads from its anchor. The lowest positions go
// first when their count or bytes exceed the bounds.
//
// A running load is known by its start position and may carry the task that runs it. A new load
// may start while fewer than `RowCacheLimits::concurrentLoads` run and no running load covers its
// start (a running load covers `pageSpan` positions from its start).
//
// Not thread-safe: lives on the thread of its owner, like the owner's tasks.
template <class Row, class Anchor = NoAnchor>
class PagedRowCache {
public:
    static constexpr bool hasAnchors = !std::is_same_v<Anchor, NoAnchor>;

    explicit PagedRowCache(RowCacheLimits limits = {}) : limits_(limits) {}

    const RowCacheLimits& limits() const { return limits_; }

    // MARK: Rows

    const QHash<int, Row>& rows() const { return rows_; }
    // The cached row at a position, or null; valid until the cache changes.
    const Row* find(int position) const {
        const auto found = rows_.constFind(position);
        return found == rows_.cend() ? nullptr : &*found;
    }
    std::optional<Row> row(int position) const {
        const Row* found = find(position);
        return found ? std::optional<Row>(*found) : std::nullopt;
    }
    int rowCount() const { return static_cast<int>(rows_.size()); }
    // The bytes that the byte bound counts: each remembered page's cached rows.
    std::int64_t byteTotal() const {
        std::int64_t total = 0;
        for (const Page& page : pages_)
            total += stale_ ? measure(page) : page.bytes;
        return total;
    }

    // Stores a delivered page at `start` (replacing the page delivered there before) and trims.
    void accept(int start, const QList<Row>& delivered) {
        const int count = static_cast<int>(delivered.size());
        std::int64_t bytes = 0;
        for (int i = 0; i < count; ++i) {
            rows_.insert(start + i, delivered[i]);
            bytes += cachedMemorySize(delivered[i]);
        }
        // A shorter delivery at the same start leaves the older delivery's tail to no page: drop
        // it, so trimming can still account for every cached row.
        const int end = start + count;
        for (const Page& older : std::as_const(pages_)) {
            if (older.start != start || older.end <= end)
                continue;
            for (int position = end; position < older.end; ++position) {
                const bool kept = std::any_of(pages_.cbegin(), pages_.cend(), [&](const Page& other) {
                    return other.start != start && other.start <= position && position < other.end;
                });
                if (!kept)
                    rows_.remove(position);
            }
        }
        pages_.removeIf([start](const Page& page) { return page.start == start; });
        const Page page{start, end, bytes};
        // The rows just stored may have replaced rows that another page counts.
        stale_ = stale_ || overlapsAny(page);
        pages_.append(page);
        trim();
    }

    // Replaces the row at a position if it is cached (a re-read after an edit); false if it is
    // not. The cache may exceed its bounds until the next `trim()`.
    bool replace(int position, Row row) {
        const auto found = rows_.find(position);
        if (found == rows_.end())
            return false;
        *found = std::move(row);
        stale_ = true;
        return true;
    }

    // Drops the oldest pages until the bounds hold; the newest page always stays.
    void trim() {
        if (stale_)
            measureAll();
        std::int64_t total = 0;
        for (const Page& page : std::as_const(pages_))
            total += page.bytes;
        while (pages_.size() >= 2 && (rows_.size() > limits_.rows || total > limits_.bytes)) {
            const Page oldest = pages_.takeFirst();
            for (int position = oldest.start; position < oldest.end; ++position)
                rows_.remove(position);
            if (overlapsAny(oldest)) {
                // Rows that a newer page counted are gone with the oldest page.
                measureAll();
                total = 0;
                for (const Page& page : std::as_const(pages_))
                    total += page.bytes;
            } else {
                total -= oldest.bytes;
            }
        }
    }

    // Forgets every row, page, anchor and running load (without cancelling the loads' tasks).
    void clear() {
        rows_.clear();
        pages_.clear();
        stale_ = false;
        anchors_.clear();
        loads_.clear();
    }

    // MARK: Anchors

    const QMap<int, Anchor>& anchors() const
        requires hasAnchors
    {
        return anchors_;
    }

    // The anchor at the highest position not after `position`, with that position.
    std::optional<std::pair<int, Anchor>> anchorAtOrBefore(int position) const
        requires hasAnchors
    {
        auto found = anchors_.upperBound(position);
        if (found == anchors_.cbegin())
            return std::nullopt;
        --found;
        return std::pair<int, Anchor>(found.key(), found.value());
    }

    // Adds (or replaces) the anchor at a position, then drops the lowest anchors until the
    // bounds hold.
    void insertAnchor(int position, Anchor anchor)
        requires hasAnchors
    {
        anchors_.insert(position, std::move(anchor));
        std::int64_t bytes = 0;
        for (const Anchor& kept : std::as_const(anchors_))
            bytes += cachedMemorySize(kept);
        while (!anchors_.isEmpty() && (anchors_.size() > limits_.anchors || bytes > limits_.anchorBytes)) {
            bytes -= cachedMemorySize(anchors_.first());
            anchors_.erase(anchors_.begin());
        }
    }

    // MARK: Running loads

    // The starts of the running loads, ascending.
    QList<int> loadStarts() const {
        QList<int> starts = loads_.keys();
        std::sort(starts.begin(), starts.end());
        return starts;
    }
    int runningLoadCount() const { return static_cast<int>(loads_.size()); }
    bool isLoading(int start) const { return loads_.contains(start); }
    // Whether a running load reads the row at `position`.
    bool loadCovers(int position) const {
        for (auto running = loads_.cbegin(); running != loads_.cend(); ++running) {
            if (running.key() <= position && position - running.key() < limits_.pageSpan)
                return true;
        }
        return false;
    }
    // Whether a load from `start` may begin now: under the concurrent-load limit and not covered.
    bool canStartLoad(int start) const { return loads_.size() < limits_.concurrentLoads && !loadCovers(start); }
    // Records a running load. A task reaches its first await before it can end, so the task
    // that runs the load can be created in the argument.
    void beginLoad(int start, GuiTask task = {}) { loads_.insert(start, std::move(task)); }
    void endLoad(int start) { loads_.remove(start); }
    // Cancels the task of every running load and forgets them all.
    void cancelLoads() {
        for (const GuiTask& task : std::as_const(loads_))
            task.cancel();
        loads_.clear();
    }

private:
    struct Page {
        int start;
        int end;
        std::int64_t bytes;
    };

    std::int64_t measure(const Page& page) const {
        std::int64_t bytes = 0;
        for (int position = page.start; position < page.end; ++position) {
            if (const Row* cached = find(position))
                bytes += cachedMemorySize(*cached);
        }
        return bytes;
    }

    void measureAll() {
        for (Page& page : pages_)
            page.bytes = measure(page);
        stale_ = false;
    }

    bool overlapsAny(const Page& range) const {
        return std::any_of(pages_.cbegin(), pages_.cend(), [&range](const Page& page) {
            return page.start < range.end && range.start < page.end;
        });
    }

    RowCacheLimits limits_;
    QHash<int, Row> rows_;
    QList<Page> pages_; // in delivery order
    // Some page's bytes may no longer match its cached rows.
    bool stale_ = false;
    QMap<int, Anchor> anchors_;
    QHash<int, GuiTask> loads_;
};

// The browse grid's cache: database rows, keyset anchors.
using BrowseRowCache = PagedRowCache<DatabaseRow, PageToken>;
// The query result grid's cache: result rows, loads by position only.
using QueryRowCache = PagedRowCache<QList<SQLiteValue>>;

} // namespace orvik
