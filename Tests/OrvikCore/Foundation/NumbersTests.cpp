/*
 * Checks the text forms of numbers in both directions: formatReal and sqlRealLiteral write
 * doubles, parseReal and parseInteger read text. Two tests draw pseudo-random input from fixed
 * seeds, so each run sees the same values, and add chosen ones where the form of the text changes.
 * The parsing tests are tables in which an empty optional stands for text that must be refused.
 */
#include "OrvikCore/Foundation/Numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace orvik;

TEST(Numbers, FormatRealIsShortestRoundTrip) {
    // Random bit patterns reach the whole range of exponents, which random decimals would not.
    std::mt19937_64 random(42);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double value;
        // Copying the bytes is the defined way to take these bits as a double. The patterns that
        // give infinity or NaN are skipped below.
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        const std::string text = formatReal(value);
        auto back = parseReal(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, value) << text;
    }
    EXPECT_EQ(formatReal(123.0), "123.0");
    EXPECT_EQ(formatReal(-0.0), "-0.0");
    // The literal already rounds to 2^53 when compiled, and the text shows that double, not the
    // digits in the source.
    EXPECT_EQ(formatReal(9007199254740993.0), "9007199254740992.0");
    EXPECT_EQ(formatReal(2.5e20), "2.5e+20");
    // The smallest positive double, about 4.94e-324, needs one digit to be told from its
    // neighbours.
    EXPECT_EQ(formatReal(std::numeric_limits<double>::denorm_min()), "5e-324");
}

// A decimal of at most 15 significant digits is the shortest text of the double nearest to it,
// so formatReal gives it back exactly: in the common short form (up to six places, below 10^9)
// and around it.
TEST(Numbers, FormatRealGivesShortDecimalsBackExactly) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const int places = static_cast<int>(random() % 10);
        const int integerDigits = static_cast<int>(random() % 10);
        // Beyond 15 significant digits a decimal need not survive the way through a double.
        if (integerDigits + places > 15)
            continue;
        // The first digit is 1 to 9, because formatReal would not print a leading zero.
        std::string integer = integerDigits == 0 ? "0" : std::to_string(1 + random() % 9);
        for (int digit = 1; digit < integerDigits; ++digit)
            integer.push_back(static_cast<char>('0' + random() % 10));
        std::string fraction;
        for (int digit = 0; digit < places; ++digit)
            fraction.push_back(static_cast<char>('0' + random() % 10));
        // The shortest form has no trailing zeros: 12 and "500" give 12.5, and 12 and "000" give
        // 12.0.
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        const std::string text = (random() % 2 ? "-" : "") + integer + "." + (fraction.empty() ? "0" : fraction);
        const std::optional<double> value = parseReal(text);
        ASSERT_TRUE(value.has_value()) << text;
        if (*value == 0 || std::fabs(*value) < 1e-4)
            continue; // zero keeps its own form; smaller values are written with an exponent
        EXPECT_EQ(formatReal(*value), text);
    }
    // 0.1 + 0.2 is not the double nearest to 0.3 and needs 17 digits. 0.0001 is still written
    // plainly, while 0.000099 already takes an exponent.
    for (const auto& [value, text] : std::initializer_list<std::pair<double, const char*>>{
             {0.0001, "0.0001"}, {0.1 + 0.2, "0.30000000000000004"}, {999999999.999999, "999999999.999999"},
             {1e9, "1000000000.0"}, {12.5, "12.5"}, {-7.0, "-7.0"}, {0.000099, "9.9e-05"}})
        EXPECT_EQ(formatReal(value), text) << text;
}

TEST(Numbers, SqlLiteralsReadBackIdentically) {
    // The last but one value is subnormal. Comparing against the optional also fails if a literal
    // is refused.
    for (double value : {0.1, 1.0 / 3, 1e300, -2.5e-310, 123456789.123456789})
        EXPECT_EQ(parseReal(sqlRealLiteral(value)), value);
}

TEST(Numbers, ParseRealUsesTheCLocaleAndWholeText) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // The whole text must be a number, so spaces, a decimal comma or an unfinished exponent refuse
    // it. Hexadecimal, a plus sign and a leading dot are accepted, unlike in the JSON reader.
    const Case cases[] = {
        {"1.5", 1.5}, {"-2e3", -2000}, {"0x1A", 26}, {"+5", 5}, {".5", 0.5},
        {"1,5", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"", std::nullopt},
        {"abc", std::nullopt}, {"1e", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseReal(std::string_view(c.text)), c.expected) << c.text;
    EXPECT_TRUE(std::isinf(*parseReal(std::string_view("inf"))));
    // NaN is unequal to itself, so it could not stand in the table.
    EXPECT_TRUE(std::isnan(*parseReal(std::string_view("nan"))));
}

TEST(Numbers, ParseIntegerIsStrictBase10In64Bits) {
    struct Case {
        const char* text;
        std::optional<long long> expected;
    };
    // One step past either limit is refused, not wrapped or clamped. Leading zeros do not mean
    // octal: 007 is 7.
    const Case cases[] = {
        {"0", 0}, {"+7", 7}, {"-7", -7}, {"007", 7},
        {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"1.0", std::nullopt}, {"0x10", std::nullopt},
        {" 1", std::nullopt}, {"1e3", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseInteger(std::string_view(c.text)), c.expected) << c.text;
}
