#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// A UUID as the store writes it: 8-4-4-4-12 hexadecimal digits, upper case, no braces.
QString canonicalUuid(const QUuid& id);
// Reads only the plain 8-4-4-4-12 form, in either letter case; throws JsonError naming `key`.
QUuid uuidFromCanonicalText(const QString& text, const char* key);

// Stored dates are seconds since 2001-01-01 00:00:00 UTC, as a double. Reading refuses a value
// that is not finite or lies beyond about 31 million years (JsonError naming `key`).
double secondsSinceReferenceDate(const QDateTime& date);
QDateTime dateFromReferenceSeconds(double seconds, const char* key);

// The metadata of one completed snapshot, as kept in its folder's "metadata.json".
struct Snapshot {
    std::int64_t version = 1;
    QUuid id;
    QString databaseID;     // the source's database identifier: the database folder's name
    QString sourcePath;     // the source's resolved path when the capture started
    QString sourceIdentity; // the source's identity text when the capture started
    QDateTime started;      // when the capture began
    QDateTime timestamp;    // when the copy was complete and verified
    std::optional<QString> label;
    std::int64_t size = 0;  // bytes of the finished copy
    QString sqliteVersion;
    QString journalMode;    // the source's journal mode during the capture
    std::int64_t pageSize = 0;

    // The label, or "Snapshot".
    QString title() const;
    // The title (isolated, see `isolatedPluginText`), an em dash and the capture time in the local
    // short date and time: how a snapshot tab and a recovery line name it (every snapshot's file
    // is "database.sqlite").
    QString timedTitle() const;

    // One compact JSON object; dates as seconds since 2001-01-01 UTC; no "label" key without one.
    QByteArray toJson() const;
    void writeJson(CompactJsonWriter& writer) const;
    // Every key but "label" is required; other keys are ignored. Throws JsonError.
    static Snapshot fromJson(const QByteArray& json);
    static Snapshot fromJson(const JsonReader& reader);

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Size of a capture and the free space of the store's volume.
struct SnapshotEstimate {
    std::int64_t bytes = 0;
    std::optional<std::int64_t> availableBytes;
    friend bool operator==(const SnapshotEstimate&, const SnapshotEstimate&) = default;
};

// Pages of the source copied so far and in all.
struct SnapshotProgress {
    std::int64_t copiedPages = 0;
    std::int64_t totalPages = 0;

    // The share copied, or nothing while the total is unknown (an indeterminate indicator).
    std::optional<double> fraction() const {
        if (totalPages < 1)
            return std::nullopt;
        return static_cast<double>(copiedPages) / static_cast<double>(totalPages);
    }
    friend bool operator==(const SnapshotProgress&, const SnapshotProgress&) = default;
};

} // namespace orvik
