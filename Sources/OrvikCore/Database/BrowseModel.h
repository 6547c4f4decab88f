#pragma once

#include "OrvikCore/Database/SQLiteValue.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUuid>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

// The value types in which the program speaks about a database's contents: schema objects,
// columns and row identity, rows, filters, search, sort and page positions. All of them are plain
// values, cheap to copy (the lists and texts are implicitly shared) and safe to hand between
// threads.

namespace orvik {

// One schema object.
struct DatabaseObject {
    QString name;
    QString kind; // "table" or "view"
    QString sql;  // the CREATE statement; empty when the schema row holds NULL

    const QString& id() const noexcept { return name; }

    friend bool operator==(const DatabaseObject&, const DatabaseObject&) = default;
};

inline size_t qHash(const DatabaseObject& object, size_t seed = 0) {
    return qHashMulti(seed, object.name, object.kind, object.sql);
}

// One column of a table or view.
struct DatabaseColumn {
    QString name;
    QString type; // the declared type as written; empty when there is none
    bool required = false;
    std::int64_t primaryKey = 0; // 1-based position in the primary key; 0 when not part of it
    std::optional<QString> defaultSQL;
    bool generated = false;

    const QString& id() const noexcept { return name; }

    friend bool operator==(const DatabaseColumn&, const DatabaseColumn&) = default;
};

// What the reader knows of one table or view.
struct TableSchema {
    DatabaseObject object;
    QList<DatabaseColumn> columns; // visible columns, in table order
    // Names of the row-identity columns, in order. May name the implicit row id ("rowid", "_rowid_"
    // or "oid"), which is not among `columns`. Empty for views and identity-less tables.
    QStringList identity;
    bool withoutRowID = false;
    bool strict = false;

    // Only tables with a row identity can be edited: every write addresses a row by it.
    bool editable() const noexcept { return object.kind == u"table" && !identity.isEmpty(); }

    friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

// One row as the browser holds it.
struct DatabaseRow {
    QList<SQLiteValue> values;   // one per schema column
    QList<SQLiteValue> identity; // one per schema identity name
    // Kept by the reads that hand rows to writes (the selection read): one per entry of `values`,
    // the SHA-256 of a deferred value's bytes (ValueGuard::digest) and empty for a loaded one; a
    // deletion guards the deferred values by them. Empty when the read kept none.
    QList<QByteArray> digests{};

    // The unit of every row-memory budget.
    std::int64_t memorySize() const noexcept;

    // The row's contents: the digests only tell what a read learnt of them.
    friend bool operator==(const DatabaseRow& a, const DatabaseRow& b) {
        return a.values == b.values && a.identity == b.identity;
    }
};

enum class FilterOperator : std::uint8_t {
    equals,
    notEqual,
    contains,
    starts,
    ends,
    greater,
    less,
    between,
    isNull,
    notNull,
};

// Every operator, in the order of the filter menu.
inline constexpr std::array<FilterOperator, 10> filterOperatorAllCases{
    FilterOperator::equals,  FilterOperator::notEqual, FilterOperator::contains, FilterOperator::starts,
    FilterOperator::ends,    FilterOperator::greater,  FilterOperator::less,     FilterOperator::between,
    FilterOperator::isNull,  FilterOperator::notNull,
};

// The title shown in the filter menu, which is also the stored form.
QString rawValue(FilterOperator operation);
// Exactly the ten titles (case-sensitive); nothing for any other text.
std::optional<FilterOperator> filterOperatorFromRawValue(QStringView raw);

// One column filter. Each construction draws a new id, so two filters made from the same inputs
// stay distinct filters; copies keep the id.
struct TableFilter {
    TableFilter(QString column_, FilterOperator operation_, SQLiteValue value_, SQLiteValue second_ = {})
        : column(std::move(column_)), operation(operation_), value(std::move(value_)),
          second(std::move(second_)) {}

    QUuid id = QUuid::createUuid();
    QString column;
    FilterOperator operation;
    SQLiteValue value;
    SQLiteValue second; // upper bound of `between`; ignored otherwise

    friend bool operator==(const TableFilter&, const TableFilter&) = default;
};

struct TableSort {
    QString column;
    bool ascending = true;

    friend bool operator==(const TableSort&, const TableSort&) = default;
};

// What a browse asks for. All filters must hold; searching is off exactly when `search` is empty.
struct BrowseRequest {
    QList<TableFilter> filters;
    QString search;
    std::optional<TableSort> sort;

    friend bool operator==(const BrowseRequest&, const BrowseRequest&) = default;
};

// Where the next page starts: after the row with these identity values, or, when the identity is
// empty or unusable, after `offset` rows of the same result.
struct PageToken {
    QList<SQLiteValue> identity;
    std::int64_t offset = 0;

    friend bool operator==(const PageToken&, const PageToken&) = default;
};

// `next` is absent exactly when `rows` is empty.
struct RowPage {
    QList<DatabaseRow> rows;
    std::optional<PageToken> next;

    friend bool operator==(const RowPage&, const RowPage&) = default;
};

// SQL text and the values for its "?" placeholders, in order of appearance.
struct BuiltQuery {
    QString sql;
    QList<SQLiteValue> parameters;

    friend bool operator==(const BuiltQuery&, const BuiltQuery&) = default;
};

} // namespace orvik

Q_DECLARE_METATYPE(orvik::TableSchema)
Q_DECLARE_METATYPE(orvik::BrowseRequest)
Q_DECLARE_METATYPE(orvik::RowPage)
