#pragma once

#include "OrvikCore/Database/SQLiteValue.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// One SQL value as plugins see it: a type name ("null", "integer", "real", "text", "blob", or
// "textBytes" for a TEXT cell whose bytes are not UTF-8) and the value written as text, so 64-bit
// integers stay exact and binary data survives the trip. Written forms: plain decimal integers,
// shortest round-trip reals ("3.0" for a whole value), padded base64 for "blob" and "textBytes".
struct PluginSQLValue {
    QString type;
    std::optional<QByteArray> value; // UTF-8; absent for "null"

    // Texts and blobs larger than this are never handed to a plugin.
    static constexpr qsizetype captureLimit = 65536;

    // The plugin form of a value already held in memory, or nothing when it may not be handed
    // over: a non-finite real, a text or blob over 64 KiB, or a deferred large value.
    static std::optional<PluginSQLValue> capture(const SQLiteValue& value);

    // The checked conversion of a value a plugin supplied: "null" (any value ignored), "integer"
    // (optional sign and decimal digits, within 64 bits), "real" (the whole text as strtod reads
    // it in the C locale, finite), "text", and "blob" (strict padded base64; empty is an empty
    // blob). Anything else, "textBytes" included, throws DatabaseError code 1 "Invalid typed
    // query parameter.".
    SQLiteValue sqlite() const;

    // {"type": ..., "value": ...}; "value" is left out when absent. Throws JsonError when the
    // value is not UTF-8.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Throws JsonError when "type" is missing or a member has the wrong type.
    static PluginSQLValue fromJson(const JsonReader& reader);
    static PluginSQLValue fromJson(const QJsonValue& json, const QString& path = {});

    friend bool operator==(const PluginSQLValue&, const PluginSQLValue&) = default;
};

// A typed value read in place, as views of its type name and its value bytes (the cells of a
// staged row, say, which are converted straight from the row's text).
struct PluginSQLValueView {
    QByteArrayView type;
    std::optional<QByteArrayView> value;
};

// What PluginSQLValue::sqlite() makes of a value, without copying its text: `text` views the
// value's bytes, `blob` holds the decoded bytes.
struct PluginSQLCell {
    enum class Kind { null, integer, real, text, blob };
    Kind kind = Kind::null;
    std::int64_t integer = 0;
    double real = 0;
    QByteArrayView text;
    QByteArray blob;
};

// The conversion of PluginSQLValue::sqlite() for a value read in place, with the same refusals.
PluginSQLCell convertPluginSQLValue(const PluginSQLValueView& value);

// Writes `values` as a JSON array of typed values.
void writePluginValues(CompactJsonWriter& writer, const QList<PluginSQLValue>& values);

// A small result table for plugins. Rows are not checked against the column count here; whoever
// receives rows from plugin code checks them.
struct PluginQueryResult {
    QStringList columns;
    QList<QList<PluginSQLValue>> rows;
    bool truncated = false;

    // {"columns": [...], "rows": [[...], ...], "truncated": ...}
    void writeJson(CompactJsonWriter& writer) const;
    // The three members alone, into an object the caller has begun.
    void writeMembers(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // All three keys are required; throws JsonError otherwise.
    static PluginQueryResult fromJson(const JsonReader& reader);
    static PluginQueryResult fromJson(QByteArrayView text);

    // The check of a result table a plugin hands over (and of tables handed to plugins): 1 to 64
    // columns with names of at most 512 bytes, at most 200 rows each as wide as the columns, at
    // most 256 KiB of compact JSON; then cell by cell: a value text of at most 87,384 bytes,
    // "textBytes" strict base64 of at most 64 KiB, every other cell converted by sqlite() (whose
    // error passes through) to a text or blob of at most 64 KiB, and no value on a "null" cell.
    // Throws DatabaseError (code 1). `boundedByHolder` when a record holding the table already
    // passed the same 256 KiB check: the table's own JSON is no longer, so it is not counted again.
    enum class JsonBytes { measure, boundedByHolder };
    void validateInspectorResult(JsonBytes jsonBytes = JsonBytes::measure) const;
    // The rows a plugin importer returned: the check above, then not truncated, 1 to 20 rows, 1 to
    // 8 distinct column names of 1 to 128 bytes without NUL, at most 32 KiB of compact JSON, and
    // only "text", "integer", "real" and "null" cells that convert. Throws DatabaseError (code 1).
    void validateImport() const;

    friend bool operator==(const PluginQueryResult&, const PluginQueryResult&) = default;
};

} // namespace orvik
