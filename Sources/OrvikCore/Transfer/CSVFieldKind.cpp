#include "OrvikCore/Transfer/CSVFieldKind.h"

#include <QString>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace orvik {

namespace {

// From here on a double no longer holds every integer exactly.
constexpr std::int64_t largeIntegerMark = std::int64_t(1) << 53;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The position after the digits that start at `index`.
qsizetype skipDigits(QByteArrayView text, qsizetype index) {
    while (index < text.size() && isDigit(text[index]))
        ++index;
    return index;
}

CSVFieldKind integerKind(QByteArrayView text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.begin(), text.end(), value);
    if (error != std::errc() || end != text.end())
        return CSVFieldKind::text; // out of range
    return value >= largeIntegerMark || value <= -largeIntegerMark ? CSVFieldKind::largeInteger
                                                                   : CSVFieldKind::integer;
}

} // namespace

CSVFieldKind csvFieldKind(QByteArrayView text) {
    const qsizetype sign = !text.isEmpty() && text.front() == '-' ? 1 : 0;
    const qsizetype wholeEnd = skipDigits(text, sign);
    const qsizetype whole = wholeEnd - sign;
    // A leading zero is allowed only as the whole of "0" or of a decimal's whole part; "-0" is text.
    if (whole < 1 || (whole > 1 && text[sign] == '0'))
        return CSVFieldKind::text;
    if (wholeEnd == text.size()) {
        if (whole > 19 || (sign && text[sign] == '0'))
            return CSVFieldKind::text;
        return integerKind(text);
    }
    if (text[wholeEnd] != '.')
        return CSVFieldKind::text;
    const qsizetype fractionEnd = skipDigits(text, wholeEnd + 1);
    if (fractionEnd == wholeEnd + 1 || fractionEnd != text.size())
        return CSVFieldKind::text;
    // Up to 300 characters neither the whole part (below 10^298) overflows nor a nonzero fraction
    // (its first nonzero digit within 298 places, far above the smallest double) underflows;
    // longer ones are read.
    if (text.size() <= 300)
        return CSVFieldKind::decimal;
    bool ok = false;
    const double value = QString::fromLatin1(text).toDouble(&ok);
    return ok && std::isfinite(value) ? CSVFieldKind::decimal : CSVFieldKind::text;
}

} // namespace orvik
