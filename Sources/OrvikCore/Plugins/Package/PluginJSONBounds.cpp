/*
 * Maps the verdict of one nesting scan to a plain return or a DatabaseError with code 1, so a
 * caller that gets control back may hand the bytes to a decoder.
 */
#include "OrvikCore/Plugins/Package/PluginJSONBounds.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"

namespace orvik::PluginJSONBounds {

void validate(QByteArrayView json) {
    switch (scanJsonNesting(json, maxDepth)) {
    case JsonNesting::balanced:
        return;
    case JsonNesting::tooDeep:
        throw DatabaseError(QStringLiteral("Plugin JSON exceeds the nesting limit."), 1);
    case JsonNesting::malformed:
        throw DatabaseError(QStringLiteral("Malformed plugin JSON."), 1);
    }
}

} // namespace orvik::PluginJSONBounds
