#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace orvik {

class SQLiteStatement;
class SQLiteValue;

// How a write tells that a row still holds exactly what was read. Loaded values compare by
// storage class and bytes; a deferred value (`largeText`, `largeBlob`) carries only its size, so
// the read that hands rows to a write also keeps a digest of each deferred value's bytes beside
// the row (`DatabaseRow::digests`).
namespace ValueGuard {

// The SHA-256 of a text or blob column of the statement's current row, over its bytes as the
// statement reads them; empty for every other storage class.
QByteArray digest(const SQLiteStatement& statement, int column);

// Whether a column of the statement's current row still holds the value read: the same storage
// class and the same bytes, reals bit for bit (so -0.0 and 0.0 differ), a deferred value the same
// storage class, byte count and `digest`. A deferred value without a digest never matches.
bool holds(const SQLiteStatement& statement, int column, const SQLiteValue& seen, QByteArrayView digest);

} // namespace ValueGuard

} // namespace orvik
