/*
 * Checks when a cell's text is recognised as a UUID, a calendar date, a timestamp or a Unix time,
 * and when it must be left without a description. Each table row pairs an input with the whole
 * expected text, and a loop compares that with what describe() returns, so a change of wording
 * fails as surely as a change of parsing. Many refused inputs differ from an accepted one in a
 * single detail, which pins the edges of each format: no trimming, no lenient spellings and no
 * year out of range.
 */
#include "OrvikCore/Preview/CellInterpretation.h"

#include <gtest/gtest.h>

using namespace orvik;

namespace {

// Heads each numeric expectation and carries its own line break, so the readings are appended
// directly after it.
const QString numeric = QStringLiteral("Numeric interpretation \u2014 units are unknown; neither is assumed.\n");

// An `expected` without a value means that describe() must return no description at all, which is
// not the same as an empty string.
struct Case {
    QString input;
    std::optional<QString> expected;
};

std::optional<QString> none() { return std::nullopt; }

// `instant` is the time after conversion to UTC, not the input's own spelling.
QString iso(const char* instant) { return QStringLiteral("ISO timestamp interpreted in UTC\n") + QString::fromUtf8(instant); }

} // namespace

// UUIDs need the hyphenated form and come out in lower case; braces, missing hyphens or a trailing
// newline rule them out. Dates must exist in the calendar: 2024-02-29 passes because 2024 is a
// leap year, 2023-02-29 does not. Years run from 1600 to 9999.
TEST(CellInterpretation, DescribesUuidsAndCalendarDates) {
    const Case cases[] = {
        {QStringLiteral("123E4567-E89B-12D3-A456-426614174000"), QStringLiteral("UUID\n123e4567-e89b-12d3-a456-426614174000")},
        {QStringLiteral("00000000-0000-0000-0000-000000000000"), QStringLiteral("UUID\n00000000-0000-0000-0000-000000000000")},
        {QStringLiteral("{123e4567-e89b-12d3-a456-426614174000}"), none()},
        {QStringLiteral("123e4567e89b12d3a456426614174000"), none()},
        {QStringLiteral("123e4567-e89b-12d3-a456-42661417400g"), none()},
        {QStringLiteral("123e4567-e89b-12d3-a456-426614174000\n"), none()},
        {QStringLiteral("2024-02-29"), QStringLiteral("Calendar date (no time zone)\n2024-02-29")},
        {QStringLiteral("1600-01-01"), QStringLiteral("Calendar date (no time zone)\n1600-01-01")},
        {QStringLiteral("9999-12-31"), QStringLiteral("Calendar date (no time zone)\n9999-12-31")},
        {QStringLiteral("2023-02-29"), none()},
        {QStringLiteral("1599-12-31"), none()},
        {QStringLiteral("2024-04-31"), none()},
        {QStringLiteral("2024-13-01"), none()},
        {QStringLiteral("2024-1-01"), none()},
        {QStringLiteral(" 2024-01-01"), none()},
        {QStringLiteral("2024-01-01\n"), none()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CellInterpretation::describe(c.input), c.expected) << c.input.toStdString();
}

// Conversion subtracts the offset: 12:34:56+02:30 becomes 10:04:56Z, and 23:30 on 31 December at
// -01:00 becomes 00:30 on 1 January. The two year bounds work differently. The lower one applies
// to the date as written, so 1600-01-01T00:00:00+14:00 is accepted though its UTC form falls in
// 1599. The upper one applies to the result as well: 9999-12-31T23:00:00-01:00 would be the first
// midnight of year 10000 and is refused.
TEST(CellInterpretation, DescribesTimestampsInUtc) {
    const Case cases[] = {
        {QStringLiteral("2024-03-05T12:34:56Z"), iso("2024-03-05T12:34:56Z")},
        {QStringLiteral("2024-03-05T12:34:56+02:30"), iso("2024-03-05T10:04:56Z")},
        {QStringLiteral("2024-03-05T01:00:00+14:00"), iso("2024-03-04T11:00:00Z")},
        {QStringLiteral("2024-12-31T23:30:00-01:00"), iso("2025-01-01T00:30:00Z")},
        {QStringLiteral("2024-02-28T23:59:59-00:01"), iso("2024-02-29T00:00:59Z")},
        // Fractions: one to nine digits, cut (not rounded) to milliseconds, always three shown.
        {QStringLiteral("2024-03-05T12:34:56.5Z"), iso("2024-03-05T12:34:56.500Z")},
        {QStringLiteral("2024-03-05T12:34:56.000Z"), iso("2024-03-05T12:34:56.000Z")},
        {QStringLiteral("2024-03-05T12:34:56.123456789Z"), iso("2024-03-05T12:34:56.123Z")},
        {QStringLiteral("2024-03-05T12:34:56.9999+01:00"), iso("2024-03-05T11:34:56.999Z")},
        {QStringLiteral("1600-01-01T00:00:00+14:00"), iso("1599-12-31T10:00:00Z")},
        {QStringLiteral("9999-12-31T23:59:59.999Z"), iso("9999-12-31T23:59:59.999Z")},
        {QStringLiteral("9999-12-31T23:00:00-01:00"), none()}, // after year 9999 in UTC
        {QStringLiteral("9999-12-31T23:59:59.999-00:01"), none()},
        {QStringLiteral("1599-12-31T12:00:00Z"), none()},
        {QStringLiteral("2023-02-29T12:00:00Z"), none()},
        {QStringLiteral("2024-03-05T12:34:56.1234567890Z"), none()},
        {QStringLiteral("2024-03-05T12:34:56.Z"), none()},
        {QStringLiteral("2024-03-05T24:00:00Z"), none()},
        {QStringLiteral("2024-03-05T12:60:00Z"), none()},
        {QStringLiteral("2024-03-05T12:34:60Z"), none()},
        {QStringLiteral("2024-03-05T12:34:56+15:00"), none()},
        {QStringLiteral("2024-03-05T12:34:56+0200"), none()},
        {QStringLiteral("2024-03-05T12:34:56"), none()},
        {QStringLiteral("2024-03-05 12:34:56Z"), none()},
        {QStringLiteral("2024-03-05t12:34:56z"), none()},
        {QStringLiteral("2024-03-05T12:34:56Z\n"), none()},
        {QStringLiteral("\u0662\u0660\u0662\u0664-03-05T12:34:56Z"), none()}, // digits other than ASCII
    };
    for (const Case& c : cases)
        EXPECT_EQ(CellInterpretation::describe(c.input), c.expected) << c.input.toStdString();
}

TEST(CellInterpretation, DescribesIntegersAsBothUnits) {
    // Spelling is strict: -0 is accepted and reads as 0, while 01 and +1 are refused.
    const Case cases[] = {
        {QStringLiteral("0"), numeric + QStringLiteral("As Unix seconds: 1970-01-01T00:00:00.000Z\n"
                                                       "As Unix milliseconds: 1970-01-01T00:00:00.000Z")},
        {QStringLiteral("-0"), numeric + QStringLiteral("As Unix seconds: 1970-01-01T00:00:00.000Z\n"
                                                        "As Unix milliseconds: 1970-01-01T00:00:00.000Z")},
        {QStringLiteral("1700000000"), numeric + QStringLiteral("As Unix seconds: 2023-11-14T22:13:20.000Z\n"
                                                                "As Unix milliseconds: 1970-01-20T16:13:20.000Z")},
        {QStringLiteral("-1"), numeric + QStringLiteral("As Unix seconds: 1969-12-31T23:59:59.000Z\n"
                                                        "As Unix milliseconds: 1969-12-31T23:59:59.999Z")},
        {QStringLiteral("-1001"), numeric + QStringLiteral("As Unix seconds: 1969-12-31T23:43:19.000Z\n"
                                                           "As Unix milliseconds: 1969-12-31T23:59:58.999Z")},
        // Only the milliseconds reading lies within years 1 to 9999.
        {QStringLiteral("1700000000123"), numeric + QStringLiteral("As Unix milliseconds: 2023-11-14T22:13:20.123Z")},
        {QStringLiteral("253402300799"), numeric + QStringLiteral("As Unix seconds: 9999-12-31T23:59:59.000Z\n"
                                                                  "As Unix milliseconds: 1978-01-11T21:31:40.799Z")},
        {QStringLiteral("253402300800"), numeric + QStringLiteral("As Unix milliseconds: 1978-01-11T21:31:40.800Z")},
        {QStringLiteral("-62135596800"), numeric + QStringLiteral("As Unix seconds: 0001-01-01T00:00:00.000Z\n"
                                                                  "As Unix milliseconds: 1968-01-12T20:06:43.200Z")},
        {QStringLiteral("253402300799000"), numeric + QStringLiteral("As Unix milliseconds: 9999-12-31T23:59:59.000Z")},
        {QStringLiteral("-62135596800000"), numeric + QStringLiteral("As Unix milliseconds: 0001-01-01T00:00:00.000Z")},
        {QStringLiteral("253402300799001"), none()}, // more than the last second of 9999
        {QStringLiteral("-62135596800001"), none()},
        {QStringLiteral("999999999999999"), none()},
        {QStringLiteral("1000000000000000"), none()}, // sixteen digits
        {QStringLiteral("01"), none()},
        {QStringLiteral("+1"), none()},
        {QStringLiteral(" 1"), none()},
        {QStringLiteral("1\n"), none()},
        {QStringLiteral("1.0"), none()},
        {QStringLiteral("--1"), none()},
        {QStringLiteral("-"), none()},
        {QString(), none()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CellInterpretation::describe(c.input), c.expected) << c.input.toStdString();
}

TEST(CellInterpretation, LooksAtNoMoreThan128Bytes) {
    // 129 bytes from 65 characters: under the limit in UTF-16 units, over it in UTF-8 bytes.
    const QString wide = QString(64, QChar(0xE9)) + u'1';
    // 64 two-byte characters and one digit: 64 * 2 + 1 = 129. This guard keeps the sample exactly
    // one byte over the limit.
    ASSERT_EQ(wide.toUtf8().size(), 129);
    EXPECT_EQ(CellInterpretation::describe(wide), std::nullopt);
    EXPECT_EQ(CellInterpretation::describe(QString(129, u'1')), std::nullopt);
    EXPECT_EQ(CellInterpretation::describe(QString(1 << 20, u'0')), std::nullopt);
}
