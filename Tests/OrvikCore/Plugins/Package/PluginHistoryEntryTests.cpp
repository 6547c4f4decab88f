/*
 * Checks the JSON form of a plugin history entry: the exact bytes written for a new one, a full
 * round trip with a nested snapshot, and which malformed inputs raise JsonError. The begun text is
 * the common starting point, holding just the required keys, and the tests decode it or alter a
 * copy of it.
 */
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace orvik {
namespace {

// Dates are seconds since 2001-01-01 UTC, which is 978307200 in Unix time, so 978307201500 ms is
// written as 1.5. The id is lowercase here but written in uppercase, and either case must decode.
const QByteArray begun = R"({"id":"0f2c6a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","plugin":"p","operation":"o",)"
                         R"("sourcePath":"\/data\/a.sqlite","started":1.5,"outcome":"unknown","sequence":0})";

TEST(PluginHistoryEntryTest, ANewEntryLeavesOutWhatItDoesNotHave) {
    // Outcome and sequence are not set below, so the expected unknown and 0 come from the
    // defaults. Absent optional fields are left out rather than written as null.
    PluginHistoryEntry entry;
    entry.id = QUuid::fromString(QStringLiteral("0f2c6a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"));
    entry.plugin = QStringLiteral("p");
    entry.operation = QStringLiteral("o");
    entry.sourcePath = QStringLiteral("/data/a.sqlite");
    entry.started = QDateTime::fromMSecsSinceEpoch(978307201500, Qt::UTC);
    EXPECT_EQ(entry.toJson(), R"({"id":"0F2C6A1E-3B4D-4E5F-8A9B-0C1D2E3F4A5B","plugin":"p","operation":"o",)"
                              R"("sourcePath":"\/data\/a.sqlite","started":1.5,"outcome":"unknown","sequence":0})");
    EXPECT_EQ(PluginHistoryEntry::fromJson(begun), entry);
}

TEST(PluginHistoryEntryTest, AFinishedEntryReadsBackWhole) {
    PluginHistoryEntry entry = PluginHistoryEntry::fromJson(begun);
    entry.sourceIdentity = QStringLiteral("1:2:0.0");
    // This is 100.25 seconds on the same scale. Quarter and half seconds are exact in binary, so
    // the comparison after the round trip does not depend on rounding.
    entry.finished = QDateTime::fromMSecsSinceEpoch(978307300250, Qt::UTC);
    entry.outcome = QStringLiteral("committed");
    entry.changedRows = 12;
    Snapshot snapshot;
    snapshot.id = QUuid::createUuid();
    snapshot.started = entry.started;
    snapshot.timestamp = *entry.finished;
    snapshot.label = QStringLiteral("Before write");
    entry.snapshot = snapshot;
    entry.sequence = 41;
    EXPECT_EQ(PluginHistoryEntry::fromJson(entry.toJson()), entry);
    // The snapshot is a nested object in its own form, dates as numbers.
    const QJsonObject nested = QJsonDocument::fromJson(entry.toJson()).object().value(u"snapshot").toObject();
    EXPECT_EQ(nested.value(u"label").toString(), u"Before write");
    EXPECT_DOUBLE_EQ(nested.value(u"timestamp").toDouble(), 100.25);
}

TEST(PluginHistoryEntryTest, DecodingNeedsTheRequiredKeysOnly) {
    // QJsonObject sorts its keys and toJson indents by default, so these inputs also show that
    // neither key order nor spacing matters to the decoder.
    QJsonObject base = QJsonDocument::fromJson(begun).object();
    for (const char* key : {"id", "plugin", "operation", "sourcePath", "started", "outcome", "sequence"}) {
        QJsonObject without = base;
        without.remove(QLatin1String(key));
        EXPECT_THROW(PluginHistoryEntry::fromJson(QJsonDocument(without).toJson()), JsonError) << key;
    }
    // An unknown key is ignored, and a null finished date reads as absent.
    QJsonObject extra = base;
    extra.insert(u"later", QJsonArray{1, 2});
    extra.insert(u"outcome", u"rolledBack"_qs);
    extra.insert(u"finished", QJsonValue::Null);
    const PluginHistoryEntry entry = PluginHistoryEntry::fromJson(QJsonDocument(extra).toJson());
    EXPECT_EQ(entry.outcome, u"rolledBack");
    EXPECT_FALSE(entry.finished);
    EXPECT_FALSE(entry.snapshot);
    EXPECT_EQ(entry.sourcePath, u"/data/a.sqlite");

    // Optional fields may be missing, but a value of the wrong kind still throws, as for
    // changedRows and snapshot. QUuid itself accepts an id in braces, so the decoder has to be
    // stricter than that parser; 1e300 is a valid number but far beyond any date.
    const std::vector<std::pair<const char*, QJsonValue>> wrong{
        {"id", u"{0f2c6a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}"_qs}, {"sequence", 1.5}, {"changedRows", u"3"_qs},
        {"started", 1e300}, {"snapshot", QJsonObject{{u"id"_qs, 1}}}};
    for (const auto& [key, value] : wrong) {
        QJsonObject changed = base;
        changed.insert(QLatin1String(key), value);
        EXPECT_THROW(PluginHistoryEntry::fromJson(QJsonDocument(changed).toJson()), JsonError) << key;
    }
}

} // namespace
} // namespace orvik
