#include "OrvikCore/Plugins/Package/PluginCalendar.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginInspectorDate.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QRegularExpression>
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

bool isSized(const QString& text, qsizetype limit) { return !text.isEmpty() && utf8Size(text) <= limit; }

int digits(QStringView text) { return text.toInt(); }

} // namespace

std::optional<QDateTime> PluginCalendar::date(const QString& text) {
    // \d is ASCII only: Unicode properties are not turned on.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        R"(\d{4}-\d{2}-\d{2}T(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](Z|[+-](?:0[0-9]|1[0-4]):[0-5][0-9]))")));
    if (utf8Size(text) > maxTimestampBytes)
        return std::nullopt;
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const std::optional<QDateTime> day = PluginInspectorDate::parse(text.left(10));
    if (!day)
        return std::nullopt;
    const QStringView view(text);
    QDateTime instant =
        day->addSecs(digits(view.mid(11, 2)) * 3600 + digits(view.mid(14, 2)) * 60 + digits(view.mid(17, 2)));
    const QStringView zone = match.capturedView(1);
    if (zone != u"Z") {
        const int offset = digits(zone.mid(1, 2)) * 3600 + digits(zone.mid(4, 2)) * 60;
        instant = instant.addSecs(zone.front() == u'+' ? -offset : offset);
    }
    return instant;
}

void PluginCalendar::validate() const {
    QSet<QString> ids;
    for (const Event& event : events)
        ids.insert(event.id);
    if (!isSized(title, maxTitleBytes) || events.size() > maxEvents || ids.size() != events.size())
        refuse("Invalid calendar.");
    for (const Event& event : events) {
        const std::optional<QDateTime> start = date(event.start);
        const std::optional<QDateTime> end = date(event.end);
        if (!isSized(event.id, maxIdBytes) || !isSized(event.title, maxTitleBytes)
            || (event.detail && utf8Size(*event.detail) > maxDetailBytes) || !start || !end || *end < *start)
            refuse("Calendar events require unique IDs and valid ordered timestamps with time zones.");
    }
}

QList<PluginCalendar::Event> PluginCalendar::eventsOn(const QDateTime& instant) const {
    const QDateTime dayStart(instant.toUTC().date(), QTime(0, 0), Qt::UTC);
    const QDateTime dayEnd = dayStart.addDays(1);
    struct Included {
        QDateTime start;
        const Event* event;
    };
    std::vector<Included> included;
    for (const Event& event : events) {
        const std::optional<QDateTime> start = date(event.start);
        const std::optional<QDateTime> end = date(event.end);
        if (!start || !end)
            continue;
        if (*start < dayEnd && (*end > dayStart || (*end == *start && *start >= dayStart)))
            included.push_back({*start, &event});
    }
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
    writer.key("id");
    writer.string(QStringView(id));
    writer.key("title");
    writer.string(QStringView(title));
    writer.key("start");
    writer.string(QStringView(start));
    writer.key("end");
    writer.string(QStringView(end));
    if (detail) {
        writer.key("detail");
        writer.string(QStringView(*detail));
    }
    writer.endObject();
}

PluginCalendar::Event PluginCalendar::Event::fromJson(const JsonReader& reader) {
    return Event{reader.string(u"id"), reader.string(u"title"), reader.string(u"start"), reader.string(u"end"),
                 reader.optionalString(u"detail")};
}

void PluginCalendar::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("title");
    writer.string(QStringView(title));
    writer.key("events");
    writer.beginArray();
    for (const Event& event : events)
        event.writeJson(writer);
    writer.endArray();
    writer.endObject();
}

QByteArray PluginCalendar::toJson() const { return compactJson(*this); }

PluginCalendar PluginCalendar::fromJson(const JsonReader& reader) {
    return PluginCalendar{reader.string(u"title"), recordListMember<Event>(reader, u"events")};
}

PluginCalendar PluginCalendar::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
