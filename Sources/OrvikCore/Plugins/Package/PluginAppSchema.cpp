/*
 * Holds the rules for declared columns and schema operations, their JSON and SQL forms, and the
 * replay that works out which tables an App has at a given version. An operation is checked in two
 * stages: validate() looks at its own fields, then DeclaredSchema checks it against the tables and
 * indexes built up so far. The replay works on the declaration in memory and opens no database.
 * Names are compared in lower case throughout the replay, while the tables it returns keep their
 * declared spelling.
 */
#include "OrvikCore/Plugins/Package/PluginAppSchema.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace orvik {

namespace {

constexpr QStringView invalidColumn = u"Invalid migration column.";
constexpr QStringView invalidDefault = u"Default must be a bounded typed literal matching its column.";
constexpr QStringView invalidFields = u"Invalid migration operation fields or identifiers.";
constexpr QStringView invalidAddedColumn =
    u"Added columns cannot be primary keys; required columns need a non-NULL literal default.";
constexpr QStringView invalidIndexColumns = u"Invalid index columns.";

constexpr qsizetype maxDefaultJsonBytes = 4096;
constexpr qsizetype maxIndexColumns = 8;
constexpr qsizetype maxTableColumns = 32;
// Tables and indexes count together towards this limit.
constexpr qsizetype maxSchemaObjects = 90;

// The value type a column's declared type takes as a default.
QString defaultTypeOf(const QString& columnType) {
    // The comparison is exact, so "integer" in lower case is no column type. The empty result for
    // an unknown type is what PluginAppColumn::validate() tests for.
    if (columnType == u"INTEGER")
        return QStringLiteral("integer");
    if (columnType == u"REAL")
        return QStringLiteral("real");
    if (columnType == u"TEXT")
        return QStringLiteral("text");
    if (columnType == u"BLOB")
        return QStringLiteral("blob");
    return {};
}

QString sqlLiteral(const SQLiteValue& value) {
    switch (value.kind()) {
    case SQLiteValue::Kind::Null:
        return QStringLiteral("NULL");
    case SQLiteValue::Kind::Integer:
        return QString::number(static_cast<qlonglong>(value.integerValue()));
    case SQLiteValue::Kind::Real:
        return QString::fromStdString(formatReal(value.realValue()));
    case SQLiteValue::Kind::Text:
    case SQLiteValue::Kind::LargeText:
        // Doubling each quote keeps it inside the literal: O'Neil becomes 'O''Neil'.
        return u'\'' + QString::fromUtf8(value.bytes()).replace(u'\'', QStringLiteral("''")) + u'\'';
    case SQLiteValue::Kind::Blob:
    case SQLiteValue::Kind::LargeBlob:
        // Two hexadecimal digits per byte: the bytes 10 and 255 become X'0aff'.
        return QStringLiteral("X'") + QString::fromLatin1(value.bytes().toHex()) + u'\'';
    }
    return QStringLiteral("NULL");
}

void writeString(CompactJsonWriter& writer, const QString& text) { writer.string(QStringView(text)); }

// Members a kind takes; `unique` is never listed (only createIndex accepts it, optionally).
enum Member : unsigned { table = 1, name = 2, from = 4, column = 8, columns = 16 };

// The result is the exact set a kind requires, not a list of choices. An unknown kind gives no
// value, which validate() reports with a sentence of its own.
std::optional<unsigned> membersOf(const QString& kind) {
    if (kind == u"addColumn")
        return table | column;
    if (kind == u"renameColumn")
        return table | from | name;
    if (kind == u"dropColumn" || kind == u"renameTable")
        return table | name;
    if (kind == u"createIndex")
        return table | name | columns;
    if (kind == u"dropTable")
        return table;
    if (kind == u"dropIndex")
        return name;
    return std::nullopt;
}

} // namespace

// Takes the members by value so that sorting leaves the caller's list alone. Sorting reaches this
// one object only; writers of nested objects must pass the order on themselves. A full column is
// declared as name, type, required, primaryKey, defaultValue and sorted as defaultValue, name,
// primaryKey, required, type.
void writePluginJsonObject(CompactJsonWriter& writer, std::vector<PluginJsonMember> members, PluginJsonOrder order) {
    if (order == PluginJsonOrder::sorted)
        std::sort(members.begin(), members.end(),
                  [](const PluginJsonMember& a, const PluginJsonMember& b) { return a.key < b.key; });
    writer.beginObject();
    for (const PluginJsonMember& member : members) {
        writer.key(member.key);
        member.write(writer);
    }
    writer.endObject();
}


bool isPluginSQLName(const QString& name) {
    // One letter plus up to 63 more characters allows 64 in all. The first must be a letter, so
    // names with a leading underscore, such as those of the ownership tables, cannot be declared.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z][a-zA-Z0-9_]{0,63}")));
    // SQLite reserves the prefix sqlite_ in either case, hence the lower-case comparison.
    return pattern.match(name).hasMatch() && !name.toLower().startsWith(QLatin1String("sqlite_"));
}

// MARK: - Column

void PluginAppColumn::validate() const {
    // Checked before the default, because the default is matched against the column type.
    if (!isPluginSQLName(name) || defaultTypeOf(type).isEmpty())
        throw pluginRefusal(invalidColumn);
    if (!defaultValue)
        return;
    qsizetype jsonBytes = 0;
    try {
        jsonBytes = defaultValue->toJson().size();
    } catch (const JsonError&) {
        throw pluginRefusal(invalidDefault); // a value that cannot be written is no bounded literal
    }
    // The limit applies to the encoded JSON, so the type member and escape sequences count as well
    // as the value.
    if (jsonBytes > maxDefaultJsonBytes)
        throw pluginRefusal(invalidDefault);
    // A null default must carry no value, and a required column cannot have one because it would
    // contradict NOT NULL.
    if (defaultValue->type == u"null") {
        if (defaultValue->value || required.value_or(false))
            throw pluginRefusal(invalidDefault);
    } else if (defaultValue->type != defaultTypeOf(type)) {
        // Types must match exactly, with no conversion: an "integer" default on a REAL column is
        // refused.
        throw pluginRefusal(invalidDefault);
    }
    // SQLite stops reading a statement at a NUL character, so a literal containing one would cut
    // the SQL short.
    if (defaultValue->value && defaultValue->value->contains('\0'))
        throw pluginRefusal(invalidDefault);
    // The converted value is dropped; the call lets an error in the conversion surface during
    // validation and not later in native().
    defaultValue->sqlite();
}

// Absent flags become false here, while the JSON form keeps absent and false apart. Without a
// declared default, defaultSQL is left as NewColumn set it.
NewColumn PluginAppColumn::native() const {
    NewColumn result;
    result.name = name;
    result.type = type;
    result.required = required.value_or(false);
    result.primaryKey = primaryKey.value_or(false);
    if (defaultValue)
        result.defaultSQL = sqlLiteral(defaultValue->sqlite());
    return result;
}

void PluginAppColumn::writeJson(CompactJsonWriter& writer, PluginJsonOrder order) const {
    std::vector<PluginJsonMember> members{
        {"name", [&](CompactJsonWriter& w) { writeString(w, name); }},
        {"type", [&](CompactJsonWriter& w) { writeString(w, type); }},
    };
    // Presence decides, not the value: a flag declared as false is written and an absent one is
    // not. The two therefore give different digest texts, and reading must keep them apart too.
    if (required)
        members.push_back({"required", [&](CompactJsonWriter& w) { w.boolean(*required); }});
    if (primaryKey)
        members.push_back({"primaryKey", [&](CompactJsonWriter& w) { w.boolean(*primaryKey); }});
    if (defaultValue)
        members.push_back({"defaultValue", [&](CompactJsonWriter& w) { defaultValue->writeJson(w); }});
    writePluginJsonObject(writer, std::move(members), order);
}

PluginAppColumn PluginAppColumn::fromJson(const JsonReader& reader) {
    PluginAppColumn column;
    column.name = reader.string(u"name");
    column.type = reader.string(u"type");
    column.required = reader.optionalBoolean(u"required");
    column.primaryKey = reader.optionalBoolean(u"primaryKey");
    if (const std::optional<JsonReader> value = reader.optionalObject(u"defaultValue"))
        column.defaultValue = PluginSQLValue::fromJson(*value);
    return column;
}

// MARK: - Table

void PluginAppTable::writeJson(CompactJsonWriter& writer, PluginJsonOrder order) const {
    writePluginJsonObject(writer,
                          {
                              {"name", [&](CompactJsonWriter& w) { writeString(w, name); }},
                              {"columns",
                               [&](CompactJsonWriter& w) {
                                   w.beginArray();
                                   // The order is handed down so that each column object is sorted
                                   // along with its table when a digest is made.
                                   for (const PluginAppColumn& column : columns)
                                       column.writeJson(w, order);
                                   w.endArray();
                               }},
                          },
                          order);
}

PluginAppTable PluginAppTable::fromJson(const JsonReader& reader) {
    PluginAppTable table;
    table.name = reader.string(u"name");
    table.columns = recordListMember<PluginAppColumn>(reader, u"columns");
    return table;
}

// MARK: - Operation

void PluginMigrationOperation::validate() const {
    // The checks build on each other: the kind fixes which members must be there, then the members
    // present are checked one by one. Whether the named tables, columns or indexes exist is left
    // to the replay.
    const std::optional<unsigned> allowed = membersOf(kind);
    if (!allowed)
        throw pluginRefusal(u"Unsupported migration operation.");
    // The Member:: prefix is needed because inside this method the plain names mean the optional
    // fields.
    const unsigned present = (table ? Member::table : 0u) | (name ? Member::name : 0u) | (from ? Member::from : 0u) |
                             (column ? Member::column : 0u) | (columns ? Member::columns : 0u);
    // The sets must be equal, so a missing member fails just as an extra one does. A renameColumn
    // needs table, name and from, 1 + 2 + 4 = 7; without from it has 3 and is refused. The test on
    // unique is for presence, so even unique set to false is refused outside createIndex.
    if (present != *allowed || (unique && kind != u"createIndex"))
        throw pluginRefusal(invalidFields);
    for (const std::optional<QString>* identifier : {&table, &name, &from})
        if (*identifier && !isPluginSQLName(**identifier))
            throw pluginRefusal(invalidFields);
    if (column) {
        column->validate();
        // SQLite cannot add a primary key column to an existing table, nor a NOT NULL column whose
        // default is NULL, as existing rows would have no value for it. An absent default counts
        // as NULL here.
        const bool nullDefault = !column->defaultValue || column->defaultValue->type == u"null";
        if (column->primaryKey.value_or(false) || (column->required.value_or(false) && nullDefault))
            throw pluginRefusal(invalidAddedColumn);
    }
    if (columns) {
        if (columns->isEmpty() || columns->size() > maxIndexColumns)
            throw pluginRefusal(invalidIndexColumns);
        QSet<QString> seen;
        for (const QString& indexed : *columns) {
            if (!isPluginSQLName(indexed))
                throw pluginRefusal(invalidIndexColumns);
            // SQLite ignores case in column names, so "Day" and "day" are one column listed twice.
            const QString folded = indexed.toLower();
            if (seen.contains(folded))
                throw pluginRefusal(invalidIndexColumns);
            seen.insert(folded);
        }
    }
}

// Expects an operation that passed validate(): addColumn dereferences its column unchecked, and a
// kind that matches no branch is treated as dropIndex.
QString PluginMigrationOperation::sql() const {
    const QString on = table.value_or(QString());
    const QString named = name.value_or(QString());
    if (kind == u"addColumn")
        return SchemaChange::addColumn(on, column->native()).sql();
    if (kind == u"renameColumn")
        return SchemaChange::renameColumn(on, from.value_or(QString()), named).sql();
    if (kind == u"dropColumn")
        return QStringLiteral("ALTER TABLE ") + quoteIdentifier(on) + QStringLiteral(" DROP COLUMN ") +
               quoteIdentifier(named);
    if (kind == u"renameTable")
        return SchemaChange::renameTable(on, named).sql();
    if (kind == u"dropTable")
        return SchemaChange::dropTable(on).sql();
    if (kind == u"createIndex") {
        QStringList quoted;
        for (const QString& indexed : columns.value_or(QStringList()))
            quoted.append(quoteIdentifier(indexed));
        // For table notes, name by_day, columns day and title, and unique set, this gives CREATE
        // UNIQUE INDEX by_day ON notes (day,title), with each name quoted.
        return QStringLiteral("CREATE ") + (unique.value_or(false) ? QStringLiteral("UNIQUE ") : QString()) +
               QStringLiteral("INDEX ") + quoteIdentifier(named) + QStringLiteral(" ON ") + quoteIdentifier(on) +
               QStringLiteral(" (") + quoted.join(u',') + u')';
    }
    return SchemaChange::dropIndex(named).sql();
}

// Validating first means sql() only sees complete operations, so an operation fresh from JSON can
// be summarised. A refusal becomes a fixed sentence and is not passed on to the caller.
QString PluginMigrationOperation::summary() const {
    try {
        validate();
    } catch (const DatabaseError&) {
        return QStringLiteral("Invalid schema operation");
    }
    return sql();
}

void PluginMigrationOperation::writeJson(CompactJsonWriter& writer, PluginJsonOrder order) const {
    std::vector<PluginJsonMember> members{{"kind", [&](CompactJsonWriter& w) { writeString(w, kind); }}};
    // Absent members are left out, not written as null, which keeps the text of an operation free
    // of members its kind does not take.
    if (table)
        members.push_back({"table", [&](CompactJsonWriter& w) { writeString(w, *table); }});
    if (name)
        members.push_back({"name", [&](CompactJsonWriter& w) { writeString(w, *name); }});
    if (from)
        members.push_back({"from", [&](CompactJsonWriter& w) { writeString(w, *from); }});
    if (column)
        members.push_back({"column", [&](CompactJsonWriter& w) { column->writeJson(w, order); }});
    if (columns)
        members.push_back({"columns", [&](CompactJsonWriter& w) { w.value(*columns); }});
    if (unique)
        members.push_back({"unique", [&](CompactJsonWriter& w) { w.boolean(*unique); }});
    writePluginJsonObject(writer, std::move(members), order);
}

QByteArray PluginMigrationOperation::toJson() const { return pluginItemRules::compactJson(*this); }

PluginMigrationOperation PluginMigrationOperation::fromJson(const JsonReader& reader) {
    PluginMigrationOperation operation;
    operation.kind = reader.string(u"kind");
    operation.table = reader.optionalString(u"table");
    operation.name = reader.optionalString(u"name");
    operation.from = reader.optionalString(u"from");
    if (const std::optional<JsonReader> column = reader.optionalObject(u"column"))
        operation.column = PluginAppColumn::fromJson(*column);
    // The list must stay absent when the key is missing: validate() counts even an empty list as
    // present, and would then refuse kinds that take no columns.
    if (reader.contains(u"columns"))
        operation.columns = reader.strings(u"columns");
    operation.unique = reader.optionalBoolean(u"unique");
    return operation;
}

PluginMigrationOperation PluginMigrationOperation::fromJson(QByteArrayView text) {
    return fromJson(JsonReader::parse(text));
}

// MARK: - Replay

namespace {

// Refers to its table by key, so renaming or dropping a table has to update these entries as well.
struct DeclaredIndex {
    QString table;       // lower case
    QStringList columns; // lower case, in index order
};

// The App's tables and indexes while its migrations are replayed, keyed by lower-case name.
class DeclaredSchema {
public:
    void createTable(const PluginAppTable& table) {
        // Tables and indexes share one set of names, as in SQLite, so a table cannot take the name
        // of an index. The key is folded, while the stored table keeps its spelling.
        const QString key = table.name.toLower();
        if (taken(key))
            throw pluginRefusal(u"Migration repeats an existing object name.");
        tables_.insert(key, table);
    }

    void apply(const PluginMigrationOperation& operation) {
        // Must come first: the dereferences below rely on validate() having confirmed that the
        // members of this kind are present.
        operation.validate();
        // Handled before the table lookup because dropIndex carries no table to look up.
        if (operation.kind == u"dropIndex") {
            if (indexes_.remove(operation.name->toLower()) == 0)
                throw pluginRefusal(u"Migration can only drop a declared app index.");
            return;
        }
        const QString key = operation.table->toLower();
        const auto found = tables_.find(key);
        if (found == tables_.end())
            throw pluginRefusal(u"Migration can only change a declared app table.");
        // A reference into the map, so column changes take effect in place. Dropping and renaming
        // a table get the key instead, because they remove this entry.
        PluginAppTable& table = found.value();
        if (operation.kind == u"createIndex")
            createIndex(key, table, operation);
        else if (operation.kind == u"dropTable")
            dropTable(key);
        else if (operation.kind == u"renameTable")
            renameTable(key, *operation.name);
        else if (operation.kind == u"addColumn")
            addColumn(table, *operation.column);
        else if (operation.kind == u"dropColumn")
            dropColumn(key, table, *operation.name);
        else if (operation.kind == u"renameColumn")
            renameColumn(key, table, *operation.from, *operation.name);
        else
            throw pluginRefusal(u"Unsupported migration.");
    }

    // Called after a whole migration, so the count may pass 90 midway as long as later operations
    // of the same migration bring it back down.
    void checkSize() const {
        if (tables_.size() + indexes_.size() > maxSchemaObjects)
            throw pluginRefusal(u"App schema exceeds 90 declared objects.");
    }

    QList<PluginAppTable> tables() const {
        QList<PluginAppTable> result = tables_.values();
        // The map is ordered by lower-case key, whereas the result is ordered by declared
        // spelling. Upper-case letters sort first, so "Zeta" comes before "alpha" here but after
        // it in the map.
        std::sort(result.begin(), result.end(),
                  [](const PluginAppTable& a, const PluginAppTable& b) { return a.name < b.name; });
        return result;
    }

private:
    bool taken(const QString& key) const { return tables_.contains(key) || indexes_.contains(key); }

    // Returns the position of the column ignoring case, or -1 when the table has none of that
    // name.
    static qsizetype columnIndex(const PluginAppTable& table, const QString& name) {
        const QString key = name.toLower();
        for (qsizetype i = 0; i < table.columns.size(); ++i)
            if (table.columns.at(i).name.toLower() == key)
                return i;
        return -1;
    }

    bool indexed(const QString& tableKey, const QString& columnKey) const {
        for (const DeclaredIndex& index : indexes_)
            if (index.table == tableKey && index.columns.contains(columnKey))
                return true;
        return false;
    }

    void createIndex(const QString& tableKey, const PluginAppTable& table, const PluginMigrationOperation& operation) {
        const QString key = operation.name->toLower();
        bool missing = false;
        QStringList columns;
        for (const QString& column : *operation.columns) {
            // Columns are looked up in the table as it stands at this point of the replay, so a
            // column added by an earlier operation can be indexed and one already dropped cannot.
            missing = missing || columnIndex(table, column) < 0;
            columns.append(column.toLower());
        }
        if (taken(key) || missing)
            throw pluginRefusal(u"Index has duplicate name or missing columns.");
        indexes_.insert(key, DeclaredIndex{tableKey, columns});
    }

    void dropTable(const QString& tableKey) {
        tables_.remove(tableKey);
        // SQLite drops a table's indexes with it. Removing them here also frees their names for
        // later migrations and lowers the object count.
        indexes_.removeIf([&](const auto& entry) { return entry.value().table == tableKey; });
    }

    void renameTable(const QString& tableKey, const QString& newName) {
        const QString key = newName.toLower();
        // The table's own key is still in the map, so a rename that only changes case, such as
        // "Notes" to "notes", is refused too.
        if (taken(key))
            throw pluginRefusal(u"Rename target exists.");
        // The map key derives from the name, so the entry is taken out and inserted again under
        // the new key.
        PluginAppTable table = tables_.take(tableKey);
        table.name = newName;
        tables_.insert(key, table);
        // Indexes keep their own names but must follow the table. Otherwise a later dropColumn
        // would miss them, and dropTable would leave them behind.
        for (DeclaredIndex& index : indexes_)
            if (index.table == tableKey)
                index.table = key;
    }

    static void addColumn(PluginAppTable& table, const PluginAppColumn& column) {
        // Tests the size before adding: a table with 31 columns can gain one more, a table with 32
        // cannot.
        if (columnIndex(table, column.name) >= 0 || table.columns.size() >= maxTableColumns)
            throw pluginRefusal(u"Column already exists or column limit reached.");
        table.columns.append(column);
    }

    void dropColumn(const QString& tableKey, PluginAppTable& table, const QString& name) const {
        const qsizetype position = columnIndex(table, name);
        if (position < 0)
            throw pluginRefusal(u"Column does not exist.");
        // A table must keep at least one column, and SQLite refuses to drop a primary key or
        // indexed column. All three cases share the sentence below.
        if (table.columns.size() < 2 || table.columns.at(position).primaryKey.value_or(false) ||
            indexed(tableKey, name.toLower()))
            throw pluginRefusal(u"Cannot drop a key or indexed column. Drop the app index first.");
        table.columns.removeAt(position);
    }

    void renameColumn(const QString& tableKey, PluginAppTable& table, const QString& from, const QString& to) {
        const qsizetype position = columnIndex(table, from);
        if (position < 0)
            throw pluginRefusal(u"Column does not exist.");
        // The column being renamed is found as well, so changing only the case of its name is
        // refused.
        if (columnIndex(table, to) >= 0)
            throw pluginRefusal(u"Column rename target exists.");
        table.columns[position].name = to;
        const QString oldKey = from.toLower();
        // Index column lists hold names, so they must change too. With an index on day, renaming
        // day to date leaves the index listing date, and a later dropColumn of date is still
        // refused.
        for (DeclaredIndex& index : indexes_)
            if (index.table == tableKey)
                std::replace(index.columns.begin(), index.columns.end(), oldKey, to.toLower());
    }

    QMap<QString, PluginAppTable> tables_;
    QMap<QString, DeclaredIndex> indexes_;
};

} // namespace

QList<PluginAppTable> PluginApp::schema(std::optional<std::int64_t> version) const {
    // Version 0 is valid and gives an empty list, the state before the first migration.
    if (version && (*version < 0 || *version > migrations.size()))
        throw pluginRefusal(u"Invalid schema version.");
    // The version serves as a count, which is right only while migrations are numbered from 1
    // without gaps, as validate() requires.
    const qsizetype count = version ? static_cast<qsizetype>(*version) : migrations.size();
    DeclaredSchema declared;
    for (qsizetype i = 0; i < count; ++i) {
        const PluginAppMigration& migration = migrations.at(i);
        // Tables come before operations, so an operation may index or alter a table created in its
        // own migration. Table definitions are not validated here, only checked for name clashes;
        // PluginApp::validate() checks them before it calls this.
        for (const PluginAppTable& table : migration.tables)
            declared.createTable(table);
        if (migration.operations)
            for (const PluginMigrationOperation& operation : *migration.operations)
                declared.apply(operation);
        declared.checkSize();
    }
    return declared.tables();
}

} // namespace orvik
