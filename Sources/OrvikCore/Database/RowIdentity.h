#pragma once

#include <QString>
#include <QStringList>

namespace orvik {

class SQLiteConnection;

// How rows of one table are matched between two copies of it: by the declared primary key and by
// nothing else.
struct ComparisonIdentity {
    // The key columns in key order (their position in the declared key, not column order); 1 to 16.
    QStringList columns;
    // One per key column, same order: "BINARY", "NOCASE" or "RTRIM".
    QStringList collations;
    // Every column of the table in column order, generated and other hidden columns included; at
    // most 200.
    QStringList allColumns;

    friend bool operator==(const ComparisonIdentity&, const ComparisonIdentity&) = default;
};

// Decides whether the rows of one table can be matched reliably by their declared primary key.
// Used by the snapshot comparison, the guarded SQL patch and reviewed changes, so it lives below
// all of them.
// Stateless; runs on the caller's thread and connection and writes nothing.
namespace RowIdentityResolver {

// The refusal sentences (each thrown as DatabaseError with code 1).
inline constexpr const char* notATable = "Views, virtual tables and shadow tables are not row-compared.";
inline constexpr const char* tooManyColumns = "Row comparison is limited to 200 columns per table.";
inline constexpr const char* unsupportedMetadata = "Unsupported column metadata.";
inline constexpr const char* noPrimaryKey =
    "No declared primary key. Rowid/fingerprint matching could misidentify changed rows.";
inline constexpr const char* tooManyKeyColumns = "Comparison keys are limited to 16 columns.";
inline constexpr const char* nullableKey =
    "The declared primary key permits NULL; reliable row matching is unavailable.";
inline constexpr const char* unsupportedCollation = "The primary key requires an unsupported collation.";

inline constexpr int maximumColumns = 200;
inline constexpr int maximumKeyColumns = 16;

// The identity of `table` in the schema `database` ("main", or an attached alias such as "older"
// or "newer") of `connection`. Throws DatabaseError on every refusal (code 1, one of the sentences
// above) and on SQLite failures, and Cancelled when the thread's current task is cancelled
// (checked between column rows).
ComparisonIdentity resolve(SQLiteConnection& connection, const QString& database, const QString& table);

} // namespace RowIdentityResolver

} // namespace orvik
