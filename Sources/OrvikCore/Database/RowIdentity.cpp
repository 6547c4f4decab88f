#include "OrvikCore/Database/RowIdentity.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Cancellation.h"

#include <QHash>

#include <algorithm>
#include <optional>
#include <cstdint>

namespace orvik::RowIdentityResolver {

namespace {

struct ColumnRecord {
    QString name;
    QString type;     // declared type, upper case
    bool required;    // declared NOT NULL
    std::int64_t pk;  // position in the declared primary key, 0 when not part of it
};

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

// "PRAGMA <schema>.<pragma>(<argument>)" with both names quoted as identifiers.
QByteArray pragma(const QString& schema, const char* name, const QString& argument) {
    return QByteArrayLiteral("PRAGMA ") + quoteIdentifier(QByteArrayView(schema.toUtf8())) + '.' + name + '(' +
           quoteIdentifier(QByteArrayView(argument.toUtf8())) + ')';
}

bool isIntegerOne(const SQLiteValue& value) {
    return value.kind() == SQLiteValue::Kind::Integer && value.integerValue() == 1;
}

} // namespace

ComparisonIdentity resolve(SQLiteConnection& connection, const QString& database, const QString& table) {
    // 1. Only ordinary tables are compared row by row.
    bool withoutRowid = false;
    bool strict = false;
    {
        SQLiteStatement list = connection.prepare(pragma(database, "table_list", table));
        if (!list.step() || list.value(2).display() != u"table")
            refuse(notATable);
        withoutRowid = isIntegerOne(list.value(4));
        strict = isIntegerOne(list.value(5));
        while (list.step()) {
        }
    }

    // 2. Every column, hidden ones included, in column order.
    QList<ColumnRecord> columns;
    {
        SQLiteStatement info = connection.prepare(pragma(database, "table_xinfo", table));
        while (true) {
            CancellationToken::checkCurrent();
            if (!info.step())
                break;
            if (columns.size() >= maximumColumns)
                refuse(tooManyColumns);
            const SQLiteValue name = info.value(1);
            const SQLiteValue pk = info.value(5);
            if (name.kind() != SQLiteValue::Kind::Text || pk.kind() != SQLiteValue::Kind::Integer)
                refuse(unsupportedMetadata);
            columns.append(ColumnRecord{name.display(), info.value(2).display().toUpper(),
                                        isIntegerOne(info.value(3)), pk.integerValue()});
        }
    }

    // 3. The declared key, in key order.
    QList<ColumnRecord> key;
    for (const ColumnRecord& column : std::as_const(columns))
        if (column.pk >= 1)
            key.append(column);
    std::stable_sort(key.begin(), key.end(),
                     [](const ColumnRecord& a, const ColumnRecord& b) { return a.pk < b.pk; });
    if (key.isEmpty())
        refuse(noPrimaryKey);
    if (key.size() > maximumKeyColumns)
        refuse(tooManyKeyColumns);

    // 4. The index that carries the key, if any (a rowid alias has none).
    std::optional<QString> keyIndex;
    {
        SQLiteStatement indexes = connection.prepare(pragma(database, "index_list", table));
        while (indexes.step())
            if (indexes.value(3).display() == u"pk")
                keyIndex = indexes.value(1).display();
    }

    // 5./6. A key that may hold NULL cannot identify rows, except where SQLite itself forbids NULL
    // in it: WITHOUT ROWID and STRICT tables and the rowid alias.
    const bool rowidAlias = key.size() == 1 && key.first().type == u"INTEGER" && !keyIndex;
    if (!withoutRowid && !strict && !rowidAlias)
        for (const ColumnRecord& column : std::as_const(key))
            if (!column.required)
                refuse(nullableKey);

    // 7. Collations, as the key index compares them.
    QStringList collations;
    if (!keyIndex) {
        for (qsizetype i = 0; i < key.size(); ++i)
            collations.append(QStringLiteral("BINARY"));
    } else {
        QHash<QString, QString> collationByName;
        SQLiteStatement info = connection.prepare(pragma(database, "index_xinfo", *keyIndex));
        while (info.step())
            if (isIntegerOne(info.value(5)))
                collationByName.insert(info.value(2).display(), info.value(4).display().toUpper());
        for (const ColumnRecord& column : std::as_const(key)) {
            const auto found = collationByName.constFind(column.name);
            if (found == collationByName.cend() ||
                (*found != u"BINARY" && *found != u"NOCASE" && *found != u"RTRIM"))
                refuse(unsupportedCollation);
            collations.append(*found);
        }
    }

    ComparisonIdentity identity;
    for (const ColumnRecord& column : std::as_const(key))
        identity.columns.append(column.name);
    identity.collations = std::move(collations);
    for (const ColumnRecord& column : std::as_const(columns))
        identity.allColumns.append(column.name);
    return identity;
}

} // namespace orvik::RowIdentityResolver
