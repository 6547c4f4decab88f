#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace orvik {

// The canonical decimal text of a signed 64-bit integer: an optional "-" and the ASCII digits,
// no "+", no leading zeros, no white space, "0" for zero (never "-0"); at most 20 characters.
QString canonicalInt64Text(long long value);

// The number `text` stands for when it is exactly its canonical text, else nothing (a value out
// of range, any other digits or form).
std::optional<long long> parseCanonicalInt64(QStringView text);

inline bool isCanonicalInt64Text(QStringView text) { return parseCanonicalInt64(text).has_value(); }

} // namespace orvik
