#pragma once

#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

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

} // namespace orvik
