#pragma once

#include <QByteArrayView>

namespace orvik {

// What one field of a CSV file says about the type of its column in a new table.
enum class CSVFieldKind {
    // An integer written exactly as its canonical decimal text (an optional minus, no leading
    // zero, no "-0") whose magnitude is below 2^53, where a double still holds it exactly.
    integer,
    // Such an integer from 2^53 up, within 64 bits.
    largeInteger,
    // A plain decimal: an optional minus, a whole part without leading zeros, a point and at
    // least one digit, whose value is finite and does not underflow to zero.
    decimal,
    // Anything else.
    text,
};

// The kind of a field, from its UTF-8 bytes.
CSVFieldKind csvFieldKind(QByteArrayView utf8);

} // namespace orvik
