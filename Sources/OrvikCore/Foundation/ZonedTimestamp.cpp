/*
 * Parses a fixed-width timestamp with a zone and turns it into a UTC instant. The match step
 * checks the length first, which makes every later fixed index valid, then the separators, then
 * the numbers. It leaves the calendar date unchecked, so a caller must make sure the day exists
 * before relying on the instant.
 */
#include "OrvikCore/Foundation/ZonedTimestamp.h"

namespace orvik {

namespace {

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The value of `count` ASCII digits from `at`, or -1.
int digits(QStringView text, qsizetype at, qsizetype count) {
    int value = 0;
    for (qsizetype index = at; index < at + count; ++index) {
        if (!isDigit(text[index]))
            return -1;
        // Cannot overflow, as callers ask for at most four digits.
        value = value * 10 + (text[index].unicode() - u'0');
    }
    return value;
}

} // namespace

std::optional<ZonedTimestamp> ZonedTimestamp::match(QStringView text) {
    // "YYYY-MM-DDTHH:MM:SS" is 19 characters; "Z" makes 20, an offset 25.
    if (text.size() != 20 && text.size() != 25)
        return std::nullopt;
    if (text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':' || text[16] != u':')
        return std::nullopt;
    ZonedTimestamp stamp;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    stamp.hour = digits(text, 11, 2);
    stamp.minute = digits(text, 14, 2);
    stamp.second = digits(text, 17, 2);
    // Year, month and day are refused only for non-digits, so month 13 passes.
    if (year < 0 || month < 0 || day < 0 || stamp.hour < 0 || stamp.hour > 23 || stamp.minute < 0
        || stamp.minute > 59 || stamp.second < 0 || stamp.second > 59)
        return std::nullopt;
    stamp.year = year;
    stamp.month = static_cast<unsigned>(month);
    stamp.day = static_cast<unsigned>(day);
    if (text.size() == 20)
        return text[19] == u'Z' ? std::optional(stamp) : std::nullopt;
    const QChar sign = text[19];
    const int hours = digits(text, 20, 2);
    const int minutes = digits(text, 23, 2);
    if ((sign != u'+' && sign != u'-') || text[22] != u':' || hours < 0 || hours > 14 || minutes < 0 || minutes > 59)
        return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
    stamp.offsetSeconds = (sign == u'+' ? 1 : -1) * (hours * 3600 + minutes * 60);
    return stamp;
}

std::chrono::sys_seconds ZonedTimestamp::instant() const {
    using namespace std::chrono;
    const sys_days date = year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day));
    // Local time runs ahead of UTC east of it, hence the subtraction: 12:00:00+02:00 is 10:00:00
    // UTC, and 00:30:00+01:00 falls on the day before.
    return date + hours(hour) + minutes(minute) + seconds(second) - seconds(offsetSeconds);
}

} // namespace orvik
