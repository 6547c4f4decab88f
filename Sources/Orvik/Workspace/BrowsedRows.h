#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Document/PagedRowCache.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <cstdint>
#include <optional>

namespace orvik {

class DatabaseReader;
class WorkspaceBrowsing;

// The rows of a window's browsed object as the grid reads them by position: a sparse cache that
// page loads from the browsing reader fill (a few at a time, bounded in rows and bytes), the
// keyset anchors that reload an evicted range exactly, how many rows are known and whether the
// end was reached, the identities delivered (selections are checked against them), and the live
// resize that holds loads back. Reads the schema, request, generation and busy state of the
// browsing state that owns it and tells it of each page and failure; a page started under an
// older browse generation is dropped.
class BrowsedRows : public QObject, public FailureSink {
public:
    static constexpr int pageAlignment = RowCacheLimits{}.pageSpan;
    static constexpr int prefetchDistance = 100;
    static constexpr int concurrentLoads = RowCacheLimits{}.concurrentLoads;
    static constexpr int cacheRowLimit = RowCacheLimits{}.rows;
    static constexpr std::int64_t cacheByteLimit = RowCacheLimits{}.bytes;
    // Bound of the identities kept to check selections (by SQLiteValue::memorySize).
    static constexpr std::int64_t deliveredIdentityByteLimit = 16 * 1024 * 1024;

    BrowsedRows(WorkspaceBrowsing& browsing, DatabaseReader& reader);

    // The row at `index` when it is cached; otherwise starts the load that brings it (by the
    // nearest anchor or by offset) and the next page once the grid nears the end of the rows known.
    std::optional<DatabaseRow> row(int index);
    std::optional<DatabaseRow> cachedRow(int index) const { return cache_.row(index); }
    // The browsed rows, their anchors and the running page loads.
    const BrowseRowCache& cache() const { return cache_; }
    BrowseRowCache& cache() { return cache_; }
    int rowCount() const { return rowCount_; }
    bool finished() const { return finished_; }
    int cachedRowCount() const { return cache_.rowCount(); }
    int runningLoadCount() const { return cache_.runningLoadCount(); }
    void setGridResizing(bool resizing);
    // The largest position asked for during the live resize, loaded when it ends.
    std::optional<int> resizeRequestedIndex() const { return resizeRequestedIndex_; }
    // The identity shown at every position delivered in the current browse generation (bounded
    // by `deliveredIdentityByteLimit`).
    const QHash<int, QList<SQLiteValue>>& deliveredIdentities() const { return deliveredIdentities_; }
    std::int64_t deliveredIdentityBytes() const { return deliveredIdentityBytes_; }

    // Publishes a page read at `start`; a page that `extends` the rows known moves their end.
    void accept(const RowPage& page, int start, bool extending);
    // Forgets every row, anchor, identity and waiting load: the browsed object, its request or the
    // file changed.
    void clear();
    void reportFailure(const std::exception_ptr& failure) override;

private:
    void load(int start, const std::optional<PageToken>& token, bool extending);
    GuiTask loadTask(CancellationToken token, std::uint64_t loadGeneration, bool extending, TableSchema loadSchema,
                     BrowseRequest loadRequest, std::optional<PageToken> pageToken, int start);
    void rememberIdentities(const RowPage& page, int start);

    WorkspaceBrowsing& browsing_;
    DatabaseReader& reader_;
    BrowseRowCache cache_;
    int rowCount_ = 0;
    bool finished_ = false;
    std::optional<PageToken> next_;
    bool gridResizing_ = false;
    std::optional<int> resizeRequestedIndex_;
    std::optional<int> deferredExtension_;
    // Identity values of every position delivered in the current browse generation, bounded.
    QHash<int, QList<SQLiteValue>> deliveredIdentities_;
    std::int64_t deliveredIdentityBytes_ = 0;
};

} // namespace orvik
