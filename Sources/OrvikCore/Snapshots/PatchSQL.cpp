/*
 * Turns column names and SQLite values into the SQL text of a patch, and maps a patch direction to
 * its display text and back. The predicate builder calls the literal writer for each value, which
 * throws for a value it cannot write, so a caller gets complete text or an exception. Passing a
 * connection adds a round trip through SQLite for each finite real. Nothing here keeps state
 * between calls.
 */
#include "OrvikCore/Snapshots/PatchSQL.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Numbers.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>

namespace orvik {

namespace {

constexpr QStringView forwardText = u"Before \u2192 After";
constexpr QStringView reverseText = u"After \u2192 Before";

// Whether SQLite reads `literal` back as exactly the bits of `value` on `connection`.
bool readsBackExactly(SQLiteConnection& connection, const QByteArray& literal, double value) {
    // The literal is spliced in as SQL text rather than bound, because SQLite's own number parser
    // is what is being tested.
    SQLiteStatement statement = connection.prepare(QByteArrayLiteral("SELECT ") + literal);
    if (!statement.step() || sqlite3_column_type(statement.handle(), 0) != SQLITE_FLOAT)
        return false;
    const double back = sqlite3_column_double(statement.handle(), 0);
    // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
    return std::memcmp(&back, &value, sizeof value) == 0;
}

} // namespace

QString patchDirectionText(PatchDirection direction) {
    return (direction == PatchDirection::forward ? forwardText : reverseText).toString();
}

std::optional<PatchDirection> patchDirectionFromText(QStringView text) {
    for (PatchDirection direction : allPatchDirections)
        if (text == (direction == PatchDirection::forward ? forwardText : reverseText))
            return direction;
    return std::nullopt;
}

namespace PatchSQL {

QByteArray literal(const SQLiteValue& value, SQLiteConnection* check) {
    switch (value.kind()) {
    case SQLiteValue::Kind::Null:
        return QByteArrayLiteral("NULL");
    case SQLiteValue::Kind::Integer:
        return QByteArray::number(static_cast<qlonglong>(value.integerValue()));
    case SQLiteValue::Kind::Real: {
        const double real = value.realValue();
        if (!std::isfinite(real))
            throw DatabaseError(QStringLiteral("Non-finite numbers are not supported by patch export."), 1);
        // 17 significant digits in exponent form: never mistaken for an integer, and enough digits
        // for every double. The connection that will read it confirms the exact bits.
        QByteArray text = QByteArray::fromStdString(sqlRealLiteral(real));
        if (check && !readsBackExactly(*check, text, real))
            throw DatabaseError(QStringLiteral("A real value cannot be written exactly in SQL."), 1);
        return text;
    }
    case SQLiteValue::Kind::Text:
        // For example, the two bytes of a' become CAST(X'6127' AS TEXT), so the quote cannot end
        // the literal. The cast reinterprets the bytes in the encoding of the database that runs
        // the script.
        return QByteArrayLiteral("CAST(X'") + value.bytes().toHex() + QByteArrayLiteral("' AS TEXT)");
    case SQLiteValue::Kind::Blob:
        return QByteArrayLiteral("X'") + value.bytes().toHex() + '\'';
    case SQLiteValue::Kind::LargeText:
    case SQLiteValue::Kind::LargeBlob:
        break;
    }
    throw DatabaseError(QStringLiteral("Deferred values cannot be exported in a patch."), 1);
}

QByteArray predicate(const QStringList& columns, const QList<SQLiteValue>& values, SQLiteConnection* check) {
    QByteArray out;
    // When either list is empty the result is empty text, not a condition that holds for every
    // row.
    const qsizetype count = std::min(columns.size(), values.size());
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArray column = quoteIdentifier(QByteArrayView(columns[i].toUtf8()));
        const QByteArray v = literal(values[i], check);
        if (i > 0)
            out += " AND ";
        // IS lets NULL match NULL, where = would give NULL. The typeof test keeps integer 1 from
        // matching real 1.0, and BINARY overrides a column collation such as NOCASE.
        out += "(typeof(" + column + ")=typeof(" + v + ") AND " + column + " COLLATE BINARY IS " + v + ')';
    }
    return out;
}

} // namespace PatchSQL

} // namespace orvik
