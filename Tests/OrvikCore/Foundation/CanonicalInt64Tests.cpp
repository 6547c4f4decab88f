/*
 * Holds 64-bit integer parsing, the acceptance test and printing to one spelling per number: a
 * text is accepted exactly when printing its value gives the same text back.
 */
#include "OrvikCore/Foundation/CanonicalInt64.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvik;

TEST(CanonicalInt64, AcceptsOnlyTheTextANumberPrintsAs) {
    // Both ends of the range stand beside the first value past them: 9223372036854775807 parses,
    // while 9223372036854775808 must give nullopt, not wrap or clamp.
    const struct {
        const char* text;
        std::optional<long long> expected;
    } cases[] = {
        {"0", 0},
        {"-1", -1},
        {"42", 42},
        {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"-0", std::nullopt},
        {"+1", std::nullopt},
        {"01", std::nullopt},
        {"00", std::nullopt},
        {"1.0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\n", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1e3", std::nullopt},
        {"\xd9\xa1", std::nullopt},              // ARABIC-INDIC DIGIT ONE
        {"\xef\xbc\x91", std::nullopt},          // FULLWIDTH DIGIT ONE
        {"000000000000000000001", std::nullopt}, // 21 characters
    };
    // The parser and the predicate must agree on each row. A rejected text such as "01" has no
    // value, so only accepted ones are printed back.
    for (const auto& entry : cases) {
        const QString text = QString::fromUtf8(entry.text);
        EXPECT_EQ(parseCanonicalInt64(text), entry.expected) << entry.text;
        EXPECT_EQ(isCanonicalInt64Text(text), entry.expected.has_value()) << entry.text;
        if (entry.expected)
            EXPECT_EQ(canonicalInt64Text(*entry.expected), text);
    }
}
