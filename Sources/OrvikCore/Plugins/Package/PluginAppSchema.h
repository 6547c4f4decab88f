#pragma once

#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// How an App record is written: members in declaration order (what travels and what budgets
// measure), or sorted by key at every level (the text a migration digest hashes).
enum class PluginJsonOrder { declared, sorted };

// One member of an object written by writePluginJsonObject.
struct PluginJsonMember {
    std::string_view key;
    std::function<void(CompactJsonWriter&)> write;
};
// Writes the members in the given order, or sorted by key for PluginJsonOrder::sorted.
void writePluginJsonObject(CompactJsonWriter& writer, std::vector<PluginJsonMember> members, PluginJsonOrder order);

// True for a name App tables, columns and indexes may use: an ASCII letter followed by at most 63
// ASCII letters, digits or underscores, whose lower-case form does not begin with "sqlite_".
bool isPluginSQLName(const QString& name);

// One column an App declares. `type` is exactly "INTEGER", "REAL", "TEXT" or "BLOB".
struct PluginAppColumn {
    QString name;
    QString type;
    std::optional<bool> required;   // absent: not required
    std::optional<bool> primaryKey; // absent: not a key
    std::optional<PluginSQLValue> defaultValue;

    // Name rule and type ("Invalid migration column."), then a default of at most 4,096 bytes of
    // compact JSON, typed as the column, without NUL, and "null" only without a value on a column
    // that is not required ("Default must be a bounded typed literal matching its column."), and
    // convertible ("Invalid typed query parameter."). Throws DatabaseError (code 1).
    void validate() const;
    // The column definition of a column that passed validate().
    NewColumn native() const;

    void writeJson(CompactJsonWriter& writer, PluginJsonOrder order = PluginJsonOrder::declared) const;
    static PluginAppColumn fromJson(const JsonReader& reader);

    friend bool operator==(const PluginAppColumn&, const PluginAppColumn&) = default;
};

// One table an App declares, or one table of its replayed schema.
struct PluginAppTable {
    QString name;
    QList<PluginAppColumn> columns;

    void writeJson(CompactJsonWriter& writer, PluginJsonOrder order = PluginJsonOrder::declared) const;
    static PluginAppTable fromJson(const JsonReader& reader);

    friend bool operator==(const PluginAppTable&, const PluginAppTable&) = default;
};

// One schema operation of an App migration. `kind` decides which of the other members it takes:
//   addColumn (table, column), renameColumn (table, from, name), dropColumn (table, name),
//   renameTable (table, name), dropTable (table), createIndex (table, name, columns[, unique]),
//   dropIndex (name).
struct PluginMigrationOperation {
    QString kind;
    std::optional<QString> table;
    std::optional<QString> name;
    std::optional<QString> from;
    std::optional<PluginAppColumn> column;
    std::optional<QStringList> columns;
    std::optional<bool> unique;

    // The kind, exactly the kind's members, SQL names, the added column's own rules and that it is
    // neither a key nor required without a non-NULL default, and 1 to 8 distinct index columns.
    // Throws DatabaseError (code 1).
    void validate() const;
    // The one statement of an operation that passed validate(); identifiers quoted, never
    // IF [NOT] EXISTS.
    QString sql() const;
    // `sql()` when the operation is valid, otherwise "Invalid schema operation".
    QString summary() const;

    void writeJson(CompactJsonWriter& writer, PluginJsonOrder order = PluginJsonOrder::declared) const;
    QByteArray toJson() const;
    // "kind" is required; every other member is read only when present and must then have its type.
    static PluginMigrationOperation fromJson(const JsonReader& reader);
    static PluginMigrationOperation fromJson(QByteArrayView text);

    friend bool operator==(const PluginMigrationOperation&, const PluginMigrationOperation&) = default;
};

} // namespace orvik
