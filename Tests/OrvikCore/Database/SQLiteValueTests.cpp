/*
 * Covers the behaviour of SQLiteValue apart from JSON: how typed text and a declared column type
 * become a value, how a value is shown, how much memory it is counted for, and when two values are
 * equal. Equality carries the other tests, because the input table compares whole values and so
 * checks the kind as well as the number. Identifier quoting is tested at the end, for both UTF-16
 * and byte strings.
 */
#include "OrvikCore/Database/SQLiteValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvik;

namespace {
// Lets the tables write text as UTF-16 literals; the size test below shows that the value counts
// it in UTF-8 bytes.
SQLiteValue text(const char16_t* s) { return SQLiteValue::text(QStringView(s)); }
} // namespace

TEST(SQLiteValueInput, FollowsTheDeclaredType) {
    struct Case {
        const char16_t* typed;
        const char16_t* type;
        SQLiteValue expected;
    };
    // Text that reads as a 64-bit integer becomes one; otherwise a finite real is tried, and what
    // remains is kept as text. So 9223372036854775808, one too large, turns into a real, and 0x1A
    // becomes the real 26 rather than an integer. Spaces are not trimmed, and "inf", "nan" and the
    // overflowing "1e999" stay text. An empty type, "blob" and the character types keep even "42"
    // as text, in either letter case. "LONGBLOB" still converts, so merely containing "blob" is
    // not enough.
    const Case cases[] = {
        {u"42", u"INTEGER", SQLiteValue::integer(42)},
        {u"+42", u"INTEGER", SQLiteValue::integer(42)},
        {u"-42", u"int", SQLiteValue::integer(-42)},
        {u"4.5", u"INTEGER", SQLiteValue::real(4.5)},
        {u"1e3", u"REAL", SQLiteValue::real(1000)},
        {u"0x1A", u"INTEGER", SQLiteValue::real(26)},
        {u"+5", u"NUMERIC", SQLiteValue::integer(5)},
        {u"9223372036854775807", u"INTEGER", SQLiteValue::integer(std::numeric_limits<std::int64_t>::max())},
        {u"-9223372036854775808", u"INTEGER", SQLiteValue::integer(std::numeric_limits<std::int64_t>::min())},
        {u"9223372036854775808", u"INTEGER", SQLiteValue::real(9223372036854775808.0)},
        {u"", u"INTEGER", text(u"")},
        {u" 42", u"INTEGER", text(u" 42")},
        {u"42 ", u"INTEGER", text(u"42 ")},
        {u"inf", u"REAL", text(u"inf")},
        {u"nan", u"REAL", text(u"nan")},
        {u"1e999", u"REAL", text(u"1e999")},
        {u"abc", u"INTEGER", text(u"abc")},
        {u"\uFF14\uFF12", u"INTEGER", text(u"\uFF14\uFF12")}, // full-width digits are no number
        {u"42", u"varchar(10)", text(u"42")},
        {u"42", u"", text(u"42")},
        {u"42", u"blob", text(u"42")},
        {u"42", u"Clob", text(u"42")},
        {u"42", u"LONGBLOB", SQLiteValue::integer(42)},
        {u"42", u"NATIVE CHARACTER(70)", text(u"42")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SQLiteValue::input(QStringView(c.typed), QStringView(c.type)), c.expected)
            << QStringView(c.typed).toString().toStdString() << " as " << QStringView(c.type).toString().toStdString();
}

TEST(SQLiteValueDisplay, RendersEachCase) {
    struct Case {
        SQLiteValue value;
        QString expected;
    };
    // Reals use the shortest digits that read back to the same double, with ".0" added to whole
    // numbers so they don't look like integers. The exponent form begins at 1e16 and below 0.0001,
    // with at least two exponent digits. Sizes use decimal units: 65537 bytes are 65.5 thousand,
    // shown as 66 KB, and 1500000 bytes are 1.5 MB. A blob has the same label whether or not its
    // bytes are present.
    const Case cases[] = {
        {SQLiteValue::integer(-1234567), QStringLiteral("-1234567")},
        {SQLiteValue::real(1), QStringLiteral("1.0")},
        {SQLiteValue::real(-2.5), QStringLiteral("-2.5")},
        {SQLiteValue::real(0.1), QStringLiteral("0.1")},
        {SQLiteValue::real(1.0 / 3), QStringLiteral("0.3333333333333333")},
        {SQLiteValue::real(1e16), QStringLiteral("1e+16")},
        {SQLiteValue::real(1234567890123456.0), QStringLiteral("1234567890123456.0")},
        {SQLiteValue::real(0.0001), QStringLiteral("0.0001")},
        {SQLiteValue::real(0.00001), QStringLiteral("1e-05")},
        {SQLiteValue::real(1.5e-300), QStringLiteral("1.5e-300")},
        {SQLiteValue::real(0.0), QStringLiteral("0.0")},
        {SQLiteValue::real(std::numeric_limits<double>::infinity()), QStringLiteral("inf")},
        {text(u"h\u00e9llo"), QStringLiteral("h\u00e9llo")},
        {SQLiteValue::blob(QByteArray("abc")), QStringLiteral("BLOB \u00B7 3 bytes")},
        {SQLiteValue::largeText(65537), QStringLiteral("Large Text \u00B7 66 KB")},
        {SQLiteValue::largeBlob(1500000), QStringLiteral("BLOB \u00B7 1.5 MB")},
        {SQLiteValue::largeBlob(0), QStringLiteral("BLOB \u00B7 0 bytes")},
        {SQLiteValue::null(), QStringLiteral("NULL")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.display(), c.expected);
}

// Every value counts a fixed 32 bytes, and text and blobs add their payload: "éab" adds four,
// since é takes two bytes in UTF-8. The large kinds add nothing for their stated length, because
// they carry only that number and not the content.
TEST(SQLiteValue, MemorySizeCountsPayloadBytes) {
    EXPECT_EQ(SQLiteValue::integer(1).memorySize(), 32);
    EXPECT_EQ(text(u"\u00e9ab").memorySize(), 32 + 4);
    EXPECT_EQ(SQLiteValue::blob(QByteArray(10, 'x')).memorySize(), 42);
    EXPECT_EQ(SQLiteValue::largeBlob(100000).memorySize(), 32);
    EXPECT_EQ(SQLiteValue::largeText(100000).memorySize(), 32);
    EXPECT_EQ(SQLiteValue::null().memorySize(), 32);
}

TEST(SQLiteValue, IdentityEqualityComparesBytes) {
    // Reals compare as floating-point numbers, not by bit pattern, so NaN differs from itself and
    // 0.0 equals -0.0. Code that looks up a value by equality will not find a NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(SQLiteValue::real(nan), SQLiteValue::real(nan));
    EXPECT_EQ(SQLiteValue::real(0.0), SQLiteValue::real(-0.0));
    // The kind is part of the identity: equal numbers, bytes or lengths under different kinds are
    // still different values.
    EXPECT_NE(SQLiteValue::integer(1), SQLiteValue::real(1));
    EXPECT_NE(text(u"a"), SQLiteValue::blob(QByteArray("a")));
    EXPECT_NE(SQLiteValue::largeText(5), SQLiteValue::largeBlob(5));
    EXPECT_EQ(SQLiteValue::largeBlob(5), SQLiteValue::largeBlob(5));
    EXPECT_EQ(SQLiteValue::null(), SQLiteValue());
    // Precomposed and decomposed é are distinct keys to SQLite, so they are distinct identities,
    // while the user reads them as the same text.
    const SQLiteValue precomposed = text(u"caf\u00e9");
    // Here é is e followed by U+0301, so the word takes six bytes in UTF-8 against five for the
    // precomposed form.
    const SQLiteValue decomposed = text(u"cafe\u0301");
    EXPECT_NE(precomposed, decomposed);
    EXPECT_TRUE(SQLiteValue::equivalentForDisplay(precomposed, decomposed));
    // Display equivalence joins different encodings of the same character but does not ignore
    // accents.
    EXPECT_FALSE(SQLiteValue::equivalentForDisplay(precomposed, text(u"cafe")));
    // Being deferred depends on the kind and not on the size: a large text of three bytes is
    // deferred, an empty blob is not.
    EXPECT_TRUE(SQLiteValue::largeText(3).isDeferred());
    EXPECT_FALSE(SQLiteValue::blob({}).isDeferred());
}

// Wraps the name in double quotes and doubles each one inside it; spaces and brackets pass through
// unchanged, and an empty name still gets its pair of quotes. In the byte version, q" becomes
// "q""": the doubled inner quote followed by the closing one.
TEST(QuoteIdentifier, DoublesInnerQuotesOnly) {
    EXPECT_EQ(quoteIdentifier(u"plain"), QStringLiteral("\"plain\""));
    EXPECT_EQ(quoteIdentifier(u"a \"b\" c"), QStringLiteral("\"a \"\"b\"\" c\""));
    EXPECT_EQ(quoteIdentifier(u"with space [x]"), QStringLiteral("\"with space [x]\""));
    EXPECT_EQ(quoteIdentifier(u""), QStringLiteral("\"\""));
    EXPECT_EQ(quoteIdentifier(QByteArrayView("q\"")), QByteArray("\"q\"\"\""));
}
