#pragma once

#include "OrvikCore/Database/SQLiteValue.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// One SQL value as plugins see it: a type name ("integer", "real", "text", "blob" or "null") and
// the value written as text, so 64-bit integers stay exact and binary data survives the trip.
struct PluginSQLValue {
    QString type;
    std::optional<QString> value; // absent for "null"

    // Texts and blobs larger than this are never handed to a plugin.
    static constexpr qsizetype captureLimit = 65536;

    // The plugin form of a value already held in memory, or nothing when it may not be handed
    // over: a non-finite real, a text or blob over 64 KiB, or a deferred large value.
    static std::optional<PluginSQLValue> capture(const SQLiteValue& value);

    // {"type": ..., "value": ...}; "value" is left out when absent.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Throws JsonError when "type" is missing or a member has the wrong type.
    static PluginSQLValue fromJson(const JsonReader& reader);
    static PluginSQLValue fromJson(const QJsonValue& json, const QString& path = {});

    friend bool operator==(const PluginSQLValue&, const PluginSQLValue&) = default;
};

// A small result table for plugins. Rows are not checked against the column count here; whoever
// receives rows from plugin code checks them.
struct PluginQueryResult {
    QStringList columns;
    QList<QList<PluginSQLValue>> rows;
    bool truncated = false;

    // {"columns": [...], "rows": [[...], ...], "truncated": ...}
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // All three keys are required; throws JsonError otherwise.
    static PluginQueryResult fromJson(const JsonReader& reader);
    static PluginQueryResult fromJson(QByteArrayView text);

    friend bool operator==(const PluginQueryResult&, const PluginQueryResult&) = default;
};

} // namespace orvik
