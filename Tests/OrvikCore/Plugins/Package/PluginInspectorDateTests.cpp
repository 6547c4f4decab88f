/*
 * Checks PluginInspectorDate in both directions: parse turns a strict YYYY-MM-DD string into
 * midnight UTC or into nothing, and string writes the UTC day of an instant. The two meet at the
 * end, where the earliest and latest bounds must pass through both unchanged.
 */
#include "OrvikCore/Plugins/Package/PluginInspectorDate.h"

#include <gtest/gtest.h>

using namespace orvik;

TEST(PluginInspectorDate, AcceptsExactlyExistingDatesOfYears1600To9999) {
    struct Case {
        const char* text;
        int year, month, day; // 0 when refused
    };
    // 1900 is no leap year but 2000 is, since century years must be divisible by 400. Missing
    // zeros, signs, spaces, trailing characters and non-ASCII digits are refused, which leaves a
    // single spelling per day.
    const Case cases[] = {
        {"2024-02-29", 2024, 2, 29}, {"1600-01-01", 1600, 1, 1}, {"9999-12-31", 9999, 12, 31},
        {"2000-02-29", 2000, 2, 29}, {"2024-04-30", 2024, 4, 30},
        {"2023-02-29", 0, 0, 0},     {"1900-02-29", 0, 0, 0},    {"2024-04-31", 0, 0, 0},
        {"1599-12-31", 0, 0, 0},     {"0000-01-01", 0, 0, 0},    {"2024-00-10", 0, 0, 0},
        {"2024-13-01", 0, 0, 0},     {"2024-01-00", 0, 0, 0},    {"2024-01-32", 0, 0, 0},
        {"2024-1-01", 0, 0, 0},      {"2024-01-1", 0, 0, 0},     {"20240101", 0, 0, 0},
        {"2024/01/01", 0, 0, 0},     {" 2024-01-01", 0, 0, 0},   {"2024-01-01 ", 0, 0, 0},
        {"2024-01-01T00:00:00Z", 0, 0, 0}, {"+024-01-01", 0, 0, 0}, {"-024-01-01", 0, 0, 0},
        {"10000-01-01", 0, 0, 0},    {"0999-01-01", 0, 0, 0},    {"2024-02-30", 0, 0, 0},
        {"20240105xx", 0, 0, 0},     {"2024-01-05\n", 0, 0, 0},
        {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-01-01", 0, 0, 0},
        {"2024-+1-01", 0, 0, 0},     {"", 0, 0, 0},              {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-01-01", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto parsed = PluginInspectorDate::parse(QString::fromUtf8(c.text));
        if (c.year == 0) {
            EXPECT_EQ(parsed, std::nullopt) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, QDateTime(QDate(c.year, c.month, c.day), QTime(0, 0), Qt::UTC)) << c.text;
        // QDateTime equality compares instants, so the time spec needs a check of its own.
        EXPECT_EQ(parsed->timeSpec(), Qt::UTC) << c.text;
        EXPECT_EQ(parsed->time(), QTime(0, 0)) << c.text;
    }
}

TEST(PluginInspectorDate, WritesTheUtcDayOfAnInstant) {
    const struct {
        // string also takes years below the range of parse and pads them to four digits, as 812
        // shows.
        QDateTime instant;
        const char* expected;
    } cases[] = {
        {QDateTime(QDate(1999, 12, 31), QTime(23, 30), Qt::UTC), "1999-12-31"},
        {QDateTime(QDate(2000, 1, 1), QTime(0, 30), Qt::UTC), "2000-01-01"},
        // 22:00 at five hours west of UTC is already the next day.
        {QDateTime(QDate(2024, 3, 9), QTime(22, 0), Qt::OffsetFromUTC, -5 * 3600), "2024-03-10"},
        {QDateTime(QDate(812, 5, 6), QTime(12, 0), Qt::UTC), "0812-05-06"},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(PluginInspectorDate::string(entry.instant), QString::fromLatin1(entry.expected)) << entry.expected;
    for (const QStringView bound : {PluginInspectorDate::earliest, PluginInspectorDate::latest}) {
        // Both bounds are themselves accepted dates, so the range is inclusive.
        const auto parsed = PluginInspectorDate::parse(bound.toString());
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(PluginInspectorDate::string(*parsed), bound);
    }
}
