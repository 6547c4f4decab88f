#include "OrvikCore/Foundation/Utf8.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace orvik;

namespace {

std::optional<std::u16string> decoded(const QByteArray& bytes) {
    return utf16FromUtf8(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
}

} // namespace

// UTF-16 units, lone surrogates included, have one byte form each and come back from it whole.
TEST(Utf8, Utf16UnitsRoundTripThroughTheirByteForm) {
    struct Case {
        std::u16string units;
        const char* hex;
    };
    const Case cases[] = {
        {u"a\u00e9\u20ac", "61c3a9e282ac"},
        {u"\U0001F600", "f09f9880"},          // a pair: one four-byte sequence
        {{0xD800}, "eda080"},                 // a lone high surrogate at the end
        {{0xD800, u'a'}, "eda08061"},         // and before another unit
        {{0xDC00, 0xD800}, "edb080eda080"},   // a low one before a high one is no pair
        {{}, ""},
    };
    for (const Case& test : cases) {
        const QByteArray bytes = QByteArray::fromHex(test.hex);
        SCOPED_TRACE(test.hex);
        EXPECT_EQ(utf8FromUtf16(test.units.data(), std::int64_t(test.units.size())), bytes);
        EXPECT_EQ(utf8LengthOfUtf16(test.units.data(), std::int64_t(test.units.size())), bytes.size());
        EXPECT_EQ(decoded(bytes), test.units);
    }
}

// Bytes that are not the form of any units are refused, so that whoever binds them leaves them to
// SQLite's own conversion.
TEST(Utf8, BytesOfNoUnitsAreRefused) {
    for (const char* hex : {"eda080edb080", // a pair written as two lone forms
                            "c080",         // overlong
                            "ff", "eda0", "f4908080"}) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(decoded(QByteArray::fromHex(hex)), std::nullopt);
    }
}
