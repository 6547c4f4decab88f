#pragma once

#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>

namespace orvik {

class CompactJsonWriter;
class JsonReader;
class PluginDatabase;
class PluginJobRevision;

// Sentences of the record form conversions.
namespace pluginRecordFormMessages {
inline constexpr char invalidWidth[] = "Invalid record width.";
inline constexpr char unsafeNumber[] = "Number cannot be edited safely in this form. Use Raw Database.";
inline constexpr char checkbox[] = "Checkbox requires stored 0 or 1.";
inline constexpr char multiSelect[] = "Multi-select requires a stored JSON string array.";
inline constexpr char incompatibleText[] = "Text form field has incompatible stored data. Use Raw Database.";
inline constexpr char requiredNull[] = "Required fields cannot be NULL.";
inline constexpr char missingValue[] = "Missing form value.";
inline constexpr char numberRange[] = "Use Raw Database for numbers outside the exact form range.";
} // namespace pluginRecordFormMessages

// A record form a plugin workspace declares: an editor of single records of `table`, addressed
// by its integer `key` column, one field per edited column (each field's id is the column's
// name).
struct PluginRecordForm {
    static constexpr qsizetype titleBytes = 160;
    static constexpr qsizetype jsonBytes = 16384;

    QString id;
    QString title;
    QString table;
    QString key;
    // One field per edited column.
    QList<PluginInspectorField> fields;

    // {"id", "title", "table", "key", "fields"}.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Every key required, "fields" an array of objects; throws JsonError.
    static PluginRecordForm fromJson(const JsonReader& reader);
    static PluginRecordForm fromJson(QByteArrayView text);

    // Throws DatabaseError code 1 "Invalid record form." unless: the id matches
    // "^[a-z][a-z0-9-]{0,79}$"; the title is 1 to 160 UTF-8 bytes; the table, the key and every
    // field's id are column-style identifiers ("^[a-zA-Z][a-zA-Z0-9_]{0,63}$", not beginning
    // with "sqlite_" in any case); there is at least one field and none has the key's name; and
    // the form's compact JSON is at most 16,384 bytes. Then the fields pass
    // validateFieldDefinitions, whose error is passed on.
    void validate() const;

    // What one stored row shows in the form.
    struct Input {
        PluginInspectorValues values;
        QSet<QString> nulls; // the fields stored as NULL; their values are the fields' initial values
    };
    // Reads one stored row (the key first, then one cell per field) into field values. Throws
    // DatabaseError code 1 at the first cell the form cannot show exactly: "Invalid record
    // width." for a row without exactly one cell per field after the key; a number field that is
    // not an integer or real within 2^53 - 1, a checkbox that is not the integer 0 or 1, a
    // multi-select that is not a text holding a JSON array of strings, any other field that is
    // not a text, each with its own sentence.
    Input input(const QList<PluginSQLValue>& row) const;

    // The typed parameters of `values`, one per field in declaration order; fields in `nulls`
    // become NULL. Throws DatabaseError code 1: "Required fields cannot be NULL." when `nulls`
    // names a field outside `nullable` (or no field); then the values, NULL fields carrying their
    // initial values, must pass validateFieldValues (its error passed on); "Missing form value.";
    // "Use Raw Database for numbers outside the exact form range." for a number beyond 2^53 - 1
    // or not finite.
    QList<PluginSQLValue> values(const PluginInspectorValues& values, const QSet<QString>& nulls,
                                 const QSet<QString>& nullable) const;

    friend bool operator==(const PluginRecordForm&, const PluginRecordForm&) = default;
};

// One loaded set of a form's records: column 0 of `data` is the key, then one column per field
// in declaration order; `nullable` holds the ids of the fields whose columns accept NULL.
struct PluginRecordSet {
    QUuid id;
    PluginRecordForm form;
    PluginQueryResult data;
    QSet<QString> nullable;

    friend bool operator==(const PluginRecordSet&, const PluginRecordSet&) = default;
};

// What the plugin manager keeps of a loaded record set until it is discarded: the plugin and its
// permission revision at load, the database, the revision the rows were read at, and the rows.
struct PluginRecordRead {
    QString plugin;
    std::int64_t generation = 0;
    std::shared_ptr<PluginDatabase> database;
    std::shared_ptr<PluginJobRevision> revision;
    PluginRecordSet records;
};

} // namespace orvik
