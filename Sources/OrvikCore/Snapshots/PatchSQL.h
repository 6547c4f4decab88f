#pragma once

#include "OrvikCore/Database/SQLiteValue.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>

namespace orvik {

class SQLiteConnection;

// Which way a patch carries the selected changes. Forward turns rows in the before state into the
// after state; reverse turns the after state back into the before state.
enum class PatchDirection { forward, reverse };

// Every direction in order.
inline constexpr std::array<PatchDirection, 2> allPatchDirections{PatchDirection::forward, PatchDirection::reverse};

// "Before → After" or "After → Before".
QString patchDirectionText(PatchDirection direction);
// The direction whose text is exactly `text`; none for any other text.
std::optional<PatchDirection> patchDirectionFromText(QStringView text);

// A guarded SQL script carrying selected row changes to another copy of a database.
struct SQLPatch {
    QString sql;           // the whole script, ending with a line feed
    std::int64_t rowCount = 0; // the number of selected change rows
    PatchDirection direction = PatchDirection::forward;
};

// Turns values into SQL text for patch scripts. Text is only ever written as hexadecimal bytes, so
// no character of the data can change a statement.
namespace PatchSQL {

// NULL, a decimal integer, a real with 17 significant digits, CAST(X'…' AS TEXT) for text, X'…'
// for a blob. Refuses non-finite reals and deferred values (DatabaseError, code 1). With a
// connection, a real must read back there as the identical double, otherwise it is refused too.
QByteArray literal(const SQLiteValue& value, SQLiteConnection* check = nullptr);

// "(typeof(c)=typeof(v) AND c COLLATE BINARY IS v)" for each column and value in order, joined by
// " AND "; extra entries of the longer list are ignored.
QByteArray predicate(const QStringList& columns, const QList<SQLiteValue>& values,
                     SQLiteConnection* check = nullptr);

} // namespace PatchSQL

} // namespace orvik
