/*
 * Carries job events to and from JSON and keeps the running tally that decides whether a run may
 * publish the next one. Parsing checks only member types; accept then applies the rules for the
 * event's kind. Because accept compares each event with the counts left by earlier ones, a run
 * needs one tally for its whole life and must pass events in the order they arrive.
 */
#include "OrvikCore/Plugins/Package/PluginJobEvents.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

namespace orvik {

namespace {

constexpr QStringView tooManyEvents = u"A job may publish at most 128 events.";
constexpr QStringView invalidProgress = u"Job progress must use a fixed total and increasing completed count.";
constexpr QStringView invalidLog = u"Invalid job log or log limit exceeded.";
constexpr QStringView unknownEvent = u"Unknown job event.";

[[noreturn]] void refuse(QStringView sentence) { throw DatabaseError(sentence.toString(), 1); }

bool isLogLevel(const QString& level) {
    return level == u"info" || level == u"warning" || level == u"error";
}

} // namespace

void PluginJobEvent::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("kind", kind);
    writer.optionalMember("completed", completed);
    writer.optionalMember("total", total);
    writer.optionalMember("level", level);
    writer.optionalMember("message", message);
    writer.endObject();
}

QByteArray PluginJobEvent::toJson() const { return pluginItemRules::compactJson(*this); }

PluginJobEvent PluginJobEvent::fromJson(const JsonReader& reader) {
    PluginJobEvent event;
    event.kind = reader.string(u"kind");
    event.completed = reader.optionalInteger(u"completed");
    event.total = reader.optionalInteger(u"total");
    event.level = reader.optionalString(u"level");
    event.message = reader.optionalString(u"message");
    return event;
}

PluginJobEvent PluginJobEvent::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

void PluginJobEvents::accept(const PluginJobEvent& event) {
    ++events_;
    if (events_ > eventLimit)
        refuse(tooManyEvents);

    if (event.kind == u"progress") {
        if (!event.completed || !event.total || event.level || event.message)
            refuse(invalidProgress);
        const std::int64_t completed = *event.completed;
        const std::int64_t total = *event.total;
        // The first admitted progress event fixes the total. After 3 of 10, an event with 4 of 12
        // is refused.
        if (total < 1 || total > totalLimit || (!totalOpen_ && total != total_))
            refuse(invalidProgress);
        // An equal count is admitted, so 3 of 10 may be repeated, but 2 of 10 may not follow it.
        if (completed > total || completed < completed_)
            refuse(invalidProgress);
        // Stored only after every check has passed, so a refused event neither moves the count nor
        // fixes the total.
        completed_ = completed;
        total_ = total;
        totalOpen_ = false;
        return;
    }

    if (event.kind == u"log") {
        // Counted before the checks, so a refused log also uses up one of the 64.
        ++logs_;
        if (logs_ > logLimit || event.completed || event.total || !event.level || !isLogLevel(*event.level)
            || !event.message)
            refuse(invalidLog);
        // Measured in UTF-8 bytes, not characters: 600 letters of two bytes each make 1,200 and
        // are refused.
        const qsizetype bytes = event.message->toUtf8().size();
        if (bytes < 1 || bytes > messageByteLimit)
            refuse(invalidLog);
        return;
    }

    refuse(unknownEvent);
}

} // namespace orvik
