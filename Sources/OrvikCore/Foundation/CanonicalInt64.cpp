#include "OrvikCore/Foundation/CanonicalInt64.h"

#include "OrvikCore/Foundation/Numbers.h"

namespace orvik {

namespace {

// "-9223372036854775808" is the longest canonical text.
constexpr qsizetype maxCanonicalLength = 20;

} // namespace

QString canonicalInt64Text(long long value) { return QString::number(value); }

std::optional<long long> parseCanonicalInt64(QStringView text) {
    if (text.isEmpty() || text.size() > maxCanonicalLength)
        return std::nullopt;
    // parseInteger takes ASCII digits only, an optional sign, and refuses overflow; writing the
    // number back rules out "+", leading zeros and "-0".
    const std::optional<long long> number = parseInteger(text);
    if (!number || canonicalInt64Text(*number) != text)
        return std::nullopt;
    return number;
}

} // namespace orvik
