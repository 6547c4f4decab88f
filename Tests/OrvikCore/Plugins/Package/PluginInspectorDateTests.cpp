#include "OrvikCore/Plugins/Package/PluginInspectorDate.h"

#include <gtest/gtest.h>

using namespace orvik;

TEST(PluginInspectorDate, AcceptsExactlyExistingDatesOfYears1600To9999) {
    struct Case {
        const char* text;
        int year, month, day; // 0 when refused
    };
    const Case cases[] = {
        {"2024-02-29", 2024, 2, 29}, {"1600-01-01", 1600, 1, 1}, {"9999-12-31", 9999, 12, 31},
        {"2000-02-29", 2000, 2, 29}, {"2024-04-30", 2024, 4, 30},
        {"2023-02-29", 0, 0, 0},     {"1900-02-29", 0, 0, 0},    {"2024-04-31", 0, 0, 0},
        {"1599-12-31", 0, 0, 0},     {"0000-01-01", 0, 0, 0},    {"2024-00-10", 0, 0, 0},
        {"2024-13-01", 0, 0, 0},     {"2024-01-00", 0, 0, 0},    {"2024-01-32", 0, 0, 0},
        {"2024-1-01", 0, 0, 0},      {"2024-01-1", 0, 0, 0},     {"20240101", 0, 0, 0},
        {"2024/01/01", 0, 0, 0},     {" 2024-01-01", 0, 0, 0},   {"2024-01-01 ", 0, 0, 0},
        {"2024-01-01T00:00:00Z", 0, 0, 0}, {"+024-01-01", 0, 0, 0}, {"-024-01-01", 0, 0, 0},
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
        EXPECT_EQ(parsed->timeSpec(), Qt::UTC) << c.text;
        EXPECT_EQ(parsed->time(), QTime(0, 0)) << c.text;
    }
}
