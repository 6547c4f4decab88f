/*
 * Prices rows and anchors in bytes; the paged cache evicts by these sums.
 */
#include "OrvikCore/Document/PagedRowCache.h"

namespace orvik {

std::int64_t cachedMemorySize(const DatabaseRow& row) noexcept { return row.memorySize(); }

std::int64_t cachedMemorySize(const QList<SQLiteValue>& values) noexcept {
    std::int64_t total = 0;
    for (const SQLiteValue& value : values)
        total += value.memorySize();
    return total;
}

// An anchor with no identity values costs 0, so only the anchor count limits it.
std::int64_t cachedMemorySize(const PageToken& anchor) noexcept { return cachedMemorySize(anchor.identity); }

} // namespace orvik
