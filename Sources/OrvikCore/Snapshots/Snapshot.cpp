/*
 * Converts a snapshot's metadata to and from JSON and builds the titles shown for it. Dates travel
 * as seconds from the 2001 reference date and the id as upper-case UUID text, each through a pair
 * of helpers whose reading half throws JsonError on a malformed value. The writing and reading
 * methods must agree on member names and units, so a change to one needs the same change in the
 * other.
 */
#include "OrvikCore/Snapshots/Snapshot.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Json.h"

#include <QLocale>

#include <cmath>

namespace orvik {

namespace {

// Seconds from 1970-01-01 to 2001-01-01 00:00:00 UTC, the reference date of stored dates.
constexpr double referenceDateOffset = 978307200.0;
// Dates further than this from the reference date (about 31 million years) are not dates.
constexpr double largestDateOffset = 1e15;

} // namespace

double secondsSinceReferenceDate(const QDateTime& date) {
    // The division is done in floating point, so milliseconds survive as a fraction. The 1970
    // epoch itself gives -978307200.0.
    return static_cast<double>(date.toMSecsSinceEpoch()) / 1000.0 - referenceDateOffset;
}

QDateTime dateFromReferenceSeconds(double seconds, const char* key) {
    // This must come before the rounding below, since a NaN, an infinity or a huge value has no
    // 64-bit result. At the limit, 1e15 seconds is about 1e18 milliseconds, which still fits.
    if (!std::isfinite(seconds) || std::fabs(seconds) > largestDateOffset)
        throw JsonError(QStringLiteral("The value of \"%1\" is not a date.").arg(QLatin1String(key)));
    // Rounds rather than truncates, because a stored fraction may come out just under its whole
    // millisecond. For example, 0.5 gives 978307200500.
    const auto milliseconds = static_cast<qint64>(std::llround((seconds + referenceDateOffset) * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
}

QUuid uuidFromCanonicalText(const QString& text, const char* key) {
    // Only the plain 8-4-4-4-12 form, in either letter case; no braces.
    const QUuid id = QUuid::fromString(text);
    // QUuid also parses the braced form and returns a null id for malformed text, so the parse
    // alone proves nothing. Writing the id back and comparing it with the input rejects both.
    if (text.size() != 36 || canonicalUuid(id).compare(text, Qt::CaseInsensitive) != 0)
        throw JsonError(QStringLiteral("The value of \"%1\" is not a UUID.").arg(QLatin1String(key)));
    return id;
}

QString canonicalUuid(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString Snapshot::title() const {
    // The fallback applies only when the label is absent; a label that is present but empty is
    // returned as it is.
    return label.value_or(QStringLiteral("Snapshot"));
}

QString Snapshot::timedTitle() const {
    const QLocale locale;
    const QDateTime time = timestamp.toLocalTime();
    // A label may hold a plugin's text (an App's title in a recovery snapshot's label): isolated,
    // its direction controls cannot reach the time after it.
    return isolatedPluginText(title()) + QStringLiteral(" \u2014 ") + locale.toString(time.date(), QLocale::ShortFormat) + u' ' +
           locale.toString(time.time(), QLocale::ShortFormat);
}

QByteArray Snapshot::toJson() const {
    CompactJsonWriter writer;
    // The object goes to whatever writer is passed in, so toJson only supplies a fresh one and
    // takes its bytes.
    writeJson(writer);
    return writer.take();
}

void Snapshot::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("version", version);
    writer.member("id", canonicalUuid(id));
    writer.member("databaseID", databaseID);
    writer.member("sourcePath", sourcePath);
    writer.member("sourceIdentity", sourceIdentity);
    writer.member("started", secondsSinceReferenceDate(started));
    writer.member("timestamp", secondsSinceReferenceDate(timestamp));
    writer.optionalMember("label", label);
    writer.member("size", size);
    writer.member("sqliteVersion", sqliteVersion);
    writer.member("journalMode", journalMode);
    writer.member("pageSize", pageSize);
    writer.endObject();
}

Snapshot Snapshot::fromJson(const QByteArray& json) {
    return fromJson(JsonReader::parse(json));
}

Snapshot Snapshot::fromJson(const JsonReader& reader) {
    Snapshot snapshot;
    snapshot.version = reader.integer(u"version");
    // The key is given twice: once to find the member, once so that the error can name it.
    snapshot.id = uuidFromCanonicalText(reader.string(u"id"), "id");
    snapshot.databaseID = reader.string(u"databaseID");
    snapshot.sourcePath = reader.string(u"sourcePath");
    snapshot.sourceIdentity = reader.string(u"sourceIdentity");
    snapshot.started = dateFromReferenceSeconds(reader.number(u"started"), "started");
    snapshot.timestamp = dateFromReferenceSeconds(reader.number(u"timestamp"), "timestamp");
    snapshot.label = reader.optionalString(u"label");
    snapshot.size = reader.integer(u"size");
    snapshot.sqliteVersion = reader.string(u"sqliteVersion");
    snapshot.journalMode = reader.string(u"journalMode");
    snapshot.pageSize = reader.integer(u"pageSize");
    // Reached only when no read or conversion has thrown, so a caller never receives a partly
    // filled snapshot.
    return snapshot;
}

} // namespace orvik
