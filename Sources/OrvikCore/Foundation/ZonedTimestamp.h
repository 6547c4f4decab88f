#pragma once

#include <QStringView>

#include <chrono>
#include <optional>

namespace orvik {

// A date and time of day to the second with an explicit zone, written exactly as
// "YYYY-MM-DDTHH:MM:SS" then "Z" or a signed "+HH:MM" / "-HH:MM" offset: hours 00 to 23,
// minutes and seconds 00 to 59, offset hours 00 to 14 and minutes 00 to 59. Digits are ASCII,
// "T" and "Z" upper case, nothing before or after (no final line feed either).
struct ZonedTimestamp {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int offsetSeconds = 0; // east of UTC positive

    // The parts of `text` when the whole text has that form; the date is not checked further.
    static std::optional<ZonedTimestamp> match(QStringView text);

    // The instant denoted: the civil day and time of day, less the offset. Only meaningful for a
    // day that exists.
    std::chrono::sys_seconds instant() const;
};

} // namespace orvik
