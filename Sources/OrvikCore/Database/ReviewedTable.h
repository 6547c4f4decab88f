#pragma once

#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Database/RowIdentity.h"

#include <QList>
#include <QString>

namespace orvik {

class SQLiteConnection;
class SQLiteStatement;

// The table checks and exact value rules every reviewed change relies on (guided clean-ups, CSV
// reconciliation and the guarded SQL patch).
namespace ReviewedTable {

// The refusal sentences (each thrown as DatabaseError with code 1).
inline constexpr const char* triggersRefusal =
    "Guided changes do not yet support databases with triggers. Use the SQL editor after reviewing their effects.";
inline constexpr const char* foreignKeysRefusal =
    "This table has foreign-key dependencies; guided changes are not supported yet.";
inline constexpr const char* replaceRefusal = "REPLACE conflict policies are not supported for guided changes.";
inline constexpr const char* generatedRefusal = "Generated columns are not supported for guided changes yet.";
inline constexpr const char* columnsRefusal = "Guided changes support at most 64 columns.";
inline constexpr const char* cellSizeRefusal = "Guided changes support cells up to 64 KiB.";
inline constexpr const char* invalidUTF8Refusal = "Invalid UTF-8 must be handled through raw SQL or export.";

inline constexpr int maximumColumns = 64;
inline constexpr int maximumCellBytes = 65536;

// The identity of `table` in the schema `database` of `connection` when a reviewed write to it has
// no hidden side effects: RowIdentityResolver's refusals pass through unchanged, then the schema
// must hold no trigger at all, no foreign key may touch the table (declared by it, or naming it
// from another table in any letter case), its CREATE text must not hold the word REPLACE, it may
// have no hidden or generated column and at most 64 columns. Throws DatabaseError (code 1 for the
// refusals above, SQLite's code for failures) or Cancelled.
ComparisonIdentity validate(SQLiteConnection& connection, const QString& table,
                            const QString& database = QStringLiteral("main"));

// The first `count` values of the row `statement` is positioned on, each complete (never deferred):
// a cell over 65,536 bytes or a text that is not valid UTF-8 is refused. A count of 0 gives an
// empty list.
QList<SQLiteValue> values(const SQLiteStatement& statement, int count);
// The refusals of `values` for the same cells, without taking the values.
void check(const SQLiteStatement& statement, int count);

// Whether two values are exactly the same: the same storage class and the same payload (texts and
// blobs byte for byte, reals as numbers (NaN equals nothing, 0.0 equals -0.0), so 1 and 1.0
// differ and two NULLs are equal). Deferred values of one kind compare by their byte counts.
bool equal(const SQLiteValue& a, const SQLiteValue& b);

// Whether a CREATE text holds the word REPLACE in any letter case (a conflict clause, or a call of
// the replace function); a longer word such as "replaced" does not count.
bool hasReplaceClause(const QString& createSQL);

} // namespace ReviewedTable

} // namespace orvik
