/*
 * Recognises a short text as one of four written forms (UUID, date, timestamp, whole number) and
 * returns a heading with the reading, or nothing. `describe` drives it: each reading first proves
 * the shape of the text with an anchored pattern or by fixed positions, and the code behind it
 * then converts digits without testing them again. Timestamps and numbers both become milliseconds
 * since 1970 and meet in `internetDateTime`, which turns them back into a date with the day
 * arithmetic here. The functions share no state but the compiled patterns.
 */
#include "OrvikCore/Preview/CellInterpretation.h"

#include <QDate>
#include <QRegularExpression>
#include <QStringList>
#include <QUuid>

#include <cstdint>

namespace orvik::CellInterpretation {

namespace {

// Inclusive, and counted in UTF-8 bytes: a text of exactly 128 bytes is still read.
constexpr qsizetype maximumBytes = 128;

// Holds for each day because Unix time counts no leap seconds; the timestamp pattern accordingly
// refuses second 60.
constexpr std::int64_t millisecondsPerDay = 86'400'000;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z as seconds since 1970 (proleptic Gregorian).
constexpr std::int64_t firstSecond = -62'135'596'800;
constexpr std::int64_t lastSecond = 253'402'300'799;
// The last millisecond of year 9999.
constexpr std::int64_t lastMillisecond = lastSecond * 1000 + 999;

// Compiled at the first call and then reused; the language makes that initialisation thread-safe.
const QRegularExpression& uuidPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")));
    return pattern;
}

// Group 1 is the fraction with its dot and group 2 the zone; `timestampMilliseconds` reads both by
// number. The zone is required, and offsets run up to 14:59. Month and day are tested here just
// for being two digits, so 2023-02-30 matches and must be caught by `calendarDate`.
const QRegularExpression& timestampPattern() {
    // \d is ASCII only here: Unicode properties are not turned on.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        R"(\d{4}-\d{2}-\d{2}T(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](\.\d{1,9})?(Z|[+-](?:0[0-9]|1[0-4]):[0-5][0-9]))")));
    return pattern;
}

// Leading zeros and a plus sign are refused. Fifteen digits are enough for the last accepted
// milliseconds value, 253'402'300'799'000.
const QRegularExpression& integerPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("-?(0|[1-9][0-9]{0,14})")));
    return pattern;
}

// Floor division and its remainder, for instants before 1970.
std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
    // C++ division rounds toward zero, which would put -1 ms on day 0. Here q is 0, the remainder
    // is non-zero and the signs differ, so the result is day -1.
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// For a positive `b` the result lies in 0 to b - 1: -1 ms gives 86'399'999, the last millisecond
// of the day before.
std::int64_t floorModulo(std::int64_t a, std::int64_t b) { return a - floorDivide(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day is the last day of its year.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floorDivide(year, 400);
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // Days since 1 March: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 Gregorian years have 146'097 days, and 719'468 days lie between 0000-03-01 and
    // 1970-01-01. For 1970-01-01 the era is 4 and the day of the era 135'080: 584'388 + 135'080 -
    // 719'468 = 0.
    return era * 146'097 + static_cast<std::int64_t>(dayOfEra) - 719'468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civilFromDays(std::int64_t days) {
    // The inverse of `daysFromCivil`, and it must keep the same offset and March-based year. Day 0
    // gives era 4, year of era 369, day of year 306, shifted month 10, hence 1970-01-01.
    days += 719'468;
    const std::int64_t era = floorDivide(days, 146'097);
    const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
    // Takes out the leap days before dividing by 365. Without the last term the final day of an
    // era, 146'096, would give 146'000 / 365 = 400, a year past the end of the era.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// An instant of years 1 to 9999 as "YYYY-MM-DDTHH:MM:SS[.mmm]Z".
QString internetDateTime(std::int64_t milliseconds, bool fraction) {
    // Both halves are floored, so -1 ms prints as 1969-12-31T23:59:59.999Z.
    const std::int64_t days = floorDivide(milliseconds, millisecondsPerDay);
    const std::int64_t inDay = floorModulo(milliseconds, millisecondsPerDay);
    const Civil date = civilFromDays(days);
    const auto two = [](std::int64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QChar(u'0')); };
    QString text = QStringLiteral("%1-%2-%3T%4:%5:%6")
                       .arg(date.year, 4, 10, QChar(u'0'))
                       .arg(two(date.month), two(date.day), two(inDay / 3'600'000), two(inDay / 60'000 % 60),
                            two(inDay / 1000 % 60));
    if (fraction)
        text += QStringLiteral(".%1").arg(inDay % 1000, 3, 10, QChar(u'0'));
    text += u'Z';
    return text;
}

// The value of `count` ASCII digits at `from`, or -1 when any of them is not an ASCII digit.
int asciiNumber(const QString& text, qsizetype from, qsizetype count) {
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// Tests nothing: the callers pass ranges that the timestamp pattern has already proved to be ASCII
// digits, at most four of them.
int number(QStringView digits) {
    int value = 0;
    for (QChar c : digits)
        value = value * 10 + (c.unicode() - u'0');
    return value;
}

// The instant of a text that matched the timestamp pattern, in milliseconds since 1970 (fractions
// beyond milliseconds cut off), or nothing when it lies outside years 1 to 9999 in UTC.
std::optional<std::int64_t> timestampMilliseconds(const QString& text, const QRegularExpressionMatch& match) {
    // Up to the seconds each field has a fixed position. The fraction varies in length, so it and
    // the zone come from the captures.
    const QStringView view(text);
    std::int64_t milliseconds =
        daysFromCivil(number(view.mid(0, 4)), static_cast<unsigned>(number(view.mid(5, 2))),
                      static_cast<unsigned>(number(view.mid(8, 2)))) *
            millisecondsPerDay +
        static_cast<std::int64_t>(number(view.mid(11, 2))) * 3'600'000 +
        static_cast<std::int64_t>(number(view.mid(14, 2))) * 60'000 +
        static_cast<std::int64_t>(number(view.mid(17, 2))) * 1000;
    const QStringView fraction = match.capturedView(1); // ".d…", empty when absent
    if (!fraction.isEmpty()) {
        // Skips the dot and pads to three digits: ".5" gives 500, while ".1239" is cut to 123.
        const QStringView kept = fraction.mid(1, 3);
        int value = number(kept);
        for (qsizetype i = kept.size(); i < 3; ++i)
            value *= 10;
        milliseconds += value;
    }
    const QStringView zone = match.capturedView(2);
    if (zone != u"Z") {
        // A plus sign means local time is ahead of UTC, so the offset is subtracted: 10:00+02:00
        // is 120 minutes ahead and becomes 08:00Z.
        const std::int64_t offset =
            (static_cast<std::int64_t>(number(zone.mid(1, 2))) * 60 + number(zone.mid(4, 2))) * 60'000;
        milliseconds -= zone.front() == u'+' ? offset : -offset;
    }
    // The offset can move a valid local time out of range: 9999-12-31T23:59:59-01:00 falls in year
    // 10000.
    if (milliseconds < firstSecond * 1000 || milliseconds > lastMillisecond)
        return std::nullopt;
    return milliseconds;
}

std::optional<QString> uuidReading(const QString& text) {
    // Just the layout is tested, not the version or variant bits, so any hexadecimal digits in
    // this shape are read as a UUID.
    if (!uuidPattern().match(text).hasMatch())
        return std::nullopt;
    const QUuid uuid = QUuid::fromString(text);
    // The pattern admits only well-formed text, so a null result is the nil identifier itself.
    if (uuid.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return QStringLiteral("UUID\n") + uuid.toString(QUuid::WithoutBraces).toLower();
}

std::optional<QString> timestampReading(const QString& text) {
    const QRegularExpressionMatch match = timestampPattern().match(text);
    // Must come before the arithmetic: `daysFromCivil` would silently turn 2023-02-30 into 2
    // March. It also limits timestamps to written years from 1600.
    if (!match.hasMatch() || !calendarDate(text.left(10)))
        return std::nullopt;
    const std::optional<std::int64_t> milliseconds = timestampMilliseconds(text, match);
    if (!milliseconds)
        return std::nullopt;
    // Milliseconds are shown when the text had a fraction, even one that is cut to ".000".
    return QStringLiteral("ISO timestamp interpreted in UTC\n") +
           internetDateTime(*milliseconds, match.capturedLength(1) > 0);
}

std::optional<QString> unixReading(const QString& text) {
    if (!integerPattern().match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const std::int64_t value = text.toLongLong(&ok); // at most 15 digits: always fits
    if (!ok)
        return std::nullopt;
    QStringList lines;
    // The range is tested before multiplying, so the product fits. 1700000000 passes both tests
    // and yields two lines: 2023-11-14T22:13:20.000Z as seconds and 1970-01-20T16:13:20.000Z as
    // milliseconds.
    if (value >= firstSecond && value <= lastSecond)
        lines << QStringLiteral("As Unix seconds: ") + internetDateTime(value * 1000, true);
    // The milliseconds reading counts N / 1000 seconds against the same bounds, exactly.
    if (value >= firstSecond * 1000 && value <= lastSecond * 1000)
        lines << QStringLiteral("As Unix milliseconds: ") + internetDateTime(value, true);
    if (lines.isEmpty())
        return std::nullopt;
    return QStringLiteral("Numeric interpretation \u2014 units are unknown; neither is assumed.\n") +
           lines.join(u'\n');
}

} // namespace

std::optional<QDate> calendarDate(const QString& text) {
    // The length comes first because `at` requires an index inside the text, here and in
    // `asciiNumber`.
    if (text.size() != 10 || text.at(4) != u'-' || text.at(7) != u'-')
        return std::nullopt;
    const int year = asciiNumber(text, 0, 4);
    const int month = asciiNumber(text, 5, 2);
    const int day = asciiNumber(text, 8, 2);
    // The -1 that `asciiNumber` returns for a non-digit falls below each lower bound, so it needs
    // no test of its own.
    if (year < 1600 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    // A day that does not exist in its month makes no valid date and cannot format back.
    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    const QString back = QStringLiteral("%1-%2-%3")
                             .arg(date.year(), 4, 10, QChar(u'0'))
                             .arg(date.month(), 2, 10, QChar(u'0'))
                             .arg(date.day(), 2, 10, QChar(u'0'));
    if (back != text)
        return std::nullopt;
    return date;
}

// No text fits two of the forms, so the order of the attempts does not change the answer.
// Surrounding spaces are not trimmed and make each form fail.
std::optional<QString> describe(const QString& text) {
    // A text of more than 128 UTF-16 units has more than 128 UTF-8 bytes too.
    if (text.size() > maximumBytes || text.toUtf8().size() > maximumBytes)
        return std::nullopt;
    if (auto reading = uuidReading(text))
        return reading;
    if (calendarDate(text))
        return QStringLiteral("Calendar date (no time zone)\n") + text;
    if (auto reading = timestampReading(text))
        return reading;
    // The empty text ends here too and gives nothing, as the pattern needs at least one digit.
    return unixReading(text);
}

} // namespace orvik::CellInterpretation
