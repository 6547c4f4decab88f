#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The body of a job event frame: a "log" line or a "progress" step that a running plugin sends.
// The run reads only `kind`; the tally below checks the rest.
struct PluginJobEvent {
    QString kind;
    std::optional<std::int64_t> completed;
    std::optional<std::int64_t> total;
    std::optional<QString> level;
    std::optional<QString> message;

    // {"kind", "completed", "total", "level", "message"}, optional members only when present.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Throws JsonError when "kind" is missing or a member has the wrong type.
    static PluginJobEvent fromJson(const JsonReader& reader);
    static PluginJobEvent fromJson(QByteArrayView text);

    friend bool operator==(const PluginJobEvent&, const PluginJobEvent&) = default;
};

// The events one run has been allowed to publish. A plain value owned by the run.
class PluginJobEvents {
public:
    static constexpr int eventLimit = 128;
    static constexpr int logLimit = 64;
    static constexpr std::int64_t totalLimit = 1'000'000'000;
    static constexpr qsizetype messageByteLimit = 1024;

    PluginJobEvents() = default;

    // Admits one event or throws DatabaseError code 1: over 128 events, "A job may publish at
    // most 128 events."; a progress event without a fixed total in 1...1,000,000,000 equal to
    // the first one's, with `completed` above `total` or below the previous count, or with a
    // level or message, "Job progress must use a fixed total and increasing completed count.";
    // a log beyond the 64th, with counts, with a level other than "info", "warning" or "error"
    // or a message outside 1...1,024 UTF-8 bytes, "Invalid job log or log limit exceeded.";
    // any other kind, "Unknown job event.". A refused event still counts towards the 128.
    void accept(const PluginJobEvent& event);

    int events() const noexcept { return events_; }
    int logs() const noexcept { return logs_; }
    std::int64_t completed() const noexcept { return completed_; }
    std::int64_t total() const noexcept { return total_; }
    bool totalOpen() const noexcept { return totalOpen_; }

private:
    int events_ = 0;
    int logs_ = 0;
    std::int64_t completed_ = 0;
    std::int64_t total_ = 0;
    bool totalOpen_ = true;
};

} // namespace orvik
