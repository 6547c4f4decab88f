/*
 * Decides from the schema whether a table can take a reviewed write, then reads and compares cell
 * values under strict limits. The schema checks run from the table's identity through triggers,
 * foreign keys and REPLACE to columns, and the first failure throws. Row reading is separate: both
 * the checking and the copying routine first test the column count, then pass each text or blob
 * through one shared cell check, so they refuse the same cells. No result is kept between calls,
 * so a schema changed after validation needs validating again.
 */
#include "OrvikCore/Database/ReviewedTable.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Utf8.h"

#include <QRegularExpression>

#include <cstdint>

#include <sqlite3.h>

namespace orvik::ReviewedTable {

namespace {

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

// Table names as SQLite resolves them: equal ignoring ASCII letter case only.
bool sameTableName(QByteArrayView a, QByteArrayView b) {
    // The sizes must match first because the comparison looks at no more than the given number of
    // bytes: with 6, "orders" would equal the start of "Orders_old".
    return a.size() == b.size() && sqlite3_strnicmp(a.data(), b.data(), int(a.size())) == 0;
}

// SQLite gives no pointer for an empty blob, and also when it runs out of memory converting a value.
void checkMemory(const SQLiteStatement& statement, const void* pointer) {
    // A null pointer without SQLITE_NOMEM is an empty blob and passes.
    if (!pointer && sqlite3_errcode(statement.connection()->db()) == SQLITE_NOMEM)
        throw statement.connection()->error(SQLITE_NOMEM);
}

} // namespace

ComparisonIdentity validate(SQLiteConnection& connection, const QString& table, const QString& database) {
    ComparisonIdentity identity = RowIdentityResolver::resolve(connection, database, table);

    const QByteArray schema = quoteIdentifier(QByteArrayView(database.toUtf8()));
    const QByteArray tableName = table.toUtf8();

    {
        SQLiteStatement triggers =
            connection.prepare(QByteArrayLiteral("SELECT 1 FROM ") + schema +
                               QByteArrayLiteral(".sqlite_schema WHERE type='trigger' LIMIT 1"));
        if (triggers.step())
            refuse(triggersRefusal);
    }

    {
        SQLiteStatement tables = connection.prepare(
            QByteArrayLiteral("SELECT name,sql FROM ") + schema +
            QByteArrayLiteral(".sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
        // Every table is visited, not just the validated one, because a foreign key is recorded
        // only with the table that declares it.
        while (true) {
            CancellationToken::checkCurrent();
            if (!tables.step())
                break;
            const QByteArray name = tables.value(0, true).bytes();
            const bool validated = sameTableName(name, tableName);
            SQLiteStatement keys = connection.prepare(QByteArrayLiteral("PRAGMA ") + schema +
                                                      QByteArrayLiteral(".foreign_key_list(") +
                                                      quoteIdentifier(QByteArrayView(name)) + ')');
            // Column 2 is the referenced table. For the validated table any row refuses, whatever
            // it references; for another table only a row naming the validated one does.
            while (keys.step())
                if (validated || sameTableName(keys.value(2, true).bytes(), tableName))
                    refuse(foreignKeysRefusal);
            if (validated && hasReplaceClause(QString::fromUtf8(tables.value(1, true).bytes())))
                refuse(replaceRefusal);
        }
    }

    {
        // table_xinfo is used because table_info leaves out hidden and generated columns. Column 6
        // is 0 for an ordinary column, and anything else, even a value that is not an integer,
        // refuses.
        SQLiteStatement info = connection.prepare(QByteArrayLiteral("PRAGMA ") + schema +
                                                  QByteArrayLiteral(".table_xinfo(") +
                                                  quoteIdentifier(QByteArrayView(tableName)) + ')');
        while (info.step()) {
            const SQLiteValue hidden = info.value(6);
            if (hidden.kind() != SQLiteValue::Kind::Integer || hidden.integerValue() != 0)
                refuse(generatedRefusal);
        }
    }

    // The resolver already stops above 200 columns; this limit is tighter, so 64 columns pass and
    // 65 refuse.
    if (identity.allColumns.size() > maximumColumns)
        refuse(columnsRefusal);
    return identity;
}

namespace {

// A text or blob cell of the current row under the cell rules: its bytes (never null) and size.
struct Cell {
    // Points into memory SQLite owns, which the next step of the statement can invalidate, so the
    // bytes must be copied before then.
    const char* bytes;
    int size;
};

Cell checkedCell(const SQLiteStatement& statement, sqlite3_value* value, int type) {
    // The pointer is fetched before the size because reading text may convert it to UTF-8, which
    // changes the byte count.
    const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                            : sqlite3_value_blob(value);
    const int size = sqlite3_value_bytes(value);
    checkMemory(statement, bytes);
    // 65,536 bytes pass and 65,537 refuse. Testing the size first also bounds the UTF-8 scan
    // below.
    if (size > maximumCellBytes)
        refuse(cellSizeRefusal);
    if (type == SQLITE_TEXT && !isStrictUtf8(static_cast<const unsigned char*>(bytes), size))
        refuse(invalidUTF8Refusal);
    // An empty blob has no pointer; the empty literal stands in so that a QByteArray built from it
    // is empty rather than null.
    return {bytes ? static_cast<const char*>(bytes) : "", size};
}

// sqlite3_data_count is 0 when no row is current, so only a count of 0 passes then. On a row of 3
// columns, 3 passes and 4 throws.
void requireColumns(const SQLiteStatement& statement, int count) {
    // A count the row cannot satisfy (or a statement not on a row) would read NULLs that are not there.
    if (count < 0 || count > sqlite3_data_count(statement.handle()))
        throw DatabaseError(QStringLiteral("column index out of range"), SQLITE_RANGE);
}

} // namespace

void check(const SQLiteStatement& statement, int count) {
    requireColumns(statement, count);
    for (int column = 0; column < count; ++column) {
        // The cell is looked up once and read through the value calls.
        sqlite3_value* value = sqlite3_column_value(statement.handle(), column);
        const int type = sqlite3_value_type(value);
        if (type == SQLITE_TEXT || type == SQLITE_BLOB)
            checkedCell(statement, value, type);
    }
}

QList<SQLiteValue> values(const SQLiteStatement& statement, int count) {
    requireColumns(statement, count);
    sqlite3_stmt* handle = statement.handle();
    QList<SQLiteValue> row;
    row.reserve(count);
    for (int column = 0; column < count; ++column) {
        // The type is read before the value, since SQLite leaves it undefined once a conversion
        // has taken place.
        const int type = sqlite3_column_type(handle, column);
        switch (type) {
        case SQLITE_INTEGER:
            row.append(SQLiteValue::integer(sqlite3_column_int64(handle, column)));
            break;
        case SQLITE_FLOAT:
            row.append(SQLiteValue::real(sqlite3_column_double(handle, column)));
            break;
        case SQLITE_TEXT: {
            const Cell cell = checkedCell(statement, sqlite3_column_value(handle, column), type);
            // Copies the bytes with their explicit size, so the value outlives the row and keeps
            // any NUL inside it.
            row.append(SQLiteValue::text(QByteArray(cell.bytes, cell.size)));
            break;
        }
        case SQLITE_BLOB: {
            const Cell cell = checkedCell(statement, sqlite3_column_value(handle, column), type);
            row.append(SQLiteValue::blob(QByteArray(cell.bytes, cell.size)));
            break;
        }
        default:
            row.append(SQLiteValue::null());
            break;
        }
    }
    return row;
}

bool equal(const SQLiteValue& a, const SQLiteValue& b) {
    // With the kinds known to be equal, the switch can read both values through the accessor for
    // the kind of the first.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case SQLiteValue::Kind::Null:
        return true;
    case SQLiteValue::Kind::Integer:
        return a.integerValue() == b.integerValue();
    case SQLiteValue::Kind::Real:
        return a.realValue() == b.realValue(); // NaN equals nothing; 0.0 equals -0.0

    case SQLiteValue::Kind::Text:
    case SQLiteValue::Kind::Blob:
        return a.bytes() == b.bytes();
    case SQLiteValue::Kind::LargeText:
    // The rows built by values() never hold these kinds, since it copies each cell whole.
    case SQLiteValue::Kind::LargeBlob:
        return a.byteCount() == b.byteCount();
    }
    return false;
}

bool hasReplaceClause(const QString& createSQL) {
    // Compiled once, on the first call. The underscore counts as a word character, so
    // "replace_log" does not match, while a column named "replace", or the word in a comment or
    // default text, does and makes validate() refuse the table.
    static const QRegularExpression replaceWord(QStringLiteral("\\bREPLACE\\b"),
                                                QRegularExpression::CaseInsensitiveOption);
    return replaceWord.match(createSQL).hasMatch();
}

} // namespace orvik::ReviewedTable
