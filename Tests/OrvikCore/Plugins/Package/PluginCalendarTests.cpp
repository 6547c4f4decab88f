#include "OrvikCore/Plugins/Package/PluginCalendar.h"

#include "OrvikCore/Plugins/Support/Refusals.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvik;
using test::refusalOf;

namespace {

PluginCalendar::Event event(const char* id, const char* start, const char* end) {
    return {QString::fromUtf8(id), QStringLiteral("Meeting"), QString::fromUtf8(start), QString::fromUtf8(end), std::nullopt};
}

QDateTime utc(int year, int month, int day, int hour = 0, int minute = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC);
}

QStringList ids(const QList<PluginCalendar::Event>& events) {
    QStringList result;
    for (const PluginCalendar::Event& e : events)
        result.append(e.id);
    return result;
}

} // namespace

TEST(PluginCalendar, ReadsOnlyZonedTimestampsToTheSecond) {
    const struct {
        const char* text;
        std::optional<QDateTime> instant;
    } cases[] = {
        {"2025-03-09T14:30:00Z", utc(2025, 3, 9, 14, 30)},
        {"2025-03-09T09:30:00-05:00", utc(2025, 3, 9, 14, 30)},
        {"2025-03-09T14:30:00+14:00", utc(2025, 3, 9, 0, 30)},
        {"2025-03-09T14:30:00+05:30", utc(2025, 3, 9, 9, 0)},
        {"2024-02-29T10:00:00Z", utc(2024, 2, 29, 10)},
        {"1600-01-01T00:00:00+01:00", utc(1599, 12, 31, 23)},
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
}

TEST(PluginCalendar, RefusesEachBrokenRuleWithItsSentence) {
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
        PluginCalendar calendar{QStringLiteral("Rota"), {event("a", "2025-03-09T10:00:00Z", "2025-03-09T11:00:00Z")}};
        entry.change(calendar);
        EXPECT_EQ(refusalOf([&] { calendar.validate(); }), entry.expected) << entry.label;
    }
}

TEST(PluginCalendar, ADayHoldsTheEventsThatOverlapItInStartOrder) {
    const PluginCalendar calendar{
        QStringLiteral("Rota"),
        {event("overnight", "2025-03-08T22:00:00Z", "2025-03-09T01:00:00Z"),
         event("ends-at-midnight", "2025-03-08T22:00:00Z", "2025-03-09T00:00:00Z"),
         event("late-utc", "2025-03-09T12:00:00+02:00", "2025-03-09T13:00:00+02:00"),
         event("midnight", "2025-03-09T00:00:00Z", "2025-03-09T00:00:00Z"),
         event("next-day", "2025-03-09T23:00:00-02:00", "2025-03-09T23:30:00-02:00"),
         event("broken", "2025-03-09T10:00:00", "2025-03-09T11:00:00Z"),
         event("same-start", "2025-03-09T10:00:00Z", "2025-03-09T10:30:00Z")}};
    EXPECT_EQ(ids(calendar.eventsOn(utc(2025, 3, 9, 15))),
              (QStringList{"overnight", "midnight", "late-utc", "same-start"}));
    EXPECT_EQ(ids(calendar.eventsOn(utc(2025, 3, 8, 0))), (QStringList{"overnight", "ends-at-midnight"}));
    EXPECT_EQ(ids(calendar.eventsOn(utc(2025, 3, 10, 23, 59))), (QStringList{"next-day"}));
    EXPECT_EQ(calendar.eventsOn(utc(2025, 3, 9)).front(), calendar.events.front());
    EXPECT_TRUE(PluginCalendar{}.eventsOn(utc(2025, 3, 9)).isEmpty());
}

TEST(PluginCalendar, RoundTripsThroughItsJson) {
    const QByteArray json =
        R"({"title":"Rota","events":[{"id":"a","title":"T","start":"2025-03-09T10:00:00Z","end":"2025-03-09T11:00:00+01:00","detail":"d"},)"
        R"({"id":"b","title":"U","start":"2025-03-09T10:00:00Z","end":"2025-03-09T10:00:00Z"}]})";
    const PluginCalendar calendar = PluginCalendar::fromJson(json);
    EXPECT_EQ(calendar.toJson(), json);
    EXPECT_EQ(PluginCalendar::fromJson(calendar.toJson()), calendar);
    EXPECT_TRUE(refusalOf([] { (void)PluginCalendar::fromJson(QByteArrayView(R"({"title":"Rota","events":[{"id":"a","title":"T","start":"x"}]})")); })
                    .starts_with("JSON: "));
}
