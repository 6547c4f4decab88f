/*
 * Decodes, checks and writes a calendar and picks out the events of one UTC day. Timestamps stay
 * text, and date() is the one place that turns them into instants, so validate() and eventsOn()
 * agree on which ones can be read. Decoding does not apply the limits; validate() is a separate
 * call.
 */
#include "OrvikCore/Plugins/Package/PluginCalendar.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/ZonedTimestamp.h"
#include "OrvikCore/Plugins/Package/PluginInspectorDate.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QSet>

#include <algorithm>

namespace orvik {

using namespace pluginItemRules;

namespace {

constexpr qsizetype maxTimestampBytes = 35;
constexpr qsizetype maxTitleBytes = 160;
constexpr qsizetype maxEvents = 100;
constexpr qsizetype maxIdBytes = 80;
constexpr qsizetype maxDetailBytes = 1024;

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

// Only empty text is refused, not blank text: a single space passes.
bool isSized(const QString& text, qsizetype limit) { return !text.isEmpty() && utf8Size(text) <= limit; }

} // namespace

std::optional<std::chrono::sys_seconds> PluginCalendar::date(const QString& text) {
    if (utf8Size(text) > maxTimestampBytes)
        return std::nullopt;
    const std::optional<ZonedTimestamp> stamp = ZonedTimestamp::match(text);
    // The first ten characters are the YYYY-MM-DD part, checked separately as a date. The pattern
    // must have matched first, so that this part is known to be there.
    if (!stamp || !PluginInspectorDate::parse(text.left(10)))
        return std::nullopt;
    return stamp->instant();
}

void PluginCalendar::validate() const {
    QSet<QString> ids;
    for (const Event& event : events)
        ids.insert(event.id);
    if (!isSized(title, maxTitleBytes) || events.size() > maxEvents || ids.size() != events.size())
        refuse("Invalid calendar.");
    for (const Event& event : events) {
        const std::optional<std::chrono::sys_seconds> start = date(event.start);
        const std::optional<std::chrono::sys_seconds> end = date(event.end);
        // Both optionals are tested before they are dereferenced. Instants are compared, not
        // texts: 10:00:00+02:00 to 09:00:00Z on one date is in order, being 08:00Z to 09:00Z.
        // Equal instants pass, which allows zero-length events.
        if (!isSized(event.id, maxIdBytes) || !isSized(event.title, maxTitleBytes)
            || (event.detail && utf8Size(*event.detail) > maxDetailBytes) || !start || !end || *end < *start)
            refuse("Calendar events require unique IDs and valid ordered timestamps with time zones.");
    }
}

QList<PluginCalendar::Event> PluginCalendar::eventsOn(std::chrono::sys_seconds instant) const {
    // The UTC day: sys_time counts seconds since 1970-01-01T00:00:00Z without leap seconds.
    const std::chrono::sys_seconds dayStart = std::chrono::floor<std::chrono::days>(instant);
    // Flooring also rounds into the past before 1970, where a truncating cast would move
    // 1969-12-31T23:00Z to the next day. The end computed here is exclusive.
    const std::chrono::sys_seconds dayEnd = dayStart + std::chrono::days(1);
    struct Included {
        std::chrono::sys_seconds start;
        // Points into `events`, which stays unchanged while this method runs, so events are copied
        // only once the order is settled.
        const Event* event;
    };
    std::vector<Included> included;
    for (const Event& event : events) {
        const std::optional<std::chrono::sys_seconds> start = date(event.start);
        const std::optional<std::chrono::sys_seconds> end = date(event.end);
        if (!start || !end)
            continue;
        // The end is exclusive: for 1 May, an event from 30 April 22:00 to 1 May 00:00 is left
        // out, while one ending at 01:00 belongs to both days. The second clause rescues a
        // zero-length event at exactly 00:00, whose end is not after the start of the day.
        if (*start < dayEnd && (*end > dayStart || (*end == *start && *start >= dayStart)))
            included.push_back({*start, &event});
    }
    // A plain std::sort could reorder events that start at the same instant.
    std::stable_sort(included.begin(), included.end(),
                     [](const Included& a, const Included& b) { return a.start < b.start; });
    QList<Event> day;
    day.reserve(static_cast<qsizetype>(included.size()));
    for (const Included& entry : included)
        day.append(*entry.event);
    return day;
}

void PluginCalendar::Event::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.member("start", start);
    writer.member("end", end);
    writer.optionalMember("detail", detail);
    writer.endObject();
}

PluginCalendar::Event PluginCalendar::Event::fromJson(const JsonReader& reader) {
    // Members are filled in declaration order; four adjacent strings mean a swapped pair would
    // still compile.
    return Event{reader.string(u"id"), reader.string(u"title"), reader.string(u"start"), reader.string(u"end"),
                 reader.optionalString(u"detail")};
}

void PluginCalendar::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("title", title);
    writer.member("events", events);
    writer.endObject();
}

QByteArray PluginCalendar::toJson() const { return compactJson(*this); }

PluginCalendar PluginCalendar::fromJson(const JsonReader& reader) {
    return PluginCalendar{reader.string(u"title"), recordListMember<Event>(reader, u"events")};
}

PluginCalendar PluginCalendar::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
