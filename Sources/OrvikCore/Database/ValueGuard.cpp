/*
 * Ties a column of a statement's current row to a value read earlier, so a write can tell whether
 * it changed. One function hashes text or blob bytes; the other compares by the kind of the
 * earlier value and hashes again only for deferred values. Both read the live row, so the
 * statement must be standing on it when they are called.
 */
#include "OrvikCore/Database/ValueGuard.h"

#include "OrvikCore/Database/SQLiteConnection.h"

#include <QCryptographicHash>

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace orvik::ValueGuard {

QByteArray digest(const SQLiteStatement& statement, int column) {
    sqlite3_stmt* const handle = statement.handle();
    const void* bytes = nullptr;
    int count = 0;
    switch (sqlite3_column_type(handle, column)) {
    case SQLITE_TEXT:
        // The code units the statement reads the text as (see SQLiteStatement::value).
        if (statement.connection()->readsUtf16Text()) {
            // The pointer is fetched before the count, because this call may convert the text and
            // the count must describe the converted form.
            bytes = sqlite3_column_text16(handle, column);
            count = sqlite3_column_bytes16(handle, column);
        } else {
            bytes = sqlite3_column_text(handle, column);
            count = sqlite3_column_bytes(handle, column);
        }
        break;
    case SQLITE_BLOB:
        bytes = sqlite3_column_blob(handle, column);
        count = sqlite3_column_bytes(handle, column);
        break;
    default:
        return {};
    }
    // SQLite gives a null pointer for a zero-length blob too, so only null with a nonzero count
    // means a failed allocation.
    if (!bytes && count > 0)
        throw statement.connection()->error(SQLITE_NOMEM);
    // A zero-length value still yields a 32-byte hash, so an empty result can only mean another
    // storage class.
    return QCryptographicHash::hash(QByteArrayView(static_cast<const char*>(bytes), count),
                                    QCryptographicHash::Sha256);
}

bool holds(const SQLiteStatement& statement, int column, const SQLiteValue& seen, QByteArrayView digest) {
    sqlite3_stmt* const handle = statement.handle();
    // Taken before any value is fetched, since SQLite leaves the type undefined after a
    // conversion.
    const int type = sqlite3_column_type(handle, column);
    switch (seen.kind()) {
    case SQLiteValue::Kind::Null:
        return type == SQLITE_NULL;
    case SQLiteValue::Kind::Integer:
        return type == SQLITE_INTEGER && sqlite3_column_int64(handle, column) == seen.integerValue();
    case SQLiteValue::Kind::Real:
        return type == SQLITE_FLOAT && std::bit_cast<std::uint64_t>(sqlite3_column_double(handle, column)) ==
                                           std::bit_cast<std::uint64_t>(seen.realValue());
    case SQLiteValue::Kind::Text: {
        if (type != SQLITE_TEXT)
            return false;
        const SQLiteValue stored = statement.value(column);
        return stored.kind() == SQLiteValue::Kind::Text && stored.bytes() == seen.bytes();
    }
    case SQLiteValue::Kind::Blob: {
        if (type != SQLITE_BLOB || sqlite3_column_bytes(handle, column) != seen.bytes().size())
            return false;
        const void* bytes = sqlite3_column_blob(handle, column);
        // Type and size already agree here, so an empty blob matches without looking at its
        // possibly null pointer.
        return seen.bytes().isEmpty() || (bytes && std::memcmp(bytes, seen.bytes().constData(), seen.bytes().size()) == 0);
    }
    case SQLiteValue::Kind::LargeText:
    case SQLiteValue::Kind::LargeBlob: {
        if (digest.isEmpty())
            return false;
        // The short read defers exactly what the read being checked deferred.
        const SQLiteValue stored = statement.value(column);
        // Kind and size are compared first, so the hash is computed only when both agree.
        return stored.kind() == seen.kind() && stored.byteCount() == seen.byteCount() &&
               ValueGuard::digest(statement, column) == digest;
    }
    }
    return false;
}

} // namespace orvik::ValueGuard
