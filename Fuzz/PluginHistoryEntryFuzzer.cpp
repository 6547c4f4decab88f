// Feeds arbitrary bytes as the stored text of a plugin edit history row through the reader a
// history page uses. Every refusal must be a JSON decoding error; an accepted entry must encode
// within the stored form's bounds (or be refused with the store's own sentence) and read back
// with the same fields.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"

#include <cstddef>
#include <cstdint>

using namespace orvik;
using orvik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::optional<PluginHistoryEntry> entry;
    try {
        entry = PluginHistoryDatabase::decoded(bytes);
    } catch (const JsonError&) {
        return 0;
    }
    require(entry.has_value(), "a stored text within the bound was not read");

    QByteArray stored;
    try {
        stored = PluginHistoryDatabase::encoded(*entry);
    } catch (const DatabaseError& error) {
        require(error.code() == 1 && error.detail() == u"Plugin history entry is too large.",
                "an entry refused otherwise than as too large");
        return 0;
    } catch (const JsonError&) {
        require(false, "an accepted entry cannot be written");
    }
    require(stored.size() <= PluginHistoryEntry::jsonLimit, "the stored form exceeds its bound");
    try {
        const PluginHistoryEntry again = *PluginHistoryDatabase::decoded(stored);
        require(again.id == entry->id && again.plugin == entry->plugin && again.operation == entry->operation
                    && again.sourcePath == entry->sourcePath && again.sourceIdentity == entry->sourceIdentity
                    && again.outcome == entry->outcome && again.changedRows == entry->changedRows
                    && again.sequence == entry->sequence && again.snapshot.has_value() == entry->snapshot.has_value()
                    && again.finished.has_value() == entry->finished.has_value(),
                "the stored form reads back otherwise");
    } catch (const JsonError&) {
        require(false, "the stored form of an accepted entry is refused");
    }
    return 0;
}
