#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The read-only schedule of a page's "calendar" component: a title and up to 100 events, each
// from one zoned timestamp to another. Timestamps stay the plugin's text and are read again on
// every use. JSON keys are the member names in this order; an event's "detail" is optional.
struct PluginCalendar {
    struct Event {
        QString id;
        QString title;
        QString start;
        QString end;
        std::optional<QString> detail;

        void writeJson(CompactJsonWriter& writer) const;
        static Event fromJson(const JsonReader& reader);
        friend bool operator==(const Event&, const Event&) = default;
    };

    QString title;
    QList<Event> events;

    // The instant of an event timestamp: at most 35 bytes, "YYYY-MM-DDTHH:MM:SS" then "Z" or a
    // signed offset of at most 14:59 hours, a date PluginInspectorDate accepts. Nothing otherwise.
    static std::optional<std::chrono::sys_seconds> date(const QString& text);

    // Throws DatabaseError (code 1) at the first rule broken.
    void validate() const;

    // The events that overlap the UTC day holding `instant` (a zero-length event belongs to the
    // day of its instant), by start instant, events of one start in supplied order. Events whose
    // timestamps do not read are left out.
    QList<Event> eventsOn(std::chrono::sys_seconds instant) const;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginCalendar fromJson(const JsonReader& reader);
    static PluginCalendar fromJson(QByteArrayView text);

    friend bool operator==(const PluginCalendar&, const PluginCalendar&) = default;
};

} // namespace orvik
