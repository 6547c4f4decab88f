/*
 * Checks a plugin calendar's timestamps, validation, day view and JSON. Expected instants come
 * from Qt's calendar, so they do not share the arithmetic of the code they check. The day view is
 * tested twice: with hand-made events around midnight, then with random calendars compared against
 * a plain overlap count in seconds. Those random events are written out by the timestamp helper,
 * which the first test checks against a known text.
 */
#include "OrvikCore/Plugins/Package/PluginCalendar.h"

#include "OrvikCore/Plugins/Support/Refusals.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>

using namespace orvik;
using test::refusalOf;

namespace {

PluginCalendar::Event event(const char* id, const char* start, const char* end) {
    return {QString::fromUtf8(id), QStringLiteral("Meeting"), QString::fromUtf8(start), QString::fromUtf8(end), std::nullopt};
}

// Computed by Qt's own calendar, apart from the std::chrono arithmetic under test.
std::chrono::sys_seconds utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return std::chrono::sys_seconds(std::chrono::seconds(
        QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC).toSecsSinceEpoch()));
}

// `instant` written as an event timestamp in the zone `offset` seconds east of UTC.
QString timestamp(qint64 instant, int offset) {
    // Adding the offset first and formatting as UTC gives the wall clock of the wanted zone
    // without touching the machine's own zone.
    const QString local = QDateTime::fromSecsSinceEpoch(instant + offset, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    if (offset == 0)
        return local + u'Z';
    // The sign is printed by itself, so hours and minutes are taken from the absolute value. An
    // offset of -53,940 seconds gives 53,940 / 3600 = 14 and 899 % 60 = 59, hence -14:59. Seconds
    // in an offset would be lost, so callers must pass whole minutes.
    const int magnitude = std::abs(offset);
    return local + QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

// Keeps the order of the events, so comparing the result checks both which events were found and
// how they were sorted.
QStringList ids(const QList<PluginCalendar::Event>& events) {
    QStringList result;
    for (const PluginCalendar::Event& e : events)
        result.append(e.id);
    return result;
}

} // namespace

// A text that is not accepted gives nullopt. The year limit applies to the year as written, not to
// the instant: 9999-12-31T23:59:59-14:59 is read although it falls in the year 10000 in UTC, and
// 1600-01-01T00:00:00+01:00 although it falls in 1599. Offsets reach 14:59 in both directions.
TEST(PluginCalendar, ReadsOnlyZonedTimestampsToTheSecond) {
    const struct {
        const char* text;
        std::optional<std::chrono::sys_seconds> instant;
    } cases[] = {
        {"2025-03-09T14:30:00Z", utc(2025, 3, 9, 14, 30)},
        {"2025-03-09T09:30:00-05:00", utc(2025, 3, 9, 14, 30)},
        {"2025-03-09T14:30:00+14:00", utc(2025, 3, 9, 0, 30)},
        {"2025-03-09T14:30:00+05:30", utc(2025, 3, 9, 9, 0)},
        {"2024-02-29T10:00:00Z", utc(2024, 2, 29, 10)},
        {"1600-01-01T00:00:00+01:00", utc(1599, 12, 31, 23)},
        {"2025-03-09T00:00:00+14:59", utc(2025, 3, 8, 9, 1)},
        {"2025-03-09T23:59:59-14:59", utc(2025, 3, 10, 14, 58, 59)},
        {"9999-12-31T23:59:59-14:59", utc(10000, 1, 1, 14, 58, 59)},
        {"2025-03-09T14:30:00-00:00", utc(2025, 3, 9, 14, 30)},
        {"2025-03-09T14:30:00+15:59", std::nullopt},
        {"2025-03-09T14:30:00+14:60", std::nullopt},
        {"2025-03-09T14:60:00Z", std::nullopt},
        {"2025-03-09T14:30:60Z", std::nullopt},
        {"2025-03-09T14:30:00.000Z", std::nullopt},
        {"2025-03-09T14:30:00+02", std::nullopt},
        {"2025-03-09T14:30:00+02:00\n", std::nullopt},
        {" 2025-03-09T14:30:00Z", std::nullopt},
        {"2025-13-09T14:30:00Z", std::nullopt},
        {"10000-01-01T00:00:00Z", std::nullopt},
        {"2025-03-09T14:30:00", std::nullopt},
        {"2025-03-09T14:30:00.5Z", std::nullopt},
        {"2025-03-09 14:30:00Z", std::nullopt},
        {"2025-03-09t14:30:00z", std::nullopt},
        {"2025-03-09T24:00:00Z", std::nullopt},
        {"2025-03-09T14:30:00+15:00", std::nullopt},
        {"2025-03-09T14:30:00+0200", std::nullopt},
        {"2025-02-29T10:00:00Z", std::nullopt},
        {"1599-12-31T23:59:59Z", std::nullopt},
        {"2025-03-09T14:30:00Z\n", std::nullopt},
        {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa5-03-09T14:30:00Z", std::nullopt},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(PluginCalendar::date(QString::fromUtf8(entry.text)), entry.instant) << entry.text;
    // Checks the helper itself, as the random test depends on it: 14:30 less 14 hours 59 minutes
    // is 23:31 on the day before.
    EXPECT_EQ(timestamp(utc(2025, 3, 9, 14, 30).time_since_epoch().count(), -(14 * 3600 + 59 * 60)),
              QStringLiteral("2025-03-08T23:31:00-14:59"));
}

TEST(PluginCalendar, RefusesEachBrokenRuleWithItsSentence) {
    // This sentence covers the calendar as a whole: its title, the number of events and also a
    // repeated id. The other covers faults within an event, so a repeated id is reported before
    // timestamps are looked at.
    const char* invalid = "Invalid calendar.";
    const char* events = "Calendar events require unique IDs and valid ordered timestamps with time zones.";
    const struct {
        const char* label;
        std::function<void(PluginCalendar&)> change;
        const char* expected;
    } cases[] = {
        {"valid", [](PluginCalendar&) {}, ""},
        {"no events", [](PluginCalendar& c) { c.events.clear(); }, ""},
        {"empty title", [](PluginCalendar& c) { c.title.clear(); }, invalid},
        {"title of 161 bytes", [](PluginCalendar& c) { c.title = QString(161, u't'); }, invalid},
        {"100 events", [](PluginCalendar& c) { c.events.clear(); for (int i = 0; i < 100; ++i) c.events.append(event(QByteArray::number(i).constData(), "2025-03-09T10:00:00Z", "2025-03-09T10:00:00Z")); }, ""},
        {"101 events", [](PluginCalendar& c) { for (int i = 0; i < 100; ++i) c.events.append(event(QByteArray::number(i).constData(), "2025-03-09T10:00:00Z", "2025-03-09T10:00:00Z")); }, invalid},
        {"repeated id before a bad timestamp", [](PluginCalendar& c) { c.events.append(event("a", "never", "never")); }, invalid},
        {"end equal to start", [](PluginCalendar& c) { c.events[0].end = c.events[0].start; }, ""},
        {"end a second before start", [](PluginCalendar& c) { c.events[0].end = QStringLiteral("2025-03-09T09:59:59Z"); }, events},
        {"end earlier in another zone", [](PluginCalendar& c) { c.events[0].end = QStringLiteral("2025-03-09T10:59:59+01:00"); }, events},
        {"start without a zone", [](PluginCalendar& c) { c.events[0].start = QStringLiteral("2025-03-09T10:00:00"); }, events},
        {"empty id", [](PluginCalendar& c) { c.events[0].id.clear(); }, events},
        {"id of 81 bytes", [](PluginCalendar& c) { c.events[0].id = QString(81, u'i'); }, events},
        {"empty event title", [](PluginCalendar& c) { c.events[0].title.clear(); }, events},
        {"detail of 1,024 bytes", [](PluginCalendar& c) { c.events[0].detail = QString(1024, u'd'); }, ""},
        {"detail of 1,025 bytes", [](PluginCalendar& c) { c.events[0].detail = QString(1025, u'd'); }, events},
    };
    for (const auto& entry : cases) {
        // The sample already holds one event, so the case that appends 100 reaches 101, while the
        // accepted case clears the list first. Order is judged by instant: an end of
        // 10:59:59+01:00 is 09:59:59Z, a second before this start.
        PluginCalendar calendar{QStringLiteral("Rota"), {event("a", "2025-03-09T10:00:00Z", "2025-03-09T11:00:00Z")}};
        entry.change(calendar);
        EXPECT_EQ(refusalOf([&] { calendar.validate(); }), entry.expected) << entry.label;
    }
}

TEST(PluginCalendar, ADayHoldsTheEventsThatOverlapItInStartOrder) {
    // validate() is not called, since "broken" has no zone in its start and would be refused;
    // eventsOn simply leaves it out. In UTC "late-utc" starts at 10:00 on the 9th and "next-day"
    // at 01:00 on the 10th.
    const PluginCalendar calendar{
        QStringLiteral("Rota"),
        {event("overnight", "2025-03-08T22:00:00Z", "2025-03-09T01:00:00Z"),
         event("ends-at-midnight", "2025-03-08T22:00:00Z", "2025-03-09T00:00:00Z"),
         event("late-utc", "2025-03-09T12:00:00+02:00", "2025-03-09T13:00:00+02:00"),
         event("midnight", "2025-03-09T00:00:00Z", "2025-03-09T00:00:00Z"),
         event("next-day", "2025-03-09T23:00:00-02:00", "2025-03-09T23:30:00-02:00"),
         event("broken", "2025-03-09T10:00:00", "2025-03-09T11:00:00Z"),
         event("same-start", "2025-03-09T10:00:00Z", "2025-03-09T10:30:00Z")}};
    // The hour asked for does not matter, the whole UTC day is meant. An event that ends exactly
    // at midnight is no longer on the new day, but one without length at midnight is. The two that
    // start at 10:00 keep their order in the calendar.
    EXPECT_EQ(ids(calendar.eventsOn(utc(2025, 3, 9, 15))),
              (QStringList{"overnight", "midnight", "late-utc", "same-start"}));
    // Both start at 22:00, so again the calendar's order decides. The event at midnight belongs to
    // the 9th alone.
    EXPECT_EQ(ids(calendar.eventsOn(utc(2025, 3, 8, 0))), (QStringList{"overnight", "ends-at-midnight"}));
    EXPECT_EQ(ids(calendar.eventsOn(utc(2025, 3, 10, 23, 59))), (QStringList{"next-day"}));
    EXPECT_EQ(calendar.eventsOn(utc(2025, 3, 9)).front(), calendar.events.front());
    EXPECT_TRUE(PluginCalendar{}.eventsOn(utc(2025, 3, 9)).isEmpty());
}

TEST(PluginCalendar, ADayAgreesWithAnOverlapCountedInSecondsAroundMidnight) {
    const qint64 day = 86400;
    const qint64 midnight = utc(2025, 3, 9).time_since_epoch().count();
    const int maxOffset = 14 * 3600 + 59 * 60;
    // The fixed seed repeats the same trials from run to run with one standard library. Another
    // library may draw other numbers, since the distribution is not laid down by the standard.
    std::mt19937 random(38);
    // Both bounds are included, so between(0, 3) == 0 is true in one case of four.
    const auto between = [&](qint64 low, qint64 high) { return std::uniform_int_distribution<qint64>(low, high)(random); };
    for (int trial = 0; trial < 300; ++trial) {
        struct Span {
            qint64 start;
            qint64 end;
        };
        PluginCalendar calendar{QStringLiteral("Rota"), {}};
        std::vector<Span> spans;
        for (int index = 0; index < 12; ++index) {
            // Edges fall on midnights often, elsewhere within two days of the middle one.
            const qint64 start = between(0, 3) == 0 ? midnight + day * between(-1, 1) : midnight + between(-2 * day, 2 * day);
            // A quarter of the events have no length, three sixteenths last one or two whole days,
            // and the rest last from a second to two days.
            const qint64 length = between(0, 3) == 0 ? 0 : between(0, 3) == 0 ? day * between(1, 2) : between(1, 2 * day);
            // One end in four is moved to a midnight instead. The max keeps it from falling before
            // the start, which validate() would refuse; in that case the event becomes one without
            // length.
            const qint64 end = between(0, 3) == 0 ? std::max(start, midnight + day * between(-1, 2)) : start + length;
            spans.push_back({start, end});
            const QString id = QStringLiteral("e%1").arg(index);
            // Start and end get separate offsets, so one event can be written in two zones. The
            // draw is in minutes, -899 to 899, because the timestamp text has no place for seconds
            // in an offset.
            calendar.events.append({id, id, timestamp(start, static_cast<int>(between(-maxOffset / 60, maxOffset / 60)) * 60),
                                    timestamp(end, static_cast<int>(between(-maxOffset / 60, maxOffset / 60)) * 60),
                                    std::nullopt});
        }
        // Guards the generator: eventsOn drops an event it cannot read, and that would look like a
        // wrong day instead of a badly written event.
        ASSERT_EQ(refusalOf([&] { calendar.validate(); }), "");
        const qint64 dayStart = midnight + day * between(-2, 2);
        const qint64 asked = between(0, 3) == 0 ? dayStart : dayStart + between(0, day - 1);

        // The seconds an event covers, [start, end), or its single instant when it has no length,
        // against the seconds of the day, [dayStart, dayStart + day).
        std::vector<int> expected;
        for (int index = 0; index < static_cast<int>(spans.size()); ++index) {
            const Span& span = spans[static_cast<size_t>(index)];
            const qint64 first = span.start;
            // The end is exclusive, so an event that ends at midnight has 23:59:59 of the day
            // before as its last second. Without length, end - 1 would lie before the start, so
            // the start itself is used.
            const qint64 last = span.end == span.start ? span.start : span.end - 1;
            // With inclusive bounds two ranges overlap when the later first second is not after
            // the earlier last one.
            if (std::max(first, dayStart) <= std::min(last, dayStart + day - 1))
                expected.push_back(index);
        }
        // Indexes were collected in ascending order and the sort is stable, so events with the
        // same start stay in calendar order, as eventsOn must return them.
        std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
            return spans[static_cast<size_t>(a)].start < spans[static_cast<size_t>(b)].start;
        });
        QStringList expectedIds;
        for (int index : expected)
            expectedIds.append(QStringLiteral("e%1").arg(index));
        // ASSERT stops at the first trial that differs; its number, with the fixed seed, is enough
        // to find it again.
        ASSERT_EQ(ids(calendar.eventsOn(std::chrono::sys_seconds(std::chrono::seconds(asked)))), expectedIds)
            << "trial " << trial;
    }
}

TEST(PluginCalendar, RoundTripsThroughItsJson) {
    const QByteArray json =
        R"({"title":"Rota","events":[{"id":"a","title":"T","start":"2025-03-09T10:00:00Z","end":"2025-03-09T11:00:00+01:00","detail":"d"},)"
        R"({"id":"b","title":"U","start":"2025-03-09T10:00:00Z","end":"2025-03-09T10:00:00Z"}]})";
    const PluginCalendar calendar = PluginCalendar::fromJson(json);
    // The text must match byte for byte: the +01:00 end stays in its own zone, and the second
    // event, which has no detail, gets no such key.
    EXPECT_EQ(calendar.toJson(), json);
    EXPECT_EQ(PluginCalendar::fromJson(calendar.toJson()), calendar);
    // The event has no "end", so it is refused while the JSON is read.
    EXPECT_TRUE(refusalOf([] { (void)PluginCalendar::fromJson(QByteArrayView(R"({"title":"Rota","events":[{"id":"a","title":"T","start":"x"}]})")); })
                    .starts_with("JSON: "));
}
